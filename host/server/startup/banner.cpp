#include "server/startup/banner.h"

#include "server/startup/connect_host.h"
#include "server/startup/status.h"

#include <qrencode.h>

#include <cstdio>
#include <memory>

namespace server::startup {

namespace {

// VARO in shadowed block letters; every line starts with two spaces and has the same width.
constexpr std::string_view kLogo[] = {
    "  ██╗   ██╗ █████╗ ██████╗  ██████╗ ", "  ██║   ██║██╔══██╗██╔══██╗██╔═══██╗",
    "  ██║   ██║███████║██████╔╝██║   ██║", "  ╚██╗ ██╔╝██╔══██║██╔══██╗██║   ██║",
    "   ╚████╔╝ ██║  ██║██║  ██║╚██████╔╝", "    ╚═══╝  ╚═╝  ╚═╝╚═╝  ╚═╝ ╚═════╝ ",
};

// Two modules, not the customary four: the terminal's own background lies around the code, and
// every column counts on a console line that begins with the log prefix.
constexpr int kQuietZone = 2;

struct QrDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// "2024-11-30 20:53:20 UTC": a person reads when the code stops working; the log's own times
// are UTC as well.
std::string utc_date_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const sys_seconds at{seconds(unix_seconds(t))};
  const auto day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss time(at - day);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

} // namespace

std::vector<std::string> pair_url_qr_lines(std::string_view url) {
  // QRcode_encodeString8bit would put everything in one byte segment; encodeString splits into
  // numeric, alphanumeric and byte segments (case-sensitive, so lower case stays bytes) and
  // picks the smallest version (0 = auto) and the best mask.
  const std::string data(url);
  if (data.find('\0') != std::string::npos) {
    return {};
  }
  std::unique_ptr<QRcode, QrDeleter> code(
      QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
  if (!code) {
    return {};
  }
  const int n = code->width;
  const int size = n + 2 * kQuietZone;
  auto dark = [&](int row, int col) {
    const int r = row - kQuietZone;
    const int c = col - kQuietZone;
    if (r < 0 || c < 0 || r >= n || c >= n) {
      return false;
    }
    return (code->data[r * n + c] & 1) != 0;
  };
  std::vector<std::string> lines;
  for (int row = 0; row < size; row += 2) {
    std::string line;
    for (int col = 0; col < size; ++col) {
      const bool upper = dark(row, col);
      const bool lower = row + 1 < size && dark(row + 1, col);
      if (upper && lower) {
        line += "█";
      } else if (upper) {
        line += "▀";
      } else if (lower) {
        line += "▄";
      } else {
        line += ' ';
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<BannerLine> startup_summary_lines(std::string_view connect_host, std::uint16_t port,
                                              bool demo, std::string_view pairing_url,
                                              std::chrono::system_clock::time_point expires_at,
                                              std::string_view fingerprint) {
  std::vector<BannerLine> out;
  out.push_back({""});
  for (auto line : kLogo) {
    out.push_back({std::string(line)});
  }
  out.push_back({""});
  out.push_back({"  Varo server ready"});
  out.push_back({"  Address  : " + std::string(connect_host)});
  // No address on the local network was found: the link names the setting, and this line the
  // option, that give the server one.
  if (connect_host == kConnectHostPlaceholder) {
    out.push_back({"  Note     : no LAN address found; to pair a phone, start with "
                   "--connect-host ADDRESS"});
  }
  out.push_back({"  Port     : " + std::to_string(port)});
  out.push_back({"  Secure   : enabled"});
  out.push_back({"  Pair URL : " + std::string(pairing_url), true});
  out.push_back({"  Expires  : " + utc_date_time(expires_at)});
  out.push_back({"  Cert SHA : " + std::string(fingerprint)});
  if (demo) {
    out.push_back({"  Demo     : enabled"});
  }
  // A link naming the placeholder reaches no server: a code of it would only mislead a phone.
  auto qr = connect_host == kConnectHostPlaceholder ? std::vector<std::string>{}
                                                    : pair_url_qr_lines(pairing_url);
  if (!qr.empty()) {
    out.push_back({""});
    out.push_back({"  Scan with the Varo app to pair:"});
    out.push_back({""});
    for (auto& line : qr) {
      out.push_back({std::move(line), true});
    }
  }
  out.push_back({""});
  return out;
}

} // namespace server::startup
