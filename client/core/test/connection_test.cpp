// Connection history, credential stores and the connection store: the store against scripted
// scope operations, and against the real scope over a TLS server on loopback.
#include <coroutine>
#include <filesystem>
#include <map>
#include <thread>

#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qt6keychain/keychain.h>

#include "client/core/connection_scope.h"
#include "client/core/connection_store.h"
#include "client/core/startup.h"
#include "client/core/test/fake_server.h"
#include "client/core/test/memory_stores.h"
#include "client/core/test/qt_app.h"
#include "client/core/test/scripted_scopes.h"

namespace client::core {
namespace {

using test::MemoryCredentials;
using test::MemoryPrefs;
using test::ScriptedScopes;

PairingLink link(int n, QString fp = QStringLiteral("aa")) {
  return {.host = QStringLiteral("10.0.0.%1").arg(n),
          .port = 50051,
          .authority = QStringLiteral("varo.local"),
          .fingerprint = fp,
          .token = QStringLiteral("pair-%1").arg(n)};
}

struct HistoryFixture : ::testing::Test {
  std::shared_ptr<MemoryPrefs> prefs = std::make_shared<MemoryPrefs>();
  std::shared_ptr<MemoryCredentials> creds = std::make_shared<MemoryCredentials>();
  ConnectionHistoryService history{prefs, creds};

  std::vector<ConnectionHistoryEntry> load() {
    auto r = QCoro::waitFor(history.load());
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<ConnectionHistoryEntry>{};
  }
  void save(int n, QString device) {
    auto r = QCoro::waitFor(history.saveSuccessfulConnection(link(n), device, link(n).toUrl()));
    ASSERT_TRUE(r);
  }
};

TEST_F(HistoryFixture, NewestFirstAtMostEightSecretsOnlyInTheCredentialStore) {
  for (int n = 1; n <= 9; ++n) {
    save(n, QStringLiteral("dev-%1").arg(n));
  }
  auto list = load();
  ASSERT_EQ(list.size(), 8U);
  EXPECT_EQ(list.front().host, "10.0.0.9");
  EXPECT_EQ(list.back().host, "10.0.0.2");
  EXPECT_EQ(list.front().deviceToken, "dev-9");
  EXPECT_EQ(list.front().pairingToken, "pair-9");
  EXPECT_EQ(list.front().pairingUrl, link(9).toUrl());
  EXPECT_EQ(creds->secrets.size(), 8U); // the dropped server's secrets went with it
  EXPECT_FALSE(creds->secrets.contains(ConnectionHistoryEntry::entryId(link(1))));
  const QString stored = prefs->values.at(ConnectionHistoryService::kHistoryKey);
  for (const char* secret : {"dev-", "pair-", "varo://", "deviceToken", "relayUrl"}) {
    EXPECT_FALSE(stored.contains(QLatin1String(secret))) << secret;
  }

  // The same server with a new pairing token and a fingerprint in another form: one entry, moved
  // to the front.
  auto again = link(5, QStringLiteral("AA"));
  again.token = QStringLiteral("pair-new");
  ASSERT_TRUE(QCoro::waitFor(history.saveSuccessfulConnection(again, QStringLiteral("dev-x"), {})));
  list = load();
  ASSERT_EQ(list.size(), 8U);
  EXPECT_EQ(list.front().id, ConnectionHistoryEntry::entryId(link(5)));
  EXPECT_EQ(list.front().pairingToken, "pair-new");
}

TEST_F(HistoryFixture, RemovalMovesTheLastConnection) {
  save(1, QStringLiteral("d1"));
  save(2, QStringLiteral("d2"));
  const QString id2 = ConnectionHistoryEntry::entryId(link(2));
  const QString id1 = ConnectionHistoryEntry::entryId(link(1));
  EXPECT_EQ(prefs->values.at(ConnectionHistoryService::kLastIdKey), id2);
  ASSERT_TRUE(QCoro::waitFor(history.remove(id2)));
  EXPECT_EQ(prefs->values.at(ConnectionHistoryService::kLastIdKey), id1);
  auto last = QCoro::waitFor(history.lastConnection());
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->id, id1);
  ASSERT_TRUE(QCoro::waitFor(history.remove(id1)));
  EXPECT_FALSE(prefs->values.contains(ConnectionHistoryService::kLastIdKey));
  EXPECT_TRUE(creds->secrets.empty());
}

TEST_F(HistoryFixture, OlderRecordsWithSecretsInTheClearAreMovedOnTheNextSave) {
  QJsonObject legacy{{"id", "h|1|aa"},
                     {"pairingUrl", "varo://pair?x"},
                     {"host", "h"},
                     {"port", 1},
                     {"authority", "varo.local"},
                     {"certificateFingerprint", "aa"},
                     {"pairingToken", "pt"},
                     {"expiresAt", QJsonValue()},
                     {"lastConnectedAt", "2026-01-01T00:00:00.000Z"},
                     {"deviceToken", "dt"}};
  prefs->values[ConnectionHistoryService::kHistoryKey] =
      QString::fromUtf8(QJsonDocument(QJsonArray{legacy}).toJson());
  auto list = load();
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].deviceToken, "dt");
  EXPECT_EQ(list[0].pairingToken, "pt");
  save(2, QStringLiteral("d2"));
  const QString stored = prefs->values.at(ConnectionHistoryService::kHistoryKey);
  EXPECT_FALSE(stored.contains(QLatin1String("dt")));
  EXPECT_FALSE(stored.contains(QLatin1String("pairingToken")));
  list = load();
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[1].deviceToken, "dt");
  EXPECT_EQ(list[1].pairingUrl, "varo://pair?x");
}

