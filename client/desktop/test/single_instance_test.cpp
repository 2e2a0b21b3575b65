// A second launch of the real `varo` executable against a first instance in this process.
#include "client/desktop/single_instance.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace client::desktop {
namespace {

// Checks that claimInstance lets one process carry on and makes a later launch pass its links to
// it. The first test plays the first instance itself: it claims a socket path in a temporary
// runtime folder, starts the real executable with that folder in its environment, then compares
// exit code, links and contacts. The second test covers claims that must succeed with no other
// instance to answer.
const QString kLinkA = QStringLiteral("varo://pair?host=10.0.0.7&port=50051&token=a");
const QString kLinkB = QStringLiteral("varo://pair?host=10.0.0.8&port=50051&token=b");

TEST(SingleInstance, ASecondLaunchHandsItsLinksToTheFirstRaisesItAndExits) {
  struct Case {
    const char* name;
    QStringList arguments;
    QStringList expected;
  };
  const Case cases[] = {
      {"a pairing link", {kLinkA}, {kLinkA}},
      {"no link at all still raises the window", {}, {}},
      {"only the links among other arguments",
       {QStringLiteral("--verbose"), kLinkA, kLinkB},
       {kLinkA, kLinkB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir runtime; // mode 0700, as the user's runtime folder is
    QTemporaryDir home;
    ASSERT_TRUE(runtime.isValid() && home.isValid());
    // The path lies in the folder given to the second process as XDG_RUNTIME_DIR, which is how the
    // two meet; on different paths the second would claim its own and not exit.
    core::DeepLinkService first(runtime.path() + QStringLiteral("/varo-links"));
    ASSERT_TRUE(claimInstance(first, {QStringLiteral("varo")}));
    QStringList received;
    int contacts = 0;
    QObject::connect(&first, &core::DeepLinkService::linkReceived,
                     [&](const QString& link) { received << link; });
    QObject::connect(&first, &core::DeepLinkService::contacted, [&] { ++contacts; });

    QProcess second;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(VARO_PATH), c.arguments);
    // This wait keeps running the event loop here, so the first instance can answer while the
    // second is still alive; a blocking wait would stall it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    // With no arguments this waits for one contact and zero links. A surplus link also ends the
    // wait and fails the exact comparison below.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return contacts == 1 && received.size() >= c.expected.size(); }, 10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(received, c.expected);
    EXPECT_EQ(contacts, 1);
  }
}

TEST(SingleInstance, TheFirstLaunchRunsEvenOverASocketLeftByACrash) {
  QTemporaryDir runtime;
  const QString name = runtime.path() + QStringLiteral("/varo-links");
  {
    // An ordinary file, closed at the end of the block but left on disk, occupies the name with
    // nobody listening.
    QFile stale(name);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  }
  core::DeepLinkService first(name);
  EXPECT_TRUE(claimInstance(first, {QStringLiteral("varo"), kLinkA}));
  // No private folder for the socket: each launch runs on its own.
  core::DeepLinkService nowhere{QString()};
  EXPECT_TRUE(claimInstance(nowhere, {QStringLiteral("varo"), kLinkA}));
}

} // namespace
} // namespace client::desktop
