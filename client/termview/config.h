// The plain values that configure one terminal view: what the controller sets on its terminal
// (`TerminalConfig`), how the view looks (`TerminalTheme` and its parts), a grid range
// (`CellRange`) and the selection gesture settings. All are immutable values compared by value:
// a rebuilt but equal theme or configuration causes no work.
//
//   TerminalConfig config = TerminalConfig::sessionView();
//   TerminalTheme theme(*ColorPalette::generated(base, bg, fg, false),
//                       CursorTheme::sessionView(), 12.0);
#pragma once

#include <QColor>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/termview/palette.h"
#include "client/termview/vt.h"

namespace client::termview {

// The shortest decimal that reads back to `value`, with ".0" for whole numbers ("8.0", "17.5").
std::string formatNumber(double value);
std::string toString(const QColor& color);

// When the viewport jumps to the bottom: on the user's input, not on the program's output.
enum class ScrollToBottom { onKeystroke };
std::string toString(ScrollToBottom value);

struct TerminalConfig {
  using Modes = std::vector<std::pair<std::uint16_t, bool>>;

  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::uint64_t scrollbackLimit = 10'000'000;
  std::uint64_t kittyImageStorageLimit = 64ull * 1024 * 1024;
  std::size_t apcBufferLimit = 65ull * 1024 * 1024;
  bool glyphProtocol = false;
  vtbind::RenderStateCursorVisualStyle cursorShape = vtbind::RenderStateCursorVisualStyle::block;
  // Absent: blinking follows DEC mode 12.
  std::optional<bool> cursorBlink;
  // Set at creation and whenever the terminal returns to the primary screen, in this order. A
  // number with 0x8000 added is an ANSI mode, otherwise a DEC private mode.
  Modes modes = defaultModes();
  ScrollToBottom scrollToBottom = ScrollToBottom::onKeystroke;
  std::string enquiryResponse;
  vtbind::DeviceAttributesResponse deviceAttributes = defaultDeviceAttributes();

  static Modes defaultModes();
  static vtbind::DeviceAttributesResponse defaultDeviceAttributes();
  // The terminal session view blinks its cursor; the chat tool-call block does not.
  static TerminalConfig sessionView();
  static TerminalConfig chatBlock();

  // Modes compare as maps: the same entries in any order.
  bool operator==(const TerminalConfig& other) const;
  [[nodiscard]] std::size_t hash() const;
  [[nodiscard]] std::string toString() const;
};

// A colour resolved while painting: its one kind stands for the painted cell's background.
struct DynamicColor {
  static DynamicColor cellBackground() { return {}; }
  bool operator==(const DynamicColor&) const = default;
  [[nodiscard]] std::size_t hash() const { return 0x5a17u; }
  [[nodiscard]] std::string toString() const { return "DynamicColor.cellBackground()"; }
};

using CursorColor = std::variant<QColor, DynamicColor>;

struct CursorTheme {
  vtbind::RenderStateCursorVisualStyle shape = vtbind::RenderStateCursorVisualStyle::block;
  std::optional<CursorColor> color;
  std::optional<QColor> text;
  std::chrono::milliseconds blinkInterval{600};
  // The cursor's opacity while the view has focus.
  double opacity = 1.0;

  static CursorTheme sessionView();
  // The focused cursor is invisible; an unfocused one takes the cell's background.
  static CursorTheme chatBlock();

