// What a live agent session publishes: its metadata (`SessionInfo`), the changes every subscriber
// of the session receives (`SessionEvent`) and the events of a prompt turn (`PromptEvent`).
//
//   acp::session::SessionEvent e = acp::session::TurnStarted{.start_seq = 7};
//   if (auto* done = std::get_if<acp::session::Done>(&prompt_event)) use(done->stop_reason);
//
// All of them are plain values: logs, turn buffers, subscribers and cursors hold their own copies.
// The ACP records that travel unchanged keep their protocol types (aliased here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/protocol/schema.h"
#include "acp/session/bounds.h"

namespace acp::session {

// A live session's metadata, copied out under its lock.
struct SessionInfo {
  std::string session_id;
  std::string agent_id;
  std::string cwd;
  std::optional<std::string> title;
  std::optional<protocol::SessionModeState> modes;
  std::vector<protocol::SessionConfigOption> config_options;
  std::vector<protocol::AvailableCommand> available_commands;
  bool operator==(const SessionInfo&) const = default;
};

// ---- session events (numbered per session, replayable) -----------------------------------------

using SessionInfoUpdate = protocol::SessionInfoUpdate;
using ConfigOptionUpdate = protocol::ConfigOptionUpdate;
using CurrentModeUpdate = protocol::CurrentModeUpdate;
using AvailableCommandsUpdate = protocol::AvailableCommandsUpdate;

// A prompt turn began; its first prompt event has this number.
struct TurnStarted {
  std::uint64_t start_seq = 0;
  bool operator==(const TurnStarted&) const = default;
};
// A prompt turn ended with the closing prompt event numbered `last_seq`.
struct TurnDone {
  std::uint64_t last_seq = 0;
  protocol::StopReason stop_reason = protocol::StopReason::EndTurn;
  bool operator==(const TurnDone&) const = default;
};
// A pending permission request left the session (answered or timed out).
struct PermissionResolved {
  std::uint64_t permission_id = 0;
  bool operator==(const PermissionResolved&) const = default;
};

using SessionEvent =
    std::variant<SessionInfoUpdate, ConfigOptionUpdate, CurrentModeUpdate, AvailableCommandsUpdate,
                 TurnStarted, TurnDone, PermissionResolved>;

// ---- prompt events (numbered per session across turns) -----------------------------------------

using UserMessageChunk = protocol::UserMessageChunk;
using AgentMessageChunk = protocol::AgentMessageChunk;
using AgentThoughtChunk = protocol::AgentThoughtChunk;
using ToolCall = protocol::ToolCall;
using ToolCallUpdate = protocol::ToolCallUpdate;
using Plan = protocol::Plan;

// The agent asks for permission; clients answer by `permission_id`.
struct PermissionRequest {
  std::uint64_t permission_id = 0;
  protocol::RequestPermissionRequest request;
  bool operator==(const PermissionRequest&) const = default;
};
// The closing event of a turn.
struct Done {
  protocol::StopReason stop_reason = protocol::StopReason::EndTurn;
  bool operator==(const Done&) const = default;
};

using PromptEvent = std::variant<UserMessageChunk, AgentMessageChunk, AgentThoughtChunk, ToolCall,
                                 ToolCallUpdate, Plan, PermissionRequest, Done>;

} // namespace acp::session
