// Grid references and selections as they cross the C interface: opaque to this system, only
// passed back, compared and printed.
#pragma once

#include <cstdint>

namespace vtbind {

struct RawGridRef {
  std::uint64_t node = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const RawGridRef&) const = default;
};

struct RawSelection {
  RawGridRef start;
  RawGridRef end;
  bool rectangle = false;
  bool operator==(const RawSelection&) const = default;
};

// The one-step moves of a selection's moving end that this system uses.
enum class SelectionAdjust : std::uint32_t { left = 0, right = 1, up = 2, down = 3 };

} // namespace vtbind
