/*
 * Extracts the token in steps: check the characters, trim, match the prefix, trim again. Any step
 * that fails gives nullopt, with no reason attached.
 */
#include "server/security/bearer.h"

namespace server::security {

namespace {

// Metadata values are ASCII, so ASCII white space is all there is to trim.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool visible_ascii(std::string_view s) {
  for (const char c : s) {
    // Unsigned, because a plain char may be negative: byte 0xC3 must compare as 195 and be
    // refused.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) {
      return false;
    }
  }
  return true;
}

} // namespace

std::optional<std::string> bearer_token(const Metadata& metadata) {
  if (!metadata.authorization || !visible_ascii(*metadata.authorization)) {
    return std::nullopt;
  }
  auto value = trim_ascii(*metadata.authorization);
  constexpr std::string_view kPrefix = "Bearer ";
  // A bare "Bearer " fails here, since trimming has already removed its space.
  if (!value.starts_with(kPrefix)) {
    return std::nullopt;
  }
  auto token = trim_ascii(value.substr(kPrefix.size()));
  if (token.empty()) {
    return std::nullopt;
  }
  return std::string(token);
}

} // namespace server::security
