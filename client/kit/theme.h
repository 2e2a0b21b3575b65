// The design tokens as QML reads them. `Theme` (a QML singleton) holds one `ResolvedTokens`
// object and replaces it with a new one whenever the brightness changes; bindings that read
// `Theme.tokens` re-evaluate because the object's identity changed, and a theme switch to the
// same brightness notifies nobody.
//
//   color: Theme.tokens.text
//   color: Theme.tokens.at(Theme.tokens.text, 5)          // text at 5 %
//   color: Theme.tokens.textTone(VaroTextTone.Muted)
#pragma once

#include <chrono>
#include <memory>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "client/kit/scheduler.h"
#include "client/kit/tokens.h"

class QQmlEngine;
class QJSEngine;

namespace client::kit {

inline constexpr const char* kInterfaceFontFamily = "Inter";
inline constexpr const char* kMonospaceFontFamily = "JetBrains Mono";

// One resolved text style: its font (family, pixel size, weight, letter spacing) and its line
// height as a multiple of the size, in the palette's `text` colour.
struct TextStyleValue {
  Q_GADGET
  QML_VALUE_TYPE(textStyleValue)
  Q_PROPERTY(QFont font MEMBER font CONSTANT)
  Q_PROPERTY(double lineHeight MEMBER lineHeight CONSTANT)
  Q_PROPERTY(QColor color MEMBER color CONSTANT)
  Q_PROPERTY(double size MEMBER size CONSTANT)

public:
  QFont font;
  double lineHeight = 1;
  QColor color;
  double size = 14;
  bool operator==(const TextStyleValue&) const = default;
};

QColor to_qcolor(std::uint32_t argb);
TextStyleValue resolve_text_style(TextStyle style, QColor color);

class ResolvedTokens : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool dark READ dark CONSTANT)
  Q_PROPERTY(QColor text READ text CONSTANT)
  Q_PROPERTY(QColor textSecondary READ textSecondary CONSTANT)
  Q_PROPERTY(QColor textProse READ textProse CONSTANT)
  Q_PROPERTY(QColor textStrong READ textStrong CONSTANT)
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor onAccent READ onAccent CONSTANT)
  Q_PROPERTY(QColor accentContainer READ accentContainer CONSTANT)
  Q_PROPERTY(QColor onAccentContainer READ onAccentContainer CONSTANT)
  Q_PROPERTY(QColor error READ error CONSTANT)
  Q_PROPERTY(QColor onError READ onError CONSTANT)
  Q_PROPERTY(QColor errorContainer READ errorContainer CONSTANT)
  Q_PROPERTY(QColor onErrorContainer READ onErrorContainer CONSTANT)
  Q_PROPERTY(QColor positive READ positive CONSTANT)
  Q_PROPERTY(QColor negative READ negative CONSTANT)
  Q_PROPERTY(QColor tertiary READ tertiary CONSTANT)
  Q_PROPERTY(QColor tertiaryContainer READ tertiaryContainer CONSTANT)
  Q_PROPERTY(QColor onTertiaryContainer READ onTertiaryContainer CONSTANT)
  Q_PROPERTY(QColor activity READ activity CONSTANT)
  Q_PROPERTY(QColor background READ background CONSTANT)
  Q_PROPERTY(QColor card READ card CONSTANT)
  Q_PROPERTY(QColor surfaceContainer READ surfaceContainer CONSTANT)
  Q_PROPERTY(QColor codeBackground READ codeBackground CONSTANT)
  Q_PROPERTY(QColor surfaceLowest READ surfaceLowest CONSTANT)
  Q_PROPERTY(QColor hover READ hover CONSTANT)
  Q_PROPERTY(QColor selected READ selected CONSTANT)
  Q_PROPERTY(QColor outline READ outline CONSTANT)
  Q_PROPERTY(QColor border READ border CONSTANT)
  Q_PROPERTY(QColor input READ input CONSTANT)
  Q_PROPERTY(QColor shadow READ shadow CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue headline READ headline CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue titleLarge READ titleLarge CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue titleMedium READ titleMedium CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue titleSmall READ titleSmall CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue label READ label CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue bodyLarge READ bodyLarge CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue bodyMedium READ bodyMedium CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue bodySmall READ bodySmall CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue compact READ compact CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue smallLabel READ smallLabel CONSTANT)

