/*
 * Turns a terminal's cells into draw lists, row by row, and keeps those lists from one frame to
 * the next so that unchanged rows cost nothing. TerminalFrameBuilder::sync reads the terminal,
 * gathers reasons to redraw as marks in a RowDirtyTracker, then either shifts rows that merely
 * scrolled or walks the dirty ones. For a chosen row, RowBuilder resolves styles through
 * StyleResolver, carries its position and pending background run in RowState, and writes into the
 * shared SpriteBuffer. Neighbouring punctuation is held back and laid out as one text, so it has
 * to be flushed before the style or position it depends on changes. configure sets the grid size,
 * and the atlas generation ties the stored entries to the atlas they came from.
 */
#include "client/termview/frame_builder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QPainter>
#include <QTextLayout>

#include <unordered_map>

#include "client/termview/painter_stack.h"

namespace client::termview {

// Rows outside the grid are ignored, which moveRows relies on when it marks row - by without
// checking the result.
void RowDirtyTracker::markRow(int row) {
  if (row < 0 || row >= static_cast<int>(marks_.size())) {
    return;
  }
  marks_[row] = 1;
  dirty_ = true;
}

// Clamps to the grid first, so a range wholly outside it or empty leaves dirty_ as it was. With 24
// rows, (-2, 3) marks rows 0 to 2.
void RowDirtyTracker::markRange(int start, int end) {
  start = std::max(start, 0);
  end = std::min(end, static_cast<int>(marks_.size()));
  if (start < end) {
    std::fill(marks_.begin() + start, marks_.begin() + end, std::uint8_t{1});
    dirty_ = true;
  }
}

// An empty grid stays undirtied, so dirty_ implies that at least one row is marked.
void RowDirtyTracker::markAll() {
  if (!marks_.empty()) {
    std::ranges::fill(marks_, std::uint8_t{1});
    dirty_ = true;
  }
}

// Leaves all rows unmarked whether or not the size changed, so marks wanted after a resize have to
// be set afterwards. A negative count gives an empty grid.
void RowDirtyTracker::resize(int rows) {
  if (static_cast<int>(marks_.size()) == rows) {
    std::ranges::fill(marks_, std::uint8_t{0});
  } else {
    marks_.assign(static_cast<std::size_t>(std::max(rows, 0)), 0);
  }
  dirty_ = false;
}

// Marks are set only together with dirty_, so when it is false there is nothing to wipe.
void RowDirtyTracker::clear() {
  if (dirty_) {
    std::ranges::fill(marks_, std::uint8_t{0});
    dirty_ = false;
  }
}

// Families are listed in order of preference, the theme's own first. The size is rounded to whole
// pixels (13.4 becomes 13) and kept at 1 or more, because Qt rejects a pixel size of zero or less.
QFont terminalTextFont(const TerminalTheme& theme, bool bold, bool italic) {
  QStringList families{QString::fromStdString(theme.fontFamily())};
  for (const auto& family : theme.fontFamilyFallback()) {
    families << QString::fromStdString(family);
  }
  QFont font;
  font.setFamilies(families);
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(theme.fontSize()))));
  font.setWeight(static_cast<QFont::Weight>(bold ? 700 : theme.fontWeight()));
  font.setItalic(italic);
  return font;
}

// Finds the character a glyph belongs to, then swaps that character's laid-out start for its
// cell's start and keeps the offset between them. With cells of 8 and an advance of 7.8, character
// 10 starts at 78, so a glyph at 78.3 moves to 80.3.
QList<QGlyphRun> glyphsInCells(const QTextLayout& layout, double cellWidth) {
  if (layout.lineCount() == 0) {
    return {};
  }
  const QTextLine line = layout.lineAt(0);
  // Where each character begins as laid out: a glyph belongs to the last character that begins
  // at or before it (a ligature's glyphs each stand on their own character in a monospaced font;
  // a mark placed slightly before its letter still counts as that letter's).
  const int n = static_cast<int>(layout.text().size());
  std::vector<double> starts(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    starts[static_cast<std::size_t>(i)] = line.cursorToX(i);
  }
  // Half a pixel of tolerance: with a character starting at 78, a glyph at 77.6 is looked up as
  // 78.1 and so still counts as that character's.
  constexpr double kSlack = 0.5;
  QList<QGlyphRun> runs = layout.glyphRuns();
  for (QGlyphRun& run : runs) {
    QList<QPointF> positions = run.positions();
    for (QPointF& p : positions) {
      // The binary search needs the starts in ascending order, as left-to-right text gives them.
      // It finds the first start beyond the glyph, and the character before that one owns it.
      const auto after = std::upper_bound(starts.begin(), starts.end(), p.x() + kSlack);
      const std::size_t i =
          after == starts.begin() ? 0 : static_cast<std::size_t>(after - starts.begin() - 1);
      // The size check covers an empty text, where there is no start to subtract.
      p.setX(static_cast<double>(i) * cellWidth + (i < starts.size() ? p.x() - starts[i] : 0.0));
    }
    run.setPositions(positions);
  }
  return runs;
}

namespace detail {

namespace {

constexpr int kStyleCacheSize = 1024;
// A longer operator run is cut into chunks of this many code points, each with its own clip
// rectangle.
constexpr std::size_t kShapedChunk = 256;
// Code points laid out on either side of a chunk but clipped away, so a ligature lying across the
// cut is shaped with its neighbours present in both chunks.
constexpr std::size_t kShapedContext = 16;

// Values fixed for one frame.
struct FrameSnapshot {
  CellMetrics metrics; // its overline at the cell's top
  // Converts atlas pixels to the painter's logical units: at a device pixel ratio of 2 it is 0.5.
  double glyphScale = 1;
  Argb defaultBackgroundArgb = 0;
  int cols = 0;

