// The per-frame read of a terminal: dirtiness, cursor and colours.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vtbind/bindings/types/color.h"
#include "vtbind/bindings/types/position.h"

namespace vtbind {

// The render state's own summary of what changed.
enum class DirtyState { clean, partial, full };

// The native dirty value; `false_` is "nothing changed".
enum class RenderStateDirty : std::int32_t { false_ = 0, partial = 1, full = 2 };
// The array's size is deduced from its list, so a new enumerator left out here still compiles; add
// it to both places.
template <> struct EnumInfo<RenderStateDirty> {
  static constexpr std::string_view name = "RenderStateDirty";
  static constexpr std::array values = {RenderStateDirty::false_, RenderStateDirty::partial,
                                        RenderStateDirty::full};
};

enum class RenderStateCursorVisualStyle : std::int32_t {
  bar = 0,
  block = 1,
  underline = 2,
  blockHollow = 3,
};
template <> struct EnumInfo<RenderStateCursorVisualStyle> {
  static constexpr std::string_view name = "RenderStateCursorVisualStyle";
  static constexpr std::array values = {
      RenderStateCursorVisualStyle::bar, RenderStateCursorVisualStyle::block,
      RenderStateCursorVisualStyle::underline, RenderStateCursorVisualStyle::blockHollow};
};
std::string toString(RenderStateCursorVisualStyle style);

// Equality covers all six fields, so a change of blink or password state alone makes two cursors
// differ. A default cursor is an invisible block at row 0, column 0.
struct Cursor {
  Position position;
  bool visible = false;
  bool wideTail = false;
  RenderStateCursorVisualStyle shape = RenderStateCursorVisualStyle::block;
  bool blinking = false;
  bool passwordInput = false;

  bool operator==(const Cursor&) const = default;
  [[nodiscard]] Cursor copyWith(std::optional<Position> newPosition = std::nullopt,
                                std::optional<RenderStateCursorVisualStyle> newShape = std::nullopt,
                                std::optional<bool> newVisible = std::nullopt) const;
  [[nodiscard]] std::string toString() const;
};

// The palette vector starts empty, so whoever fills the struct must supply the 256 entries.
// Equality compares them one by one, after the sizes.
struct TerminalColors {
  RgbColor foreground;
  RgbColor background;
  std::vector<RgbColor> palette; // exactly 256, index 0 first
  bool operator==(const TerminalColors&) const = default;
};

} // namespace vtbind

// Mixes in the same six fields that `operator==` compares, so equal cursors hash alike. A field
// added to `Cursor` can be left out here without breaking that rule, but one left out of equality
// must not be hashed.
template <> struct std::hash<vtbind::Cursor> {
  std::size_t operator()(const vtbind::Cursor& c) const noexcept {
    std::size_t h = std::hash<vtbind::Position>{}(c.position);
    for (std::size_t v : {std::size_t(c.visible), std::size_t(c.wideTail), std::size_t(c.shape),
                          std::size_t(c.blinking), std::size_t(c.passwordInput)}) {
      // Multiplying before each addition makes the order of the fields count. For a default cursor
      // the five values are 0, 0, 1, 0, 0: the shape's 1 is multiplied twice more and adds 31 * 31
      // = 961. Overflow simply wraps, as `size_t` is unsigned.
      h = h * 31 + v;
    }
    return h;
  }
};
