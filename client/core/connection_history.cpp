/*
 * Remembers the servers the client paired with, keeping each entry's plain fields as JSON text in
 * the preferences and its tokens and pairing URL in a credential store under the entry's id. The
 * service joins the two halves in load(), and every change reloads the list, alters it and hands
 * it to writeList(), which stores secrets before the list that refers to them. The default
 * credential store tries the system keyring and turns to a private file once the keyring reports
 * itself unavailable; that choice is then kept in the fallback store's state. Failures travel back
 * as error values.
 */
#include "client/core/connection_history.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QtDebug>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include "util/files.h"

namespace client::core {

// ---- Preferences

SettingsPreferenceStore::SettingsPreferenceStore(std::unique_ptr<QSettings> settings)
    : settings_(std::move(settings)) {}

// An absent key gives an invalid QVariant and so nullopt, while a key stored with an empty text
// gives an empty string: callers can tell the two apart.
std::optional<QString> SettingsPreferenceStore::getString(const QString& key) const {
  const QVariant v = settings_->value(key);
  if (!v.isValid()) {
    return std::nullopt;
  }
  return v.toString();
}

// sync() writes the change out now instead of leaving it to QSettings' own later flush, so a crash
// soon afterwards does not lose it.
void SettingsPreferenceStore::setString(const QString& key, const QString& value) {
  settings_->setValue(key, value);
  settings_->sync();
}

// QSettings also removes any keys nested below this one, so a key must not double as a group name
// for settings that should stay.
void SettingsPreferenceStore::remove(const QString& key) {
  settings_->remove(key);
  settings_->sync();
}

// ---- Credential stores

FileCredentialStore::FileCredentialStore(QString path) : path_(std::move(path)) {}

// A missing file counts as an empty store, which lets the first write start from nothing. An
// unreadable or malformed one is an error, so write() and remove() stop before save() could
// replace contents they failed to read.
Result<QJsonObject> FileCredentialStore::load() const {
  QFile file(path_);
  if (!file.exists()) {
    return QJsonObject();
  }
  if (!file.open(QIODevice::ReadOnly)) {
    return std::unexpected(CoreError(CoreError::Kind::Io, file.errorString()));
  }
  const auto doc = QJsonDocument::fromJson(file.readAll());
  if (!doc.isObject()) {
    return std::unexpected(
        CoreError::format(QStringLiteral("credential file is not a JSON object")));
  }
  return doc.object();
}

Done FileCredentialStore::save(const QJsonObject& all) const {
  // The folder and the file are the user's alone from creation: not a moment in which another
  // local user could open them.
  const std::filesystem::path path(QFileInfo(path_).absoluteFilePath().toStdString());
  // Turns the file helpers' error codes into this module's Io errors, for both steps below.
  const auto failed = [](const std::error_code& e) {
    return std::unexpected(CoreError(CoreError::Kind::Io, QString::fromStdString(e.message())));
  };
  if (auto made = util::create_private_dirs(path.parent_path()); !made) {
    return failed(made.error());
  }
  // The bytes are held in a local because the string_view below merely points into them.
  const QByteArray json = QJsonDocument(all).toJson(QJsonDocument::Compact);
  if (auto written =
          util::write_private_file_atomic(path, std::string_view(json.data(), json.size()));
      !written) {
    return failed(written.error());
  }
  return {};
}

// An id without a secret is a success holding nullopt, distinct from a file that could not be
// read. Nothing here suspends; it is a coroutine to fit the interface shared with the keyring
// store.
QCoro::Task<Result<std::optional<QString>>> FileCredentialStore::read(QString id) {
  auto all = load();
  if (!all) {
    co_return std::unexpected(all.error());
  }
  if (!all->contains(id)) {
    co_return std::optional<QString>();
  }
  co_return std::optional<QString>(all->value(id).toString());
}

// The file holds all secrets in one object, so a write loads it whole, sets one key and saves it
// whole. There is no suspension between load and save, so no other coroutine on this thread can
// slip in a change that would be lost.
QCoro::Task<Done> FileCredentialStore::write(QString id, QString secret) {
  auto all = load();
  if (!all) {
    co_return std::unexpected(all.error());
  }
  all->insert(id, secret);
  co_return save(*all);
}

QCoro::Task<Done> FileCredentialStore::remove(QString id) {
  auto all = load();
  if (!all) {
    co_return std::unexpected(all.error());
  }
  // Removing an unknown id succeeds without rewriting the file.
  if (!all->contains(id)) {
    co_return Done{};
  }
  all->remove(id);
  co_return save(*all);
}

FallbackCredentialStore::FallbackCredentialStore(std::unique_ptr<CredentialStore> keyring,
                                                 std::unique_ptr<CredentialStore> file)
    : keyring_(std::move(keyring)), file_(std::move(file)) {}

// Decides whether an error means "no keyring here", and if so switches this store to the file. The
// text is compared as well as the kind because a refusal by the user and other keyring failures
// are Io errors too, and those must reach the caller instead of moving secrets to the file.
bool FallbackCredentialStore::unavailable(const CoreError& e) {
  if (e.kind() != CoreError::Kind::Io || e.text() != kUnavailable) {
    return false;
  }
  // The flag is set before the warning's next chance to run, so the warning is logged at the
  // switch and not on each later failure.
  if (!usingFile_) {
    usingFile_ = true;
    qWarning("[credentials] the system keyring is unavailable; device and pairing tokens are kept "
             "in a file readable only by this user");
  }
  return true;
}

// While the keyring is in use its answer is final, including "no such entry", which is a success
// and does not lead to a look in the file. An unavailable keyring makes this same call continue
// with the file, so the caller never sees the switch.
QCoro::Task<Result<std::optional<QString>>> FallbackCredentialStore::read(QString id) {
  if (!usingFile_) {
    auto task = keyring_->read(id);
    auto r = co_await task;
    if (r || !unavailable(r.error())) {
      co_return r;
    }
  }
  auto task = file_->read(id);
  co_return co_await task;
}

// Follows the same path as read(). The id and secret are passed on as copies, not moved, because
// the file store needs them again when the keyring turns out to be unavailable.
QCoro::Task<Done> FallbackCredentialStore::write(QString id, QString secret) {
  if (!usingFile_) {
    auto task = keyring_->write(id, secret);
    auto r = co_await task;
    if (r || !unavailable(r.error())) {
      co_return r;
    }
  }
  auto task = file_->write(id, secret);
  co_return co_await task;
}

// Removes from whichever store is in use; after a switch to the file the keyring is no longer
// asked.
QCoro::Task<Done> FallbackCredentialStore::remove(QString id) {
  if (!usingFile_) {
    auto task = keyring_->remove(id);
    auto r = co_await task;
    if (r || !unavailable(r.error())) {
      co_return r;
    }
  }
  auto task = file_->remove(id);
  co_return co_await task;
}

namespace {

const QString kKeychainService = QStringLiteral("varo");

CoreError keychainError(const QKeychain::Job& job) {
  return keychainFailure(job.error(), job.errorString());
}

// Carries exactly the kind and text that FallbackCredentialStore::unavailable() looks for, so
// returning it from a keychain call is what triggers the switch to the file.
std::unexpected<CoreError> noKeyring() {
  return std::unexpected(CoreError(CoreError::Kind::Io, FallbackCredentialStore::kUnavailable));
}

} // namespace

// Where the keyring is a service on the session bus, the keychain library cannot tell a missing
// one from a failing one: it answers an unspecific error, or waits until the bus gives up starting
// a service that is not installed. Whether a keyring is there at all is asked of the bus first.
bool sessionBusHasKeyring() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
  const QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus there is no interface to ask, which counts as having no keyring.
  const QDBusConnectionInterface* daemon = bus.isConnected() ? bus.interface() : nullptr;
  if (daemon == nullptr) {
    return false;
  }
  const QStringList keyrings = {
      QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd6"),
      QStringLiteral("org.kde.kwalletd5"), QStringLiteral("org.kde.kwalletd")};
  // A keyring counts when the bus could start it on demand or when it is already running. Checking
  // one alone would miss either an installed service not started yet, or a running one that has no
  // activation file.
  const QStringList startable = daemon->activatableServiceNames().value();
  return std::any_of(keyrings.begin(), keyrings.end(), [&](const QString& name) {
    return startable.contains(name) || daemon->isServiceRegistered(name).value();
  });
#else
  // On the other platforms the keyring is not a bus service, so the jobs run and report their own
  // errors.
  return true;
#endif
}

