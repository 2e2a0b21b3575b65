// Kitty graphics values as read for drawing.
#pragma once

#include <cstdint>

#include "vtbind/bindings/result.h"

namespace vtbind {

enum class KittyImageFormat : std::uint32_t { rgb = 0, rgba = 1, png = 2, grayAlpha = 3, gray = 4 };
template <> struct EnumInfo<KittyImageFormat> {
  static constexpr std::string_view name = "KittyImageFormat";
  static constexpr std::array values = {KittyImageFormat::rgb, KittyImageFormat::rgba,
                                        KittyImageFormat::png, KittyImageFormat::grayAlpha,
                                        KittyImageFormat::gray};
};

enum class KittyImageCompression : std::uint32_t { none = 0, zlibDeflate = 1 };
template <> struct EnumInfo<KittyImageCompression> {
  static constexpr std::string_view name = "KittyImageCompression";
  static constexpr std::array values = {KittyImageCompression::none,
                                        KittyImageCompression::zlibDeflate};
};

// Where and how large to draw a placement on the current viewport. The empty value (all zero,
// not visible) stands for a placement that cannot be drawn now.
struct RenderInfo {
  std::uint32_t pixelWidth = 0;
  std::uint32_t pixelHeight = 0;
  std::int32_t viewportCol = 0;
  std::int32_t viewportRow = 0;
  bool viewportVisible = false;
  std::uint32_t sourceX = 0;
  std::uint32_t sourceY = 0;
  std::uint32_t sourceWidth = 0;
  std::uint32_t sourceHeight = 0;
  bool operator==(const RenderInfo&) const = default;
};

struct Placement {
  std::uint32_t imageId = 0;
  std::uint32_t xOffset = 0;
  std::uint32_t yOffset = 0;
  std::int32_t z = 0;
  RenderInfo renderInfo;
  bool operator==(const Placement&) const = default;
};

// Everything a placement iterator reports about its current placement.
struct PlacementValues {
  std::uint32_t imageId = 0;
  std::uint32_t placementId = 0;
  bool isVirtual = false;
  std::uint32_t xOffset = 0;
  std::uint32_t yOffset = 0;
  std::uint32_t sourceX = 0;
  std::uint32_t sourceY = 0;
  std::uint32_t sourceWidth = 0;
  std::uint32_t sourceHeight = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::int32_t z = 0;
};

} // namespace vtbind