  void update(const TerminalPaintState& paint, const Atlas& atlas) {
    metrics = paint.metrics;
    metrics.overlinePosition = 0;
    glyphScale = 1.0 / atlas.config().devicePixelRatio;
    defaultBackgroundArgb = paint.terminalBackgroundArgb;
    cols = paint.cols;
  }
};

// The walk's place in one row and the style in force there. The cell... colours are those before
// selection, the plain foreground and background those actually drawn, and the run... fields
// describe the background rectangle still open to the left of col.
struct RowState {
  int row = 0;
  int col = 0;
  double x = 0;
  double top = 0;
  double bottom = 0;
  // Starts at -1, so a row's first cell with a non-negative id differs from it and gets resolved.
  std::int32_t styleId = -1;
  std::optional<Argb> backgroundOverride;
  bool selected = false;
  std::optional<HyperlinkStyle> hyperlinkStyle;
  // The cell's own style and decorations, before a link's underline is added.
  vtbind::Style resolvedStyle;
  bool resolvedDecorations = false;
  Argb cellForegroundArgb = 0xFFFFFFFF;
  Argb cellBackgroundArgb = 0;
  bool cellPaintsBackground = false;
  bool cellInverse = false;
  Argb foregroundArgb = 0xFFFFFFFF;
  Argb backgroundArgb = 0;
  bool paintsBackground = false;
  // Set for invisible text and for blinking text in its off phase. It suppresses decorations along
  // with the glyph, but not the background.
  bool glyphHidden = false;
  bool hasDecorations = false;
  vtbind::Style style;
  int runStartCol = 0;
  Argb runColorArgb = 0;
  bool runInverse = false;
  bool runPaints = false;
  bool preeditEmitted = false;

  // Forgets the previous row's style as well as its position. Without that, a row opening in the
  // same blinking style would skip the style update, and rowBlinks_ would miss it.
  void reset(int row_, const FrameSnapshot& snapshot) {
    *this = RowState{};
    row = row_;
    top = row * snapshot.metrics.cellHeight;
    bottom = top + snapshot.metrics.cellHeight;
    // The open run starts as unpainted terminal background, so leading cells without a background
    // of their own add no rectangle.
    cellBackgroundArgb = backgroundArgb = runColorArgb = snapshot.defaultBackgroundArgb;
  }
  void advance(int width, double cellWidth) {
    col += width;
    x += cellWidth * width;
  }
};

// What a cell's style yields before links and selection are applied, which lets cells sharing a
// style id share one cached value.
struct BaseStyle {
  Argb foreground = 0;
  Argb background = 0;
  vtbind::Style style;
  bool paintsBackground = false;
};

// Resolves styles once per run of equal cells, with the colours of up to 1024 style ids cached
// for one frame; a new frame invalidates the cache by bumping the generation.
class StyleResolver {
public:
  // The generation counter starts at 0, so filling with -1 keeps the blank cache entries from
  // passing as resolved ones.
  explicit StyleResolver(const TerminalPaintState& paint) : paint_(paint) { generations_.fill(-1); }

  // Runs once the paint state holds the frame's colours, since both defaults are copied here.
  // Raising the generation outdates all cached entries without touching them.
  void beginFrame() {
    ++generation_;
    defaultForeground_ = paint_.terminalForegroundArgb;
    defaultBackground_ = paint_.terminalBackgroundArgb;
  }

