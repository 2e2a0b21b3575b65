// The ACP (protocol version 1) records this system sends, receives and keeps, as plain values with
// JSON conversions that follow the protocol's schema (camelCase members, "_meta" extension
// objects).
//
// Optional members are std::optional and are left out when empty; a JSON null reads as absent,
// except where absent, null and a value must stay apart (`MaybeUndefined`). Nested objects that the
// system only passes along (annotations, MCP servers, raw tool input and output, usage) stay Json.
//
//   auto req = acp::protocol::parse<PromptRequest>(params);      // Result<PromptRequest>
//   Json wire = acp::protocol::to_value(PromptResponse{StopReason::EndTurn});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/protocol/json_rpc.h"

namespace acp::protocol {

inline constexpr std::uint16_t kProtocolVersion = 1;

// A member that can be absent, null or a value, each kept distinct through a round trip.
template <class T> class MaybeUndefined {
public:
  MaybeUndefined() = default;
  static MaybeUndefined null() {
    MaybeUndefined m;
    m.state_ = State::Null;
    return m;
  }
  MaybeUndefined(T value) : state_(State::Value), value_(std::move(value)) {}

  [[nodiscard]] bool is_undefined() const { return state_ == State::Undefined; }
  [[nodiscard]] bool is_null() const { return state_ == State::Null; }
  [[nodiscard]] bool has_value() const { return state_ == State::Value; }
  [[nodiscard]] const T& value() const { return *value_; }
  [[nodiscard]] const T* get() const { return value_ ? &*value_ : nullptr; }

  bool operator==(const MaybeUndefined&) const = default;

private:
  enum class State { Undefined, Null, Value };
  State state_ = State::Undefined;
  std::optional<T> value_;
};

using Meta = std::optional<Json>;

// ---- initialize --------------------------------------------------------------------------------

struct Implementation {
  std::string name;
  std::optional<std::string> title;
  std::string version;
  Meta meta;
  bool operator==(const Implementation&) const = default;
};

struct FileSystemCapabilities {
  bool read_text_file = false;
  bool write_text_file = false;
  Meta meta;
  bool operator==(const FileSystemCapabilities&) const = default;
};

struct ClientCapabilities {
  FileSystemCapabilities fs;
  bool terminal = false;
  Meta meta;
  bool operator==(const ClientCapabilities&) const = default;
};

struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embedded_context = false;
  Meta meta;
  bool operator==(const PromptCapabilities&) const = default;
};

struct McpCapabilities {
  bool http = false;
  bool sse = false;
  Meta meta;
  bool operator==(const McpCapabilities&) const = default;
};

// Each member present (as an object) means the agent offers that session method.
struct SessionCapabilities {
  std::optional<Json> list;
  std::optional<Json> delete_;
  std::optional<Json> additional_directories;
  std::optional<Json> system_prompt;
  std::optional<Json> resume;
  std::optional<Json> close;
  Meta meta;
  bool operator==(const SessionCapabilities&) const = default;
};

struct AgentAuthCapabilities {
  std::optional<Json> logout;
  Meta meta;
  bool operator==(const AgentAuthCapabilities&) const = default;
};

struct AgentCapabilities {
  bool load_session = false;
  PromptCapabilities prompt_capabilities;
  McpCapabilities mcp_capabilities;
  SessionCapabilities session_capabilities;
  AgentAuthCapabilities auth;
  Meta meta;
  bool operator==(const AgentCapabilities&) const = default;
};

// An authentication method; members other than id, name, description and _meta (the method's
// "type" and what that type carries) are kept in `extra` so the record survives whole.
struct AuthMethod {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  Meta meta;
  Json extra = Json::object();
  bool operator==(const AuthMethod&) const = default;
};

struct InitializeRequest {
  std::uint16_t protocol_version = kProtocolVersion;
  ClientCapabilities client_capabilities;
  std::optional<Implementation> client_info;
  Meta meta;
  bool operator==(const InitializeRequest&) const = default;
};

struct InitializeResponse {
  std::uint16_t protocol_version = kProtocolVersion;
  AgentCapabilities agent_capabilities;
  std::vector<AuthMethod> auth_methods;
  std::optional<Implementation> agent_info;
  Meta meta;
  bool operator==(const InitializeResponse&) const = default;
};

