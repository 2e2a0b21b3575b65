// The updater behind "varo/auto_updater" and "varo/auto_updater_events". Packages on this system
// update through its package manager, so with no feed configured every check ends as "no update"
// without an error, and a check the user asked for says where updates come from. With a feed
// (a JSON document {"version": "1.2.3", "url": release page}) a check fetches it, compares the
// version with the running one and names a newer one and its page in its event; when the user
// asked, it opens that page, and gives its address to the user where no browser could open it.
// A scheduled interval runs background checks on a timer. The client calls the operations in C++;
// on the channel every known method answers true at once, and outcomes arrive only as events.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVersionNumber>

#include "client/core/desktop_updates.h"
#include "client/desktop/channels.h"

class QNetworkAccessManager;

namespace client::desktop {

inline const QString kUpdaterChannel = QStringLiteral("varo/auto_updater");
inline const QString kUpdaterEventsChannel = QStringLiteral("varo/auto_updater_events");
inline const QString kPackageManagerNotice =
    QStringLiteral("Varo is updated through your system's package manager.");

// Update events: {"type": ..., "error": present only with an error}; "update-available" also
// names the version and, when the feed gives a web page, its "url".
[[nodiscard]] QVariantMap updateEvent(const QString& type, const QString& error = QString());

class Updater : public QObject, public EventStream {
  Q_OBJECT
public:
  struct Options {
    QVersionNumber currentVersion;
    QNetworkAccessManager* network = nullptr;
    // A message for the user after a check they asked for, with an address to open by hand
    // (empty when there is none).
    std::function<void(const QString& text, const QString& address)> inform;
    // Opens a web page in the user's browser; false when none could.
    std::function<bool(const QUrl&)> openUrl;
    // How long one second of the scheduled interval lasts; tests shorten it.
    std::chrono::milliseconds second{1000};
  };

  explicit Updater(Options options, QObject* parent = nullptr);

  // An http or https address; anything else clears the feed.
  void setFeedUrl(const QString& url);
  // Background checks every `seconds` from now on; 0 or less: none.
  void setScheduledCheckInterval(int seconds);
  enum class Check { background, interactive };
  // Ends in one event; an interactive check also tells the user.
  void checkForUpdates(Check check);

  // The channel's methods, by name, with their arguments as a map.
  void handle(const MethodCall& call, const Reply& reply);
  void listen(EventSink sink) override;
  void cancel() override;

  [[nodiscard]] const std::optional<QUrl>& feedUrl() const { return feedUrl_; }
  [[nodiscard]] std::optional<int> checkInterval() const { return interval_; }

  // Registers the method channel and the event stream.
  void attach(MethodChannels& channels);

private:
  void emitEvent(const QString& type, const QString& error = QString());
  void emitEvent(QVariantMap event);

  Options options_;
  std::optional<QUrl> feedUrl_;
  std::optional<int> interval_;
  QTimer scheduled_;
  EventSink sink_;
};

// The client's update service's way to this updater: its two channels.
[[nodiscard]] core::DesktopUpdates::Shell updaterShell(MethodChannels& channels);

} // namespace client::desktop
