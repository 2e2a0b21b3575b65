/*
 * Reads a session's stored messages and turns them into wire messages, and builds the wire form of
 * an attached session from its live state and its stored row.
 */
#include "server/session/read_models.h"

#include "server/convert/proto.h"
#include "util/try.h"
#include "util/utf8.h"

namespace server::session {

rt::Task<db::DbResult<std::vector<varo::session::v1::Message>>>
get_message_protos(const db::Db& db, std::string session_id) {
  // The closure owns the id, so the read does not depend on this coroutine's parameter; db is held
  // by reference and must outlive the task.
  auto read = [id = std::move(session_id)](db::SyncDb& s) { return s.get_messages(id); };
  CO_TRY_ASSIGN(auto rows, co_await db.run(std::move(read)));
  std::vector<varo::session::v1::Message> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(convert::message_row_to_proto(row));
  }
  co_return out;
}

varo::session::v1::Session hydrated_proto_session(const acp::session::SessionInfo& live,
                                                  const db::SessionRow& row) {
  auto out = convert::session_info_to_proto(live, convert::stored_time_to_proto(row.created_at),
                                            convert::stored_time_to_proto(row.updated_at),
                                            row.workspace_path);
  // A title of only blanks counts as absent; with no stored title either, the field is cleared so
  // that the blank one is not sent.
  if (!live.title || util::trim(*live.title).empty()) {
    if (row.title) {
      out.set_title(*row.title);
    } else {
      out.clear_title();
    }
  }
  return out;
}

varo::session::v1::Session hydrated_proto_session(const acp::connection::Session& live,
                                                  const db::SessionRow& row) {
  return hydrated_proto_session(live.info(), row);
}

} // namespace server::session
