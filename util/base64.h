// Base64 (RFC 4648, standard alphabet, padded) for bytes that travel in text: certificates,
// images and blobs in stored messages.
//
//   util::base64_encode("hi")           // "aGk="
//   util::base64_decode("aGk=")         // "hi"; refuses anything but the canonical form
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace util {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Only the canonical form is accepted: a length that is a multiple of 4, padding only at the
// very end, and zero bits below the last byte. The error says what is wrong and where.
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

} // namespace util