  // Works in layers: the cell's base style, then the link's underline, then selection. A change of
  // selection alone skips the first layer and reuses the stored cell colours, so leaving a
  // selection restores them without resolving again.
  void update(vtbind::CellIterator& cell, std::optional<Argb> override_,
              const std::optional<HyperlinkStyle>& link, RowState& state, bool selected) {
    if (cell.styleId() != state.styleId || override_ != state.backgroundOverride ||
        link != state.hyperlinkStyle) {
      const BaseStyle base = resolveBase(cell, override_);
      state.styleId = cell.styleId();
      state.backgroundOverride = override_;
      state.cellForegroundArgb = base.foreground;
      state.cellBackgroundArgb = base.background;
      state.cellPaintsBackground = base.paintsBackground;
      state.cellInverse = base.style.inverse;
      state.style = base.style;
      state.glyphHidden = base.style.invisible || (base.style.blink && !paint_.blinkVisible);
      state.hasDecorations = base.style.underline != vtbind::SgrUnderline::none ||
                             base.style.strikethrough || base.style.overline;
      state.resolvedStyle = base.style;
      state.resolvedDecorations = state.hasDecorations;
    }
    // Always from the resolved style, so an underline never grows by being applied twice.
    state.style = state.resolvedStyle;
    state.hasDecorations = state.resolvedDecorations;
    // A link underlines plain text in its own style, and text that is already underlined gets a
    // double line so the link still shows. A link style of none changes nothing.
    if (link && link->underline != vtbind::SgrUnderline::none) {
      state.style.underline = state.resolvedStyle.underline == vtbind::SgrUnderline::none
                                  ? link->underline
                                  : vtbind::SgrUnderline::double_;
      state.hasDecorations = true;
    }
    state.hyperlinkStyle = link;
    // Selected cells take the terminal's two default colours swapped, whatever colours the cell
    // has, and their background has to be painted even where the cell's own would not be.
    if (selected) {
      state.foregroundArgb = paint_.terminalBackgroundArgb;
      state.backgroundArgb = paint_.terminalForegroundArgb;
      state.paintsBackground = true;
    } else {
      state.foregroundArgb = state.cellForegroundArgb;
      state.backgroundArgb = state.cellBackgroundArgb;
      state.paintsBackground = state.cellPaintsBackground;
    }
    state.selected = selected;
  }

private:
  // Tries the cheapest answer first: defaults for an unstyled cell, then the cache, then a full
  // resolution.
  BaseStyle resolveBase(vtbind::CellIterator& cell, std::optional<Argb> override_) {
    if (!cell.hasStyling() && !override_) {
      return {defaultForeground_, defaultBackground_, {}, false};
    }
    const auto style = cell.style();
    // A background set by the style wins over the one the empty cell carries, and dropping the
    // override here lets the lookup use the cache again.
    if (!std::holds_alternative<vtbind::DefaultColor>(style->background)) {
      override_.reset();
    }
    const auto id = cell.styleId();
    const bool cacheable = id >= 0 && id < kStyleCacheSize;
    // The cache is keyed by style id alone, so a colour that depends on an override is neither
    // read from it nor stored in it. Ids outside 0 to 1023 are resolved afresh.
    if (!override_ && cacheable && generations_[id] == generation_) {
      return cache_[id];
    }
    const auto colors = resolveStyleColors(paint_, *style, defaultBackground_, defaultForeground_);
    if (override_) {
      // An inverse cell keeps the background its style resolved to; otherwise the override fills
      // the cell.
      return {colors.foreground, style->inverse ? colors.background : *override_, *style, true};
    }
    // A default background that is not inverted is left unpainted, which saves a rectangle for
    // ordinary text.
    BaseStyle base{colors.foreground, colors.background, *style,
                   style->inverse ||
                       !std::holds_alternative<vtbind::DefaultColor>(style->background)};
    if (cacheable) {
      cache_[id] = base;
      generations_[id] = generation_;
    }
    return base;
  }

  const TerminalPaintState& paint_;
  std::array<std::int32_t, kStyleCacheSize> generations_{};
  std::array<BaseStyle, kStyleCacheSize> cache_{};
  std::int32_t generation_ = 0;
  Argb defaultForeground_ = 0;
  Argb defaultBackground_ = 0;
};

bool isAsciiLetterOrDigit(char32_t cp) {
  return (cp >= U'0' && cp <= U'9') || (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z');
}

} // namespace

// Walks one row's cells into the sprite buffer: background runs, glyphs, operator runs shaped
// as text, decorations, and the input method's composition.
class RowBuilder {
public:
  RowBuilder(Atlas& atlas, SpriteBuffer& buffer, TerminalPaintState& paint,
             CellContentResolver& resolver)
      : atlas_(atlas), buffer_(buffer), paint_(paint), resolver_(resolver), styles_(paint) {}

  // Has to follow setLinks and any change to the paint state, and come before the first
  // rebuildRow, because metrics, colours and hasLinks_ stay fixed for the pass.
  void beginFrame() {
    snapshot_.update(paint_, atlas_);
    styles_.beginFrame();
    hasLinks_ = !links_.isEmpty();
  }

  // Whether any cell of the render state may be selected; when not, no cell is asked.
  void setSelectionShown(bool shown) { selectionShown_ = shown; }

  void setLinks(const LinkSnapshot& links) {
    if (!(links == links_)) {
      links_ = links;
    }
  }

  // Answers whether the row draws text that blinks, whose look follows the blink phase.
  bool rebuildRow(int row, vtbind::RowIterator& rows, vtbind::CellIterator& cells) {
    buffer_.beginRow(row);
    state_.reset(row, snapshot_);
    rowBlinks_ = false;
    cells.reset(rows);
    while (cells.next()) {
      // The paint state's width bounds the row, even if the iterator has more cells to give.
      if (state_.col >= snapshot_.cols) {
        break;
      }
      writeCell(cells);
    }
    // Both the held-back operators and the last background run are still pending when the cells
    // end. They have to be written before endRow, or they would be lost or land in the next row.
    flush();
    flushBackgroundRun(snapshot_.cols);
    buffer_.endRow();
    return rowBlinks_;
  }

  struct PreeditRows {
    std::optional<std::int64_t> newRow;
    std::optional<std::int64_t> oldRow;
  };
  // Answers which rows need redrawing for the composition. Moving it from row 3 to row 5 gives
  // both, so the old place is cleared and the new one drawn; the same text on the same cells gives
  // neither.
  PreeditRows updatePreedit(const QString& text, const vtbind::Cursor& cursor) {
    auto range = PreeditRange::resolve(paint_.cols, cursor, paint_.rows, text);
    const bool same = text == preeditText_ && range.has_value() == preeditRange_.has_value() &&
                      (!range || range->sameCells(*preeditRange_));
    PreeditRows result;
    if (!same) {
      if (range) {
        result.newRow = range->row;
      }
      if (preeditRange_) {
        result.oldRow = preeditRange_->row;
      }
    }
    preeditText_ = text;
    preeditRange_ = std::move(range);
    return result;
  }
  bool hasPreedit() const { return preeditRange_.has_value(); }