struct AuthenticateRequest {
  std::string method_id;
  Meta meta;
  bool operator==(const AuthenticateRequest&) const = default;
};

// Answers that carry nothing but an optional _meta (authenticate, set_mode, close, kill, release).
struct EmptyResponse {
  Meta meta;
  bool operator==(const EmptyResponse&) const = default;
};

// ---- content -----------------------------------------------------------------------------------

struct TextContent {
  std::string text;
  std::optional<Json> annotations;
  Meta meta;
  bool operator==(const TextContent&) const = default;
};
struct ImageContent {
  std::string data;
  std::string mime_type;
  std::optional<std::string> uri;
  std::optional<Json> annotations;
  Meta meta;
  bool operator==(const ImageContent&) const = default;
};
struct AudioContent {
  std::string data;
  std::string mime_type;
  std::optional<Json> annotations;
  Meta meta;
  bool operator==(const AudioContent&) const = default;
};
struct ResourceLink {
  std::string name;
  std::string uri;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::optional<Json> annotations;
  Meta meta;
  bool operator==(const ResourceLink&) const = default;
};
struct EmbeddedResource {
  Json resource; // text or blob resource contents, passed along as they are
  std::optional<Json> annotations;
  Meta meta;
  bool operator==(const EmbeddedResource&) const = default;
};
// Tagged by "type": "text", "image", "audio", "resource_link", "resource".
using ContentBlock =
    std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource>;

struct ContentChunk {
  ContentBlock content;
  std::optional<std::string> message_id;
  Meta meta;
  bool operator==(const ContentChunk&) const = default;
};

// ---- sessions ----------------------------------------------------------------------------------

struct SessionMode {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  Meta meta;
  bool operator==(const SessionMode&) const = default;
};

struct SessionModeState {
  std::string current_mode_id;
  std::vector<SessionMode> available_modes;
  Meta meta;
  bool operator==(const SessionModeState&) const = default;
};

struct SessionConfigSelectOption {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  Meta meta;
  bool operator==(const SessionConfigSelectOption&) const = default;
};
struct SessionConfigSelectGroup {
  std::string group;
  std::string name;
  std::vector<SessionConfigSelectOption> options;
  Meta meta;
  bool operator==(const SessionConfigSelectGroup&) const = default;
};
using SessionConfigSelectOptions =
    std::variant<std::vector<SessionConfigSelectOption>, std::vector<SessionConfigSelectGroup>>;
struct SessionConfigSelect {
  std::string current_value;
  SessionConfigSelectOptions options;
  bool operator==(const SessionConfigSelect&) const = default;
};
struct SessionConfigBoolean {
  bool current_value = false;
  bool operator==(const SessionConfigBoolean&) const = default;
};
// An option kind this library does not know: its members besides the common ones, kept whole.
struct SessionConfigOther {
  Json fields = Json::object();
  bool operator==(const SessionConfigOther&) const = default;
};
struct SessionConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;
  Meta meta;
  std::variant<SessionConfigSelect, SessionConfigBoolean, SessionConfigOther> kind;
  bool operator==(const SessionConfigOption&) const = default;
};

struct NewSessionRequest {
  std::string cwd;
  std::optional<std::vector<std::string>> additional_directories;
  std::vector<Json> mcp_servers;
  Meta meta;
  bool operator==(const NewSessionRequest&) const = default;
};
struct NewSessionResponse {
  std::string session_id;
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;
  Meta meta;
  bool operator==(const NewSessionResponse&) const = default;
};

// session/load and session/resume share their shapes.
struct LoadSessionRequest {
  std::string session_id;
  std::string cwd;
  std::optional<std::vector<std::string>> additional_directories;
  std::vector<Json> mcp_servers;
  Meta meta;
  bool operator==(const LoadSessionRequest&) const = default;
};
using ResumeSessionRequest = LoadSessionRequest;
struct LoadSessionResponse {
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;
  Meta meta;
  bool operator==(const LoadSessionResponse&) const = default;
};
using ResumeSessionResponse = LoadSessionResponse;

struct SetSessionModeRequest {
  std::string session_id;
  std::string mode_id;
  Meta meta;
  bool operator==(const SetSessionModeRequest&) const = default;
};

