#include "server/startup/banner.h"

#include "log/format.h"
#include "test_support/temp_dir.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

namespace {

std::u32string decode(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = util::decode_utf8(s, i);
    out.push_back(c.code_point);
    i += c.length;
  }
  return out;
}

// The modules the text lines show, row by row (two rows per line); any character but a block
// reads as light, as text beside the code does in a picture of the terminal.
std::vector<std::vector<bool>> modules(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  for (const auto& line : lines) {
    const auto chars = decode(line);
    std::vector<bool> upper, lower;
    for (char32_t c : chars) {
      upper.push_back(c == U'\u2580' || c == U'\u2588');
      lower.push_back(c == U'\u2584' || c == U'\u2588');
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  rows.pop_back(); // the light row added to pair the last one
  return rows;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
      out.append(buf, n);
    }
    ::pclose(p);
  }
  return out;
}

// Draws the modules as a grey-scale image, 6 pixels each, and lets a real decoder read it.
std::string decode_with_zbar(const std::vector<std::string>& lines,
                             const test_support::TempDir& dir) {
  auto rows = modules(lines);
  constexpr int kScale = 6;
  std::size_t columns = 0;
  for (auto& row : rows) {
    columns = std::max(columns, row.size());
  }
  for (auto& row : rows) {
    row.resize(columns, false);
  }
  const int w = static_cast<int>(columns) * kScale;
  const int h = static_cast<int>(rows.size()) * kScale;
  const auto path = dir / "qr.pgm";
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << w << " " << h << "\n255\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      out.put(rows[static_cast<std::size_t>(y / kScale)][static_cast<std::size_t>(x / kScale)]
                  ? static_cast<char>(0)
                  : static_cast<char>(255));
    }
  }
  out.close();
  auto text =
      run("zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + path.string() + "' 2>/dev/null");
  // The decoded text is the last line; the tool may print notices of its own before it.
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  if (const auto nl = text.rfind('\n'); nl != std::string::npos) {
    text.erase(0, nl + 1);
  }
  return text;
}

TEST(PairUrlQr, DecodesToTheUrl) {
  if (run("command -v zbarimg").empty()) {
    FAIL() << "zbarimg (Debian package zbar-tools) is needed; scripts/install-deps installs it";
  }
  test_support::TempDir dir("varo-qr");
  const std::string url =
      "varo://pair?host=192.168.1.20&port=50051&authority=varo.local&fingerprint="
      "3f2a9c0d1e4b5a6978c0d1e2f3a4b5c6d7e8f90112233445566778899aabbccd&token="
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef&expires=1733000600";
  const auto lines = server::startup::pair_url_qr_lines(url);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(decode_with_zbar(lines, dir), url);
  // The placeholder connect host, query-escaped, still scans.
  const std::string odd = "varo://pair?host=%3Cset+VARO_CONNECT_HOST%3E&port=1";
  EXPECT_EQ(decode_with_zbar(server::startup::pair_url_qr_lines(odd), dir), odd);
}

TEST(PairUrlQr, LayoutOfTheSmallestSymbol) {
  const auto lines = server::startup::pair_url_qr_lines("varo://x");
  ASSERT_EQ(lines.size(), 13u); // version 1: 21 modules + 4 quiet = 25 rows, paired
  for (const auto& line : lines) {
    EXPECT_EQ(decode(line).size(), 25u) << line;
  }
  // Only the first and the last line are all quiet zone.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i] == std::string(25, ' '), i == 0 || i == 12) << i;
    EXPECT_TRUE(lines[i].starts_with("  ")) << i;
  }
}

TEST(PairUrlQr, TooLongGivesNothing) {
  EXPECT_TRUE(server::startup::pair_url_qr_lines(std::string(2954, 'x')).empty());
  // 2953 bytes is the most version 40 holds at level L in byte mode.
  EXPECT_FALSE(server::startup::pair_url_qr_lines(std::string(2953, 'x')).empty());
}

// What a 100-column terminal shows of the banner: each QR line behind the console log prefix
// must fit, and a picture of those lines must scan to the pairing URL.
TEST(PairUrlQr, ACaptureAt100ColumnsDecodesToThePairingUrl) {
  if (run("command -v zbarimg").empty()) {
    FAIL() << "zbarimg (Debian package zbar-tools) is needed; scripts/install-deps installs it";
  }
  constexpr std::size_t kColumns = 100;
  test_support::TempDir dir("varo-qr-capture");
  const std::string secrets = "&fingerprint=3f2a9c0d1e4b5a6978c0d1e2f3a4b5c6d7e8f90112233445566778"
                              "899aabbccd&token=0123456789abcdef0123456789abcdef0123456789abcdef01"
                              "23456789abcdef&expires=1733000600";
  for (const std::string host :
       {"192.168.1.20", "192.168.100.200", "%3Cset+VARO_CONNECT_HOST%3E"}) {
    SCOPED_TRACE(host);
    const std::string url =
        "varo://pair?host=" + host + "&port=50051&authority=varo.local" + secrets;
    const auto banner = server::startup::startup_summary_lines(host, 50051, false, url, {}, "f");
    std::vector<std::string> screen;
    std::size_t first = 0;
    while (first < banner.size() && banner[first].text != "  Scan with the Varo app to pair:") {
      ++first;
    }
    for (std::size_t i = first + 2; i + 1 < banner.size(); ++i) {
      std::string line;
      logging::detail::format_line(line, std::chrono::system_clock::now(), logging::Level::Info, "",
                                   "server", banner[i].text, {}, logging::detail::Color::Off);
      line.pop_back(); // the newline
      EXPECT_LE(decode(line).size(), kColumns) << line;
      screen.push_back(std::move(line));
    }
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(decode_with_zbar(screen, dir), url);
  }
}

