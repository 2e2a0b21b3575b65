#include "server/server.h"

#include "log/log.h"
#include "server/paths/paths.h"
#include "util/try.h"

namespace server {

namespace {

constexpr const char* kTarget = "server";

// Terminal sessions cannot outlive the process that ran them; rows still marked running are
// left over from an earlier one.
rt::Task<void> sweep_terminal_sessions(const db::Db& db) {
  auto sweep = [](db::SyncDb& s) { return s.sweep_terminal_sessions(); };
  auto swept = co_await db.run(sweep);
  if (!swept) {
    LOG_WARN(kTarget, "failed to sweep terminal sessions",
             {{"error", logging::display(swept.error().to_string())}});
  } else if (*swept > 0) {
    LOG_INFO(kTarget, "marked orphaned terminal sessions as ended by restart", {{"swept", *swept}});
  }
}

} // namespace

Server::Server(rt::Executor executor, db::Db db, security::SecurityState security)
    : executor_(std::move(executor)), db_(std::move(db)), security_(std::move(security)),
      tracker_(presence::ConnectionTracker::create()), pairing_(security_.pairing()),
      devices_(security_.pairing(), tracker_) {}

rt::Task<std::expected<Server, ServerError>> Server::prepare(ServerOptions options) {
  auto executor = co_await rt::this_executor;
  const auto db_path = default_db_path();
  LOG_INFO(kTarget, "initializing database", {{"path", logging::display(db_path)}});
  CO_TRY_ASSIGN(auto db, co_await db::Db::open(db_path, options.db));
  co_await sweep_terminal_sessions(db);
  if (options.after_store) {
    CO_TRY(co_await options.after_store(db, options.security));
  }

  auto prepare_security = [data_dir = varo_dir(),
                           security = std::move(options.security)]() mutable {
    return security::SecurityState::prepare(data_dir, std::move(security));
  };
  auto prepared = co_await rt::spawn_blocking(std::move(prepare_security));
  if (!prepared) {
    co_return std::unexpected(ServerError::security(prepared.error()));
  }
  co_return Server(std::move(executor), std::move(db), std::move(*prepared));
}

security::AuthInterceptor Server::auth() const {
  return security::AuthInterceptor(security_.pairing());
}

presence::PresenceLayer Server::presence() const {
  return presence::PresenceLayer(tracker_);
}

} // namespace server
