/*
 * Weighs JSON values and session records by adding up sizes, without producing JSON text. Most
 * record types are converted to a JSON value and handed to `json_floor`, which calls itself for
 * nested members; plain text, message chunks and small fixed records take shorter paths.
 */
#include "acp/session/sizes.h"

#include <type_traits>
#include <variant>

namespace acp::session {

namespace {

// `"..."` around a string, `{}` or `[]` around a container, `:` after a key.
constexpr std::size_t kQuotes = 2;
constexpr std::size_t kBrackets = 2;

} // namespace

std::size_t json_floor(const protocol::Json& value) {
  switch (value.type()) {
  case protocol::Json::value_t::string:
    // Bytes are counted as stored: a newline inside the string counts one, though JSON writes it
    // as two characters.
    return value.get_ref<const std::string&>().size() + kQuotes;
  case protocol::Json::value_t::object: {
    std::size_t bytes = kBrackets;
    for (const auto& [key, member] : value.items())
      bytes += key.size() + kQuotes + 1 + json_floor(member) + 1; // the colon, then a comma
    return bytes;
  }
  case protocol::Json::value_t::array: {
    std::size_t bytes = kBrackets;
    for (const auto& element : value)
      bytes += json_floor(element) + 1; // a comma
    return bytes;
  }
  case protocol::Json::value_t::binary:
    return value.get_binary().size();
  default:
    // Null, booleans and numbers count one whatever their length, so 12345 weighs 1.
    return 1;
  }
}

std::size_t payload_bytes(const protocol::ContentBlock& block) {
  // Annotations or metadata force the full conversion, since this path sees only the text. A bare
  // `abc` weighs 3 + 2 = 5.
  if (const auto* text = std::get_if<protocol::TextContent>(&block);
      text != nullptr && !text->annotations && !text->meta)
    return text->text.size() + kQuotes;
  return json_floor(protocol::to_value(block));
}

std::size_t payload_bytes(const PromptEvent& event) {
  return std::visit(
      [](const auto& e) -> std::size_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UserMessageChunk> || std::is_same_v<E, AgentMessageChunk> ||
                      std::is_same_v<E, AgentThoughtChunk>) {
          std::size_t bytes = payload_bytes(e.chunk.content);
          if (e.chunk.message_id)
            bytes += e.chunk.message_id->size() + kQuotes;
          if (e.chunk.meta)
            bytes += json_floor(*e.chunk.meta);
          return bytes;
        } else if constexpr (std::is_same_v<E, PermissionRequest>) {
          return json_floor(protocol::to_value(e.request));
        } else if constexpr (std::is_same_v<E, Done>) {
          return 1;
        } else {
          return json_floor(protocol::to_value(e));
        }
      },
      event);
}

std::size_t payload_bytes(const SessionEvent& event) {
  return std::visit(
      [](const auto& e) -> std::size_t {
        using E = std::decay_t<decltype(e)>;
        // The remaining alternatives hold only numbers and an enum, with nothing on the heap, so
        // their in-memory size covers them.
        if constexpr (std::is_same_v<E, SessionInfoUpdate> ||
                      std::is_same_v<E, ConfigOptionUpdate> ||
                      std::is_same_v<E, CurrentModeUpdate> ||
                      std::is_same_v<E, AvailableCommandsUpdate>)
          return json_floor(protocol::to_value(e));
        else
          return sizeof(E);
      },
      event);
}

} // namespace acp::session
