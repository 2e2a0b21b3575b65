// The desktop's update service: drives the shell's updater over its method channel
// ("varo/auto_updater": the feed, a daily background check, one check at start, the check the
// person asks for) and keeps the last failure its event channel reports, for the settings page.
//
//   DesktopUpdates updates(shell, {.feedUrl = feed});
//   updates.initialize();          // listens first, then feed, interval and a background check
//   updates.checkManually();       // the settings page's "Check for updates"
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace client::core {

class DesktopUpdates : public QObject {
  Q_OBJECT
  // "Update check failed: " and the last failure's text; empty while there is none.
  Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)
public:
  struct Failure {
    QString error;
    QDateTime at;
  };
  // What the service needs of the shell.
  struct Shell {
    // Calls a method of the updater's channel; `done` gets the failure's text, or none.
    std::function<void(const QString& method, const QVariantMap& arguments,
                       std::function<void(std::optional<QString>)> done)>
        call;
    // Listens to the updater's events.
    std::function<void(std::function<void(const QVariant&)>)> listen;
  };
  struct Options {
    // The release feed's address; empty: the shell's own answer (packages of this system are
    // updated by its package manager).
    QString feedUrl;
    int intervalSeconds = 86400;
  };

  DesktopUpdates(Shell shell, Options options, QObject* parent = nullptr);

  void initialize();
  Q_INVOKABLE void checkManually();
  void onEvent(const QVariant& event);

  [[nodiscard]] const std::optional<Failure>& lastError() const { return lastError_; }
  [[nodiscard]] QString lastErrorText() const;

signals:
  void lastErrorChanged();

private:
  void runCalls(std::vector<std::pair<QString, QVariantMap>> calls, std::size_t next);
  void setLastError(std::optional<Failure> failure);

  Shell shell_;
  Options options_;
  std::optional<Failure> lastError_;
};

} // namespace client::core