struct SetSessionConfigOptionRequest {
  std::string session_id;
  std::string config_id;
  std::variant<std::string, bool> value; // a value id, or a boolean (sent with "type": "boolean")
  Meta meta;
  bool operator==(const SetSessionConfigOptionRequest&) const = default;
};
struct SetSessionConfigOptionResponse {
  std::vector<SessionConfigOption> config_options;
  Meta meta;
  bool operator==(const SetSessionConfigOptionResponse&) const = default;
};

// session/close and session/cancel carry just the session.
struct SessionIdParams {
  std::string session_id;
  Meta meta;
  bool operator==(const SessionIdParams&) const = default;
};
using CloseSessionRequest = SessionIdParams;
using CancelNotification = SessionIdParams;

// ---- prompt turns ------------------------------------------------------------------------------

enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };
[[nodiscard]] std::string_view to_string(StopReason r);
[[nodiscard]] std::optional<StopReason> stop_reason_from_string(std::string_view s);

struct PromptRequest {
  std::string session_id;
  std::vector<ContentBlock> prompt;
  Meta meta;
  bool operator==(const PromptRequest&) const = default;
};
struct PromptResponse {
  StopReason stop_reason = StopReason::EndTurn;
  std::optional<Json> usage;
  Meta meta;
  bool operator==(const PromptResponse&) const = default;
};

struct ToolCallLocation {
  std::string path;
  std::optional<std::uint32_t> line;
  Meta meta;
  bool operator==(const ToolCallLocation&) const = default;
};

struct ToolCallContentBlock { // "type": "content"
  ContentBlock content;
  Meta meta;
  bool operator==(const ToolCallContentBlock&) const = default;
};
struct ToolCallDiff { // "type": "diff"
  std::string path;
  std::optional<std::string> old_text;
  std::string new_text;
  Meta meta;
  bool operator==(const ToolCallDiff&) const = default;
};
struct ToolCallTerminal { // "type": "terminal"
  std::string terminal_id;
  Meta meta;
  bool operator==(const ToolCallTerminal&) const = default;
};
struct ToolCallContentOther { // any other "type", kept whole
  Json value;
  bool operator==(const ToolCallContentOther&) const = default;
};
using ToolCallContent =
    std::variant<ToolCallContentBlock, ToolCallDiff, ToolCallTerminal, ToolCallContentOther>;

struct ToolCall {
  std::string tool_call_id;
  std::string title;
  std::optional<std::string> kind;   // "read", "edit", ... "other"
  std::optional<std::string> status; // "pending", "in_progress", "completed", "failed"
  std::vector<ToolCallContent> content;
  std::vector<ToolCallLocation> locations;
  std::optional<Json> raw_input;
  std::optional<Json> raw_output;
  Meta meta;
  bool operator==(const ToolCall&) const = default;
};

struct ToolCallUpdate {
  std::string tool_call_id;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  std::optional<std::string> title;
  std::optional<std::vector<ToolCallContent>> content;
  std::optional<std::vector<ToolCallLocation>> locations;
  std::optional<Json> raw_input;
  std::optional<Json> raw_output;
  Meta meta;
  bool operator==(const ToolCallUpdate&) const = default;
};

struct PlanEntry {
  std::string content;
  std::string priority; // "high", "medium", "low"
  std::string status;   // "pending", "in_progress", "completed"
  Meta meta;
  bool operator==(const PlanEntry&) const = default;
};
struct Plan {
  std::vector<PlanEntry> entries;
  Meta meta;
  bool operator==(const Plan&) const = default;
};

struct AvailableCommand {
  std::string name;
  std::string description;
  std::optional<Json> input;
  Meta meta;
  bool operator==(const AvailableCommand&) const = default;
};
struct AvailableCommandsUpdate {
  std::vector<AvailableCommand> available_commands;
  Meta meta;
  bool operator==(const AvailableCommandsUpdate&) const = default;
};
struct CurrentModeUpdate {
  std::string current_mode_id;
  Meta meta;
  bool operator==(const CurrentModeUpdate&) const = default;
};
struct ConfigOptionUpdate {
  std::vector<SessionConfigOption> config_options;
  Meta meta;
  bool operator==(const ConfigOptionUpdate&) const = default;
};
struct SessionInfoUpdate {
  MaybeUndefined<std::string> title;
  MaybeUndefined<std::string> updated_at;
  Meta meta;
  bool operator==(const SessionInfoUpdate&) const = default;
};

