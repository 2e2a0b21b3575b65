// Strict reading of the small JSON files the security module keeps: a repeated key anywhere or
// anything but white space after the top-level value is an error; unknown keys are skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace server::security::detail {

// The parsed document, or the reader's message.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// Required members of an object, by type; the error names the key.
[[nodiscard]] std::expected<const nlohmann::json*, std::string> member(const nlohmann::json& object,
                                                                       const char* key);
[[nodiscard]] std::expected<std::string, std::string> string_member(const nlohmann::json& object,
                                                                    const char* key);
[[nodiscard]] std::expected<std::uint64_t, std::string> u64_member(const nlohmann::json& object,
                                                                   const char* key);
[[nodiscard]] std::expected<bool, std::string> bool_member(const nlohmann::json& object,
                                                           const char* key);

} // namespace server::security::detail
