// How a cell looks: the colour family, underline kinds and cell widths, as immutable values.
//
//   CellColor c = cellColorFromRaw({.tag = StyleColorTag::palette, .paletteIndex = 255});
//   std::get<PaletteColor>(c).index;   // 255
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "vtbind/bindings/result.h"

namespace vtbind {

struct RgbColor {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const RgbColor&) const = default;
  [[nodiscard]] std::string toString() const;
};

struct PaletteColor {
  std::uint8_t index = 0;
  bool operator==(const PaletteColor&) const = default;
  [[nodiscard]] std::string toString() const;
};

// The terminal's default foreground or background, depending on where it is used; all equal.
struct DefaultColor {
  bool operator==(const DefaultColor&) const = default;
  [[nodiscard]] std::string toString() const { return "DefaultColor()"; }
};

// Two colours are equal only when of the same kind with equal fields.
using CellColor = std::variant<DefaultColor, PaletteColor, RgbColor>;
std::string toString(const CellColor& color);

enum class StyleColorTag : std::uint32_t { none = 0, palette = 1, rgb = 2 };
enum class SgrUnderline : std::int32_t {
  none = 0,
  single = 1,
  double_ = 2,
  curly = 3,
  dotted = 4,
  dashed = 5,
};
enum class CellWide : std::int32_t { narrow = 0, wide = 1, spacerTail = 2, spacerHead = 3 };

template <> struct EnumInfo<StyleColorTag> {
  static constexpr std::string_view name = "StyleColorTag";
  static constexpr std::array values = {StyleColorTag::none, StyleColorTag::palette,
                                        StyleColorTag::rgb};
};
template <> struct EnumInfo<SgrUnderline> {
  static constexpr std::string_view name = "SgrUnderline";
  static constexpr std::array values = {SgrUnderline::none,    SgrUnderline::single,
                                        SgrUnderline::double_, SgrUnderline::curly,
                                        SgrUnderline::dotted,  SgrUnderline::dashed};
};
template <> struct EnumInfo<CellWide> {
  static constexpr std::string_view name = "CellWide";
  static constexpr std::array values = {CellWide::narrow, CellWide::wide, CellWide::spacerTail,
                                        CellWide::spacerHead};
};

// A colour as the native record holds it.
struct RawColor {
  StyleColorTag tag = StyleColorTag::none;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t paletteIndex = 0;
};

CellColor cellColorFromRaw(const RawColor& raw);

} // namespace vtbind

template <> struct std::hash<vtbind::RgbColor> {
  std::size_t operator()(const vtbind::RgbColor& c) const noexcept {
    return std::hash<std::uint32_t>{}((2u << 24) | (c.r << 16) | (c.g << 8) | c.b);
  }
};
template <> struct std::hash<vtbind::PaletteColor> {
  std::size_t operator()(const vtbind::PaletteColor& c) const noexcept {
    return std::hash<std::uint32_t>{}((1u << 24) | c.index);
  }
};
template <> struct std::hash<vtbind::DefaultColor> {
  std::size_t operator()(const vtbind::DefaultColor&) const noexcept {
    return std::hash<std::uint32_t>{}(0);
  }
};
