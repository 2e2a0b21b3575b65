/*
 * Builds a 256-colour terminal palette from 16 base colours plus a background and a foreground,
 * and wraps it in a value type that can be compared and hashed. The derived colours are blended in
 * CIE Lab, so each corner colour goes from sRGB through linear light and XYZ to Lab, is
 * interpolated there, and takes the inverse path back to 8-bit channels. A base list of the wrong
 * length comes back as an error value before anything is computed.
 */
#include "client/termview/palette.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace client::termview {
namespace {

// Reference white that X, Y and Z are divided by. Each is the sum of its matrix row in `fromColor`
// (0.4124564 + 0.3575761 + 0.1804375 = 0.95047), so pure white gives ratios of 1 and lands on l =
// 100, a = b = 0.
constexpr double kXn = 0.95047;
constexpr double kYn = 1.0;
constexpr double kZn = 1.08883;
constexpr double kEpsilon = 0.008856;
constexpr double kLabKappa = 7.787;
constexpr double kOffset = 16.0 / 116.0;

double linearise(double c) {
  return c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92;
}

double gammaEncode(double v) {
  return v > 0.0031308 ? 1.055 * std::pow(v, 1 / 2.4) - 0.055 : 12.92 * v;
}

double labF(double t) {
  return t > kEpsilon ? std::cbrt(t) : kLabKappa * t + kOffset;
}

// Tests the cube against the same threshold `labF` applies to its input, so both directions switch
// branch at the same point.
double labFInverse(double f) {
  const double cube = f * f * f;
  return cube > kEpsilon ? cube : (f - kOffset) / kLabKappa;
}

// Blended Lab colours can fall outside sRGB, so the value is clamped before scaling; 0.5 becomes
// 127.5 and rounds to 128.
int toChannel(double v) {
  return static_cast<int>(std::round(std::clamp(v, 0.0, 1.0) * 255.0));
}

ArgumentError wrongLength(std::string name, std::size_t length) {
  return {std::move(name), "must contain exactly 16 colors", std::to_string(length)};
}

} // namespace

// Alpha is not carried into Lab, so a colour that makes the round trip comes back opaque.
Lab Lab::fromColor(const QColor& color) {
  const QColor rgb = color.toRgb();
  const double r = linearise(rgb.red() / 255.0);
  const double g = linearise(rgb.green() / 255.0);
  const double b = linearise(rgb.blue() / 255.0);
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / kXn;
  const double y = (0.2126729 * r + 0.7151522 * g + 0.072175 * b) / kYn;
  const double z = (0.0193339 * r + 0.119192 * g + 0.9503041 * b) / kZn;
  const double fx = labF(x);
  const double fy = labF(y);
  const double fz = labF(z);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

Lab Lab::lerp(const Lab& x, const Lab& y, double t) {
  return {x.l + t * (y.l - x.l), x.a + t * (y.a - x.a), x.b + t * (y.b - x.b)};
}

QColor Lab::toColor() const {
  const double fy = (l + 16) / 116;
  const double fx = a / 500 + fy;
  const double fz = fy - b / 200;
  const double x = labFInverse(fx) * kXn;
  const double y = labFInverse(fy) * kYn;
  const double z = labFInverse(fz) * kZn;
  const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  const double g = -0.969266 * x + 1.8760108 * y + 0.041556 * z;
  const double bl = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  return QColor::fromRgb(toChannel(gammaEncode(r)), toChannel(gammaEncode(g)),
                         toChannel(gammaEncode(bl)));
}

std::expected<std::vector<QColor>, ArgumentError> generate256Color(QColor background,
                                                                   std::span<const QColor> base,
                                                                   QColor foreground,
                                                                   bool keepBackgroundFirst) {
  if (base.size() != 16) {
    return std::unexpected(wrongLength("base", base.size()));
  }
  // Corner index is i + 2j + 4k with each axis at 0 or 1. The background and foreground take the
  // places of base[0] and base[7], which still appear unchanged in entries 0 to 15.
  std::array<Lab, 8> corners = {Lab::fromColor(background), Lab::fromColor(base[1]),
                                Lab::fromColor(base[2]),    Lab::fromColor(base[3]),
                                Lab::fromColor(base[4]),    Lab::fromColor(base[5]),
                                Lab::fromColor(base[6]),    Lab::fromColor(foreground)};
  // With a foreground darker than the background, the ends are swapped so that the cube and the
  // ramp still run from dark to light, unless the caller wants the background first.
  if (corners[7].l < corners[0].l && !keepBackgroundFirst) {
    std::swap(corners[0], corners[7]);
  }
  std::vector<QColor> colors(ColorPalette::kSize, QColor::fromRgb(0, 0, 0));
  std::copy(base.begin(), base.end(), colors.begin());
  for (int i = 0; i < 6; ++i) {
    const double s = i / 5.0;
    const Lab c0 = Lab::lerp(corners[0], corners[1], s);
    const Lab c1 = Lab::lerp(corners[2], corners[3], s);
    const Lab c2 = Lab::lerp(corners[4], corners[5], s);
    const Lab c3 = Lab::lerp(corners[6], corners[7], s);
    for (int j = 0; j < 6; ++j) {
      const double t = j / 5.0;
      const Lab c4 = Lab::lerp(c0, c1, t);
      const Lab c5 = Lab::lerp(c2, c3, t);
      for (int k = 0; k < 6; ++k) {
        // i = 1, j = 2, k = 3 fills entry 16 + 36 + 12 + 3 = 67; the cube spans 16 to 231.
        colors[16 + 36 * i + 6 * j + k] = Lab::lerp(c4, c5, k / 5.0).toColor();
      }
    }
  }
  // Dividing by 25 leaves out both ends, which the cube already holds at 16 and 231. Entries 232
  // to 255 are filled, so `kSize` must be at least 256.
  for (int n = 1; n <= 24; ++n) {
    colors[231 + n] = Lab::lerp(corners[0], corners[7], n / 25.0).toColor();
  }
  return colors;
}

ColorPalette::ColorPalette(QColor background, QColor foreground, std::vector<QColor> colors)
    : background_(background), foreground_(foreground),
      colors_(std::make_shared<const std::vector<QColor>>(std::move(colors))) {}

std::expected<ColorPalette, ArgumentError>
ColorPalette::generated(std::span<const QColor> ansiColors, QColor background, QColor foreground,
                        bool keepBackgroundFirst) {
  // Checked here as well as in `generate256Color` so that the error names this function's own
  // parameter.
  if (ansiColors.size() != 16) {
    return std::unexpected(wrongLength("ansiColors", ansiColors.size()));
  }
  auto colors = generate256Color(background, ansiColors, foreground, keepBackgroundFirst);
  if (!colors) {
    return std::unexpected(colors.error());
  }
  return ColorPalette(background, foreground, std::move(*colors));
}

// Copies of a palette share one immutable list, so the pointer test spares them the
// element-by-element comparison.
bool ColorPalette::operator==(const ColorPalette& other) const {
  return background_ == other.background_ && foreground_ == other.foreground_ &&
         (colors_ == other.colors_ || *colors_ == *other.colors_);
}

std::size_t hashColor(const QColor& color) {
  return std::hash<unsigned>{}(color.rgba());
}

// Hashes the list's contents, not its pointer, so equal palettes built separately hash alike, as
// `operator==` requires.
std::size_t ColorPalette::hash() const {
  std::size_t list = 0;
  for (const QColor& c : *colors_) {
    list = hashCombine(list, hashColor(c));
  }
  return hashCombine(hashCombine(hashColor(background_), hashColor(foreground_)), list);
}

} // namespace client::termview
