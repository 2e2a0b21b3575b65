// The remembered servers: at most eight entries, newest first, in the preferences store under
// "varo.connection_history.v1", with the id of the last one under "varo.last_connection_id.v1".
// The secrets of an entry (device token, pairing token, pairing URL) live in the credential
// store under the entry's id, never in the preferences.
//
//   ConnectionHistoryService history(prefs, credentials);
//   co_await history.saveSuccessfulConnection(link, deviceToken, url);
//   auto last = co_await history.lastConnection();      // Result<optional<ConnectionHistoryEntry>>
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QJsonObject>
#include <QSettings>
#include <QString>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"
#include "client/core/pairing_link.h"

namespace client::core {

// The platform's key-value preferences.
class PreferenceStore {
public:
  virtual ~PreferenceStore() = default;
  [[nodiscard]] virtual std::optional<QString> getString(const QString& key) const = 0;
  virtual void setString(const QString& key, const QString& value) = 0;
  virtual void remove(const QString& key) = 0;
};

class SettingsPreferenceStore : public PreferenceStore {
public:
  explicit SettingsPreferenceStore(std::unique_ptr<QSettings> settings);
  [[nodiscard]] std::optional<QString> getString(const QString& key) const override;
  void setString(const QString& key, const QString& value) override;
  void remove(const QString& key) override;

private:
  std::unique_ptr<QSettings> settings_;
};

// The secure credential store: one secret text per id.
class CredentialStore {
public:
  virtual ~CredentialStore() = default;
  virtual QCoro::Task<Result<std::optional<QString>>> read(QString id) = 0;
  virtual QCoro::Task<Done> write(QString id, QString secret) = 0;
  virtual QCoro::Task<Done> remove(QString id) = 0;
};

// A JSON file readable only by the user; where no keyring runs.
class FileCredentialStore : public CredentialStore {
public:
  explicit FileCredentialStore(QString path);
  QCoro::Task<Result<std::optional<QString>>> read(QString id) override;
  QCoro::Task<Done> write(QString id, QString secret) override;
  QCoro::Task<Done> remove(QString id) override;

private:
  Result<QJsonObject> load() const;
  Done save(const QJsonObject& all) const;
  QString path_;
};

// The keyring, or the file store once the keyring answered that no keyring service exists (logged
// once); any other failure of the keyring, a refusal too, is the caller's.
class FallbackCredentialStore : public CredentialStore {
public:
  FallbackCredentialStore(std::unique_ptr<CredentialStore> keyring,
                          std::unique_ptr<CredentialStore> file);
  QCoro::Task<Result<std::optional<QString>>> read(QString id) override;
  QCoro::Task<Done> write(QString id, QString secret) override;
  QCoro::Task<Done> remove(QString id) override;
  [[nodiscard]] bool usingFile() const { return usingFile_; }

  // What a keyring store answers when there is no keyring: its failure is an Io error with this
  // text.
  static inline const QString kUnavailable = QStringLiteral("keyring unavailable");

private:
  bool unavailable(const CoreError& e);
  std::unique_ptr<CredentialStore> keyring_;
  std::unique_ptr<CredentialStore> file_;
  bool usingFile_ = false;
};

// Whether the session bus offers a keyring service (running or startable).
[[nodiscard]] bool sessionBusHasKeyring();

// Whether a keyring is there at all, asked once: the answer stays while the application runs,
// and each question is a round trip to the bus before every credential job.
class KeyringPresence {
public:
  explicit KeyringPresence(std::function<bool()> probe = sessionBusHasKeyring)
      : probe_(std::move(probe)) {}
  [[nodiscard]] bool reachable();
  // The one every keyring store of the application shares.
  [[nodiscard]] static KeyringPresence& processWide();

private:
  std::function<bool()> probe_;
  std::once_flag asked_;
  bool reachable_ = false;
};

// The system keyring through qtkeychain (service "varo").
class KeychainCredentialStore : public CredentialStore {
public:
  static inline const QString kRefused =
      QStringLiteral("The system keyring refused access to the saved credentials.");

