// The answer to an agent's `session/request_permission`: the request is parked under a permission
// id in its session, shown to the session's clients as a prompt event, and answered with the
// client's choice, or "cancelled" when nobody answers within the limit (600 s by default).
//
//   handlers.on_request("session/request_permission", [=](Json params, Connection) {
//     return handle_request_permission(std::move(params), sessions, kPermissionTimeout);
//   });
#pragma once

#include <chrono>
#include <memory>

#include "acp/connection/session.h"
#include "acp/protocol/json_rpc.h"
#include "rt/task.h"

namespace acp::connection {

inline constexpr std::chrono::milliseconds kPermissionTimeout = std::chrono::seconds(600);

// Parks the request in its session under a new permission id and shows it to the session's
// clients as a prompt event: the part that must happen in the order the agent sent its messages.
[[nodiscard]] std::pair<std::uint64_t, PermissionReceiver>
park_permission_request(const Session& session, protocol::RequestPermissionRequest request);

// The agent's answer to a parked request: the client's choice, or "cancelled" once `timeout`
// passes or the request is dropped unanswered.
[[nodiscard]] rt::Task<protocol::Json> await_permission_answer(Session session, std::uint64_t id,
                                                               PermissionReceiver answer,
                                                               std::chrono::milliseconds timeout);

// For requests that reach no session stream. Answers exactly once unless the connection ends while
// it waits (then the wait is cancelled and no answer is sent). Unreadable params get "Invalid
// params"; a session the connection does not know gets "cancelled" at once.
[[nodiscard]] rt::Task<protocol::Result<protocol::Json>>
handle_request_permission(protocol::Json params, std::shared_ptr<SessionTable> sessions,
                          std::chrono::milliseconds timeout = kPermissionTimeout);

} // namespace acp::connection
