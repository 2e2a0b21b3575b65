/*
 * Covers UTF-8 validation, lossy decoding, cutting at a byte limit, whitespace, and decoding
 * single characters and encoding them back. Texts outside ASCII are mostly spelled as byte
 * escapes, so that ill-formed sequences can stand beside well-formed ones. Lossy decoding and
 * single-character decoding share one rule for bad input: the longest prefix that could still
 * begin a character counts as one unit, otherwise a single byte does.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ValidCase {
  std::string input;
  bool valid;
  std::string lossy;
};

TEST(UtilUtf8, ValidationAndLossyDecoding) {
  const std::string r = "\xEF\xBF\xBD"; // U+FFFD
  // Each r replaces one such unit. E0 must be followed by A0 to BF, so in E0 80 AF no two bytes
  // belong together and three marks come out. E2 82 could still grow into a character, so it gives
  // one mark.
  const std::vector<ValidCase> cases = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xE2\x82\xAC", true, "\xE2\x82\xAC"},         // euro sign
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"}, // emoji, 4 bytes
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"}, // U+10FFFF
      {"\xC0\xAF", false, r + r},                     // overlong '/'
      {"\xE0\x80\xAF", false, r + r + r},             // overlong, 3 bytes
      {"\xED\xA0\x80", false, r + r + r},             // surrogate half
      {"\xF4\x90\x80\x80", false, r + r + r + r},     // past U+10FFFF
      {"\xF5\x80", false, r + r},
      {"a\xE2\x82", false, "a" + r}, // truncated: one maximal subpart
      {"\xE2\x82"
       "b",
       false, r + "b"},
      {"\x80x", false, r + "x"},  // lone continuation byte
      {"\xF0\x9F\x98", false, r}, // truncated 4-byte sequence
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::is_valid_utf8(c.input), c.valid) << testing::PrintToString(c.input);
    EXPECT_EQ(util::utf8_lossy(c.input), c.lossy) << testing::PrintToString(c.input);
    // Whatever goes in, the lossy text itself has to be valid.
    EXPECT_TRUE(util::is_valid_utf8(util::utf8_lossy(c.input)));
  }
}

TEST(UtilUtf8, FloorNeverSplitsACharacter) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a é € 😀 z: 1+2+3+4+1 bytes
  struct Case {
    std::size_t max;
    std::size_t expected;
  };
  // Characters start at bytes 0, 1, 3, 6 and 10, and the text is 11 bytes long. A limit of 5 falls
  // inside the euro sign, which takes bytes 3 to 5, so the cut goes back to 3. A limit of 1000 is
  // held to 11.
  const std::vector<Case> cases = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3},   {4, 3},   {5, 3},   {6, 6},
      {7, 6}, {8, 6}, {9, 6}, {10, 10}, {11, 11}, {12, 11}, {1000, 11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::utf8_floor(s, c.max), c.expected) << "max=" << c.max;
  }
  // Ill-formed input: nothing to protect, the cut stays where it was asked for.
  EXPECT_EQ(util::utf8_floor("\x80\x80\x80\x80\x80", 4), 4u);
  // Byte 3 is 0x28, an ordinary "(" and no continuation byte, so the cut before it splits nothing.
  EXPECT_EQ(util::utf8_floor("ab\xE2\x28\xA1", 3), 3u);
}

TEST(UtilUtf8, WhitespaceProperty) {
  for (char32_t c :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
        U'\u2003', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(util::is_unicode_whitespace(c)) << static_cast<unsigned>(c);
  }
  // Several of these look blank or have no width, yet lack the White_Space property, so a list put
  // together by eye could wrongly take them in.
  for (char32_t c : {U'a', U'\u200B', U'\u180E', U'\uFEFF', U'\u0000', U'\u001C', U'\u200D'}) {
    EXPECT_FALSE(util::is_unicode_whitespace(c)) << static_cast<unsigned>(c);
  }
}

TEST(UtilUtf8, TrimAndSplit) {
  struct Case {
    std::string input;
    std::string trimmed;
    std::vector<std::string> words;
  };
  // Trimming touches the ends only and keeps inner runs as they are, while splitting treats a run
  // as one separator. Text made of whitespace alone therefore gives no words, not one empty word.
  const std::vector<Case> cases = {
      {"", "", {}},
      {" \t\n", "", {}},
      {"\u00A0hello\u3000", "hello", {"hello"}},
      {"\u0085 a \u2003 b\u2029", "a \u2003 b", {"a", "b"}},
      {"\u200Bx\u200B", "\u200Bx\u200B", {"\u200Bx\u200B"}}, // zero-width space is not White_Space
      {"caf\xC3\xA9 ", "caf\xC3\xA9", {"caf\xC3\xA9"}},
      {"\xC2 x", "\xC2 x", {"\xC2", "x"}}, // ill-formed bytes are kept
      {"x \xA0", "x \xA0", {"x", "\xA0"}}, // a lone 0xA0 byte is not U+00A0
      {"one  two\tthree", "one  two\tthree", {"one", "two", "three"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::trim(c.input), c.trimmed) << testing::PrintToString(c.input);
    const auto words = util::split_whitespace(c.input);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words)
        << testing::PrintToString(c.input);
  }
}

TEST(UtilUtf8, DecodeOneCharacterAndEncodeBack) {
  struct Case {
    std::string input;
    std::size_t pos;
    char32_t code_point;
    std::size_t length;
    bool well_formed;
  };
  // In the ill-formed rows the code point 0 is a filler that is not compared. Their length still
  // matters: it tells how many bytes the bad unit covers, such as 2 for E2 82 before a z.
  const std::vector<Case> cases = {
      {"a", 0, U'a', 1, true},
      {"x\xC3\xA9", 1, 0xE9, 2, true},
      {"\xE2\x82\xAC", 0, 0x20AC, 3, true},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},
      {"\xED\xA0\x80", 0, 0, 1, false}, // surrogate: the lead alone is the maximal subpart
      {"\xE2\x82", 0, 0, 2, false},     // truncated at the end of the text
      {"\xE2\x82z", 0, 0, 2, false},
      {"\x80", 0, 0, 1, false},
      {"\xF5\x80\x80\x80", 0, 0, 1, false},
  };
  for (const auto& c : cases) {
    const util::Utf8Char d = util::decode_utf8(c.input, c.pos);
    EXPECT_EQ(d.well_formed, c.well_formed) << testing::PrintToString(c.input);
    EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.input);
    if (c.well_formed) {
      EXPECT_EQ(d.code_point, c.code_point) << testing::PrintToString(c.input);
      std::string encoded;
      util::append_utf8(encoded, d.code_point);
      // In the well-formed rows the decoded character is the last one, so the text from pos on is
      // exactly its encoding.
      EXPECT_EQ(encoded, c.input.substr(c.pos)) << testing::PrintToString(c.input);
    }
  }
}

} // namespace
