#include "client/kit/open_in_app.h"

#include <memory>

#include <QtDebug>

namespace client::kit {

void OpenInAppModel::setPort(ExternalAppsPort* port) {
  if (port_ == port) {
    return;
  }
  port_ = port;
  emit portChanged();
  if (port_ && !started_) {
    started_ = true;
    load();
  }
}

void OpenInAppModel::load() {
  if (!port_->holdsServerStart()) {
    return;
  }
  // Both answers are needed before the button shows anything.
  struct Pending {
    std::optional<std::vector<ExternalApp>> apps;
    std::optional<std::optional<QString>> preference;
  };
  auto pending = std::make_shared<Pending>();
  QPointer<OpenInAppModel> self(this);
  auto settle = [self, pending] {
    if (!self || !pending->apps || !pending->preference) {
      return;
    }
    self->apps_ = std::move(*pending->apps);
    self->selected_ = *pending->preference;
    emit self->itemsChanged();
  };
  port_->listApps(false, [pending, settle](std::vector<ExternalApp> apps) {
    pending->apps = std::move(apps);
    settle();
  });
  port_->readPreference(QString::fromLatin1(kOpenInAppPreference),
                        [pending, settle](std::optional<QString> value) {
                          pending->preference = std::move(value);
                          settle();
                        });
}

QVariantList OpenInAppModel::items() const {
  QVariantList out;
  for (const auto& app : apps_) {
    out.push_back(
        QVariantMap{{"id", app.id},
                    {"label", app.name},
                    {"icon", app.icon.isEmpty() ? QString()
                                                : QStringLiteral("data:image/png;base64,") +
                                                      QString::fromLatin1(app.icon.toBase64())}});
  }
  return out;
}

void OpenInAppModel::open(const QString& id) {
  if (!port_) {
    return;
  }
  const auto it =
      std::find_if(apps_.begin(), apps_.end(), [&](const ExternalApp& a) { return a.id == id; });
  if (it == apps_.end()) {
    return;
  }
  QPointer<OpenInAppModel> self(this);
  const QString path = folderPath_;
  auto open_it = [self, id, path] {
    if (!self || !self->port_) {
      return;
    }
    self->port_->openApp(id, path, [self](OpenOutcome outcome) {
      if (outcome == OpenOutcome::opened || !self || !self->port_) {
        return;
      }
      if (outcome == OpenOutcome::other_error) {
        qWarning("opening the folder in an external application failed");
        return;
      }
      // The application may be gone: ask the host afresh, past the cache.
      self->port_->listApps(true, [self](std::vector<ExternalApp> apps) {
        if (self) {
          self->apps_ = std::move(apps);
          emit self->itemsChanged();
        }
      });
    });
  };
  if (selected_ != id) {
    selected_ = id;
    emit itemsChanged();
    port_->writePreference(QString::fromLatin1(kOpenInAppPreference), id, open_it);
  } else {
    open_it();
  }
}

} // namespace client::kit
#include "moc_open_in_app.cpp"
