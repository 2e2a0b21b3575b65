// Wire messages of varo.session.v1 from the agent's ACP records, from stored rows and columns and
// from terminal exit texts, and ACP content blocks from a client's prompt blocks.
//
//   *event.mutable_tool_call() = server::convert::tool_call_to_proto(call);
//   auto block = server::convert::proto_to_content_block(wire_block);  // none: no arm set
//
// A live record, a replayed one and a stored one reach the client in the same form. None of
// these fails: undecodable base64 passes on as the bytes of its text, an unreadable time is an
// absent timestamp, unreadable stored JSON gives the column's empty value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol/schema.h"
#include "acp/session/types.h"
#include "server/convert/stored.h"
#include "server/db/rows.h"
#include "varo/session/v1/session.pb.h"

namespace server::convert {

namespace pb = varo::session::v1;

// ---- enumerations (ACP position + 1; unknown words as the ACP default where there is one) ----

[[nodiscard]] pb::ToolKind tool_kind_to_proto(const std::optional<std::string>& kind);
[[nodiscard]] pb::ToolCallStatus tool_call_status_to_proto(const std::optional<std::string>& s);
[[nodiscard]] pb::PlanEntryPriority plan_entry_priority_to_proto(std::string_view priority);
[[nodiscard]] pb::PlanEntryStatus plan_entry_status_to_proto(std::string_view status);
[[nodiscard]] pb::PermissionOptionKind permission_option_kind_to_proto(std::string_view kind);
[[nodiscard]] pb::StopReason stop_reason_to_proto(acp::protocol::StopReason reason);
[[nodiscard]] pb::MessageRole message_role_to_proto(std::int32_t role);
[[nodiscard]] pb::SessionKind session_kind_to_proto(std::int32_t kind);

// A stored "%Y-%m-%dT%H:%M:%S%.3fZ" text (any RFC 3339 date-time with an offset) in whole
// seconds; none when it does not parse.
[[nodiscard]] std::optional<google::protobuf::Timestamp>
stored_time_to_proto(std::string_view text);

// ---- ACP records -------------------------------------------------------------------------------

[[nodiscard]] pb::ContentBlock content_block_to_proto(const acp::protocol::ContentBlock& block);
[[nodiscard]] pb::ContentChunk content_chunk_to_proto(const acp::protocol::ContentChunk& chunk);
[[nodiscard]] pb::ToolCall tool_call_to_proto(const acp::protocol::ToolCall& call);
[[nodiscard]] pb::ToolCallUpdate
tool_call_update_to_proto(const acp::protocol::ToolCallUpdate& update);
[[nodiscard]] pb::ToolCallContent
tool_call_content_to_proto(const acp::protocol::ToolCallContent& item);
[[nodiscard]] pb::ToolCallLocation
tool_call_location_to_proto(const acp::protocol::ToolCallLocation& location);
[[nodiscard]] pb::PlanEntry plan_entry_to_proto(const acp::protocol::PlanEntry& entry);
[[nodiscard]] pb::Plan plan_to_proto(const acp::protocol::Plan& plan);
[[nodiscard]] pb::PermissionRequest
permission_request_to_proto(const std::string& session_id, std::uint64_t permission_id,
                            const acp::protocol::RequestPermissionRequest& request);
[[nodiscard]] pb::PromptEvent prompt_event_to_proto(const std::string& session_id,
                                                    std::uint64_t seq,
                                                    const acp::session::PromptEvent& event,
                                                    const std::string& message_id);
[[nodiscard]] pb::SessionEvent session_event_to_proto(std::uint64_t seq,
                                                      const acp::session::SessionEvent& event);
// What a subscriber needs to catch up with a live session, every event numbered `seq`;
// `running_turn_start` is the running turn's first sequence number, when a turn runs.
[[nodiscard]] std::vector<pb::SessionEvent>
session_info_snapshot_events(const acp::session::SessionInfo& info, std::uint64_t seq,
                             std::optional<std::uint64_t> running_turn_start);
[[nodiscard]] pb::SessionModeState
session_mode_state_to_proto(const acp::protocol::SessionModeState& modes);
[[nodiscard]] pb::AvailableCommand
available_command_to_proto(const acp::protocol::AvailableCommand& command);
[[nodiscard]] pb::SessionConfigOption
stored_config_option_to_proto(const StoredConfigOption& option);
[[nodiscard]] pb::SessionConfigOption
session_config_option_to_proto(const acp::protocol::SessionConfigOption& option);
[[nodiscard]] pb::AuthMethod auth_method_to_proto(const acp::protocol::AuthMethod& method);

// ---- sessions and messages ---------------------------------------------------------------------

[[nodiscard]] pb::Session
session_info_to_proto(const acp::session::SessionInfo& info,
                      const std::optional<google::protobuf::Timestamp>& created_at,
                      const std::optional<google::protobuf::Timestamp>& updated_at,
                      const std::string& workspace_path);
[[nodiscard]] pb::Session session_row_to_proto(const db::SessionRow& row);
[[nodiscard]] pb::Message message_row_to_proto(const db::MessageRow& row);
[[nodiscard]] std::optional<pb::SessionModeState> stored_modes_to_proto(std::string_view text);
[[nodiscard]] std::vector<pb::AvailableCommand> stored_commands_to_proto(std::string_view text);
[[nodiscard]] pb::TerminalExit terminal_exit_from_reason(std::string_view reason);

// ---- from the wire -----------------------------------------------------------------------------

// None when the block has no arm set (the caller skips it).
[[nodiscard]] std::optional<acp::protocol::ContentBlock>
proto_to_content_block(const pb::ContentBlock& block);

// Standard alphabet with padding; decoding demands canonical padding and no stray bits.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

} // namespace server::convert