  // The first glyph the atlas refused during this build.
  std::optional<AtlasFull> takeAtlasError() { return std::exchange(atlasError_, std::nullopt); }

private:
  // Highlight is tested first because a highlighted cell may also lie in a link. A cell in a link
  // without highlight gets a style whose underline is none, so it draws as plain text yet still
  // differs from a cell outside links.
  std::optional<HyperlinkStyle> linkStyleAt(int row, int col) const {
    if (!hasLinks_) {
      return std::nullopt;
    }
    const vtbind::Position cell{row, col};
    if (links_.isHighlighted(cell)) {
      return HyperlinkStyle{vtbind::SgrUnderline::single, {}, {}};
    }
    if (links_.contains(cell)) {
      return HyperlinkStyle{vtbind::SgrUnderline::none, {}, {}};
    }
    return std::nullopt;
  }

  void writeCell(vtbind::CellIterator& cell) {
    // Most cells are a letter or digit in the style of the cell before, with no selection,
    // link or composition about: what the steps below would draw, without their questions.
    if (!selectionShown_ && !hasLinks_ && !preeditRange_ && cell.graphemeLength() == 1 &&
        cell.styleId() == state_.styleId && !state_.backgroundOverride && !state_.selected &&
        !state_.hyperlinkStyle && !state_.glyphHidden && !state_.hasDecorations &&
        isAsciiLetterOrDigit(cell.codepoint())) {
      // A null answer means the entry is not at hand, and the cell then goes through the full
      // steps below, which can resolve it.
      if (const AtlasEntry* known = resolver_.knownAscii(cell.codepoint(), state_.style)) {
        syncBackgroundRun();
        flush();
        emitEntry(*known, false, state_.x, state_.foregroundArgb);
        state_.advance(1, snapshot_.metrics.cellWidth);
        return;
      }
    }
    const int width = cell.wide() == vtbind::CellWide::wide ? 2 : 1;
    // Tests two half-open column ranges for overlap, so a wide cell is caught by either half: at
    // column 4 it covers 4 and 5 and meets a composition starting at 5.
    if (preeditRange_ && preeditRange_->row == state_.row && state_.col < preeditRange_->endCol &&
        preeditRange_->startCol < state_.col + width) {
      skipPreeditCell(cell, width);
      return;
    }
    const bool selected = selectionShown_ && cell.isSelected();
    std::optional<Argb> override_;
    // Only a cell without text is asked for a background of its own; a cell with text takes its
    // background from its style.
    if (cell.graphemeLength() == 0) {
      override_ = cell.backgroundArgb();
    }
    const auto link = linkStyleAt(state_.row, state_.col);
    if (cell.styleId() != state_.styleId || override_ != state_.backgroundOverride ||
        selected != state_.selected || link != state_.hyperlinkStyle) {
      // The pending operators are drawn with whatever style state_ holds at that moment, so they
      // have to go out before update replaces it.
      flush();
      styles_.update(cell, override_, link, state_, selected);
      rowBlinks_ = rowBlinks_ || state_.resolvedStyle.blink;
    }
    syncBackgroundRun();
    if (state_.glyphHidden) {
      flush();
    } else {
      const double x = state_.x;
      emitCell(cell, width);
      if (state_.hasDecorations) {
        emitDecorations(width, x);
      }
    }
    // A wide character takes two cells of the iterator but is drawn from the first, so the second
    // is stepped over here. The background is closed before advance, while col still points at the
    // first column.
    if (width == 2) {
      closeBackgroundSpan();
      cell.next();
    }
    state_.advance(width, snapshot_.metrics.cellWidth);
  }

  // The first covered cell draws the whole composition; later ones are merely stepped over. The
  // background run stops where the composition begins, and an unpainted one opens where it ends,
  // so no cell colour shows beneath it.
  void skipPreeditCell(vtbind::CellIterator& cell, int width) {
    const auto& range = *preeditRange_;
    if (!state_.preeditEmitted) {
      flush();
      flushBackgroundRun(range.startCol);
      openUnpaintedRun(range.endCol);
      emitPreedit(range);
      state_.preeditEmitted = true;
    }
    if (width == 2) {
      cell.next();
    }
    state_.advance(width, snapshot_.metrics.cellWidth);
  }

  void emitPreedit(const PreeditRange& range) {
    buffer_.lines.add(paint_.terminalForegroundArgb, range.startCol * snapshot_.metrics.cellWidth,
                      state_.top + snapshot_.metrics.underlinePosition,
                      range.endCol * snapshot_.metrics.cellWidth,
                      state_.top + snapshot_.metrics.underlinePosition +
                          snapshot_.metrics.underlineThickness);
    int col = range.startCol;
    for (std::size_t i = range.firstIndex; i < range.codepoints.size(); ++i) {
      const auto& [cp, width] = range.codepoints[i];
      // A character that would cross the end is dropped, not cut in half: with the end at column
      // 10, a wide one at column 9 would reach 11.
      if (col + width > range.endCol) {
        break;
      }
      const QString text = QString::fromUcs4(&cp, 1);
      // The default style keeps the composition from taking on the look of the cells it covers.
      auto entry = resolver_.resolve(cp, text, 1, width, vtbind::Style{});
      if (note(entry) && *entry) {
        emitEntry(**entry, width == 2, col * snapshot_.metrics.cellWidth,
                  paint_.terminalForegroundArgb);
      }
      col += width;
    }
  }

  // Background runs: neighbouring cells of one background become one rectangle.
  void syncBackgroundRun() {
    if (state_.backgroundArgb == state_.runColorArgb &&
        state_.paintsBackground == state_.runPaints && state_.cellInverse == state_.runInverse) {
      return;
    }
    // The differing cell ends the old run and starts a new one. With red in columns 0 to 3 and
    // blue from 4, the red rectangle spans 0 to 4 and the blue run opens at 4.
    flushBackgroundRun(state_.col);
    state_.runStartCol = state_.col;
    state_.runColorArgb = state_.backgroundArgb;
    state_.runPaints = state_.paintsBackground;
    state_.runInverse = state_.cellInverse;
  }

