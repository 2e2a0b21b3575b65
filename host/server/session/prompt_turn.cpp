/*
 * Folds the events of one prompt turn into the parts of the agent's reply while keeping a running
 * weight of them. observe_event passes text and thought blocks to add, which may merge them into
 * the last part; tool calls and the plan it places itself and then weighs with reweigh. Both paths
 * keep part_bytes_ parallel to parts and bytes_ equal to its sum, and set closed_ once that sum
 * passes max_bytes. After the last event, fold_terminal_output swaps terminal references for their
 * printed text.
 */
#include "server/session/prompt_turn.h"

#include <type_traits>
#include <variant>

#include "acp/session/sizes.h"
#include "pty/terminal_manager.h"
#include "util/utf8.h"

namespace server::session {

namespace ap = acp::protocol;
namespace as = acp::session;
using convert::StoredMessagePart;

namespace {

// The bytes of text a content block adds to a block it merges into (merge_content_blocks joins
// the texts of text blocks and of embedded text resources); stored, they take at least as many.
std::size_t merged_text_bytes(const ap::ContentBlock& block) {
  if (const auto* text = std::get_if<ap::TextContent>(&block))
    return text->text.size();
  if (const auto* resource = std::get_if<ap::EmbeddedResource>(&block)) {
    const auto it = resource->resource.find("text");
    if (it != resource->resource.end() && it->is_string())
      return it->get_ref<const std::string&>().size();
  }
  return 0;
}

std::size_t part_weight(const StoredMessagePart& part) {
  return std::visit(
      [](const auto& value) -> std::size_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, StoredMessagePart::Content> ||
                      std::is_same_v<T, StoredMessagePart::Thought>)
          return as::payload_bytes(value.block);
        else if constexpr (std::is_same_v<T, StoredMessagePart::ToolCall>)
          return as::json_floor(ap::to_value(value.tool_call));
        else
          return as::json_floor(ap::to_value(value.plan));
      },
      part.value);
}

} // namespace

void PromptTurnAccumulator::add(StoredMessagePart part, std::size_t weight, std::size_t merged) {
  const std::size_t before = parts.size();
  convert::append_message_part(parts, std::move(part));
  // An unchanged count means the part was joined to the last one, so only its text is added: with
  // parts weighing 40 and 60, a merged 5 makes them 40 and 65 and the sum 105.
  if (parts.size() == before) {
    part_bytes_.back() += merged;
    bytes_ += merged;
  } else {
    part_bytes_.push_back(weight);
    bytes_ += weight;
  }
  closed_ = bytes_ > max_bytes;
}

// Called after a part was changed in place, when its weight may have grown or shrunk. The old
// weight is included in bytes_, so subtracting it first cannot wrap: a sum of 100 with a part
// going from 30 to 50 becomes 120.
void PromptTurnAccumulator::reweigh(std::size_t index) {
  const std::size_t weight = part_weight(parts[index]);
  bytes_ = bytes_ - part_bytes_[index] + weight;
  part_bytes_[index] = weight;
  closed_ = bytes_ > max_bytes;
}

void PromptTurnAccumulator::lose_rest() {
  if (closed_)
    return;
  add(StoredMessagePart::content(ap::TextContent{.text = std::string(kReplyGapMark)}), 0,
      kReplyGapMark.size());
  // Set last, because add has just worked out closed_ afresh from the weight and may have left it
  // false.
  closed_ = true;
}

void PromptTurnAccumulator::observe_event(const as::PromptEvent& event) {
  if (closed_)
    return;
  // Text that crosses the limit is kept only up to just past it (never inside a character).
  auto chunk = [&](const ap::ContentBlock& block) {
    const auto* text = std::get_if<ap::TextContent>(&block);
    // While the reply is open, bytes_ is at most max_bytes, so this cannot wrap. With a limit of
    // 100 and 90 used, room is 11; a longer text is cut at a character boundary at or below 14,
    // and as a UTF-8 character takes at most 4 bytes, at least 11 bytes stay and the sum passes
    // 100, which closes the reply.
    const std::size_t room = max_bytes - bytes_ + 1;
    if (text == nullptr || text->text.size() <= room)
      return block;
    ap::TextContent kept = *text;
    kept.text.resize(util::utf8_floor(text->text, room + 3));
    return ap::ContentBlock(std::move(kept));
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, as::AgentMessageChunk>) {
          auto block = chunk(e.chunk.content);
          const auto weight = as::payload_bytes(block);
          const auto merged = merged_text_bytes(block);
          add(StoredMessagePart::content(std::move(block)), weight, merged);
        } else if constexpr (std::is_same_v<E, as::AgentThoughtChunk>) {
          auto block = chunk(e.chunk.content);
          const auto weight = as::payload_bytes(block);
          const auto merged = merged_text_bytes(block);
          add(StoredMessagePart::thought(std::move(block)), weight, merged);
        } else if constexpr (std::is_same_v<E, as::ToolCall>) {
          parts.push_back(StoredMessagePart::tool_call(e));
          // The 0 gives reweigh an old weight to subtract.
          part_bytes_.push_back(0);
          // A repeated id points to the newest part from here on; the earlier part stays as it
          // was.
          tool_call_index[e.tool_call_id] = parts.size() - 1;
          reweigh(parts.size() - 1);
        } else if constexpr (std::is_same_v<E, as::ToolCallUpdate>) {
          auto it = tool_call_index.find(e.tool_call_id);
          if (it == tool_call_index.end()) {
            return;
          }
          if (auto* call = std::get_if<StoredMessagePart::ToolCall>(&parts[it->second].value)) {
            convert::apply_tool_call_update(call->tool_call, e);
            reweigh(it->second);
          }
        } else if constexpr (std::is_same_v<E, as::Plan>) {
          if (plan_index) {
            parts[*plan_index] = StoredMessagePart::plan(e);
          } else {
            parts.push_back(StoredMessagePart::plan(e));
            part_bytes_.push_back(0);
            plan_index = parts.size() - 1;
          }
          reweigh(*plan_index);
        }
        // User message chunks, permission requests and the done event add nothing.
      },
      event);
}

void fold_terminal_output(const pty::TerminalManager& terminals,
                          std::vector<StoredMessagePart>& parts) {
  for (auto& part : parts) {
    auto* call = std::get_if<StoredMessagePart::ToolCall>(&part.value);
    if (call == nullptr) {
      continue;
    }
    for (auto& item : call->tool_call.content) {
      const auto* terminal = std::get_if<ap::ToolCallTerminal>(&item);
      if (terminal == nullptr) {
        continue;
      }
      auto snapshot = terminals.snapshot(terminal->terminal_id);
      if (!snapshot) {
        continue;
      }
      std::string text = snapshot->text();
      if (text.empty()) {
        continue;
      }
      // This overwrites the value that terminal points into, so terminal must not be used
      // afterwards.
      item = ap::ToolCallContentBlock{.content = ap::TextContent{.text = std::move(text)}};
    }
  }
}

} // namespace server::session
