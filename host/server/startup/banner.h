// The console banner shown once the server is up, and a URL as a QR code of text lines (two
// module rows per line, half-block characters, a quiet zone of four modules). Pure: text only.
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

// Error-correction level M, smallest regular version, optimal segments, best mask; two spaces
// before every line. Empty when the URL fits no version.
[[nodiscard]] std::vector<std::string> pair_url_qr_lines(std::string_view url);

struct BannerLine {
  std::string text;
  bool secret = false; // shows the pairing URL or its QR code: console only
};

[[nodiscard]] std::vector<BannerLine> startup_summary_lines(
    std::string_view connect_host, std::uint16_t port, bool demo, std::string_view pairing_url,
    std::chrono::system_clock::time_point pair_expires_at, std::string_view fingerprint);

} // namespace server::startup