  // Writes the rectangle but leaves the run's fields alone, so a caller that carries on in the row
  // has to open a new run, or the same columns would be painted twice. Unpainted and empty runs
  // add nothing.
  void flushBackgroundRun(int endCol) {
    if (state_.runPaints && state_.runStartCol < endCol) {
      buffer_.backgrounds.add(state_.runColorArgb, state_.runStartCol * snapshot_.metrics.cellWidth,
                              state_.top, endCol * snapshot_.metrics.cellWidth, state_.bottom);
    }
  }

  void openUnpaintedRun(int col) {
    state_.runStartCol = col;
    state_.runColorArgb = snapshot_.defaultBackgroundArgb;
    state_.runPaints = false;
    state_.runInverse = false;
  }

  void closeBackgroundSpan() {
    // A wide character in the last column is cut at the grid's edge: at column 79 of 80 the span
    // ends at 80, not 81.
    const int end = std::min(state_.col + 2, snapshot_.cols);
    flushBackgroundRun(end);
    openUnpaintedRun(end);
  }

  // Foreground.
  void emitCell(vtbind::CellIterator& cell, int width) {
    if (cell.graphemeLength() == 0) {
      flush();
      return;
    }
    const char32_t cp = cell.codepoint();
    // This range is printable ASCII without the space. Punctuation in it is collected so that a
    // pair such as -> reaches the font as one text and can form a ligature; letters, digits,
    // spaces and anything else end the run.
    if (width == 1 && cell.graphemeLength() == 1 && cp >= 0x21 && cp <= 0x7E) {
      if (isAsciiLetterOrDigit(cp)) {
        flush();
        emitCodepoint(cp, state_.x);
      } else {
        // Recording the first cell's x is enough, because a run holds adjacent single-width cells:
        // code point i sits i cells further on.
        if (operatorRun_.empty()) {
          operatorStartX_ = state_.x;
        }
        operatorRun_.push_back(cp);
      }
      return;
    }
    flush();
    auto entry = resolver_.resolveCell(cell, width, state_.style);
    if (note(entry) && *entry) {
      emitEntry(**entry, width == 2, state_.x, state_.foregroundArgb);
    }
  }

  // Draws the held-back operators in the style now in state_, then empties the run. A lone
  // operator has nothing to join with and takes the ordinary atlas path, which avoids a layout.
  void flush() {
    if (operatorRun_.empty()) {
      return;
    }
    if (operatorRun_.size() == 1) {
      emitCodepoint(operatorRun_.front(), operatorStartX_);
    } else {
      emitShapedRun();
    }
    operatorRun_.clear();
  }

  // Tries the ready entry first and resolves otherwise. A refusal leaves this glyph out, and
  // value_or keeps the earliest error when several glyphs are refused.
  void emitCodepoint(char32_t cp, double x) {
    if (const AtlasEntry* known = resolver_.knownAscii(cp, state_.style)) {
      emitEntry(*known, false, x, state_.foregroundArgb);
      return;
    }
    auto entry = resolver_.resolveCodepoint(cp, state_.style);
    if (!entry) {
      atlasError_ = atlasError_.value_or(entry.error());
      return;
    }
    emitEntry(*entry, false, x, state_.foregroundArgb);
  }

  // Bearings are in atlas pixels and are scaled before being added: at a ratio of 2, a bearing of
  // 3 moves the glyph by 1.5. Emoji go to the cell's corner and take no colour, as they bring
  // their own.
  void emitEntry(const AtlasEntry& entry, bool wide, double x, Argb foreground) {
    const double scale = snapshot_.glyphScale;
    switch (entry.lane) {
    case AtlasEntryLane::text:
      (wide ? buffer_.wideText : buffer_.text)
          .add(entry, x + entry.bearingX * scale, state_.top + entry.bearingY * scale, scale,
               foreground);
      break;
    case AtlasEntryLane::sprite:
      buffer_.sprites.add(entry, x + entry.bearingX * scale, state_.top + entry.bearingY * scale,
                          scale, foreground);
      break;
    case AtlasEntryLane::emoji:
      buffer_.emoji.add(entry, x, state_.top, scale);
      break;
    case AtlasEntryLane::decoration:
      // The resolver hands out text, sprite and emoji entries only.
      break;
    }
  }

  // A run of 600 becomes the chunks 0 to 256, 256 to 512 and 512 to 600, laid out with context as
  // 0 to 272, 240 to 528 and 496 to 600.
  void emitShapedRun() {
    const std::size_t n = operatorRun_.size();
    if (n <= kShapedChunk) {
      emitShapedChunk(0, n, 0, n);
      return;
    }
    for (std::size_t start = 0; start < n; start += kShapedChunk) {
      const std::size_t end = std::min(start + kShapedChunk, n);
      const std::size_t contextStart = start > kShapedContext ? start - kShapedContext : 0;
      emitShapedChunk(start, end, contextStart, std::min(end + kShapedContext, n));
    }
  }

