#include "server/session/session_streams.h"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/log.h"
#include "server/convert/proto.h"
#include "server/session/detail.h"

namespace server::session {

namespace {

namespace pb = varo::session::v1;
using acp::connection::SessionEventBacklog;

template <class Msg> rt::Task<bool> send(StreamSender<Msg>& sender, Msg message) {
  StreamItem<Msg> item(std::move(message));
  auto sent = co_await sender.send(std::move(item));
  co_return sent.has_value();
}

} // namespace

rt::Task<bool> deliver_session_backlog(const SessionEventBacklog& backlog,
                                       StreamSender<pb::SessionEvent>& sender,
                                       const acp::connection::Session& session,
                                       std::uint64_t& last_seq) {
  if (const auto* events = std::get_if<SessionEventBacklog::Events>(&backlog.answer)) {
    for (const auto& [seq, event] : events->events) {
      auto message = convert::session_event_to_proto(seq, event);
      if (!co_await send(sender, std::move(message)))
        co_return false;
      last_seq = seq;
    }
    co_return true;
  }
  const auto latest = std::get<SessionEventBacklog::Unavailable>(backlog.answer).latest_seq;
  auto info = session.info();
  auto status = session.turn_status();
  std::optional<std::uint64_t> running_start;
  if (status.active)
    running_start = status.start_seq;
  for (auto& event : convert::session_info_snapshot_events(info, latest, running_start)) {
    if (!co_await send(sender, std::move(event)))
      co_return false;
  }
  last_seq = latest;
  co_return true;
}

namespace {

// Follows the session's events once its backlog is out, until the broadcast closes or the reader
// is gone (noticed at a send). It waits for the next event alone: the task that started it ends
// it when the connection closes or the reader leaves while the session is quiet.
rt::Task<void>
pump_session_events(acp::connection::Session session, std::uint64_t last_seq,
                    rt::BroadcastReceiver<acp::connection::NumberedSessionEvent> events,
                    StreamSender<pb::SessionEvent> sender) {
  for (;;) {
    auto item = co_await events.recv();
    if (item) {
      auto& [seq, event] = *item;
      if (seq <= last_seq)
        continue; // a backlog carried it already
      auto message = convert::session_event_to_proto(seq, event);
      if (!co_await send(sender, std::move(message)))
        co_return;
      last_seq = seq;
      continue;
    }
    if (item.error().kind != rt::RecvErrorKind::Lagged)
      co_return; // the session's broadcast closed
    LOG_WARN(
        kTarget, "session event stream lagged; recovering from replay log",
        {{"session_id", logging::display(session.session_id())}, {"skipped", item.error().missed}});
    auto missed = session.session_event_backlog(last_seq + 1);
    if (!co_await deliver_session_backlog(missed, sender, session, last_seq))
      co_return;
  }
}

} // namespace

rt::Task<void>
stream_session_events(std::shared_ptr<acp::manager::ConnectionManager> manager,
                      acp::connection::Session session, SessionEventBacklog backlog,
                      rt::BroadcastReceiver<acp::connection::NumberedSessionEvent> events,
                      StreamSender<pb::SessionEvent> sender) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::uint64_t last_seq = 0;
  if (!co_await deliver_session_backlog(backlog, sender, session, last_seq))
    co_return;

  // The stream follows the agent connection serving the session: once it closes, no further
  // event can come. Only its closed flag is kept, so the connection is not held alive here.
  std::optional<rt::WatchReceiver<bool>> closed_flag;
  {
    auto entry = co_await manager->session_entry(session.session_id());
    if (!entry)
      co_return;
    closed_flag.emplace(entry->first->closed);
  }
  rt::WatchReceiver<bool> closed = std::move(*closed_flag);
  if (closed.borrow())
    co_return;

  // Events go out from a task of their own, and what ends the stream from outside is waited for
  // here, once per stream: a select per event (three branches, two of them cancelled and
  // unwound each time) cost every reader more than the event itself. This task holds the stream
  // until the pump has ended, so the client's stream ends after its last event.
  auto ex = co_await rt::this_executor;
  auto pump = rt::spawn(ex, pump_session_events(session, last_seq, std::move(events), sender));
  for (;;) {
    auto woke = co_await (pump.join() || closed.changed() || sender.closed());
    if (woke.index() == 0)
      co_return;
    // A change of the flag that is not its closing (or the flag gone with its connection).
    if (woke.index() == 1 && std::get<1>(woke) && !closed.borrow())
      continue;
    break;
  }
  pump.abort();
  (void)co_await pump.join();
}

rt::Task<void> stream_session_list(rt::BroadcastReceiver<pb::SessionListEvent> events,
                                   StreamSender<pb::SessionListEvent> sender) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    // A client that left is noticed at once, not at the next list event.
    auto next = co_await (events.recv() || sender.closed());
    if (next.index() == 1)
      co_return;
    auto item = std::move(std::get<0>(next));
    if (!item) {
      if (item.error().kind == rt::RecvErrorKind::Lagged)
        LOG_WARN(kTarget, "session list stream lagged; ending stream",
                 {{"skipped", item.error().missed}});
      co_return;
    }
    if (!co_await send(sender, std::move(*item)))
      co_return;
  }
}

rt::Task<void> replay_prompt_turn(std::string session_id, std::string agent_message_id,
                                  acp::connection::PromptEventCursor cursor,
                                  StreamSender<pb::PromptEvent> sender,
                                  std::optional<rt::WatchReceiver<bool>> reply_stored) {
  TurnGap gap;
  for (;;) {
    // The cursor ends with its turn: the next turn's events never go out under this turn's id.
    auto next = co_await cursor.next();
    if (!next && gap.catch_up(cursor))
      continue;
    if (!next)
      co_return;
    const bool done = std::holds_alternative<acp::session::Done>(next->second);
    if (done && gap.any) {
      // Without the whole turn the reader takes the reply from the store: the stream ends once
      // the reply is there.
      if (reply_stored)
        while (co_await reply_stored->changed()) {
        }
      co_return;
    }
    auto message =
        convert::prompt_event_to_proto(session_id, next->first, next->second, agent_message_id);
    message.set_skipped(gap.take());
    if (!co_await send(sender, std::move(message)))
      co_return;
    if (done)
      co_return;
  }
}

} // namespace server::session
