// The JSON the session engine keeps in database text columns: message parts, configuration
// options, mode state and commands, filled from the agent's ACP records and read back.
//
//   auto text = server::convert::serialize_config_options_for_storage(info.config_options);
//   auto options = server::convert::stored_session_config_options(row.config_options_json);
//
// Writing is compact, in a fixed member order, with absent optional members left out, so that a
// record read from a column and written again gives the same bytes. Reading never fails: text
// that is not one JSON value of the column's shape reads as the empty value; inside a list, one
// element that cannot be read (a repeated member, nesting deeper than the agent reader accepts,
// a missing required member, a wrong JSON type, a part kind or content kind a later agent
// introduced) is skipped alone, so the rest of the list and of the message survives.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/protocol/schema.h"

namespace varo::session::v1 {
class MessagePart;
}

namespace server::convert {

// The JSON library's text when a value cannot be written (for instance a string holding bytes
// that are not UTF-8).
class JsonWriteError {
public:
  enum class Kind { Serialize };
  explicit JsonWriteError(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] Kind kind() const { return Kind::Serialize; }
  [[nodiscard]] std::string to_string() const { return message_; }
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }

private:
  std::string message_;
};

template <class T> using WriteResult = std::expected<T, JsonWriteError>;

struct StoredConfigSelectOption {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  bool operator==(const StoredConfigSelectOption&) const = default;
};

struct StoredConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::string current_value; // empty for an option that is not a selection list
  std::vector<StoredConfigSelectOption> options;
  bool operator==(const StoredConfigOption&) const = default;
};

struct StoredMode {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool operator==(const StoredMode&) const = default;
};

struct StoredModeState {
  std::string current_mode_id;
  std::vector<StoredMode> available_modes;
  bool operator==(const StoredModeState&) const = default;
};

struct StoredCommand {
  std::string name;
  std::string description;
  std::optional<std::string> input_hint;
  bool operator==(const StoredCommand&) const = default;
};

// One part of a stored message, tagged by "type" in its JSON form; the payload keeps the ACP
// schema's own JSON form.
struct StoredMessagePart {
  struct Content {
    acp::protocol::ContentBlock block;
    bool operator==(const Content&) const = default;
  };
  struct Thought {
    acp::protocol::ContentBlock block;
    bool operator==(const Thought&) const = default;
  };
  struct ToolCall {
    acp::protocol::ToolCall tool_call;
    bool operator==(const ToolCall&) const = default;
  };
  struct Plan {
    acp::protocol::Plan plan;
    bool operator==(const Plan&) const = default;
  };

  std::variant<Content, Thought, ToolCall, Plan> value;

  [[nodiscard]] static StoredMessagePart content(acp::protocol::ContentBlock block) {
    return {Content{std::move(block)}};
  }
  [[nodiscard]] static StoredMessagePart thought(acp::protocol::ContentBlock block) {
    return {Thought{std::move(block)}};
  }
  [[nodiscard]] static StoredMessagePart tool_call(acp::protocol::ToolCall call) {
    return {ToolCall{std::move(call)}};
  }
  [[nodiscard]] static StoredMessagePart plan(acp::protocol::Plan plan) {
    return {Plan{std::move(plan)}};
  }

  // The wire form of this part (defined with the wire conversions).
  [[nodiscard]] varo::session::v1::MessagePart to_proto() const;

  bool operator==(const StoredMessagePart&) const = default;
};

// ---- records from the agent's ACP values -------------------------------------------------------

[[nodiscard]] StoredConfigOption
stored_config_option_from_acp(const acp::protocol::SessionConfigOption& option);
[[nodiscard]] StoredModeState stored_mode_state_from_acp(const acp::protocol::SessionModeState& s);
[[nodiscard]] StoredCommand stored_command_from_acp(const acp::protocol::AvailableCommand& command);
// The hint of a command's unstructured input, when the command declares one.
[[nodiscard]] std::optional<std::string>
command_input_hint(const acp::protocol::AvailableCommand& command);

// ---- column writers ----------------------------------------------------------------------------

[[nodiscard]] WriteResult<std::string> serialize_config_options_for_storage(
    const std::vector<acp::protocol::SessionConfigOption>& options);
[[nodiscard]] WriteResult<std::string>
serialize_modes_for_storage(const acp::protocol::SessionModeState& modes);
[[nodiscard]] WriteResult<std::string>
serialize_commands_for_storage(const std::vector<acp::protocol::AvailableCommand>& commands);
[[nodiscard]] WriteResult<std::string>
serialize_message_parts(const std::vector<StoredMessagePart>& parts);

// The same texts from records already in stored form.
[[nodiscard]] WriteResult<std::string>
serialize_stored_config_options(const std::vector<StoredConfigOption>& options);
[[nodiscard]] WriteResult<std::string> serialize_stored_modes(const StoredModeState& modes);
[[nodiscard]] WriteResult<std::string>
serialize_stored_commands(const std::vector<StoredCommand>& commands);

// ---- column readers (never fail) ---------------------------------------------------------------

[[nodiscard]] std::vector<StoredConfigOption> stored_session_config_options(std::string_view text);
// None for the empty text (no mode state known) and for unreadable text.
[[nodiscard]] std::optional<StoredModeState> read_stored_modes(std::string_view text);
[[nodiscard]] std::vector<StoredCommand> read_stored_commands(std::string_view text);
[[nodiscard]] std::vector<StoredMessagePart> read_stored_message_parts(std::string_view text);

// ---- folding a prompt turn ---------------------------------------------------------------------

// Appends `part`, merging a content part into a last content part (a thought into a last thought)
// when merge_content_blocks allows; tool calls and plans are always pushed.
void append_message_part(std::vector<StoredMessagePart>& parts, StoredMessagePart part);

// Merges `later` into `earlier` when both are text (annotations and _meta of `later` are
// dropped) or both are embedded text resources with the same uri, mimeType, annotations and
// metadata. Images, audio, blobs and resource links never merge: joined base64 texts are not
// base64. Returns whether it merged.
[[nodiscard]] bool merge_content_blocks(acp::protocol::ContentBlock& earlier,
                                        const acp::protocol::ContentBlock& later);

// Each field present in the update replaces the stored one; lists are replaced whole. The
// update's _meta is not applied.
void apply_tool_call_update(acp::protocol::ToolCall& call,
                            const acp::protocol::ToolCallUpdate& update);

} // namespace server::convert
