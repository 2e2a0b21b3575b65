/*
 * Turns system clock instants into UTC text or whole counts since 1970, flooring throughout so
 * that instants before 1970 land in the unit that contains them.
 */
#include "util/time.h"

#include <fmt/format.h>

namespace util {
namespace {

// `frac_digits` of 3 or 6; floor() keeps times before 1970 on the right second.
std::string format_utc(std::chrono::system_clock::time_point tp, int frac_digits) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(tp);
  // Splitting at the floored day leaves a time of day from 0 to under 24 hours: one microsecond
  // before 1970 becomes 1969-12-31 plus 23:59:59.999999.
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  const auto micros = hms.subseconds().count();
  const auto frac = frac_digits == 3 ? micros / 1000 : micros;
  // The last field takes its width from frac_digits, so 80 milliseconds print as 080.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:0{}}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), frac,
                     frac_digits);
}

} // namespace

std::string format_utc_millis(std::chrono::system_clock::time_point tp) {
  return format_utc(tp, 3);
}

std::string format_utc_micros(std::chrono::system_clock::time_point tp) {
  return format_utc(tp, 6);
}

std::int64_t unix_millis(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  return floor<milliseconds>(tp.time_since_epoch()).count();
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto s = floor<seconds>(tp.time_since_epoch()).count();
  // A negative count must not wrap to a huge unsigned number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

} // namespace util