TEST_F(HistoryFixture, CorruptHistoryReadsAsEmptyAndIsKeptAside) {
  for (const char* bad : {"not json", "{\"a\":1}", "[{\"id\":1}]", "[3]"}) {
    prefs->values[ConnectionHistoryService::kHistoryKey] = QString::fromLatin1(bad);
    EXPECT_TRUE(load().empty()) << bad;
    EXPECT_EQ(prefs->values.at(ConnectionHistoryService::kCorruptKey), QLatin1String(bad));
    save(1, QStringLiteral("d1")); // later saves work again
    EXPECT_EQ(load().size(), 1U) << bad;
  }
}

std::vector<QString> warnings;
void captureWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtWarningMsg) {
    warnings.push_back(text);
  }
}

TEST(CredentialStores, FallBackToAFileOnlyTheUserCanRead) {
  warnings.clear();
  auto previous = qInstallMessageHandler(captureWarnings);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("cfg/credentials.json"));
  auto keyring = std::make_unique<MemoryCredentials>();
  keyring->unavailable = true;
  FallbackCredentialStore store(std::move(keyring), std::make_unique<FileCredentialStore>(path));
  ASSERT_TRUE(QCoro::waitFor(store.write(QStringLiteral("a"), QStringLiteral("secret"))));
  EXPECT_TRUE(store.usingFile());
  const auto folder = std::filesystem::status(dir.filePath(QStringLiteral("cfg")).toStdString());
  EXPECT_EQ(folder.permissions(), std::filesystem::perms::owner_all)
      << "the folder the file store makes is the user's alone";
  const auto perms = QFileInfo(path).permissions();
  EXPECT_TRUE(perms & QFileDevice::ReadOwner);
  EXPECT_FALSE(perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                        QFileDevice::WriteOther));
  auto read = QCoro::waitFor(store.read(QStringLiteral("a")));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "secret");
  ASSERT_TRUE(QCoro::waitFor(store.remove(QStringLiteral("a"))));
  read = QCoro::waitFor(store.read(QStringLiteral("a")));
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  qInstallMessageHandler(previous);
  // Said once, never silently, and without the secret.
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(warnings[0].contains(QStringLiteral("keyring")));
  EXPECT_FALSE(warnings[0].contains(QStringLiteral("secret")));
}