// The probe's answer is kept for the life of this object, and concurrent first callers wait for
// the one probe. A keyring that appears later is therefore not noticed through the same object.
bool KeyringPresence::reachable() {
  std::call_once(asked_, [this] { reachable_ = probe_(); });
  return reachable_;
}

// The function-local static is created on first use, thread-safely, and gives its callers one
// shared answer.
KeyringPresence& KeyringPresence::processWide() {
  static KeyringPresence presence;
  return presence;
}

// Sorts the library's error codes by what the fallback store must do with them: NoBackendAvailable
// becomes the text that switches to the file, while a refusal and the rest stay errors for the
// caller.
CoreError keychainFailure(int error, const QString& text) {
  switch (error) {
  case QKeychain::NoBackendAvailable:
    return {CoreError::Kind::Io, FallbackCredentialStore::kUnavailable};
  case QKeychain::AccessDenied:
    // The user said no: keeping the secret in a file instead would go around that answer.
    return {CoreError::Kind::Io, KeychainCredentialStore::kRefused};
  default:
    return {CoreError::Kind::Io, text};
  }
}

// Asks for presence first, since starting a job without a keyring service could wait a long time
// for the bus.
QCoro::Task<Result<std::optional<QString>>> KeychainCredentialStore::read(QString id) {
  if (!presence_.reachable()) {
    co_return noKeyring();
  }
  QKeychain::ReadPasswordJob job(kKeychainService);
  // The job lives in the coroutine's frame, which survives the wait below and destroys it at the
  // end. With auto-deletion on, the library would delete it as well.
  job.setAutoDelete(false);
  job.setKey(id);
  job.start();
  co_await qCoro(&job, &QKeychain::Job::finished);
  // Not finding the entry is an answer, not a failure: the caller gets an empty optional, as from
  // the file store.
  if (job.error() == QKeychain::EntryNotFound) {
    co_return std::optional<QString>();
  }
  if (job.error() != QKeychain::NoError) {
    co_return std::unexpected(keychainError(job));
  }
  co_return std::optional<QString>(job.textData());
}

