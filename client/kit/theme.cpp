/*
 * Turns the constant token tables into Qt colours and fonts, and runs the change between the light
 * and dark palettes. A ResolvedTokens object copies one palette and resolves its text styles once;
 * tone and scheme colours are looked up on request. Theme owns the current object and swaps in a
 * new one for each step of a fade. setBrightness sets the target and the starting colours, then
 * stepChange blends, publishes and schedules itself until the target palette is reached. At most
 * one tick is pending, and both a new change and the destructor cancel it.
 */
#include "client/kit/theme.h"

#include <algorithm>
#include <cmath>

#include <QFontDatabase>
#include <QQmlEngine>

#include "client/kit/icons.h"

namespace client::kit {

// fromRgba keeps the alpha byte, which the QColor constructor taking a QRgb ignores; translucent
// roles depend on it.
QColor to_qcolor(std::uint32_t argb) {
  return QColor::fromRgba(argb);
}

namespace {

// Sizes are logical pixels; QFont takes fractional sizes only in points (72 per 96 pixels).
void set_size(QFont& font, double px) {
  // For example, 14 pixels become 10.5 points.
  font.setPointSizeF(px * 72.0 / 96.0);
}

} // namespace

TextStyleValue resolve_text_style(TextStyle style, QColor color) {
  const auto& spec = kTextStyles[static_cast<std::size_t>(style)];
  TextStyleValue v;
  v.font = QFont(QString::fromLatin1(kInterfaceFontFamily));
  set_size(v.font, spec.size);
  v.font.setWeight(static_cast<QFont::Weight>(spec.weight));
  v.font.setLetterSpacing(QFont::AbsoluteSpacing, spec.letter_spacing);
  v.lineHeight = spec.line_height;
  v.color = color;
  // The pixel size is kept beside the font because a QFont set in points reports -1 as its pixel
  // size.
  v.size = spec.size;
  return v;
}

ResolvedTokens::ResolvedTokens(const ColorTokens& palette, QObject* parent)
    : QObject(parent), palette_(palette) {
  for (std::size_t i = 0; i < kTextStyleCount; ++i) {
    styles_[i] = resolve_text_style(static_cast<TextStyle>(i), color(Role::text));
  }
}

QColor ResolvedTokens::at(const QColor& c, double percent) const {
  return to_qcolor(with_opacity(c.rgba(), percent));
}

namespace {

// A negative index turns into a huge unsigned value, so the one comparison catches both ends of
// the range. Any index outside the table gets entry 0.
template <std::size_t N>
QColor tone(const ColorTokens& palette, const std::array<Shade, N>& table, int index) {
  const auto i = static_cast<std::size_t>(index);
  return to_qcolor(resolve(palette, i < N ? table[i] : table[0]));
}

template <std::size_t N>
QColor scheme(const ColorTokens& palette, const std::array<SchemeEntry, N>& table,
              const QString& name) {
  for (const auto& e : table) {
    // The length is passed explicitly, so the comparison does not rely on a terminating zero. It
    // is case-sensitive.
    if (name == QLatin1String(e.name.data(), static_cast<qsizetype>(e.name.size()))) {
      return to_qcolor(palette[e.role]);
    }
  }
  return {};
}

template <std::size_t N> double pick(const std::array<double, N>& table, int index) {
  const auto i = static_cast<std::size_t>(index);
  return i < N ? table[i] : table[0];
}

} // namespace

QColor ResolvedTokens::textTone(int t) const {
  return tone(palette_, kTextTones, t);
}
QColor ResolvedTokens::iconTone(int t) const {
  return tone(palette_, kIconTones, t);
}
QColor ResolvedTokens::indicatorTone(int t) const {
  return tone(palette_, kIndicatorTones, t);
}
QColor ResolvedTokens::ghostButtonTone(int t) const {
  return tone(palette_, kGhostButtonTones, t);
}
QColor ResolvedTokens::iconButtonTone(int t) const {
  return tone(palette_, kIconButtonTones, t);
}
QColor ResolvedTokens::disclosureStatusTone(int t) const {
  return tone(palette_, kDisclosureStatusTones, t);
}

TextStyleValue ResolvedTokens::variantStyle(int variant) const {
  const auto i = static_cast<std::size_t>(variant);
  // A variant outside the table, negative ones included, uses entry 6.
  const auto& spec = kTextVariants[i < kTextVariants.size() ? i : 6];
  TextStyleValue v = style(spec.style);
  // A size of 0 keeps the style's own size. Otherwise the font and the size field must change
  // together; the line height is a multiple and needs no change.
  if (spec.size > 0) {
    set_size(v.font, spec.size);
    v.size = spec.size;
  }
  if (spec.monospace) {
    v.font.setFamily(QString::fromLatin1(kMonospaceFontFamily));
  }
  return v;
}

QFont ResolvedTokens::variantFont(int variant, int weight) const {
  QFont f = variantStyle(variant).font;
  if (weight > 0) {
    f.setWeight(static_cast<QFont::Weight>(weight));
  }
  return f;
}

QFont ResolvedTokens::font(int style, double px, int weight) const {
  const auto i = static_cast<std::size_t>(style);
  // The font is copied, so the changes below leave the stored style as it was. An index out of
  // range uses style 6.
  QFont f = styles_[i < kTextStyleCount ? i : 6].font;
  if (px > 0) {
    set_size(f, px);
  }
  if (weight > 0) {
    f.setWeight(static_cast<QFont::Weight>(weight));
  }
  return f;
}

QFont ResolvedTokens::monoFont(double px, int weight) const {
  QFont f = font(static_cast<int>(TextStyle::bodySmall), px, weight);
  f.setFamily(QString::fromLatin1(kMonospaceFontFamily));
  return f;
}

QColor ResolvedTokens::toolkitColor(const QString& name) const {
  return scheme(palette_, kToolkitScheme, name);
}
QColor ResolvedTokens::kitColor(const QString& name) const {
  return scheme(palette_, kKitScheme, name);
}

// The light start matches the initial target_, so a first request for light needs no replacement.
Theme::Theme(QObject* parent) : QObject(parent), tokens_(new ResolvedTokens(kLightPalette, this)) {}

Theme* Theme::create(QQmlEngine* qml, QJSEngine*) {
  auto* theme = new Theme;
  // The QML engine must not garbage-collect the singleton; as its parent, the engine deletes it
  // instead.
  QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
  theme->setParent(qml);
  return theme;
}

void Theme::setDark(bool dark) {
  setBrightness(dark ? Brightness::dark : Brightness::light);
}

ColorTokens blend_palettes(const ColorTokens& from, const ColorTokens& to, double t) {
  // Keeping t within 0 and 1 keeps each mixed channel within one byte, so it cannot spill into its
  // neighbour when shifted.
  t = std::clamp(t, 0.0, 1.0);
  ColorTokens out = to;
  for (std::size_t i = 0; i < out.colors.size(); ++i) {
    std::uint32_t mixed = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      const double a = (from.colors[i] >> shift) & 0xFF;
      const double b = (to.colors[i] >> shift) & 0xFF;
      // Alpha is mixed like the other channels. For example, 0x26 to 0xE2 at t = 0.48 is 38 + 188
      // * 0.48 = 128.24, stored as 128.
      mixed |= static_cast<std::uint32_t>(std::lround(a + (b - a) * t)) << shift;
    }
    out.colors[i] = mixed;
  }
  return out;
}

