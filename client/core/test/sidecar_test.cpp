// The sidecar against small scripts standing in for varo-cli, and the start-up sequence.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "client/core/desktop_server.h"
#include "client/core/startup.h"
#include "client/core/test/qt_app.h"

namespace client::core {
namespace {

const char* kUrl = "varo://pair?host=192.168.1.20&port=50051&authority=varo.local"
                   "&fingerprint=ab&token=tok&relay=wss://r&host_id=h";

QString readyLine(bool existing, const QString& startedBy, qint64 startedAt, int pid,
                  const QString& host) {
  return QStringLiteral("{\"event\":\"ready\",\"pairing_url\":\"%1\",\"existing\":%2,\"pid\":%3,"
                        "\"started_by\":\"%4\",\"started_at\":%5,\"host\":\"%6\"}")
      .arg(QLatin1String(kUrl), existing ? QStringLiteral("true") : QStringLiteral("false"))
      .arg(pid)
      .arg(startedBy)
      .arg(startedAt)
      .arg(host);
}

struct SidecarFixture : ::testing::Test {
  QTemporaryDir dir;
  QString runs() const { return dir.filePath(QStringLiteral("runs")); }

  // The script that plays varo-cli; every start appends a line to "runs".
  void script(const QString& body) {
    const QString path = dir.filePath(QStringLiteral("varo-cli"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("#!/bin/sh\necho run >> '%1'\n%2\n").arg(runs(), body).toUtf8());
    f.close();
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
  }
  int runCount() const {
    QFile f(runs());
    if (!f.open(QIODevice::ReadOnly)) {
      return 0;
    }
    return static_cast<int>(f.readAll().count('\n'));
  }
  DesktopServerService::Options options() {
    qunsetenv("VARO_CLI");
    return {.readyTimeout = std::chrono::milliseconds(500),
            .restartPause = std::chrono::milliseconds(10),
            .stopGrace = std::chrono::milliseconds(2000),
            .applicationDir = dir.path(),
            .isVaroCli = [this](qint64 pid) {
              signalled.push_back(pid);
              return false;
            }};
  }
  std::vector<qint64> signalled;
};

std::vector<QString> captured;
void capture(QtMsgType, const QMessageLogContext&, const QString& text) {
  captured.push_back(text);
}

TEST_F(SidecarFixture, StartsOnceSharesTheLaunchKeepsSecretsOutOfTheLogAndStops) {
  script(QStringLiteral("echo 'garbage {'\necho 'Pair with %1' >&2\necho '\u2580\u2584 qr' >&2\n"
                        "echo 'listening' >&2\necho '%2'\nexec sleep 30")
             .arg(QLatin1String(kUrl),
                  readyLine(false, QStringLiteral("desktop"), 1, 42, QStringLiteral("0.0.0.0"))));
  captured.clear();
  auto previous = qInstallMessageHandler(capture);
  DesktopServerService sidecar(options());
  auto first = sidecar.start();
  auto second = sidecar.start();
  auto a = QCoro::waitFor(first);
  auto b = QCoro::waitFor(second);
  qInstallMessageHandler(previous);
  ASSERT_TRUE(a && *a) << (a ? "null" : a.error().to_string());
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(runCount(), 1);
  EXPECT_EQ((*a)->pid, 42);
  EXPECT_EQ((*b)->pairingUrl, (*a)->pairingUrl);
  EXPECT_TRUE(sidecar.ownsProcess());
  const auto local = (*a)->connectLink();
  EXPECT_EQ(local.host, "127.0.0.1");
  EXPECT_FALSE(local.relay);
  // Which server is this client's own goes by the link, not by whether its host is this machine.
  EXPECT_TRUE(sidecar.serves(local));
  auto other = local;
  other.port = 50052;
  EXPECT_FALSE(sidecar.serves(other));
  EXPECT_TRUE(sidecar.problem().isEmpty());
  EXPECT_EQ(sidecar.statusText(), "Running");
  for (const auto& line : captured) {
    EXPECT_FALSE(line.contains(QStringLiteral("tok"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QChar(0x2580))) << line.toStdString();
  }
  QCoro::waitFor(sidecar.stop());
  EXPECT_FALSE(sidecar.ownsProcess());
  EXPECT_FALSE(sidecar.hasStart());
  EXPECT_FALSE(sidecar.serves(local));
  EXPECT_EQ(sidecar.statusText(), "Not running");
}

// Quitting with the sidecar running asks it to stop, so that it can remove its status file and
// its lock; only one that does not stop within the grace is killed.
// Where the server finds no LAN address its link names the banner's placeholder as the host,
// which no link may carry; its own machine still reaches it on loopback.
TEST(SidecarReadyLine, APlaceholderHostIsReachedOnLoopbackOnlyFromAServerBoundHere) {
  struct Case {
    const char* bind;
    bool parsed;
  };
  const Case cases[] = {{"0.0.0.0", true}, {"127.0.0.1", true}, {"10.0.0.1", false}, {"", false}};
  for (const auto& c : cases) {
    QString line = QStringLiteral(
        "{\"event\":\"ready\",\"pairing_url\":\"varo://pair?host=%3Cset%20VARO_CONNECT_HOST%3E"
        "&port=50051&authority=varo.local&fingerprint=ab&token=tok\",\"existing\":false,"
        "\"pid\":1,\"started_by\":\"desktop\",\"started_at\":1");
    if (*c.bind != 0)
      line += QStringLiteral(",\"host\":\"%1\"").arg(QLatin1String(c.bind));
    line += QLatin1Char('}');
    const auto launch = parseReadyLine(line.toUtf8());
    ASSERT_EQ(launch.has_value(), c.parsed) << c.bind;
    if (launch) {
      EXPECT_EQ(launch->connectLink().host, "127.0.0.1");
      EXPECT_EQ(launch->connectLink().port, 50051);
    }
  }
}

// The port and the address of the pairing link that the person set for the app reach its own
// server: the server reads them itself, so the command line leaves them out rather than winning
// over them.
TEST_F(SidecarFixture, ThePersonsPortAndConnectHostReachTheOwnServer) {
  struct Case {
    const char* name;
    const char* port;        // VARO_PORT, none: unset
    const char* connectHost; // VARO_CONNECT_HOST, none: unset
    const char* arguments;   // between "serve --host 0.0.0.0" and "--ready-json"
  };
  const Case cases[] = {
      {"neither", nullptr, nullptr, "--port 50051 --connect-host auto"},
      {"an address", nullptr, "192.168.7.9", "--port 50051"},
      {"a name and a port", "6100", "my-laptop.local", ""},
      {"a port", "6100", nullptr, "--connect-host auto"},
      {"blanks only", " ", "  ", "--port 50051 --connect-host auto"},
  };
  const QString seen = dir.filePath(QStringLiteral("seen"));
  script(QStringLiteral("echo \"$* | [$VARO_PORT] | [$VARO_CONNECT_HOST]\" > '%1'\necho '%2'\n"
                        "exec sleep 30")
             .arg(seen,
                  readyLine(false, QStringLiteral("desktop"), 1, 42, QStringLiteral("0.0.0.0"))));
  const auto setOrUnset = [](const char* name, const char* value) {
    if (value != nullptr) {
      qputenv(name, value);
    } else {
      qunsetenv(name);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setOrUnset("VARO_PORT", c.port);
    setOrUnset("VARO_CONNECT_HOST", c.connectHost);
    DesktopServerService sidecar(options());
    auto r = QCoro::waitFor(sidecar.start());
    ASSERT_TRUE(r && *r) << (r ? "null" : r.error().to_string());
    QFile f(seen);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString middle = QString::fromLatin1(c.arguments);
    EXPECT_EQ(QString::fromUtf8(f.readAll()).trimmed().toStdString(),
              QStringLiteral("serve --host 0.0.0.0 %1--ready-json --started-by desktop "
                             "--parent-pid %2 | [%3] | [%4]")
                  .arg(middle.isEmpty() ? QString() : middle + QLatin1Char(' '))
                  .arg(QCoreApplication::applicationPid())
                  .arg(QLatin1String(c.port ? c.port : ""),
                       QLatin1String(c.connectHost ? c.connectHost : ""))
                  .toStdString());
    QCoro::waitFor(sidecar.stop());
  }
  qunsetenv("VARO_PORT");
  qunsetenv("VARO_CONNECT_HOST");
}

TEST_F(SidecarFixture, TheDestructorAsksTheServerToStopBeforeKillingIt) {
  const QString marker = dir.filePath(QStringLiteral("stopped"));
  script(
      QStringLiteral("trap 'echo term > \"%1\"; kill $!; exit 0' TERM\necho '%2'\n"
                     "sleep 30 &\nwait $!")
          .arg(marker, readyLine(false, QStringLiteral("desktop"), 1, 42, QStringLiteral("::"))));
  {
    DesktopServerService sidecar(options());
    auto r = QCoro::waitFor(sidecar.start());
    ASSERT_TRUE(r && *r) << (r ? "null" : r.error().to_string());
    ASSERT_TRUE(sidecar.ownsProcess());
  }
  QFile f(marker);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "the server was killed without being asked to stop";
  EXPECT_EQ(f.readAll(), "term\n");
}

TEST_F(SidecarFixture, FailedStartsGiveTheirTexts) {
  struct Case {
    QString body;
    const char* text;
  };
  const Case cases[] = {
      {QStringLiteral("exit 3"), "varo server exited before it was ready (3)."},
      // What the server said last is why; its colours are off.
      {QStringLiteral("echo \"$NO_COLOR: the data folder is locked\" >&2\necho >&2\nexit 1"),
       "varo server exited before it was ready (1). Its last words: 1: the data folder is "
       "locked"},
      {QStringLiteral("echo 'not json'\nexec sleep 30"),
       "Timed out waiting for varo server to start."},
      // A ready line without started_at is not one.
      {QStringLiteral("echo '{\"event\":\"ready\",\"pairing_url\":\"%1\",\"existing\":false,"
                      "\"pid\":1,\"started_by\":\"x\"}'\nexec sleep 30")
           .arg(QLatin1String(kUrl)),
       "Timed out waiting for varo server to start."},
  };
  for (const auto& c : cases) {
    script(c.body);
    DesktopServerService sidecar(options());
    auto r = QCoro::waitFor(sidecar.start());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text().toStdString(), c.text);
    EXPECT_EQ(sidecar.problem().toStdString(), c.text);
    EXPECT_FALSE(sidecar.hasStart());
    EXPECT_FALSE(sidecar.starting());
    EXPECT_EQ(sidecar.statusText(), "Not started");
  }
}

TEST_F(SidecarFixture, AStaleDesktopServerIsReplacedButOnlyAVaroCliIsSignalled) {
  // First start: an existing server started by a desktop client long ago; second: a new one.
  script(QStringLiteral("if [ $(wc -l < '%1') -eq 1 ]; then echo '%2'; else echo '%3'; "
                        "exec sleep 30; fi")
             .arg(runs(),
                  readyLine(true, QStringLiteral("desktop"), 1, 999999, QStringLiteral("10.0.0.1")),
                  readyLine(false, QStringLiteral("desktop"), 2, 77, QStringLiteral("10.0.0.1"))));
  DesktopServerService sidecar(options());
  auto r = QCoro::waitFor(sidecar.start());
  ASSERT_TRUE(r && *r) << (r ? "null" : r.error().to_string());
  EXPECT_EQ(runCount(), 2);
  EXPECT_EQ((*r)->pid, 77);
  EXPECT_EQ(signalled, (std::vector<qint64>{999999}));
  EXPECT_EQ((*r)->connectLink().relay, "wss://r"); // a LAN address keeps the link
  QCoro::waitFor(sidecar.stop());
}

TEST_F(SidecarFixture, AServerStartedByHandIsReusedAndNeverStopped) {
  script(QStringLiteral("echo '%1'")
             .arg(readyLine(true, QStringLiteral("cli"), 1, 5, QStringLiteral("127.0.0.5"))));
  DesktopServerService sidecar(options());
  auto r = QCoro::waitFor(sidecar.start());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(runCount(), 1);
  EXPECT_TRUE(signalled.empty());
  EXPECT_FALSE(sidecar.ownsProcess());
}

TEST_F(SidecarFixture, NoExecutableOrUnsupportedGivesNothing) {
  DesktopServerService sidecar(options());
  auto r = QCoro::waitFor(sidecar.start());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(sidecar.hasStart());
  // The connection page says where it looked.
  EXPECT_TRUE(sidecar.problem().contains(dir.filePath(QStringLiteral("varo-cli"))))
      << sidecar.problem().toStdString();
  EXPECT_FALSE(QCoro::waitFor(sidecar.currentPairing()));
  EXPECT_FALSE(isVaroCliProcess(QCoreApplication::applicationPid()));
}

TEST(DesktopServerPaths, StatusFileFollowsVaroHome) {
  qputenv("VARO_HOME", "/tmp/vh/");
  EXPECT_EQ(DesktopServerService::serverStatusPath(), "/tmp/vh//server.json");
  qputenv("VARO_HOME", "  ");
  qputenv("HOME", "/home/u");
  EXPECT_EQ(DesktopServerService::serverStatusPath(), "/home/u/.varo/server.json");
  qunsetenv("VARO_HOME");
}

// The link socket lives where only this user can enter: a socket under a fixed name in the shared
// temporary folder could be made first by another user, who would then receive the links.
TEST(DeepLinkService, TheSocketLivesInAFolderOnlyThisUserCanEnter) {
  const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
  const bool hadPrevious = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
  QTemporaryDir runtime;
  const QByteArray runtimePath = QFile::encodeName(runtime.path());
  ::chmod(runtimePath.constData(), 0700);
  qputenv("XDG_RUNTIME_DIR", runtimePath);
  EXPECT_EQ(DeepLinkService::defaultServerName(), runtime.path() + QStringLiteral("/varo-links"));

  const auto expectOwnFolder = [&](const char* why) {
    const QString name = DeepLinkService::defaultServerName();
    ASSERT_FALSE(name.isEmpty()) << why;
    EXPECT_FALSE(name.startsWith(runtime.path())) << why;
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(QFileInfo(name).path()).constData(), &st), 0) << why;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << why;
    EXPECT_EQ(st.st_mode & 0777, 0700U) << why;
    EXPECT_EQ(st.st_uid, ::getuid()) << why;
  };
  ::chmod(runtimePath.constData(), 0777);
  expectOwnFolder("a runtime folder others may enter is not used");
  qunsetenv("XDG_RUNTIME_DIR");
  expectOwnFolder("without a runtime folder");
  if (hadPrevious) {
    qputenv("XDG_RUNTIME_DIR", previous);
  }
}

// Whoever can reach the socket, only this user's processes are heard.
TEST(DeepLinkService, PeersOfAnotherUserAreRefused) {
  QTemporaryDir dir;
  ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
  const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("s")));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::chmod(path.constData(), 0777);
  ASSERT_EQ(::listen(listener, 4), 0);

