#include "server/session/prompt_turn.h"

#include <type_traits>
#include <variant>

#include "pty/terminal_manager.h"

namespace server::session {

namespace ap = acp::protocol;
namespace as = acp::session;
using convert::StoredMessagePart;

void PromptTurnAccumulator::observe_event(const as::PromptEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, as::AgentMessageChunk>) {
          convert::append_message_part(parts, StoredMessagePart::content(e.chunk.content));
        } else if constexpr (std::is_same_v<E, as::AgentThoughtChunk>) {
          convert::append_message_part(parts, StoredMessagePart::thought(e.chunk.content));
        } else if constexpr (std::is_same_v<E, as::ToolCall>) {
          parts.push_back(StoredMessagePart::tool_call(e));
          tool_call_index[e.tool_call_id] = parts.size() - 1;
        } else if constexpr (std::is_same_v<E, as::ToolCallUpdate>) {
          auto it = tool_call_index.find(e.tool_call_id);
          if (it == tool_call_index.end()) {
            return;
          }
          if (auto* call = std::get_if<StoredMessagePart::ToolCall>(&parts[it->second].value)) {
            convert::apply_tool_call_update(call->tool_call, e);
          }
        } else if constexpr (std::is_same_v<E, as::Plan>) {
          if (plan_index) {
            parts[*plan_index] = StoredMessagePart::plan(e);
          } else {
            parts.push_back(StoredMessagePart::plan(e));
            plan_index = parts.size() - 1;
          }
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
      item = ap::ToolCallContentBlock{.content = ap::TextContent{.text = std::move(text)}};
    }
  }
}

} // namespace server::session
