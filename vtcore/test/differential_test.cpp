// Differential tests: the same byte streams go to our engine and to @xterm/headless (installed
// from npm into the build tree on first use), and the final screens must agree: the text of
// the active area, the soft-wrap flags of its rows and the cursor. Our engine also gets each
// stream split at random chunk boundaries, which must not change the result.
#include <gtest/gtest.h>

#include "test_support/npm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "vtcore/terminal.h"
#include "vtcore/utf8.h"

namespace vtcore {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Resize {
  uint16_t cols, rows;
};
using Step = std::variant<std::string, Resize>;

struct Case {
  std::string name;
  uint16_t cols = 80, rows = 24;
  std::vector<Step> steps;
};

struct Screen {
  std::vector<std::string> lines;
  std::vector<bool> wrapped;
  int cursor_row = 0, cursor_col = 0;
  bool operator==(const Screen&) const = default;
};

std::string base64(std::string_view d) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return uint32_t(uint8_t(d[k])); };
  for (; i + 2 < d.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i + 1 == d.size()) {
    uint32_t v = at(i) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == d.size()) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

Screen screen_of(const Terminal& t) {
  Screen s;
  const Grid& g = t.grid();
  for (uint16_t y = 0; y < g.rows(); ++y) {
    RowRef r = g.row_at(g.active_abs() + y);
    std::string line;
    const Cell* c = r.page->cells(r.y);
    for (uint16_t x = 0; x < r.page->cols(); ++x) {
      if (cell::wide(c[x]) == cell::SpacerTail)
        continue;
      uint32_t cp = cell::codepoint(c[x]);
      utf8::append(line, cp ? cp : ' ');
      if (auto extra = (c[x] & cell::kGrapheme) ? r.page->grapheme(r.y, x) : std::nullopt)
        for (char32_t e : *extra)
          utf8::append(line, uint32_t(e));
    }
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    s.lines.push_back(line);
    s.wrapped.push_back(r.meta().flags & row::kWrapContinuation);
  }
  s.cursor_row = t.cursor().y;
  s.cursor_col = t.cursor().x;
  return s;
}

// Runs a case through our engine, writing each byte step in chunks cut by `rng` (or whole).
Screen run_ours(const Case& c, std::mt19937* rng) {
  Terminal t(c.cols, c.rows, 64 << 20);
  for (const Step& step : c.steps) {
    if (auto* r = std::get_if<Resize>(&step)) {
      t.resize(r->cols, r->rows, 8, 16);
      continue;
    }
    const std::string& d = std::get<std::string>(step);
    auto* p = reinterpret_cast<const uint8_t*>(d.data());
    size_t i = 0;
    while (i < d.size()) {
      size_t n = rng ? std::uniform_int_distribution<size_t>(1, 7)(*rng) : d.size();
      n = std::min(n, d.size() - i);
      t.write({p + i, n});
      i += n;
    }
  }
  return screen_of(t);
}

std::string show(const Screen& s) {
  std::ostringstream o;
  for (size_t i = 0; i < s.lines.size(); ++i)
    o << (s.wrapped[i] ? "~" : " ") << "|" << s.lines[i] << "|\n";
  o << "cursor " << s.cursor_row << " " << s.cursor_col << "\n";
  return o.str();
}

const std::string E = "\x1b";
const std::string CSI = "\x1b[";

std::string lines(int n, const std::string& prefix) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += prefix + std::to_string(i) + "\r\n";
  return s;
}

