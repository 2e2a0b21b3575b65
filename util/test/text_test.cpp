/*
 * Pins down the quoted form of a text by table: which characters gain a backslash, which become a
 * braced hex code and which pass unchanged. Each input runs with the default NUL style and with
 * the braced one, and the two expectations differ only where the input holds a NUL.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UtilText, QuotedDebugEscapesWhatCouldBreakOrForgeALine) {
  struct Case {
    std::string input;
    std::string short_nul;
    std::string braced_nul;
  };
  // Inside the raw literals \n is two characters, a backslash and an n, not a newline.
  const std::vector<Case> cases = {
      {"", R"("")", R"("")"},
      {"plain", R"("plain")", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")", R"("a\\b")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")", R"("l1\nl2\r\tx")"},
      {std::string("n\0l", 3), R"("n\0l")", R"("n\u{0}l")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {" ~", R"(" ~")", R"(" ~")"},
      // Bytes from 0x80 up are left alone, well-formed or not.
      {"\xC3\xA9\xFF", "\"\xC3\xA9\xFF\"", "\"\xC3\xA9\xFF\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::quoted_debug(c.input), c.short_nul) << testing::PrintToString(c.input);
    EXPECT_EQ(util::quoted_debug(c.input, util::NulEscape::Braced), c.braced_nul)
        << testing::PrintToString(c.input);
  }
}

TEST(UtilText, AppendFormKeepsWhatIsAlreadyThere) {
  std::string out = "key=";
  util::append_quoted_debug(out, "v\n");
  EXPECT_EQ(out, R"(key="v\n")");
}

} // namespace