// Only a missing keyring service sends secrets to the file; a keyring that refused them is a
// failure the user sees.
TEST(CredentialStores, ARefusingKeyringIsNoReasonToUseTheFile) {
  struct Case {
    int error;
    QString text;
  };
  const Case cases[] = {
      {QKeychain::NoBackendAvailable, FallbackCredentialStore::kUnavailable},
      {QKeychain::AccessDenied, KeychainCredentialStore::kRefused},
      {QKeychain::OtherError, QStringLiteral("dbus broke")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keychainFailure(c.error, QStringLiteral("dbus broke")).text(), c.text) << c.error;
  }

  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("credentials.json"));
  auto keyring = std::make_unique<MemoryCredentials>();
  keyring->failure = keychainFailure(QKeychain::AccessDenied, QStringLiteral("denied"));
  FallbackCredentialStore store(std::move(keyring), std::make_unique<FileCredentialStore>(path));
  auto written = QCoro::waitFor(store.write(QStringLiteral("a"), QStringLiteral("secret")));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), KeychainCredentialStore::kRefused);
  EXPECT_FALSE(store.usingFile());
  EXPECT_FALSE(QFileInfo::exists(path));
}

// Where no session bus runs there is no keyring: said as such at once, so that the file store
// takes over, and not as an unspecific keyring failure that would keep every secret unsaved. The
// bus is asked once, not before every job.
TEST(CredentialStores, WithoutASessionBusTheKeyringSaysThereIsNone) {
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  int asked = 0;
  KeyringPresence presence([&] {
    ++asked;
    return sessionBusHasKeyring();
  });
  KeychainCredentialStore keyring(presence);
  auto written = QCoro::waitFor(keyring.write(QStringLiteral("a"), QStringLiteral("secret")));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), FallbackCredentialStore::kUnavailable);
  auto read = QCoro::waitFor(keyring.read(QStringLiteral("a")));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), FallbackCredentialStore::kUnavailable);
  auto removed = QCoro::waitFor(keyring.remove(QStringLiteral("a")));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), FallbackCredentialStore::kUnavailable);
  KeychainCredentialStore another(presence);
  EXPECT_FALSE(QCoro::waitFor(another.read(QStringLiteral("a"))));
  EXPECT_EQ(asked, 1);
}

// A holder belongs to the thread that made it: a debug build stops at a call from elsewhere
// instead of letting two threads race on its values.
TEST(ThreadAffinity, AHolderCalledFromAnotherThreadStops) {
#ifdef QT_NO_DEBUG
  GTEST_SKIP() << "only debug builds check";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ConnectionStore store(
            std::make_shared<ConnectionHistoryService>(std::make_shared<MemoryPrefs>(),
                                                       std::make_shared<MemoryCredentials>()),
            nullptr);
        std::thread other([&] { store.requestLoadConnectionHistory(); });
        other.join();
      },
      "other than its own");
#endif
}

struct StoreFixture : HistoryFixture {
  std::shared_ptr<ScriptedScopes> scopes = std::make_shared<ScriptedScopes>();
  ConnectionStore store{
      std::make_shared<ConnectionHistoryService>(prefs, creds), scopes,
      ConnectionStore::Options{
          .reconnectDelays = {std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                              std::chrono::milliseconds(3), std::chrono::milliseconds(4)}}};
  void connectTo(int n) { ASSERT_TRUE(QCoro::waitFor(store.connect(link(n), link(n).toUrl()))); }
};

TEST_F(StoreFixture, ReconnectResumesOnTheThirdProbe) {
  connectTo(1);
  ASSERT_TRUE(store.connected());
  scopes->answerOnProbe = 3;
  ASSERT_TRUE(QCoro::waitFor(store.handleConnectionLost(ScriptedScopes::lost())));
  EXPECT_EQ(scopes->probes, 3);
  EXPECT_TRUE(store.connected());
  EXPECT_FALSE(store.reconnecting());
  EXPECT_FALSE(store.error());
  EXPECT_EQ(store.reconnectGeneration(), 1);
}

