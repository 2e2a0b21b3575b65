// The rules of the connection settings: the checks before a pasted pairing URL is sent, the date
// form of the history and device rows, which devices are listed, the device watch with its one
// retry timer, the local server's pairing kept current, the copy button's "Copied" moment, and
// whether a project folder may be chosen with this machine's folder picker.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "client/core/pairing_link.h"
#include "client/kit/scheduler.h"

namespace client::screens {

inline const QString kPairingUrlRequired = QStringLiteral("Pairing URL is required.");
inline const QString kPairingCodeExpired =
    QStringLiteral("This pairing code has expired. Ask for a fresh code.");

struct ConnectRequest {
  core::PairingLink link;
  QString url; // trimmed
};
// What the Connect button does with the field's text: a request, or the error text to show.
[[nodiscard]] std::variant<ConnectRequest, QString> checkPairingUrl(const QString& text,
                                                                    const QDateTime& now);

// "2025-03-07 09:05" in local time.
[[nodiscard]] QString formatSettingsDate(const QDateTime& time);
// "Last used <date>", then the separator and "Pair URL expires <date>" when the link expires.
[[nodiscard]] QString historySubtitle(const QDateTime& lastConnectedAt,
                                      const std::optional<QDateTime>& expiresAt,
                                      const QString& separator = QStringLiteral(" · "));
// The same for a history entry's variant (lastConnectedAt, expiresAt).
[[nodiscard]] QString historySubtitle(const QVariantMap& entry,
                                      const QString& separator = QStringLiteral(" · "));

struct DeviceRow {
  QString name;
  bool current = false;
  bool online = false;
  qint64 pairedAt = 0;
};
// The devices listed: online, not this one, in the order received; as maps of title and subtitle.
[[nodiscard]] QVariantList listedDevices(const std::vector<DeviceRow>& devices);

// The devices group's text when no other device is listed: that only this computer is
// connected when the list holds this device, else that none is.
// `codeShown`: the page shows a pairing code to scan (not where the server has no address).
[[nodiscard]] QString noDevicesText(const std::vector<DeviceRow>& devices, bool codeShown);

// The error under the Connect button: the store's, unless it is the own server's failed start
// that the own server's row already shows.
[[nodiscard]] QString connectErrorText(const QString& storeError, const QString& ownServerProblem);

// A stream of device lists. `watch` returns a cancel function; `onError` gets the gRPC status.
class DeviceFeed {
public:
  virtual ~DeviceFeed() = default;
  [[nodiscard]] virtual bool available() const = 0; // a connection scope is open
  virtual std::function<void()> watch(std::function<void(std::vector<DeviceRow>)> onList,
                                      std::function<void(int status)> onError,
                                      std::function<void()> onEnd) = 0;
};

inline constexpr std::chrono::milliseconds kDeviceRetryDelay{5000};
inline constexpr int kStatusUnimplemented = 12;

// The connected devices group: shown once a list came and the server knows the method; a server
// without it (status 12) is never asked again; any other end retries 5 s later, with one timer.
class DevicesWatch : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  // Whether the page shows a code to scan, which the empty text points to.
  Q_PROPERTY(bool codeShown READ codeShown WRITE setCodeShown NOTIFY changed)

public:
  explicit DevicesWatch(std::shared_ptr<DeviceFeed> feed, QObject* parent = nullptr);
  ~DevicesWatch() override;

  Q_INVOKABLE void subscribe();
  [[nodiscard]] bool shown() const { return received_ && !unsupported_; }
  [[nodiscard]] QVariantList devices() const { return devices_; }
  [[nodiscard]] QString emptyText() const { return noDevicesText(listed_, codeShown_); }
  [[nodiscard]] bool codeShown() const { return codeShown_; }
  void setCodeShown(bool on);
  [[nodiscard]] bool unsupported() const { return unsupported_; }
  [[nodiscard]] bool retryPending() const { return retry_ != 0; }

signals:
  void changed();

private:
  void scheduleRetry();
  void cancelSubscription();

  std::shared_ptr<DeviceFeed> feed_;
  std::function<void()> cancel_;
  kit::Scheduler::Handle retry_ = 0;
  bool received_ = false;
  bool unsupported_ = false;
  QVariantList devices_;
  std::vector<DeviceRow> listed_;
  bool codeShown_ = true;
  // Answers of a replaced subscription are dropped.
  int generation_ = 0;
};

inline constexpr std::chrono::milliseconds kPairingRefreshInterval{10'000};

// The pairing URL the connected view shows: the local server's current one while this client
// started that server (read at once and every 10 s; an empty read keeps the last), else the
// active server's.
class PairingShown : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  Q_PROPERTY(QString url READ url NOTIFY urlChanged)
  // The link names the placeholder for a host: no phone can use it, so the page shows how to
  // give the server an address instead of its code.
  Q_PROPERTY(bool lacksHost READ lacksHost NOTIFY urlChanged)
  Q_PROPERTY(QString noHostAdvice READ noHostAdvice NOTIFY urlChanged)

public:
  using Reader = std::function<void(std::function<void(std::optional<QString>)>)>;
  // `reader` null: the client did not start the local server.
  PairingShown(QString activeUrl, Reader reader, QObject* parent = nullptr);
  ~PairingShown() override;
  [[nodiscard]] QString url() const { return held_.value_or(activeUrl_); }
  [[nodiscard]] bool lacksHost() const { return core::namesNoHost(url()); }
  // What to do about it, empty while the link has a host: the setting for this client's own
  // server (read when Varo starts it), the option for a server started by hand.
  [[nodiscard]] QString noHostAdvice() const;
  // Whether the server is this computer's that this client started, and whether that start found
  // one already running: Varo's own setting is the advice only for a server Varo started itself.
  void setOwnServer(bool on, bool reused) {
    ownServer_ = on;
    reused_ = reused;
  }
  void setActiveUrl(const QString& url);

signals:
  void urlChanged();

private:
  void refresh();
  void arm();

  QString activeUrl_;
  Reader reader_;
  bool ownServer_ = false;
  bool reused_ = false;
  std::optional<QString> held_;
  kit::Scheduler::Handle timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

inline constexpr std::chrono::milliseconds kCopiedFor{2000};

// "Copied" for 2 s after each press; every press clears it 2 s after it set it.
class CopyFeedback : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  Q_PROPERTY(bool copied READ copied NOTIFY copiedChanged)

public:
  using QObject::QObject;
  ~CopyFeedback() override;
  [[nodiscard]] bool copied() const { return copied_; }
  // Puts the text on the clipboard and shows the check mark.
  Q_INVOKABLE void copy(const QString& text);
  // The check mark alone (the clipboard write is done).
  void pressed();

signals:
  void copiedChanged();

private:
  void set(bool on);
  bool copied_ = false;
  std::vector<kit::Scheduler::Handle> clears_;
};

// The folder picker shows folders of this machine: offer it only while the active server is the
// local server this client started (reached on loopback); any other server gets a typed path.
[[nodiscard]] bool folderPickerOffered(bool sidecarStarted, const QString& activeHost);

} // namespace client::screens
