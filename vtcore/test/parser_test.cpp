// The parser through a performer that records every action as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtcore/parser.h"

namespace vtcore {
namespace {

class Recorder : public Performer {
public:
  std::vector<std::string> log;

  void print_ascii(const uint8_t* s, size_t n) override {
    for (size_t i = 0; i < n; ++i)
      text(s[i]);
  }
  void print(const uint32_t* cps, size_t n) override {
    for (size_t i = 0; i < n; ++i)
      text(cps[i]);
  }
  void execute(uint32_t c) override { flush(), log.push_back("exec " + std::to_string(c)); }
  void esc_dispatch(const Intermediates& in, uint8_t f) override {
    flush();
    log.push_back("esc " + inter(in) + char(f));
  }
  void csi_dispatch(const Params& p, const Intermediates& in, uint8_t f) override {
    flush();
    log.push_back("csi " + inter(in) + params(p) + char(f));
  }
  void osc_dispatch(std::string_view d, bool bel) override {
    flush();
    log.push_back(std::string("osc ") + (bel ? "bel " : "st ") + std::string(d));
  }
  void dcs_dispatch(const Params& p, const Intermediates& in, uint8_t f,
                    std::string_view d) override {
    flush();
    log.push_back("dcs " + inter(in) + params(p) + char(f) + " " + std::string(d));
  }
  void apc_dispatch(std::string_view d) override {
    flush();
    log.push_back("apc " + std::string(d));
  }

  std::vector<std::string> done() {
    flush();
    return log;
  }

private:
  void text(uint32_t cp) {
    if (!printing_)
      log.emplace_back("print "), printing_ = true;
    if (cp < 0x80)
      log.back() += char(cp);
    else
      log.back() += "U+" + std::to_string(cp);
  }
  void flush() { printing_ = false; }
  static std::string inter(const Intermediates& in) {
    std::string s;
    if (in.marker)
      s += char(in.marker);
    for (int i = 0; i < in.count; ++i)
      s += char(in.bytes[i]);
    return s;
  }
  static std::string params(const Params& p) {
    std::string s;
    for (int i = 0; i < p.count; ++i) {
      if (i)
        s += p.is_sub(i) ? ":" : ";";
      s += std::to_string(p.value[i]);
    }
    return s + "|";
  }
  bool printing_ = false;
};

std::vector<std::string> parse(const std::string& bytes, size_t chunk = 0) {
  Parser parser;
  Recorder r;
  auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (chunk == 0) {
    parser.feed({p, bytes.size()}, r);
  } else {
    for (size_t i = 0; i < bytes.size(); i += chunk)
      parser.feed({p + i, std::min(chunk, bytes.size() - i)}, r);
  }
  return r.done();
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

const std::vector<Case> kCases = {
    {"text and controls", "ab\r\ncd", {"print ab", "exec 13", "exec 10", "print cd"}},
    {"csi with params", "\x1b[1;22H", {"csi 1;22|H"}},
    {"csi private and intermediate", "\x1b[?25$p", {"csi ?$25|p"}},
    {"csi empty params", "\x1b[;5H", {"csi 0;5|H"}},
    {"sgr sub-parameters", "\x1b[38:2::10:20:30m", {"csi 38:2:0:10:20:30|m"}},
    {"control inside csi runs at once", "\x1b[1\n;2H", {"exec 10", "csi 1;2|H"}},
    {"can aborts", "\x1b[12\x18x", {"exec 24", "print x"}},
    {"esc with intermediate", "\x1b(0", {"esc (0"}},
    {"osc bel", "\x1b]0;title\x07", {"osc bel 0;title"}},
    {"osc st", "\x1b]2;t\x1b\\x", {"osc st 2;t", "esc \\", "print x"}},
    {"osc keeps utf8", "\x1b]2;\xc3\xa9\x07", {"osc bel 2;\xc3\xa9"}},
    {"dcs", "\x1bP$qm\x1b\\", {"dcs $|q m", "esc \\"}},
    {"apc", "\x1b_Gi=1;AAAA\x1b\\", {"apc Gi=1;AAAA", "esc \\"}},
    {"sos ignored", "\x1bXhidden\x1b\\y", {"esc \\", "print y"}},
    {"utf8", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {"print aU+233U+8364U+128512"}},
    {"invalid utf8 lead",
     "\xff"
     "a",
     {"print U+65533a"}},
    {"truncated utf8 then ascii",
     "\xe2\x82"
     "a",
     {"print U+65533a"}},
    {"surrogate rejected", "\xed\xa0\x80", {"print U+65533U+65533U+65533"}},
    {"overlong rejected", "\xc0\xaf", {"print U+65533U+65533"}},
    {"control cuts utf8", "\xe2\x82\n", {"print U+65533", "exec 10"}},
    // A two-byte character after a four-byte lead with a narrower continuation range.
    {"two-byte after broken four-byte", "\xf4\xda\x97", {"print U+65533U+1687"}},
    {"c1 csi from utf8",
     "\xc2\x9b"
     "5A",
     {"csi 5|A"}},
    {"del ignored",
     "a\x7f"
     "b",
     {"print ab"}},
    {"too many params dropped", "\x1b[" + std::string(40, ';') + "m" + "z", {"print z"}},
};

TEST(Parser, Actions) {
  for (const auto& c : kCases)
    EXPECT_EQ(parse(c.input), c.expected) << c.name;
}

// A sequence split across writes gives the same actions as an unsplit one.
TEST(Parser, SplitAtAnyBoundary) {
  for (const auto& c : kCases)
    for (size_t chunk : {1, 2, 3, 5})
      EXPECT_EQ(parse(c.input, chunk), c.expected) << c.name << " chunk " << chunk;
}

TEST(Parser, OverLongStringsAreDroppedWhole) {
  std::string big(Parser::kDefaultOscLimit + 10, 'x');
  EXPECT_EQ(parse("\x1b]0;" + big + "\x07" + "ok"), (std::vector<std::string>{"print ok"}));

  Parser parser;
  parser.set_apc_limit(8);
  Recorder r;
  std::string s = "\x1b_G123456789\x1b\\after\x1b_Gsmall\x1b\\";
  parser.feed({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, r);
  EXPECT_EQ(r.done(), (std::vector<std::string>{"esc \\", "print after", "apc Gsmall", "esc \\"}));
}

} // namespace
} // namespace vtcore
