/*
 * Drains one session's stream of agent messages and applies them to that session.
 * run_session_reader takes messages one at a time and gives them to handle_message, which passes
 * requests to handle_request and session/update notifications, once held to the field bounds, to
 * dispatch_session_message. Turn content goes out through push_prompt_event, while metadata is
 * stored with update_info and then announced with send_session_event. Permission answers are
 * awaited in spawned tasks, so a slow decision does not hold up the loop. Once the loop ends, the
 * session's events are closed before its permissions and table entry are let go.
 */
#include "acp/connection/session_reader.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "acp/connection/agent_terminals.h"
#include "acp/connection/config_options.h"
#include "acp/connection/log_target.h"
#include "acp/connection/permission_handler.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "util/utf8.h"

#include <fmt/format.h>

namespace acp::connection {

namespace {

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. For "é" (C3
// A9), C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, giving 1. Empty text gives 0.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80)
      ++n;
  return n;
}

} // namespace

// Field bounds are not checked here: handle_message applies them before the call. For metadata,
// the info is updated before the event is sent, so a client that reacts to the event by reading
// the info finds the new value.
void dispatch_session_message(const Session& session, const protocol::SessionUpdate& update) {
  std::visit(
      [&](const auto& u) {
        using U = std::decay_t<decltype(u)>;
        // These kinds leave the session's info alone and go straight into the turn.
        if constexpr (std::is_same_v<U, protocol::UserMessageChunk> ||
                      std::is_same_v<U, protocol::AgentMessageChunk> ||
                      std::is_same_v<U, protocol::AgentThoughtChunk> ||
                      std::is_same_v<U, protocol::Plan>) {
          session.push_prompt_event(u);
        } else if constexpr (std::is_same_v<U, protocol::ToolCall>) {
          // A session may have no terminals; the registration is then skipped and the event still
          // goes out.
          if (const auto& terminals = session.terminals())
            register_content_terminals(*terminals, session.session_id(), u.content);
          session.push_prompt_event(u);
        } else if constexpr (std::is_same_v<U, protocol::ToolCallUpdate>) {
          if (const auto& terminals = session.terminals()) {
            // Content is optional in an update. Terminals it names are registered before the feed
            // below, so one first mentioned here is already known by then.
            if (u.content)
              register_content_terminals(*terminals, session.session_id(), *u.content);
            feed_terminal_update(*terminals, session.session_id(), u);
          }
          session.push_prompt_event(u);
        } else if constexpr (std::is_same_v<U, protocol::AvailableCommandsUpdate>) {
          // The update is const, so the list is bounded in a copy. That same bounded list goes
          // into the info and the event, and the move into the event must come last because the
          // callback still reads it.
          auto kept = u;
          kept.available_commands = bounded_commands(std::move(kept.available_commands));
          session.update_info([&](session::SessionInfo& info) {
            info.available_commands = kept.available_commands;
          });
          session.send_session_event(std::move(kept));
        } else if constexpr (std::is_same_v<U, protocol::CurrentModeUpdate>) {
          session.update_info([&](session::SessionInfo& info) {
            // A session that never reported modes has nowhere to record the id; the event is sent
            // all the same.
            if (info.modes)
              info.modes->current_mode_id = u.current_mode_id;
          });
          session.send_session_event(u);
        } else if constexpr (std::is_same_v<U, protocol::ConfigOptionUpdate>) {
          auto kept = u;
          kept.config_options = bounded_config_options(std::move(kept.config_options));
          // The incoming list replaces the stored one whole; nothing is merged.
          session.update_info(
              [&](session::SessionInfo& info) { info.config_options = kept.config_options; });
          session.send_session_event(std::move(kept));
        } else if constexpr (std::is_same_v<U, protocol::SessionInfoUpdate>) {
          if (u.title.has_value()) {
            const std::string& title = u.title.value();
            LOG_INFO(kTarget, "received ACP session title update",
                     {{"session_id", logging::display(session.session_id())},
                      {"title", logging::outside(title)},
                      {"title_len", char_count(title)}});
            auto kept = u;
            // The limit is in bytes, unlike the logged title_len, which counts characters. Cutting
            // at the utf8_floor position keeps a multi-byte character from being split.
            kept.title = title.substr(0, util::utf8_floor(title, session::kMaxTitleBytes));
            session.update_info(
                [&](session::SessionInfo& info) { info.title = kept.title.value(); });
            session.send_session_event(kept);
          } else {
            LOG_DEBUG(kTarget, "received ACP session info update without title",
                      {{"session_id", logging::display(session.session_id())}});
            // With no title, the stored one stays as it was.
            session.send_session_event(u);
          }
        } else {
          // usage_update and kinds this client does not model: no effect.
        }
      },
      update);
}

namespace {

// Parameters are taken by value because the coroutine outlives the call that spawns it, along with
// the message the responder was moved from.
rt::Task<void> answer_when_decided(Session session, std::uint64_t id, PermissionReceiver answer,
                                   std::chrono::milliseconds timeout,
                                   protocol::Responder responder) {
  auto decided = co_await await_permission_answer(session, id, std::move(answer), timeout);
  responder.answer(std::move(decided));
}

// A request routed to the session: parked here, in the order it arrived with the session's
// updates; its answer is awaited in a task of its own so the reader goes on.
void handle_request(const Session& session, protocol::SessionMessage& message,
                    const rt::Executor& ex, std::chrono::milliseconds permission_timeout,
                    const session::FieldBounds& bounds) {
  // Requires a responder, which handle_message has checked. From here it is used once on each
  // path: by one of the error returns or by the spawned task.
  auto responder = std::move(*message.responder);
  if (message.method != "session/request_permission") {
    responder.answer(std::unexpected(protocol::RpcError::method_not_found(message.method)));
    return;
  }
  auto request = protocol::parse<protocol::RequestPermissionRequest>(message.params);
  if (!request) {
    responder.answer(std::unexpected(std::move(request.error())));
    return;
  }
  // The agent is waiting on this request, so a refusal is sent back as an error, where an update
  // that does not fit is just dropped.
  if (!session::bound_fields(*request, bounds)) {
    responder.answer(std::unexpected(protocol::RpcError::invalid_params(
        protocol::Json("the tool call id is longer than the client accepts"))));
    return;
  }
  auto [id, answer] = park_permission_request(session, std::move(*request));
  rt::spawn(ex, answer_when_decided(session, id, std::move(answer), permission_timeout,
                                    std::move(responder)));
}

void handle_message(const Session& session, protocol::SessionMessage& message,
                    const rt::Executor& ex, std::chrono::milliseconds permission_timeout,
                    const session::FieldBounds& bounds) {
  if (message.responder) {
    handle_request(session, message, ex, permission_timeout, bounds);
    return;
  }
  // A notification has no responder, so an unknown method or unparsable params can't be answered
  // and are ignored.
  if (message.method != "session/update")
    return;
  auto notification = protocol::parse<protocol::SessionNotification>(message.params);
  if (!notification)
    return;
  // Nothing past the table reaches the session: what it keeps, every client and the store.
  if (!session::bound_fields(notification->update, bounds)) {
    LOG_DEBUG(kTarget, "dropped a session update whose identifier is longer than kept",
              {{"session_id", logging::display(session.session_id())},
               {"kind", logging::display(protocol::session_update_kind(notification->update))}});
    return;
  }
  dispatch_session_message(session, notification->update);
}

} // namespace

rt::Task<void> run_session_reader(protocol::SessionStream stream, Session session,
                                  rt::WatchReceiver<std::uint64_t> stops,
                                  std::shared_ptr<SessionTable> sessions,
                                  std::chrono::milliseconds permission_timeout,
                                  session::FieldBounds bounds) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto ex = co_await rt::this_executor;
  for (;;) {
    // A deleted session takes nothing more from its agent.
    if (session.is_forgotten())
      break;
    // Buffered messages first: they arrived before any stop reason handed over since.
    if (auto message = stream.try_next()) {
      handle_message(session, *message, ex, permission_timeout, bounds);
      // Going back to the top rechecks is_forgotten between messages, so a long backlog does not
      // delay the end of a deleted session.
      continue;
    }
    // Reached when nothing is buffered. With two chunks and a stop waiting, the first two passes
    // push the chunks and the third pushes Done.
    if (auto stop = session.take_pending_stop()) {
      session.push_prompt_event(session::Done{*stop});
      continue;
    }
    // Waits for whichever comes first and cancels the other wait. Index 0 is the stream; index 1
    // needs no branch, since the next pass finds the stop reason or the forgotten flag itself.
    auto woke = co_await (stream.next() || stops.changed());
    if (woke.index() == 0) {
      // An empty message means the stream has ended.
      auto& message = std::get<0>(woke);
      if (!message)
        break;
      handle_message(session, *message, ex, permission_timeout, bounds);
    }
  }
  LOG_DEBUG(kTarget, "session reader loop ended",
            {{"session_id", logging::display(session.session_id())}});
  // An agent cut off for what it sent: the reply in progress says so where the person reads it.
  if (auto reason = stream.cut_off_reason(); reason && session.is_turn_running()) {
    // Carries the running turn's agent message id, which ties the note to the reply already in
    // progress.
    auto message_id = session.turn_status().agent_message_id;
    session.push_prompt_event(session::AgentMessageChunk{protocol::ContentChunk{
        .content = protocol::TextContent{.text = fmt::format("\n\n[The agent was disconnected: "
                                                             "{}.]",
                                                             *reason),
                                         .annotations = std::nullopt,
                                         .meta = std::nullopt},
        .message_id = std::move(message_id),
        .meta = std::nullopt}});
    // Must follow the note: a reader that stops at Done would otherwise miss it.
    session.push_prompt_event(session::Done{protocol::StopReason::Cancelled});
  }
  // Reached however the loop ended. It has to come after the note and Done above, which are still
  // pushed as prompt events.
  session.close_events();
  session.drop_pending_permissions();
  session.detach_reader();
  sessions->remove_if_same(session);
}

} // namespace acp::connection
