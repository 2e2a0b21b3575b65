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

// The newer version a check found stays shown, with its page when that is a web page, until a
// check finds none; a failed check says nothing about it.
TEST(DesktopUpdates, ANewerVersionIsKeptUntilACheckFindsNone) {
  struct Case {
    const char* name;
    QVariantMap event;
    QString available;
    QString page;
  };
  const auto found = [](QVariantMap fields) {
    fields.insert("type", "update-available");
    return fields;
  };
  const QString kept = "Varo 1.5.0 is available";
  const QString keptPage = "https://r.invalid/1.5.0";
  const Case cases[] = {
      {"another", found({{"version", "1.6.0"}, {"url", "https://r.invalid/1.6.0"}}),
       "Varo 1.6.0 is available", "https://r.invalid/1.6.0"},
      {"no web page", found({{"version", "1.6.0"}, {"url", "javascript:alert(1)"}}),
       "Varo 1.6.0 is available", ""},
      {"no version", found({}), "A newer version of Varo is available", ""},
      {"none", updaterEvent("update-not-available"), "", ""},
      {"a failure", updaterEvent("error", "feed unreachable"), kept, keptPage},
      {"none, with an error", updaterEvent("update-not-available", "signature mismatch"), kept,
       keptPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpdaterShell shell;
    DesktopUpdates updates(shell.shell(), {});
    updates.initialize();
    EXPECT_EQ(updates.availableText(), "");
    shell.sink(found({{"version", "1.5.0"}, {"url", keptPage}}));
    EXPECT_EQ(updates.availableText(), kept);
    EXPECT_EQ(updates.availablePage(), keptPage);
    shell.sink(c.event);
    EXPECT_EQ(updates.availableText(), c.available);
    EXPECT_EQ(updates.availablePage(), c.page);
  }
}

} // namespace
} // namespace client::core