// The "sessionUpdate" kinds; each alternative keeps its record.
struct UserMessageChunk {
  ContentChunk chunk;
  bool operator==(const UserMessageChunk&) const = default;
};
struct AgentMessageChunk {
  ContentChunk chunk;
  bool operator==(const AgentMessageChunk&) const = default;
};
struct AgentThoughtChunk {
  ContentChunk chunk;
  bool operator==(const AgentThoughtChunk&) const = default;
};
struct UsageUpdate {
  Json fields = Json::object(); // used, size, cost: informational only
  bool operator==(const UsageUpdate&) const = default;
};
// A kind this library does not model, kept whole with its "sessionUpdate" tag.
struct OtherSessionUpdate {
  std::string kind;
  Json value;
  bool operator==(const OtherSessionUpdate&) const = default;
};
using SessionUpdate =
    std::variant<UserMessageChunk, AgentMessageChunk, AgentThoughtChunk, ToolCall, ToolCallUpdate,
                 Plan, AvailableCommandsUpdate, CurrentModeUpdate, ConfigOptionUpdate,
                 SessionInfoUpdate, UsageUpdate, OtherSessionUpdate>;
// The "sessionUpdate" tag of an update.
[[nodiscard]] std::string_view session_update_kind(const SessionUpdate& u);

struct SessionNotification {
  std::string session_id;
  SessionUpdate update;
  Meta meta;
  bool operator==(const SessionNotification&) const = default;
};

// ---- permissions -------------------------------------------------------------------------------

struct PermissionOption {
  std::string option_id;
  std::string name;
  std::string kind; // "allow_once", "allow_always", "reject_once", "reject_always"
  Meta meta;
  bool operator==(const PermissionOption&) const = default;
};
struct RequestPermissionRequest {
  std::string session_id;
  ToolCallUpdate tool_call;
  std::vector<PermissionOption> options;
  Meta meta;
  bool operator==(const RequestPermissionRequest&) const = default;
};
struct PermissionCancelled {
  bool operator==(const PermissionCancelled&) const = default;
};
struct PermissionSelected {
  std::string option_id;
  Meta meta;
  bool operator==(const PermissionSelected&) const = default;
};
using RequestPermissionOutcome = std::variant<PermissionCancelled, PermissionSelected>;
struct RequestPermissionResponse {
  RequestPermissionOutcome outcome;
  Meta meta;
  bool operator==(const RequestPermissionResponse&) const = default;
};

// ---- terminals ---------------------------------------------------------------------------------

struct EnvVariable {
  std::string name;
  std::string value;
  Meta meta;
  bool operator==(const EnvVariable&) const = default;
};
struct CreateTerminalRequest {
  std::string session_id;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> output_byte_limit;
  Meta meta;
  bool operator==(const CreateTerminalRequest&) const = default;
};
struct CreateTerminalResponse {
  std::string terminal_id;
  Meta meta;
  bool operator==(const CreateTerminalResponse&) const = default;
};
// terminal/output, terminal/wait_for_exit, terminal/kill and terminal/release requests.
struct TerminalIdParams {
  std::string session_id;
  std::string terminal_id;
  Meta meta;
  bool operator==(const TerminalIdParams&) const = default;
};
struct TerminalExitStatus {
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> signal;
  Meta meta;
  bool operator==(const TerminalExitStatus&) const = default;
};
struct TerminalOutputResponse {
  std::string output;
  bool truncated = false;
  std::optional<TerminalExitStatus> exit_status;
  Meta meta;
  bool operator==(const TerminalOutputResponse&) const = default;
};
// terminal/wait_for_exit answers with the exit status members at top level.
using WaitForTerminalExitResponse = TerminalExitStatus;

// ---- JSON conversions --------------------------------------------------------------------------
// nlohmann's to_json/from_json protocol; from_json throws nlohmann::json exceptions on a shape
// mismatch. Outside callers use parse() / to_value(), which never throw.