public:
  explicit ResolvedTokens(const ColorTokens& palette, QObject* parent = nullptr);

  const ColorTokens& palette() const { return palette_; }
  bool dark() const { return palette_.brightness == Brightness::dark; }
  QColor color(Role r) const { return to_qcolor(palette_[r]); }
  TextStyleValue style(TextStyle s) const { return styles_[static_cast<std::size_t>(s)]; }
  QColor text() const { return color(Role::text); }
  QColor textSecondary() const { return color(Role::textSecondary); }
  QColor textProse() const { return color(Role::textProse); }
  QColor textStrong() const { return color(Role::textStrong); }
  QColor accent() const { return color(Role::accent); }
  QColor onAccent() const { return color(Role::onAccent); }
  QColor accentContainer() const { return color(Role::accentContainer); }
  QColor onAccentContainer() const { return color(Role::onAccentContainer); }
  QColor error() const { return color(Role::error); }
  QColor onError() const { return color(Role::onError); }
  QColor errorContainer() const { return color(Role::errorContainer); }
  QColor onErrorContainer() const { return color(Role::onErrorContainer); }
  QColor positive() const { return color(Role::positive); }
  QColor negative() const { return color(Role::negative); }
  QColor tertiary() const { return color(Role::tertiary); }
  QColor tertiaryContainer() const { return color(Role::tertiaryContainer); }
  QColor onTertiaryContainer() const { return color(Role::onTertiaryContainer); }
  QColor activity() const { return color(Role::activity); }
  QColor background() const { return color(Role::background); }
  QColor card() const { return color(Role::card); }
  QColor surfaceContainer() const { return color(Role::surfaceContainer); }
  QColor codeBackground() const { return color(Role::codeBackground); }
  QColor surfaceLowest() const { return color(Role::surfaceLowest); }
  QColor hover() const { return color(Role::hover); }
  QColor selected() const { return color(Role::selected); }
  QColor outline() const { return color(Role::outline); }
  QColor border() const { return color(Role::border); }
  QColor input() const { return color(Role::input); }
  QColor shadow() const { return color(Role::shadow); }
  TextStyleValue headline() const { return style(TextStyle::headline); }
  TextStyleValue titleLarge() const { return style(TextStyle::titleLarge); }
  TextStyleValue titleMedium() const { return style(TextStyle::titleMedium); }
  TextStyleValue titleSmall() const { return style(TextStyle::titleSmall); }
  TextStyleValue label() const { return style(TextStyle::label); }
  TextStyleValue bodyLarge() const { return style(TextStyle::bodyLarge); }
  TextStyleValue bodyMedium() const { return style(TextStyle::bodyMedium); }
  TextStyleValue bodySmall() const { return style(TextStyle::bodySmall); }
  TextStyleValue compact() const { return style(TextStyle::compact); }
  TextStyleValue smallLabel() const { return style(TextStyle::smallLabel); }

  // A colour with its alpha replaced by `percent` %.
  Q_INVOKABLE QColor at(const QColor& color, double percent) const;
  Q_INVOKABLE QColor textTone(int tone) const;
  Q_INVOKABLE QColor iconTone(int tone) const;
  Q_INVOKABLE QColor indicatorTone(int tone) const;
  Q_INVOKABLE QColor ghostButtonTone(int tone) const;
  Q_INVOKABLE QColor iconButtonTone(int tone) const;
  Q_INVOKABLE QColor disclosureStatusTone(int tone) const;
  // The style of a desktop text variant (VaroTextVariant), and its font with another weight.
  Q_INVOKABLE client::kit::TextStyleValue variantStyle(int variant) const;
  Q_INVOKABLE QFont variantFont(int variant, int weight = 0) const;
  // A resolved style's font (TextStyle order) at another size (logical pixels; 0 keeps the
  // style's) and weight (0 keeps it); `monoFont` is the same in "JetBrains Mono".
  Q_INVOKABLE QFont font(int style, double px = 0, int weight = 0) const;
  Q_INVOKABLE QFont monoFont(double px, int weight = 0) const;
  // A named colour of the toolkit's or the component kit's scheme ("primary", "ring", ...).
  Q_INVOKABLE QColor toolkitColor(const QString& name) const;
  Q_INVOKABLE QColor kitColor(const QString& name) const;

