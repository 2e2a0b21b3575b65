// The console banner shown once the server is up, and a URL as a QR code of text lines (two
// module rows per line, half-block characters, a quiet zone of two modules). Pure: text only.
//
//   for (const auto& line : server::startup::startup_summary_lines(host, port, demo, url, expires,
//   fp))
//     ...;  // one INFO event each; the pairing lines console-only
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace server::startup {

// Error-correction level L, smallest regular version, optimal segments, best mask; nothing before
// the quiet zone. Empty when the URL fits no version. A pairing URL without a relay then fits a
// 100-column terminal behind the console log prefix (42 columns): version 9 at level L, 53 + 4
// columns, where level M needs version 10 or 11 (up to 65 columns with the quiet zone).
[[nodiscard]] std::vector<std::string> pair_url_qr_lines(std::string_view url);

struct BannerLine {
  std::string text;
  bool secret = false; // shows the pairing URL or its QR code: console only
};

[[nodiscard]] std::vector<BannerLine> startup_summary_lines(
    std::string_view connect_host, std::uint16_t port, bool demo, std::string_view pairing_url,
    std::chrono::system_clock::time_point pair_expires_at, std::string_view fingerprint);

} // namespace server::startup
