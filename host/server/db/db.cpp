#include "server/db/db.h"

#include "util/try.h"

namespace server::db {

rt::Task<DbResult<Db>> Db::open(std::filesystem::path path, DbOptions options) {
  // A named local: g++ 12 destroys a capturing lambda twice when it is a temporary argument
  // inside a co_await expression.
  auto job = [path = std::move(path), options] { return SyncDb::open(path, options); };
  CO_TRY_ASSIGN(auto core, co_await rt::spawn_blocking(std::move(job)));
  co_return Db(std::move(core));
}

} // namespace server::db
