// The phone flavour of the kit's rules: its tones (which differ from the desktop's in a few
// places), the colours of its four button kinds, the side panel's arithmetic and its open and
// close steps, the room a sheet keeps above the keyboard, and the snack bar queue.
//
//   sidePanelWidth(300)                       // 252: the window less 48, at most 360
//   sheetKeyboardInset(0)                     // 0 while the keyboard is hidden
//   buttonColors(palette, ButtonVariant::tonal, true, true).background  // error container
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <QColor>
#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "client/kit/scheduler.h"
#include "client/kit/tokens.h"

namespace client::kit::phone {

// Phone text tones: normal, muted, subtle, accent, error, onError, inverse,
// onTertiaryContainer, disabled.
inline constexpr std::array<Shade, 9> kTextTones{{
    {Role::text},
    {Role::textSecondary},
    {Role::textSecondary, 68},
    {Role::accent},
    {Role::error},
    {Role::onError},
    {Role::background},
    {Role::onTertiaryContainer},
    {Role::text, 38},
}};

// Phone icon tones: normal, muted, subtle, accent, secondary, tertiary, activity, error,
// onError, inverse, onTertiaryContainer, disabled. Subtle is the secondary text colour here.
inline constexpr std::array<Shade, 12> kIconTones{{
    {Role::text},
    {Role::textSecondary},
    {Role::textSecondary, 68},
    {Role::accent},
    {Role::textSecondary},
    {Role::tertiary},
    {Role::activity},
    {Role::error},
    {Role::onError},
    {Role::background},
    {Role::onTertiaryContainer},
    {Role::text, 38},
}};

// Phone indicator tones: accent, muted (46 %, where the desktop draws 26 %), activity,
// tertiary, error.
inline constexpr std::array<Shade, 5> kIndicatorTones{{
    {Role::accent},
    {Role::textSecondary, 46},
    {Role::activity},
    {Role::tertiary},
    {Role::error},
}};

enum class ButtonVariant { filled, tonal, outlined, text };

// ARGB; a zero alpha draws nothing.
struct ButtonColors {
  std::uint32_t background = 0;
  std::uint32_t content = 0;
  std::uint32_t border = 0;
  friend bool operator==(const ButtonColors&, const ButtonColors&) = default;
};
[[nodiscard]] ButtonColors buttonColors(const ColorTokens& palette, ButtonVariant variant,
                                        bool destructive, bool enabled);

// The side panel: the window's width less 48, within 0..360, and its left edge for the curved
// openness `v` (0 just off the right edge, 1 fully in view).
[[nodiscard]] double sidePanelWidth(double windowWidth);
[[nodiscard]] double sidePanelLeft(double windowWidth, double v);
// A released drag closes the panel once it is 22 % shut, or on a fling to the right of at
// least 600 px/s; otherwise the panel springs back open.
[[nodiscard]] bool dragReleaseCloses(double value, std::optional<double> velocity);
// Bottom room of a sheet's scroll view: the keyboard's height and 12 while it shows.
[[nodiscard]] double sheetKeyboardInset(double keyboardHeight);

inline constexpr int kSidePanelDurationMs = 300;

// The panel's openness and its steps. The view animates `value` when asked (`runForward`,
// `runReverse`) and reports a reverse run that came to rest (`reverseEnded`). The delayed start
// of an opening runs one frame later only while no other open, close or drag came between.
class SidePanelController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)
  Q_PROPERTY(double value READ value WRITE setValue NOTIFY valueChanged)

public:
  explicit SidePanelController(QObject* parent = nullptr);
  ~SidePanelController() override;

  [[nodiscard]] bool isOpen() const { return open_; }
  [[nodiscard]] double value() const { return value_; }
  void setValue(double v);
  [[nodiscard]] int generation() const { return generation_; }

  Q_INVOKABLE void openPanel();
  Q_INVOKABLE void closePanel();
  Q_INVOKABLE void toggle();
  Q_INVOKABLE void dragStart();
  // `dx` in pixels, to the right positive; `panelWidth` the panel's width.
  Q_INVOKABLE void dragUpdate(double dx, double panelWidth);
  // `velocity` in px/s to the right; NaN when unknown.
  Q_INVOKABLE void dragEnd(double velocity);
  Q_INVOKABLE void reverseEnded();
  Q_INVOKABLE double panelWidth(double windowWidth) const { return sidePanelWidth(windowWidth); }

signals:
  void openChanged();
  void valueChanged();
  void runForward();
  void runReverse();
  void stopAnimation();

private:
  void setOpen(bool on);
  bool open_ = false;
  double value_ = 0;
  int generation_ = 0;
  Scheduler::Handle pending_ = 0;
};

inline constexpr std::chrono::milliseconds kSnackBarShownFor{4000};

// The snack bars of the phone pages: one shown at a time, each for 4 s, the rest queued.
class SnackBars : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString message READ message NOTIFY messageChanged)

public:
  using QObject::QObject;
  ~SnackBars() override;
  [[nodiscard]] QString message() const { return shown_; }
  Q_INVOKABLE void show(const QString& message);
  Q_INVOKABLE void dismiss();

signals:
  void messageChanged();

private:
  void next();
  QString shown_;
  QStringList queue_;
  Scheduler::Handle timer_ = 0;
};

// A plan entry's glyph and the share (percent) of the plan's base colour it is drawn in, by the
// entry's state (VaroChecklistState: pending, active, completed; anything else as pending).
struct ChecklistMark {
  char16_t icon;
  int alpha;
  bool operator==(const ChecklistMark&) const = default;
};
[[nodiscard]] ChecklistMark checklistMark(int state);
// The height of a section gap by its size (VaroMobileSectionGapSize), the smallest for an
// unknown size.
[[nodiscard]] int sectionGapHeight(int size);

// Tones and button colours for QML, over the palette in force.
class PhoneStyle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Bottom room of a sheet's scroll view for the on-screen keyboard as it shows now.
  Q_PROPERTY(double keyboardInset READ keyboardInset NOTIFY keyboardInsetChanged)

public:
  explicit PhoneStyle(QObject* parent = nullptr);
  Q_INVOKABLE QColor textTone(bool dark, int tone) const;
  Q_INVOKABLE QColor iconTone(bool dark, int tone) const;
  Q_INVOKABLE QColor indicatorTone(bool dark, int tone) const;
  [[nodiscard]] double keyboardInset() const;
  // {background, content, border} colours.
  Q_INVOKABLE QVariantMap button(bool dark, int variant, bool destructive, bool enabled) const;
  // {icon, alpha} of checklistMark.
  Q_INVOKABLE QVariantMap checklistMark(int state) const;
  Q_INVOKABLE int sectionGap(int size) const { return sectionGapHeight(size); }
  // A swipe delegate makes its side items with no owner, and nothing deletes them once the row
  // is gone: the row they are shown in (their parent item) owns them from then on.
  Q_INVOKABLE void ownByParentItem(QQuickItem* item) const;

signals:
  void keyboardInsetChanged();
};

} // namespace client::kit::phone
