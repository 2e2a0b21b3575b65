// The settings made before the application exists: the frame delay is off unless the person set
// it themselves; and what the command line and the display decide before any window: the usage,
// or the server in the foreground where no window can open.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "client/desktop/desktop_app.h"
#include "client/desktop/launch.h"

namespace client::desktop::test {
namespace {

TEST(Process, FramesAreDrawnWithoutQtsDelayUnlessThePersonSetOne) {
  struct Case {
    const char* before;
    const char* after;
  };
  for (const Case& c : {Case{nullptr, "0"}, Case{"16", "16"}, Case{"", ""}}) {
    if (c.before != nullptr) {
      ::setenv("QT_QPA_UPDATE_IDLE_TIME", c.before, 1);
    } else {
      ::unsetenv("QT_QPA_UPDATE_IDLE_TIME");
    }
    prepareProcess();
    const char* now = std::getenv("QT_QPA_UPDATE_IDLE_TIME");
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, c.after);
  }
  ::unsetenv("QT_QPA_UPDATE_IDLE_TIME");
}

TEST(Process, TheCommandLineAndTheDisplayChooseWhatStarts) {
  using Env = std::map<std::string, QString>;
  struct Case {
    const char* name;
    QStringList arguments;
    Env env;
    Launch expected;
  };
  const QString link = QStringLiteral("varo://pair?host=10.0.0.7&port=50051&token=a");
  const Case cases[] = {
      {"an X display", {"varo"}, {{"DISPLAY", ":0"}}, Launch::window},
      {"a Wayland display", {"varo", link}, {{"WAYLAND_DISPLAY", "wayland-0"}}, Launch::window},
      {"no display at all", {"varo", link}, {}, Launch::serverWithoutDisplay},
      {"X asked for by name without one",
       {"varo"},
       {{"QT_QPA_PLATFORM", "xcb"}},
       Launch::serverWithoutDisplay},
      {"a platform that needs no display",
       {"varo"},
       {{"QT_QPA_PLATFORM", "offscreen"}},
       Launch::window},
      {"help wins over a display",
       {"varo", "--layout", "phone", "--help"},
       {{"DISPLAY", ":0"}},
       Launch::usage},
      {"help without a display", {"varo", "-h"}, {}, Launch::usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseLaunch(c.arguments,
                           [&](const char* name) {
                             const auto it = c.env.find(name);
                             return it == c.env.end() ? QString() : it->second;
                           }),
              c.expected);
  }
}

// The real executable without a display: the usage on standard output, or the server it finds
// (here a stand-in that prints what it was given) in its place, or why there is none (a copy of
// the executable alone in a folder, with `VARO_CLI` naming nothing).
TEST(Process, WithoutADisplayVaroPrintsItsUsageOrServesInstead) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString standIn = dir.filePath(QStringLiteral("varo-cli"));
  {
    QFile f(standIn);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\necho \"server: $* demo=$VARO_DEMO\"\n");
  }
  ::chmod(QFile::encodeName(standIn).constData(), 0700);
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("alone")));
  const QString alone = dir.filePath(QStringLiteral("alone/varo"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(VARO_PATH), alone));
  struct Case {
    const char* name;
    QString program;
    QStringList arguments;
    QString cli;
    int exitCode;
    QString out;
    QString err;
  };
  const Case cases[] = {
      {"help", VARO_PATH, {"--help"}, standIn, 0, "Usage: varo", ""},
      {"the server in the window's place",
       VARO_PATH,
       {},
       standIn,
       0,
       "server: serve demo=1",
       "no display to open a window on"},
      {"no server to start",
       alone,
       {},
       dir.filePath("missing"),
       1,
       "",
       "no varo-cli to serve with at " + dir.filePath("missing") + " or " +
           dir.filePath("alone/varo-cli")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QProcess varo;
    auto env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      env.remove(QString::fromLatin1(name));
    }
    env.insert(QStringLiteral("VARO_CLI"), c.cli);
    env.insert(QStringLiteral("VARO_DEMO"), QStringLiteral("1"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    varo.setProcessEnvironment(env);
    varo.start(c.program, c.arguments);
    ASSERT_TRUE(varo.waitForFinished(30'000));
    const QString out = QString::fromUtf8(varo.readAllStandardOutput());
    const QString err = QString::fromUtf8(varo.readAllStandardError());
    EXPECT_EQ(varo.exitCode(), c.exitCode) << err.toStdString();
    EXPECT_TRUE(out.contains(c.out)) << out.toStdString();
    EXPECT_TRUE(err.contains(c.err)) << err.toStdString();
  }
}

} // namespace
} // namespace client::desktop::test