private:
  // A copy: a theme change passes through palettes between the two.
  ColorTokens palette_;
  std::array<TextStyleValue, kTextStyleCount> styles_;
};

// A palette between `from` (t = 0) and `to` (t = 1), each channel of each colour linearly; its
// brightness is already `to`'s.
ColorTokens blend_palettes(const ColorTokens& from, const ColorTokens& to, double t);

inline constexpr std::chrono::milliseconds kThemeChangeDuration{200};
inline constexpr std::chrono::milliseconds kThemeChangeFrame{16};

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(client::kit::ResolvedTokens* tokens READ tokens NOTIFY tokensChanged)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY tokensChanged)
  Q_PROPERTY(QString iconFamily READ iconFamily CONSTANT)
  Q_PROPERTY(QString monospaceFamily READ monospaceFamily CONSTANT)
  Q_PROPERTY(QString interfaceFamily READ interfaceFamily CONSTANT)
  Q_PROPERTY(double calloutSectionGap READ calloutSectionGap CONSTANT)
  // Multiplies the duration of every transition (not of endless spinners); tests set 0 so a
  // state change shows its end at once.
  Q_PROPERTY(double animationScale MEMBER animationScale NOTIFY animationScaleChanged)

public:
  explicit Theme(QObject* parent = nullptr);
  ~Theme() override;
  static Theme* create(QQmlEngine* qml, QJSEngine* js);

  ResolvedTokens* tokens() const { return tokens_; }
  bool dark() const { return tokens_->dark(); }
  void setDark(bool dark);
  void setBrightness(Brightness b);
  QString iconFamily() const;
  QString monospaceFamily() const { return QString::fromLatin1(kMonospaceFontFamily); }
  QString interfaceFamily() const { return QString::fromLatin1(kInterfaceFontFamily); }
  double calloutSectionGap() const { return kCalloutSectionGap; }

  // The glyph (as text) that stands for an icon code point, and the family to draw it in.
  Q_INVOKABLE QString glyph(int code) const;
  Q_INVOKABLE double dialogGap(int size) const;
  Q_INVOKABLE double sectionGap(int size) const;
  Q_INVOKABLE double dialogWidth(int size) const;
  Q_INVOKABLE double contentWidth(int width) const;

  double animationScale = 1;

signals:
  void tokensChanged();
  void animationScaleChanged();

private:
  // A child of the theme; a replaced one is deleted later, once the bindings that still hold it
  // have re-evaluated.
  ResolvedTokens* tokens_;
  // A brightness change runs linearly over 200 ms (times the animation scale) from the colours
  // shown when it began, one set of tokens a frame; `dark` says the new brightness at once.
  void replaceTokens(const ColorTokens& palette);
  void stepChange();
  bool given_ = false;
  Brightness target_ = Brightness::light;
  ColorTokens from_ = kLightPalette;
  std::chrono::milliseconds elapsed_{0};
  std::chrono::milliseconds duration_{0};
  Scheduler* ticking_ = nullptr;
  Scheduler::Handle tick_ = 0;
};

// Makes the kit's fonts known to the application: the interface and monospace families and the
// icon font. Returns false when one of them could not be found.
bool install_fonts();

} // namespace client::kit
