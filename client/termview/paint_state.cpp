/*
 * Turns terminal colours, cells, the cursor and composition text into values that painters can use
 * directly. TerminalPaintState starts with theme colours, which updateTerminalColors then replaces
 * with the terminal's own. CursorFrameBuilder::sync reads the grid size and colours from that
 * shared state and writes the cursor back into it, so both must be current before the call. Glyphs
 * come through CellContentResolver, whose remembered entries hold only for one atlas generation.
 * PreeditRange::resolve works from its arguments alone and leaves the shared state untouched.
 */
#include "client/termview/paint_state.h"

#include <algorithm>
#include <cmath>

namespace client::termview {

Argb toArgb(const vtbind::RgbColor& color) {
  return 0xFF000000u | (Argb(color.r) << 16) | (Argb(color.g) << 8) | Argb(color.b);
}

Argb toArgb(const QColor& color) {
  return color.rgba();
}

namespace {

int faintAlphaOf(const TerminalTheme& theme) {
  // Rounded up: an opacity of 0.5 gives 127.5, hence 128.
  return static_cast<int>(std::ceil(255.0 * theme.faintOpacity()));
}

} // namespace

TerminalPaintState::TerminalPaintState(TerminalTheme theme_, CellMetrics metrics_)
    : theme(std::move(theme_)), metrics(metrics_) {
  // Reads the member, since the parameter has already been moved from.
  faintAlpha = faintAlphaOf(theme);
  terminalForegroundArgb = toArgb(theme.palette().foreground());
  terminalBackgroundArgb = toArgb(theme.palette().background());
  updateThemePalette();
}

// Replaces the palette and faint alpha only; the default foreground and background keep their
// values until updateTerminalColors stores new ones.
void TerminalPaintState::updateTheme(const TerminalTheme& newTheme) {
  theme = newTheme;
  faintAlpha = faintAlphaOf(theme);
  updateThemePalette();
}

void TerminalPaintState::updateThemePalette() {
  const auto& colors = theme.palette().colors();
  for (std::size_t i = 0; i < palette.size() && i < colors.size(); ++i) {
    palette[i] = toArgb(colors[i]);
  }
}

// Compares converted ARGB words and goes on after the first difference, because every slot must be
// stored. Palette values written by updateTheme count as the old ones, so the next call can report
// a change even when the terminal's colours stayed the same.
bool TerminalPaintState::updateTerminalColors(const vtbind::TerminalColors& colors) {
  bool changed = false;
  auto store = [&changed](Argb& slot, Argb value) {
    if (slot != value) {
      slot = value;
      changed = true;
    }
  };
  store(terminalForegroundArgb, toArgb(colors.foreground));
  store(terminalBackgroundArgb, toArgb(colors.background));
  for (std::size_t i = 0; i < palette.size() && i < colors.palette.size(); ++i) {
    store(palette[i], toArgb(colors.palette[i]));
  }
  return changed;
}

// An explicit RGB or palette colour wins; the two optional defaults matter only when the cell
// names no colour.
Argb resolveColorArgb(const TerminalPaintState& state, const vtbind::CellColor& color,
                      bool isForeground, std::optional<Argb> defaultBackground,
                      std::optional<Argb> defaultForeground) {
  if (const auto* rgb = std::get_if<vtbind::RgbColor>(&color)) {
    return toArgb(*rgb);
  }
  if (const auto* indexed = std::get_if<vtbind::PaletteColor>(&color)) {
    return state.palette[indexed->index];
  }
  return isForeground ? defaultForeground.value_or(state.terminalForegroundArgb)
                      : defaultBackground.value_or(state.terminalBackgroundArgb);
}

StyleColors resolveStyleColors(const TerminalPaintState& state, const vtbind::Style& style,
                               std::optional<Argb> defaultBackground,
                               std::optional<Argb> defaultForeground) {
  Argb fg = resolveColorArgb(state, style.foreground, true, defaultBackground, defaultForeground);
  Argb bg = resolveColorArgb(state, style.background, false, defaultBackground, defaultForeground);
  // Inverse comes before faint, so that faint thins the colour the text ends up with. White on
  // black, inverse and faint with alpha 128, becomes foreground 0x80000000 on background
  // 0xFFFFFFFF.
  if (style.inverse) {
    std::swap(fg, bg);
  }
  if (style.faint) {
    fg = (fg & 0x00FFFFFFu) | (Argb(state.faintAlpha) << 24);
  }
  return {fg, bg};
}

// Ranges include both ends. The answer drives the composition's cell widths as well as the choice
// between text and emoji for wide cells, so a changed range affects both.
bool isCjkCodepoint(char32_t cp) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x1100, 0x11FF}, {0x2E80, 0x9FFF}, {0xA960, 0xA97F}, {0xAC00, 0xD7FF},   {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F}, {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x2FA1F},
  };
  return std::ranges::any_of(kRanges,
                             [cp](auto range) { return cp >= range.first && cp <= range.second; });
}

