/*
 * Checks how clock times become UTC text and Unix counts, with tables that include times before
 * 1970. Inputs are built from microsecond counts, so one row can feed both the finer and the
 * coarser form.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono;

system_clock::time_point at_micros(std::int64_t us) {
  return system_clock::time_point{microseconds{us}};
}

TEST(UtilTime, FormsCutNeverRound) {
  struct Case {
    system_clock::time_point tp;
    std::string millis;
    std::string micros;
  };
  // 2025-03-04T05:06:07Z
  const std::int64_t base = 1741064767LL * 1'000'000;
  // At base + 80910 the fraction is .080910, so the millisecond form ends in .080. Before 1970 the
  // cut goes to the earlier time: -1 gives 23:59:59.999 of the day before, not midnight.
  const std::vector<Case> cases = {
      {at_micros(0), "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000000Z"},
      {at_micros(base + 80910), "2025-03-04T05:06:07.080Z", "2025-03-04T05:06:07.080910Z"},
      {at_micros(base + 999999), "2025-03-04T05:06:07.999Z", "2025-03-04T05:06:07.999999Z"},
      {at_micros(-1), "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999999Z"},
      {at_micros(951782400LL * 1'000'000), "2000-02-29T00:00:00.000Z",
       "2000-02-29T00:00:00.000000Z"},
      {at_micros(-2208988800LL * 1'000'000 + 500), "1900-01-01T00:00:00.000Z",
       "1900-01-01T00:00:00.000500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::format_utc_millis(c.tp), c.millis);
    EXPECT_EQ(util::format_utc_micros(c.tp), c.micros);
  }
  // Sub-microsecond precision is cut too.
  const auto ns = system_clock::time_point{nanoseconds{base * 1000 + 999'999'999}};
  // The input lies one nanosecond short of 05:06:08, so rounding would show up as a changed
  // second.
  EXPECT_EQ(util::format_utc_micros(time_point_cast<system_clock::duration>(ns)),
            "2025-03-04T05:06:07.999999Z");
}

TEST(UtilTime, UnixCounts) {
  struct Case {
    std::int64_t us;
    std::int64_t millis;
    std::uint64_t seconds;
  };
  // Milliseconds go down, so -1 microsecond gives -1 and not 0. Seconds are unsigned and stay at 0
  // for times before 1970.
  const std::vector<Case> cases = {
      {0, 0, 0},   {1'999'999, 1999, 1},   {1741064767'080910, 1741064767080, 1741064767},
      {-1, -1, 0}, {-5'000'000, -5000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::unix_millis(at_micros(c.us)), c.millis) << c.us;
    EXPECT_EQ(util::unix_seconds(at_micros(c.us)), c.seconds) << c.us;
  }
}

} // namespace
