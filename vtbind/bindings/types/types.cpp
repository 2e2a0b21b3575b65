/*
 * Turns colours and cursors into readable text, converts a raw tagged colour into the `CellColor`
 * variant and makes altered copies of a cursor. Printing a cursor builds on the text forms of its
 * position and shape. The functions keep no state.
 */
#include <string>

#include "vtbind/bindings/types/color.h"
#include "vtbind/bindings/types/render_types.h"

namespace vtbind {

std::string RgbColor::toString() const {
  return "RgbColor(" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) +
         ")";
}

std::string PaletteColor::toString() const {
  return "PaletteColor(" + std::to_string(index) + ")";
}

// Works for whichever alternative the variant holds, so each colour type needs its own `toString`.
std::string toString(const CellColor& color) {
  return std::visit([](const auto& c) { return c.toString(); }, color);
}

// The tag decides which raw fields are read; the others are ignored. A tag outside the three cases
// also ends as `DefaultColor`.
CellColor cellColorFromRaw(const RawColor& raw) {
  switch (raw.tag) {
  case StyleColorTag::rgb:
    return RgbColor{raw.red, raw.green, raw.blue};
  case StyleColorTag::palette:
    return PaletteColor{raw.paletteIndex};
  case StyleColorTag::none:
    break;
  }
  return DefaultColor{};
}

std::string toString(RenderStateCursorVisualStyle style) {
  switch (style) {
  case RenderStateCursorVisualStyle::bar:
    return "bar";
  case RenderStateCursorVisualStyle::block:
    return "block";
  case RenderStateCursorVisualStyle::underline:
    return "underline";
  case RenderStateCursorVisualStyle::blockHollow:
    return "blockHollow";
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  return "unknown";
}

// An absent argument keeps the current value. The wide-tail, blinking and password flags come
// along with the copy of `*this`.
Cursor Cursor::copyWith(std::optional<Position> newPosition,
                        std::optional<RenderStateCursorVisualStyle> newShape,
                        std::optional<bool> newVisible) const {
  Cursor c = *this;
  c.position = newPosition.value_or(position);
  c.shape = newShape.value_or(shape);
  c.visible = newVisible.value_or(visible);
  return c;
}

// Leaves out wide tail, blinking and password input, so unequal cursors can print the same. The
// shape's call is qualified because this member hides the free `toString`.
std::string Cursor::toString() const {
  return "Cursor(position: " + position.toString() + ", visible: " + (visible ? "true" : "false") +
         ", shape: " + vtbind::toString(shape) + ")";
}

} // namespace vtbind