Atlas::Lookup CellContentResolver::resolveCodepoint(char32_t cp, const vtbind::Style& style,
                                                    int span) {
  if (span == 1 && cp >= kFirstAscii && cp <= kLastAscii) {
    // Faces are numbered regular 0, italic 1, bold 2, bold italic 3, each with 94 slots: bold
    // italic 'A' (0x41) is at 3 * 94 + 32 = 314. knownAscii uses the same formula, and the two
    // must agree.
    const std::size_t face = (style.bold ? 2 : 0) + (style.italic ? 1 : 0);
    auto& slot = asciiEntries_[face * kAsciiCount + (cp - kFirstAscii)];
    if (slot && atlas_.generation() == asciiGeneration_) {
      return *slot;
    }
    auto entry = atlas_.addCodepoint(cp, style.bold, style.italic, span);
    // A failure is not remembered, so the next request asks the atlas again.
    if (entry) {
      // A lane started afresh (before this answer or while giving it) took the entries with it.
      if (atlas_.generation() != asciiGeneration_) {
        asciiEntries_.fill(std::nullopt);
        asciiGeneration_ = atlas_.generation();
      }
      // Stored after the clearing above, because slot refers into that same array and would be
      // wiped with it.
      slot = *entry;
    }
    return entry;
  }
  // A lane started afresh since the last answer took its entry with it.
  if (std::int64_t(cp) == lastCodepoint_ && span == lastSpan_ && style.bold == lastBold_ &&
      style.italic == lastItalic_ && atlas_.generation() == lastGeneration_) {
    return lastEntry_;
  }
  auto entry = atlas_.addCodepoint(cp, style.bold, style.italic, span);
  if (!entry) {
    return entry;
  }
  // Read after the atlas has answered, since adding an entry can itself change the generation.
  lastGeneration_ = atlas_.generation();
  lastCodepoint_ = cp;
  lastSpan_ = span;
  lastBold_ = style.bold;
  lastItalic_ = style.italic;
  lastEntry_ = *entry;
  return entry;
}

namespace {

// Keeps three outcomes apart: an error when the atlas is full, an empty optional when there is
// nothing to draw, and an entry otherwise.
CellContentResolver::Result fromLookup(Atlas::Lookup lookup) {
  if (!lookup) {
    return std::unexpected(lookup.error());
  }
  return std::optional<AtlasEntry>(*lookup);
}

} // namespace

CellContentResolver::Result CellContentResolver::resolveCell(const vtbind::CellIterator& cell,
                                                             int width,
                                                             const vtbind::Style& style) {
  const auto length = cell.graphemeLength();
  if (length == 0) {
    return std::nullopt;
  }
  const char32_t cp = cell.codepoint();
  // Single code points are settled here, blanks included, before the cell's text is built as a
  // string; only the remaining cells pay for that conversion.
  if (length == 1) {
    if (cp == U' ') {
      return std::nullopt;
    }
    if (usesCodepointEntry(cp, 1, width)) {
      return fromLookup(resolveCodepoint(cp, style, width));
    }
  }
  const QString content = QString::fromStdString(cell.content());
  if (content.isEmpty() || content == QStringLiteral(" ")) {
    return std::nullopt;
  }
  return resolve(cp, content, static_cast<int>(length), width, style);
}

CellContentResolver::Result CellContentResolver::resolve(char32_t cp, const QString& text,
                                                         int graphemeLength, int width,
                                                         const vtbind::Style& style) {
  if (text.isEmpty()) {
    return std::nullopt;
  }
  if (usesCodepointEntry(cp, graphemeLength, width)) {
    return fromLookup(resolveCodepoint(cp, style, width));
  }
  return fromLookup(
      atlas_.add(TextKey{style.bold, style.italic, text}, paintsAsEmoji(text, cp, width), width));
}

