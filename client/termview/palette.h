// The 256-colour palette of a terminal view, derived from sixteen base colours: the 6x6x6 cube
// and the grey ramp are interpolated in CIELAB between the background, the six chromatic base
// colours and the foreground, so that they follow the theme instead of xterm's fixed values.
//
//   auto palette = ColorPalette::generated(base16, background, foreground,
//                                          /*keepBackgroundFirst=*/false);
//   QColor red = (*palette)[1];
#pragma once

#include <QColor>

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/termview/errors.h"
#include "client/termview/hash.h"

namespace client::termview {

// A colour in CIE L*a*b* (D65 white point).
struct Lab {
  double l = 0;
  double a = 0;
  double b = 0;

  static Lab fromColor(const QColor& color);
  static Lab lerp(const Lab& x, const Lab& y, double t);
  // An opaque sRGB colour; out-of-gamut channels are clamped.
  [[nodiscard]] QColor toColor() const;
};

class ColorPalette {
public:
  static constexpr std::size_t kSize = 256;

  // Fails with the argument error "ansiColors" unless `ansiColors` has exactly 16 entries.
  static std::expected<ColorPalette, ArgumentError> generated(std::span<const QColor> ansiColors,
                                                              QColor background, QColor foreground,
                                                              bool keepBackgroundFirst);

  [[nodiscard]] const QColor& background() const { return background_; }
  [[nodiscard]] const QColor& foreground() const { return foreground_; }
  [[nodiscard]] const std::vector<QColor>& colors() const { return *colors_; }
  // `index` must be 0 to 255.
  [[nodiscard]] const QColor& operator[](std::size_t index) const { return colors_->at(index); }

  bool operator==(const ColorPalette& other) const;
  [[nodiscard]] std::size_t hash() const;

private:
  ColorPalette(QColor background, QColor foreground, std::vector<QColor> colors);

  QColor background_;
  QColor foreground_;
  // Shared between copies: a palette never changes once built.
  std::shared_ptr<const std::vector<QColor>> colors_;
};

// The 256 entries: the 16 base colours as given, the colour cube, the grey ramp. Fails with the
// argument error "base" unless `base` has exactly 16 entries.
std::expected<std::vector<QColor>, ArgumentError> generate256Color(QColor background,
                                                                   std::span<const QColor> base,
                                                                   QColor foreground,
                                                                   bool keepBackgroundFirst);

std::size_t hashColor(const QColor& color);

} // namespace client::termview
