// Per-row draw batches of one terminal view: each row keeps its sprites until it is rebuilt; the
// painters read each row's sprites where it keeps them, and sealing builds the vertices of the
// solid rectangles for one triangle draw per group.
//
//   buffer.configure(rows, columns);
//   buffer.beginRow(5); buffer.text.add(entry, x, y, 0.5, 0xffffffff); buffer.endRow();
//   buffer.seal();   // then draw buffer.text.row(r) ... and buffer.backgroundVertices()
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <QGlyphRun>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

class QPainter;

#include "client/termview/atlas_texture.h"

namespace client::termview {

// The per-row bookkeeping that both kinds share: how many slots of each row are in use, the
// row being written, and from which row on the packed form is stale.
class RowSlots {
public:
  void beginRow(int row);
  void endRow();
  int count() const { return count_; }
  int rows() const { return rows_; }
  int capacity() const { return capacity_; }

protected:
  // Moves the rows' slots by `shift` rows (row r takes what row r + shift held; rows without a
  // source are left empty) with `move(to, from, count)` copying one row's slots.
  template <class Move> void shiftSlots(int shift, Move move);
  // Sizes the bookkeeping for a grid and marks every row stale; answers whether slot arrays
  // holding `storedSlots` slots must be made anew (too small, or more than four times too big).
  bool configureRows(int rows, int capacity, std::size_t storedSlots);
  // The next slot of the current row, taken.
  std::size_t takeSlot() {
    return static_cast<std::size_t>(currentRow_) * capacity_ + currentCount_++;
  }

  std::vector<std::int32_t> rowCounts_;
  int rows_ = 0;
  int capacity_ = 0;
  int count_ = 0;
  int currentRow_ = -1;
  int currentCount_ = 0;
  // Packing on demand moves it from a const accessor.
  mutable int firstStaleRow_ = 0;
};

class AtlasSprites : public RowSlots {
public:
  void configure(int rows, int capacity);
  // x and y place the source rectangle's top-left corner, in logical pixels; scale converts
  // texture pixels to logical pixels.
  void add(const AtlasEntry& entry, double x, double y, double scale, std::uint32_t color = 0);
  // Row r takes what row r + shift drew, `dy` logical pixels higher; rows without a source are
  // left empty for a rebuild.
  void shiftRows(int shift, double dy);
  // One row's sprites where they are kept: `count` sprites, four transform values, four source
  // values and a colour each, as in the packed form.
  struct RowView {
    const float* transforms = nullptr;
    const float* rects = nullptr;
    const std::uint32_t* colors = nullptr;
    int count = 0;
  };
  [[nodiscard]] RowView row(int row) const {
    const std::size_t from = static_cast<std::size_t>(row) * static_cast<std::size_t>(capacity_);
    return {transforms_.data() + 4 * from, rects_.data() + 4 * from, colors_.data() + from,
            rowCounts_[static_cast<std::size_t>(row)]};
  }

  // All rows' sprites back to back, packed when first read after a change: the painters read the
  // rows' own slots, and a grid of half a million cells would otherwise copy every sprite once
  // more per frame. Four values per sprite: (scale, 0, x, y), and (left, top, right, bottom) of
  // the source.
  std::span<const float> sealedTransforms() const;
  std::span<const float> sealedRects() const;
  std::span<const std::uint32_t> sealedColors() const;
  std::span<const std::int32_t> rowOffsets() const {
    pack();
    return rowOffsets_;
  }
  std::uint64_t rowDigest(int row, float top, std::uint64_t seed) const;
  // How many slots the slot arrays hold (for reuse checks).
  std::size_t slotStorage() const { return colors_.size(); }

private:
  void pack() const;

  std::vector<float> transforms_;
  std::vector<float> rects_;
  std::vector<std::uint32_t> colors_;
  mutable std::vector<float> sealedTransformBuffer_;
  mutable std::vector<float> sealedRectBuffer_;
  mutable std::vector<std::uint32_t> sealedColorBuffer_;
  mutable std::vector<std::int32_t> rowOffsets_;
};

// An indexed triangle list over the rectangles of one `RectSprites`: eight position floats and
// four colours per rectangle, six indices per rectangle. Views into the owner's arrays, valid
// until its next rebuild; `serial` changes with every rebuild.
struct VertexSet {
  std::span<const float> positions;
  std::span<const std::uint32_t> indices;
  std::span<const std::uint32_t> colors;
  std::uint64_t serial = 0;
};

class RectSprites : public RowSlots {
public:
  void configure(int rows, int capacity);
  void add(std::uint32_t color, double left, double top, double right, double bottom);
  void shiftRows(int shift, double dy);
  // None when there is no rectangle at all; the same set when no row changed.
  const std::optional<VertexSet>& buildVertices(const std::vector<std::uint32_t>& indices);

