// The open-in-external-application button's logic: which installed applications to offer, which
// one the main segment opens, remembering the last choice, and listing afresh when an open
// fails. The client core's external-apps service, preferences and sidecar supervisor reach it
// through `ExternalAppsPort`; the view (VaroOpenInAppButton.qml) binds to `OpenInAppModel`.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace client::kit {

inline constexpr const char* kOpenInAppPreference = "varo.session.open_in_external_app";

struct ExternalApp {
  QString id;
  QString name;
  QByteArray icon; // PNG
};

enum class OpenOutcome { opened, platform_error, other_error };

// What the button needs of the client core. Completions run on the UI thread, possibly later.
class ExternalAppsPort : public QObject {
  Q_OBJECT
  QML_ANONYMOUS

public:
  using QObject::QObject;
  // Whether a desktop server supervisor is registered and holds a start of the local server.
  virtual bool holdsServerStart() const = 0;
  virtual void listApps(bool refresh, std::function<void(std::vector<ExternalApp>)> done) = 0;
  virtual void openApp(const QString& id, const QString& path,
                       std::function<void(OpenOutcome)> done) = 0;
  virtual void readPreference(const QString& key,
                              std::function<void(std::optional<QString>)> done) = 0;
  virtual void writePreference(const QString& key, const QString& value,
                               std::function<void()> done) = 0;
};

class OpenInAppModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(client::kit::ExternalAppsPort* port READ port WRITE setPort NOTIFY portChanged)
  Q_PROPERTY(QString folderPath MEMBER folderPath_ NOTIFY portChanged)
  // Items for the split menu button: {id, label, icon (a data: URL of the PNG)}.
  Q_PROPERTY(QVariantList items READ items NOTIFY itemsChanged)
  Q_PROPERTY(QString selectedId READ selectedId NOTIFY itemsChanged)

public:
  using QObject::QObject;

  ExternalAppsPort* port() const { return port_; }
  // Setting the port starts the load, once.
  void setPort(ExternalAppsPort* port);
  QVariantList items() const;
  QString selectedId() const { return selected_.value_or(QString()); }
  const std::vector<ExternalApp>& apps() const { return apps_; }

  Q_INVOKABLE void open(const QString& id);

signals:
  void portChanged();
  void itemsChanged();

private:
  void load();

  QPointer<ExternalAppsPort> port_;
  QString folderPath_;
  std::vector<ExternalApp> apps_;
  std::optional<QString> selected_;
  bool started_ = false;
};

} // namespace client::kit