  bool operator==(const CursorTheme&) const = default;
  [[nodiscard]] std::size_t hash() const;
  [[nodiscard]] std::string toString() const;
};

// Absent colours leave the renderer's defaults.
struct SelectionTheme {
  std::optional<QColor> background;
  std::optional<QColor> foreground;
  bool operator==(const SelectionTheme&) const = default;
  [[nodiscard]] std::size_t hash() const;
  [[nodiscard]] std::string toString() const;
};

struct HyperlinkStyle {
  vtbind::SgrUnderline underline = vtbind::SgrUnderline::none;
  std::optional<QColor> underlineColor;
  std::optional<QColor> textColor;
  bool operator==(const HyperlinkStyle&) const = default;
  [[nodiscard]] std::size_t hash() const;
  [[nodiscard]] std::string toString() const;
};

struct HyperlinkTheme {
  HyperlinkStyle idle{vtbind::SgrUnderline::none, {}, {}};
  HyperlinkStyle highlighted{vtbind::SgrUnderline::single, {}, {}};
  bool operator==(const HyperlinkTheme&) const = default;
  [[nodiscard]] std::size_t hash() const;
  [[nodiscard]] std::string toString() const;
};

class TerminalTheme {
public:
  static constexpr int kFontWeight = 300;
  static const std::vector<std::string>& defaultFontFallback();

  TerminalTheme(ColorPalette palette, CursorTheme cursor, double fontSize);

  [[nodiscard]] const ColorPalette& palette() const { return palette_; }
  [[nodiscard]] const CursorTheme& cursor() const { return cursor_; }
  [[nodiscard]] const HyperlinkTheme& hyperlinks() const { return hyperlinks_; }
  [[nodiscard]] const std::string& fontFamily() const { return fontFamily_; }
  [[nodiscard]] const std::vector<std::string>& fontFamilyFallback() const {
    return fontFamilyFallback_;
  }
  [[nodiscard]] double fontSize() const { return fontSize_; }
  [[nodiscard]] int fontWeight() const { return fontWeight_; }
  [[nodiscard]] const SelectionTheme& selection() const { return selection_; }
  // Alpha of faint text: ceil(0.5 * 255) = 128.
  [[nodiscard]] double faintOpacity() const { return faintOpacity_; }

  bool operator==(const TerminalTheme&) const = default;
  [[nodiscard]] std::size_t hash() const;
  [[nodiscard]] std::string toString() const;

private:
  ColorPalette palette_;
  CursorTheme cursor_;
  HyperlinkTheme hyperlinks_;
  std::string fontFamily_ = "JetBrains Mono";
  std::vector<std::string> fontFamilyFallback_ = defaultFontFallback();
  double fontSize_;
  int fontWeight_ = kFontWeight;
  SelectionTheme selection_;
  double faintOpacity_ = 0.5;
};

// Two cell positions, both inclusive, in reading order.
struct CellRange {
  vtbind::Position start;
  vtbind::Position end;
  vtbind::PointTag tag = vtbind::PointTag::viewport;

  // Whether the two share at least one cell.
  [[nodiscard]] bool overlaps(const CellRange& other) const;
  // Columns covered on one row; a range over several rows sorts after every one-row range.
  [[nodiscard]] std::int64_t sortLength() const;
  // Equal starts and ends; the tag takes no part.
  bool operator==(const CellRange& other) const { return start == other.start && end == other.end; }
  [[nodiscard]] std::size_t hash() const;
};

enum class LineSelectMode { content };
enum class GestureModifier { alt };
enum class TerminalSelectionShape { normal };
std::string toString(LineSelectMode value);
std::string toString(GestureModifier value);
std::string toString(TerminalSelectionShape value);

struct TerminalGestureSettings {
  LineSelectMode lineSelectMode = LineSelectMode::content;
  // The modifier that makes a drag select a rectangle.
  GestureModifier blockModifier = GestureModifier::alt;
  TerminalSelectionShape selectionShape = TerminalSelectionShape::normal;
  // The selection unit of the first, second and third press of a series.
  vtbind::SelectionGestureBehaviors behaviors = {vtbind::SelectionGestureBehavior::cell,
                                                 vtbind::SelectionGestureBehavior::word,
                                                 vtbind::SelectionGestureBehavior::line};
  bool operator==(const TerminalGestureSettings&) const = default;
  [[nodiscard]] std::size_t hash() const;
};

} // namespace client::termview