  // Connects from a child running as `uid` (this user without one) and asks the check.
  const auto peerAccepted = [&](std::optional<uid_t> uid) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
        ::_exit(2);
      }
      const int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ::_exit(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not connect";
    const int conn = ::accept(listener, nullptr, nullptr);
    const bool accepted = peerIsThisUser(conn);
    ::close(conn);
    return accepted;
  };
  EXPECT_TRUE(peerAccepted(std::nullopt));
  if (::getuid() == 0) {
    EXPECT_FALSE(peerAccepted(65534)) << "a process of another user was heard";
  }
  ::close(listener);
}

TEST(DeepLinkService, ASecondInstanceForwardsItsLinks) {
  const QString name = QStringLiteral("varo-links-test-%1").arg(QCoreApplication::applicationPid());
  DeepLinkService first(name);
  ASSERT_TRUE(first.listen());
  DeepLinkService second(name);
  EXPECT_FALSE(second.listen());
  QStringList got;
  QObject::connect(&first, &DeepLinkService::linkReceived, [&](const QString& l) { got << l; });
  const auto links = DeepLinkService::linksFromArguments(
      {QStringLiteral("Varo"), QStringLiteral("--x"), QLatin1String(kUrl)});
  ASSERT_TRUE(DeepLinkService::forwardToRunningInstance(links, name));
  QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(1)));
  for (int i = 0; i < 2000 && got.isEmpty(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  EXPECT_EQ(got, QStringList{QLatin1String(kUrl)});
}

} // namespace
} // namespace client::core