QCoro::Task<Done> KeychainCredentialStore::write(QString id, QString secret) {
  if (!presence_.reachable()) {
    co_return noKeyring();
  }
  QKeychain::WritePasswordJob job(kKeychainService);
  // As in read(), the coroutine's frame owns the job.
  job.setAutoDelete(false);
  job.setKey(id);
  job.setTextData(secret);
  job.start();
  co_await qCoro(&job, &QKeychain::Job::finished);
  if (job.error() != QKeychain::NoError) {
    co_return std::unexpected(keychainError(job));
  }
  co_return Done{};
}

QCoro::Task<Done> KeychainCredentialStore::remove(QString id) {
  if (!presence_.reachable()) {
    co_return noKeyring();
  }
  QKeychain::DeletePasswordJob job(kKeychainService);
  job.setAutoDelete(false);
  job.setKey(id);
  job.start();
  co_await qCoro(&job, &QKeychain::Job::finished);
  // An entry that is already gone counts as removed, so repeating a removal succeeds, just as with
  // the file store.
  if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
    co_return std::unexpected(keychainError(job));
  }
  co_return Done{};
}

// Builds the keyring-first store, with credentials.json in the application's config folder as its
// fallback.
std::unique_ptr<CredentialStore> defaultCredentialStore() {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  return std::make_unique<FallbackCredentialStore>(
      std::make_unique<KeychainCredentialStore>(),
      std::make_unique<FileCredentialStore>(dir + QStringLiteral("/credentials.json")));
}

// ---- Entries

namespace {

// Times are stored in UTC with milliseconds, so 14:00:00.250 at two hours ahead of UTC is written
// as 12:00:00.250Z and reads back as the same instant in any time zone.
QString isoText(const QDateTime& t) {
  return t.toUTC().toString(Qt::ISODateWithMs);
}

// Tries the form isoText() writes, then the one without milliseconds; a text that fits neither
// gives nullopt.
std::optional<QDateTime> parseIso(const QString& text) {
  QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!t.isValid()) {
    t = QDateTime::fromString(text, Qt::ISODate);
  }
  if (!t.isValid()) {
    return std::nullopt;
  }
  return t;
}

