// Strict RFC 4648 base64 decoding (standard alphabet, padding required and canonical).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace server::security::detail {

// The decoded bytes, or a short text naming the first fault and its offset.
[[nodiscard]] std::expected<std::string, std::string> base64_decode_strict(std::string_view text);

} // namespace server::security::detail
