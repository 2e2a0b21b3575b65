// What the prompt road needs of the session engine: a stored agent session made live on its agent,
// and a connected agent. The engine builds one over a copy of itself (made before its road
// exists, so that the road does not keep itself alive) and hands it to the road; tests hand the
// road a fake.
//
//   class Fake final : public server::session::AgentLink { ... };   // both methods
//   auto link = std::make_shared<const Fake>();
//   server::session::PromptRoad road(manager, db, link);
//   auto live = co_await link->live_session(row);   // a live Session, or the client's refusal
#pragma once

#include <string>

#include "acp/connection/session.h"
#include "server/db/db.h"
#include "server/error/reply.h"

namespace server::session {

class AgentLink {
public:
  AgentLink() = default;
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;
  virtual ~AgentLink() = default;

  // The live session of a stored agent session: the registered one (its metadata watcher started
  // if it has none), else the stored session attached to its agent, a failure already turned into
  // the refusal the client gets.
  [[nodiscard]] virtual Reply<acp::connection::Session> live_session(db::SessionRow row) const = 0;
  // A live, initialized connection for the agent id, or the error that says why not.
  [[nodiscard]] virtual Reply<void> ensure_connected(std::string agent_id) const = 0;
};

} // namespace server::session