CoreError typeError(const char* key) {
  return CoreError::format(
      QStringLiteral("connection history: \"%1\" is missing or has the wrong type")
          .arg(QString::fromLatin1(key)));
}

// The secret half of one entry as read from the credential store. An unset field means the store
// had no value for it, so load() leaves the entry's own value alone.
struct Secrets {
  std::optional<QString> deviceToken;
  std::optional<QString> pairingToken;
  std::optional<QString> pairingUrl;
};

// Reads what secretsText() wrote and never fails: no text, text that is not a JSON object, and
// values that are not strings all simply leave fields unset.
Secrets parseSecrets(const std::optional<QString>& text) {
  Secrets s;
  if (!text) {
    return s;
  }
  const auto obj = QJsonDocument::fromJson(text->toUtf8()).object();
  for (auto [key, field] :
       {std::pair{"deviceToken", &s.deviceToken}, std::pair{"pairingToken", &s.pairingToken},
        std::pair{"pairingUrl", &s.pairingUrl}}) {
    if (obj.value(QLatin1String(key)).isString()) {
      *field = obj.value(QLatin1String(key)).toString();
    }
  }
  return s;
}

// Packs an entry's secrets into one credential text. The device token's key is left out when there
// is none, so that it reads back as unset and not as an empty token.
QString secretsText(const ConnectionHistoryEntry& e) {
  QJsonObject obj{{QStringLiteral("pairingToken"), e.pairingToken},
                  {QStringLiteral("pairingUrl"), e.pairingUrl}};
  if (e.deviceToken) {
    obj.insert(QStringLiteral("deviceToken"), *e.deviceToken);
  }
  return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact));
}

} // namespace

QString ConnectionHistoryEntry::displayName() const {
  return QStringLiteral("%1:%2").arg(host).arg(port);
}

// Rebuilds the link from the stored fields; the device token and the time of the last connection
// have no place in it.
PairingLink ConnectionHistoryEntry::pairingLink() const {
  return {.host = host,
          .port = port,
          .authority = authority,
          .fingerprint = certificateFingerprint,
          .token = pairingToken,
          .expires = expiresAt,
          .relay = relayUrl,
          .hostId = relayHostId};
}

ServerConnectionConfig ConnectionHistoryEntry::toConfig() const {
  return ServerConnectionConfig::paired(pairingLink(), deviceToken);
}

// A nullopt argument means "keep the present value", so this cannot be used to clear a device
// token.
ConnectionHistoryEntry
ConnectionHistoryEntry::copyWith(std::optional<QString> newDeviceToken,
                                 std::optional<QDateTime> newLastConnectedAt) const {
  ConnectionHistoryEntry e = *this;
  if (newDeviceToken) {
    e.deviceToken = std::move(newDeviceToken);
  }
  if (newLastConnectedAt) {
    e.lastConnectedAt = *newLastConnectedAt;
  }
  return e;
}

// Identifies a server by host, port and normalized fingerprint, for example "box|7000|ab12".
// Tokens, authority and relay are left out, so pairing again with the same server replaces its
// entry, while a new certificate makes a new one. The id is also the key of the entry's secrets,
// so changing this format would cut stored entries off from later matches.
QString ConnectionHistoryEntry::entryId(const PairingLink& link) {
  return QStringLiteral("%1|%2|%3")
      .arg(link.host)
      .arg(link.port)
      .arg(normalizeCertificateFingerprint(link.fingerprint));
}

ConnectionHistoryEntry ConnectionHistoryEntry::fromPairingLink(const PairingLink& link,
                                                               std::optional<QString> deviceToken,
                                                               const QString& pairingUrl) {
  // A blank URL is replaced by one built from the link, so the entry has a URL even when the
  // caller had none.
  const QString url = pairingUrl.trimmed();
  return {.id = entryId(link),
          .pairingUrl = url.isEmpty() ? link.toUrl() : url,
          .host = link.host,
          .port = link.port,
          .authority = link.authority,
          .certificateFingerprint = link.fingerprint,
          .pairingToken = link.token,
          .deviceToken = std::move(deviceToken),
          .expiresAt = link.expires,
          .lastConnectedAt = QDateTime::currentDateTime(),
          .relayUrl = link.relay,
          .relayHostId = link.hostId};
}