  // Lays out code points [contextStart, contextEnd) and clips to the chunk [start, end).
  void emitShapedChunk(std::size_t start, std::size_t end, std::size_t contextStart,
                       std::size_t contextEnd) {
    // Slanted glyphs lean past their last cell, so the clip is widened by 15 percent of the font
    // size, rounded up and at least 1: at size 14 that is 3.
    const double extra =
        state_.style.italic ? std::max(1.0, std::ceil(paint_.theme.fontSize() * 0.15)) : 0.0;
    const QString text = QString::fromUcs4(operatorRun_.data() + contextStart,
                                           static_cast<qsizetype>(contextEnd - contextStart));
    const ShapedText& shaped = shapedText(text);
    const double cw = snapshot_.metrics.cellWidth;
    // The clip starts at the chunk, while the glyphs' origin below starts at the context, so the
    // leading context falls outside the clip.
    const double left = operatorStartX_ + cw * static_cast<double>(start);
    buffer_.shapedRuns.add(
        ShapedRun{shaped.glyphs,
                  QPointF(operatorStartX_ + cw * static_cast<double>(contextStart),
                          state_.top + snapshot_.metrics.baseline - shaped.ascent),
                  QRectF(QPointF(left, state_.top),
                         QPointF(left + cw * static_cast<double>(end - start) + extra,
                                 state_.top + snapshot_.metrics.cellHeight)),
                  shaped.mask, state_.foregroundArgb, shaped.maskOrigin});
  }

  // Operator runs repeat (" -> ", " == "): each text in one weight and slant is laid out and
  // rasterised once, then drawn in any colour.
  struct ShapedText {
    std::shared_ptr<const CellGlyphs> glyphs;
    std::shared_ptr<const QImage> mask;
    double ascent = 0;
    // Where the cropped mask lay in the full image, in image pixels.
    QPoint maskOrigin;
  };
  // The reference points into the cache and holds until a later call clears it, so the caller has
  // to use it before asking for another text.
  const ShapedText& shapedText(const QString& text) {
    const double ratio = atlas_.config().devicePixelRatio;
    const double fontSize = paint_.theme.fontSize();
    const double cellWidth = snapshot_.metrics.cellWidth;
    // Cell width, font size and pixel ratio are baked into the glyph positions and masks, so a
    // change in one drops the whole cache. So does growing past the size limit, which bounds
    // memory without tracking use.
    if (ratio != shapedRatio_ || fontSize != shapedFontSize_ || cellWidth != shapedCellWidth_ ||
        shaped_.size() > kShapedCacheSize) {
      shaped_.clear();
      shapedRatio_ = ratio;
      shapedFontSize_ = fontSize;
      shapedCellWidth_ = cellWidth;
    }
    const bool bold = state_.style.bold;
    const bool italic = state_.style.italic;
    // Weight and slant take the last two characters of the key: -> in bold is stored as ->b-,
    // apart from the upright ->--.
    const QString key = text + QChar(bold ? u'b' : u'-') + QChar(italic ? u'i' : u'-');
    if (auto found = shaped_.find(key); found != shaped_.end()) {
      return found->second;
    }
    QTextLayout layout(text, terminalTextFont(paint_.theme, bold, italic));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // Wide enough that the text does not wrap, since glyphsInCells reads the first line alone.
    line.setLineWidth(1e6);
    layout.endLayout();
    auto glyphs = std::make_shared<const CellGlyphs>(text, glyphsInCells(layout, cellWidth));
    // Room past the last cell for italic overhang.
    const QSizeF size(cellWidth * static_cast<double>(text.size()) + fontSize, line.height());
    // Coverage in bytes, and only the part that covers anything: a run is mostly blank (its
    // spaces, the room above and below thin operators), and each pixel kept is blended again
    // wherever the run is drawn.
    QImage full((size * ratio).toSize().grownBy({0, 0, 1, 1}), QImage::Format_Alpha8);
    // A new QImage holds undefined pixels, which would otherwise count as coverage.
    full.fill(0);
    full.setDevicePixelRatio(ratio);
    {
      // The painter lives in its own block so that painting has ended before the image is read
      // below.
      QPainter painter(&full);
      scaleToImageRatio(painter, full);
      painter.setPen(Qt::white);
      glyphs->draw(painter, QPointF(0, 0));
    }
    // If nothing is covered the rectangle is null. QImage::copy then returns the whole image, and
    // the origin is 0, 0, so the two still agree.
    const QRect covered = coveredRect(full, full.rect()).value_or(QRect());
    auto mask = std::make_shared<QImage>(full.copy(covered));
    mask->setDevicePixelRatio(ratio);
    return shaped_
        .emplace(key,
                 ShapedText{std::move(glyphs), std::move(mask), line.ascent(), covered.topLeft()})
        .first->second;
  }

  void emitDecorations(int width, double x) {
    const auto& style = state_.style;
    // Without an underline colour of its own, the line follows the drawn foreground, so it changes
    // with selection.
    const Argb underlineColor = style.underlineColor
                                    ? resolveColorArgb(paint_, *style.underlineColor, true)
                                    : state_.foregroundArgb;
    if (style.underline != vtbind::SgrUnderline::none) {
      auto entry = atlas_.addDecoration(style.underline);
      if (!entry) {
        atlasError_ = atlasError_.value_or(entry.error());
      } else {
        // The underline sprite is one cell wide, so a wide character gets two side by side. If the
        // atlas refuses the sprite, the strikethrough and overline below are still drawn.
        for (int i = 0; i < width; ++i) {
          buffer_.underlines.add(*entry, x + snapshot_.metrics.cellWidth * i, state_.top,
                                 snapshot_.glyphScale, underlineColor);
        }
      }
    }
    const double end = x + snapshot_.metrics.cellWidth * width;
    if (style.strikethrough) {
      const double y = state_.top + snapshot_.metrics.strikethroughPosition;
      buffer_.lines.add(state_.foregroundArgb, x, y, end,
                        y + snapshot_.metrics.strikethroughThickness);
    }
    if (style.overline) {
      const double y = state_.top + snapshot_.metrics.overlinePosition;
      buffer_.lines.add(state_.foregroundArgb, x, y, end, y + snapshot_.metrics.underlineThickness);
    }
  }

