// The main window across runs: its bounds are restored at start when they are whole and sensible
// and saved 450 ms after the user last moved or resized it; its full-screen state is observable;
// its close button hides it while a system tray can bring it back, and ends the application
// otherwise (nothing else could).
//
//   DesktopWindowService service(prefs, {.trayAvailable =
//   QSystemTrayIcon::isSystemTrayAvailable()}); service.initialize(window, screens);
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include "client/core/connection_history.h"
#include "client/kit/scheduler.h"
#include "client/screens/router.h"

namespace client::screens {

inline constexpr QSizeF kDefaultWindowSize{1280, 720};
inline constexpr QSizeF kMinimumWindowSize{900, 600};
// The phone layout's window has a phone's size and a minimum of its own.
inline constexpr QSizeF kPhoneWindowSize{390, 844};
inline constexpr QSizeF kPhoneMinimumWindowSize{320, 480};

// The phone window's size on a screen whose free area is `available` (none: unknown): a phone's,
// no larger than that area, and never under the phone minimum.
[[nodiscard]] QSizeF phoneWindowSize(const std::optional<QRectF>& available);

[[nodiscard]] bool validWindowSize(double width, double height);
// The saved rectangle: all four keys present and the size valid; else none.
[[nodiscard]] std::optional<QRectF> readWindowBounds(const core::PreferenceStore& prefs);
// Writes all four keys, only when the size is valid.
void writeWindowBounds(core::PreferenceStore& prefs, const QRectF& bounds);
// Strict overlap with at least one screen's rectangle.
[[nodiscard]] bool meetsAScreen(const QRectF& bounds, const std::vector<QRectF>& screens);

struct WindowPlan {
  QSizeF size;
  // Where to put the window; none: centred (or wherever the platform places it).
  std::optional<QPointF> position;
  friend bool operator==(const WindowPlan&, const WindowPlan&) = default;
};

// How the window opens. `screens` none: the list could not be had (the saved rectangle is taken
// as it is). `canPlace` false: the platform lets no application choose its position (Wayland),
// so only the size comes back.
[[nodiscard]] WindowPlan planWindow(const std::optional<QRectF>& saved,
                                    const std::optional<std::vector<QRectF>>& screens,
                                    bool canPlace);

enum class CloseAction { hide, quit };
[[nodiscard]] CloseAction closeActionFor(bool trayAvailable);

class DesktopWindowService : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  Q_PROPERTY(bool fullScreen READ isFullScreen NOTIFY fullScreenChanged)

public:
  static inline const QString kX = QStringLiteral("desktopWindow.bounds.x");
  static inline const QString kY = QStringLiteral("desktopWindow.bounds.y");
  static inline const QString kWidth = QStringLiteral("desktopWindow.bounds.width");
  static inline const QString kHeight = QStringLiteral("desktopWindow.bounds.height");

  struct Options {
    bool trayAvailable = false;
    bool canPlace = true;
  };

  DesktopWindowService(std::shared_ptr<core::PreferenceStore> prefs, Options options,
                       QObject* parent = nullptr);
  ~DesktopWindowService() override;

  // Once: sizes and places the window, then follows its moves, resizes, state and close button.
  // The phone layout opens phone-sized on the window's screen instead of where it was left.
  void initialize(QWindow* window, const std::optional<std::vector<QRectF>>& screens,
                  Layout layout = Layout::desktop);
  [[nodiscard]] bool isFullScreen() const { return fullScreen_; }
  [[nodiscard]] CloseAction closeAction() const { return closeActionFor(options_.trayAvailable); }

signals:
  void fullScreenChanged();
  // The close button ended the application's window for good.
  void quitRequested();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void queueSave();
  void save();
  void followState();

  std::shared_ptr<core::PreferenceStore> prefs_;
  Options options_;
  QPointer<QWindow> window_;
  bool initialized_ = false;
  bool fullScreen_ = false;
  kit::Scheduler::Handle pendingSave_ = 0;
};

} // namespace client::screens
