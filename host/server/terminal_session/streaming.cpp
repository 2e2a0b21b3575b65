#include "server/terminal_session/streaming.h"

#include "log/log.h"
#include "rt/runtime.h"
#include "server/convert/proto.h"
#include "server/terminal_session/log_target.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace server::terminal_session {

namespace {

namespace pb = varo::session::v1;
using pty::TerminalEvent;
using Received = std::expected<TerminalEvent, rt::RecvError>;

// The next terminal event, or none once the client has gone (noticed also while the terminal is
// quiet, so that a stream nobody reads does not keep its task and its subscription alive).
rt::Task<std::optional<Received>> next_event(rt::BroadcastReceiver<TerminalEvent>& events,
                                             const TerminalStreamSender& tx) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto woke = co_await (events.recv() || tx.closed());
  if (woke.index() == 1) {
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(woke));
}

// Appends `more` to `bytes` when it is output; else it goes to `held` (another event, a lag,
// the end). Answers whether it was appended.
bool append_output(Received more, std::string& bytes, std::optional<Received>& held) {
  if (more) {
    if (const auto* output = std::get_if<TerminalEvent::Output>(&more->value)) {
      bytes.append(output->bytes());
      return true;
    }
  }
  held = std::move(more);
  return false;
}

// Appends the output already broadcast, until `bytes` holds kTerminalDeltaBytes or more (a chunk is
// never split). The first event taken that is not output goes to `held`.
void take_queued_output(std::string& bytes, rt::BroadcastReceiver<TerminalEvent>& events,
                        std::optional<Received>& held) {
  while (bytes.size() < kTerminalDeltaBytes) {
    auto more = events.try_recv();
    if ((!more && more.error().kind == rt::RecvErrorKind::Empty) ||
        !append_output(std::move(more), bytes, held)) {
      return;
    }
  }
}

// The delta that starts with `first`: with room on the stream it goes at once with what has
// queued behind it; while the stream is full, the output that comes joins it until there is room
// (or the delta is full, or another event comes, which goes to `held`; the send then waits for
// room). None once the client is gone.
rt::Task<std::optional<pb::TerminalEvent>>
gather_delta(std::string_view first, rt::BroadcastReceiver<TerminalEvent>& events,
             TerminalStreamSender& tx, std::optional<Received>& held) {
  using namespace boost::asio::experimental::awaitable_operators;
  pb::TerminalEvent event;
  std::string& bytes = *event.mutable_delta();
  bytes.assign(first);
  for (;;) {
    take_queued_output(bytes, events, held);
    if (held || bytes.size() >= kTerminalDeltaBytes || tx.has_room()) {
      break;
    }
    auto woke = co_await (tx.ready() || events.recv());
    if (woke.index() == 0) {
      if (!std::get<0>(woke)) {
        co_return std::nullopt;
      }
      continue; // room: what queued meanwhile joins first
    }
    if (!append_output(std::move(std::get<1>(woke)), bytes, held)) {
      break;
    }
  }
  co_return event;
}

pb::TerminalEvent size_event(const TerminalEvent::Resize& resize) {
  pb::TerminalEvent event;
  event.mutable_size()->set_cols(resize.columns);
  event.mutable_size()->set_rows(resize.rows);
  return event;
}

pb::TerminalEvent role_event(bool answers) {
  pb::TerminalEvent event;
  event.mutable_role()->set_answers_queries(answers);
  return event;
}

// The snapshot and, when it holds one, its exit; false when the client is gone.
rt::Task<bool> send_snapshot(TerminalStreamSender& tx, const pty::TerminalSnapshot& snapshot) {
  auto first = snapshot_event(snapshot);
  if (!co_await send_terminal_event(tx, std::move(first))) {
    co_return false;
  }
  if (snapshot.exit) {
    auto ended = exit_event(*snapshot.exit);
    co_return co_await send_terminal_event(tx, std::move(ended));
  }
  co_return true;
}

// An attached viewer's snapshot, then whether it answers the output that follows.
rt::Task<bool> send_viewer_snapshot(TerminalStreamSender& tx, const pty::TerminalSnapshot& snapshot,
                                    std::uint64_t viewer, bool& answers) {
  if (!co_await send_snapshot(tx, snapshot)) {
    co_return false;
  }
  answers = snapshot.answerer == viewer;
  auto role = role_event(answers);
  co_return co_await send_terminal_event(tx, std::move(role));
}

