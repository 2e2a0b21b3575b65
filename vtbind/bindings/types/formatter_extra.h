// What a formatter produces and which extra state VT output carries.
#pragma once

#include <array>
#include <cstdint>

namespace vtbind {

enum class FormatterFormat : std::uint32_t { plain = 0, vt = 1 };

// Twelve switches of the native formatter, all off by default: the first six are the
// terminal-level block, the last six the screen-level block, each in native order. `cursor` (the
// seventh) makes VT output carry the cursor position; callers set no other switch.
struct FormatterExtra {
  // Terminal level.
  bool palette = false;
  bool modes = false;
  bool scrollingRegion = false;
  bool tabstops = false;
  bool pwd = false;
  bool keyboard = false;
  // Screen level.
  bool cursor = false;
  bool style = false;
  bool hyperlink = false;
  bool protection = false;
  bool kittyKeyboard = false;
  bool charsets = false;

  bool operator==(const FormatterExtra&) const = default;
  [[nodiscard]] std::array<bool, 12> switches() const {
    return {palette, modes, scrollingRegion, tabstops,   pwd,           keyboard,
            cursor,  style, hyperlink,       protection, kittyKeyboard, charsets};
  }
};

inline constexpr FormatterExtra kDefaultFormatterExtra{};

} // namespace vtbind
