/*
 * Carries terminal changes through to pixels. Changes and setters mostly record flags, mark rows
 * and request a frame; `layout` turns the available size into rows and columns, resizes the
 * terminal and reconciles the scroll position; `prepare` then reads the terminal into the sprite
 * buffer and works out which rows differ. `paint` sends that buffer to a given painter, while
 * `renderFrame` keeps its own image and redraws as few rows as it can. Both go through `prepare`,
 * which uses up the recorded flags. A `layout` that yields a non-empty grid has to come first:
 * with zero rows, terminal changes are ignored and `prepare` returns nothing.
 */
#include "client/termview/render_box.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <QtGlobal>

namespace client::termview {

// `acquireAtlas` compares this result with the config of the atlas it holds, so a difference here
// is what makes it fetch another atlas.
AtlasConfig atlasConfigFor(const CellMetrics& metrics, double devicePixelRatio, double fontSize) {
  AtlasConfig config;
  config.fontSize = fontSize;
  config.cellMetrics = GlyphMetrics{.cellWidth = metrics.cellWidth,
                                    .cellHeight = metrics.cellHeight,
                                    .baseline = metrics.baseline,
                                    .underlinePosition = metrics.underlinePosition,
                                    .underlineThickness = metrics.underlineThickness};
  config.devicePixelRatio = devicePixelRatio;
  return config;
}

// ---- scroll state ----

std::optional<TerminalScrollPosition::Extents> TerminalScrollState::extents() const {
  // Until `setContentDimensions` has run there is no range to report; returning 0 to 0 would look
  // like content that cannot scroll.
  if (!known_) {
    return std::nullopt;
  }
  return Extents{pixels_, minExtent(), maxExtent()};
}

double TerminalScrollState::minExtent() const {
  return activeScreen_ == vtbind::TerminalScreen::alternate
             ? -std::numeric_limits<double>::infinity()
             : min_;
}

double TerminalScrollState::maxExtent() const {
  return activeScreen_ == vtbind::TerminalScreen::alternate
             ? std::numeric_limits<double>::infinity()
             : max_;
}

// Clamps first and compares afterwards, so pushing against an end is silent: with a range of 0 to
// 400, a jump to 450 stores 400 and notifies, and a second jump to 450 does nothing. The position
// is stored before the callback runs, so listeners read the new value.
void TerminalScrollState::jumpTo(double pixels) {
  pixels = std::clamp(pixels, minExtent(), maxExtent());
  if (pixels == pixels_) {
    return;
  }
  pixels_ = pixels;
  if (onChanged) {
    onChanged();
  }
}

void TerminalScrollState::setContentDimensions(double minimum, double maximum) {
  min_ = minimum;
  // Keeps the bounds ordered, which `std::clamp` requires.
  max_ = std::max(minimum, maximum);
  known_ = true;
  // On the alternate screen the bounds are only stored. `syncScrollLayout` passes 0 and 0 there,
  // and clamping to them would throw away the free wheel position.
  if (activeScreen_ == vtbind::TerminalScreen::primary) {
    moveSilently(std::clamp(pixels_, min_, max_));
  }
}

// The new position is in place before `onCorrected` runs. A move from 300 to 260 reports -40; a
// move to the same place reports nothing.
void TerminalScrollState::moveSilently(double pixels) {
  const double delta = pixels - pixels_;
  pixels_ = pixels;
  if (delta != 0 && onCorrected) {
    onCorrected(delta);
  }
}

void TerminalScrollState::setActiveScreen(vtbind::TerminalScreen screen) {
  if (screen == activeScreen_) {
    return;
  }
  if (screen == vtbind::TerminalScreen::alternate) {
    // Taken before the switch, while `pixels_` still is the primary screen's offset. The alternate
    // screen carries on from the same number.
    savedPrimary_ = pixels_;
  }
  activeScreen_ = screen;
  if (screen == vtbind::TerminalScreen::primary && savedPrimary_) {
    // Put back without clamping: a layout on the alternate screen has set both bounds to 0, so a
    // clamp here would lose the offset. The next `setContentDimensions` clamps it to the real
    // range.
    moveSilently(*std::exchange(savedPrimary_, std::nullopt));
  }
}

// ---- render box ----

TerminalRenderBox::TerminalRenderBox(Options options)
    : options_(std::move(options)), paintState_(options_.theme, options_.metrics) {
  paintState_.blinkVisible = options_.blinkVisible;
  paintState_.hasFocus = options_.hasFocus;
  // A decoded image may land on any row.
  images_ = std::make_unique<KittyImages>(
      options_.imageDecoder ? options_.imageDecoder : threadPoolKittyDecoder(), [this] {
        allRowsChanged_ = true;
        requestPaint();
      });
  // Creates `frameBuilder_` through `bindAtlas`; the setters dereference it without a check, so it
  // must exist from construction on. The ratio of 1.0 holds until `layout` supplies the real one.
  acquireAtlas(1.0, true);
  applyTerminalThemeColors();
}

// The registered listener captures `this`, so it must not outlive the box.
TerminalRenderBox::~TerminalRenderBox() {
  detach();
}

void TerminalRenderBox::attach() {
  // The stored id makes repeated calls register only one listener.
  if (!terminalListener_) {
    terminalListener_ = options_.terminal->addListener([this] { onTerminalChanged(); });
  }
  requestLayout();
}

void TerminalRenderBox::detach() {
  // `forgetTerminal` clears the id, which keeps this method, and so the destructor, from calling a
  // terminal that no longer exists.
  if (terminalListener_) {
    options_.terminal->removeListener(*terminalListener_);
    terminalListener_.reset();
  }
}

void TerminalRenderBox::requestPaint() const {
  if (options_.requestPaint) {
    options_.requestPaint();
  }
}

void TerminalRenderBox::requestLayout() const {
  if (options_.requestLayout) {
    options_.requestLayout();
  }
}

void TerminalRenderBox::onTerminalChanged() {
  // `layout` itself resizes and scrolls the terminal; `inLayout_` keeps changes it causes from
  // requesting yet another layout.
  if (paintState_.rows == 0 || inLayout_) {
    return;
  }
  // `lastScrollbackRows_` dates from the last layout. A different count means the scroll range is
  // out of date, which a repaint alone would not correct.
  const bool sameScrollback = options_.terminal->scrollbackRows() == lastScrollbackRows_;
  frameDirty_ = true;
  contentChanged_ = true;
  if (options_.requestContentFrame) {
    options_.requestContentFrame();
  } else if (sameScrollback) {
    requestPaint();
  } else {
    requestLayout();
  }
}

// Sets `contentChanged_` as well, so that the next `prepare` does not take the change for a mere
// viewport move, as it does after `onScroll`.
void TerminalRenderBox::markFrameDirty() {
  frameDirty_ = true;
  contentChanged_ = true;
  requestPaint();
}

// Converts the pixel position into a whole row for the terminal. With cells 20 high, 100 rows in
// total and 24 in view, there are 76 rows to scroll, or 1520 pixels; a position of 1510 gives row
// 75.
void TerminalRenderBox::onScroll() {
  const double cellHeight = paintState_.metrics.cellHeight;
  if (inLayout_ || paintState_.rows == 0 || cellHeight <= 0) {
    return;
  }
  const auto bar = options_.terminal->scrollbar();
  const auto maxRows = static_cast<std::int64_t>(bar.total) - static_cast<std::int64_t>(bar.length);
  if (maxRows <= 0) {
    return;
  }
  const double p = std::clamp(options_.scroll->pixels(), 0.0, maxRows * cellHeight);
  // Anything within one row of the end counts as the bottom, here from 1500 on, so a partly
  // scrolled last row still keeps the view following new output.
  atBottom_ = p >= maxRows * cellHeight - cellHeight;
  const auto target = static_cast<std::int64_t>(std::floor(p / cellHeight));
  if (target != static_cast<std::int64_t>(bar.offset)) {
    // `scrollViewport` takes a distance, not a row, hence the difference from the current offset.
    options_.terminal->scrollViewport(target - static_cast<std::int64_t>(bar.offset));
    // Only the viewport moved: the rows still in view keep what they draw.
    frameDirty_ = true;
    requestPaint();
  }
}

// Fits whole cells into the space: 805 pixels with cells 8 wide give 100 columns and a returned
// width of 800. An infinite, zero or negative extent gives no cells.
QSizeF TerminalRenderBox::layout(QSizeF maxSize, double devicePixelRatio) {
  inLayout_ = true;
  const double w = paintState_.metrics.cellWidth;
  const double h = paintState_.metrics.cellHeight;
  auto cells = [](double extent, double cell) {
    return cell > 0 && std::isfinite(extent) && extent > 0
               ? static_cast<int>(std::floor(extent / cell))
               : 0;
  };
  const int cols = cells(maxSize.width(), w);
  const int rows = cells(maxSize.height(), h);
  const QSizeF size(cols * w, rows * h);
  // Comes before the grid is applied because it may replace `frameBuilder_`, and the `configure`
  // call below must reach the new builder.
  const bool atlasChanged = acquireAtlas(devicePixelRatio);
  const bool gridChanged = cols != paintState_.cols || rows != paintState_.rows;
  if (gridChanged) {
    paintState_.cols = cols;
    paintState_.rows = rows;
    paintState_.devicePixelRatio = devicePixelRatio;
    // An empty grid is recorded in the paint state but not passed on, so the terminal keeps its
    // last size while the view has no room.
    if (cols > 0 && rows > 0) {
      frameBuilder_->configure(rows, cols);
      // The cell size goes along in device pixels, rounded: a width of 8.4 at a ratio of 1.5 is
      // sent as 13.
      options_.terminal->resize(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows),
                                static_cast<std::uint32_t>(std::lround(w * devicePixelRatio)),
                                static_cast<std::uint32_t>(std::lround(h * devicePixelRatio)));
      if (options_.onResize) {
        options_.onResize(cols, rows);
      }
    }
  } else if (devicePixelRatio != paintState_.devicePixelRatio) {
    paintState_.devicePixelRatio = devicePixelRatio;
  }
  // Has to follow the resize, since it reads the scrollback size and viewport offset that a new
  // grid can change.
  syncScrollLayout();
  if (gridChanged) {
    frameBuilder_->markAllRowsDirty();
  }
  if (gridChanged || atlasChanged) {
    allRowsChanged_ = true;
    markFrameDirty();
  }
  inLayout_ = false;
  return size;
}