QJsonObject ConnectionHistoryEntry::toJson() const {
  // The pairing URL and token are secrets like the device token: the credential store has them.
  QJsonObject o{
      {QStringLiteral("id"), id},
      {QStringLiteral("host"), host},
      {QStringLiteral("port"), port},
      {QStringLiteral("authority"), authority},
      {QStringLiteral("certificateFingerprint"), certificateFingerprint},
      {QStringLiteral("expiresAt"), expiresAt ? QJsonValue(isoText(*expiresAt)) : QJsonValue()},
      {QStringLiteral("lastConnectedAt"), isoText(lastConnectedAt)},
  };
  // Absent relay fields are omitted and not written as null, because fromJson() accepts null for
  // expiresAt but rejects it here.
  if (relayUrl) {
    o.insert(QStringLiteral("relayUrl"), *relayUrl);
  }
  if (relayHostId) {
    o.insert(QStringLiteral("relayHostId"), *relayHostId);
  }
  return o;
}

// Strict about types: the first wrong field fails the whole record with an error naming its key.
// The id is taken as stored, not worked out again from the host, port and fingerprint.
Result<ConnectionHistoryEntry> ConnectionHistoryEntry::fromJson(const QJsonObject& o) {
  ConnectionHistoryEntry e;
  for (auto [key, field] :
       {std::pair{"id", &e.id}, std::pair{"host", &e.host}, std::pair{"authority", &e.authority},
        std::pair{"certificateFingerprint", &e.certificateFingerprint}}) {
    if (!o.value(QLatin1String(key)).isString()) {
      return std::unexpected(typeError(key));
    }
    *field = o.value(QLatin1String(key)).toString();
  }
  // Older records carry the pairing URL and token in the clear; the next save moves them.
  for (auto [key, field] :
       {std::pair{"pairingUrl", &e.pairingUrl}, std::pair{"pairingToken", &e.pairingToken}}) {
    // A missing key is fine and leaves the field empty, which is the sign for load() to fill it
    // from the credential store.
    const auto v = o.value(QLatin1String(key));
    if (!v.isUndefined() && !v.isString()) {
      return std::unexpected(typeError(key));
    }
    *field = v.toString();
  }
  const auto port = o.value(QStringLiteral("port"));
  // toInt() gives 0 for a number that is not whole, so 443.5 is compared with 0 and rejected,
  // while 443 equals its own conversion and passes.
  if (!port.isDouble() || port.toDouble() != static_cast<double>(port.toInt())) {
    return std::unexpected(typeError("port"));
  }
  e.port = port.toInt();
  // Null or missing means no expiry; a string must parse, and anything else is an error.
  const auto expires = o.value(QStringLiteral("expiresAt"));
  if (expires.isString()) {
    e.expiresAt = parseIso(expires.toString());
    if (!e.expiresAt) {
      return std::unexpected(typeError("expiresAt"));
    }
  } else if (!expires.isNull() && !expires.isUndefined()) {
    return std::unexpected(typeError("expiresAt"));
  }
  // Required, unlike the expiry, because the history is ordered by it.
  const auto last = o.value(QStringLiteral("lastConnectedAt"));
  auto lastAt = last.isString() ? parseIso(last.toString()) : std::nullopt;
  if (!lastAt) {
    return std::unexpected(typeError("lastConnectedAt"));
  }
  e.lastConnectedAt = *lastAt;
  for (auto [key, field] :
       {std::pair{"relayUrl", &e.relayUrl}, std::pair{"relayHostId", &e.relayHostId},
        std::pair{"deviceToken", &e.deviceToken}}) {
    // These are optional, but a key that is present must hold a string. toJson() does not write a
    // device token; one found here in a record takes precedence in load().
    const auto v = o.value(QLatin1String(key));
    if (v.isString()) {
      *field = v.toString();
    } else if (!v.isUndefined()) {
      return std::unexpected(typeError(key));
    }
  }
  return e;
}