// Writes what the terminal takes at once on the calling task; only a rest that would block goes
// to the blocking pool, and the client's next event waits for it.
rt::Task<std::expected<void, pty::TerminalError>>
write_input(std::shared_ptr<TerminalSessionManager> manager, std::string session_id,
            std::string bytes) {
  auto now = manager->terminals().write_input_now(session_id, bytes);
  if (!now) {
    co_return std::unexpected(now.error());
  }
  if (*now == bytes.size()) {
    co_return std::expected<void, pty::TerminalError>{};
  }
  auto rest = [manager, id = std::move(session_id), bytes = bytes.substr(*now)] {
    return manager->terminals().write_input(id, bytes);
  };
  co_return co_await rt::spawn_blocking(std::move(rest));
}

} // namespace

pb::TerminalEvent snapshot_event(const pty::TerminalSnapshot& snapshot) {
  pb::TerminalEvent event;
  auto* out = event.mutable_snapshot();
  out->set_data(snapshot.output);
  out->set_truncated(snapshot.truncated);
  if (snapshot.size) {
    out->set_cols(snapshot.size->columns);
    out->set_rows(snapshot.size->rows);
  }
  return event;
}

pb::TerminalEvent exit_event(const pty::TerminalExit& exit) {
  pb::TerminalEvent event;
  auto* out = event.mutable_exit();
  if (exit.exit_code) {
    out->set_exit_code(*exit.exit_code);
  }
  if (exit.signal) {
    out->set_signal(*exit.signal);
  }
  return event;
}

rt::Task<bool> send_terminal_event(TerminalStreamSender& tx, pb::TerminalEvent event) {
  TerminalStreamItem item(std::move(event));
  auto sent = co_await tx.send(std::move(item));
  co_return sent.has_value();
}

namespace {

rt::Task<void> pump_terminal_output(std::shared_ptr<TerminalSessionManager> manager,
                                    std::string session_id, std::uint64_t viewer,
                                    pty::TerminalSubscription subscription,
                                    TerminalStreamSender tx) {
  bool answers = false;
  if (!co_await send_viewer_snapshot(tx, subscription.snapshot, viewer, answers)) {
    co_return;
  }
  auto events = std::move(subscription.events);
  std::optional<Received> held;
  for (;;) {
    // Not a conditional expression: g++ 12 mishandles a co_await inside one.
    Received next = std::unexpected(rt::RecvError{rt::RecvErrorKind::Closed, 0});
    if (held) {
      next = *std::exchange(held, std::nullopt);
    } else {
      next = co_await events.recv();
    }
    bool resubscribe = false;
    if (!next) {
      if (next.error().kind != rt::RecvErrorKind::Lagged) {
        co_return;
      }
      resubscribe = true;
    } else if (const auto* output = std::get_if<TerminalEvent::Output>(&next->value)) {
      auto delta = co_await gather_delta(output->bytes(), events, tx, held);
      if (!delta || !co_await send_terminal_event(tx, std::move(*delta))) {
        co_return;
      }
    } else if (const auto* resize = std::get_if<TerminalEvent::Resize>(&next->value)) {
      auto size = size_event(*resize);
      if (!co_await send_terminal_event(tx, std::move(size))) {
        co_return;
      }
    } else if (const auto* exit = std::get_if<TerminalEvent::Exit>(&next->value)) {
      auto ended = exit_event(exit->exit);
      if (!co_await send_terminal_event(tx, std::move(ended))) {
        co_return;
      }
    } else if (const auto* named = std::get_if<TerminalEvent::Answerer>(&next->value)) {
      if (const bool now = named->reader == viewer; now != answers) {
        answers = now;
        auto role = role_event(answers);
        if (!co_await send_terminal_event(tx, std::move(role))) {
          co_return;
        }
      }
    } else {
      resubscribe = true; // the output was replaced as a whole
    }
    if (resubscribe) {
      auto fresh = manager->terminals().subscribe(session_id);
      if (!fresh) {
        co_return;
      }
      events = std::move(fresh->events);
      if (!co_await send_viewer_snapshot(tx, fresh->snapshot, viewer, answers)) {
        co_return;
      }
    }
  }
}

// Ends the output task once its client is gone, which the task, waiting for the terminal alone
// (one wake per output), does not see while the terminal is quiet. Holds the stream until the
// task has ended, so the client's stream ends after the task's last event.
rt::Task<void> end_output_with_client(TerminalStreamSender tx, rt::JoinHandle<void> output) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ended = co_await (output.join() || tx.closed());
  if (ended.index() == 1) {
    output.abort();
  }
}

} // namespace