// Derives the scroll range from the terminal's rows and keeps a view at the bottom pinned there.
// Whether it is pinned is settled before the range changes, because afterwards the old position
// can no longer be judged against the old end.
void TerminalRenderBox::syncScrollLayout() {
  auto& scroll = *options_.scroll;
  scroll.setViewport(paintState_.rows * paintState_.metrics.cellHeight);
  if (options_.terminal->activeScreen() == vtbind::TerminalScreen::alternate) {
    // Only the first layout on the alternate screen may record this: `atBottom_` is set to true
    // below, and a later layout would save that instead of the primary screen's state.
    if (!primaryAtBottom_) {
      primaryAtBottom_ = atBottom_;
    }
    scroll.setContentDimensions(0, 0);
    lastScrollbackRows_ = 0;
    atBottom_ = true;
    return;
  }
  const double cellHeight = paintState_.metrics.cellHeight;
  auto bar = options_.terminal->scrollbar();
  const auto maxRows =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(bar.total) - std::int64_t(bar.length));
  const double max = static_cast<double>(maxRows) * cellHeight;
  const auto back = std::exchange(primaryAtBottom_, std::nullopt);
  if (back) {
    // Back from the alternate screen: the scroll position has its primary offset again, and the
    // terminal's viewport, which may have followed the screen switch, goes back to it.
    atBottom_ = *back;
  } else if (!atBottom_ && maxRows > 0 && static_cast<std::int64_t>(bar.offset) >= maxRows) {
    // The terminal's viewport is already at the end although the view was not marked so; the view
    // follows it and gets pinned.
    atBottom_ = true;
  }
  // Clamps the position, so the row computed from `scroll.pixels()` below lies within the new
  // range.
  scroll.setContentDimensions(0, max);
  if (back && !atBottom_ && cellHeight > 0) {
    const auto target = static_cast<std::int64_t>(std::floor(scroll.pixels() / cellHeight));
    if (target != static_cast<std::int64_t>(bar.offset)) {
      options_.terminal->scrollViewport(target - static_cast<std::int64_t>(bar.offset));
      bar = options_.terminal->scrollbar();
    }
  }
  // When output grows the scrollback from 76 to 80 rows of 20 pixels, the end moves from 1520 to
  // 1600 and a pinned view is corrected by 80, without a change notification. The tolerance
  // ignores rounding differences.
  if (atBottom_ && max > 0) {
    if (std::abs(scroll.pixels() - max) > 0.01) {
      scroll.correctBy(max - scroll.pixels());
    }
    if (static_cast<std::int64_t>(bar.offset) < maxRows) {
      options_.terminal->scrollToBottom();
    }
  }
  lastScrollbackRows_ = static_cast<std::uint64_t>(maxRows);
  // Judged afresh from the final position, with the same one-row margin as in `onScroll`.
  atBottom_ = max <= 0 || scroll.pixels() >= max - cellHeight;
}

