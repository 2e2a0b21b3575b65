// References to cells and selections of a terminal.
//
//   GridRef ref = GridRef::at(terminal, {.row = 0, .col = 3});
//   ref.content();                    // "x"
//   terminal.selection(*terminal.selectAll());
//   terminal.formatSelection(*terminal.selection(), /*unwrap=*/true);
//
// Neither holds native memory. A GridRef belongs to the terminal object it was made from; two are
// equal only for the same terminal object and the same native reference.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vtbind/bindings/native_bindings.h"
#include "vtbind/impl/terminal/terminal_core.h"

namespace vtbind {

class Terminal;

class GridRef {
public:
  // The cell at `position` in `pointTag` space; a position outside the grid throws
  // InvalidValueException.
  static GridRef at(const Terminal& terminal, Position position,
                    PointTag pointTag = PointTag::active);

  GridRef(std::shared_ptr<detail::TerminalCore> terminal, RawGridRef raw)
      : raw_(raw), terminal_(std::move(terminal)) {}

  [[nodiscard]] std::uint64_t cell() const;
  [[nodiscard]] std::uint64_t row() const;
  [[nodiscard]] bool rowWrap() const;
  [[nodiscard]] CellWide wide() const;
  [[nodiscard]] bool isWide() const { return wide() == CellWide::wide; }
  [[nodiscard]] Style style() const;
  [[nodiscard]] std::vector<std::uint32_t> graphemes() const;
  [[nodiscard]] std::string content() const;
  // None when the cell has no hyperlink or its target is empty.
  [[nodiscard]] std::optional<std::string> hyperlinkUri() const;

  [[nodiscard]] const RawGridRef& raw() const { return raw_; }
  [[nodiscard]] bool belongsTo(const Terminal& terminal) const;
  [[nodiscard]] const std::shared_ptr<detail::TerminalCore>& terminalCore() const {
    return terminal_;
  }

  bool operator==(const GridRef& other) const {
    return terminal_ == other.terminal_ && raw_ == other.raw_;
  }
  [[nodiscard]] std::string toString() const {
    return "GridRef(" + std::to_string(raw_.x) + "," + std::to_string(raw_.y) + ")";
  }

private:
  [[nodiscard]] NativeBindings& b() const;

  RawGridRef raw_;
  std::shared_ptr<detail::TerminalCore> terminal_;
};

class Selection {
public:
  // Made only from native answers.
  static Selection fromRaw(std::shared_ptr<detail::TerminalCore> terminal, const RawSelection& raw);

  [[nodiscard]] const GridRef& start() const { return start_; }
  [[nodiscard]] const GridRef& end() const { return end_; }
  [[nodiscard]] bool rectangle() const { return rectangle_; }
  [[nodiscard]] RawSelection raw() const { return {start_.raw(), end_.raw(), rectangle_}; }

  // Whether the native library considers the two the same; `other` must belong to the terminal
  // of this selection's start (ArgumentError "other" otherwise).
  [[nodiscard]] bool equal(const Selection& other) const;
  // A new selection with its moving end one step on; this one is unchanged.
  [[nodiscard]] Selection adjust(SelectionAdjust adjust) const;

  bool operator==(const Selection&) const = default;
  [[nodiscard]] std::string toString() const {
    return "Selection(" + start_.toString() + " -> " + end_.toString() +
           (rectangle_ ? ", rectangle" : "") + ")";
  }

private:
  Selection(GridRef start, GridRef end, bool rectangle)
      : start_(std::move(start)), end_(std::move(end)), rectangle_(rectangle) {}

  GridRef start_;
  GridRef end_;
  bool rectangle_;
};

} // namespace vtbind

template <> struct std::hash<vtbind::GridRef> {
  std::size_t operator()(const vtbind::GridRef& r) const noexcept {
    std::size_t h = std::hash<const void*>{}(r.terminalCore().get());
    h = h * 31 + std::hash<std::uint64_t>{}(r.raw().node);
    return (h * 31 + r.raw().x) * 31 + r.raw().y;
  }
};
template <> struct std::hash<vtbind::Selection> {
  std::size_t operator()(const vtbind::Selection& s) const noexcept {
    std::size_t h = std::hash<vtbind::GridRef>{}(s.start());
    return (h * 31 + std::hash<vtbind::GridRef>{}(s.end())) * 31 + s.rectangle();
  }
};