TEST_F(StoreFixture, ReconnectGivesUpAfterFourProbesWithTheFirstFailuresText) {
  connectTo(1);
  ASSERT_TRUE(QCoro::waitFor(store.handleConnectionLost(ScriptedScopes::lost())));
  EXPECT_EQ(scopes->probes, 4);
  EXPECT_FALSE(store.connected());
  EXPECT_FALSE(store.activeServer());
  EXPECT_EQ(store.error(), kConnectionLostText);
  EXPECT_EQ(store.reconnectGeneration(), 0);
  EXPECT_EQ(load().size(), 1U); // history unchanged
  // Not connected: a loss report does nothing.
  ASSERT_TRUE(QCoro::waitFor(store.handleConnectionLost(ScriptedScopes::lost())));
  EXPECT_EQ(scopes->probes, 4);
}

// The server this client runs itself ended: it is started again and connected to in the lost
// one's place, once; any other lost server is only probed.
TEST_F(StoreFixture, AServerStartedAgainTakesTheLostOnesPlace) {
  int asked = 0;
  store.setReplacement([&](ActiveServer lost) -> QCoro::Task<std::optional<ActiveServer>> {
    ++asked;
    if (lost.link.host != link(1).host) {
      co_return std::nullopt;
    }
    co_return ActiveServer{link(2).toUrl(), link(2)};
  });
  connectTo(1);
  ASSERT_TRUE(QCoro::waitFor(store.handleConnectionLost(ScriptedScopes::lost())));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(scopes->probes, 0);
  EXPECT_TRUE(store.connected());
  EXPECT_FALSE(store.reconnecting());
  ASSERT_TRUE(store.activeServer());
  EXPECT_EQ(store.activeServer()->link.host, link(2).host);
  EXPECT_EQ(store.reconnectGeneration(), 1);

  scopes->answerOnProbe = 1;
  ASSERT_TRUE(QCoro::waitFor(store.handleConnectionLost(ScriptedScopes::lost())));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(scopes->probes, 1);
  EXPECT_EQ(store.activeServer()->link.host, link(2).host);
}

TEST_F(StoreFixture, ConnectReusesTheRememberedTokenAndRestoreRunsOnce) {
  EXPECT_EQ(store.activeServerHost(), "");
  EXPECT_EQ(store.activeServerPairingUrl(), "");
  connectTo(1);
  EXPECT_EQ(store.activeServerName(), "10.0.0.1:50051");
  EXPECT_EQ(store.activeServerHost(), "10.0.0.1");
  EXPECT_EQ(store.activeServerRelay(), "");
  EXPECT_EQ(store.activeServerPairingUrl(), store.activeServer()->pairingUrl);
  EXPECT_FALSE(store.activeServerPairingUrl().isEmpty());
  EXPECT_FALSE(scopes->opened.back().deviceToken);
  connectTo(1);
  EXPECT_EQ(scopes->opened.back().deviceToken, "device-token");

  ConnectionStore fresh(std::make_shared<ConnectionHistoryService>(prefs, creds), scopes);
  ASSERT_TRUE(QCoro::waitFor(fresh.restoreLastConnection()));
  ASSERT_TRUE(QCoro::waitFor(fresh.restoreLastConnection()));
  EXPECT_EQ(scopes->opened.size(), 3U);
  EXPECT_TRUE(fresh.connected());
  QCoro::waitFor(fresh.disconnect());
  EXPECT_FALSE(fresh.connected());
  ASSERT_TRUE(QCoro::waitFor(fresh.restoreLastConnection()));
  EXPECT_EQ(scopes->opened.size(), 3U);
}