// Returns true when the atlas, and with it the frame builder, was replaced; `layout` then has
// every row drawn again.
bool TerminalRenderBox::acquireAtlas(double devicePixelRatio, bool force) {
  const AtlasConfig config =
      atlasConfigFor(paintState_.metrics, devicePixelRatio, paintState_.theme.fontSize());
  if (!force && atlasHandle_ && atlasHandle_->config() == config) {
    return false;
  }
  // The new atlas is held before the old one goes, so a shared atlas is never rebuilt.
  TerminalAtlasHandle next = options_.cache->acquireAtlas(config);
  // Being a local, the old handle is released only on return, after `bindAtlas` has replaced the
  // builder that was made for the old atlas.
  std::optional<TerminalAtlasHandle> previous = std::move(atlasHandle_);
  atlasHandle_.emplace(std::move(next));
  bindAtlas();
  return true;
}

// A builder belongs to one atlas, so a new atlas needs a new builder, which starts without a grid
// and with no rows built. `forceSync_` makes the next `prepare` read the terminal even if its
// content did not change.
void TerminalRenderBox::bindAtlas() {
  auto next =
      std::make_unique<TerminalFrameBuilder>(atlasHandle_->atlas(), spriteBuffer_, paintState_);
  if (paintState_.rows > 0 && paintState_.cols > 0) {
    next->configure(paintState_.rows, paintState_.cols);
    next->markAllRowsDirty();
  }
  frameBuilder_ = std::move(next);
  forceSync_ = true;
}