// All or nothing: a single bad element fails the whole text, which load() then sets aside. An
// empty array is a valid, empty history.
Result<std::vector<ConnectionHistoryEntry>> parseConnectionHistory(const QString& text) {
  const auto doc = QJsonDocument::fromJson(text.toUtf8());
  if (!doc.isArray()) {
    return std::unexpected(CoreError::format(QStringLiteral("not a JSON array")));
  }
  std::vector<ConnectionHistoryEntry> list;
  for (const auto& v : doc.array()) {
    if (!v.isObject()) {
      return std::unexpected(CoreError::format(QStringLiteral("an element is not an object")));
    }
    auto e = ConnectionHistoryEntry::fromJson(v.toObject());
    if (!e) {
      return std::unexpected(e.error());
    }
    list.push_back(std::move(*e));
  }
  return list;
}

// Keeps the order of the list and leaves out the secrets, so a caller must store those separately,
// as writeList() does.
QString connectionHistoryText(const std::vector<ConnectionHistoryEntry>& list) {
  QJsonArray array;
  for (const auto& e : list) {
    array.append(e.toJson());
  }
  return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// ---- Service

ConnectionHistoryService::ConnectionHistoryService(std::shared_ptr<PreferenceStore> prefs,
                                                   std::shared_ptr<CredentialStore> credentials)
    : prefs_(std::move(prefs)), credentials_(std::move(credentials)) {}

// Returns entries complete with their secrets, newest first. A missing or blank text is an empty
// history.
QCoro::Task<Result<std::vector<ConnectionHistoryEntry>>> ConnectionHistoryService::load() {
  std::vector<ConnectionHistoryEntry> list;
  const auto raw = prefs_->getString(kHistoryKey);
  if (!raw || raw->trimmed().isEmpty()) {
    co_return list;
  }
  auto parsed = parseConnectionHistory(*raw);
  if (!parsed) {
    // One bad record must not block every later connection: it is kept aside for inspection and
    // the history starts empty.
    qWarning("[connection history] unreadable stored history kept aside under %s: %s",
             qPrintable(kCorruptKey), qPrintable(parsed.error().text()));
    // The copy is made before the original is removed, so the text is not lost in between. A later
    // unreadable history overwrites this copy.
    prefs_->setString(kCorruptKey, *raw);
    prefs_->remove(kHistoryKey);
    co_return std::vector<ConnectionHistoryEntry>();
  }
  list = std::move(*parsed);
  for (auto& e : list) {
    auto task = credentials_->read(e.id);
    auto stored = co_await task;
    // One failed read fails the whole load. Going on without the secrets would be harmful, as the
    // next save writes every loaded entry's secrets back and would replace good ones with blanks.
    if (!stored) {
      co_return std::unexpected(stored.error());
    }
    const Secrets s = parseSecrets(*stored);
    // Stored secrets fill gaps and do not override values the record itself carried, so secrets
    // from an older record survive until the next save moves them to the credential store.
    if (!e.deviceToken) {
      e.deviceToken = s.deviceToken;
    }
    if (e.pairingToken.isEmpty() && s.pairingToken) {
      e.pairingToken = *s.pairingToken;
    }
    if (e.pairingUrl.isEmpty() && s.pairingUrl) {
      e.pairingUrl = *s.pairingUrl;
    }
  }
  // The front is the most recent entry, which lastConnection() and remove() rely on, and
  // saveEntry() drops from the old end. Entries with equal times keep their stored order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.lastConnectedAt > b.lastConnectedAt;
  });
  co_return list;
}

// Replaces the stored history with `list`; `previousIds` are the ids stored before the change. The
// list text goes last: if a credential step fails, the old text still stands, and secrets an older
// record holds in the clear are not dropped before the credential store has taken them.
QCoro::Task<Done> ConnectionHistoryService::writeList(std::vector<ConnectionHistoryEntry> list,
                                                      std::vector<QString> previousIds) {
  for (const auto& e : list) {
    auto task = credentials_->write(e.id, secretsText(e));
    auto written = co_await task;
    if (!written) {
      co_return written;
    }
  }
  for (const auto& id : previousIds) {
    // Only ids that left the list lose their secrets: with a, b, c before and a, c now, b is
    // removed.
    const bool kept =
        std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
    if (!kept) {
      auto task = credentials_->remove(id);
      auto removed = co_await task;
      if (!removed) {
        co_return removed;
      }
    }
  }
  prefs_->setString(kHistoryKey, connectionHistoryText(list));
  co_return Done{};
}

