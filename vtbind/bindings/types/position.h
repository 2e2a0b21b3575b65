// A cell coordinate of the view: row and column, both counted from 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vtbind {

struct Position {
  std::int64_t row = 0;
  std::int64_t col = 0;

  bool operator==(const Position&) const = default;
  [[nodiscard]] Position copyWith(std::optional<std::int64_t> newRow = std::nullopt,
                                  std::optional<std::int64_t> newCol = std::nullopt) const {
    return {newRow.value_or(row), newCol.value_or(col)};
  }
  [[nodiscard]] std::string toString() const {
    return "Position(row: " + std::to_string(row) + ", col: " + std::to_string(col) + ")";
  }
};

// The coordinate space of a point: the active screen area, or the rows now shown.
enum class PointTag : std::uint32_t { active = 0, viewport = 1 };

} // namespace vtbind

template <> struct std::hash<vtbind::Position> {
  std::size_t operator()(const vtbind::Position& p) const noexcept {
    return std::hash<std::int64_t>{}(p.row) * 31 + std::hash<std::int64_t>{}(p.col);
  }
};