namespace {

vtbind::RgbColor toRgbColor(const QColor& color) {
  return {static_cast<std::uint8_t>(color.red()), static_cast<std::uint8_t>(color.green()),
          static_cast<std::uint8_t>(color.blue())};
}

} // namespace

// Reads the theme from `paintState_`, so `setTheme` must update that first.
void TerminalRenderBox::applyTerminalThemeColors() {
  const auto& palette = paintState_.theme.palette();
  auto& terminal = *options_.terminal;
  terminal.foreground(toRgbColor(palette.foreground()));
  terminal.background(toRgbColor(palette.background()));
  terminal.cursorColor(std::nullopt);
  std::vector<vtbind::RgbColor> colors;
  colors.reserve(palette.colors().size());
  for (const auto& color : palette.colors()) {
    colors.push_back(toRgbColor(color));
  }
  terminal.palette(colors);
}

void TerminalRenderBox::setTheme(const TerminalTheme& theme) {
  if (theme == paintState_.theme) {
    return;
  }
  // The font size is part of the atlas config, and only `layout` checks that config again, so a
  // new size needs more than a repaint.
  const bool relayout = theme.fontSize() != paintState_.theme.fontSize();
  paintState_.updateTheme(theme);
  applyTerminalThemeColors();
  frameBuilder_->markAllRowsDirty();
  frameDirty_ = true;
  contentChanged_ = true;
  allRowsChanged_ = true;
  relayout ? requestLayout() : requestPaint();
}

// Marks no rows itself: the layout it requests sees the new cell size as a changed atlas config or
// grid and marks every row then.
void TerminalRenderBox::setMetrics(const CellMetrics& metrics) {
  if (metrics == paintState_.metrics) {
    return;
  }
  paintState_.metrics = metrics;
  requestLayout();
}

void TerminalRenderBox::setFocus(bool focused) {
  paintState_.hasFocus = focused;
  // No row is marked dirty for this. `prepare` finds the new focus state in its cursor comparison
  // and repaints the cursor's row.
  frameBuilder_->refreshCursorGlyph();
  requestPaint();
}

