/*
 * Restores the main window's bounds from preferences, follows the window while it lives, and
 * decides what its close button does. The free functions validate the stored bounds and turn them
 * into a plan, which initialize() applies before it starts listening. From then on moves and
 * resizes lead through a restarted timer to save(), state changes to the full-screen flag, and
 * close events to the event filter.
 */
#include "client/screens/desktop_window.h"

#include <cmath>

#include <QCloseEvent>
#include <QScreen>

#include "client/screens/desktop_layout.h"

namespace client::screens {

namespace {

std::optional<double> number(const core::PreferenceStore& prefs, const QString& key) {
  auto text = prefs.getString(key);
  if (!text) {
    return std::nullopt;
  }
  bool ok = false;
  const double v = text->toDouble(&ok);
  return ok ? std::optional(v) : std::nullopt;
}

} // namespace

bool validWindowSize(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && width >= kMinimumWindowSize.width() &&
         height >= kMinimumWindowSize.height();
}

std::optional<QRectF> readWindowBounds(const core::PreferenceStore& prefs) {
  const auto x = number(prefs, DesktopWindowService::kX);
  const auto y = number(prefs, DesktopWindowService::kY);
  const auto w = number(prefs, DesktopWindowService::kWidth);
  const auto h = number(prefs, DesktopWindowService::kHeight);
  // One bad value discards all four, so a position is never paired with a size from elsewhere.
  // Negative x and y are accepted, as a screen may lie left of or above the primary one.
  if (!x || !y || !w || !h || !std::isfinite(*x) || !std::isfinite(*y) ||
      !validWindowSize(*w, *h)) {
    return std::nullopt;
  }
  return QRectF(*x, *y, *w, *h);
}

void writeWindowBounds(core::PreferenceStore& prefs, const QRectF& bounds) {
  // A rejected size leaves the stored bounds as they were. A phone window of 390 by 844 is under
  // 900 by 600, so it does not replace the desktop bounds.
  if (!validWindowSize(bounds.width(), bounds.height())) {
    return;
  }
  prefs.setString(DesktopWindowService::kX, QString::number(bounds.left()));
  prefs.setString(DesktopWindowService::kY, QString::number(bounds.top()));
  prefs.setString(DesktopWindowService::kWidth, QString::number(bounds.width()));
  prefs.setString(DesktopWindowService::kHeight, QString::number(bounds.height()));
}

bool meetsAScreen(const QRectF& b, const std::vector<QRectF>& screens) {
  for (const auto& s : screens) {
    // Touching edges do not count: on a screen spanning 0 to 1920, a window whose left edge is at
    // 1920 is outside.
    if (b.left() < s.right() && b.right() > s.left() && b.top() < s.bottom() &&
        b.bottom() > s.top()) {
      return true;
    }
  }
  return false;
}

WindowPlan planWindow(const std::optional<QRectF>& saved,
                      const std::optional<std::vector<QRectF>>& screens, bool canPlace) {
  if (!saved) {
    return {kDefaultWindowSize, std::nullopt};
  }
  WindowPlan plan{saved->size(), std::nullopt};
  // A rectangle off every screen loses its position but keeps its size. An empty screen list meets
  // nothing, unlike an absent one, which lets the position through.
  if (canPlace && (!screens || meetsAScreen(*saved, *screens))) {
    plan.position = saved->topLeft();
  }
  return plan;
}

QSizeF phoneWindowSize(const std::optional<QRectF>& available) {
  if (!available) {
    return kPhoneWindowSize;
  }
  // The minimum is applied last and so wins over the screen: a free area of 1000 by 400 gives 390
  // by 400, then 390 by 480.
  return kPhoneWindowSize.boundedTo(available->size()).expandedTo(kPhoneMinimumWindowSize);
}

CloseAction closeActionFor(bool trayAvailable) {
  return trayAvailable ? CloseAction::hide : CloseAction::quit;
}

DesktopWindowService::DesktopWindowService(std::shared_ptr<core::PreferenceStore> prefs,
                                           Options options, QObject* parent)
    : QObject(parent), prefs_(std::move(prefs)), options_(options) {}

DesktopWindowService::~DesktopWindowService() {
  // The window's signals and its event filter let go of this object by themselves; the
  // scheduler does not.
  if (pendingSave_ != 0) {
    kit::scheduler().cancel(pendingSave_);
  }
}

void DesktopWindowService::initialize(QWindow* window,
                                      const std::optional<std::vector<QRectF>>& screens,
                                      Layout layout) {
  // A null window does not use up the single initialization; a later call with a real one still
  // works.
  if (initialized_ || window == nullptr) {
    return;
  }
  initialized_ = true;
  window_ = window;
  WindowPlan plan = planWindow(readWindowBounds(*prefs_), screens, options_.canPlace);
  if (layout == Layout::phone) {
    const auto area = window->screen()
                          ? std::optional<QRectF>(window->screen()->availableGeometry())
                          : std::nullopt;
    plan = {.size = phoneWindowSize(area), .position = std::nullopt};
  }
  window->setMinimumSize(
      (layout == Layout::phone ? kPhoneMinimumWindowSize : kMinimumWindowSize).toSize());
  window->setTitle(QStringLiteral("Varo"));
  window->resize(plan.size.toSize());
  if (plan.position) {
    window->setPosition(plan.position->toPoint());
  } else if (options_.canPlace && window->screen()) {
    // Centres within the free area, which leaves out taskbars and docks. For 1920 by 1080 at the
    // origin the centre is (959, 539), so a window of 1280 by 720 goes to (319, 179).
    const QRect area = window->screen()->availableGeometry();
    window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
  }
  window->installEventFilter(this);
  // Connected after the sizing and placing above, so signals emitted directly by those calls queue
  // no save.
  for (auto signal :
       {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged}) {
    connect(window, signal, this, [this] { queueSave(); });
  }
  connect(window, &QWindow::windowStateChanged, this, [this] { followState(); });
  // A window already in full screen sends no change signal, so its state is read once here.
  followState();
}

void DesktopWindowService::queueSave() {
  if (pendingSave_ != 0) {
    kit::scheduler().cancel(pendingSave_);
  }
  pendingSave_ = kit::scheduler().schedule(kLayoutSaveDelay, [this] {
    pendingSave_ = 0;
    save();
  });
}

void DesktopWindowService::save() {
  if (!window_) {
    return;
  }
  const auto state = window_->windowStates();
  // Tested when the timer fires, not when it was set. The geometry of a minimized, maximized or
  // full-screen window is not stored, so the last normal bounds remain for the next start.
  if (state & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) {
    return;
  }
  writeWindowBounds(*prefs_, QRectF(window_->geometry()));
}

void DesktopWindowService::followState() {
  // window_ clears itself when the window is destroyed, which then counts as not full screen.
  const bool full = window_ && (window_->windowStates() & Qt::WindowFullScreen);
  if (full != fullScreen_) {
    fullScreen_ = full;
    emit fullScreenChanged();
  }
}

bool DesktopWindowService::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close) {
    if (closeAction() == CloseAction::hide) {
      // ignore() tells Qt that the close was refused, and returning true keeps the event from the
      // window. In the quit case the event goes on, so the window closes as usual after the
      // signal.
      event->ignore();
      window_->hide();
      return true;
    }
    emit quitRequested();
  }
  return QObject::eventFilter(watched, event);
}

} // namespace client::screens
#include "moc_desktop_window.cpp"
