#include "client/desktop/desktop_app.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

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

DesktopApp::DesktopApp(Options options) : options_(std::move(options)) {}

DesktopApp::~DesktopApp() {
  // The views go before the objects they read.
  engine_.reset();
  context_.reset();
  if (windowService_) {
    windowService_->dispose();
  }
}

bool DesktopApp::start() {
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
      // Until the tray item exists nothing could bring a hidden window back, so closing quits.
      windowService_ = std::make_unique<screens::DesktopWindowService>(
          prefs_, screens::DesktopWindowService::Options{
                      .trayAvailable = false,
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
    case screens::StartupStep::updates:
      break; // the Linux shell's tray and updater come later
    case screens::StartupStep::run:
      links_ = std::make_unique<core::DeepLinkService>();
      if (!core::startDeepLinks(*links_, services_->store(), {})) {
        return false;
      }
      loadWindow();
      // Offered only once the window can ask about them.
      for (const auto& link : core::DeepLinkService::linksFromArguments(options_.arguments)) {
        links_->deliver(link);
      }
      core::bootstrapConnection(services_->store(), sidecar_.get());
      break;
    }
  }
  return true;
}

void DesktopApp::loadWindow() {
  context_ = std::make_unique<screens::ScreensContext>(
      screens::ScreensContext::Parts{.store = &services_->store(),
                                     .services = services_.get(),
                                     .sidecar = sidecar_.get(),
                                     .window = windowService_.get(),
                                     .layout = layout_.get(),
                                     .theme = theme_.get(),
                                     .systemScheme = systemScheme_.get(),
                                     .chrome = screens::Chrome::nativeDecorations,
                                     .version = QCoreApplication::applicationVersion()},
      screens::corePorts(*services_, sidecar_.get()));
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
  windowService_->initialize(window_, screenRects());
  QObject::connect(windowService_.get(), &screens::DesktopWindowService::quitRequested,
                   QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
  window_->show();
  window_->requestActivate();
}

QCoro::Task<void> DesktopApp::shutdown() {
  if (sidecar_) {
    auto stop = sidecar_->stop();
    co_await stop;
  }
}

} // namespace client::desktop
