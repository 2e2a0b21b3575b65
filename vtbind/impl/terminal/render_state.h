// The per-frame read of a terminal: a render state, its rows and the cells of one row.
//
//   RenderState state; RowIterator rows; CellIterator cells;   // made once
//   state.update(terminal);                                     // then per frame
//   rows.reset(state);
//   while (rows.next()) {
//     if (!rows.dirty()) continue;
//     cells.reset(rows);
//     while (cells.next()) draw(cells.content(), *cells.style());
//     rows.dirty(false);
//   }
//   state.dirty(DirtyState::clean);
//
// The iterators are re-bound with `reset`, so painting makes no native objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vtbind/bindings/native_bindings.h"
#include "vtbind/impl/release.h"

namespace vtbind {

class Terminal;
class RowIterator;

class RenderState {
public:
  RenderState();
  RenderState(const RenderState&) = delete;
  RenderState& operator=(const RenderState&) = delete;

  // Copies what the terminal shows now; returns (and keeps) what changed.
  DirtyState update(const Terminal& terminal);
  [[nodiscard]] DirtyState dirty() const { return dirty_; }
  void dirty(DirtyState value);
  [[nodiscard]] std::uint16_t cols() const { return cols_; }
  [[nodiscard]] std::uint16_t rows() const { return rows_; }
  [[nodiscard]] Cursor cursor() const;
  [[nodiscard]] TerminalColors colors() const;
  void dispose() { release_.run(); }
  [[nodiscard]] Handle handle() const { return handle_; }

private:
  NativeBindings* bindings_;
  Handle handle_;
  DirtyState dirty_ = DirtyState::clean;
  std::uint16_t cols_ = 0;
  std::uint16_t rows_ = 0;
  Release release_;
};

class RowIterator {
public:
  RowIterator();
  RowIterator(const RowIterator&) = delete;
  RowIterator& operator=(const RowIterator&) = delete;

  // Before the first row of the state as of its last update.
  void reset(const RenderState& state);
  bool next();
  [[nodiscard]] std::int64_t index() const { return index_; }
  [[nodiscard]] bool dirty() const;
  void dirty(bool value);
  void dispose() { release_.run(); }
  [[nodiscard]] Handle handle() const { return handle_; }

private:
  NativeBindings* bindings_;
  Handle handle_;
  std::int64_t index_ = -1;
  Release release_;
};

class CellIterator {
public:
  CellIterator();
  CellIterator(const CellIterator&) = delete;
  CellIterator& operator=(const CellIterator&) = delete;

  // Before the first cell of the row `rows` stands on; the style cache is invalidated.
  void reset(const RowIterator& rows);
  bool next();

  [[nodiscard]] std::uint64_t rawCell() const { return rawCell_; }
  [[nodiscard]] std::uint32_t graphemeLength() const { return graphemeLength_; }
  [[nodiscard]] std::uint32_t codepoint() const { return codepoint_; }
  [[nodiscard]] std::int32_t styleId() const { return styleId_; }
  [[nodiscard]] CellWide wide() const { return wide_; }
  [[nodiscard]] std::int64_t column() const { return column_; }

  [[nodiscard]] std::string content() const;
  // From the cache while the style id stays the same: consecutive cells share one object.
  [[nodiscard]] std::shared_ptr<const Style> style();
  [[nodiscard]] bool hasStyling() const;
  [[nodiscard]] bool isSelected() const;
  // Opaque ARGB, or none when the cell has no background of its own.
  [[nodiscard]] std::optional<std::uint32_t> backgroundArgb() const;
  void dispose() { release_.run(); }

private:
  NativeBindings* bindings_;
  Handle handle_;
  std::uint64_t rawCell_ = 0;
  std::uint32_t graphemeLength_ = 0;
  std::uint32_t codepoint_ = 0;
  std::int32_t styleId_ = -1;
  std::int32_t cachedStyleId_ = -1;
  std::shared_ptr<const Style> cachedStyle_ = std::make_shared<const Style>();
  CellWide wide_ = CellWide::narrow;
  std::int64_t column_ = -1;
  Release release_;
};

} // namespace vtbind