TEST_F(StoreFixture, HistoryRowsCarryTheLinksExpiryOnlyWhenItHasOne) {
  const QDateTime expires(QDate(2031, 5, 4), QTime(12, 0), Qt::UTC);
  PairingLink expiring = link(2);
  expiring.expires = expires;
  ASSERT_TRUE(QCoro::waitFor(store.connect(expiring, expiring.toUrl())));
  connectTo(1);
  const QVariantList rows = store.historyVariant();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_FALSE(rows[0].toMap().contains("expiresAt"));
  EXPECT_EQ(rows[1].toMap().value("host"), "10.0.0.2");
  EXPECT_EQ(rows[1].toMap().value("expiresAt").toDateTime(), expires);
}

TEST_F(StoreFixture, AnUnpairedRememberedServerIsForgotten) {
  connectTo(1);
  auto entries = load();
  ASSERT_EQ(entries.size(), 1U);
  scopes->openResults.push_back(std::unexpected(CoreError(
      GrpcRequestException::from(GrpcError{16, QStringLiteral("invalid pairing token")}))));
  ASSERT_TRUE(QCoro::waitFor(store.connectHistory(entries[0])));
  EXPECT_EQ(store.error(), ConnectionStore::kUnpairedText);
  EXPECT_FALSE(store.connected());
  EXPECT_FALSE(store.connecting());
  EXPECT_TRUE(store.history().empty());
  EXPECT_TRUE(load().empty());
}

TEST_F(StoreFixture, DeepLinksWaitForTheUsersConfirmation) {
  store.offerLink(QStringLiteral("varo://pair?port=1"));
  EXPECT_EQ(store.error(), "Pairing URL is missing host.");
  EXPECT_TRUE(store.pendingLinks().empty());

  store.offerLink(link(3).toUrl());
  ASSERT_EQ(store.pendingLinks().size(), 1U);
  EXPECT_EQ(store.pendingLinkName(), "10.0.0.3:50051");
  EXPECT_TRUE(scopes->opened.empty()); // nothing connected yet
  store.dismissPendingLink(store.pendingLinks().front().id);
  EXPECT_TRUE(store.pendingLinks().empty());

  store.offerLink(link(3).toUrl());
  ASSERT_TRUE(QCoro::waitFor(store.confirmPendingLink(store.pendingLinks().front().id)));
  EXPECT_EQ(scopes->opened.size(), 1U);
  EXPECT_TRUE(store.connected());
  EXPECT_TRUE(store.pendingLinks().empty());
}

// A second link naming the same host and port but another certificate and relay looks the same
// by name: it must neither replace the offer the user is looking at nor be what a confirmation
// of that offer connects to, and what the user sees tells the two apart.
TEST_F(StoreFixture, ALaterLinkNeverTakesThePlaceOfTheOneShown) {
  const PairingLink shown = link(3, QStringLiteral("aaaaaaaabbbbbbbbccccccccdddddddd"));
  PairingLink swapped = link(3, QStringLiteral("1111111122222222333333334444444455"));
  swapped.relay = QStringLiteral("wss://evil.example:443/r");
  swapped.hostId = QStringLiteral("h");
  store.offerLink(shown.toUrl());
  const int shownId = store.pendingLinks().front().id;
  store.offerLink(swapped.toUrl());
  store.offerLink(swapped.toUrl()); // the same link twice is one offer

  ASSERT_EQ(store.pendingLinks().size(), 2U);
  const auto offers = store.pendingLinksVariant();
  EXPECT_EQ(offers[0].toMap().value("id").toInt(), shownId);
  EXPECT_EQ(offers[0].toMap().value("name").toString(), "10.0.0.3:50051");
  EXPECT_EQ(offers[0].toMap().value("fingerprint").toString(),
            QString::fromUtf8("aaaaaaaa…dddddddd"));
  EXPECT_EQ(offers[0].toMap().value("relay").toString(), "");
  EXPECT_EQ(offers[1].toMap().value("name").toString(), "10.0.0.3:50051");
  EXPECT_EQ(offers[1].toMap().value("fingerprint").toString(),
            QString::fromUtf8("11111111…44444455"));
  EXPECT_EQ(offers[1].toMap().value("relay").toString(), "evil.example");

  ASSERT_TRUE(QCoro::waitFor(store.confirmPendingLink(shownId)));
  ASSERT_EQ(scopes->opened.size(), 1U);
  EXPECT_EQ(scopes->opened[0].certificateFingerprint, shown.fingerprint);
  EXPECT_FALSE(scopes->opened[0].relayUrl);
  ASSERT_EQ(store.pendingLinks().size(), 1U) << "the other offer still waits for its own answer";
  EXPECT_EQ(store.pendingLinks().front().server.link, swapped);

  // An offer already answered connects nothing.
  ASSERT_TRUE(QCoro::waitFor(store.confirmPendingLink(shownId)));
  EXPECT_EQ(scopes->opened.size(), 1U);
}

