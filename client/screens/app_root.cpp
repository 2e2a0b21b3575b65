#include "client/screens/app_root.h"

#include <QMetaMethod>
#include <QMetaProperty>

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

AppRoot::AppRoot(Layout layout, QObject* store, QObject* services, QString askedLocation,
                 QObject* parent)
    : QObject(parent), store_(store), services_(services), router_(layout, askedLocation) {
  watch(store, "connected");
  watch(store, "bootstrapping");
  watch(services, "hasOpenConnectionScope");
  refreshFacts();
  if (store) {
    const int pending = store->metaObject()->indexOfProperty("pendingLinks");
    if (pending >= 0 && store->metaObject()->property(pending).hasNotifySignal()) {
      connect(store, store->metaObject()->property(pending).notifySignal(), this,
              metaObject()->method(metaObject()->indexOfSlot("onPendingLinks()")));
    }
    connect(store, SIGNAL(requestFinished(QString, bool, QString, QVariant)), this,
            SLOT(onRequestFinished(QString, bool, QString, QVariant)));
  }
  if (desktop()) {
    // The first entry is the start location even before the router has settled.
    history_.record(QStringLiteral("/sessions"));
    connect(&router_, &Router::routeChanged, this, [this] { history_.record(router_.location()); });
  }
  connect(&router_, &Router::factsChanged, this, &AppRoot::mayLeaveSettingsChanged);
}

void AppRoot::watch(QObject* object, const char* property) {
  if (!object) {
    return;
  }
  const QMetaObject* meta = object->metaObject();
  const int index = meta->indexOfProperty(property);
  if (index < 0 || !meta->property(index).hasNotifySignal()) {
    return;
  }
  connect(object, meta->property(index).notifySignal(), this,
          metaObject()->method(metaObject()->indexOfSlot("refreshFacts()")));
}

void AppRoot::refreshFacts() {
  ConnectionFacts facts;
  facts.connected = store_ && store_->property("connected").toBool();
  facts.bootstrapping = store_ && store_->property("bootstrapping").toBool();
  facts.scopeOpen = services_ && services_->property("hasOpenConnectionScope").toBool();
  router_.setFacts(facts);
}

bool AppRoot::mayLeaveSettings() const {
  return screens::mayLeaveSettings(router_.facts());
}

QVariantMap AppRoot::pendingLink() const {
  if (confirming_ || !store_) {
    return {};
  }
  const QVariantList links = store_->property("pendingLinks").toList();
  return links.isEmpty() ? QVariantMap() : links.first().toMap();
}

void AppRoot::onPendingLinks() {
  emit pendingLinkChanged();
}

void AppRoot::confirmLink(int id) {
  if (confirming_ || !store_ || pendingLink().value(QStringLiteral("id")).toInt() != id) {
    return;
  }
  confirming_ = true;
  emit pendingLinkChanged();
  QMetaObject::invokeMethod(store_, "requestConfirmPendingLink", Q_ARG(int, id));
}

void AppRoot::dismissLink(int id) {
  if (store_) {
    QMetaObject::invokeMethod(store_, "dismissPendingLink", Q_ARG(int, id));
  }
}

void AppRoot::onRequestFinished(const QString& operation, bool ok, const QString& error,
                                const QVariant&) {
  if (operation != QStringLiteral("confirmPendingLink") || !confirming_) {
    return;
  }
  confirming_ = false;
  const bool connected = store_ && store_->property("connected").toBool();
  if (!ok && !error.isEmpty() && store_ && store_->property("error").toString().isEmpty()) {
    store_->setProperty("error", error);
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
