// Wire messages for the transcript tests, the screenshots and the benchmark: user prompts, agent
// replies with text, code, thoughts, plans and tool calls, and permission requests.
#pragma once

#include <string>
#include <vector>

#include "varo/session/v1/session.pb.h"

namespace client::chat::test {

namespace spb = varo::session::v1;

inline spb::MessagePart text_part(const std::string& text) {
  spb::MessagePart part;
  part.mutable_content()->mutable_text()->set_text(text);
  return part;
}

inline spb::MessagePart thought_part(const std::string& text) {
  spb::MessagePart part;
  part.mutable_thought()->mutable_text()->set_text(text);
  return part;
}

// A picture's encoded bytes (message_fixture.h's png_fixture makes some).
inline spb::MessagePart image_part(std::string bytes) {
  spb::MessagePart part;
  part.mutable_content()->mutable_image()->set_data(std::move(bytes));
  return part;
}

inline spb::MessagePart tool_part(const std::string& id, spb::ToolKind kind,
                                  spb::ToolCallStatus status, const std::string& title) {
  spb::MessagePart part;
  auto* call = part.mutable_tool_call();
  call->set_tool_call_id(id);
  call->set_kind(kind);
  call->set_status(status);
  call->set_title(title);
  return part;
}

// A command's tool call that shows the live output of terminal `terminalId`.
inline spb::MessagePart terminal_tool_part(const std::string& id, const std::string& terminalId,
                                           spb::ToolCallStatus status, const std::string& title) {
  spb::MessagePart part = tool_part(id, spb::TOOL_KIND_EXECUTE, status, title);
  part.mutable_tool_call()->add_content()->mutable_terminal()->set_terminal_id(terminalId);
  return part;
}

inline spb::MessagePart plan_part(int done, int total) {
  spb::MessagePart part;
  auto* plan = part.mutable_plan();
  for (int i = 0; i < total; ++i) {
    auto* entry = plan->add_entries();
    entry->set_content("Step " + std::to_string(i + 1));
    entry->set_status(i < done    ? spb::PLAN_ENTRY_STATUS_COMPLETED
                      : i == done ? spb::PLAN_ENTRY_STATUS_IN_PROGRESS
                                  : spb::PLAN_ENTRY_STATUS_PENDING);
  }
  return part;
}

inline spb::Message message(spb::MessageRole role, std::vector<spb::MessagePart> parts,
                            const std::string& id = {}) {
  spb::Message m;
  m.set_message_id(id);
  m.set_role(role);
  for (auto& p : parts)
    *m.add_parts() = std::move(p);
  return m;
}

inline spb::Message user_message(const std::string& text, const std::string& id = {}) {
  return message(spb::MESSAGE_ROLE_USER, {text_part(text)}, id);
}

inline spb::Message agent_message(const std::string& text, const std::string& id = {}) {
  return message(spb::MESSAGE_ROLE_AGENT, {text_part(text)}, id);
}

// A transcript of `count` messages that alternate between a prompt and a reply; replies rotate
// through prose, a code block, tool calls and a plan.
inline std::vector<spb::Message> long_transcript(int count) {
  std::vector<spb::Message> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto n = std::to_string(i);
    if (i % 2 == 0) {
      out.push_back(
          user_message("Question " + n + ": how does the store pick the entry?", "m" + n));
      continue;
    }
    switch ((i / 2) % 4) {
    case 0:
      out.push_back(agent_message("The store keeps **one** entry per session (reply " + n +
                                      "). It drops stale entries on reconnect, so a session "
                                      "that came back is never listed twice.",
                                  "m" + n));
      break;
    case 1:
      out.push_back(agent_message("Here is the function:\n\n```cpp\nint pick(const "
                                  "std::vector<int>& v) {\n  return v.empty() ? -1 : "
                                  "v.back();\n}\n```\n\nIt returns the newest entry.",
                                  "m" + n));
      break;
    case 2:
      out.push_back(message(spb::MESSAGE_ROLE_AGENT,
                            {text_part("Let me look at the files."),
                             tool_part("r" + n, spb::TOOL_KIND_READ,
                                       spb::TOOL_CALL_STATUS_COMPLETED, "Read 'src/store.cpp'"),
                             tool_part("x" + n, spb::TOOL_KIND_EXECUTE,
                                       spb::TOOL_CALL_STATUS_COMPLETED, "make check"),
                             text_part("Both pass.")},
                            "m" + n));
      break;
    default:
      out.push_back(message(spb::MESSAGE_ROLE_AGENT,
                            {thought_part("Which entry is newest?"), plan_part(2, 4),
                             text_part("The plan is under way.")},
                            "m" + n));
      break;
    }
  }
  return out;
}

inline spb::PermissionOption option(const std::string& id, const std::string& name,
                                    spb::PermissionOptionKind kind) {
  spb::PermissionOption o;
  o.set_option_id(id);
  o.set_name(name);
  o.set_kind(kind);
  return o;
}

inline spb::PermissionRequest permission_request(const std::string& id,
                                                 std::vector<spb::PermissionOption> options,
                                                 bool with_tool_call = true) {
  spb::PermissionRequest r;
  r.set_session_id("s1");
  r.set_permission_id(id);
  for (auto& o : options)
    *r.add_options() = std::move(o);
  if (with_tool_call) {
    auto* call = r.mutable_tool_call();
    call->set_tool_call_id("call-" + id);
    call->set_title("rm -rf build");
    call->set_kind(spb::TOOL_KIND_EXECUTE);
  }
  return r;
}

} // namespace client::chat::test
