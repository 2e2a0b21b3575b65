#include "client/desktop/desktop_app.h"

#include "client/desktop/external_apps_port.h"
#include "client/desktop/single_instance.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QVersionNumber>

#include "client/chat/chat.h"

namespace client::desktop {

namespace {

std::optional<std::vector<QRectF>> screenRects() {
  std::vector<QRectF> out;
  for (auto* screen : QGuiApplication::screens()) {
    out.emplace_back(screen->availableGeometry());
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

} // namespace

void prepareProcess() {
  // Qt waits 5 ms after a window asks for a frame before it draws, to gather more changes; a
  // typed key's echo then reached the screen about twice as late as it could, and a terminal
  // printing at full speed missed its frames. A setting of the person's own wins.
  if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME")) {
    qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
  }
}

void configureApplication(const QString& version) {
  QApplication::setApplicationName(QStringLiteral("varo"));
  QApplication::setApplicationDisplayName(QStringLiteral("Varo"));
  QApplication::setApplicationVersion(version);
  QApplication::setDesktopFileName(QStringLiteral("varo"));
  QApplication::setWindowIcon(applicationIcon());
}

DesktopApp::DesktopApp(Options options) : options_(std::move(options)) {}

DesktopApp::~DesktopApp() {
  tray_.reset();
  // The views go before the objects they read; the window service then goes with the members.
  engine_.reset();
  context_.reset();
}

bool DesktopApp::start() {
  // Before anything is set up: a later launch only hands its links over.
  links_ = std::make_unique<core::DeepLinkService>(options_.linkServerName);
  if (!claimInstance(*links_, options_.arguments)) {
    return false;
  }
  caretBlink_ = std::make_unique<kit::CaretBlink>(
      QGuiApplication::styleHints()->cursorFlashTime(),
      [](int ms) { QGuiApplication::styleHints()->setCursorFlashTime(ms); });
  caretBlink_->watch(*qGuiApp);
  for (auto step : screens::startupSteps(screens::Platform::linuxDesktop)) {
    switch (step) {
    case screens::StartupStep::toolkit:
      prefs_ = std::make_shared<core::SettingsPreferenceStore>(
          std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                      QStringLiteral("varo"), QStringLiteral("varo")));
      break;
    case screens::StartupStep::macWindowUtility:
      break; // no such window here
    case screens::StartupStep::desktopWindow:
      // Without a tray nothing could bring a hidden window back, so closing quits; with one
      // the window only hides and the tray's Quit ends the application.
      QApplication::setQuitOnLastWindowClosed(!QSystemTrayIcon::isSystemTrayAvailable());
      windowService_ = std::make_unique<screens::DesktopWindowService>(
          prefs_, screens::DesktopWindowService::Options{
                      .trayAvailable = QSystemTrayIcon::isSystemTrayAvailable(),
                      .canPlace = QGuiApplication::platformName() != QStringLiteral("wayland")});
      break;
    case screens::StartupStep::desktopLayout:
      layout_ = std::make_unique<screens::DesktopLayoutService>(prefs_);
      layout_->initialize();
      break;
    case screens::StartupStep::services:
      services_ = std::make_unique<core::AppServices>(prefs_, core::defaultCredentialStore());
      theme_ = std::make_unique<screens::ThemePreference>(prefs_);
      systemScheme_ = std::make_unique<screens::SystemColorScheme>();
      sidecar_ = std::make_unique<core::DesktopServerService>(
          core::DesktopServerService::Options{.supported = options_.sidecarSupported});
      break;
    case screens::StartupStep::tray:
      // Quitting from the menu ends the event loop; `shutdown` then stops the owned server.
      tray_ = std::make_unique<Tray>(Tray::Actions{.showWindow = [this] { showWindow(); },
                                                   .quit = [] { QCoreApplication::exit(0); }});
      tray_->initialize();
      break;
    case screens::StartupStep::updates:
      network_ = std::make_unique<QNetworkAccessManager>();
      updater_ = std::make_unique<Updater>(Updater::Options{
          .currentVersion = QVersionNumber::fromString(QCoreApplication::applicationVersion()),
          .network = network_.get(),
          // The window shows it; the answer to the channel's call does not wait for the person.
          .inform =
              [this](const QString& text, const QString& address) {
                if (updates_) {
                  updates_->inform(text, address);
                }
              },
          .openUrl = options_.openUrl
                         ? options_.openUrl
                         : [](const QUrl& url) { return QDesktopServices::openUrl(url); }});
      updater_->attach(channels_);
      updates_ = std::make_unique<core::DesktopUpdates>(
          updaterShell(channels_), core::DesktopUpdates::Options{.feedUrl = options_.updateFeed});
      updates_->initialize();
      externalApps_ = std::make_unique<ExternalApps>(
          ExternalApps::Options{.dataDirs = ExternalApps::defaultDataDirs()});
      externalApps_->attach(channels_);
      break;
    case screens::StartupStep::run:
      core::routeDeepLinks(*links_, services_->store());
      loadWindow();
      QObject::connect(links_.get(), &core::DeepLinkService::contacted, links_.get(),
                       [this] { showWindow(); });
      core::keepOwnServer(services_->store(), *sidecar_);
      // Offered once the window can ask about them and the start's own connection has settled:
      // that connection's start clears the store's error, which would hide a refused link's
      // reason before anyone read it, and a link confirmed meanwhile would race it. A link that
      // comes later finds the app as a running one does.
      QCoro::connect(core::bootstrapConnection(services_->store(), sidecar_.get()), links_.get(),
                     [links = links_.get(),
                      given = core::DeepLinkService::linksFromArguments(options_.arguments)] {
                       for (const auto& link : given) {
                         links->deliver(link);
                       }
                     });
      break;
    }
  }
  return true;
}

void DesktopApp::loadWindow() {
  auto ports = screens::corePorts(*services_, sidecar_.get());
  ports.externalApps =
      std::make_shared<ShellExternalApps>(externalApps_.get(), sidecar_.get(), prefs_);
  ports.imagePicker =
      options_.imagePicker ? options_.imagePicker : std::make_shared<FileDialogImagePicker>();
  context_ = std::make_unique<screens::ScreensContext>(
      screens::ScreensContext::Parts{
          .store = &services_->store(),
          .services = services_.get(),
          .sidecar = sidecar_.get(),
          .updates = updates_.get(),
          .window = windowService_.get(),
          .layout = layout_.get(),
          .theme = theme_.get(),
          .systemScheme = systemScheme_.get(),
          .chrome = screens::Chrome::nativeDecorations,
          .version = QCoreApplication::applicationVersion(),
          .layoutKind = screens::layoutFromArguments(options_.arguments,
                                                     prefs_->getString(screens::kLayoutKey)),
          .prefs = prefs_},
      std::move(ports));
  engine_ = std::make_unique<QQmlApplicationEngine>();
  screens::register_screens(*engine_, context_.get());
  engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Varo/Screens/VaroMainWindow.qml")));
  if (engine_->rootObjects().isEmpty()) {
    return;
  }
  window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
  if (!window_) {
    return;
  }
  windowService_->initialize(window_, screenRects(),
                             context_->phone() ? screens::Layout::phone : screens::Layout::desktop);
  QObject::connect(windowService_.get(), &screens::DesktopWindowService::quitRequested,
                   QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
  window_->show();
  window_->requestActivate();
  // Once the window is on screen, so that its first frame has the cores to itself: by the time a
  // person opens a session, the transcript's views are loaded. The window goes with the engine's
  // root objects, before the engine itself.
  QObject::connect(
      window_, &QQuickWindow::frameSwapped, window_,
      [engine = engine_.get(), window = window_] { chat::preload_views(*engine, *window); },
      static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
}

void DesktopApp::showWindow() {
  if (window_) {
    raiseWindow(*window_);
  }
}

int DesktopApp::exec() {
  const int code = QApplication::exec();
  QCoro::waitFor(shutdown());
  return code;
}

QCoro::Task<void> DesktopApp::shutdown() {
  if (sidecar_) {
    auto stop = sidecar_->stop();
    co_await stop;
  }
}

} // namespace client::desktop
