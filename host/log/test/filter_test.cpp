/*
 * Checks how a filter spec turns into yes-or-no decisions for a level and a target. Tables of
 * specs go through Filter::parse, and each row asks enabled() or expects the parse to fail. The
 * last test covers max_level(), which the spdlog forwarding depends on as its ceiling, and
 * from_env(), which falls back to the default filter where parse would give nothing.
 */
#include "log/filter.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using logging::Filter;
using logging::Level;

// Each row asks one question of a freshly parsed filter, so rows do not affect each other.
TEST(LogFilter, DirectivesAndTargetPrefixes) {
  struct Case {
    std::string spec;
    Level level;
    std::string target;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"info", Level::Info, "server", true},
      {"info", Level::Debug, "server", false},
      {"INFO", Level::Warn, "x", true},
      {"trace", Level::Trace, "acp::connection", true},
      {"off", Level::Error, "server", false},
      {"error", Level::Warn, "server", false},
      {"warn,acp=debug", Level::Debug, "acp", true},
      {"warn,acp=debug", Level::Debug, "acp::manager", true},
      {"warn,acp=debug", Level::Debug, "acpx", false},        // prefix by module, not by text
      {"warn,acp=debug", Level::Debug, "server::acp", false}, // only from the start
      {"warn,acp=debug", Level::Info, "server", false},
      {"warn,acp=debug", Level::Warn, "server", true},
      {"acp=debug,acp::manager=error", Level::Info, "acp::manager::x", false}, // longest wins
      {"acp::manager=error,acp=debug", Level::Info, "acp::manager", false},    // order irrelevant
      {"acp::manager=error,acp=debug", Level::Info, "acp::session", true},
      {"acp=debug", Level::Error, "server", false}, // no bare level: other targets are off
      {"server=off,info", Level::Error, "server::db", false},
      {" debug , server = trace ", Level::Trace, "server", true},
      {"server=info,server=trace", Level::Trace, "server", true}, // later directive replaces
      {"info,", Level::Info, "x", true},
  };
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.spec);
    // This must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(f.has_value()) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.spec << " / " << c.target;
  }
}

// One bad directive rejects the whole spec: "info,bogus" does not fall back to its valid half. A
// trailing comma is fine ("info," parses above), but " , " holds no directive at all and fails.
TEST(LogFilter, UnparsableSpecs) {
  for (const char* spec : {"", " , ", "verbose", "info,bogus", "server=", "=info", "server=loud",
                           "a b=info", "server=info=debug"}) {
    EXPECT_FALSE(Filter::parse(spec).has_value()) << spec;
  }
}

TEST(LogFilter, MaxLevelAndEnvironment) {
  // The maximum is taken over all directives, so a single verbose target raises it: warn for the
  // rest and trace for acp gives Trace.
  EXPECT_EQ(Filter::parse("warn,acp=trace")->max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("error")->max_level(), Level::Error);
  EXPECT_EQ(Filter::parse("off")->max_level(), std::nullopt);
  EXPECT_EQ(Filter().max_level(), Level::Info);

  struct Case {
    const char* value; // nullptr = unset
    Level level;
    bool enabled;
  };
  // Unset, empty and unparsable values all end in the default filter, where info passes and debug
  // does not.
  const std::vector<Case> cases = {
      {nullptr, Level::Info, true},    {nullptr, Level::Debug, false},
      {"debug", Level::Debug, true},   {"debug,", Level::Trace, false},
      {"garbage!", Level::Info, true}, {"garbage!", Level::Debug, false},
      {"", Level::Info, true},         {"\xff", Level::Info, true},
  };
  // The variable belongs to the whole process, so each row sets or unsets it before reading and
  // nothing carries over from the row before.
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("LOG_FILTER_TEST_VAR");
    } else {
      ::setenv("LOG_FILTER_TEST_VAR", c.value, 1);
    }
    EXPECT_EQ(Filter::from_env("LOG_FILTER_TEST_VAR").enabled(c.level, "server"), c.enabled)
        << (c.value ? c.value : "(unset)");
  }
}

} // namespace
