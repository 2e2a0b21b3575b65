// The event filter: a default level plus per-target levels.
//
// Syntax: comma-separated directives, each either a level ("debug") that applies to every target
// without a more specific directive, or "target=level" ("server::session=trace"). A target
// directive matches its own path and every path below it ("acp" matches "acp::manager", not
// "acpx"); the longest matching target wins. Levels: trace, debug, info, warn, error, off (any
// letter case). Without a bare level, targets no directive names are off.
//
//   auto f = logging::Filter::parse("info,acp=debug");   // nullopt when any directive is invalid
#pragma once

#include "log/log.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

class Filter {
public:
  // Everything at INFO and above.
  Filter();

  [[nodiscard]] static std::optional<Filter> parse(std::string_view spec);
  // The filter of the named variable; "info" when it is absent, blank or does not parse.
  [[nodiscard]] static Filter from_env(const char* variable = "VARO_LOG");

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  // The most verbose level some target can reach; nullopt when everything is off.
  [[nodiscard]] std::optional<Level> max_level() const;

private:
  struct Directive {
    std::string target;
    std::uint8_t threshold; // 0 = off, else the most verbose Level value let through
  };
  std::uint8_t default_threshold_;
  std::vector<Directive> directives_; // longest target first
};

} // namespace logging