// Decides between a lookup by code point and one by text. Wide cells qualify only with a sprite or
// a CJK character, so a wide U+1F600 without a sprite goes by text and is painted as emoji.
bool CellContentResolver::usesCodepointEntry(char32_t cp, int graphemeLength, int width) const {
  if (graphemeLength != 1) {
    return false;
  }
  if (width == 1) {
    return cp < 0x100000;
  }
  return width == 2 && (atlas_.hasSprite(cp) || isCjkCodepoint(cp));
}

bool CellContentResolver::paintsAsEmoji(const QString& text, char32_t cp, int width) {
  // U+FE0F is the emoji variation selector; it asks for emoji presentation even in a narrow cell.
  if (text.contains(QChar(0xFE0F))) {
    return true;
  }
  return width == 2 && !isCjkCodepoint(cp);
}

CursorFrameBuilder::CursorFrameBuilder(TerminalPaintState& paintState,
                                       CellContentResolver& resolver)
    : paintState_(paintState), resolver_(resolver), cursor_(paintState.cursor) {}

void CursorFrameBuilder::sync(const vtbind::RenderState& renderState,
                              const vtbind::Scrollbar& scrollbar,
                              const vtbind::Terminal& terminal) {
  vtbind::Cursor cursor = renderState.cursor();
  // Rows above the bottom position: 100 in total with 24 showing gives 76, so offset 76 shows the
  // cursor and 75 hides it. Signed arithmetic keeps a total shorter than the view from wrapping
  // round.
  const auto hidden = std::int64_t(scrollbar.total) - std::int64_t(scrollbar.length);
  const bool atBottom = hidden <= 0 || std::int64_t(scrollbar.offset) >= hidden;
  const auto [row, col] = cursor.position;
  if (!cursor.visible || !atBottom || row < 0 || row >= paintState_.rows || col < 0 ||
      col >= paintState_.cols) {
    hide(cursor);
    return;
  }
  // On the second half of a wide character the cursor steps back to the first, so that it reads
  // that cell's content and covers both columns.
  if (cursor.wideTail && col > 0) {
    cursor = cursor.copyWith(vtbind::Position{row, col - 1});
  }
  const auto ref = vtbind::GridRef::at(terminal, cursor.position, vtbind::PointTag::active);
  // The cell is kept by value so that refreshGlyph can run again without the terminal. It and
  // cursor_ must be set before the glyph is resolved below.
  cell_ = CellSnapshot{ref.content(), ref.style(), ref.isWide()};
  cursor_ = cursor;
  paintState_.cursor = cursor;
  paintState_.cursorWide = cell_->isWide;
  resolveFillColor(terminal, *cell_);
  refreshGlyph();
}

void CursorFrameBuilder::hide(const vtbind::Cursor& cursor) {
  cursor_ = cursor;
  // Without a snapshot, later refreshGlyph calls give no glyph until a sync shows the cursor
  // again.
  cell_.reset();
  paintState_.cursor = cursor.copyWith(std::nullopt, std::nullopt, false);
  paintState_.cursorWide = false;
  paintState_.cursorGlyph.reset();
}

// The program's colour comes first, then the theme's fixed colour, and the terminal foreground
// when the theme sets none. Any other theme value takes the cell's background after inversion,
// which for an inverse cell is its original foreground.
void CursorFrameBuilder::resolveFillColor(const vtbind::Terminal& terminal,
                                          const CellSnapshot& cell) {
  if (auto programColor = terminal.cursorColor()) {
    paintState_.cursorColorArgb = toArgb(*programColor);
    return;
  }
  const auto& themeColor = paintState_.theme.cursor().color;
  if (!themeColor) {
    paintState_.cursorColorArgb = paintState_.terminalForegroundArgb;
  } else if (const auto* fixed = std::get_if<QColor>(&*themeColor)) {
    paintState_.cursorColorArgb = toArgb(*fixed);
  } else {
    paintState_.cursorColorArgb = resolveStyleColors(paintState_, cell.style).background;
  }
}

