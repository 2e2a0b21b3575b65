/*
 * Builds the presets, equality, hashes and text forms of the values that configure a terminal
 * view. A hash starts from one field and folds in the next with hashCombine, and an outer theme
 * calls the hash of the themes inside it. The text forms nest in the same way and rest on the
 * small colour and number formatters near the top. The functions work on their arguments and
 * members alone; the one thing kept between calls is the font fallback list.
 */
#include "client/termview/config.h"

#include <algorithm>
#include <charconv>
#include <functional>

namespace client::termview {
namespace {

std::string optionalColor(const std::optional<QColor>& color) {
  return color ? toString(*color) : "null";
}

// The leading 1 puts the presence of a colour into the hash itself, apart from the colour's own
// value; an absent colour gives 0.
std::size_t hashOptionalColor(const std::optional<QColor>& color) {
  return color ? hashCombine(1, hashColor(*color)) : 0;
}

// Compares the response field by field. A field added to the response type has to be added here
// too, or two configurations that differ in it alone compare equal.
bool sameAttributes(const vtbind::DeviceAttributesResponse& x,
                    const vtbind::DeviceAttributesResponse& y) {
  return x.primary.conformanceLevel == y.primary.conformanceLevel &&
         x.primary.features == y.primary.features &&
         x.secondary.deviceType == y.secondary.deviceType &&
         x.secondary.firmwareVersion == y.secondary.firmwareVersion &&
         x.secondary.romCartridge == y.secondary.romCartridge &&
         x.tertiary.unitId == y.tertiary.unitId;
}

// Takes a copy, so the configured order stays as it is: the controller sets the modes in that
// order, and sorting is for comparison alone.
TerminalConfig::Modes sortedModes(TerminalConfig::Modes modes) {
  std::sort(modes.begin(), modes.end());
  return modes;
}

} // namespace

std::string formatNumber(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // Whole numbers come out of to_chars bare, so 12 becomes "12" and then "12.0", while 17.5 and
  // 1e+30 already hold a mark and stay. The "n" in the set keeps "inf" and "nan" from getting a
  // ".0".
  if (text.find_first_of(".eEn") == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::string toString(const QColor& color) {
  // HexArgb gives "#aarrggbb" and mid(1) drops the "#", so opaque red reads "Color(0xffff0000)".
  return "Color(0x" + color.name(QColor::HexArgb).mid(1).toStdString() + ")";
}

std::string toString(ScrollToBottom) {
  return "ScrollToBottom.onKeystroke";
}
std::string toString(LineSelectMode) {
  return "LineSelectMode.content";
}
std::string toString(GestureModifier) {
  return "GestureModifier.alt";
}
std::string toString(TerminalSelectionShape) {
  return "TerminalSelectionShape.normal";
}

// Number 12 stands here twice: with 0x8000 added it is the ANSI mode, without it the DEC mode that
// cursor blinking follows when cursorBlink is absent.
TerminalConfig::Modes TerminalConfig::defaultModes() {
  return {{12 + 0x8000, true}, {7, true},    {12, true},   {25, true},
          {1007, true},        {1035, true}, {1036, true}, {2027, true}};
}

vtbind::DeviceAttributesResponse TerminalConfig::defaultDeviceAttributes() {
  vtbind::DeviceAttributesResponse response;
  response.primary.conformanceLevel = 62;
  response.secondary.deviceType = 1;
  return response;
}

TerminalConfig TerminalConfig::sessionView() {
  TerminalConfig config;
  config.cursorBlink = true;
  return config;
}

TerminalConfig TerminalConfig::chatBlock() {
  TerminalConfig config;
  // An explicit false differs from leaving the value absent: the default modes switch DEC mode 12
  // on, so an absent value would make this cursor blink.
  config.cursorBlink = false;
  return config;
}

bool TerminalConfig::operator==(const TerminalConfig& o) const {
  return cols == o.cols && rows == o.rows && scrollbackLimit == o.scrollbackLimit &&
         kittyImageStorageLimit == o.kittyImageStorageLimit && apcBufferLimit == o.apcBufferLimit &&
         glyphProtocol == o.glyphProtocol && cursorShape == o.cursorShape &&
         cursorBlink == o.cursorBlink && sortedModes(modes) == sortedModes(o.modes) &&
         scrollToBottom == o.scrollToBottom && enquiryResponse == o.enquiryResponse &&
         sameAttributes(deviceAttributes, o.deviceAttributes);
}

std::size_t TerminalConfig::hash() const {
  std::size_t h = 0;
  // cursorBlink enters as 0 for absent, 1 for false and 2 for true, which keeps the three states
  // apart.
  for (std::size_t v :
       {std::size_t(cols), std::size_t(rows), std::size_t(scrollbackLimit),
        std::size_t(kittyImageStorageLimit), apcBufferLimit, std::size_t(glyphProtocol),
        std::size_t(cursorShape), cursorBlink ? std::size_t(*cursorBlink) + 1 : 0}) {
    h = hashCombine(h, v);
  }
  std::size_t modeHash = 0; // a sum: independent of the entries' order
  for (auto [number, value] : modes) {
    modeHash += hashCombine(number, value);
  }
  h = hashCombine(h, modeHash);
  h = hashCombine(h, std::size_t(scrollToBottom));
  h = hashCombine(h, std::hash<std::string>{}(enquiryResponse));
  // Of the device attributes the conformance level alone is hashed. Configurations that differ in
  // the others may share a hash, and operator== tells them apart.
  return hashCombine(h, std::size_t(deviceAttributes.primary.conformanceLevel));
}

std::string TerminalConfig::toString() const {
  return "TerminalConfig(cols: " + std::to_string(cols) + ", rows: " + std::to_string(rows) +
         ", scrollbackLimit: " + std::to_string(scrollbackLimit) +
         ", modes: " + std::to_string(modes.size()) + " entries)";
}

CursorTheme CursorTheme::sessionView() {
  return {};
}

CursorTheme CursorTheme::chatBlock() {
  CursorTheme theme;
  theme.color = DynamicColor::cellBackground();
  theme.opacity = 0.0;
  return theme;
}

std::size_t CursorTheme::hash() const {
  std::size_t h = std::size_t(shape);
  h = hashCombine(h, !color ? 0
                     : std::holds_alternative<DynamicColor>(*color)
                         ? std::get<DynamicColor>(*color).hash()
                         : hashColor(std::get<QColor>(*color)));
  h = hashCombine(h, hashOptionalColor(text));
  h = hashCombine(h, std::size_t(blinkInterval.count()));
  return hashCombine(h, std::hash<double>{}(opacity));
}

std::string CursorTheme::toString() const {
  std::string colorText = "null";
  if (color) {
    // The qualified name is needed: inside this member function a plain toString finds the member,
    // which hides the free functions of the namespace.
    colorText = std::holds_alternative<DynamicColor>(*color)
                    ? std::get<DynamicColor>(*color).toString()
                    : termview::toString(std::get<QColor>(*color));
  }
  return "CursorTheme(shape: " + vtbind::toString(shape) + ", color: " + colorText +
         ", text: " + optionalColor(text) +
         ", blinkInterval: " + std::to_string(blinkInterval.count()) +
         "ms, opacity: " + formatNumber(opacity) + ")";
}

std::size_t SelectionTheme::hash() const {
  return hashCombine(hashOptionalColor(background), hashOptionalColor(foreground));
}

std::string SelectionTheme::toString() const {
  return "SelectionTheme(background: " + optionalColor(background) +
         ", foreground: " + optionalColor(foreground) + ")";
}

std::size_t HyperlinkStyle::hash() const {
  return hashCombine(hashCombine(std::size_t(underline), hashOptionalColor(underlineColor)),
                     hashOptionalColor(textColor));
}

std::string HyperlinkStyle::toString() const {
  return "HyperlinkStyle(underline: SgrUnderline." +
         std::string(underline == vtbind::SgrUnderline::none ? "none" : "single") +
         ", underlineColor: " + optionalColor(underlineColor) +
         ", textColor: " + optionalColor(textColor) + ")";
}

std::size_t HyperlinkTheme::hash() const {
  return hashCombine(idle.hash(), highlighted.hash());
}

std::string HyperlinkTheme::toString() const {
  return "HyperlinkTheme(idle: " + idle.toString() + ", highlighted: " + highlighted.toString() +
         ")";
}

// Built on the first call and kept until the program ends, so the reference stays valid. A new
// TerminalTheme copies the list into its own member.
const std::vector<std::string>& TerminalTheme::defaultFontFallback() {
  static const std::vector<std::string> families = {
      "JetBrains Mono",   "Menlo",         "Consolas",          "Ubuntu Mono",
      "DejaVu Sans Mono", "Courier New",   "Apple Color Emoji", "Noto Color Emoji",
      "Noto Emoji",       "Segoe UI Emoji"};
  return families;
}

TerminalTheme::TerminalTheme(ColorPalette palette, CursorTheme cursor, double fontSize)
    : palette_(std::move(palette)), cursor_(std::move(cursor)), fontSize_(fontSize) {}

std::size_t TerminalTheme::hash() const {
  std::size_t h = hashCombine(palette_.hash(), cursor_.hash());
  h = hashCombine(h, hyperlinks_.hash());
  h = hashCombine(h, std::hash<std::string>{}(fontFamily_));
  // The families are folded in one after the other, so their order counts, as it does in the
  // comparison of the vectors.
  for (const std::string& family : fontFamilyFallback_) {
    h = hashCombine(h, std::hash<std::string>{}(family));
  }
  h = hashCombine(h, std::hash<double>{}(fontSize_));
  h = hashCombine(h, std::size_t(fontWeight_));
  h = hashCombine(h, selection_.hash());
  return hashCombine(h, std::hash<double>{}(faintOpacity_));
}

std::string TerminalTheme::toString() const {
  return "TerminalTheme(foreground: " + termview::toString(palette_.foreground()) +
         ", background: " + termview::toString(palette_.background()) +
         ", fontFamily: " + fontFamily_ + ", fontSize: " + formatNumber(fontSize_) + ")";
}

bool CellRange::overlaps(const CellRange& other) const {
  auto before = [](const vtbind::Position& x, const vtbind::Position& y) {
    return x.row < y.row || (x.row == y.row && x.col < y.col);
  };
  // Two ranges miss each other when one ends before the other starts. With this range ending at
  // row 1, column 5, another starting at that cell overlaps; one starting at column 6 does not.
  // Both ranges need a start that is not after their end.
  return !before(other.end, start) && !before(end, other.start);
}

std::int64_t CellRange::sortLength() const {
  // Both ends count, so columns 3 to 7 give 5. The value for several rows, 1048576, lies above the
  // widest row that a 16-bit column count allows.
  return start.row == end.row ? end.col - start.col + 1 : 0x100000;
}

std::size_t CellRange::hash() const {
  return hashCombine(
      hashCombine(std::hash<vtbind::Position>{}(start), std::hash<vtbind::Position>{}(end)),
      std::size_t(tag));
}

std::size_t TerminalGestureSettings::hash() const {
  std::size_t h = hashCombine(std::size_t(lineSelectMode), std::size_t(blockModifier));
  h = hashCombine(h, std::size_t(selectionShape));
  for (auto behavior : behaviors) {
    h = hashCombine(h, std::size_t(behavior));
  }
  return h;
}

} // namespace client::termview
