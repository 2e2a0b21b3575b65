// An in-memory stand-in for what the views use of the client core, with scripted answers, for
// every UI test that needs no server. Each holder has the observable properties and operations
// the views bind to; a test sets the properties directly and scripts the operations' answers.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include "client/kit/open_in_app.h"

namespace client::kit::test {

// The global connection store: observable values and the operations the screens call. An
// operation completes at once with the scripted outcome (`nextConnectError` empty: success).
class FakeConnectionStore : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool connecting MEMBER connecting NOTIFY changed)
  Q_PROPERTY(QVariant error MEMBER error NOTIFY changed)
  Q_PROPERTY(bool connected MEMBER connected NOTIFY changed)
  Q_PROPERTY(QVariant activeServer MEMBER activeServer NOTIFY changed)
  Q_PROPERTY(QVariantList history MEMBER history NOTIFY changed)
  Q_PROPERTY(bool reconnecting MEMBER reconnecting NOTIFY changed)
  Q_PROPERTY(bool bootstrapping MEMBER bootstrapping NOTIFY changed)
  Q_PROPERTY(int reconnectGeneration MEMBER reconnectGeneration NOTIFY changed)
  Q_PROPERTY(bool hasOpenConnectionScope MEMBER hasOpenConnectionScope NOTIFY changed)

public:
  using QObject::QObject;
  bool connecting = false;
  QVariant error;
  bool connected = false;
  QVariant activeServer;
  QVariantList history;
  bool reconnecting = false;
  bool bootstrapping = true;
  int reconnectGeneration = 0;
  bool hasOpenConnectionScope = false;

  QString nextConnectError;
  QStringList calls;

  Q_INVOKABLE void connect(const QString& pairingUrl);
  Q_INVOKABLE void connectHistory(const QString& entryId);
  Q_INVOKABLE void disconnect();
  Q_INVOKABLE void removeHistoryEntry(const QString& entryId);
  Q_INVOKABLE void loadConnectionHistory() { calls << "loadConnectionHistory"; }
  // The reconnect loop restored a lost connection.
  void restore();
  void set(const char* property, const QVariant& value);

signals:
  void changed();
};

// Theme mode ("system", "light", "dark"), window, layout and navigation services.
class FakeDesktopServices : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString themeMode MEMBER themeMode NOTIFY changed)
  Q_PROPERTY(bool fullScreen MEMBER fullScreen NOTIFY changed)
  Q_PROPERTY(bool sidebarCollapsed MEMBER sidebarCollapsed NOTIFY changed)
  Q_PROPERTY(QVariant sidebarWidth MEMBER sidebarWidth NOTIFY changed)
  Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY changed)
  Q_PROPERTY(bool canGoForward READ canGoForward NOTIFY changed)

public:
  using QObject::QObject;
  QString themeMode = "system";
  bool fullScreen = false;
  bool sidebarCollapsed = false;
  QVariant sidebarWidth;
  QStringList locations;
  int index = -1;
  QStringList calls;

  bool canGoBack() const { return index >= 1; }
  bool canGoForward() const { return !locations.isEmpty() && index < locations.size() - 1; }
  Q_INVOKABLE void setMode(const QString& mode);
  Q_INVOKABLE void toggleSidebarCollapsed();
  Q_INVOKABLE void saveSidebarWidth(double width);
  Q_INVOKABLE void record(const QString& location);
  Q_INVOKABLE QVariant back();
  Q_INVOKABLE QVariant forward();

signals:
  void changed();
};

// The external-apps service, the preferences store and the sidecar supervisor as the
// open-in-app button sees them. Answers are held until `answer*` releases them when
// `holdAnswers` is set, else given at once.
class FakeExternalApps : public ExternalAppsPort {
  Q_OBJECT

public:
  using ExternalAppsPort::ExternalAppsPort;

  bool serverStart = true;
  std::vector<ExternalApp> installed;
  std::map<QString, QString> preferences;
  OpenOutcome nextOpen = OpenOutcome::opened;
  bool holdAnswers = false;
  QStringList calls;

  bool holdsServerStart() const override { return serverStart; }
  void listApps(bool refresh, std::function<void(std::vector<ExternalApp>)> done) override;
  void openApp(const QString& id, const QString& path,
               std::function<void(OpenOutcome)> done) override;
  void readPreference(const QString& key,
                      std::function<void(std::optional<QString>)> done) override;
  void writePreference(const QString& key, const QString& value,
                       std::function<void()> done) override;
  // Releases the held answers in the order they were asked for.
  void answerAll();

private:
  void answer(std::function<void()> fn);
  std::deque<std::function<void()>> held_;
};

// A tiny PNG of one colour, for application icons.
QByteArray png_of(QColor color, int size = 16);

} // namespace client::kit::test
