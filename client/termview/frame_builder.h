// Turns a terminal's render state into the per-row draw lists of a `SpriteBuffer`, rebuilding
// only the rows that changed: those the terminal reports dirty, those the view marks (preedit,
// blink phase, grid changes), or all of them when the terminal's colours changed.
//
//   TerminalFrameBuilder builder(atlas, spriteBuffer, paintState);
//   builder.configure(rows, cols);
//   auto built = builder.sync(terminal, preeditText, /*terminalChanged=*/true);   // per paint
//
// A glyph the atlas cannot hold is left out and its error answered after the whole frame was
// built, so one oversized glyph never blanks the rest of the screen. A failing native call
// throws a `vtbind::VtbindException`; the marks and dirty flags of rows not yet rebuilt are kept,
// so the next sync builds them again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QFont>
#include <QGlyphRun>
#include <QList>

class QTextLayout;

#include "client/termview/link_detection.h"
#include "client/termview/paint_state.h"
#include "client/termview/row_sprites.h"

namespace client::termview {

class RowDirtyTracker {
public:
  void markRow(int row);
  void markRange(int start, int end);
  void markAll();
  void resize(int rows);
  void clear();

  bool dirty() const { return dirty_; }
  bool marked(int row) const {
    return row >= 0 && row < static_cast<int>(marks_.size()) && marks_[row] != 0;
  }

private:
  std::vector<std::uint8_t> marks_;
  bool dirty_ = false;
};

namespace detail {
class RowBuilder;
}

class TerminalFrameBuilder {
public:
  TerminalFrameBuilder(Atlas& atlas, SpriteBuffer& spriteBuffer, TerminalPaintState& paintState);
  ~TerminalFrameBuilder();
  TerminalFrameBuilder(const TerminalFrameBuilder&) = delete;
  TerminalFrameBuilder& operator=(const TerminalFrameBuilder&) = delete;

  void configure(int rows, int cols);
  void markAllRowsDirty() { tracker_.markAll(); }
  // The rows whose look follows the blink phase: those that drew blinking text when last built,
  // and those not built yet.
  void markBlinkingRowsDirty();
  // Rows [start, end); rows outside the grid are ignored.
  void markRowsDirty(int start, int end) { tracker_.markRange(start, end); }
  void refreshCursorGlyph();

  // `terminalChanged`: the terminal was written to, scrolled, resized or replaced since the last
  // sync; only then is its render state read again.
  // Cells of `links` are drawn with the link styles; whoever changes the snapshot marks the rows
  // of the old and the new one dirty.
  // `onlyViewportMoved`: nothing but the viewport's place in the scrollback changed since the
  // last sync. The rows still in view then keep what they draw, moved to their new places, and
  // only the rows that came into view (and the marked ones) are built.
  std::expected<void, AtlasFull> sync(const vtbind::Terminal& terminal, const QString& preeditText,
                                      bool terminalChanged, const LinkSnapshot& links = {},
                                      bool onlyViewportMoved = false);

  const RowDirtyTracker& tracker() const { return tracker_; }
  // The rows the last build rebuilt, for tests and benchmarks.
  const std::vector<int>& rebuiltRows() const { return rebuiltRows_; }
  // By how many rows the last sync moved what the rows draw (row r took row r + shift's), 0 when
  // it moved none.
  [[nodiscard]] int movedRows() const { return movedRows_; }

private:
  void build(vtbind::DirtyState level, bool markedOnly = false);
  void buildRows(vtbind::DirtyState level, bool markedOnly);
  // Moves the rows by the viewport's move since the last build, when that is all that changed;
  // answers whether it did.
  bool moveRows(std::uint64_t offset);

  Atlas& atlas_;
  SpriteBuffer& spriteBuffer_;
  TerminalPaintState& paintState_;
  // Freed in reverse: the iterators before the render state.
  vtbind::RenderState renderState_;
  vtbind::RowIterator rowIterator_;
  vtbind::CellIterator cellIterator_;
  RowDirtyTracker tracker_;
  CellContentResolver resolver_;
  std::unique_ptr<detail::RowBuilder> rowBuilder_;
  CursorFrameBuilder cursorBuilder_;
  std::vector<int> rebuiltRows_;
  // Per row: whether it drew blinking text when last built (1 until then).
  std::vector<std::uint8_t> blinking_;
  int movedRows_ = 0;
  // The viewport's offset in the scrollback when the rows were last built; none when unknown.
  std::optional<std::uint64_t> builtOffset_;
  // The atlas generation the sprite buffer's entries come from.
  std::uint64_t atlasGeneration_ = 0;
};

// The font of shaped runs and of the view's plain text: the theme's family and fallbacks.
QFont terminalTextFont(const TerminalTheme& theme, bool bold, bool italic);

// The glyphs of a one-line layout, each moved into the cell of the character it starts at (cell
// i begins at i x `cellWidth`), at the same place within that cell. The font's advance and the
// cell's width differ by a fraction of a pixel (7.8 against 8 at 13 pixels), which the glyphs of
// a run a hundred characters long would add up to cells.
QList<QGlyphRun> glyphsInCells(const QTextLayout& layout, double cellWidth);

} // namespace client::termview
