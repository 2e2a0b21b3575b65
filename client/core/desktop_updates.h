// The desktop's update service: drives the shell's updater over its method channel
// ("varo/auto_updater": the feed, a daily background check, one check at start, the check the
// person asks for) and keeps the last failure and the newer version its event channel reports,
// for the settings page, and the updater's word after a check the person asked for.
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
  // "Varo 1.5.0 is available" while the last check found a newer version; else empty.
  Q_PROPERTY(QString available READ availableText NOTIFY availableChanged)
  // The newer version's web page, where the feed names one.
  Q_PROPERTY(QString availablePage READ availablePage NOTIFY availableChanged)
  // The updater's word after a check the person asked for, until they dismiss it; the address
  // is the page to open by hand where no browser could open it.
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
  Q_PROPERTY(QString noticeAddress READ noticeAddress NOTIFY noticeChanged)
public:
  struct Failure {
    QString error;
    QDateTime at;
  };
  struct Update {
    QString version;
    QString page; // an http or https address, or empty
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
  [[nodiscard]] const std::optional<Update>& available() const { return available_; }
  [[nodiscard]] QString availableText() const;
  [[nodiscard]] QString availablePage() const { return available_ ? available_->page : QString(); }

  // The updater's word for the person (the shell's updater calls it); a second replaces the first.
  void inform(const QString& text, const QString& address = QString());
  [[nodiscard]] const QString& notice() const { return notice_; }
  [[nodiscard]] const QString& noticeAddress() const { return noticeAddress_; }
  Q_INVOKABLE void dismissNotice();

signals:
  void lastErrorChanged();
  void availableChanged();
  void noticeChanged();

private:
  void runCalls(std::vector<std::pair<QString, QVariantMap>> calls, std::size_t next);
  void setLastError(std::optional<Failure> failure);
  void setAvailable(std::optional<Update> update);

  Shell shell_;
  Options options_;
  std::optional<Failure> lastError_;
  std::optional<Update> available_;
  QString notice_;
  QString noticeAddress_;
};

} // namespace client::core
