// A live agent session as the connection sees it. Sessions themselves (event logs, prompt turns,
// permissions) are built on top of this by the session layer; the connection only needs to hold
// them by id and close their event streams when it ends.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "rt/sync.h"
#include "rt/task.h"

namespace acp::connection {

struct SessionInner;

// A cheap, cloneable handle; every clone sees the same state.
class Session {
public:
  Session(std::string session_id, std::string agent_id, std::string cwd);

  [[nodiscard]] const std::string& session_id() const;
  [[nodiscard]] const std::string& agent_id() const;
  [[nodiscard]] const std::string& cwd() const;

  // Ends the session's prompt-event side.
  rt::Task<void> close_events() const;
  [[nodiscard]] bool events_closed() const;

private:
  std::shared_ptr<SessionInner> inner_;
};

// The connection's sessions by id, behind an asynchronous read-write lock.
struct SessionTable {
  rt::AsyncRwLock lock;
  std::map<std::string, Session> entries;

  // Takes every entry out (map left empty), then closes each taken session's event stream.
  rt::Task<void> close_all();
};

} // namespace acp::connection
