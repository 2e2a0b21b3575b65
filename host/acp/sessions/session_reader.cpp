/*
 * Turns the notifications an agent sends for one session into local state and events. The reader
 * loop takes messages from the session's stream, parses them and hands each update to the
 * dispatcher, which picks a path by the update's type. Conversation content goes to the prompt
 * events; changes of commands, mode, options or title go to the session events. When the stream
 * ends, the loop closes the events and takes the session out of the shared table.
 */
#include "acp/sessions/session_reader.h"

#include "acp/agent_terminals.h"
#include "log/log.h"

namespace acp::connection {

namespace {

constexpr const char* kTarget = "acp::connection";

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is C3 A9, and only C3
// counts, so the result is 1, not 2.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80)
      ++n;
  return n;
}

} // namespace

void dispatch_session_message(const Session& session, const protocol::SessionUpdate& update) {
  std::visit(
      [&](const auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, protocol::UserMessageChunk> ||
                      std::is_same_v<U, protocol::AgentMessageChunk> ||
                      std::is_same_v<U, protocol::AgentThoughtChunk> ||
                      std::is_same_v<U, protocol::Plan>) {
          session.push_prompt_event_now(u);
        } else if constexpr (std::is_same_v<U, protocol::ToolCall>) {
          // Terminals named in the content are registered before the event is pushed, so whoever
          // receives the event finds them already registered.
          if (const auto& terminals = session.terminals())
            register_content_terminals(*terminals, session.session_id(), u.content);
          session.push_prompt_event_now(u);
        } else if constexpr (std::is_same_v<U, protocol::ToolCallUpdate>) {
          if (const auto& terminals = session.terminals()) {
            // An update may carry no content; the terminals are still fed from its other fields.
            if (u.content)
              register_content_terminals(*terminals, session.session_id(), *u.content);
            feed_terminal_update(*terminals, session.session_id(), u);
          }
          session.push_prompt_event_now(u);
        } else if constexpr (std::is_same_v<U, protocol::AvailableCommandsUpdate>) {
          // The stored info changes before the event goes out, so a receiver that reads it on the
          // event sees the new list. The branches below keep this order.
          session.update_info(
              [&](session::SessionInfo& info) { info.available_commands = u.available_commands; });
          session.send_session_event(u);
        } else if constexpr (std::is_same_v<U, protocol::CurrentModeUpdate>) {
          session.update_info([&](session::SessionInfo& info) {
            // Without known modes there is nothing to change, but the event is still sent.
            if (info.modes)
              info.modes->current_mode_id = u.current_mode_id;
          });
          session.send_session_event(u);
        } else if constexpr (std::is_same_v<U, protocol::ConfigOptionUpdate>) {
          session.update_info(
              [&](session::SessionInfo& info) { info.config_options = u.config_options; });
          session.send_session_event(u);
        } else if constexpr (std::is_same_v<U, protocol::SessionInfoUpdate>) {
          if (u.title.has_value()) {
            LOG_INFO(kTarget, "received ACP session title update",
                     {{"session_id", session.session_id()},
                      {"title", u.title.value()},
                      {"title_len", char_count(u.title.value())}});
            session.update_info([&](session::SessionInfo& info) { info.title = u.title.value(); });
          } else {
            LOG_DEBUG(kTarget, "received ACP session info update without title",
                      {{"session_id", session.session_id()}});
          }
          session.send_session_event(u);
        } else {
          // usage_update and kinds this client does not model: no effect.
        }
      },
      update);
}

rt::Task<void> run_session_reader(protocol::SessionStream stream, Session session,
                                  std::shared_ptr<SessionTable> sessions) {
  while (auto message = co_await stream.next()) {
    if (message->method != "session/update")
      continue;
    auto notification = protocol::parse<protocol::SessionNotification>(message->params);
    if (!notification)
      continue;
    dispatch_session_message(session, notification->update);
  }
  LOG_DEBUG(kTarget, "session reader loop ended", {{"session_id", session.session_id()}});
  session.close_events_now();
  // Removes the entry only if it is still this session: registering the same id again replaces it,
  // and the old reader must not evict its successor.
  sessions->remove_if_same(session);
}

} // namespace acp::connection
