// The bodies of the session service methods a prompt passes through: SendPrompt (store the
// user's message, start the turn, hand it to the turn task), AttachPrompt, CancelPrompt,
// SubscribeSession, RespondPermission and Authenticate.
//
//   server::session::PromptRoad road(manager, db, link);    // link: the engine's AgentLink
//   auto stream = co_await road.send_prompt(request);   // Receiver of PromptEvent or a ServerError
//   while (auto item = co_await stream->recv()) ...      // the queue ending means OK
//
// The engine supplies what only it can do (attaching a stored session to its agent, connecting
// an agent) through the `AgentLink` both hold. A refusal is an error before
// any stream starts; once a stream is returned it only carries messages.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "acp/connection/session.h"
#include "acp/manager/connection_manager.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "server/db/db.h"
#include "server/session/agent_link.h"
#include "server/session/turn_task.h"
#include "varo/session/v1/session.pb.h"

namespace server::session {

class PromptRoad {
public:
  struct Options {
    std::chrono::milliseconds turn_drain_quiet = kTurnDrainQuiet;
    std::size_t max_reply_bytes = kMaxStoredReplyBytes;
    // Hands what each turn freed back to the system after it (may be null).
    std::shared_ptr<rt::FreedMemory> freed;
  };

  PromptRoad(std::shared_ptr<acp::manager::ConnectionManager> connections, db::Db db,
             std::shared_ptr<const AgentLink> link, Options options);
  PromptRoad(std::shared_ptr<acp::manager::ConnectionManager> connections, db::Db db,
             std::shared_ptr<const AgentLink> link)
      : PromptRoad(std::move(connections), std::move(db), std::move(link), Options{}) {}

  [[nodiscard]] StreamReply<varo::session::v1::PromptEvent>
  send_prompt(varo::session::v1::SendPromptRequest request);
  [[nodiscard]] StreamReply<varo::session::v1::PromptEvent>
  attach_prompt(varo::session::v1::AttachPromptRequest request);
  [[nodiscard]] Reply<varo::session::v1::CancelPromptResponse>
  cancel_prompt(varo::session::v1::CancelPromptRequest request);
  [[nodiscard]] StreamReply<varo::session::v1::SessionEvent>
  subscribe_session(varo::session::v1::SubscribeSessionRequest request);
  [[nodiscard]] Reply<varo::session::v1::RespondPermissionResponse>
  respond_permission(varo::session::v1::RespondPermissionRequest request);
  [[nodiscard]] Reply<varo::session::v1::AuthenticateResponse>
  authenticate(varo::session::v1::AuthenticateRequest request);

private:
  // Session ids with a prompt on its way: from the turn check of SendPrompt until the turn task
  // has stored the agent's reply. Two concurrent prompts cannot both pass the check, and a prompt
  // cannot begin a new turn while the previous turn's events are still being read and stored.
  // Each id's receiver sees its sender go once the turn's reply is stored.
  struct Busy {
    std::mutex mutex;
    std::map<std::string, rt::WatchReceiver<bool>> ids;
  };
  class BusyMark;

  std::shared_ptr<acp::manager::ConnectionManager> connections_;
  db::Db db_;
  std::shared_ptr<const AgentLink> link_;
  Options options_;
  std::shared_ptr<Busy> busy_;
};

// The fallback title of an untitled session: the first text block of the prompt that holds more
// than white space, its white-space runs collapsed to single blanks and cut to 256 characters.
[[nodiscard]] std::optional<std::string>
fallback_title(const std::vector<acp::protocol::ContentBlock>& prompt);

// `permission_id` as a permission number: decimal digits after one optional "+", no overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_permission_id(std::string_view text);

} // namespace server::session