void start_terminal_output(const rt::Executor& ex, std::shared_ptr<TerminalSessionManager> manager,
                           std::string session_id, std::uint64_t viewer,
                           pty::TerminalSubscription subscription, TerminalStreamSender tx) {
  auto output = rt::spawn(ex, pump_terminal_output(std::move(manager), std::move(session_id),
                                                   viewer, std::move(subscription), tx));
  rt::spawn(ex, end_output_with_client(std::move(tx), std::move(output)));
}

rt::Task<void> pump_terminal_input(std::shared_ptr<TerminalSessionManager> manager,
                                   std::string session_id, std::uint64_t viewer,
                                   rt::Receiver<pb::TerminalClientEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      manager->unregister_attach(session_id, viewer);
      co_return;
    }
    if (event->has_input()) {
      // The bytes themselves stay out of the log: they may be a typed password.
      try {
        auto write = write_input(manager, session_id, std::move(*event->mutable_input()));
        if (auto written = co_await std::move(write); !written) {
          LOG_WARN(kTarget, "terminal input not written",
                   {{"session_id", session_id}, {"error", written.error().to_string()}});
        }
      } catch (const std::exception& e) {
        LOG_WARN(kTarget, "terminal input not written",
                 {{"session_id", session_id}, {"error", e.what()}});
      }
    } else if (event->has_resize()) {
      const auto& resize = event->resize();
      (void)manager->resize_viewer(session_id, viewer, clamp_columns(resize.cols()),
                                   clamp_rows(resize.rows()), resize.force());
    }
  }
}

rt::Task<void> send_ended_terminal(std::string exit_reason, TerminalStreamSender tx) {
  pb::TerminalEvent snapshot;
  snapshot.mutable_snapshot();
  if (!co_await send_terminal_event(tx, std::move(snapshot))) {
    co_return;
  }
  pb::TerminalEvent exit;
  *exit.mutable_exit() = convert::terminal_exit_from_reason(exit_reason);
  (void)co_await send_terminal_event(tx, std::move(exit));
}

rt::Task<void> stream_agent_terminal(std::shared_ptr<pty::TerminalManager> terminals,
                                     std::string terminal_id,
                                     pty::TerminalSubscription subscription,
                                     TerminalStreamSender tx) {
  auto first = snapshot_event(subscription.snapshot);
  if (!co_await send_terminal_event(tx, std::move(first))) {
    co_return;
  }
  if (subscription.snapshot.exit) {
    auto ended = exit_event(*subscription.snapshot.exit);
    (void)co_await send_terminal_event(tx, std::move(ended));
    co_return;
  }
  auto events = std::move(subscription.events);
  std::optional<Received> held;
  for (;;) {
    std::optional<Received> next;
    if (held) {
      next = std::exchange(held, std::nullopt);
    } else {
      next = co_await next_event(events, tx);
    }
    if (!next) {
      co_return;
    }
    bool fresh_snapshot = false;
    if (!*next) {
      if (next->error().kind != rt::RecvErrorKind::Lagged) {
        co_return;
      }
      fresh_snapshot = true;
    } else if (const auto* output = std::get_if<TerminalEvent::Output>(&(*next)->value)) {
      auto delta = co_await gather_delta(output->bytes(), events, tx, held);
      if (!delta || !co_await send_terminal_event(tx, std::move(*delta))) {
        co_return;
      }
    } else if (const auto* exit = std::get_if<TerminalEvent::Exit>(&(*next)->value)) {
      auto ended = exit_event(exit->exit);
      (void)co_await send_terminal_event(tx, std::move(ended));
      co_return;
    } else if (std::holds_alternative<TerminalEvent::Reset>((*next)->value)) {
      fresh_snapshot = true;
    }
    if (fresh_snapshot) {
      auto snapshot = terminals->snapshot(terminal_id);
      if (!snapshot) {
        co_return;
      }
      auto first = snapshot_event(*snapshot);
      if (!co_await send_terminal_event(tx, std::move(first))) {
        co_return;
      }
      if (snapshot->exit) {
        auto ended = exit_event(*snapshot->exit);
        (void)co_await send_terminal_event(tx, std::move(ended));
        co_return;
      }
    }
  }
}

} // namespace server::terminal_session
