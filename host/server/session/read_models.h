// The wire forms of stored sessions and their message history, as OpenSession answers them.
//
//   auto messages = co_await server::session::get_message_protos(db, session_id);
//   auto session = server::session::hydrated_proto_session(live, row);
#pragma once

#include <string>
#include <vector>

#include "acp/connection/session.h"
#include "rt/task.h"
#include "server/db/db.h"
#include "varo/session/v1/session.pb.h"

namespace server::session {

// Every stored message of the session in storing order; a store failure is the store's error,
// which the RPC answers as status 13 with its display text.
[[nodiscard]] rt::Task<db::DbResult<std::vector<varo::session::v1::Message>>>
get_message_protos(const db::Db& db, std::string session_id);

// The attached session as the wire shows it: the live state, the row's times and workspace, and
// the row's title when the live one is absent or blank.
[[nodiscard]] varo::session::v1::Session
hydrated_proto_session(const acp::session::SessionInfo& live, const db::SessionRow& row);
[[nodiscard]] varo::session::v1::Session
hydrated_proto_session(const acp::connection::Session& live, const db::SessionRow& row);

} // namespace server::session