  // Keeps the first refusal; answers whether the lookup gave an answer at all.
  bool note(const CellContentResolver::Result& result) {
    // A refusal differs from an answer without an entry, which means there is nothing to draw.
    // That is why callers test the inner value too.
    if (!result) {
      atlasError_ = atlasError_.value_or(result.error());
      return false;
    }
    return true;
  }

  Atlas& atlas_;
  SpriteBuffer& buffer_;
  TerminalPaintState& paint_;
  CellContentResolver& resolver_;
  FrameSnapshot snapshot_;
  RowState state_;
  bool rowBlinks_ = false;
  StyleResolver styles_;
  // Punctuation waiting to be drawn, all in one style and in adjacent cells of the current row.
  std::vector<char32_t> operatorRun_;
  static constexpr std::size_t kShapedCacheSize = 2048;
  // Kept across frames, unlike the style cache.
  std::unordered_map<QString, ShapedText> shaped_;
  double shapedRatio_ = 0;
  double shapedFontSize_ = 0;
  double shapedCellWidth_ = 0;
  double operatorStartX_ = 0;
  QString preeditText_;
  std::optional<PreeditRange> preeditRange_;
  LinkSnapshot links_;
  bool hasLinks_ = false;
  // Starts true, so cells are asked about selection until sync has shown that none can be
  // selected.
  bool selectionShown_ = true;
  std::optional<AtlasFull> atlasError_;
};

} // namespace detail

// The row builder and the cursor builder share resolver_ by reference, which is why the class
// declares it ahead of both: it is built before them and destroyed after them.
TerminalFrameBuilder::TerminalFrameBuilder(Atlas& atlas, SpriteBuffer& spriteBuffer,
                                           TerminalPaintState& paintState)
    : atlas_(atlas), spriteBuffer_(spriteBuffer), paintState_(paintState), resolver_(atlas),
      rowBuilder_(std::make_unique<detail::RowBuilder>(atlas, spriteBuffer, paintState, resolver_)),
      cursorBuilder_(paintState, resolver_), atlasGeneration_(atlas.generation()) {}

// Defined here because destroying the unique_ptr needs the complete RowBuilder, which the header
// merely declares.
TerminalFrameBuilder::~TerminalFrameBuilder() = default;

void TerminalFrameBuilder::configure(int rows, int cols) {
  spriteBuffer_.configure(rows, cols);
  tracker_.resize(rows);
  // Unknown until each row is built.
  blinking_.assign(static_cast<std::size_t>(std::max(0, rows)), 1);
  // Rows of the old grid cannot be shifted into the new one, and without a known offset the next
  // sync does not try.
  builtOffset_.reset();
}

void TerminalFrameBuilder::markBlinkingRowsDirty() {
  for (std::size_t row = 0; row < blinking_.size(); ++row) {
    if (blinking_[row] != 0) {
      tracker_.markRow(static_cast<int>(row));
    }
  }
}

void TerminalFrameBuilder::refreshCursorGlyph() {
  cursorBuilder_.refreshGlyph();
}

std::expected<void, AtlasFull> TerminalFrameBuilder::sync(const vtbind::Terminal& terminal,
                                                          const QString& preeditText,
                                                          bool terminalChanged,
                                                          const LinkSnapshot& links,
                                                          bool onlyViewportMoved) {
  rowBuilder_->setLinks(links);
  auto level = vtbind::DirtyState::clean;
  std::optional<std::uint64_t> offset;
  bool colorsChanged = false;
  if (terminalChanged) {
    level = renderState_.update(terminal);
    // A cell's selection is a native call of its own, and most frames have none: with no
    // selection in the terminal, and the render state just taken from it (synchronized output
    // may keep an earlier frame, selection and all), no cell is selected.
    constexpr std::uint16_t kSynchronizedOutput = 2026;
    rowBuilder_->setSelectionShown(terminal.modeGet(kSynchronizedOutput) ||
                                   terminal.selection().has_value());
    const auto scrollbar = terminal.scrollbar();
    offset = scrollbar.offset;
    colorsChanged = paintState_.updateTerminalColors(renderState_.colors());
    cursorBuilder_.sync(renderState_, scrollbar, terminal);
    // Stored rows hold finished colours, so a change to the terminal's palette makes all of them
    // stale, whatever the terminal itself reports.
    if (colorsChanged) {
      level = vtbind::DirtyState::full;
    }
  }
  // Runs after the terminal has been read, and on syncs without a terminal change too, so that
  // typing in the input method alone redraws its rows. The same row given twice is simply marked
  // twice.
  const auto [newRow, oldRow] = rowBuilder_->updatePreedit(preeditText, paintState_.cursor);
  for (auto row : {newRow, oldRow}) {
    if (row) {
      tracker_.markRow(static_cast<int>(*row));
    }
  }
  paintState_.preeditActive = rowBuilder_->hasPreedit();
  // A lane started afresh (by this view or another sharing the atlas): every entry is stale.
  const bool atlasRenewed = atlas_.generation() != atlasGeneration_;
  if (atlasRenewed) {
    tracker_.markAll();
    cursorBuilder_.refreshGlyph();
  }

  rebuiltRows_.clear();
  movedRows_ = 0;
  if (terminalChanged) {
    // Unknown until the build below finishes: a throw leaves the rows half built.
    const auto before = std::exchange(builtOffset_, std::nullopt);
    // moveRows comes last because it changes the sprite buffer and the marks as it succeeds. The
    // other conditions have to have ruled out stale colours, stale atlas entries and an unknown
    // starting offset by then.
    const bool moved = onlyViewportMoved && !colorsChanged && !atlasRenewed && before && offset &&
                       moveRows(*offset - *before);
    if (moved) {
      build(vtbind::DirtyState::partial, true);
    } else if (level != vtbind::DirtyState::clean || tracker_.dirty()) {
      // A terminal without changes can still have marked rows, and a partial build picks those up.
      build(level == vtbind::DirtyState::clean ? vtbind::DirtyState::partial : level);
    }
    // Reached only when the build did not throw, so after a failure the render state still counts
    // as changed.
    renderState_.dirty(vtbind::DirtyState::clean);
    builtOffset_ = offset;
  } else if (tracker_.dirty()) {
    build(vtbind::DirtyState::partial);
  }
  if (auto error = rowBuilder_->takeAtlasError()) {
    return std::unexpected(*error);
  }
  return {};
}

// The unsigned difference wraps when the viewport moves up, and the cast turns it back: from
// offset 100 to 95 gives -5. A move of a whole screen or more leaves no row to keep, and a move of
// zero is left to the ordinary build.
bool TerminalFrameBuilder::moveRows(std::uint64_t delta) {
  const auto shift = static_cast<std::int64_t>(delta);
  const int rows = paintState_.rows;
  if (shift == 0 || shift <= -rows || shift >= rows) {
    return false;
  }
  const auto by = static_cast<int>(shift);
  spriteBuffer_.shiftRows(by, paintState_.metrics.cellHeight);
  movedRows_ = by;
  // What a row draws moved with it, blinking text among it; the rows that came into view are
  // built below and say for themselves.
  if (static_cast<int>(blinking_.size()) == rows) {
    // The copy direction follows the sign so that overlapping flags are read before being
    // overwritten. With 10 rows and a shift of -3, flags 0 to 6 move to 3 to 9, starting from the
    // last.
    if (by > 0) {
      std::move(blinking_.begin() + by, blinking_.end(), blinking_.begin());
    } else {
      std::move_backward(blinking_.begin(), blinking_.end() + by, blinking_.end());
    }
  }
  // A marked row's old content moved too, and is as stale where it went.
  std::vector<int> marked;
  // The marked rows are collected before new marks are set; marking during the scan could make a
  // shifted mark be shifted again.
  for (int row = 0; row < rows; ++row) {
    if (tracker_.marked(row)) {
      marked.push_back(row);
    }
  }
  for (int row : marked) {
    // With a shift of 3, a mark on row 5 adds one on row 2. The mark on row 5 stays as well, and a
    // target outside the grid is ignored.
    tracker_.markRow(row - by);
  }
  // Marks the rows that scrolled into view: for 24 rows and a shift of 3 those are 21 to 23, and
  // for -3 they are 0 to 2.
  if (by > 0) {
    tracker_.markRange(rows - by, rows);
  } else {
    tracker_.markRange(0, -by);
  }
  return true;
}

void TerminalFrameBuilder::build(vtbind::DirtyState level, bool markedOnly) {
  atlasGeneration_ = atlas_.generation();
  buildRows(level, markedOnly);
  // The atlas renewed a lane during this build: the rows built before that hold stale entries.
  if (atlas_.generation() != atlasGeneration_) {
    // Recorded before the second pass, which is not repeated. If that pass renews a lane once
    // more, the stored generation falls behind and the next sync marks all rows.
    atlasGeneration_ = atlas_.generation();
    rebuiltRows_.clear();
    buildRows(vtbind::DirtyState::full, false);
    cursorBuilder_.refreshGlyph();
  }
  // Follows the row passes, so an exception in them leaves the marks set for the next sync.
  tracker_.clear();
  atlas_.ensureImage();
  spriteBuffer_.seal();
}

void TerminalFrameBuilder::buildRows(vtbind::DirtyState level, bool markedOnly) {
  // Repeated on the second pass too, which gives it a fresh style generation.
  rowBuilder_->beginFrame();
  rowIterator_.reset(renderState_);
  for (int i = 0; rowIterator_.next() && i < paintState_.rows; ++i) {
    // After a shift, the marks alone decide and the terminal's own dirty flags are passed over,
    // since the rows still in view already hold their content.
    const bool rebuild = markedOnly ? tracker_.marked(i)
                                    : level == vtbind::DirtyState::full || rowIterator_.dirty() ||
                                          tracker_.marked(i);
    if (rebuild) {
      const bool blinks = rowBuilder_->rebuildRow(i, rowIterator_, cellIterator_);
      if (static_cast<std::size_t>(i) < blinking_.size()) {
        blinking_[static_cast<std::size_t>(i)] = blinks ? 1 : 0;
      }
      rebuiltRows_.push_back(i);
    }
    // After a shift the flags are lowered on kept rows as well, or the next partial build would
    // redraw them for nothing. A flag falls after its row is built, so a throw leaves it raised.
    if (rebuild || markedOnly) {
      rowIterator_.dirty(false);
    }
  }
}

} // namespace client::termview