Theme::~Theme() {
  // The scheduled callback captures this, so it must not run after the theme is gone.
  if (tick_ != 0 && ticking_ != nullptr) {
    ticking_->cancel(tick_);
  }
}

void Theme::replaceTokens(const ColorTokens& palette) {
  auto* old = tokens_;
  tokens_ = new ResolvedTokens(palette, this);
  // The new object is already in place when the signal goes out, so bindings that read tokens in
  // response get the new colours.
  emit tokensChanged();
  old->deleteLater();
}

void Theme::setBrightness(Brightness b) {
  // The first brightness given is the one the app starts in: shown at once, not faded in.
  const bool first = !given_;
  given_ = true;
  // The comparison is with the target, not the colours shown, so repeating a brightness during its
  // fade does not restart it.
  if (target_ == b) {
    return;
  }
  target_ = b;
  // Without this, the old chain of ticks would run alongside the new one and both would advance
  // elapsed_.
  if (tick_ != 0) {
    ticking_->cancel(tick_);
    tick_ = 0;
  }
  duration_ = std::chrono::milliseconds(
      std::lround(static_cast<double>(kThemeChangeDuration.count()) * animationScale));
  // Handling a zero duration here also keeps stepChange from dividing by zero.
  if (first || duration_.count() <= 0) {
    replaceTokens(palette_for(b));
    return;
  }
  // During a fade this is the blended palette, so a reversal starts without a jump. It has to be
  // read before stepChange replaces the tokens.
  from_ = tokens_->palette();
  elapsed_ = std::chrono::milliseconds(0);
  stepChange();
}

void Theme::stepChange() {
  const double t = static_cast<double>(elapsed_.count()) / static_cast<double>(duration_.count());
  // The end takes the target palette itself instead of a computed blend.
  replaceTokens(t >= 1 ? palette_for(target_) : blend_palettes(from_, palette_for(target_), t));
  if (t >= 1) {
    return;
  }
  // The scheduler is remembered so that a later cancel goes to the one that issued the handle.
  ticking_ = &scheduler();
  tick_ = ticking_->schedule(kThemeChangeFrame, [this] {
    // This handle has fired, so it is cleared before stepChange may store a new one.
    tick_ = 0;
    // The last frame is cut to the duration: 192 + 16 becomes 200, so t reaches exactly 1.
    elapsed_ = std::min(elapsed_ + kThemeChangeFrame, duration_);
    stepChange();
  });
}

QString Theme::iconFamily() const {
  return QString::fromLatin1(kIconFontFamily.data(),
                             static_cast<qsizetype>(kIconFontFamily.size()));
}

QString Theme::glyph(int code) const {
  const char32_t g = icon_glyph(static_cast<std::uint32_t>(code));
  // A code point above 0xFFFF would become a surrogate pair, which a single QChar could not hold.
  return QString::fromUcs4(&g, 1);
}

double Theme::dialogGap(int size) const {
  return pick(kDialogGaps, size);
}
double Theme::sectionGap(int size) const {
  return pick(kDesktopSectionGaps, size);
}
double Theme::dialogWidth(int size) const {
  return pick(kDialogSurfaceWidths, size);
}
double Theme::contentWidth(int width) const {
  return pick(kDesktopContentWidths, width);
}

bool install_fonts() {
  // Inter and JetBrains Mono are found by fontconfig once their Debian packages are installed;
  // the icon font is loaded by path because nothing else names it.
  static const bool icons = [] {
    const auto path =
        QString::fromLatin1(kIconFontFile.data(), static_cast<qsizetype>(kIconFontFile.size()));
    return QFontDatabase::addApplicationFont(path) >= 0;
  }();
  const auto families = QFontDatabase::families();
  return icons && families.contains(QString::fromLatin1(kInterfaceFontFamily)) &&
         families.contains(QString::fromLatin1(kMonospaceFontFamily));
}

} // namespace client::kit
#include "moc_theme.cpp"
