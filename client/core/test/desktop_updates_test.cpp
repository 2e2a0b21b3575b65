// The update service's rules against a scripted shell: the order of the start-up calls, a failing
// call, and what each updater event does to the failure the settings page shows.
#include "client/core/desktop_updates.h"

#include <gtest/gtest.h>

namespace client::core {
namespace {

struct ScriptedUpdaterShell {
  QStringList calls;
  // The method that fails, with its text.
  QString failing;
  std::function<void(const QVariant&)> sink;

  DesktopUpdates::Shell shell() {
    return {.call =
                [this](const QString& method, const QVariantMap& arguments,
                       std::function<void(std::optional<QString>)> done) {
                  calls << method + QStringLiteral(" ") + arguments.constBegin().value().toString();
                  done(method == failing ? std::optional(QStringLiteral("no updater"))
                                         : std::nullopt);
                },
            .listen = [this](std::function<void(const QVariant&)> s) { sink = std::move(s); }};
  }
};

QVariantMap updaterEvent(const char* type, const char* error = nullptr) {
  QVariantMap e{{QStringLiteral("type"), QString::fromLatin1(type)}};
  if (error != nullptr) {
    e.insert(QStringLiteral("error"), QString::fromLatin1(error));
  }
  return e;
}

TEST(DesktopUpdates, StartUpListensThenSetsTheFeedTheIntervalAndChecksInTheBackground) {
  ScriptedUpdaterShell shell;
  DesktopUpdates updates(shell.shell(), {.feedUrl = QStringLiteral("http://127.0.0.1:1/f.json")});
  updates.initialize();
  EXPECT_TRUE(shell.sink);
  EXPECT_EQ(shell.calls, (QStringList{"setFeedURL http://127.0.0.1:1/f.json",
                                      "setScheduledCheckInterval 86400", "checkForUpdates true"}));
  EXPECT_FALSE(updates.lastError());

  updates.checkManually();
  EXPECT_EQ(shell.calls.last(), "checkForUpdates false");
  EXPECT_FALSE(updates.lastError()) << "the person's own check records nothing";
}

TEST(DesktopUpdates, AFailingCallIsKeptAndTheRestAreSkipped) {
  ScriptedUpdaterShell shell;
  shell.failing = QStringLiteral("setScheduledCheckInterval");
  DesktopUpdates updates(shell.shell(), {});
  updates.initialize();
  EXPECT_EQ(shell.calls.size(), 2);
  EXPECT_EQ(updates.lastErrorText(), "Update check failed: no updater");
}

TEST(DesktopUpdates, EventsSetAndClearTheLastFailure) {
  struct Case {
    QVariantMap event;
    // What the settings page shows after it, from a state with a kept failure "before".
    QString shown;
  };
  const QString before = QStringLiteral("Update check failed: before");
  const Case cases[] = {
      {updaterEvent("error", "feed unreachable"), "Update check failed: feed unreachable"},
      {updaterEvent("error"), "Update check failed: unknown updater error"},
      {updaterEvent("update-not-available", "signature mismatch"),
       "Update check failed: signature mismatch"},
      {updaterEvent("update-not-available"), ""},
      {updaterEvent("update-available"), ""},
      {updaterEvent("update-downloaded"), before},
      {QVariantMap{}, before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.value("type").toString().toStdString());
    ScriptedUpdaterShell shell;
    DesktopUpdates updates(shell.shell(), {});
    updates.initialize();
    shell.sink(updaterEvent("error", "before"));
    int changes = 0;
    QObject::connect(&updates, &DesktopUpdates::lastErrorChanged, [&] { ++changes; });
    shell.sink(c.event);
    EXPECT_EQ(updates.lastErrorText(), c.shown);
    EXPECT_EQ(changes, c.shown == before ? 0 : 1);
  }
}

} // namespace
} // namespace client::core
