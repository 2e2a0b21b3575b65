#include "client/screens/screens.h"

#include <map>
#include <vector>

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <qcoro/qcorotask.h>

#include "client/chat/chat.h"
#include "client/core/connection_scope.h"
#include "client/core/desktop_server.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/core/startup.h"
#include "client/core/workspace_state.h"
#include "client/kit/kit.h"
#include "client/kit/phone/phone.h"
#include "client/kit/theme.h"
#include "client/kit/tokens.h"
#include "client/screens/agents_screen.h"
#include "client/screens/qr_code.h"
#include "client/screens/terminal_presets.h"
#include "client/termview/terminal_view.h"

void qml_register_types_Varo_Screens();

namespace client::screens {

namespace {

// The context each engine was given; an engine's entry goes with it.
std::map<const QQmlEngine*, QPointer<ScreensContext>>& engineContexts() {
  static std::map<const QQmlEngine*, QPointer<ScreensContext>> contexts;
  return contexts;
}

} // namespace

ScreensContext::ScreensContext(Parts parts, ScreensPorts ports, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), ports_(std::move(ports)),
      root_(parts_.layoutKind, parts_.store, parts_.services, parts_.askedLocation),
      nav_(root_.router()), phonePrefs_(parts_.prefs),
      layoutSetting_(parts_.prefs, parts_.layoutKind) {
  if (parts_.theme) {
    connect(parts_.theme, &ThemePreference::modeChanged, this, &ScreensContext::darkChanged);
  }
  if (parts_.systemScheme) {
    connect(parts_.systemScheme, &SystemColorScheme::darkChanged, this,
            &ScreensContext::darkChanged);
  }
  if (parts_.window) {
    connect(parts_.window, &DesktopWindowService::fullScreenChanged, this,
            &ScreensContext::chromeChanged);
  }
  if (parts_.sidecar) {
    connect(parts_.sidecar, &core::DesktopServerService::startRequestedChanged, this,
            &ScreensContext::ownServerChanged);
  }
  if (parts_.store) {
    connect(parts_.store, &core::ConnectionStore::activeServerChanged, this,
            &ScreensContext::ownServerChanged);
  }
}

bool ScreensContext::dark() const {
  const ThemeMode mode = parts_.theme ? parts_.theme->mode() : ThemeMode::system;
  return effectiveDark(mode, parts_.systemScheme && parts_.systemScheme->dark());
}

double ScreensContext::leadingOffset() const {
  const bool full = parts_.window && parts_.window->isFullScreen();
  return leadingChromeOffset(parts_.chrome, full);
}

PairingUrlCheck ScreensContext::checkPairingUrl(const QString& text) const {
  auto checked = screens::checkPairingUrl(text, QDateTime::currentDateTimeUtc());
  if (auto* error = std::get_if<QString>(&checked)) {
    return {.url = {}, .error = *error};
  }
  return {.url = std::get<ConnectRequest>(checked).url, .error = {}};
}

void ScreensContext::setStoreError(const QString& text) {
  if (parts_.store) {
    parts_.store->setError(text.isEmpty() ? std::nullopt : std::optional(text));
  }
}

QString ScreensContext::historySubtitle(const QVariantMap& entry) const {
  return screens::historySubtitle(entry);
}

double ScreensContext::chromeInset(int controls, bool sidebarCollapsed) const {
  return windowChromeInset(controls, leadingOffset(), sidebarCollapsed);
}

double ScreensContext::sidebarWidth() const {
  return sidebarWidthFor(parts_.layout ? parts_.layout->sidebarWidth() : std::nullopt);
}

QColor ScreensContext::paletteColor(bool dark, const QString& role) const {
  const auto& palette = dark ? kit::kDarkPalette : kit::kLightPalette;
  static const std::pair<const char*, kit::Role> kRoles[] = {
      {"background", kit::Role::background},
      {"surfaceLowest", kit::Role::surfaceLowest},
      {"textSecondary", kit::Role::textSecondary},
      {"accent", kit::Role::accent},
      {"border", kit::Role::border},
  };
  for (const auto& [name, r] : kRoles) {
    if (role == QLatin1String(name)) {
      return kit::to_qcolor(palette[r]);
    }
  }
  return {};
}

bool ScreensContext::folderPickerOffered() const {
  const auto* active = parts_.store ? &parts_.store->activeServer() : nullptr;
  return screens::folderPickerOffered(ownServer(),
                                      active && *active ? (*active)->link.host : QString());
}

DevicesWatch* ScreensContext::newDevicesWatch(QObject* parent) {
  auto* watch = new DevicesWatch(ports_.devices, parent);
  watch->subscribe();
  return watch;
}

PairingShown* ScreensContext::newPairingShown(const QString& activeUrl, QObject* parent) {
  auto* shown = new PairingShown(
      activeUrl, ownServer() ? ports_.localPairing : PairingShown::Reader{}, parent);
  shown->setOwnServer(ownServer(), ports_.sidecarReused && ports_.sidecarReused());
  return shown;
}

CopyFeedback* ScreensContext::newCopyFeedback(QObject* parent) {
  return new CopyFeedback(parent);
}

SessionPageController* ScreensContext::newSessionPage(QObject* parent) {
  return new SessionPageController(ports_.terminals ? ports_.terminals : offlineTerminalPort(),
                                   parent);
}

namespace {

class CoreDeviceFeed : public DeviceFeed {
public:
  explicit CoreDeviceFeed(core::AppServices& services) : services_(&services) {}
  bool available() const override { return services_ && services_->hasOpenConnectionScope(); }
  std::function<void()> watch(std::function<void(std::vector<DeviceRow>)> onList,
                              std::function<void(int)> onError,
                              std::function<void()> onEnd) override {
    if (!available()) {
      return [] {};
    }
    auto service = services_->scope()->deviceService();
    if (!service) {
      onError(0);
      return [] {};
    }
    auto stream = (*service)->watchDevices();
    // The listener's lifetime is the subscription's: cancelling deletes it and the call.
    auto* listener = new QObject();
    stream.listen(
        listener,
        [onList](const std::vector<core::ppb::DeviceInfo>& devices) {
          std::vector<DeviceRow> rows;
          for (const auto& d : devices) {
            rows.push_back({QString::fromStdString(d.device_name()), d.current(), d.online(),
                            static_cast<qint64>(d.paired_at())});
          }
          onList(std::move(rows));
        },
        [onError, onEnd, listener](std::optional<core::GrpcRequestException> failure) {
          // The call is over: its listener goes too.
          listener->deleteLater();
          if (failure) {
            onError(failure->grpcError().code);
          } else {
            onEnd();
          }
        });
    QPointer<QObject> guard(listener);
    return [guard, stream]() mutable {
      stream.cancel();
      if (guard) {
        guard->deleteLater();
      }
    };
  }

private:
  QPointer<core::AppServices> services_;
};

QCoro::Task<void> readPairing(QPointer<core::DesktopServerService> sidecar,
                              std::function<void(std::optional<QString>)> done) {
  if (!sidecar) {
    done(std::nullopt);
    co_return;
  }
  auto task = sidecar->currentPairing();
  auto pairing = co_await task;
  done(pairing ? std::optional(pairing->pairingUrl) : std::nullopt);
}

} // namespace

int ScreensContext::cardGridColumns(double width) const {
  return screens::cardGridColumns(width);
}

double ScreensContext::cardGridCellWidth(double width) const {
  return screens::cardGridCellWidth(width);
}

QVariantMap ScreensContext::cardGridLayout(double width, const QVariantList& naturalHeights) const {
  std::vector<double> heights;
  heights.reserve(static_cast<std::size_t>(naturalHeights.size()));
  for (const QVariant& height : naturalHeights) {
    heights.push_back(height.toDouble());
  }
  const auto layout = screens::cardGridLayout(width, heights);
  QVariantList cells;
  for (const auto& cell : layout.cells) {
    cells.push_back(QVariantMap{{"x", cell.x}, {"y", cell.y}, {"height", cell.height}});
  }
  return {{"cells", cells}, {"height", layout.height}};
}

QVariantMap ScreensContext::agentCardView(const core::ListedAgent& agent, bool busy) const {
  return screens::agentCardView(agent.agent, busy);
}

bool ScreensContext::openRegistryLink(const QString& text) const {
  return screens::openRegistryLink(text);
}

QString ScreensContext::presetPreview(const core::ListedPreset& preset) const {
  return terminalPresetCommandPreview(preset.preset);
}

QVariantMap ScreensContext::presetDraftFields(const core::ListedPreset& preset) const {
  return screens::presetDraftFields(preset.preset);
}

QVariantMap ScreensContext::presetDraftView(const QVariantMap& fields, bool saving) const {
  return screens::presetDraftView(fields, saving);
}

QString ScreensContext::deletePresetText(const QString& name) const {
  return screens::deletePresetText(name);
}

SessionSidebarModel* ScreensContext::newSessionSidebar(QObject* parent) {
  Q_ASSERT_X(parts_.prefs, Q_FUNC_INFO, "the sidebar needs the preferences store");
  auto* services = parts_.services;
  auto* model = new SessionSidebarModel(services ? services->sessionListObject() : nullptr,
                                        services ? services->workspacesObject() : nullptr,
                                        services ? services->sessionStatesObject() : nullptr,
                                        parts_.prefs, parent);
  model->followMinutes(&minuteClock_);
  return model;
}

QString ScreensContext::serverStatusLabel(const QString& serverName) const {
  return screens::serverStatusLabel(ownServer(), serverName);
}

void ScreensContext::startOwnServer() {
  if (parts_.store && parts_.sidecar) {
    core::connectOwnServer(*parts_.store, *parts_.sidecar);
  }
}

ScreensPorts corePorts(core::AppServices& services, core::DesktopServerService* sidecar) {
  QPointer<core::DesktopServerService> guard(sidecar);
  return {
      .devices = std::make_shared<CoreDeviceFeed>(services),
      .sidecarStarted =
          [guard, store = QPointer<core::ConnectionStore>(&services.store())] {
            return guard && store && guard->hasStart() && store->activeServer() &&
                   guard->serves(store->activeServer()->link);
          },
      .sidecarReused = [guard] { return guard && !guard->ownsProcess(); },
      .localPairing =
          [guard](std::function<void(std::optional<QString>)> done) {
            // Runs to its end on its own; the answer is dropped by the caller once it has gone.
            readPairing(guard, std::move(done));
          },
      .terminals = coreTerminalPort(services),
  };
}

void register_screens(QQmlEngine& engine, ScreensContext* context) {
  kit::phone::register_phone_kit(engine);
  chat::register_chat();
  termview::registerTerminalQmlTypes();
  static const bool registered = [] {
    qml_register_types_Varo_Screens();
    return true;
  }();
  (void)registered;
  engine.addImageProvider(QrImageProvider::kName, new QrImageProvider);
  auto& given = engineContexts();
  if (!given.contains(&engine)) {
    QObject::connect(&engine, &QObject::destroyed,
                     [key = &engine] { engineContexts().erase(key); });
  }
  given[&engine] = context;
}

ScreensContext* ScreensContext::create(QQmlEngine* engine, QJSEngine*) {
  const auto found = engineContexts().find(engine);
  ScreensContext* context = found == engineContexts().end() ? nullptr : found->second.data();
  if (context) {
    // The engine caches it but never deletes it.
    QJSEngine::setObjectOwnership(context, QJSEngine::CppOwnership);
  }
  return context;
}

} // namespace client::screens
#include "moc_screens.cpp"