TEST_F(StoreFixture, LinksOfTheCommandLineAndOfALaterInstanceWaitForConfirmation) {
  const QString name =
      QStringLiteral("varo-links-store-%1").arg(QCoreApplication::applicationPid());
  DeepLinkService first(name);
  ASSERT_TRUE(startDeepLinks(first, store, {QStringLiteral("Varo"), link(3).toUrl()}));
  EXPECT_EQ(store.pendingLinkName(), "10.0.0.3:50051");

  // A second start of the application hands its link to the first and leaves.
  ConnectionStore other(std::make_shared<ConnectionHistoryService>(prefs, creds), scopes);
  DeepLinkService second(name);
  EXPECT_FALSE(startDeepLinks(second, other, {QStringLiteral("Varo"), link(4).toUrl()}));
  for (int i = 0; i < 6000 && store.pendingLinks().size() < 2; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  ASSERT_EQ(store.pendingLinks().size(), 2U);
  EXPECT_EQ(store.pendingLinks()[1].server.displayName(), "10.0.0.4:50051");
  EXPECT_TRUE(other.pendingLinks().empty());
  EXPECT_TRUE(scopes->opened.empty()) << "no link connects by itself";

  ASSERT_TRUE(QCoro::waitFor(store.confirmPendingLink(store.pendingLinks()[1].id)));
  EXPECT_TRUE(store.connected());
  ASSERT_EQ(scopes->opened.size(), 1U);
  EXPECT_EQ(scopes->opened[0].host, "10.0.0.4");
}

TEST_F(StoreFixture, BootstrapTriesTheLastServerWhenTheSidecarIsDisabledAndAlwaysEnds) {
  connectTo(1);
  ConnectionStore fresh(std::make_shared<ConnectionHistoryService>(prefs, creds), scopes);
  DesktopServerService sidecar;
  sidecar.setBundledStartDisabled(true);
  EXPECT_TRUE(fresh.bootstrapping());
  ASSERT_TRUE(QCoro::waitFor(bootstrapConnection(fresh, &sidecar)));
  EXPECT_FALSE(fresh.bootstrapping());
  EXPECT_TRUE(fresh.connected());
  EXPECT_EQ(scopes->opened.size(), 2U);
  EXPECT_EQ(fresh.history().size(), 1U);

  // Loading the history fails: bootstrapping still ends, and the failure reaches the caller.
  creds->unavailable = true;
  ConnectionStore failing(std::make_shared<ConnectionHistoryService>(prefs, creds), scopes);
  auto r = QCoro::waitFor(bootstrapConnection(failing, nullptr));
  EXPECT_FALSE(r);
  EXPECT_FALSE(failing.bootstrapping());
}

// The real scope over a TLS server: pairing, token reuse, re-pairing when the stored token is
// refused, and the probe.
TEST(AppServices, PairsReusesAndRepairsAgainstAServer) {
  test::FakeServer server;
  server.requireAuth = true;
  auto prefs = std::make_shared<MemoryPrefs>();
  auto creds = std::make_shared<MemoryCredentials>();
  AppServices app(prefs, creds);
  auto& store = app.store();

  PairingLink l{.host = QStringLiteral("127.0.0.1"),
                .port = server.port_,
                .authority = QStringLiteral("varo.local"),
                .fingerprint = server.fingerprint_,
                .token = QStringLiteral("good")};
  ASSERT_TRUE(QCoro::waitFor(store.connect(l, l.toUrl())));
  ASSERT_TRUE(store.connected()) << store.errorText().toStdString();
  EXPECT_TRUE(app.hasOpenConnectionScope());
  EXPECT_EQ(server.issued.load(), 1);
  ASSERT_EQ(store.history().size(), 1U);
  EXPECT_EQ(store.history()[0].deviceToken, "device-1");
  EXPECT_TRUE(QCoro::waitFor(app.probeConnectionScope()));

  // The scope's state holders are made once, on first use, and go with the scope.
  auto* scope = app.scope();
  auto list = scope->sessionListState();
  auto registry = scope->registryState();
  auto workspaces = scope->workspaceState();
  auto states = scope->sessionStateStore();
  ASSERT_TRUE(list && registry && workspaces && states);
  EXPECT_EQ(*states, *scope->sessionStateStore());
  EXPECT_EQ(*list, *scope->sessionListState());
  EXPECT_EQ(*registry, *scope->registryState());
  EXPECT_EQ(*workspaces, *scope->workspaceState());
  QPointer<SessionListState> oldList(*list);
  QPointer<RegistryState> oldRegistry(*registry);
  QPointer<WorkspaceState> oldWorkspaces(*workspaces);
  QPointer<SessionStateStore> oldStates(*states);

  // The remembered token is used again: no new pairing.
  ASSERT_TRUE(QCoro::waitFor(store.connect(l, l.toUrl())));
  EXPECT_EQ(server.issued.load(), 1);
  EXPECT_FALSE(oldList);
  EXPECT_FALSE(oldRegistry);
  EXPECT_FALSE(oldWorkspaces);
  EXPECT_FALSE(oldStates);

  // The server forgot the device: it pairs again silently with the stored pairing token.
  server.revokedUpTo = 1;
  ASSERT_TRUE(QCoro::waitFor(store.connectHistory(store.history()[0])));
  EXPECT_TRUE(store.connected());
  EXPECT_EQ(server.issued.load(), 2);
  EXPECT_EQ(store.history()[0].deviceToken, "device-2");

  QCoro::waitFor(store.disconnect());
  EXPECT_FALSE(app.hasOpenConnectionScope());
  auto probe = QCoro::waitFor(app.probeConnectionScope());
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().text(), "connection scope is closed");
}

