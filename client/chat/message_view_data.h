// Small immutable view records of chat messages: what a transcript shows of a stored or streaming
// message and of a tool call, built fresh from the wire messages on every build. Protobuf stops
// here; the views read only these records.
//
//   for (const auto& part : build_message_parts(message))
//     if (auto* text = std::get_if<TextPart>(&part)) show_markdown(text->text);
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varo/session/v1/session.pb.h"

namespace client::chat {

enum class PlanEntryState { Pending, InProgress, Completed };
enum class ToolKind { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, Other };
enum class ToolStatus { Pending, InProgress, Completed, Failed, Unknown };

struct ToolLocationData {
  QString path;
  std::optional<int> line;
  bool operator==(const ToolLocationData&) const = default;
};

struct ToolTextContent {
  QString text;
  bool operator==(const ToolTextContent&) const = default;
};
struct ToolImageContent {
  QByteArray bytes;
  bool operator==(const ToolImageContent&) const = default;
};
struct ToolTerminalContent {
  QString terminal_id;
  bool operator==(const ToolTerminalContent&) const = default;
};
struct ToolDiffContent {
  QString path;
  QString old_text; // empty for a file the call created
  QString new_text;
  bool operator==(const ToolDiffContent&) const = default;
};
using ToolCallContentData =
    std::variant<ToolTextContent, ToolImageContent, ToolTerminalContent, ToolDiffContent>;

struct ToolCallData {
  QString id;
  QString title;
  ToolKind kind = ToolKind::Other;
  ToolStatus status = ToolStatus::Unknown;
  std::vector<ToolLocationData> locations;
  std::vector<ToolCallContentData> contents;
  bool operator==(const ToolCallData&) const = default;
};

struct PlanEntryData {
  QString text;
  PlanEntryState state = PlanEntryState::Pending;
  bool operator==(const PlanEntryData&) const = default;
};

struct TextPart {
  QString text; // markdown source
  bool operator==(const TextPart&) const = default;
};
struct ImagePart {
  QByteArray bytes;
  bool operator==(const ImagePart&) const = default;
};
struct ThoughtPart {
  QString text; // markdown source, may be empty
  bool operator==(const ThoughtPart&) const = default;
};
struct ToolCallPart {
  ToolCallData tool_call;
  bool operator==(const ToolCallPart&) const = default;
};
struct PlanPart {
  std::vector<PlanEntryData> entries; // never empty
  bool operator==(const PlanPart&) const = default;
};
using MessagePartData = std::variant<TextPart, ImagePart, ThoughtPart, ToolCallPart, PlanPart>;

[[nodiscard]] std::vector<MessagePartData>
build_message_parts(const varo::session::v1::Message& message);
// What a transcript shows of one part of a message of any role but the user's: none for a part
// it drops. An agent message's parts are these of its parts, in order.
[[nodiscard]] std::optional<MessagePartData>
agent_part_view(const varo::session::v1::MessagePart& part);
// The texts of all text blocks, joined without a separator; neither trimmed nor cleaned.
[[nodiscard]] QString extract_message_text(const varo::session::v1::Message& message);
// Drops the transport's fallback warning lines that some agents print into their reply.
[[nodiscard]] QString strip_agent_transport_noise(const QString& text);
[[nodiscard]] ToolCallData tool_call_data(const varo::session::v1::ToolCall& call);
[[nodiscard]] ToolCallData
permission_tool_call_data(const varo::session::v1::ToolCallUpdate& update);

// One part of a reply that is still coming in, with its view record. Each publish hands over the
// part as it is now; a text that only grew is extended by its new bytes instead of being decoded
// whole again, so a long reply costs a publish what it gained. `view()` always equals
// `agent_part_view` of the part as last given.
class StreamedPart {
public:
  explicit StreamedPart(const varo::session::v1::MessagePart& part);
  // Takes the part as it is now; false when nothing changed.
  bool update(const varo::session::v1::MessagePart& next);
  [[nodiscard]] const std::optional<MessagePartData>& view() const { return view_; }

private:
  void rebuild();
  // The view of the part's text grown to `now` from its first `from` bytes, from the added bytes
  // alone; false when only a whole rebuild gives it.
  bool extend(const std::string& now, std::size_t from);

  varo::session::v1::MessagePart part_;
  std::optional<MessagePartData> view_;
  bool noisy_ = false; // the text holds the transport warning, so its view was cleaned
};

} // namespace client::chat
