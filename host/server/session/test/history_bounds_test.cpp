/*
 * Table-driven tests for two size limits. One bounds the parts of a single reply by their stored
 * JSON size, the other bounds a list of history messages by the serialized size of the response
 * that carries them. Small builders make the inputs, and each result is measured again with the
 * serializer that defines its limit, then flattened to plain strings or ids and compared with the
 * expected ones. Besides the limit itself, the cases check that a cut wastes little room and that
 * a mark or notice shows where content was dropped.
 */
#include "server/session/history_bounds.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/convert/proto.h"
#include "util/utf8.h"

namespace server::session {
namespace {

namespace pb = varo::session::v1;
namespace ap = acp::protocol;
using convert::StoredMessagePart;

StoredMessagePart text(std::string t) {
  return StoredMessagePart::content(ap::TextContent{.text = std::move(t)});
}
StoredMessagePart thought(std::string t) {
  return StoredMessagePart::thought(ap::TextContent{.text = std::move(t)});
}
// The id is fixed, so the title alone decides how large the part gets.
StoredMessagePart tool(std::string title) {
  return StoredMessagePart::tool_call(ap::ToolCall{.tool_call_id = "t", .title = std::move(title)});
}

// Measures size as serialized JSON, quotes and escapes included, which is how the limit counts. A
// failed serialization is recorded as a test failure, so the 0 returned then cannot pass unnoticed
// as a small size.
std::size_t stored_bytes(const std::vector<StoredMessagePart>& parts) {
  auto json = convert::serialize_message_parts(parts);
  EXPECT_TRUE(json);
  return json ? json->size() : 0;
}

// The text of a part, or "<tool>" for a tool call.
std::string describe(const StoredMessagePart& part) {
  if (const auto* c = std::get_if<StoredMessagePart::Content>(&part.value))
    return std::get<ap::TextContent>(c->block).text;
  // The "~" prefix keeps a thought distinct from a text with the same words, so comparing
  // descriptions also compares the kind of part.
  if (const auto* t = std::get_if<StoredMessagePart::Thought>(&part.value))
    return "~" + std::get<ap::TextContent>(t->block).text;
  return "<tool>";
}

TEST(CutReply, KeepsWholePartsThenTheTextThatFitsAndEndsWithTheMark) {
  const std::size_t limit = 1000;
  const std::string mark = reply_cut_mark(limit);
  const std::string long_text(2000, 'a');
  std::string accents;
  for (int i = 0; i < 1000; ++i)
    accents += "\xc3\xa9";
  // Each round is 9 bytes raw and 12 stored, because two quotes and one line break each gain a
  // backslash.
  std::string quoted; // longer once stored: every quote and line break is escaped
  for (int i = 0; i < 200; ++i)
    quoted += "say \"it\"\n";
  const std::string controls(2000, '\x01'); // six bytes each once stored
  std::string emoji;
  std::string mixed; // a prefix that ends inside a character is no text and never fits
  for (int i = 0; i < 1000; ++i) {
    emoji += "\xf0\x9f\x98\x80";
    mixed += i % 2 == 0 ? "\x1b\xf0\x9f\x98\x80" : "\x07\xc3\xa9";
  }
  struct Case {
    const char* name;
    std::vector<StoredMessagePart> parts;
    std::vector<std::string> kept_whole; // the parts kept as they were
    bool cut_text;                       // a cut text part follows them
  };
  const std::vector<Case> cases = {
      {"fits", {text("a"), tool("b"), thought("c")}, {"a", "<tool>", "~c"}, false},
      {"one long text", {text(long_text)}, {}, true},
      {"a tool call then a long thought", {tool("x"), thought(long_text)}, {"<tool>"}, true},
      {"a long tool call is left out", {text("a"), tool(long_text), text("b")}, {"a"}, false},
      {"characters are never split", {text(accents)}, {}, true},
      {"text that escaping makes longer", {text(quoted)}, {}, true},
      {"control characters", {text(controls)}, {}, true},
      {"four-byte characters", {text(emoji)}, {}, true},
      {"control and multi-byte characters mixed", {text(mixed)}, {}, true},
      {"a thought of them after a tool call", {tool("x"), thought(mixed)}, {"<tool>"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = c.parts;
    // Decides which checks apply: a reply within the limit must come back whole and without a
    // mark.
    const bool fits = stored_bytes(parts) <= limit;
    auto kept = cut_reply(parts, limit);
    EXPECT_LE(stored_bytes(kept), limit);
    // Declared outside the loop because it goes on to index the cut part, if there is one, and
    // then the mark.
    std::size_t i = 0;
    for (; i < c.kept_whole.size(); ++i) {
      ASSERT_LT(i, kept.size());
      EXPECT_EQ(describe(kept[i]), c.kept_whole[i]);
    }
    if (fits) {
      EXPECT_EQ(kept.size(), c.kept_whole.size());
      continue;
    }
    if (c.cut_text) {
      ASSERT_LT(i, kept.size());
      const auto cut = describe(kept[i]);
      // The cut falls between characters, so a few bytes may stay unused. A control character
      // takes six bytes once stored, so a gap of up to five is normal and 8 leaves some slack.
      EXPECT_GE(stored_bytes(kept), limit - 8) << "the cut keeps what fits";
      const std::string whole = describe(c.parts[i]);
      // Also shows that a cut thought is still a thought, since both descriptions must begin with
      // "~".
      EXPECT_TRUE(whole.starts_with(cut));
      EXPECT_TRUE(util::is_valid_utf8(cut));
      ++i;
    }
    // Exactly one part, the mark, follows what was kept. For the long tool call that means "a" and
    // the mark, so the later text "b" is gone too, although it is short.
    ASSERT_EQ(kept.size(), i + 1);
    EXPECT_EQ(describe(kept.back()), mark);
  }
}

pb::Message message(const std::string& id, std::string text_value,
                    pb::MessageRole role = pb::MESSAGE_ROLE_USER) {
  pb::Message m;
  m.set_message_id(id);
  m.set_role(role);
  m.add_parts()->mutable_content()->mutable_text()->set_text(std::move(text_value));
  return m;
}

pb::Message tool_message(const std::string& id, std::string title) {
  pb::Message m;
  m.set_message_id(id);
  m.set_role(pb::MESSAGE_ROLE_AGENT);
  m.add_parts()->mutable_tool_call()->set_title(std::move(title));
  return m;
}

// A part that is not text adds nothing, because protobuf getters return an empty default for an
// unset field.
std::string text_of(const pb::Message& m) {
  std::string out;
  for (const auto& p : m.parts())
    out += p.content().text().text();
  return out;
}

TEST(BoundHistory, KeepsTheNewestMessagesAndSaysWhatIsLeftOut) {
  const std::size_t limit = 10'000;
  const std::string k3(3000, 'x');
  const std::string k4(4000, 'w');
  const std::string k9(9000, 'y');
  const std::string k20(20'000, 'z');
  struct Case {
    const char* name;
    std::vector<pb::Message> history;
    std::vector<std::string> ids; // of the answer, oldest first
    std::size_t cut_at;           // index of a cut message in the answer, or npos
  };
  constexpr auto kNone = std::string::npos;
  // In the second case the two newest messages take 8000 of the 10000 bytes, so "b" is cut to what
  // remains beside the notice and "a" is dropped. The notice's id names the newest message left
  // out, and the notice itself takes index 0, so the cut message is at 1.
  const std::vector<Case> cases = {
      {"fits", {message("a", k3), message("b", k3), message("c", k3)}, {"a", "b", "c"}, kNone},
      {"the oldest left out, the next cut",
       {message("a", k4), message("b", k4), message("c", k4), message("d", k4)},
       {"left-out-through-a", "b", "c", "d"},
       1},
      {"one message larger than the whole answer",
       {message("a", k3), message("b", k20)},
       {"left-out-through-a", "b"},
       1},
      {"a message with no text to cut is left out",
       {message("a", k3), tool_message("b", k3), message("c", k9)},
       {"left-out-through-b", "c"},
       kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = c.history;
    bound_history(history, limit);
    // The messages are measured inside the response because each one adds a field tag and a length
    // to its own bytes.
    pb::OpenSessionResponse answer;
    for (const auto& m : history)
      *answer.add_messages() = m;
    EXPECT_LE(answer.ByteSizeLong(), limit);
    std::vector<std::string> ids;
    for (const auto& m : history)
      ids.push_back(m.message_id());
    EXPECT_EQ(ids, c.ids);
    for (std::size_t i = 0; i < history.size(); ++i) {
      const auto text = text_of(history[i]);
      if (history[i].message_id().starts_with("left-out-through-")) {
        EXPECT_EQ(history[i].role(), pb::MESSAGE_ROLE_AGENT);
        EXPECT_NE(text.find("not shown"), std::string::npos) << text;
      } else if (i == c.cut_at) {
        EXPECT_TRUE(text.ends_with(kMessageCutMark));
        // Guards against a cut that meets the limit by throwing away nearly all the text.
        EXPECT_GT(text.size(), kMessageCutMark.size() + 1000) << "the cut keeps what fits";
      } else {
        EXPECT_FALSE(text.ends_with(kMessageCutMark));
      }
    }
  }
}

} // namespace
} // namespace server::session