  const std::optional<VertexSet>& vertices() const { return vertices_; }
  std::uint64_t rowDigest(int row, float top, std::uint64_t seed) const;

private:
  std::vector<float> rects_;
  std::vector<std::uint32_t> colors_;
  std::vector<float> positions_;
  std::vector<std::uint32_t> vertexColors_;
  std::vector<std::int32_t> rowQuadOffsets_;
  std::optional<VertexSet> vertices_;
  std::uint64_t serial_ = 0;
};

// A run of text shaped as one, so that the font's ligatures apply, with each glyph then moved
// into the cell of the character it starts at; `glyphs` lie as the layout put them, relative to
// its top-left corner.
class CellGlyphs {
public:
  CellGlyphs(QString text, QList<QGlyphRun> glyphs)
      : text_(std::move(text)), glyphs_(std::move(glyphs)) {}
  const QString& text() const { return text_; }
  const QList<QGlyphRun>& glyphs() const { return glyphs_; }
  void draw(QPainter& painter, QPointF origin) const;

private:
  QString text_;
  QList<QGlyphRun> glyphs_;
};

// A run of text drawn directly, not through the atlas. Runs of the same text share their laid-out
// paragraph and, when there is one, its coverage rasterised at the atlas's pixel ratio, which is
// drawn tinted in `color`: only the part that covers anything, whose top-left lies `maskOrigin`
// device pixels from the paragraph's origin at `offset`.
struct ShapedRun {
  std::shared_ptr<const CellGlyphs> paragraph;
  QPointF offset;
  QRectF clip;
  std::shared_ptr<const QImage> mask;
  std::uint32_t color = 0xFFFFFFFF;
  QPoint maskOrigin;
};

class ShapedRunBuffer {
public:
  void configure(int rows);
  // Releases the row's previous runs.
  void beginRow(int row);
  void add(ShapedRun run);
  void endRow() { currentRow_ = -1; }
  void shiftRows(int shift, double dy);

  const std::vector<std::vector<ShapedRun>>& rowRuns() const { return rowRuns_; }
  std::uint64_t rowDigest(int row, float top, std::uint64_t seed) const;
  int count() const { return count_; }

private:
  std::vector<std::vector<ShapedRun>> rowRuns_;
  int count_ = 0;
  int currentRow_ = -1;
};

class SpriteBuffer {
public:
  AtlasSprites text;
  AtlasSprites wideText;
  AtlasSprites sprites;
  AtlasSprites emoji;
  RectSprites backgrounds;
  AtlasSprites underlines;
  RectSprites lines;
  ShapedRunBuffer shapedRuns;

  void configure(int rows, int columns);
  void beginRow(int row);
  void endRow();
  // After the viewport moved by `shift` rows of `rowHeight` logical pixels without the content
  // changing: row r draws what row r + shift drew, at its own place; the rows that came into
  // view are left empty for a rebuild.
  void shiftRows(int shift, double rowHeight);
  void seal();
  // What row `row` draws, as one value: rows of equal digests draw the same pixels relative to
  // their tops (`top` is the row's), so a scrolled frame can move a drawn row instead of drawing
  // it again. Images and the cursor are not part of it.
  std::uint64_t rowDigest(int row, float top) const;

  const std::optional<VertexSet>& backgroundVertices() const { return backgrounds.vertices(); }
  const std::optional<VertexSet>& lineVertices() const { return lines.vertices(); }
  // Shared by both vertex sets; 32-bit, so a set may hold more than 16,384 rectangles.
  const std::vector<std::uint32_t>& indices() const { return indices_; }
  void ensureIndices(std::size_t rectangles);

private:
  std::vector<std::uint32_t> indices_;
};

} // namespace client::termview