// A connect that never got through names the address it tried and why, as far as the client can
// tell: nobody answering there, or a server whose certificate is not the link's. "Lost" is for a
// connection that was up.
TEST(AppServices, AFailedConnectSaysWhichServerAndWhetherItsCertificateWasTheLinks) {
  test::FakeServer server;
  const int silentPort = [] {
    test::FakeServer gone;
    return gone.port_;
  }();
  struct Case {
    const char* name;
    int port;
    QString fingerprint;
    QString (*text)(const QString&);
  };
  const Case cases[] = {
      {"another certificate", server.port_, QString(64, u'1'), &certificateMismatchText},
      {"nobody listening", silentPort, server.fingerprint_, &unreachableText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppServices app(std::make_shared<MemoryPrefs>(), std::make_shared<MemoryCredentials>());
    PairingLink l{.host = QStringLiteral("127.0.0.1"),
                  .port = c.port,
                  .authority = QStringLiteral("varo.local"),
                  .fingerprint = c.fingerprint,
                  .token = QStringLiteral("good")};
    ASSERT_TRUE(QCoro::waitFor(app.store().connect(l, l.toUrl())));
    EXPECT_FALSE(app.store().connected());
    EXPECT_FALSE(app.store().connecting());
    EXPECT_EQ(app.store().error(), c.text(QStringLiteral("127.0.0.1:%1").arg(l.port)));
    EXPECT_TRUE(app.store().history().empty());
    EXPECT_FALSE(app.hasOpenConnectionScope());
  }
  EXPECT_NE(certificateMismatchText(QStringLiteral("h:1")), unreachableText(QStringLiteral("h:1")));
}

// A keyring whose writes wait until the test lets them go, and then answer that there is no
// keyring: the moment a user quits while the connection is being remembered.
struct KeyringGate {
  std::coroutine_handle<> waiting;
  // What a write awaits; an awaiter of its own, since the coroutine may copy what it awaits.
  struct Wait {
    KeyringGate* gate;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) const { gate->waiting = h; }
    void await_resume() const {}
  };
};

