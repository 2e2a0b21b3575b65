/*
 * Runs aggregate_message_rows on hand-built message JSON and compares the outcome as text. edit
 * and done write the stored messages, summary aggregates them and prints the changes, and changes
 * prints the expected ones in the same way. A single table of cases drives them, so a new case
 * needs only a name, its rows and the expected changes.
 */
#include "server/session_changes/session_changes.h"

#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace server::session_changes {
namespace {

namespace pb = varo::session::v1;

// A stored agent message holding one tool call with one diff.
std::string edit(const char* status, const char* kind, const char* path,
                 std::optional<const char*> old_text, const char* new_text) {
  // The arguments are pasted into the JSON unescaped, so a quote, backslash or newline in them
  // would make the row unreadable, and the case would then test skipping instead of folding.
  std::string diff =
      std::string(R"({"type":"diff","path":")") + path + R"(","newText":")" + new_text + "\"";
  // Without old_text the key is left out altogether, which marks a file that did not exist before;
  // an empty string would mean an existing empty file.
  if (old_text) {
    diff += std::string(R"(,"oldText":")") + *old_text + "\"";
  }
  diff += "}";
  return std::string(R"([{"type":"tool_call","tool_call":{"toolCallId":"c","title":"t","kind":")") +
         kind + R"(","status":")" + status + R"(","content":[)" + diff + "]}}]";
}

std::string done(const char* path, std::optional<const char*> old_text, const char* new_text) {
  return edit("completed", "edit", path, old_text, new_text);
}

// Puts each string in a row of its own, in the given order, and prints one line per resulting
// change, so a comparison also covers the order of the changes.
std::string summary(const std::vector<std::string>& parts_json) {
  std::vector<db::MessageRow> rows;
  for (const auto& parts : parts_json) {
    rows.push_back({.id = "m", .session_id = "s", .role = 2, .parts_json = parts});
  }
  std::string out;
  for (const auto& change : aggregate_message_rows(rows)) {
    out += change.ShortDebugString() + "\n";
  }
  return out;
}

// Expected changes are parsed and printed again rather than compared as written, so that both
// sides share the spacing and field order of ShortDebugString. A text that does not parse fails
// the test and is shown in the message.
std::string changes(std::initializer_list<const char*> texts) {
  std::string out;
  for (const char* text : texts) {
    pb::SessionFileChange change;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &change)) << text;
    out += change.ShortDebugString() + "\n";
  }
  return out;
}

TEST(AggregateMessageRows, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::string expected;
  };
  // In the second case the first diff gives old "0" and new "1"; the next starts from "x", not
  // "1", so the flag is set, while old stays "0" and new becomes "2". An empty expected string
  // means that no change at all may come out.
  const Case cases[] = {
      {"created then edited twice in sequence",
       {done("/a", std::nullopt, "1"), done("/a", "1", "2"), done("/a", "2", "3")},
       changes({R"(path: "/a" new_text: "3" kind: SESSION_FILE_CHANGE_KIND_ADDED)"})},
      {"an edit that does not start from the text before it",
       {done("/a", "0", "1"), done("/a", "x", "2")},
       changes({R"(path: "/a" old_text: "0" new_text: "2" kind: SESSION_FILE_CHANGE_KIND_MODIFIED
                   discontinuous: true)"})},
      {"restored to its first text", {done("/a", "0", "1"), done("/a", "1", "0")}, ""},
      {"deleted",
       {edit("completed", "delete", "/a", "0", "")},
       changes({R"(path: "/a" old_text: "0" kind: SESSION_FILE_CHANGE_KIND_DELETED)"})},
      {"deleted then created anew",
       {edit("completed", "delete", "/a", "0", ""), done("/a", std::nullopt, "1")},
       changes(
           {R"(path: "/a" old_text: "0" new_text: "1" kind: SESSION_FILE_CHANGE_KIND_MODIFIED)"})},
      {"deleted then created with the same text",
       {edit("completed", "delete", "/a", "0", ""), done("/a", std::nullopt, "0")},
       ""},
      {"deleted then edited as if present",
       {edit("completed", "delete", "/a", "0", ""), done("/a", "0", "1")},
       changes({R"(path: "/a" old_text: "0" new_text: "1" kind: SESSION_FILE_CHANGE_KIND_MODIFIED
                   discontinuous: true)"})},
      {"unfinished tool calls and empty paths contribute nothing",
       {edit("failed", "edit", "/a", "0", "1"), edit("pending", "edit", "/b", "0", "1"),
        edit("in_progress", "edit", "/c", "0", "1"), done("", "0", "1")},
       ""},
      {"paths in byte order",
       {done("b", std::nullopt, "1"), done("a", std::nullopt, "1"), done("B", std::nullopt, "1")},
       changes({R"(path: "B" new_text: "1" kind: SESSION_FILE_CHANGE_KIND_ADDED)",
                R"(path: "a" new_text: "1" kind: SESSION_FILE_CHANGE_KIND_ADDED)",
                R"(path: "b" new_text: "1" kind: SESSION_FILE_CHANGE_KIND_ADDED)"})},
      {"unreadable rows are skipped",
       {"not json", done("/a", std::nullopt, "1"), R"([{"type":"tool_call"}])"},
       changes({R"(path: "/a" new_text: "1" kind: SESSION_FILE_CHANGE_KIND_ADDED)"})},
      {"user messages and other parts are passed over",
       {R"([{"type":"content","content":{"type":"text","text":"edit /a"}},
           {"type":"plan","plan":{"entries":[]}}])"},
       ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing case by name.
  for (const auto& c : cases) {
    EXPECT_EQ(summary(c.rows), c.expected) << c.name;
  }
}

} // namespace
} // namespace server::session_changes
