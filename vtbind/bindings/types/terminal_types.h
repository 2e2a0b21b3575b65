// The terminal's option and query selectors, screens, scrollbar and the answers its callbacks
// give to the native side.
#pragma once

#include <cstdint>
#include <vector>

#include "vtbind/bindings/result.h"

namespace vtbind {

// What ghostty_terminal_set sets.
enum class TerminalOption : std::uint32_t {
  writePty = 1,
  bell = 2,
  enquiry = 3,
  titleChanged = 5,
  size = 6,
  colorScheme = 7,
  deviceAttributes = 8,
  colorForeground = 11,
  colorBackground = 12,
  colorCursor = 13,
  colorPalette = 14,
  kittyImageStorageLimit = 15,
  apcMaxBytes = 19,
  selection = 21,
  defaultCursorStyle = 22,
  defaultCursorBlink = 23,
  glyphProtocol = 24,
  pwdChanged = 25,
};

// What ghostty_terminal_get reads.
enum class TerminalData : std::uint32_t {
  activeScreen = 6,
  scrollbar = 9,
  pwd = 13,
  scrollbackRows = 15,
  colorCursor = 20,
  kittyGraphics = 30,
  selection = 31,
  viewportActive = 32,
};

enum class TerminalScreen : std::int32_t { primary = 0, alternate = 1 };
template <> struct EnumInfo<TerminalScreen> {
  static constexpr std::string_view name = "TerminalScreen";
  static constexpr std::array values = {TerminalScreen::primary, TerminalScreen::alternate};
};

// The viewport's place in the scrollable rows; at the bottom offset == total - length.
struct Scrollbar {
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const Scrollbar&) const = default;
};

enum class TerminalScrollViewportTag : std::uint32_t { top = 0, bottom = 1, delta = 2, row = 3 };

enum class ColorScheme : std::uint32_t { light = 0, dark = 1 };

// The answer to a size question: the grid, and one cell in device pixels.
struct TerminalSizeInfo {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t cellWidth = 0;
  std::int64_t cellHeight = 0;
};

struct DeviceAttributesPrimary {
  std::int64_t conformanceLevel = 0;
  std::vector<std::int64_t> features;
};
struct DeviceAttributesSecondary {
  std::int64_t deviceType = 0;
  std::int64_t firmwareVersion = 0;
  std::int64_t romCartridge = 0;
};
struct DeviceAttributesTertiary {
  std::int64_t unitId = 0;
};
struct DeviceAttributesResponse {
  DeviceAttributesPrimary primary;
  DeviceAttributesSecondary secondary;
  DeviceAttributesTertiary tertiary;
};

// A decoded PNG: RGBA bytes, row by row.
struct DecodedImage {
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
};

} // namespace vtbind
