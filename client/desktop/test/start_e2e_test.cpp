// `varo` started as a person starts it: the executable alone, on a real X server without a screen
// (xvfb-run), with its server beside it and `VARO_DEMO=1` in its environment, and nothing else
// said. It has to start that server in demo mode, pair with it and keep the connection; and when
// that server dies, start it again and connect to the new one.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/core/connection_history.h"
#include "client/desktop/test/e2e_support.h"

namespace client::desktop {
namespace {

std::string readFile(const fs::path& path) {
  QFile f(QString::fromStdString(path.string()));
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

struct StartedAlone : ::testing::Test {
  test_support::TempDir dir;
  const fs::path home = dir.path();
  const fs::path bin = home / "bin";
  const fs::path data = home / "data" / "varo";
  QProcess varo;

  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(home / "runtime");
    ::chmod((home / "runtime").c_str(), 0700);
    // The executable in a folder of its own, so that the server beside it is the stand-in.
    fs::copy_file(VARO_PATH, bin / "varo");
    writeServerStandIn(bin / "varo-cli", home / "serve.err", false);

    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VARO_CLI"));
    const auto set = [&](const char* name, const fs::path& value) {
      env.insert(QString::fromLatin1(name), QString::fromStdString(value.string()));
    };
    set("HOME", home);
    set("XDG_CONFIG_HOME", home / "config");
    set("XDG_DATA_HOME", home / "data");
    set("XDG_RUNTIME_DIR", home / "runtime");
    set("VARO_HOME", data);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=/nonexistent"));
    env.insert(QStringLiteral("VARO_DEMO"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("GRPC_DNS_RESOLVER"), QStringLiteral("native"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:abort_on_error=1"));
    varo.setProcessEnvironment(env);
    varo.setProcessChannelMode(QProcess::ForwardedChannels);
  }

  void TearDown() override {
    if (varo.state() != QProcess::NotRunning) {
      varo.terminate();
      if (!varo.waitForFinished(10'000)) {
        varo.kill();
        varo.waitForFinished();
      }
    }
  }

  [[nodiscard]] nlohmann::json status() const {
    const auto j = nlohmann::json::parse(readFile(data / "server.json"), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }

  // The client remembers a server once it has paired with it and the connection works.
  [[nodiscard]] bool remembers(int port) const {
    QSettings settings(QString::fromStdString((home / "config" / "varo" / "varo.conf").string()),
                       QSettings::IniFormat);
    const auto history = nlohmann::json::parse(
        settings.value(core::ConnectionHistoryService::kHistoryKey).toString().toStdString(),
        nullptr, false);
    if (!history.is_array()) {
      return false;
    }
    return std::any_of(history.begin(), history.end(), [&](const nlohmann::json& entry) {
      return entry.is_object() && entry.value("host", "") == "127.0.0.1" &&
             entry.value("port", 0) == port;
    });
  }
};

TEST_F(StartedAlone, StartsItsOwnServerInDemoModeConnectsAndStartsItAgainWhenItDies) {
  varo.start(QString::fromStdString((bin / "varo").string()), {});
  ASSERT_TRUE(varo.waitForStarted());

  ASSERT_TRUE(pumpUntil([&] { return status().value("pid", 0) > 0; }))
      << readFile(home / "serve.err");
  const auto first = status();
  EXPECT_EQ(first.value("started_by", ""), "desktop");
  EXPECT_TRUE(first.value("demo", false)) << "VARO_DEMO did not reach the server";
  ASSERT_TRUE(pumpUntil([&] { return remembers(first.value("port", 0)); }))
      << readFile(home / "serve.err");
  ASSERT_EQ(varo.state(), QProcess::Running);

  const int firstPid = first.value("pid", 0);
  ASSERT_EQ(::kill(firstPid, SIGKILL), 0);
  ASSERT_TRUE(pumpUntil([&] {
    const int pid = status().value("pid", 0);
    return pid > 0 && pid != firstPid;
  })) << "the server was not started again";
  const int port = status().value("port", 0);
  EXPECT_NE(port, first.value("port", 0));
  EXPECT_TRUE(pumpUntil([&] { return remembers(port); })) << "not connected to the new server";
  EXPECT_EQ(varo.state(), QProcess::Running);
}

} // namespace
} // namespace client::desktop
