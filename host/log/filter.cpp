/*
 * Turns a comma-separated level specification into per-target thresholds and answers whether an
 * event passes them. Parsing yields either a complete filter or nothing, so a partly valid
 * specification never takes effect. The lookup stops at the first matching directive and therefore
 * relies on the longest-first order that parsing leaves behind. Thresholds are plain numbers with
 * 0 meaning off, so each decision is a single integer comparison.
 */
#include "log/filter.h"

#include "util/env.h"
#include "util/utf8.h"

#include <algorithm>
#include <cctype>

namespace logging {
namespace {

std::optional<std::uint8_t> parse_threshold(std::string_view text) {
  std::string lower;
  for (const char c : text) {
    // std::tolower is undefined for negative arguments, which non-ASCII bytes become where char is
    // signed, hence the cast.
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (lower == "off") {
    return 0;
  }
  if (lower == "error") {
    return static_cast<std::uint8_t>(Level::Error);
  }
  if (lower == "warn") {
    return static_cast<std::uint8_t>(Level::Warn);
  }
  if (lower == "info") {
    return static_cast<std::uint8_t>(Level::Info);
  }
  if (lower == "debug") {
    return static_cast<std::uint8_t>(Level::Debug);
  }
  if (lower == "trace") {
    return static_cast<std::uint8_t>(Level::Trace);
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) {
    return false;
  }
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) {
    return false;
  }
  // The remainder must be empty or start a new path segment: for directive "net", "net::tcp"
  // leaves "::tcp" and matches, while "network" leaves "work" and does not.
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

} // namespace

Filter::Filter() : default_threshold_(static_cast<std::uint8_t>(Level::Info)) {}

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  // Replaces the constructor's Info, so "acp=debug" alone leaves other targets off.
  f.default_threshold_ = 0;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    // Without a further comma, find returns npos and min clamps it to the end; pos then becomes
    // size + 1, which ends the loop.
    const std::size_t comma = std::min(spec.find(',', pos), spec.size());
    const std::string_view part = util::trim(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) {
      continue;
    }
    any = true;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_threshold(part);
      if (!level) {
        return std::nullopt;
      }
      f.default_threshold_ = *level;
      continue;
    }
    const std::string_view target = util::trim(part.substr(0, eq));
    const auto level = parse_threshold(util::trim(part.substr(eq + 1)));
    if (!level || !valid_target(target)) {
      return std::nullopt;
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(f.directives_, [&](const Directive& d) { return d.target == target; });
    f.directives_.push_back({std::string(target), *level});
  }
  if (!any) {
    return std::nullopt;
  }
  // With "a=debug,a::b=off", the longer "a::b" must come first, or "a" would decide for it.
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_env(const char* variable) {
  if (const auto spec = util::env_var(variable)) {
    if (auto f = parse(*spec)) {
      return std::move(*f);
    }
  }
  return Filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
  const auto lv = static_cast<std::uint8_t>(level);
  for (const auto& d : directives_) {
    if (target_matches(d.target, target)) {
      // The first match is final, even when it is stricter than the default.
      return lv <= d.threshold;
    }
  }
  return lv <= default_threshold_;
}

std::optional<Level> Filter::max_level() const {
  std::uint8_t max = default_threshold_;
  for (const auto& d : directives_) {
    max = std::max(max, d.threshold);
  }
  if (max == 0) {
    return std::nullopt;
  }
  return static_cast<Level>(max);
}

} // namespace logging
