#include "util/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace util {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kTable = make_table();

std::string describe(unsigned char c) {
  if (c >= 0x21 && c <= 0x7e) {
    return fmt::format("'{}'", static_cast<char>(c));
  }
  return fmt::format("byte 0x{:02x}", c);
}

} // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid length {}: not a multiple of 4", text.size()));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t pos = 0; pos < text.size(); pos += 4) {
    const bool last = pos + 4 == text.size();
    std::uint32_t group = 0;
    int pads = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto c = static_cast<unsigned char>(text[pos + i]);
      if (c == '=') {
        // Padding only at the end of the last group, and at most two of them.
        if (!last || i < 2) {
          return std::unexpected(fmt::format("invalid padding at offset {}", pos + i));
        }
        ++pads;
        group <<= 6;
        continue;
      }
      if (pads > 0) {
        return std::unexpected(fmt::format("invalid padding at offset {}", pos + i - 1));
      }
      const auto v = kTable[c];
      if (v < 0) {
        return std::unexpected(fmt::format("invalid symbol {} at offset {}", describe(c), pos + i));
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Canonical form: the bits below the last kept byte must be zero.
    if ((pads == 1 && (group & 0xffU) != 0) || (pads == 2 && (group & 0xffffU) != 0)) {
      return std::unexpected(fmt::format("invalid last symbol at offset {}", pos + 3 - pads));
    }
    out.push_back(static_cast<char>((group >> 16) & 0xffU));
    if (pads < 2) {
      out.push_back(static_cast<char>((group >> 8) & 0xffU));
    }
    if (pads < 1) {
      out.push_back(static_cast<char>(group & 0xffU));
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) {
      n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    if (i + 2 < bytes.size()) {
      n |= static_cast<unsigned char>(bytes[i + 2]);
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

} // namespace util