  explicit KeychainCredentialStore(KeyringPresence& presence = KeyringPresence::processWide())
      : presence_(presence) {}

  QCoro::Task<Result<std::optional<QString>>> read(QString id) override;
  QCoro::Task<Done> write(QString id, QString secret) override;
  QCoro::Task<Done> remove(QString id) override;

private:
  KeyringPresence& presence_;
};

// What a failed keyring job means here (`error` is its QKeychain::Error, `text` its message): no
// keyring service at all is `FallbackCredentialStore::kUnavailable`, a refusal is `kRefused`.
[[nodiscard]] CoreError keychainFailure(int error, const QString& text);

// The application's credential store: the keyring, else "credentials.json" in the config folder.
[[nodiscard]] std::unique_ptr<CredentialStore> defaultCredentialStore();

struct ConnectionHistoryEntry {
  QString id;
  QString pairingUrl;
  QString host;
  int port = 0;
  QString authority;
  QString certificateFingerprint;
  QString pairingToken;
  std::optional<QString> deviceToken;
  std::optional<QDateTime> expiresAt;
  QDateTime lastConnectedAt;
  std::optional<QString> relayUrl;
  std::optional<QString> relayHostId;

  [[nodiscard]] QString displayName() const;
  [[nodiscard]] PairingLink pairingLink() const;
  [[nodiscard]] ServerConnectionConfig toConfig() const;
  [[nodiscard]] ConnectionHistoryEntry copyWith(std::optional<QString> deviceToken,
                                                std::optional<QDateTime> lastConnectedAt) const;
  // The stored form, without the secrets.
  [[nodiscard]] QJsonObject toJson() const;
  [[nodiscard]] static Result<ConnectionHistoryEntry> fromJson(const QJsonObject& object);
  [[nodiscard]] static ConnectionHistoryEntry fromPairingLink(const PairingLink& link,
                                                              std::optional<QString> deviceToken,
                                                              const QString& pairingUrl);
  [[nodiscard]] static QString entryId(const PairingLink& link);

  friend bool operator==(const ConnectionHistoryEntry&, const ConnectionHistoryEntry&) = default;
};

// The stored list as read from the preferences (the secrets are not in it): an error for text
// that is not a list of valid records.
[[nodiscard]] Result<std::vector<ConnectionHistoryEntry>>
parseConnectionHistory(const QString& text);
// The stored form of a list, without the secrets.
[[nodiscard]] QString connectionHistoryText(const std::vector<ConnectionHistoryEntry>& list);

class ConnectionHistoryService {
public:
  static inline const QString kHistoryKey = QStringLiteral("varo.connection_history.v1");
  static inline const QString kLastIdKey = QStringLiteral("varo.last_connection_id.v1");
  // Where an unreadable history is kept aside.
  static inline const QString kCorruptKey = QStringLiteral("varo.connection_history.v1.corrupt");
  static constexpr std::size_t kMaxEntries = 8;

  ConnectionHistoryService(std::shared_ptr<PreferenceStore> prefs,
                           std::shared_ptr<CredentialStore> credentials);
  virtual ~ConnectionHistoryService() = default;

  virtual QCoro::Task<Result<std::vector<ConnectionHistoryEntry>>> load();
  virtual QCoro::Task<Done> saveEntry(ConnectionHistoryEntry entry);
  virtual QCoro::Task<Done> saveSuccessfulConnection(PairingLink link,
                                                     std::optional<QString> deviceToken,
                                                     QString pairingUrl);
  virtual QCoro::Task<Result<std::optional<ConnectionHistoryEntry>>> findByLink(PairingLink link);
  virtual QCoro::Task<Result<std::optional<ConnectionHistoryEntry>>> lastConnection();
  virtual QCoro::Task<Done> remove(QString id);

private:
  QCoro::Task<Done> writeList(std::vector<ConnectionHistoryEntry> list,
                              std::vector<QString> previousIds);

  std::shared_ptr<PreferenceStore> prefs_;
  std::shared_ptr<CredentialStore> credentials_;
};

} // namespace client::core