// Every record with conversions of its own; each one's members are described once, in the source.
// clang-format off
#define ACP_PROTOCOL_RECORDS(X) \
  X(Implementation) \
  X(FileSystemCapabilities) \
  X(ClientCapabilities) \
  X(PromptCapabilities) \
  X(McpCapabilities) \
  X(SessionCapabilities) \
  X(AgentAuthCapabilities) \
  X(AgentCapabilities) \
  X(AuthMethod) \
  X(InitializeRequest) \
  X(InitializeResponse) \
  X(AuthenticateRequest) \
  X(EmptyResponse) \
  X(ContentChunk) \
  X(SessionMode) \
  X(SessionModeState) \
  X(SessionConfigSelectOption) \
  X(SessionConfigSelectGroup) \
  X(SessionConfigOption) \
  X(NewSessionRequest) \
  X(NewSessionResponse) \
  X(LoadSessionRequest) \
  X(LoadSessionResponse) \
  X(SetSessionModeRequest) \
  X(SetSessionConfigOptionRequest) \
  X(SetSessionConfigOptionResponse) \
  X(SessionIdParams) \
  X(PromptRequest) \
  X(PromptResponse) \
  X(ToolCallLocation) \
  X(ToolCall) \
  X(ToolCallUpdate) \
  X(PlanEntry) \
  X(Plan) \
  X(AvailableCommand) \
  X(AvailableCommandsUpdate) \
  X(CurrentModeUpdate) \
  X(ConfigOptionUpdate) \
  X(SessionInfoUpdate) \
  X(SessionNotification) \
  X(PermissionOption) \
  X(RequestPermissionRequest) \
  X(RequestPermissionResponse) \
  X(EnvVariable) \
  X(CreateTerminalRequest) \
  X(CreateTerminalResponse) \
  X(TerminalIdParams) \
  X(TerminalExitStatus) \
  X(TerminalOutputResponse)
// clang-format on

#define ACP_PROTOCOL_JSON(T)                                                                       \
  void to_json(Json& j, const T& v);                                                               \
  void from_json(const Json& j, T& v);
ACP_PROTOCOL_RECORDS(ACP_PROTOCOL_JSON)
ACP_PROTOCOL_JSON(StopReason)
#undef ACP_PROTOCOL_JSON

// The tagged unions convert through nlohmann::adl_serializer specialisations (below) rather than
// free functions: a free to_json taking a std::variant makes every conversion check try the
// variant's converting constructor, which GCC 12 rejects as a self-dependent noexcept.
namespace variant_json {
void to_json(Json& j, const ContentBlock& v);
void from_json(const Json& j, ContentBlock& v);
void to_json(Json& j, const ToolCallContent& v);
void from_json(const Json& j, ToolCallContent& v);
void to_json(Json& j, const SessionUpdate& v);
void from_json(const Json& j, SessionUpdate& v);
void to_json(Json& j, const RequestPermissionOutcome& v);
void from_json(const Json& j, RequestPermissionOutcome& v);
} // namespace variant_json

// Reads a record; a shape mismatch is an "Invalid params" error naming what was wrong. Reading
// copies nested values by recursion, so a value nested deeper than any message may be is refused
// first, wherever it came from.
template <class T> [[nodiscard]] Result<T> parse(const Json& j) {
  if (!depth_within(j)) {
    return std::unexpected(RpcError::invalid_params(Json("value nested too deeply")));
  }
  try {
    return j.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(RpcError::invalid_params(Json(e.what())));
  }
}

template <class T> [[nodiscard]] Json to_value(const T& v) {
  Json j;
  nlohmann::adl_serializer<T>::to_json(j, v);
  return j;
}

} // namespace acp::protocol

#define ACP_PROTOCOL_VARIANT_JSON(T)                                                               \
  template <> struct nlohmann::adl_serializer<acp::protocol::T> {                                  \
    static void to_json(json& j, const acp::protocol::T& v) {                                      \
      acp::protocol::variant_json::to_json(j, v);                                                  \
    }                                                                                              \
    static void from_json(const json& j, acp::protocol::T& v) {                                    \
      acp::protocol::variant_json::from_json(j, v);                                                \
    }                                                                                              \
  };
ACP_PROTOCOL_VARIANT_JSON(ContentBlock)
ACP_PROTOCOL_VARIANT_JSON(ToolCallContent)
ACP_PROTOCOL_VARIANT_JSON(SessionUpdate)
ACP_PROTOCOL_VARIANT_JSON(RequestPermissionOutcome)
#undef ACP_PROTOCOL_VARIANT_JSON
