// What every painter of one terminal view reads (`TerminalPaintState`), and the per-cell helpers
// the frame builder calls: style colours, a cell's atlas entry, the cursor of this frame and the
// input method's composition.
//
//   TerminalPaintState state(theme, metrics);
//   state.updateTerminalColors(renderState.colors());          // true when a colour changed
//   auto [fg, bg] = resolveStyleColors(state, style);
//   auto range = PreeditRange::resolve(80, state.cursor, 24, u"中文");
//
// Colours are ARGB words, alpha in the top byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "client/termview/atlas.h"
#include "client/termview/config.h"
#include "client/termview/metrics.h"
#include "client/termview/vt.h"

namespace client::termview {

using Argb = std::uint32_t;

Argb toArgb(const vtbind::RgbColor& color);
Argb toArgb(const QColor& color);

class TerminalPaintState {
public:
  TerminalPaintState(TerminalTheme theme, CellMetrics metrics);

  void updateTheme(const TerminalTheme& theme);
  // Stores the terminal's default colours and palette; answers whether any of them changed.
  bool updateTerminalColors(const vtbind::TerminalColors& colors);

  TerminalTheme theme;
  CellMetrics metrics;
  int rows = 0;
  int cols = 0;
  bool blinkVisible = true;
  double devicePixelRatio = 1;
  Argb terminalForegroundArgb = 0;
  Argb terminalBackgroundArgb = 0;
  std::array<Argb, 256> palette{};
  int faintAlpha = 128;
  vtbind::Cursor cursor{.position = {}, .visible = true};
  bool cursorWide = false;
  bool hasFocus = true;
  Argb cursorColorArgb = 0xFFFFFFFF;
  std::optional<AtlasEntry> cursorGlyph;
  // The colour the glyph inside a block cursor is multiplied with.
  Argb cursorGlyphTint = 0xFF000000;
  bool preeditActive = false;

private:
  void updateThemePalette();
};

struct StyleColors {
  Argb foreground = 0;
  Argb background = 0;
  bool operator==(const StyleColors&) const = default;
};

// Defaults stand in for the terminal's default colours when given.
Argb resolveColorArgb(const TerminalPaintState& state, const vtbind::CellColor& color,
                      bool isForeground, std::optional<Argb> defaultBackground = std::nullopt,
                      std::optional<Argb> defaultForeground = std::nullopt);
StyleColors resolveStyleColors(const TerminalPaintState& state, const vtbind::Style& style,
                               std::optional<Argb> defaultBackground = std::nullopt,
                               std::optional<Argb> defaultForeground = std::nullopt);

bool isCjkCodepoint(char32_t codepoint);

// A cell's text to its atlas entry, remembering the last single-codepoint request so that runs of
// one character cost no atlas lookup. A full atlas answers the atlas's error.
class CellContentResolver {
public:
  explicit CellContentResolver(Atlas& atlas) : atlas_(atlas) {}

  using Result = std::expected<std::optional<AtlasEntry>, AtlasFull>;

  Atlas::Lookup resolveCodepoint(char32_t codepoint, const vtbind::Style& style, int span = 1);
  // A printable ASCII code point's entry in one cell, when an earlier answer of this atlas
  // generation holds it: what `resolveCodepoint` would answer, without copying the answer.
  [[nodiscard]] const AtlasEntry* knownAscii(char32_t codepoint, const vtbind::Style& style) const {
    if (codepoint < kFirstAscii || codepoint > kLastAscii ||
        atlas_.generation() != asciiGeneration_) {
      return nullptr;
    }
    const std::size_t face = (style.bold ? 2 : 0) + (style.italic ? 1 : 0);
    const auto& slot = asciiEntries_[face * kAsciiCount + (codepoint - kFirstAscii)];
    return slot ? &*slot : nullptr;
  }
  Result resolveCell(const vtbind::CellIterator& cell, int width, const vtbind::Style& style);
  Result resolve(char32_t codepoint, const QString& text, int graphemeLength, int width,
                 const vtbind::Style& style);

  bool usesCodepointEntry(char32_t codepoint, int graphemeLength, int width) const;
  static bool paintsAsEmoji(const QString& text, char32_t codepoint, int width);

  Atlas& atlas() const { return atlas_; }

private:
  // Printable ASCII in each of the four faces, as the atlas answered in `asciiGeneration_`:
  // most cells are one of these, and an index is cheaper than the atlas's lookup (a hash for
  // the bold and italic faces).
  static constexpr char32_t kFirstAscii = 0x21;
  static constexpr char32_t kLastAscii = 0x7E;
  static constexpr std::size_t kAsciiCount = kLastAscii - kFirstAscii + 1;
  std::array<std::optional<AtlasEntry>, 4 * kAsciiCount> asciiEntries_;
  std::uint64_t asciiGeneration_ = 0;

  Atlas& atlas_;
  std::uint64_t lastGeneration_ = 0;
  std::int64_t lastCodepoint_ = -1;
  int lastSpan_ = 0;
  bool lastBold_ = false;
  bool lastItalic_ = false;
  AtlasEntry lastEntry_;
};

// Whether and where the cursor is drawn this frame, its colour and the glyph inside a block.
class CursorFrameBuilder {
public:
  CursorFrameBuilder(TerminalPaintState& paintState, CellContentResolver& resolver);

  void sync(const vtbind::RenderState& renderState, const vtbind::Scrollbar& scrollbar,
            const vtbind::Terminal& terminal);
  // Again from the cell of the last sync (focus or blink phase changed).
  void refreshGlyph();

private:
  struct CellSnapshot {
    std::string content;
    vtbind::Style style;
    bool isWide = false;
  };

  void hide(const vtbind::Cursor& cursor);
  void resolveFillColor(const vtbind::Terminal& terminal, const CellSnapshot& cell);
  std::optional<AtlasEntry> resolveGlyph();

  TerminalPaintState& paintState_;
  CellContentResolver& resolver_;
  vtbind::Cursor cursor_;
  std::optional<CellSnapshot> cell_;
};

struct PreeditCodepoint {
  char32_t codepoint = 0;
  int width = 1;
  bool operator==(const PreeditCodepoint&) const = default;
};

// The composition text as code points with their cell widths (zero-width ones dropped).
struct PreeditText {
  std::vector<PreeditCodepoint> codepoints;
  int width = 0;

  static PreeditText parse(const QString& text);
  static int cellWidth(char32_t codepoint);
  struct Suffix {
    std::size_t start = 0;
    int width = 0;
  };
  // The longest tail that fits in maxWidth cells.
  Suffix visibleSuffix(int maxWidth) const;
};

// The cells the composition covers at the cursor, pulled left so that it ends at the last column.
struct PreeditRange {
  std::int64_t row = 0;
  int startCol = 0;
  int endCol = 0;
  std::size_t firstIndex = 0;
  std::vector<PreeditCodepoint> codepoints;

  static std::optional<PreeditRange> resolve(int cols, const vtbind::Cursor& cursor, int rows,
                                             const QString& text);
  // Same cells and first code point.
  bool sameCells(const PreeditRange& other) const {
    return row == other.row && startCol == other.startCol && endCol == other.endCol &&
           firstIndex == other.firstIndex;
  }
};

} // namespace client::termview
