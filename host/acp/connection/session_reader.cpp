#include "acp/connection/session_reader.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "acp/connection/agent_terminals.h"
#include "log/log.h"

namespace acp::connection {

namespace {

constexpr const char* kTarget = "acp::connection";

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
          session.push_prompt_event(u);
        } else if constexpr (std::is_same_v<U, protocol::ToolCall>) {
          if (const auto& terminals = session.terminals())
            register_content_terminals(*terminals, session.session_id(), u.content);
          session.push_prompt_event(u);
        } else if constexpr (std::is_same_v<U, protocol::ToolCallUpdate>) {
          if (const auto& terminals = session.terminals()) {
            if (u.content)
              register_content_terminals(*terminals, session.session_id(), *u.content);
            feed_terminal_update(*terminals, session.session_id(), u);
          }
          session.push_prompt_event(u);
        } else if constexpr (std::is_same_v<U, protocol::AvailableCommandsUpdate>) {
          session.update_info(
              [&](session::SessionInfo& info) { info.available_commands = u.available_commands; });
          session.send_session_event(u);
        } else if constexpr (std::is_same_v<U, protocol::CurrentModeUpdate>) {
          session.update_info([&](session::SessionInfo& info) {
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
                     {{"session_id", logging::display(session.session_id())},
                      {"title", u.title.value()},
                      {"title_len", char_count(u.title.value())}});
            session.update_info([&](session::SessionInfo& info) { info.title = u.title.value(); });
          } else {
            LOG_DEBUG(kTarget, "received ACP session info update without title",
                      {{"session_id", logging::display(session.session_id())}});
          }
          session.send_session_event(u);
        } else {
          // usage_update and kinds this client does not model: no effect.
        }
      },
      update);
}

namespace {

void handle_message(const Session& session, const protocol::SessionMessage& message) {
  if (message.method != "session/update")
    return;
  auto notification = protocol::parse<protocol::SessionNotification>(message.params);
  if (!notification)
    return;
  dispatch_session_message(session, notification->update);
}

} // namespace

rt::Task<void> run_session_reader(protocol::SessionStream stream, Session session,
                                  rt::WatchReceiver<std::uint64_t> stops,
                                  std::shared_ptr<SessionTable> sessions) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    // Buffered messages first: they arrived before any stop reason handed over since.
    if (auto message = stream.try_next()) {
      handle_message(session, *message);
      continue;
    }
    if (auto stop = session.take_pending_stop()) {
      session.push_prompt_event(session::Done{*stop});
      continue;
    }
    auto woke = co_await (stream.next() || stops.changed());
    if (woke.index() == 0) {
      auto& message = std::get<0>(woke);
      if (!message)
        break;
      handle_message(session, *message);
    }
  }
  LOG_DEBUG(kTarget, "session reader loop ended",
            {{"session_id", logging::display(session.session_id())}});
  session.close_events();
  session.detach_reader();
  sessions->remove_if_same(session);
}

} // namespace acp::connection