QCoro::Task<Done> ConnectionHistoryService::saveEntry(ConnectionHistoryEntry entry) {
  auto task = load();
  auto loaded = co_await task;
  if (!loaded) {
    co_return std::unexpected(loaded.error());
  }
  std::vector<QString> previousIds;
  std::vector<ConnectionHistoryEntry> list;
  // The time of saving overrides whatever time the entry came with, which puts it first in the
  // order load() sorts by.
  entry.lastConnectedAt = QDateTime::currentDateTime();
  list.push_back(entry);
  for (auto& e : *loaded) {
    // The id is noted before the entry may be moved from, and also for entries that are dropped,
    // so that writeList() removes their secrets.
    previousIds.push_back(e.id);
    // Skipping the same id makes this a replacement, not a duplicate. The new entry counts towards
    // the limit: if that were 3, saving d over a, b, c would give d, a, b and drop c.
    if (e.id != entry.id && list.size() < kMaxEntries) {
      list.push_back(std::move(e));
    }
  }
  auto writeTask = writeList(std::move(list), std::move(previousIds));
  auto written = co_await writeTask;
  if (!written) {
    co_return written;
  }
  // Set after the list is written, so a failed save does not leave the last id pointing to an
  // entry that was not stored.
  prefs_->setString(kLastIdKey, entry.id);
  co_return Done{};
}

// The new entry replaces one with the same id whole, without merging: passing no device token
// drops the one stored before.
QCoro::Task<Done> ConnectionHistoryService::saveSuccessfulConnection(
    PairingLink link, std::optional<QString> deviceToken, QString pairingUrl) {
  auto task = saveEntry(ConnectionHistoryEntry::fromPairingLink(link, deviceToken, pairingUrl));
  co_return co_await task;
}

QCoro::Task<Result<std::optional<ConnectionHistoryEntry>>>
ConnectionHistoryService::findByLink(PairingLink link) {
  auto task = load();
  auto loaded = co_await task;
  if (!loaded) {
    co_return std::unexpected(loaded.error());
  }
  // Matching by id means that a link with a different token still finds its server; the entry
  // returned carries the stored tokens, not the link's.
  const QString id = ConnectionHistoryEntry::entryId(link);
  for (auto& e : *loaded) {
    if (e.id == id) {
      co_return std::optional(std::move(e));
    }
  }
  co_return std::optional<ConnectionHistoryEntry>();
}

QCoro::Task<Result<std::optional<ConnectionHistoryEntry>>>
ConnectionHistoryService::lastConnection() {
  const auto lastId = prefs_->getString(kLastIdKey);
  auto task = load();
  auto loaded = co_await task;
  if (!loaded) {
    co_return std::unexpected(loaded.error());
  }
  if (loaded->empty()) {
    co_return std::optional<ConnectionHistoryEntry>();
  }
  // Prefers the remembered id and falls back to the newest entry when no id is stored or it
  // matches none.
  for (auto& e : *loaded) {
    if (lastId && e.id == *lastId) {
      co_return std::optional(std::move(e));
    }
  }
  co_return std::optional(std::move(loaded->front()));
}

// Removes an entry along with its secrets. An unknown id is no error; the remaining list is simply
// written again.
QCoro::Task<Done> ConnectionHistoryService::remove(QString id) {
  auto task = load();
  auto loaded = co_await task;
  if (!loaded) {
    co_return std::unexpected(loaded.error());
  }
  std::vector<QString> previousIds;
  std::vector<ConnectionHistoryEntry> kept;
  for (auto& e : *loaded) {
    previousIds.push_back(e.id);
    if (e.id != id) {
      kept.push_back(std::move(e));
    }
  }
  // Must be taken before the list is moved into writeList(). It is the newest remaining entry,
  // since load() sorted them.
  const std::optional<QString> firstKept =
      kept.empty() ? std::nullopt : std::optional<QString>(kept.front().id);
  auto writeTask = writeList(std::move(kept), std::move(previousIds));
  auto written = co_await writeTask;
  if (!written) {
    co_return written;
  }
  // The last id changes just when it named the removed entry: it passes to the newest one left, or
  // is cleared when none is.
  if (prefs_->getString(kLastIdKey) == id) {
    if (firstKept) {
      prefs_->setString(kLastIdKey, *firstKept);
    } else {
      prefs_->remove(kLastIdKey);
    }
  }
  co_return Done{};
}

} // namespace client::core
