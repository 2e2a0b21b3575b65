/*
 * Runs tables of input and expected output through the text helpers, and compares the error
 * messages with their exact wording. The loops use non-fatal expectations, so a failing row prints
 * its name and the rows after it still run.
 */
#include "pty/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pty {
namespace {

struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(PtyText, LfToCrlf) {
  const std::vector<Case> cases = {
      {"mixed line ends", "a\nb\r\nc", "a\r\nb\r\nc"},
      {"lone lf", "\n", "\r\n"},
      {"leading lf counts as unpreceded", "\nx", "\r\nx"},
      {"double lf", "\n\n", "\r\n\r\n"},
      {"cr alone untouched", "a\rb", "a\rb"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lf_to_crlf(c.input), c.expected) << c.name;
  }
}

TEST(PtyText, StripAnsiEscapes) {
  // Some escapes are split into adjacent literals because a hex escape takes in every hex digit
  // that follows: "\x1b7" would be read as one oversized character, not as ESC and then 7.
  const std::vector<Case> cases = {
      {"sgr colour", "\x1b[31mred\x1b[0m plain", "red plain"},
      {"private csi", "\x1b[?25lhidden\x1b[?25h", "hidden"},
      {"osc title with bel", "\x1b]0;title\x07text", "text"},
      {"osc with st", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"dcs and apc", "a\x1bPq#0\x1b\\b\x1b_Gm=1;AAAA\x1b\\c", "abc"},
      {"two-byte escapes",
       "\x1b"
       "7saved\x1b"
       "8\x1b=",
       "saved"},
      {"charset designation", "\x1b(Bascii", "ascii"},
      {"controls kept and dropped", "a\tb\r\nc\x07\x08\x7f", "a\tb\r\nc"},
      {"unfinished csi dropped", "text\x1b[12;3", "text"},
      {"unfinished osc dropped", "text\x1b]0;half", "text"},
      {"utf-8 kept", "\xe2\x82\xac \x1b[1m\xc3\xa9\x1b[m", "\xe2\x82\xac \xc3\xa9"},
      {"cancel ends csi", "\x1b[12\x18x", "x"},
      {"esc inside string starts new sequence", "\x1b]0;t\x1b[1mbold", "bold"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_ansi_escapes(c.input), c.expected) << c.name;
  }
}

TEST(PtyText, SnapshotText) {
  // The row with the split CR LF pins the order of work inside text(): escapes go first, so CR and
  // LF become neighbours and are joined. The invalid row expects one U+FFFD (ef bf bd) for each
  // bad byte.
  const std::vector<Case> cases = {
      {"crlf becomes lf", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"lone cr kept", "50%\r100%", "50%\r100%"},
      {"crlf split by escape still joined", "a\r\x1b[0m\nb", "a\nb"},
      {"invalid utf-8 replaced", "ok\xff\xfe!", "ok\xef\xbf\xbd\xef\xbf\xbd!"},
      {"colours removed", "\x1b[32mPASS\x1b[0m\r\n", "PASS\n"},
  };
  for (const auto& c : cases) {
    TerminalSnapshot snap;
    // text() reads nothing but output, so the other members can stay at their defaults.
    snap.output = c.input;
    EXPECT_EQ(snap.text(), c.expected) << c.name;
  }
}

TEST(PtyText, ErrorDisplayTexts) {
  EXPECT_EQ(TerminalError::not_found("term_1").to_string(), "terminal not found: term_1");
  EXPECT_EQ(TerminalError::released("term_1").to_string(), "terminal was released: term_1");
  EXPECT_EQ(TerminalError::spawn("no such file").to_string(),
            "failed to spawn command: no such file");
  EXPECT_EQ(TerminalError::not_writable("t: broken pipe").to_string(),
            "terminal is not writable: t: broken pipe");
}

} // namespace
} // namespace pty