void CursorFrameBuilder::refreshGlyph() {
  paintState_.cursorGlyph = resolveGlyph();
  if (paintState_.cursorGlyph && cell_) {
    paintState_.cursorGlyphTint = paintState_.terminalBackgroundArgb;
  }
}

std::optional<AtlasEntry> CursorFrameBuilder::resolveGlyph() {
  // Only a focused block covers its character and needs it redrawn on top; drawCursor outlines an
  // unfocused block. Hidden text, and blinking text in its off phase, must not reappear inside the
  // cursor.
  if (!cell_ || !paintState_.hasFocus ||
      cursor_.shape != vtbind::RenderStateCursorVisualStyle::block || cell_->content.empty() ||
      cell_->style.invisible || (cell_->style.blink && !paintState_.blinkVisible)) {
    return std::nullopt;
  }
  const QString text = QString::fromStdString(cell_->content);
  const auto ucs4 = text.toUcs4();
  // A glyph the atlas cannot hold leaves the cursor a plain block.
  auto entry = resolver_.resolve(ucs4.front(), text, static_cast<int>(ucs4.size()),
                                 cell_->isWide ? 2 : 1, cell_->style);
  return entry ? *entry : std::nullopt;
}

PreeditText PreeditText::parse(const QString& text) {
  PreeditText parsed;
  const auto n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t unit = text[i].unicode();
    char32_t cp = unit;
    // A surrogate without its partner is kept as a code point of its own, one cell wide. A pair is
    // joined: D83D DE00 gives 0xF600 + 0x10000 = U+1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n) {
      const char16_t low = text[i + 1].unicode();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = (((unit & 0x3FFu) << 10) | (low & 0x3FFu)) + 0x10000;
        ++i;
      }
    }
    const int width = cellWidth(cp);
    if (width > 0) {
      parsed.codepoints.push_back({cp, width});
      parsed.width += width;
    }
  }
  return parsed;
}

int PreeditText::cellWidth(char32_t cp) {
  static constexpr std::pair<char32_t, char32_t> kZeroWidth[] = {
      {0x0000, 0x001F}, {0x007F, 0x009F}, {0x0300, 0x036F}, {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
      {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x20D0, 0x20FF},   {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFFC, 0xFFFC}, {0xE0100, 0xE01EF},
  };
  auto within = [cp](auto range) { return cp >= range.first && cp <= range.second; };
  if (std::ranges::any_of(kZeroWidth, within)) {
    return 0;
  }
  if (isCjkCodepoint(cp) || (cp >= 0x1F000 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF)) {
    return 2;
  }
  return 1;
}

PreeditText::Suffix PreeditText::visibleSuffix(int maxWidth) const {
  Suffix suffix{codepoints.size(), 0};
  // Walks back from the end and stops at the first code point that does not fit, so the tail has
  // no gaps: widths 2, 1, 2 in 4 cells keep the last two, 3 cells wide.
  while (suffix.start > 0 && suffix.width + codepoints[suffix.start - 1].width <= maxWidth) {
    --suffix.start;
    suffix.width += codepoints[suffix.start].width;
  }
  return suffix;
}

std::optional<PreeditRange> PreeditRange::resolve(int cols, const vtbind::Cursor& cursor, int rows,
                                                  const QString& text) {
  const auto [row, col] = cursor.position;
  if (!cursor.visible || rows <= 0 || cols <= 0 || row < 0 || row >= rows || col < 0 ||
      col >= cols) {
    return std::nullopt;
  }
  PreeditText parsed = PreeditText::parse(text);
  if (parsed.codepoints.empty()) {
    return std::nullopt;
  }
  int start = static_cast<int>(col);
  // Moves left only when the text does not fit: 4 cells at column 78 of 80 start at 76. Text wider
  // than the grid starts at column 0 and loses its beginning.
  if (cols - start < parsed.width) {
    start = std::max(cols - parsed.width, 0);
  }
  const auto suffix = parsed.visibleSuffix(cols - start);
  // Happens when not even the last code point fits, such as a wide one in a single-column grid.
  if (suffix.width == 0) {
    return std::nullopt;
  }
  // Carries the full list, with firstIndex marking where the visible tail begins. A wide character
  // that does not fit can leave a column free: three of them in 5 columns show two and end at
  // column 4.
  return PreeditRange{row, start, start + suffix.width, suffix.start, std::move(parsed.codepoints)};
}

} // namespace client::termview