std::vector<std::string> texts(const std::vector<server::startup::BannerLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    out.push_back(l.text);
  }
  return out;
}

TEST(Banner, LinesInOrder) {
  using namespace std::chrono;
  const auto expires = system_clock::time_point(milliseconds(1'733'000'000'900));
  const std::string url = "varo://pair?host=h&port=1";
  const auto qr = server::startup::pair_url_qr_lines(url);
  const auto lines =
      server::startup::startup_summary_lines("192.168.1.20", 50051, false, url, expires, "abcd");
  const auto t = texts(lines);
  ASSERT_EQ(t.size(), 15u + 3u + qr.size() + 1u);
  EXPECT_EQ(t[0], "");
  EXPECT_EQ(t[7], "");
  EXPECT_EQ(t[8], "  Varo server ready");
  EXPECT_EQ(t[9], "  Address  : 192.168.1.20");
  EXPECT_EQ(t[10], "  Port     : 50051");
  EXPECT_EQ(t[11], "  Secure   : enabled");
  EXPECT_EQ(t[12], "  Pair URL : " + url);
  EXPECT_EQ(t[13], "  Expires  : 2024-11-30 20:53:20 UTC");
  EXPECT_EQ(t[14], "  Cert SHA : abcd");
  EXPECT_EQ(t[15], "");
  EXPECT_EQ(t[16], "  Scan with the Varo app to pair:");
  EXPECT_EQ(t[17], "");
  EXPECT_EQ(std::vector<std::string>(t.begin() + 18, t.end() - 1), qr);
  EXPECT_EQ(t.back(), "");
  // Exactly the URL line and the QR lines are console-only.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool qr_line = i >= 18 && i + 1 < lines.size();
    EXPECT_EQ(lines[i].secret, i == 12 || qr_line) << i;
  }

  // The logo: six lines of equal width, block and double-line characters only.
  std::set<std::size_t> widths;
  for (std::size_t i = 1; i <= 6; ++i) {
    const auto chars = decode(t[i]);
    widths.insert(chars.size());
    EXPECT_TRUE(t[i].starts_with("  "));
    for (char32_t c : chars) {
      EXPECT_TRUE(c == U' ' || c == U'\u2588' || c == U'\u2550' || c == U'\u2551' ||
                  c == U'\u2554' || c == U'\u2557' || c == U'\u255A' || c == U'\u255D')
          << static_cast<unsigned>(c);
    }
  }
  EXPECT_EQ(widths.size(), 1u);
}

// Where the server found no address on the local network, the banner says which option gives
// it one, right under the address, and draws no code of a link no phone can use; the expiry
// reads as a date and time, before the epoch too.
TEST(Banner, APlaceholderAddressNamesTheOptionAndTheExpiryIsADate) {
  using namespace std::chrono;
  struct Case {
    std::string host;
    system_clock::time_point expires;
    std::vector<std::string> lines; // from the address line on, up to the fingerprint
  };
  const Case cases[] = {
      {"<set VARO_CONNECT_HOST>",
       system_clock::time_point(seconds(1'800'076'360)),
       {"  Address  : <set VARO_CONNECT_HOST>",
        "  Note     : no LAN address found; to pair a phone, start with --connect-host ADDRESS",
        "  Port     : 50051", "  Secure   : enabled", "  Pair URL : varo://p",
        "  Expires  : 2027-01-16 05:12:40 UTC"}},
      {"10.0.0.9",
       system_clock::time_point(seconds(-5)),
       {"  Address  : 10.0.0.9", "  Port     : 50051", "  Secure   : enabled",
        "  Pair URL : varo://p", "  Expires  : 1970-01-01 00:00:00 UTC"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto t = texts(
        server::startup::startup_summary_lines(c.host, 50051, false, "varo://p", c.expires, "f"));
    ASSERT_GT(t.size(), 9 + c.lines.size());
    EXPECT_EQ(
        std::vector<std::string>(t.begin() + 9, t.begin() + 9 + static_cast<long>(c.lines.size())),
        c.lines);
    EXPECT_EQ(t[9 + c.lines.size()], "  Cert SHA : f");
    const bool code = std::ranges::find(t, "  Scan with the Varo app to pair:") != t.end();
    EXPECT_EQ(code, c.host != "<set VARO_CONNECT_HOST>");
  }
}

TEST(Banner, DemoLineAndNoQrForLongUrls) {
  const auto demo =
      texts(server::startup::startup_summary_lines("h", 1, true, "varo://p", {}, "f"));
  EXPECT_EQ(demo[14], "  Cert SHA : f");
  EXPECT_EQ(demo[15], "  Demo     : enabled");
  EXPECT_EQ(demo[16], "");
  EXPECT_EQ(demo[17], "  Scan with the Varo app to pair:");

  const auto plain =
      texts(server::startup::startup_summary_lines("h", 1, false, std::string(3000, 'x'), {}, "f"));
  ASSERT_EQ(plain.size(), 16u);
  EXPECT_EQ(plain[14], "  Cert SHA : f");
  EXPECT_EQ(plain[15], "");
}

} // namespace