class GatedKeyring : public CredentialStore {
public:
  explicit GatedKeyring(std::shared_ptr<KeyringGate> gate) : gate_(std::move(gate)) {}
  QCoro::Task<Result<std::optional<QString>>> read(QString) override { co_return missing(); }
  QCoro::Task<Done> write(QString, QString) override {
    // Nothing of this object is touched after the wait: it may be gone by then.
    const auto gate = gate_;
    co_await KeyringGate::Wait{gate.get()};
    co_return missing();
  }
  QCoro::Task<Done> remove(QString) override { co_return missing(); }

private:
  static std::unexpected<CoreError> missing() {
    return std::unexpected(CoreError(CoreError::Kind::Io, FallbackCredentialStore::kUnavailable));
  }
  std::shared_ptr<KeyringGate> gate_;
};

TEST(AppServices, QuittingWhileTheConnectionIsSavedStillRemembersIt) {
  test::FakeServer server;
  server.requireAuth = true;
  auto prefs = std::make_shared<MemoryPrefs>();
  auto gate = std::make_shared<KeyringGate>();
  auto credentials = std::make_shared<FallbackCredentialStore>(
      std::make_unique<GatedKeyring>(gate), std::make_unique<MemoryCredentials>());
  auto app = std::make_unique<AppServices>(prefs, std::move(credentials));
  PairingLink l{.host = QStringLiteral("127.0.0.1"),
                .port = server.port_,
                .authority = QStringLiteral("varo.local"),
                .fingerprint = server.fingerprint_,
                .token = QStringLiteral("good")};
  auto connecting = app->store().connect(l, l.toUrl());
  ASSERT_TRUE(test::pumpUntil([&] { return gate->waiting != nullptr; }));

  app.reset();
  std::exchange(gate->waiting, nullptr).resume();
  ASSERT_TRUE(test::pumpUntil([&] { return connecting.isReady(); }));
  const auto saved = prefs->getString(ConnectionHistoryService::kHistoryKey);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->contains(QStringLiteral("127.0.0.1"))) << saved->toStdString();
  EXPECT_EQ(prefs->getString(ConnectionHistoryService::kLastIdKey),
            ConnectionHistoryEntry::entryId(l));
}

// The application may go while a connection is still being opened (a relay link first tries the
// server's own address): the open ends as a failure instead of touching what went with it.
TEST(AppServices, ClosingTheApplicationWhileAConnectionOpensEndsTheOpen) {
  test::FakeServer server;
  auto app = std::make_unique<AppServices>(std::make_shared<MemoryPrefs>(),
                                           std::make_shared<MemoryCredentials>());
  ServerConnectionConfig config{.host = QStringLiteral("127.0.0.1"),
                                .port = server.port_,
                                .authority = QStringLiteral("varo.local"),
                                .certificateFingerprint = server.fingerprint_,
                                .pairingToken = QStringLiteral("good"),
                                .relayUrl = QStringLiteral("wss://relay.invalid"),
                                .relayHostId = QStringLiteral("host")};
  auto opening = app->openConnectionScope(config);
  ASSERT_FALSE(opening.isReady()) << "the direct address is tried first";

  app.reset();
  ASSERT_TRUE(test::pumpUntil([&] { return opening.isReady(); }));
  const auto token = QCoro::waitFor(std::move(opening));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "application closed");
  EXPECT_EQ(server.issued.load(), 0);
}

} // namespace
} // namespace client::core