std::string file(const char* name) {
  std::ifstream in(fs::path(VT_CORPUS) / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stream of random, well-formed operations: text of every width, cursor movement, editing,
// erasing, scrolling, regions and modes.
std::string random_ops(unsigned seed, int count) {
  std::mt19937 rng(seed);
  auto n = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto num = [&](int lo, int hi) { return std::to_string(n(lo, hi)); };
  static const char* texts[] = {"hello",     "wörld", "中文",
                                "e\xcc\x81", "x",     "  ",
                                "tab\tbed",  "😀",     "abcdefghijklmnopqrstuvwxyz",
                                "ｆｕｌｌ"};
  std::string s;
  for (int i = 0; i < count; ++i) {
    switch (n(0, 22)) {
    case 0:
    case 1:
    case 2:
      s += texts[n(0, 9)];
      break;
    case 3:
      s += "\r\n";
      break;
    case 4:
      s += CSI + num(1, 26) + ";" + num(1, 82) + "H";
      break;
    case 5:
      s += CSI + num(0, 2) + "K";
      break;
    case 6:
      s += CSI + num(0, 2) + "J";
      break;
    case 7:
      s += CSI + num(1, 5) + "@";
      break;
    case 8:
      s += CSI + num(1, 5) + "P";
      break;
    case 9:
      s += CSI + num(1, 4) + "L";
      break;
    case 10:
      s += CSI + num(1, 4) + "M";
      break;
    case 11:
      s += CSI + num(0, 5) + ";" + num(0, 107) + "m";
      break;
    case 12:
      s += n(0, 2) ? CSI + num(1, 12) + ";" + num(13, 24) + "r" : CSI + "r";
      break;
    case 13:
      s += E + (n(0, 1) ? "M" : "D");
      break;
    case 14:
      s += n(0, 1) ? "\t" : CSI + num(1, 3) + "Z";
      break;
    case 15:
      s += E + (n(0, 1) ? "7" : "8");
      break;
    case 16:
      s += CSI + num(1, 3) + (n(0, 1) ? "S" : "T");
      break;
    case 17:
      s += CSI + num(1, 10) + "X";
      break;
    case 18:
      s += CSI + num(1, 5) + "ABCD"[n(0, 3)];
      break;
    case 19:
      s += CSI + (n(0, 1) ? "4h" : "4l");
      break;
    case 20:
      s += "\x08";
      break;
    case 21:
      s += CSI + num(1, 80) + "G";
      break;
    default:
      s += CSI + num(1, 24) + "d";
      break;
    }
  }
  return s + CSI + "4l";
}

std::vector<Case> corpus() {
  std::vector<Case> cs;
  auto add = [&](std::string name, std::vector<Step> steps, uint16_t cols = 80,
                 uint16_t rows = 24) {
    cs.push_back({std::move(name), cols, rows, std::move(steps)});
  };
  add("cursor moves", {"start" + CSI + "5;10Hmid" + CSI + "2A" + "up" + CSI + "3B" + "down" + CSI +
                       "4C" + "right" + CSI + "7D" + "left" + CSI + "2E" + "nextline" + CSI + "F" +
                       "prevline" + CSI + "30G" + "col30" + CSI + "12d" + "row12" + CSI + "5a" +
                       "hpr" + CSI + "2e" + "vpr" + CSI + "999;999H" + "corner"});
  add("scroll region", {lines(10, "before ") + CSI + "5;15r" + CSI + "15;1H" +
                        lines(8, "in region ") + CSI + "5;1H" + E + "M" + E + "M" + "top" + CSI +
                        "2S" + CSI + "1T" + CSI + "r" + CSI + "24;1H" + "after"});
  add("left right margins",
      {"0123456789012345678901234567890\r\n" + lines(6, "row ") + CSI + "?69h" + CSI + "5;15s" +
       CSI + "2;12r" + CSI + "3;5H" + "margins wrap inside the box nicely" + CSI + "4;7H" + CSI +
       "2@" + CSI + "5;6H" + CSI + "3P" + CSI + "6;5H" + CSI + "L" + CSI + "8;5H" + CSI + "M" +
       CSI + "?69l" + CSI + "r"});
  add("insert delete",
      {"abcdefghijklmnopqrstuvwxyz\r\n" + lines(5, "line ") + CSI + "1;5H" + CSI + "3@" + CSI +
       "1;20H" + CSI + "4P" + CSI + "1;2H" + CSI + "5X" + CSI + "3;1H" + CSI + "2L" + CSI + "6;1H" +
       CSI + "M" + CSI + "4h" + CSI + "1;1HINSERTED" + CSI + "4l" + "over"});
  add("erase", {lines(12, "erase me please ") + CSI + "41m" + CSI + "3;5H" + CSI + "K" + CSI +
                "4;5H" + CSI + "1K" + CSI + "5;5H" + CSI + "2K" + CSI + "8;8H" + CSI + "1J" + CSI +
                "10;3H" + CSI + "J" + CSI + "0m" + "x"});
  add("erase all", {lines(30, "gone ") + CSI + "2J" + CSI + "H" + "fresh"});
  add("tabs", {"a\tb\tc\r\n" + CSI + "3g" + CSI + "1;5H" + E + "H" + CSI + "1;15H" + E + "H" +
               "\r\n\tx\ty\tz" + CSI + "1;40H" + CSI + "2Z" + "back" + CSI + "3I" + "fwd"});
  add("dec special graphics", {E + "(0" + "lqqqqk\r\nx  x x\r\nmqqqqj" + E + "(B" + " ascii" + E +
                               ")0" + "\x0e" + "lqk" + "\x0f" + "lqk"});
  add("origin mode", {CSI + "5;10r" + CSI + "?6h" + CSI + "1;1Horigin" + CSI + "20;1Hbottom" + CSI +
                      "?6l" + CSI + "1;1Hhome" + CSI + "r"});
  add("save restore", {"abc" + E + "7" + CSI + "10;10Hxyz" + E + "8" + "def" + CSI + "s" + CSI +
                       "20;20Hqq" + CSI + "u" + "ghi"});
  add("alternate screen", {lines(5, "main ") + CSI + "?1049h" + "alt content" + CSI + "10;10H" +
                           "more" + CSI + "?1049l" + "back"});
  add("alternate screen stays",
      {lines(3, "main ") + CSI + "?1049h" + CSI + "H" + "alt only" + CSI + "5;5Hx"});
  add("alternate 47 and 1047", {"main" + CSI + "?47h" + "in47" + CSI + "?47l" + "\r\n" + CSI +
                                "?1047h" + "in1047" + CSI + "?1047l" + "end"});
  add("wide chars", {"中文字符测试" + std::string("\r\n") + std::string(79, 'x') + "中" + "\r\n" +
                     "ab中cd" + CSI + "3;3H" + "X" + CSI + "3;6H" + "Y" + "\r\n" + "全角ａｂｃ"});
  add("combining", {"e\xcc\x81"
                    "a\xcc\x88"
                    "o\xcc\x83\xcc\x84 done\r\n" +
                    std::string(79, '-') +
                    "u\xcc\x88"
                    "next"});
  add("emoji", {"smile 😀 ok\r\nflag 🇩🇪 ok\r\nheart ❤ ok\r\nhand 👍🏽 ok\r\n"});
  add("autowrap off",
      {CSI + "?7l" + std::string(100, 'a') + CSI + "?7h" + "\r\n" + std::string(100, 'b')});
  add("long lines scroll", {lines(40, std::string(150, '#') + " ")});
  add("rep and decaln",
      {E + "#8" + CSI + "5;5H" + "ab" + CSI + "5b" + CSI + "10;1H" + "z" + CSI + "200b"});
  add("reset", {lines(5, "junk ") + E + "c" + "after reset"});
  add("sgr does not change text", {CSI + "1;3;4;38;5;208;48;2;1;2;3mstyled" + CSI + "0m plain " +
                                   CSI + "38:2::10:20:30mrgb" + CSI + "m"});
  add("split utf8 and sequences",
      {"caf\xc3\xa9 " + CSI + "31mred" + CSI + "0m " + E + "]0;title\x07" + "after title " + E +
       "]8;;http://x\x1b\\" + "link" + E + "]8;;\x1b\\"});
  add("invalid utf8", {"a\xff"
                       "b\xe2\x82"
                       "c\xed\xa0\x80"
                       "d"});
  add("resize narrower reflows",
      {std::string(70, 'a') + "\r\n" + std::string(30, 'b') + "\r\nshort", Resize{40, 24}});
  add("resize wider unwraps",
      {std::string(100, 'w') + "\r\nnext", Resize{40, 24}, Resize{120, 24}});
  add("resize shorter", {lines(20, "row "), Resize{80, 10}});
  add("resize taller pulls scrollback", {lines(40, "row "), Resize{80, 30}});
  add("resize shorter with text below the cursor",
      {lines(10, "row ") + CSI + "3;1H", Resize{80, 5}});
  add("resize narrower with scrollback",
      {lines(40, std::string(100, 'L') + " "), Resize{50, 24}, Resize{70, 20}});
  add("resize alternate screen", {"main" + CSI + "?1049h" + lines(5, "alt "), Resize{40, 10}});
  add("resize with wide chars", {std::string(38, 'x') + "中文字" + "\r\nend", Resize{39, 24}});
  add("ls --color", {file("ls_color.out")});
  add("git log --graph", {file("git_log_graph.out")});
  add("curses program", {file("curses_demo.out")});
  add("vim session", {file("vim_session.out")});
  add("vim open", {file("vim_open.out")});
  add("seq", {file("seq.out")});
  for (unsigned seed = 1; seed <= 30; ++seed)
    add("random operations " + std::to_string(seed), {random_ops(seed, 400)});
  return cs;
}

// Differences between the two emulators that we accept, with the reason.
const std::set<std::string> kAccepted = {
    // @xterm/headless has no left and right margins (DECLRMM, DECSLRM); we follow xterm.
    "left right margins",
    // @xterm/headless drops malformed UTF-8; we show U+FFFD for it.
    "invalid utf8",
    // @xterm/headless keeps the DECSC position relative to the scrollback, so a save, output
    // that scrolls and a restore land on another row; we keep it relative to the screen, as
    // xterm and the VT510 do.
    "random operations 22",
};

using test_support::Command;
using test_support::have_tool;
using test_support::run_shell;

// Installs the reference emulator once.
std::optional<std::string> prepare(fs::path& dir) {
  dir = VT_DIFF_CACHE;
  return test_support::npm_install_once(dir,
                                        {"@xterm/headless@6.0.0", "@xterm/addon-unicode11@0.9.0"},
                                        {"node_modules/@xterm/headless/package.json",
                                         "node_modules/@xterm/addon-unicode11/package.json"},
                                        {fs::path(VT_DIFF_SCRIPTS) / "xterm_screen.cjs"});
}

TEST(Differential, SameScreenAsXtermHeadless) {
  if (!have_tool("npm") || !have_tool("node"))
    GTEST_SKIP() << test_support::peer_missing(
        "npm and node are needed for the differential tests");
  fs::path dir;
  if (auto problem = prepare(dir))
    GTEST_SKIP() << test_support::peer_missing("the reference emulator is not available: " +
                                               *problem);

  std::vector<Case> cases = corpus();
  Json job = Json::array();
  for (const Case& c : cases) {
    Json steps = Json::array();
    for (const Step& s : c.steps) {
      if (auto* r = std::get_if<Resize>(&s))
        steps.push_back({{"resize", {r->cols, r->rows}}});
      else
        steps.push_back({{"data", base64(std::get<std::string>(s))}});
    }
    job.push_back({{"name", c.name}, {"cols", c.cols}, {"rows", c.rows}, {"steps", steps}});
  }
  fs::path input = dir / ("cases-" + std::to_string(::getpid()) + ".json");
  std::ofstream(input) << job.dump();
  Command r =
      run_shell("node '" + (dir / "xterm_screen.cjs").string() + "' '" + input.string() + "'");
  fs::remove(input);
  ASSERT_EQ(r.status, 0) << r.output;
  Json results = Json::parse(r.output);
  ASSERT_EQ(results.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Screen theirs;
    // Its rows keep explicit trailing spaces and erased cells with a background; ours are
    // compared without trailing blanks of any kind.
    for (auto& l : results[i]["lines"]) {
      std::string line = l.get<std::string>();
      while (!line.empty() && line.back() == ' ')
        line.pop_back();
      theirs.lines.push_back(line);
    }
    for (auto& w : results[i]["wrapped"])
      theirs.wrapped.push_back(w.get<bool>());
    theirs.cursor_row = results[i]["cursor"][0].get<int>();
    theirs.cursor_col = results[i]["cursor"][1].get<int>();
    Screen ours = run_ours(c, nullptr);
    if (!kAccepted.contains(c.name)) {
      EXPECT_EQ(show(ours), show(theirs)) << c.name;
    }
    for (unsigned seed : {1u, 2u, 3u}) {
      std::mt19937 rng(seed);
      EXPECT_EQ(show(run_ours(c, &rng)), show(ours)) << c.name << " split with seed " << seed;
    }
  }
}

} // namespace
} // namespace vtcore
