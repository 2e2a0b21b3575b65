#include "client/screens/app_root.h"

namespace client::screens {

std::vector<StartupStep> startupSteps(Platform platform) {
  std::vector<StartupStep> steps{StartupStep::toolkit};
  if (platform == Platform::macOS) {
    steps.push_back(StartupStep::macWindowUtility);
  }
  for (auto s : {StartupStep::desktopWindow, StartupStep::desktopLayout, StartupStep::services,
                 StartupStep::tray, StartupStep::updates, StartupStep::run}) {
    steps.push_back(s);
  }
  return steps;
}

bool syncsNativeWindowAppearance(Platform platform) {
  return platform == Platform::macOS;
}

bool mayLeaveSettings(const ConnectionFacts& facts) {
  return facts.working();
}

AppRoot::AppRoot(Layout layout, core::ConnectionStore* store, core::ConnectionHolders* services,
                 QString askedLocation, QObject* parent)
    : QObject(parent), store_(store), services_(services), router_(layout, askedLocation) {
  if (store) {
    connect(store, &core::ConnectionStore::connectedChanged, this, &AppRoot::refreshFacts);
    connect(store, &core::ConnectionStore::bootstrappingChanged, this, &AppRoot::refreshFacts);
    connect(store, &core::ConnectionStore::pendingLinkChanged, this, &AppRoot::pendingLinkChanged);
    connect(store, &core::ConnectionStore::confirmPendingLinkFinished, this,
            &AppRoot::onConfirmFinished);
    // The error of a link that could not be read shows where links are entered by hand.
    connect(store, &core::ConnectionStore::linkRefused, this,
            [this] { router_.go(connectFallbackLocation(router_.layout())); });
  }
  if (services) {
    connect(services, &core::ConnectionHolders::connectionScopeChanged, this,
            &AppRoot::refreshFacts);
  }
  refreshFacts();
  if (desktop()) {
    // The first entry is the start location even before the router has settled.
    history_.record(QStringLiteral("/sessions"));
    connect(&router_, &Router::routeChanged, this, [this] { history_.record(router_.location()); });
  }
  connect(&router_, &Router::factsChanged, this, &AppRoot::mayLeaveSettingsChanged);
}

void AppRoot::refreshFacts() {
  ConnectionFacts facts;
  facts.connected = store_ && store_->connected();
  facts.bootstrapping = store_ && store_->bootstrapping();
  facts.scopeOpen = services_ && services_->hasOpenConnectionScope();
  router_.setFacts(facts);
}

bool AppRoot::mayLeaveSettings() const {
  return screens::mayLeaveSettings(router_.facts());
}

QVariantMap AppRoot::pendingLink() const {
  if (confirming_ || !store_) {
    return {};
  }
  const auto& links = store_->pendingLinks();
  return links.empty() ? QVariantMap() : links.front().toVariant();
}

void AppRoot::confirmLink(int id) {
  if (confirming_ || !store_ || pendingLink().value(QStringLiteral("id")).toInt() != id) {
    return;
  }
  confirming_ = true;
  emit pendingLinkChanged();
  store_->requestConfirmPendingLink(id);
}

void AppRoot::dismissLink(int id) {
  if (store_) {
    store_->dismissPendingLink(id);
  }
}

void AppRoot::onConfirmFinished(bool ok, const QString& error) {
  if (!confirming_) {
    return;
  }
  confirming_ = false;
  const bool connected = store_ && store_->connected();
  if (!ok && !error.isEmpty() && store_ && !store_->error()) {
    store_->setError(error);
  }
  router_.go(connected ? QStringLiteral("/sessions") : connectFallbackLocation(router_.layout()));
  emit pendingLinkChanged();
}

void AppRoot::back() {
  if (auto to = history_.back()) {
    router_.go(*to);
  }
}

void AppRoot::forward() {
  if (auto to = history_.forward()) {
    router_.go(*to);
  }
}

void AppRoot::leaveSettings() {
  if (mayLeaveSettings()) {
    router_.go(history_.returnLocation());
  }
}

} // namespace client::screens
#include "moc_app_root.cpp"
