/*
 * Implements a session handle whose copies share one inner record, so a close made through one is
 * seen by the others. The table moves its handles out under the write lock and closes them after
 * the lock is released, so no close is awaited while the table is locked.
 */
#include "acp/session.h"

#include <atomic>
#include <utility>
#include <vector>

namespace acp::connection {

struct SessionInner {
  std::string session_id;
  std::string agent_id;
  std::string cwd;
  std::atomic<bool> events_closed{false};
};

Session::Session(std::string session_id, std::string agent_id, std::string cwd)
    : inner_(std::make_shared<SessionInner>()) {
  inner_->session_id = std::move(session_id);
  inner_->agent_id = std::move(agent_id);
  inner_->cwd = std::move(cwd);
}

const std::string& Session::session_id() const { return inner_->session_id; }
const std::string& Session::agent_id() const { return inner_->agent_id; }
const std::string& Session::cwd() const { return inner_->cwd; }

rt::Task<void> Session::close_events() const {
  inner_->events_closed = true;
  co_return;
}

bool Session::events_closed() const { return inner_->events_closed; }

rt::Task<void> SessionTable::close_all() {
  std::vector<Session> taken;
  {
    auto guard = co_await lock.write();
    taken.reserve(entries.size());
    for (auto& [id, session] : entries)
      taken.push_back(std::move(session));
    // Moved-from handles have no inner record, so they must leave the map before another task can
    // take the lock.
    entries.clear();
  }
  for (const auto& session : taken)
    co_await session.close_events();
}

} // namespace acp::connection
