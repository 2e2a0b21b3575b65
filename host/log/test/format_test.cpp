/*
 * Pins down the exact bytes of a log line. A fixed time makes whole lines comparable, and the
 * tests work from complete lines down to single values, where quoting, escaping and cutting
 * happen. Spans and colours come last, with the rule that colour adds escape codes but leaves the
 * text unchanged. A change to the format has to be made in these strings too.
 */
#include "log/format.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using logging::Level;
using logging::detail::Color;

// 2025-03-04T05:06:07.080910Z plus 999 ns that must be cut, not rounded.
const system_clock::time_point kTime{
    duration_cast<system_clock::duration>(nanoseconds{1741064767'080910'999LL})};

// Formats one line at the fixed time with colour off by default, so that a row names only what it
// varies. The span prefix is passed in already joined, with its trailing colon, as in
// "outer{a=1}:inner:".
std::string line(Level level, std::string_view spans, std::string_view target,
                 std::string_view message, logging::Fields fields, Color color = Color::Off) {
  std::string out;
  logging::detail::format_line(out, kTime, level, spans, target, message, fields, color);
  return out;
}

TEST(LogFormat, PlainLines) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // Level names are right-aligned to five characters, hence two spaces before INFO and one before
  // ERROR. Plain strings are quoted while display() values are not, 2.0 keeps its ".0", and an
  // empty message leaves no extra gap before the first field.
  const std::vector<Case> cases = {
      {line(Level::Info, "", "varo", "logging to file",
            {{"path", logging::display(std::string("/h/.varo/logs/server.log"))}}),
       "2025-03-04T05:06:07.080910Z  INFO varo: logging to file path=/h/.varo/logs/server.log\n"},
      {line(Level::Error, "", "varo", "exiting with error",
            {{"error", "failed to run server: varo server is already running"}}),
       "2025-03-04T05:06:07.080910Z ERROR varo: exiting with error error=\"failed to run server: "
       "varo server is already running\"\n"},
      {line(Level::Warn, "", "server", "m", {}), "2025-03-04T05:06:07.080910Z  WARN server: m\n"},
      {line(Level::Trace, "", "t", "m", {}), "2025-03-04T05:06:07.080910Z TRACE t: m\n"},
      {line(Level::Debug, "outer{a=1}:inner:", "acp::session", "update",
            {{"n", 5}, {"u", 7u}, {"neg", -3}, {"ok", true}, {"ratio", 1.5}, {"whole", 2.0}}),
       "2025-03-04T05:06:07.080910Z DEBUG outer{a=1}:inner: acp::session: update n=5 u=7 neg=-3 "
       "ok=true ratio=1.5 whole=2.0\n"},
      {line(Level::Info, "", "t", "", {{"a", 1}}), "2025-03-04T05:06:07.080910Z  INFO t: a=1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(LogFormat, TextValuesAreQuotedAndEscaped) {
  struct Case {
    logging::Value value;
    std::string expected;
  };
  // The row with the NUL passes its length, 9, because a string built from the bare literal would
  // end at the NUL. Valid UTF-8 passes through unchanged, and the lone byte FF becomes U+FFFD,
  // which is EF BF BD. The smallest int64 is written as a subtraction because its magnitude does
  // not fit the signed type.
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {std::string("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\""},
      {"two\nlines\r\tx", "\"two\\nlines\\r\\tx\""},
      {std::string("nul\0esc\x1b\x7f", 9), "\"nul\\0esc\\u{1b}\\u{7f}\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {std::string_view("view"), "\"view\""},
      {logging::display("a b"), "a b"},
      {std::int64_t{-9223372036854775807LL - 1}, "-9223372036854775808"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {false, "false"},
  };
  for (const auto& c : cases) {
    std::string out;
    logging::detail::append_value(out, c.value);
    EXPECT_EQ(out, c.expected);
  }
}

// However long outside text is, a field carries its start, cut on a character boundary, and how
// long it was.
TEST(LogFormat, OutsideTextIsCut) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string a256(logging::kOutsideTextBytes, 'a');
  const std::string a255(logging::kOutsideTextBytes - 1, 'a');
  // Exactly 256 bytes stay uncut and get no suffix; 257 is the first length that does. In the last
  // row 255 + 2 + 2 makes 259 bytes. A cut at 256 would split the two-byte character, so 255 bytes
  // are kept, while the suffix still reports the original length.
  const std::vector<Case> cases = {
      {"short \"one\"\n", R"("short \"one\"\n")"},
      {a256, "\"" + a256 + "\""},
      {a256 + "b", "\"" + a256 + "... (257 bytes)\""},
      {std::string(1024 * 1024, 'a'), "\"" + a256 + "... (1048576 bytes)\""},
      // A two-byte character across the limit is left out whole.
      {a255 + "\u00e9" + "zz", "\"" + a255 + "... (259 bytes)\""},
  };
  for (const auto& c : cases) {
    std::string out;
    logging::detail::append_value(out, logging::outside(c.text));
    EXPECT_EQ(out, c.expected) << c.text.size();
  }
  std::string out;
  // The limit can also be given per call: three of six bytes are kept here.
  logging::detail::append_value(out, logging::outside("abcdef", 3));
  EXPECT_EQ(out, "\"abc... (6 bytes)\"");
}

TEST(LogFormat, SpansAndColours) {
  // Without fields a span is its bare name, with no empty braces.
  EXPECT_EQ(logging::detail::format_span("prompt", {}, Color::Off), "prompt");
  EXPECT_EQ(logging::detail::format_span("prompt", {{"session_id", "s1"}, {"n", 2}}, Color::Off),
            "prompt{session_id=\"s1\" n=2}");

  const std::string colored = line(Level::Warn, "", "server", "msg", {{"k", "v"}}, Color::On);
  const std::string plain = line(Level::Warn, "", "server", "msg", {{"k", "v"}}, Color::Off);
  // The padding space is inside the coloured part, so the alignment does not depend on colour.
  EXPECT_NE(colored.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << colored;
  EXPECT_NE(colored.find("\x1b[2m2025-03-04T05:06:07.080910Z\x1b[0m"), std::string::npos);
  EXPECT_NE(colored.find("\x1b[2mserver:\x1b[0m"), std::string::npos);
  EXPECT_NE(colored.find("\x1b[3mk\x1b[0m"), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // Without the codes both lines read the same.
  std::string stripped;
  // Each code runs from the escape byte to its 'm'. Setting i to that 'm' lets the loop's own
  // increment step over it, so only visible text is collected.
  for (std::size_t i = 0; i < colored.size(); ++i) {
    if (colored[i] == '\x1b') {
      i = colored.find('m', i);
      continue;
    }
    stripped.push_back(colored[i]);
  }
  EXPECT_EQ(stripped, plain);
}

} // namespace
