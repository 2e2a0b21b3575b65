/*
 * Turns an agent's permission request into a wait for a client's answer. The request is registered
 * in its session and shown as a prompt event, then a coroutine waits for the answer or the time
 * limit. Whoever removes the entry from the session's pending permissions settles the request,
 * which decides between an answer and a timeout that come together.
 */
#include "acp/connection/permission_handler.h"

#include "acp/connection/log_target.h"
#include "log/log.h"
#include "rt/time.h"
#include "util/try.h"

namespace acp::connection {

namespace {

protocol::Json cancelled() {
  return protocol::to_value(
      protocol::RequestPermissionResponse{.outcome = protocol::PermissionCancelled{}});
}

} // namespace

std::pair<std::uint64_t, PermissionReceiver>
park_permission_request(const Session& session, protocol::RequestPermissionRequest request) {
  // Registered before the event is pushed, so that a client answering the moment it sees the event
  // finds the entry.
  auto parked = session.register_permission();
  session.push_prompt_event(
      session::PermissionRequest{.permission_id = parked.first, .request = std::move(request)});
  return parked;
}

rt::Task<protocol::Result<protocol::Json>>
handle_request_permission(protocol::Json params, std::shared_ptr<SessionTable> sessions,
                          std::chrono::milliseconds timeout) {
  CO_TRY_ASSIGN(auto request, protocol::parse<protocol::RequestPermissionRequest>(params));
  auto session = sessions->get(request.session_id);
  if (!session)
    co_return cancelled();
  auto [id, answer] = park_permission_request(*session, std::move(request));
  co_return co_await await_permission_answer(*session, id, std::move(answer), timeout);
}

rt::Task<protocol::Json> await_permission_answer(Session session, std::uint64_t id,
                                                 PermissionReceiver answer,
                                                 std::chrono::milliseconds timeout) {
  // The session is a by-value parameter, so the coroutine's frame keeps it alive across the wait.
  const std::string& session_id = session.session_id();
  auto waited = co_await rt::timeout(timeout, answer.recv());
  // Two layers: the outer value is missing when the time ran out, the inner one when the sender
  // was dropped without an answer.
  if (waited) {
    if (*waited)
      co_return protocol::to_value(**waited);
    co_return cancelled(); // the waiting entry was dropped unanswered
  }

  LOG_WARN(kTarget, "permission request timed out; cancelling",
           {{"session_id", logging::display(session_id)},
            {"responder_id", id},
            {"timeout_s", static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::seconds>(timeout).count())}});
  // Getting the sender here means no answer can find the entry any more, so clients are told that
  // the request is settled.
  if (auto tx = session.take_permission(id)) {
    tx.reset();
    session.send_session_event(session::PermissionResolved{.permission_id = id});
    co_return cancelled();
  }
  // An answer took the entry just as the limit passed: it won the race, so it is what the agent
  // gets (its sender was told it succeeded).
  if (auto late = answer.try_recv())
    co_return protocol::to_value(*late);
  co_return cancelled();
}

} // namespace acp::connection
