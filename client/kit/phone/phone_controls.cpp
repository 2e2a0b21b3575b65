/*
 * Turns palette roles and plain numbers into what the phone controls draw, and runs the side panel
 * and the snack bars on the shared scheduler. The free functions hold the stateless rules, and
 * PhoneStyle hands them to QML with the palette for the asked brightness and the keyboard's
 * present height. The side panel leaves animation to the view: it emits run signals, the view
 * writes the value back and then calls reverseEnded, which alone clears the open flag. A snack bar
 * goes from show through next to a timer that dismisses it and so starts the one queued behind it.
 */
#include "client/kit/phone/phone_controls.h"

#include "client/kit/phone/phone_enums.h"

#include <algorithm>
#include <cmath>

#include <QGuiApplication>
#include <QInputMethod>
#include <QRectF>
#include <QVariantMap>

namespace client::kit::phone {

// Each variant looks at enabled first, so a disabled button takes the same colours whether
// destructive or not.
ButtonColors buttonColors(const ColorTokens& p, ButtonVariant variant, bool destructive,
                          bool enabled) {
  const auto off = with_opacity(p[Role::text], 12);
  const auto offContent = with_opacity(p[Role::text], 38);
  switch (variant) {
  case ButtonVariant::filled:
    if (!enabled) {
      return {off, offContent, 0};
    }
    return destructive ? ButtonColors{p[Role::error], p[Role::onError], 0}
                       : ButtonColors{p[Role::accent], p[Role::onAccent], 0};
  case ButtonVariant::tonal:
    if (!enabled) {
      return {off, offContent, 0};
    }
    return destructive ? ButtonColors{p[Role::errorContainer], p[Role::onErrorContainer], 0}
                       : ButtonColors{p[Role::accentContainer], p[Role::onAccentContainer], 0};
  case ButtonVariant::outlined:
    if (!enabled) {
      return {0, offContent, off};
    }
    return {0, destructive ? p[Role::error] : p[Role::accent], p[Role::outline]};
  case ButtonVariant::text:
    if (!enabled) {
      return {0, offContent, 0};
    }
    return {0, destructive ? p[Role::error] : p[Role::accent], 0};
  }
  return {};
}

double sidePanelWidth(double windowWidth) {
  // The lower bound is for windows narrower than 48: 30 would give -18 and becomes 0.
  return std::clamp(windowWidth - 48.0, 0.0, 360.0);
}

double sidePanelLeft(double windowWidth, double v) {
  return windowWidth - sidePanelWidth(windowWidth) * v;
}

bool dragReleaseCloses(double value, std::optional<double> velocity) {
  // A hair of slack: 1 - 0.78 is a little under 0.22 in binary.
  constexpr double kEpsilon = 1e-9;
  // Either condition is enough, so a fling to the left does not hold a panel that is already 22 %
  // shut. An unknown velocity counts as 0 and leaves the distance to decide.
  return 1.0 - value >= 0.22 - kEpsilon || velocity.value_or(0.0) >= 600.0;
}

double sheetKeyboardInset(double keyboardHeight) {
  return keyboardHeight > 0 ? keyboardHeight + 12.0 : 0.0;
}

SidePanelController::SidePanelController(QObject* parent) : QObject(parent) {}

SidePanelController::~SidePanelController() {
  // The scheduled callback captures this, so it must not outlive the panel.
  if (pending_ != 0) {
    scheduler().cancel(pending_);
  }
}

void SidePanelController::setValue(double v) {
  // Clamping comes before the comparison, so a write of 1.2 while the value rests at 1 emits
  // nothing.
  v = std::clamp(v, 0.0, 1.0);
  if (v == value_) {
    return;
  }
  value_ = v;
  emit valueChanged();
}

void SidePanelController::setOpen(bool on) {
  if (on == open_) {
    return;
  }
  open_ = on;
  emit openChanged();
}

void SidePanelController::openPanel() {
  if (open_) {
    return;
  }
  const int generation = ++generation_;
  setValue(0);
  setOpen(true);
  // Closing leaves a waiting start scheduled, so one can remain when the panel shuts and reopens
  // within a frame.
  if (pending_ != 0) {
    scheduler().cancel(pending_);
  }
  // One frame later, so that the panel is laid out off screen before it slides in.
  pending_ = scheduler().schedule(std::chrono::milliseconds(16), [this, generation] {
    pending_ = 0;
    if (generation == generation_ && open_) {
      emit runForward();
    }
  });
}

void SidePanelController::closePanel() {
  if (!open_) {
    return;
  }
  // The open flag stays true here; it falls in reverseEnded once the view has run the value down
  // to 0.
  ++generation_;
  emit runReverse();
}

void SidePanelController::toggle() {
  if (open_) {
    closePanel();
  } else {
    openPanel();
  }
}

void SidePanelController::dragStart() {
  // Outdates a start still waiting from openPanel, which would otherwise animate against the
  // finger.
  ++generation_;
  emit stopAnimation();
}

void SidePanelController::dragUpdate(double dx, double panelWidth) {
  if (panelWidth <= 0) {
    return;
  }
  // Movement to the right shuts the panel: 37.8 px over a 252 px panel takes 1 to 0.85.
  setValue(value_ - dx / panelWidth);
}

void SidePanelController::dragEnd(double velocity) {
  const std::optional<double> speed =
      std::isnan(velocity) ? std::nullopt : std::optional<double>(velocity);
  if (dragReleaseCloses(value_, speed)) {
    closePanel();
  } else {
    emit runForward();
  }
}

void SidePanelController::reverseEnded() {
  // A reverse run caught by a drag stops above 0 and keeps the panel open, so the view must write
  // 0 before it reports the end.
  if (value_ == 0) {
    setOpen(false);
  }
}

SnackBars::~SnackBars() {
  if (timer_ != 0) {
    scheduler().cancel(timer_);
  }
}

void SnackBars::show(const QString& message) {
  queue_ << message;
  // An empty shown message means that nothing is on show; otherwise the new one waits in the queue
  // for dismiss.
  if (shown_.isEmpty()) {
    next();
  }
}

void SnackBars::dismiss() {
  // Without the cancel, the old message's timer would cut the next one short.
  if (timer_ != 0) {
    scheduler().cancel(timer_);
    timer_ = 0;
  }
  shown_.clear();
  emit messageChanged();
  if (!queue_.isEmpty()) {
    next();
  }
}

void SnackBars::next() {
  // Needs a non-empty queue, which both callers ensure.
  shown_ = queue_.takeFirst();
  emit messageChanged();
  timer_ = scheduler().schedule(kSnackBarShownFor, [this] {
    // Cleared first, so that dismiss does not cancel the callback it is running in.
    timer_ = 0;
    dismiss();
  });
}

namespace {

template <std::size_t N> QColor toneOf(bool dark, const std::array<Shade, N>& table, int tone) {
  const auto& palette = palette_for(dark ? Brightness::dark : Brightness::light);
  // A tone out of range takes the nearest row: 12 in the nine text tones gives row 8.
  const auto index = static_cast<std::size_t>(std::clamp(tone, 0, static_cast<int>(N) - 1));
  return QColor::fromRgba(resolve(palette, table[index]));
}

} // namespace

ChecklistMark checklistMark(int state) {
  switch (state) {
  case VaroChecklistState::Active:
    return {u'\uE345', 100};
  case VaroChecklistState::Completed:
    return {u'\uE226', 76};
  default:
    return {u'\uE076', 46};
  }
}

int sectionGapHeight(int size) {
  switch (size) {
  case VaroMobileSectionGapSize::Medium:
    return 16;
  case VaroMobileSectionGapSize::Large:
    return 24;
  case VaroMobileSectionGapSize::XLarge:
    return 32;
  default:
    return 8;
  }
}

QVariantMap PhoneStyle::checklistMark(int state) const {
  // The qualified name is needed because this member hides the free function.
  const auto mark = phone::checklistMark(state);
  return {{QStringLiteral("icon"), static_cast<int>(mark.icon)},
          {QStringLiteral("alpha"), mark.alpha}};
}

PhoneStyle::PhoneStyle(QObject* parent) : QObject(parent) {
  connect(QGuiApplication::inputMethod(), &QInputMethod::keyboardRectangleChanged, this,
          &PhoneStyle::keyboardInsetChanged);
}

void PhoneStyle::ownByParentItem(QQuickItem* item) const {
  // Being shown in an item does not make it the owner; only the QObject parent deletes its
  // children.
  if (item != nullptr && item->parentItem() != nullptr) {
    item->setParent(item->parentItem());
  }
}

double PhoneStyle::keyboardInset() const {
  return sheetKeyboardInset(QGuiApplication::inputMethod()->keyboardRectangle().height());
}

QColor PhoneStyle::textTone(bool dark, int tone) const {
  return toneOf(dark, kTextTones, tone);
}
QColor PhoneStyle::iconTone(bool dark, int tone) const {
  return toneOf(dark, kIconTones, tone);
}
QColor PhoneStyle::indicatorTone(bool dark, int tone) const {
  return toneOf(dark, kIndicatorTones, tone);
}

QVariantMap PhoneStyle::button(bool dark, int variant, bool destructive, bool enabled) const {
  const auto c =
      buttonColors(palette_for(dark ? Brightness::dark : Brightness::light),
                   static_cast<ButtonVariant>(std::clamp(variant, 0, 3)), destructive, enabled);
  // fromRgba keeps the alpha, where QColor's constructor from a QRgb would turn a zero border into
  // opaque black.
  return {{"background", QColor::fromRgba(c.background)},
          {"content", QColor::fromRgba(c.content)},
          {"border", QColor::fromRgba(c.border)}};
}

} // namespace client::kit::phone
#include "moc_phone_controls.cpp"
