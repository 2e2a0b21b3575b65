#include "client/desktop/external_apps_port.h"

namespace client::desktop {

std::vector<kit::ExternalApp> externalAppsFrom(const QVariant& answer) {
  std::vector<kit::ExternalApp> apps;
  for (const auto& item : answer.toList()) {
    const QVariantMap map = item.toMap();
    const QString id = map.value(QStringLiteral("id")).toString();
    if (id.isEmpty()) {
      continue;
    }
    apps.push_back({id, map.value(QStringLiteral("name")).toString(),
                    map.value(QStringLiteral("icon")).toByteArray()});
  }
  return apps;
}

kit::OpenOutcome openOutcomeOf(const MethodResult& result) {
  if (result) {
    return kit::OpenOutcome::opened;
  }
  switch (result.error().kind()) {
  case ChannelError::Kind::platform:
  case ChannelError::Kind::missingHandler:
    return kit::OpenOutcome::platform_error;
  case ChannelError::Kind::notImplemented:
    break;
  }
  return kit::OpenOutcome::other_error;
}

ChannelExternalApps::ChannelExternalApps(const MethodChannels& channels,
                                         core::DesktopServerService* sidecar,
                                         std::shared_ptr<core::PreferenceStore> prefs,
                                         QObject* parent)
    : kit::ExternalAppsPort(parent), channels_(channels), sidecar_(sidecar),
      prefs_(std::move(prefs)) {}

bool ChannelExternalApps::holdsServerStart() const {
  return sidecar_ != nullptr && sidecar_->hasStart();
}

void ChannelExternalApps::listApps(bool refresh,
                                   std::function<void(std::vector<kit::ExternalApp>)> done) {
  if (cached_ && !refresh) {
    done(*cached_);
    return;
  }
  QPointer<ChannelExternalApps> self(this);
  channels_.invoke(kExternalAppsChannel, {QStringLiteral("list"), {}},
                   [self, done = std::move(done)](MethodResult result) {
                     auto apps =
                         result ? externalAppsFrom(*result) : std::vector<kit::ExternalApp>{};
                     // A failure or an empty list is asked again next time.
                     if (self && !apps.empty()) {
                       self->cached_ = apps;
                     }
                     done(std::move(apps));
                   });
}

void ChannelExternalApps::openApp(const QString& id, const QString& path,
                                  std::function<void(kit::OpenOutcome)> done) {
  channels_.invoke(kExternalAppsChannel,
                   {QStringLiteral("open"),
                    QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("path"), path}}},
                   [done = std::move(done)](MethodResult result) { done(openOutcomeOf(result)); });
}

void ChannelExternalApps::readPreference(const QString& key,
                                         std::function<void(std::optional<QString>)> done) {
  done(prefs_ ? prefs_->getString(key) : std::nullopt);
}

void ChannelExternalApps::writePreference(const QString& key, const QString& value,
                                          std::function<void()> done) {
  if (prefs_) {
    prefs_->setString(key, value);
  }
  done();
}

} // namespace client::desktop
#include "moc_external_apps_port.cpp"
