// UTC time forms. Fractions are always cut, never rounded, so a formatted time never lies in
// the future of the instant it describes.
//
//   util::format_utc_millis(tp)   // "2025-03-04T05:06:07.080Z"
//   util::format_utc_micros(tp)   // "2025-03-04T05:06:07.080910Z"
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace util {

[[nodiscard]] std::string format_utc_millis(std::chrono::system_clock::time_point tp);
[[nodiscard]] std::string format_utc_micros(std::chrono::system_clock::time_point tp);

// Whole milliseconds since 1970-01-01T00:00:00Z (negative before it).
[[nodiscard]] std::int64_t unix_millis(std::chrono::system_clock::time_point tp);

// Whole seconds since 1970-01-01T00:00:00Z; 0 for any time before it.
[[nodiscard]] std::uint64_t unix_seconds(std::chrono::system_clock::time_point tp);

} // namespace util
