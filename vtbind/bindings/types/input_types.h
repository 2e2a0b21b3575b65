// The vocabulary of input events: keys, mouse, selection gestures, focus and size reports.
#pragma once

#include <array>
#include <cstdint>

namespace vtbind {

// The modifier word shared by key and mouse events.
namespace mods {
inline constexpr std::uint16_t shift = 0x1;
inline constexpr std::uint16_t control = 0x2;
inline constexpr std::uint16_t alt = 0x4;
inline constexpr std::uint16_t meta = 0x8;
} // namespace mods

enum class KeyAction : std::uint32_t { release = 0, press = 1, repeat = 2 };

// The native library's physical keys; each value's number is its position in the list.
// (`delete_` stands for the key named delete.)
enum class Key : std::uint32_t {
#include "vtbind/bindings/types/key_list.inc"
};

enum class MouseAction : std::uint32_t { press = 0, release = 1, motion = 2 };

// The native library's mouse buttons; this system uses left, four and five (the wheel).
enum class MouseButton : std::uint32_t {
  none = 0,
  left = 1,
  right = 2,
  middle = 3,
  four = 4,
  five = 5,
};

enum class MouseTrackingMode { none = 0, x10 = 1, normal = 2, button = 3, any = 4 };

// Surface geometry for the mouse encoder, all in device pixels.
struct MouseEncoderSize {
  std::uint32_t screenWidth = 0;
  std::uint32_t screenHeight = 0;
  std::uint32_t cellWidth = 0;
  std::uint32_t cellHeight = 0;
  std::uint32_t paddingTop = 0;
  std::uint32_t paddingBottom = 0;
  std::uint32_t paddingLeft = 0;
  std::uint32_t paddingRight = 0;
  bool operator==(const MouseEncoderSize&) const = default;
};

enum class FocusEvent : std::uint32_t { gained = 0, lost = 1 };

enum class SizeReportStyle : std::uint32_t { mode2048 = 0 };

enum class SelectionGestureEventType : std::uint32_t {
  press = 0,
  release = 1,
  drag = 2,
  autoscrollTick = 3,
};

enum class SelectionGestureEventOption : std::uint32_t {
  ref = 0,
  position = 1,
  repeatDistance = 2,
  timeNs = 3,
  repeatIntervalNs = 4,
  wordBoundaryCodepoints = 5,
  behaviors = 6,
  rectangle = 7,
  geometry = 8,
  viewport = 9,
};

enum class SelectionGestureBehavior : std::uint32_t { cell = 0, word = 1, line = 2 };

// The selection unit for the first, second and third press of a series.
using SelectionGestureBehaviors = std::array<SelectionGestureBehavior, 3>;

// Column count, cell width, a third value this system leaves 0, grid height (logical pixels).
struct SelectionGestureGeometry {
  std::int64_t columns = 0;
  std::int64_t cellWidth = 0;
  double third = 0.0;
  std::int64_t gridHeight = 0;
  bool operator==(const SelectionGestureGeometry&) const = default;
};

} // namespace vtbind
