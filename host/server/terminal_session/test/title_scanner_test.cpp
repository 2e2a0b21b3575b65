/*
 * Feeds byte chunks to OscTitleScanner and checks which title each push yields. A table drives
 * most cases: a case gets its own scanner and pushes its chunks in order, so state kept between
 * pushes is tested along with single-chunk input. Two shorter tests cover reset, which forgets a
 * half-read sequence, and finish_title, which trims text and turns blank text into no title.
 */
#include "server/terminal_session/terminal_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace server::terminal_session {
namespace {

const std::string ESC = "\x1b";
const std::string BEL = "\x07";
// ST is two bytes, so a chunk can end between them; BEL is a single byte and cannot be split.
const std::string ST = ESC + "\\";

struct Case {
  std::string name;
  // Must have as many elements as titles, because the two are walked with one index.
  std::vector<std::string> chunks;
  // What each chunk gives, in order.
  std::vector<std::optional<std::string>> titles;
};

TEST(OscTitleScanner, FindsTitlesByTheTable) {
  // One byte over the longest title kept. Together with the 512-byte one below it pins the limit
  // from both sides.
  const std::string long_title(513, 'x');
  const std::string full_title(512, 'y');
  const std::vector<Case> cases = {
      {"osc 0 ended by BEL", {ESC + "]0;build" + BEL}, {"build"}},
      {"osc 2 ended by ST", {ESC + "]2;tests" + ST}, {"tests"}},
      {"split across chunks", {ESC + "]0;build", " done" + BEL}, {std::nullopt, "build done"}},
      {"split inside the introducer", {ESC, "]", "2", ";x", "y" + BEL}, {{}, {}, {}, {}, "xy"}},
      {"split inside ST", {ESC + "]2;t" + ESC, "\\"}, {std::nullopt, "t"}},
      {"last title of a chunk wins", {ESC + "]2;first" + BEL + ESC + "]2;second" + ST}, {"second"}},
      {"osc 1 refused", {ESC + "]1;icon" + BEL}, {std::nullopt}},
      {"two digits refused", {ESC + "]02;x" + BEL}, {std::nullopt}},
      {"other numbers skipped up to ST, then the next title",
       {ESC + "]8;;http://x" + ST + ESC + "]0;after" + BEL},
       {"after"}},
      {"five digits skipped", {ESC + "]12345;x" + BEL + ESC + "]2;ok" + BEL}, {"ok"}},
      {"osc without text", {ESC + "]" + BEL + ESC + "]2;ok" + BEL}, {"ok"}},
      {"513 bytes dropped, then recovery",
       {ESC + "]2;" + long_title + BEL, ESC + "]2;next" + BEL},
       {std::nullopt, "next"}},
      {"512 bytes kept", {ESC + "]2;" + full_title + BEL}, {full_title}},
      {"blank title is none and keeps the earlier one",
       {ESC + "]2;kept" + BEL + ESC + "]2;   " + BEL},
       {"kept"}},
      {"title trimmed", {ESC + "]0;  spaced \t" + BEL}, {"spaced"}},
      {"ESC and another byte inside a title drops it",
       {ESC + "]2;bad" + ESC + "x" + BEL + ESC + "]2;good" + BEL},
       {"good"}},
      {"invalid UTF-8 replaced",
       {ESC + "]2;a\xff" + "b" + BEL},
       {"a\xEF\xBF\xBD"
        "b"}},
      {"plain output", {"hello\r\n", ESC + "[31mred"}, {std::nullopt, std::nullopt}},
      {"ESC ESC ] is not an introducer", {ESC + ESC + "]2;x" + BEL}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that a sequence left open by one case cannot swallow the start of
    // the next.
    OscTitleScanner scanner;
    // Fatal on purpose: the loop below indexes titles by the chunk count.
    ASSERT_EQ(c.chunks.size(), c.titles.size()) << c.name;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(scanner.push(c.chunks[i]), c.titles[i]) << c.name << ", chunk " << i;
    }
  }
}

TEST(OscTitleScanner, ResetDropsAPartialSequence) {
  OscTitleScanner scanner;
  EXPECT_EQ(scanner.push(ESC + "]2;half"), std::nullopt);
  scanner.reset();
  // After the reset these bytes are plain output. Had the state survived, BEL would have ended the
  // title as "halfrest".
  EXPECT_EQ(scanner.push("rest" + BEL), std::nullopt);
  EXPECT_EQ(scanner.push(ESC + "]2;whole" + BEL), "whole");
}

TEST(FinishTitle, TrimsAndRefusesBlank) {
  EXPECT_EQ(finish_title("  x y  "), "x y");
  EXPECT_EQ(finish_title(" \t\n"), std::nullopt);
  EXPECT_EQ(finish_title(""), std::nullopt);
}

} // namespace
} // namespace server::terminal_session
