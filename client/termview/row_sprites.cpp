/*
 * Keeps a terminal grid's drawing in fixed-size row slots, so a changed row is rewritten alone and
 * a scrolled row is copied instead of rebuilt. SpriteBuffer passes its calls on to eight groups:
 * configure empties the grid, beginRow, the adds and endRow fill one row, and seal turns the solid
 * rectangles into vertices. In the slot-based groups, beginRow and shifts lower a shared stale
 * mark, from which pack and buildVertices resume, keeping the output of earlier rows. Shaped runs
 * live in one vector per row and have no packed form.
 */
#include "client/termview/row_sprites.h"

#include <algorithm>
#include <bit>

#include <QPainter>

namespace client::termview {

namespace {

// Row digests, compared for equality only: one multiply per 64-bit word (the rotate-xor-multiply
// step of Rust's FxHash), two floats to a word. Y values enter relative to the row's top, so a
// row drawn lower or higher with the same content digests the same.
std::uint64_t digestMix(std::uint64_t seed, std::uint64_t value) {
  // The rotation makes the result depend on the order of the words, so a row's values must be
  // mixed in one fixed order.
  return (std::rotl(seed, 5) ^ value) * 0x517cc1b727220a95ULL;
}

std::uint64_t digestFloats(std::uint64_t seed, float a, float b) {
  // Bit patterns are mixed, not numeric values: 0.0 and -0.0 compare equal as floats but give
  // different digests.
  return digestMix(seed, (std::uint64_t{std::bit_cast<std::uint32_t>(a)} << 32) |
                             std::bit_cast<std::uint32_t>(b));
}

std::uint64_t digestDouble(std::uint64_t seed, double value) {
  return digestMix(seed, std::bit_cast<std::uint64_t>(value));
}

} // namespace

bool RowSlots::configureRows(int rows, int capacity, std::size_t storedSlots) {
  rows_ = rows;
  capacity_ = capacity;
  const auto rowCount = static_cast<std::size_t>(rows);
  // The vector may stay longer than the grid, so loops over it must stop at rows_, not at its
  // size.
  if (rowCounts_.size() < rowCount || rowCounts_.size() > 4 * rowCount) {
    rowCounts_.assign(rowCount, 0);
  } else {
    std::fill_n(rowCounts_.begin(), rows, 0);
  }
  count_ = 0;
  currentRow_ = -1;
  currentCount_ = 0;
  firstStaleRow_ = 0;
  // Storage is replaced only when it is too small or more than four times too large, so steady
  // frames allocate nothing.
  const std::size_t needed = rowCount * static_cast<std::size_t>(capacity);
  // A grid of 24 rows with 81 slots needs 1944, so storage of 1944 to 7776 slots is kept. Old
  // sprites then remain in the arrays, unread because the row counts are zero.
  return storedSlots < needed || storedSlots > 4 * needed;
}

template <class Move> void RowSlots::shiftSlots(int shift, Move move) {
  if (shift == 0) {
    return;
  }
  // In the direction that reads every source row before it is overwritten.
  auto step = [&](int row) {
    const int from = row + shift;
    const int n = from >= 0 && from < rows_ ? rowCounts_[from] : 0;
    if (n > 0) {
      move(static_cast<std::size_t>(row) * capacity_, static_cast<std::size_t>(from) * capacity_,
           static_cast<std::size_t>(n));
    }
    rowCounts_[row] = n;
  };
  // With shift 2 in a five-row grid, rows 0, 1 and 2 take rows 2, 3 and 4, and rows 3 and 4 end
  // with count 0. The counts move in the same pass, so they depend on this direction as much as
  // the slots do.
  if (shift > 0) {
    for (int row = 0; row < rows_; ++row) {
      step(row);
    }
  } else {
    for (int row = rows_ - 1; row >= 0; --row) {
      step(row);
    }
  }
  // Rows shifted out of the grid took their sprites with them, so the total is summed afresh.
  count_ = 0;
  for (int row = 0; row < rows_; ++row) {
    count_ += rowCounts_[row];
  }
  firstStaleRow_ = 0;
}

// The row's old count stays in rowCounts_ until endRow, while new sprites already overwrite its
// slots from the first one. Read packed data or vertices only after endRow, which does not mark
// the row stale again.
void RowSlots::beginRow(int row) {
  currentRow_ = row;
  currentCount_ = 0;
  firstStaleRow_ = std::min(firstStaleRow_, row);
}

void RowSlots::endRow() {
  // Only the difference enters the total: a row going from 10 sprites to 7 lowers count_ by 3.
  // This needs a preceding beginRow, since currentRow_ is -1 otherwise.
  count_ += currentCount_ - rowCounts_[currentRow_];
  rowCounts_[currentRow_] = currentCount_;
  currentRow_ = -1;
}

void AtlasSprites::configure(int rows, int capacity) {
  // colors_ holds one element per slot and is resized together with the other two arrays, so its
  // size speaks for all three.
  if (configureRows(rows, capacity, colors_.size())) {
    const auto slotCount = static_cast<std::size_t>(rows) * static_cast<std::size_t>(capacity);
    transforms_.assign(4 * slotCount, 0);
    rects_.assign(4 * slotCount, 0);
    colors_.assign(slotCount, 0);
  }
}

void AtlasSprites::add(const AtlasEntry& entry, double x, double y, double scale,
                       std::uint32_t color) {
  // Slots are laid out row by row, capacity_ apart: with capacity 81, the third sprite of row 2
  // gets slot 164. A row may take at most capacity_ slots, as the next one belongs to the
  // following row.
  const std::size_t slot = takeSlot();
  float* transform = &transforms_[4 * slot];
  transform[0] = static_cast<float>(scale);
  transform[1] = 0;
  transform[2] = static_cast<float>(x);
  transform[3] = static_cast<float>(y);
  float* rect = &rects_[4 * slot];
  rect[0] = static_cast<float>(entry.left);
  rect[1] = static_cast<float>(entry.top);
  rect[2] = static_cast<float>(entry.right);
  rect[3] = static_cast<float>(entry.bottom);
  colors_[slot] = color;
}

void AtlasSprites::shiftRows(int shift, double dy) {
  const auto up = static_cast<float>(dy);
  shiftSlots(shift, [&](std::size_t to, std::size_t from, std::size_t n) {
    std::copy_n(transforms_.data() + 4 * from, 4 * n, transforms_.data() + 4 * to);
    std::copy_n(rects_.data() + 4 * from, 4 * n, rects_.data() + 4 * to);
    std::copy_n(colors_.data() + from, n, colors_.data() + to);
    for (std::size_t slot = to; slot < to + n; ++slot) {
      // Only y changes; the source rectangles refer to the atlas and move along untouched. With
      // 20-pixel rows and shift 2, a sprite at y 100 in row 5 lands in row 3 at y 60.
      transforms_[4 * slot + 3] -= up;
    }
  });
}

void AtlasSprites::pack() const {
  if (firstStaleRow_ >= rows_) {
    return;
  }
  int start = firstStaleRow_;
  const auto values = 4 * static_cast<std::size_t>(count_);
  if (count_ > 0 &&
      (sealedTransformBuffer_.size() < values || sealedTransformBuffer_.size() > 4 * values)) {
    // Reassigning wipes the rows packed earlier, so packing has to restart at row 0. The three
    // buffers are sized together, which lets the transform buffer's size decide for all.
    sealedTransformBuffer_.assign(values, 0);
    sealedRectBuffer_.assign(values, 0);
    sealedColorBuffer_.assign(count_, 0);
    start = 0;
  }
  if (rowOffsets_.size() < static_cast<std::size_t>(rows_) + 1) {
    rowOffsets_.assign(rows_ + 1, 0);
    start = 0;
  }
  // The offset of the first stale row is still right, because it depends only on the counts of the
  // rows before it.
  std::int32_t k = rowOffsets_[start];
  for (int r = start; r < rows_; ++r) {
    rowOffsets_[r] = k;
    const std::size_t from = static_cast<std::size_t>(r) * capacity_;
    const int n = rowCounts_[r];
    std::copy_n(transforms_.data() + 4 * from, 4 * n, sealedTransformBuffer_.data() + 4 * k);
    std::copy_n(rects_.data() + 4 * from, 4 * n, sealedRectBuffer_.data() + 4 * k);
    std::copy_n(colors_.data() + from, n, sealedColorBuffer_.data() + k);
    k += n;
  }
  // The extra entry closes the last row, so row r spans rowOffsets_[r] up to rowOffsets_[r + 1].
  rowOffsets_[rows_] = k;
  firstStaleRow_ = rows_;
}

std::uint64_t AtlasSprites::rowDigest(int row, float top, std::uint64_t seed) const {
  const int n = rowCounts_[row];
  seed = digestMix(seed, static_cast<std::uint64_t>(n));
  const std::size_t from = static_cast<std::size_t>(row) * capacity_;
  // Four chains, one word of each sprite to each: a row of a large grid holds a thousand
  // sprites, and one chain would wait on its multiply at every word.
  std::uint64_t lanes[4] = {seed, 1, 2, 3};
  // Seven floats and the colour fill exactly four 64-bit words per sprite. The second transform
  // value is left out because add always stores 0 there.
  for (std::size_t slot = from; slot < from + n; ++slot) {
    const float* t = &transforms_[4 * slot];
    const float* r = &rects_[4 * slot];
    lanes[0] = digestFloats(lanes[0], t[0], t[2]);
    lanes[1] = digestFloats(lanes[1], t[3] - top, r[0]);
    lanes[2] = digestFloats(lanes[2], r[1], r[2]);
    lanes[3] = digestMix(lanes[3],
                         (std::uint64_t{std::bit_cast<std::uint32_t>(r[3])} << 32) | colors_[slot]);
  }
  return digestMix(digestMix(digestMix(lanes[0], lanes[1]), lanes[2]), lanes[3]);
}

std::span<const float> AtlasSprites::sealedTransforms() const {
  pack();
  // The buffer may be up to four times longer than its contents, so the span is cut to the sprites
  // in use.
  return std::span(sealedTransformBuffer_)
      .first(std::min<std::size_t>(4 * static_cast<std::size_t>(count_),
                                   sealedTransformBuffer_.size()));
}

std::span<const float> AtlasSprites::sealedRects() const {
  pack();
  return std::span(sealedRectBuffer_)
      .first(std::min<std::size_t>(4 * static_cast<std::size_t>(count_), sealedRectBuffer_.size()));
}

std::span<const std::uint32_t> AtlasSprites::sealedColors() const {
  pack();
  return std::span(sealedColorBuffer_)
      .first(std::min<std::size_t>(static_cast<std::size_t>(count_), sealedColorBuffer_.size()));
}

void RectSprites::configure(int rows, int capacity) {
  if (configureRows(rows, capacity, colors_.size())) {
    const auto slotCount = static_cast<std::size_t>(rows) * static_cast<std::size_t>(capacity);
    rects_.assign(4 * slotCount, 0);
    colors_.assign(slotCount, 0);
  }
  // The old set describes rectangles that are gone. For a grid of zero rows buildVertices returns
  // early, so only this reset makes it report none.
  vertices_.reset();
}

void RectSprites::add(std::uint32_t color, double left, double top, double right, double bottom) {
  const std::size_t slot = takeSlot();
  float* rect = &rects_[4 * slot];
  rect[0] = static_cast<float>(left);
  rect[1] = static_cast<float>(top);
  rect[2] = static_cast<float>(right);
  rect[3] = static_cast<float>(bottom);
  colors_[slot] = color;
}

void RectSprites::shiftRows(int shift, double dy) {
  const auto up = static_cast<float>(dy);
  shiftSlots(shift, [&](std::size_t to, std::size_t from, std::size_t n) {
    std::copy_n(rects_.data() + 4 * from, 4 * n, rects_.data() + 4 * to);
    std::copy_n(colors_.data() + from, n, colors_.data() + to);
    for (std::size_t slot = to; slot < to + n; ++slot) {
      // Top and bottom move by the same amount, which keeps the rectangle's height.
      rects_[4 * slot + 1] -= up;
      rects_[4 * slot + 3] -= up;
    }
  });
}

std::uint64_t RectSprites::rowDigest(int row, float top, std::uint64_t seed) const {
  const int n = rowCounts_[row];
  seed = digestMix(seed, static_cast<std::uint64_t>(n));
  const std::size_t from = static_cast<std::size_t>(row) * capacity_;
  for (std::size_t slot = from; slot < from + n; ++slot) {
    const float* r = &rects_[4 * slot];
    // Both y values are taken relative to the row's top: a rectangle from 100 to 120 in a row at
    // 100 digests like one from 60 to 80 in a row at 60.
    seed = digestFloats(digestFloats(seed, r[0], r[1] - top), r[2], r[3] - top);
    seed = digestMix(seed, colors_[slot]);
  }
  return seed;
}

const std::optional<VertexSet>&
RectSprites::buildVertices(const std::vector<std::uint32_t>& indices) {
  if (firstStaleRow_ >= rows_) {
    // A grown index list lives elsewhere now; the set follows it.
    if (vertices_ && vertices_->indices.data() != indices.data()) {
      vertices_->indices = std::span(indices).first(vertices_->indices.size());
      // The indices are the same but their address is not, so the serial changes even though no
      // rectangle did. This happens when the other rectangle group made the shared list grow.
      vertices_->serial = ++serial_;
    }
    return vertices_;
  }
  int start = firstStaleRow_;
  const auto quads = static_cast<std::size_t>(count_);
  if (count_ > 0 && (positions_.size() < 8 * quads || positions_.size() > 32 * quads)) {
    // Eight floats and four colours per rectangle; the bound of 32 floats is again four times the
    // need. Earlier rows are wiped here, hence the restart at row 0.
    positions_.assign(8 * quads, 0);
    vertexColors_.assign(4 * quads, 0);
    start = 0;
  }
  if (rowQuadOffsets_.size() < static_cast<std::size_t>(rows_) + 1) {
    rowQuadOffsets_.assign(rows_ + 1, 0);
    start = 0;
  }
  std::int32_t q = rowQuadOffsets_[start];
  for (int r = start; r < rows_; ++r) {
    rowQuadOffsets_[r] = q;
    for (int i = 0; i < rowCounts_[r]; ++i, ++q) {
      const std::size_t slot = static_cast<std::size_t>(r) * capacity_ + i;
      const float* rect = &rects_[4 * slot];
      const float l = rect[0], t = rect[1], rr = rect[2], b = rect[3];
      float* p = &positions_[8 * static_cast<std::size_t>(q)];
      // Corners run top-left, top-right, bottom-right, bottom-left, the order the index pattern in
      // ensureIndices relies on. A rectangle from (0, 0) to (8, 16) becomes 0,0, 8,0, 8,16, 0,16.
      p[0] = l, p[1] = t, p[2] = rr, p[3] = t, p[4] = rr, p[5] = b, p[6] = l, p[7] = b;
      std::fill_n(&vertexColors_[4 * static_cast<std::size_t>(q)], 4, colors_[slot]);
    }
  }
  rowQuadOffsets_[rows_] = q;
  firstStaleRow_ = rows_;
  if (count_ == 0) {
    vertices_.reset();
  } else {
    // The arrays are often rewritten in place, so equal pointers do not mean equal contents; the
    // new serial tells them apart. `indices` must already hold six entries per rectangle, which
    // seal ensures.
    vertices_ =
        VertexSet{std::span(positions_).first(8 * quads), std::span(indices).first(6 * quads),
                  std::span(vertexColors_).first(4 * quads), ++serial_};
  }
  return vertices_;
}

void ShapedRunBuffer::configure(int rows) {
  count_ = 0;
  currentRow_ = -1;
  // Clearing before resizing releases the runs of all rows, including those that the new grid
  // keeps.
  rowRuns_.clear();
  rowRuns_.resize(rows);
}

void ShapedRunBuffer::beginRow(int row) {
  currentRow_ = row;
  // Unlike the slot groups, the total drops here and grows with each add, so it is current even in
  // the middle of a row.
  count_ -= static_cast<int>(rowRuns_[row].size());
  rowRuns_[row].clear();
}

std::uint64_t ShapedRunBuffer::rowDigest(int row, float top, std::uint64_t seed) const {
  // Shared paragraphs and masks are the same objects wherever their text is drawn. A mask is
  // known by its image's key, which no later image takes, where a freed mask's address could be
  // a new one's.
  seed = digestMix(seed, rowRuns_[row].size());
  for (const auto& run : rowRuns_[row]) {
    seed = digestMix(seed, reinterpret_cast<std::uintptr_t>(run.paragraph.get()));
    seed = digestMix(seed, run.mask ? static_cast<std::uint64_t>(run.mask->cacheKey()) : 0);
    seed = digestDouble(digestDouble(seed, run.offset.x()), run.offset.y() - top);
    seed = digestDouble(digestDouble(seed, run.clip.left()), run.clip.top() - top);
    seed = digestDouble(digestDouble(seed, run.clip.width()), run.clip.height());
    seed = digestMix(seed, run.color);
  }
  return seed;
}

void ShapedRunBuffer::shiftRows(int shift, double dy) {
  if (shift == 0) {
    return;
  }
  const int rows = static_cast<int>(rowRuns_.size());
  // Rows move into a second vector, so no source is overwritten and one direction serves both
  // signs of shift. Runs left behind are released when rowRuns_ is replaced.
  std::vector<std::vector<ShapedRun>> moved(rowRuns_.size());
  count_ = 0;
  for (int row = 0; row < rows; ++row) {
    const int from = row + shift;
    if (from < 0 || from >= rows) {
      continue;
    }
    moved[row] = std::move(rowRuns_[from]);
    for (auto& run : moved[row]) {
      run.offset.ry() -= dy;
      run.clip.translate(0, -dy);
    }
    count_ += static_cast<int>(moved[row].size());
  }
  rowRuns_ = std::move(moved);
}

void CellGlyphs::draw(QPainter& painter, QPointF origin) const {
  for (const QGlyphRun& run : glyphs_) {
    // The glyph positions are relative to the layout's corner, and the painter adds `origin`. The
    // colour comes from the painter's pen, so the caller sets that first.
    painter.drawGlyphRun(origin, run);
  }
}

void ShapedRunBuffer::add(ShapedRun run) {
  rowRuns_[currentRow_].push_back(std::move(run));
  ++count_;
}

void SpriteBuffer::configure(int rows, int columns) {
  for (AtlasSprites* member : {&text, &wideText, &sprites, &emoji, &underlines}) {
    // One slot per column and one to spare: 80 columns give 81 slots here and 161 for lines, which
    // get two per column.
    member->configure(rows, columns + 1);
  }
  backgrounds.configure(rows, columns + 1);
  lines.configure(rows, 2 * columns + 1);
  shapedRuns.configure(rows);
}

void SpriteBuffer::beginRow(int row) {
  // All groups start the row, even those that will get nothing, because this is what drops their
  // previous sprites.
  text.beginRow(row);
  wideText.beginRow(row);
  sprites.beginRow(row);
  emoji.beginRow(row);
  backgrounds.beginRow(row);
  underlines.beginRow(row);
  lines.beginRow(row);
  shapedRuns.beginRow(row);
}

void SpriteBuffer::endRow() {
  text.endRow();
  wideText.endRow();
  sprites.endRow();
  emoji.endRow();
  backgrounds.endRow();
  underlines.endRow();
  lines.endRow();
  shapedRuns.endRow();
}

void SpriteBuffer::shiftRows(int shift, double rowHeight) {
  // A positive shift moves content up, a negative one down: shift -1 with 18-pixel rows gives dy
  // -18, and subtracting it adds 18 to each y.
  const double dy = shift * rowHeight;
  for (AtlasSprites* member : {&text, &wideText, &sprites, &emoji, &underlines}) {
    member->shiftRows(shift, dy);
  }
  backgrounds.shiftRows(shift, dy);
  lines.shiftRows(shift, dy);
  shapedRuns.shiftRows(shift, dy);
}

std::uint64_t SpriteBuffer::rowDigest(int row, float top) const {
  std::uint64_t digest = 0;
  for (const AtlasSprites* member : {&text, &wideText, &sprites, &emoji, &underlines}) {
    // Each group's digest seeds the next, so the groups must stay in this order for digests to be
    // comparable.
    digest = member->rowDigest(row, top, digest);
  }
  digest = backgrounds.rowDigest(row, top, digest);
  digest = lines.rowDigest(row, top, digest);
  return shapedRuns.rowDigest(row, top, digest);
}

void SpriteBuffer::ensureIndices(std::size_t rectangles) {
  const std::size_t needed = 6 * rectangles;
  if (indices_.size() >= needed) {
    return;
  }
  // 384 indices serve 64 rectangles. Doubling keeps the length a multiple of six: 65 rectangles
  // need 390 and get 768.
  std::size_t length = indices_.empty() ? 384 : indices_.size();
  while (length < needed) {
    length *= 2;
  }
  // Resizing can move the storage that existing vertex sets view, so buildVertices must run on
  // both groups before those sets are drawn.
  indices_.resize(length);
  for (std::size_t i = 0; i < length / 6; ++i) {
    const auto v = static_cast<std::uint32_t>(4 * i);
    std::uint32_t* six = &indices_[6 * i];
    six[0] = v, six[1] = v + 1, six[2] = v + 2, six[3] = v, six[4] = v + 2, six[5] = v + 3;
  }
}

void SpriteBuffer::seal() {
  // The list grows once, for the larger group, before either build; growing between the builds
  // could leave the first set viewing released storage.
  const auto n = static_cast<std::size_t>(std::max(backgrounds.count(), lines.count()));
  if (n > 0) {
    ensureIndices(n);
  }
  backgrounds.buildVertices(indices_);
  lines.buildVertices(indices_);
}

} // namespace client::termview
