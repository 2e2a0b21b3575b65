// The desktop client put together: the client core's services, the desktop window, layout and
// theme services, the screens on a window, the start-up connection and the links handed to the
// application. `main` makes one and runs it; the end-to-end test makes one inside its own process.
//
//   DesktopApp app({.arguments = app.arguments()});
//   if (!app.start()) return 0;  // the links went to the instance already running
//   return app.exec();           // until Quit, then stops a server this client started
#pragma once

#include <functional>
#include <memory>

#include <QNetworkAccessManager>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "client/core/connection_scope.h"
#include "client/core/desktop_server.h"
#include "client/core/desktop_updates.h"
#include "client/core/startup.h"
#include "client/desktop/channels.h"
#include "client/desktop/external_apps.h"
#include "client/desktop/image_picker.h"
#include "client/desktop/tray.h"
#include "client/desktop/updater.h"
#include "client/kit/caret_blink.h"
#include "client/screens/desktop_window.h"
#include "client/screens/screens.h"

namespace client::desktop {

struct Options {
  QStringList arguments;
  // False under tests: no server process is started.
  bool sidecarSupported = true;
  // The socket later launches hand their links to.
  QString linkServerName = core::DeepLinkService::defaultServerName();
  // The release feed's address (a JSON document {"version", "url"}); empty: none.
  QString updateFeed = qEnvironmentVariable("VARO_UPDATE_FEED");
  // Opens a web page in the person's browser (the release page of a newer version); false when
  // none could. None: the desktop's own.
  std::function<bool(const QUrl&)> openUrl;
  // Where the composer's images come from; none: the file dialog.
  std::shared_ptr<chat::ImagePicker> imagePicker;
};

// The application's names, version, desktop entry and icon, set before a DesktopApp starts.
void configureApplication(const QString& version);

// Process settings Qt reads once, so they are made before the QApplication exists.
void prepareProcess();

class DesktopApp {
public:
  explicit DesktopApp(Options options);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Runs the start-up steps; false when another instance took this one's links (exit then).
  bool start();
  // Runs the event loop until the application quits (the tray's Quit, or closing the window where
  // no tray could bring it back), then stops a server this client started; the loop's exit code.
  int exec();
  // Stops a server process this client started, after the window has gone.
  QCoro::Task<void> shutdown();
  // Shows the main window and brings it to the front.
  void showWindow();
  // The tray item; null before start.
  [[nodiscard]] Tray* tray() const { return tray_.get(); }
  // The shell's named channels (updater, external applications).
  [[nodiscard]] MethodChannels& channels() { return channels_; }
  // The client's update service over the shell's updater; null before start.
  [[nodiscard]] core::DesktopUpdates* updates() const { return updates_.get(); }

  [[nodiscard]] core::AppServices& services() { return *services_; }
  [[nodiscard]] screens::ScreensContext& context() { return *context_; }
  [[nodiscard]] QQuickWindow* window() const { return window_; }

private:
  void loadWindow();

  Options options_;
  std::shared_ptr<core::PreferenceStore> prefs_;
  std::unique_ptr<core::AppServices> services_;
  std::unique_ptr<core::DesktopServerService> sidecar_;
  std::unique_ptr<screens::ThemePreference> theme_;
  std::unique_ptr<screens::SystemColorScheme> systemScheme_;
  std::unique_ptr<screens::DesktopLayoutService> layout_;
  std::unique_ptr<screens::DesktopWindowService> windowService_;
  std::unique_ptr<screens::ScreensContext> context_;
  std::unique_ptr<core::DeepLinkService> links_;
  std::unique_ptr<Tray> tray_;
  MethodChannels channels_;
  std::unique_ptr<QNetworkAccessManager> network_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<core::DesktopUpdates> updates_;
  std::unique_ptr<ExternalApps> externalApps_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
  std::unique_ptr<kit::CaretBlink> caretBlink_;
};

} // namespace client::desktop