void TerminalRenderBox::setBlinkVisible(bool visible) {
  if (visible == paintState_.blinkVisible) {
    return;
  }
  paintState_.blinkVisible = visible;
  // The cursor is drawn apart; only text that blinks changes with the phase.
  frameBuilder_->markBlinkingRowsDirty();
  frameBuilder_->refreshCursorGlyph();
  requestPaint();
}

void TerminalRenderBox::setPreeditText(const QString& text) {
  if (text == preeditText_) {
    return;
  }
  preeditText_ = text;
  // Needs no dirty flag, because `prepare` hands the text to the builder on every call.
  requestPaint();
}

void TerminalRenderBox::setLinkSnapshot(const LinkSnapshot& snapshot) {
  // The old snapshot is kept because rows that lose a highlight need rebuilding just as much as
  // rows that gain one.
  const LinkSnapshot old = std::exchange(linkSnapshot_, snapshot);
  if (old.matches() == linkSnapshot_.matches()) {
    markLinkRowsDirty(old.highlight());
    markLinkRowsDirty(linkSnapshot_.highlight());
  } else {
    markLinkSnapshotRowsDirty(old);
    markLinkSnapshotRowsDirty(linkSnapshot_);
  }
  requestPaint();
}

void TerminalRenderBox::markLinkSnapshotRowsDirty(const LinkSnapshot& snapshot) {
  markLinkRowsDirty(snapshot.highlight());
  for (const auto& match : snapshot.matches()) {
    markLinkRowsDirty(match.link.range);
  }
}

// Turns an inclusive row range into a half-open one cut to the grid: rows 22 to 25 on a 24-row
// grid mark 22 and 23. A range wholly outside ends up empty and marks nothing.
void TerminalRenderBox::markLinkRowsDirty(const std::optional<CellRange>& range) {
  if (!range || paintState_.rows <= 0) {
    return;
  }
  const auto start = std::max<std::int64_t>(range->start.row, 0);
  const auto end = std::min<std::int64_t>(range->end.row + 1, paintState_.rows);
  if (start < end) {
    frameBuilder_->markRowsDirty(int(start), int(end));
  }
}

// Brings sprites and images up to date and returns the rows to redraw, or nothing when the picture
// still holds. The flags are cleared before the work starts, so that a failure can set
// `forceSync_` again for the next call.
auto TerminalRenderBox::prepare() -> std::optional<Prepared> {
  if (paintState_.rows <= 0) {
    return std::nullopt;
  }
  const bool changed = frameDirty_ || forceSync_;
  // Tells the builder that rows still in view may keep what they have; any content change or new
  // builder rules that out.
  const bool onlyViewportMoved = frameDirty_ && !contentChanged_ && !forceSync_;
  frameDirty_ = false;
  contentChanged_ = false;
  forceSync_ = false;
  try {
    auto built = frameBuilder_->sync(*options_.terminal, preeditText_, changed, linkSnapshot_,
                                     onlyViewportMoved);
    if (changed) {
      // Images may cover any row: a change of what is placed repaints them all.
      const auto before = imagePlacements();
      images_->sync(*options_.terminal, paintState_);
      allRowsChanged_ = allRowsChanged_ || imagePlacements() != before;
    }
    if (!built) {
      reportPaintFailure(built.error().to_string());
    } else {
      // Ends a run of failures, so the next one is reported again.
      failureReported_ = false;
    }
  } catch (const std::exception& error) {
    // The rows not rebuilt keep their marks and dirty flags; read the terminal again next time.
    forceSync_ = true;
    reportPaintFailure(error.what());
  }
  // This flag may also have been raised between frames, by a finished image decode, and is used up
  // here.
  if (std::exchange(allRowsChanged_, false)) {
    return Prepared{0, paintState_.rows, true};
  }

  // Starts as an empty range, with `first` above `last`. Rows 3 and 7 widen it to [3, 8), so
  // untouched rows in between are included too.
  int first = paintState_.rows;
  int last = 0;
  auto include = [&](std::int64_t row) {
    if (row >= 0 && row < paintState_.rows) {
      first = std::min(first, static_cast<int>(row));
      last = std::max(last, static_cast<int>(row) + 1);
    }
  };
  for (int row : frameBuilder_->rebuiltRows()) {
    include(row);
  }
  // The cursor is drawn apart from the rows, so its changes do not show up in `rebuiltRows`. A
  // cursor going from row 5 to row 9 needs both rows: one to erase it, one to draw it.
  const CursorLook cursor{paintState_.cursor,        paintState_.cursorWide,
                          paintState_.blinkVisible,  paintState_.hasFocus,
                          paintState_.preeditActive, paintState_.cursorColorArgb,
                          paintState_.cursorGlyph};
  if (cursor != lastCursor_) {
    include(lastCursor_.cursor.position.row);
    include(cursor.cursor.position.row);
    lastCursor_ = cursor;
  }
  // Checked after the cursor comparison, so `lastCursor_` is up to date on this path as well.
  if (frameBuilder_->movedRows() != 0) {
    return Prepared{0, paintState_.rows, false, true};
  }
  if (first >= last) {
    return std::nullopt;
  }
  return Prepared{first, last, false};
}

std::optional<std::pair<int, int>> TerminalRenderBox::prepareFrame() {
  const auto prepared = prepare();
  if (!prepared) {
    return std::nullopt;
  }
  return std::pair{prepared->first, prepared->last};
}

// Compares each row's new digest with that of the row whose pixels would land there. With 24 rows
// and a shift of 3, row 0 takes over row 3, while rows 21 to 23 would come from 24 to 26, outside
// the picture, and are drawn.
std::optional<std::vector<char>> TerminalRenderBox::rowsAfterShift(std::int64_t shift,
                                                                   int drawInPlace) const {
  const int rows = paintState_.rows;
  std::vector<char> draw(static_cast<std::size_t>(rows), 0);
  int drawn = 0;
  for (int r = 0; r < rows; ++r) {
    const std::int64_t from = r + shift;
    // A row without a digest never counts as kept, so the row the cursor is on, or was on in the
    // old picture, gets drawn.
    const bool kept = from >= 0 && from < rows && nextRows_[r] &&
                      nextRows_[r] == frameRows_[static_cast<std::size_t>(from)];
    draw[r] = kept ? 0 : 1;
    drawn += kept ? 0 : 1;
    if (drawn >= drawInPlace) {
      return std::nullopt;
    }
  }
  return draw;
}

// Works in stages: prepare, compute what each row should show, decide between moving and drawing
// in place, move pixels, then draw the marked rows in bands. `frameRows_` must match the image's
// content at the end, as the next call relies on it to skip rows.
std::optional<std::pair<int, int>> TerminalRenderBox::renderFrame() {
  drawnRows_ = 0;
  const int rows = paintState_.rows;
  const int cols = paintState_.cols;
  if (rows <= 0 || cols <= 0) {
    return std::nullopt;
  }
  const auto& m = paintState_.metrics;
  const double ratio = paintState_.devicePixelRatio;
  const auto prepared = prepare();
  const Atlas& atlas = atlasHandle_->atlas();
  // Rounded up so that a partly covered last pixel is included: 81 columns of 8.5 at a ratio of 1
  // need 689 pixels.
  const QSize size(static_cast<int>(std::ceil(cols * m.cellWidth * ratio)),
                   static_cast<int>(std::ceil(rows * m.cellHeight * ratio)));
  bool all = prepared && prepared->all;
  if (frame_.size() != size || frame_.devicePixelRatio() != ratio ||
      frameRows_.size() != static_cast<std::size_t>(rows) || frameAtlas_ != &atlas ||
      frameGeneration_ != atlas.generation()) {
    if (frame_.size() != size) {
      frame_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
    }
    frame_.setDevicePixelRatio(ratio);
    // Forgetting every digest and the top row rules out both reuse and shifting of pixels drawn
    // for another size, ratio or atlas.
    frameRows_.assign(static_cast<std::size_t>(rows), std::nullopt);
    frameTop_.reset();
    frameAtlas_ = &atlas;
    frameGeneration_ = atlas.generation();
    all = true;
  }
  std::optional<std::uint64_t> top;
  try {
    top = options_.terminal->scrollbar().offset;
  } catch (const std::exception&) {
    // Without the viewport's place nothing is known to have moved: draw in place.
  }
  if (!prepared && !all) {
    // The unchanged picture stands for this offset too, so the next shift is measured from here.
    frameTop_ = top;
    return std::nullopt;
  }

  // What each row shows now: rows the builder did not rebuild show what they showed. The
  // terminal's background is under every row without being one of its sprites.
  nextRows_ = frameRows_;
  // `rowsAfterShift` compares digests of different rows, so the row's own top is passed along.
  // Mixing in the terminal's background makes a change of it alter the digest.
  auto digest = [&](int r) {
    nextRows_[static_cast<std::size_t>(r)] =
        spriteBuffer_.rowDigest(r, static_cast<float>(r * m.cellHeight)) ^
        paintState_.terminalBackgroundArgb;
  };
  // After a viewport move a row can show other content without having been rebuilt, so going by
  // `rebuiltRows` alone would leave old digests in place.
  if (all || prepared->moved) {
    for (int r = 0; r < rows; ++r) {
      digest(r);
    }
  } else {
    for (int r : frameBuilder_->rebuiltRows()) {
      if (r >= 0 && r < rows) {
        digest(r);
      }
    }
  }
  if (const auto row = paintState_.cursor.position.row;
      paintState_.cursor.visible && row >= 0 && row < rows) {
    // The digest says nothing about the cursor. Without one, the row is redrawn when the cursor
    // blinks or leaves, and its pixels are never moved elsewhere with the cursor in them.
    nextRows_[static_cast<std::size_t>(row)].reset();
  }

  std::vector<char> draw(static_cast<std::size_t>(rows), all ? 1 : 0);
  if (!all) {
    std::fill(draw.begin() + prepared->first, draw.begin() + prepared->last, 1);
  }
  std::int64_t shift = 0;
  // Rows move by whole device pixels only, and images may span rows they were not placed on.
  const double rowPixels = m.cellHeight * ratio;
  // A cell height of 20 at a ratio of 1.25 gives 25 device pixels and can shift; 17 gives 21.25
  // and is drawn in place.
  if (!all && top && frameTop_ && rowPixels == std::floor(rowPixels) && imagePlacements().empty()) {
    // Positive when the viewport went down the scrollback: from top row 100 to 103 is 3. A move of
    // a full screen or more leaves no row to keep.
    const auto moved = static_cast<std::int64_t>(*top) - static_cast<std::int64_t>(*frameTop_);
    if (moved != 0 && std::abs(moved) < rows) {
      if (auto shifted = rowsAfterShift(moved, prepared->last - prepared->first)) {
        shift = moved;
        draw = std::move(*shifted);
      }
    }
  }
  if (!all && shift == 0) {
    // A row built again to what it showed (a blink phase of a screen without blinking text, a
    // link highlight that left its look) is in the picture already.
    for (int r = prepared->first; r < prepared->last; ++r) {
      const auto at = static_cast<std::size_t>(r);
      if (nextRows_[at] && nextRows_[at] == frameRows_[at]) {
        draw[r] = 0;
      }
    }
  }
  if (shift != 0) {
    const auto stride = static_cast<std::size_t>(frame_.bytesPerLine());
    const auto band = static_cast<std::size_t>(rowPixels) * stride;
    const auto kept = static_cast<std::size_t>(rows - std::abs(shift)) * band;
    // `bits()` detaches the image if it is shared, so copies taken from `frame()` keep their old
    // pixels.
    uchar* bits = frame_.bits();
    if (shift > 0) {
      // `memmove` because the two areas overlap. With 24 rows and a shift of 3, the lower 21 rows
      // move up by three bands; a negative shift moves the upper ones down.
      std::memmove(bits, bits + static_cast<std::size_t>(shift) * band, kept);
    } else {
      std::memmove(bits + static_cast<std::size_t>(-shift) * band, bits, kept);
    }
  }

  QPainter painter(&frame_);
  scaleToImageRatio(painter, frame_);
  // This `QColor` constructor ignores alpha, which gives the opaque background the picture needs.
  const QColor background(paintState_.theme.palette().background().rgb());
  const double width = size.width() / ratio;
  // The painters fill the grid with the terminal's background first: when that is opaque and
  // reaches the frame's right edge, nothing of the theme's background would show under it.
  const bool gridCoversFrame = (paintState_.terminalBackgroundArgb >> 24) == 255 &&
                               cols * m.cellWidth * ratio == size.width();
  // Each layer of a band passes over all of its pixels: bands of a few rows stay in the
  // processor's cache from the background fill to the last glyph, where one band of the whole
  // grid would be fetched from memory again for every layer. Bands meet on whole device pixels
  // only: a clip edge inside a pixel would leave it to both bands or to neither.
  constexpr std::size_t kBandBytes = 512 * 1024;
  const auto rowBytes = static_cast<std::size_t>(rowPixels) * frame_.bytesPerLine();
  // An 800-pixel frame has 3200 bytes a line, so a 25-pixel row takes 80000 bytes and six rows fit
  // one band. Larger rows still get a band of one.
  const int bandRows = rowPixels == std::floor(rowPixels) && rowBytes > 0
                           ? static_cast<int>(std::max<std::size_t>(1, kBandBytes / rowBytes))
                           : rows;
  int first = rows;
  int last = 0;
  for (int r = 0; r < rows;) {
    if (draw[r] == 0) {
      ++r;
      continue;
    }
    int end = r;
    while (end < rows && end - r < bandRows && draw[end] != 0) {
      ++end;
    }
    const QRectF band(0, r * m.cellHeight, width, (end - r) * m.cellHeight);
    painter.setClipRect(band);
    if (!gridCoversFrame) {
      // Source mode overwrites the old pixels; blending would let them show through a background
      // that is not opaque.
      painter.setCompositionMode(QPainter::CompositionMode_Source);
      painter.fillRect(band, background);
      painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    painters_.paint(painter, spriteBuffer_, paintState_, atlas, images_.get());
    drawnRows_ += end - r;
    first = std::min(first, r);
    last = end;
    r = end;
  }
  // The new digests become the record of the picture, and the old vector's storage is reused next
  // time.
  std::swap(frameRows_, nextRows_);
  frameTop_ = top;
  if (shift != 0) {
    // Moved rows have changed pixels as well, so the whole grid is reported even if `drawnRows_`
    // is small.
    return std::pair{0, rows};
  }
  if (first >= last) {
    return std::nullopt;
  }
  return std::pair{first, last};
}

void TerminalRenderBox::paint(QPainter& painter) {
  prepareFrame();
  painters_.paint(painter, spriteBuffer_, paintState_, atlasHandle_->atlas(), images_.get());
}

// Returns copies, so the list `prepare` takes before syncing the images can be compared with the
// one after.
std::vector<KittyPlacementSnapshot> TerminalRenderBox::imagePlacements() const {
  std::vector<KittyPlacementSnapshot> all;
  for (auto layer :
       {KittyPaintLayer::belowBg, KittyPaintLayer::belowText, KittyPaintLayer::aboveText}) {
    const auto& placed = images_->placements(layer);
    all.insert(all.end(), placed.begin(), placed.end());
  }
  return all;
}

// Three failing frames in a row raise the count by three but produce a single report.
void TerminalRenderBox::reportPaintFailure(const std::string& what) {
  ++paintFailures_;
  if (failureReported_) {
    return;
  }
  failureReported_ = true;
  if (options_.reportFailure) {
    options_.reportFailure(what);
  } else {
    qWarning("terminal view: a frame could not be built completely: %s", what.c_str());
  }
}

QRectF TerminalRenderBox::textInputCaretRect() const {
  const auto& m = paintState_.metrics;
  if (paintState_.rows <= 0 || paintState_.cols <= 0) {
    // Without a grid, a single cell at the origin still gives text input a usable place.
    return {0, 0, m.cellWidth, m.cellHeight};
  }
  const auto& cursor = paintState_.cursor;
  const auto row = std::clamp<std::int64_t>(cursor.position.row, 0, paintState_.rows - 1);
  auto col = cursor.position.col;
  // A hidden cursor on the second half of a wide character is placed on its first half: column 5
  // becomes 4.
  if (!cursor.visible && cursor.wideTail && col > 0) {
    --col;
  }
  col = std::clamp<std::int64_t>(col, 0, paintState_.cols - 1);
  return m.cellRect({row, col});
}

} // namespace client::termview
