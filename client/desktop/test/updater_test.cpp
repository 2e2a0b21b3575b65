/*
 * Drives the updater as a client does, by method calls and an event stream over MethodChannels,
 * and compares the events, notices and opened pages that result. Harness wires an updater of
 * version 1.4.0 to its channels and records what comes out. Without a feed a check finishes inside
 * the call, so results can be read at once; with a feed, a loopback FeedServer answers later and
 * the test must wait for the event. The last test puts core::DesktopUpdates on top of such
 * channels.
 */
#include "client/desktop/updater.h"

#include <QNetworkAccessManager>
#include <QTest>

#include <gtest/gtest.h>

#include "client/desktop/test/feed_server.h"

namespace client::desktop {
namespace {

// Member order matters: the updater is given the address of network, so network is built before it
// and destroyed after it. The lists its callbacks write to outlive it in the same way.
struct Harness {
  QNetworkAccessManager network;
  QStringList notices;
  QStringList addresses;
  QList<QUrl> opened;
  // Whether a browser opens the pages.
  bool browser = true;
  QVariantList events;
  Updater updater{{.currentVersion = QVersionNumber(1, 4, 0),
                   .network = &network,
                   .inform =
                       [this](const QString& text, const QString& address) {
                         notices << text;
                         addresses << address;
                       },
                   .openUrl =
                       [this](const QUrl& url) {
                         opened << url;
                         return browser;
                       }}};
  MethodChannels channels;

  Harness() {
    updater.attach(channels);
    channels.listen(kUpdaterEventsChannel, [this](const QVariant& e) { events << e; });
  }
  // The callback must run before invoke returns, since it writes to a local. The fallback error
  // only keeps a failed expectation from reading an empty optional.
  MethodResult call(const QString& method, const QVariant& args = {}) {
    std::optional<MethodResult> out;
    channels.invoke(kUpdaterChannel, {method, args}, [&](MethodResult r) { out = std::move(r); });
    EXPECT_TRUE(out.has_value()) << "every call is answered at once";
    return out.value_or(std::unexpected(ChannelError::platform("none", "none")));
  }
};

QVariantMap map(std::initializer_list<std::pair<const QString, QVariant>> items) {
  return QVariantMap(items);
}

TEST(Updater, WithoutAFeedEveryCheckEndsWithoutAnErrorAndOnlyTheUserIsTold) {
  struct Case {
    const char* name;
    QVariant args;
    bool told;
  };
  // Only a real boolean true makes a check silent: missing arguments and the text "yes" both count
  // as asked by the user, so the notice appears.
  const Case cases[] = {
      {"background", map({{"inBackground", true}}), false},
      {"asked by the user", map({{"inBackground", false}}), true},
      {"no arguments", QVariant(), true},
      {"a text flag", map({{"inBackground", "yes"}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto result = h.call("checkForUpdates", c.args);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, QVariant(true));
    // With no feed there is no request to wait for: the one event is already there when the call
    // returns.
    ASSERT_EQ(h.events.size(), 1);
    EXPECT_EQ(h.events[0].toMap(), updateEvent("update-not-available"));
    EXPECT_FALSE(h.events[0].toMap().contains("error"));
    EXPECT_EQ(h.notices, c.told ? QStringList{kPackageManagerNotice} : QStringList{});
  }
}

TEST(Updater, SettingsAnswerTrueAndIgnoreValuesOfTheWrongKind) {
  Harness h;
  EXPECT_EQ(h.call("setFeedURL", map({{"feedURL", "https://example.invalid/feed.json"}})),
            QVariant(true));
  EXPECT_EQ(h.updater.feedUrl(), QUrl("https://example.invalid/feed.json"));
  // Each bad value follows a good address, so an empty feed afterwards proves that the value
  // cleared it. The number 7 is no string, and the file address parses but has the wrong scheme.
  for (const QVariant& bad : {QVariant(), QVariant(map({{"feedURL", 7}})),
                              QVariant(map({{"feedURL", "not a url at all ::"}})),
                              QVariant(map({{"feedURL", "file:///etc/passwd"}}))}) {
    h.call("setFeedURL", map({{"feedURL", "https://example.invalid/feed.json"}}));
    EXPECT_EQ(h.call("setFeedURL", bad), QVariant(true));
    EXPECT_FALSE(h.updater.feedUrl().has_value()) << bad.toString().toStdString();
  }
  EXPECT_EQ(h.call("setScheduledCheckInterval", map({{"interval", 86400}})), QVariant(true));
  EXPECT_EQ(h.updater.checkInterval(), 86400);
  // Unlike a bad feed address, an interval of the wrong type changes nothing, so 86400 stays.
  EXPECT_EQ(h.call("setScheduledCheckInterval", map({{"interval", "daily"}})), QVariant(true));
  EXPECT_EQ(h.updater.checkInterval(), 86400);

  const auto unknown = h.call("installNow");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ChannelError::Kind::notImplemented);
}

TEST(Updater, EventsWhileNobodyListensAreDropped) {
  Harness h;
  h.channels.cancel(kUpdaterEventsChannel);
  // With no feed the check ends before call returns, so an empty list right after it means the
  // event was dropped, not merely late.
  h.call("checkForUpdates", map({{"inBackground", true}}));
  EXPECT_TRUE(h.events.isEmpty());
}

// A newer version is named in the event, with its page when that is a web page; a check the
// person asked for opens the page, and where no browser could, tells them its address.
TEST(Updater, AConfiguredFeedIsFetchedAndComparedWithTheRunningVersion) {
  // What the feed answers and what must come of it. The browser flag is what openUrl returns, so
  // opened lists the attempt even when it fails. Notices and addresses are filled in pairs, with
  // an empty address for a notice that has none.
  struct Case {
    const char* name;
    QByteArray status;
    QByteArray body;
    bool interactive;
    bool browser;
    QVariantMap event; // without "error"
    bool withError;
    QList<QUrl> opened;
    QStringList notices;
    QStringList addresses;
  };
  const QString pageText = "https://releases.example.invalid/varo/1.5.0";
  const QUrl page(pageText);
  const QByteArray newer =
      R"({"version":"1.5.0","url":"https://releases.example.invalid/varo/1.5.0"})";
  const QVariantMap available{
      {"type", "update-available"}, {"version", "1.5.0"}, {"url", pageText}};
  const QVariantMap none{{"type", "update-not-available"}};
  const QVariantMap error{{"type", "error"}};
  // The running version is 1.4.0, so 1.5.0 and 2.0 are updates while 1.4.0 and 1.3.9 are not. A
  // failed check gives only an error event, with no notice even when the user asked.
  const Case cases[] = {
      {"newer, asked by the user", "200 OK", newer, true, true, available, false, {page}, {}, {}},
      {"newer, asked by the user, no browser",
       "200 OK",
       newer,
       true,
       false,
       available,
       false,
       {page},
       {"Varo 1.5.0 is available. No browser could open its page; open this address yourself:"},
       {pageText}},
      {"newer, in the background", "200 OK", newer, false, false, available, false, {}, {}, {}},
      {"newer with a page that is no web page",
       "200 OK",
       R"({"version":"2.0","url":"file:///usr/bin/xterm"})",
       true,
       true,
       {{"type", "update-available"}, {"version", "2.0"}},
       false,
       {},
       {"Varo 2.0 is available."},
       {""}},
      {"the same version",
       "200 OK",
       R"({"version":"1.4.0","url":"https://x.invalid"})",
       true,
       true,
       none,
       false,
       {},
       {"Varo 1.4.0 is the latest version."},
       {""}},
      {"an older version",
       "200 OK",
       R"({"version":"1.3.9"})",
       false,
       true,
       none,
       false,
       {},
       {},
       {}},
      {"no version",
       "200 OK",
       R"({"url":"https://x.invalid"})",
       true,
       true,
       error,
       true,
       {},
       {},
       {}},
      {"not JSON", "200 OK", "<html>", true, true, error, true, {}, {}, {}},
      {"a server error", "500 Internal Server Error", "{}", true, true, error, true, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedServer server(c.status, c.body);
    Harness h;
    h.browser = c.browser;
    h.call("setFeedURL", map({{"feedURL", server.url()}}));
    // True only says that the call was accepted; the outcome arrives later as an event.
    EXPECT_EQ(h.call("checkForUpdates", map({{"inBackground", !c.interactive}})), QVariant(true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.events.isEmpty(); }, 10000));
    EXPECT_EQ(server.requests, 1);
    ASSERT_EQ(h.events.size(), 1);
    auto event = h.events[0].toMap();
    EXPECT_EQ(event.contains("error"), c.withError)
        << event.value("error").toString().toStdString();
    // The error wording may come from Qt, so only its presence is checked.
    event.remove("error");
    EXPECT_EQ(event, c.event);
    EXPECT_EQ(h.opened, c.opened);
    EXPECT_EQ(h.notices, c.notices);
    EXPECT_EQ(h.addresses, c.addresses);
  }
}

// The client's service over this updater against a feed on loopback: the check at start, the
// interval's checks (a second lasts 20 ms here), and the failure kept until a check succeeds.
TEST(Updater, TheClientServiceChecksAtStartAndOnItsIntervalAndKeepsTheLastFailure) {
  FeedServer server("500 Internal Server Error", "{}");
  QNetworkAccessManager network;
  // With no inform or openUrl set, outcomes show only as events. The interval of 1 is multiplied
  // by second, so the timer fires every 20 ms.
  Updater updater{{.currentVersion = QVersionNumber(1, 4, 0),
                   .network = &network,
                   .second = std::chrono::milliseconds(20)}};
  MethodChannels channels;
  updater.attach(channels);
  core::DesktopUpdates updates(updaterShell(channels),
                               {.feedUrl = server.url(), .intervalSeconds = 1});
  updates.initialize();
  EXPECT_EQ(updater.feedUrl(), QUrl(server.url()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return updates.lastError().has_value(); }, 10000));
  EXPECT_TRUE(updates.lastErrorText().startsWith("Update check failed: "))
      << updates.lastErrorText().toStdString();
  // The start may already have led to more than one request, so the interval is judged by two
  // further ones.
  const int afterStart = server.requests;
  EXPECT_GE(afterStart, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests >= afterStart + 2; }, 10000))
      << "the interval ran no checks";

  // The feed now names the running version, which ends a check without an error and so clears the
  // kept failure.
  server.answer("200 OK", R"({"version":"1.4.0"})");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !updates.lastError().has_value(); }, 10000));
}

} // namespace
} // namespace client::desktop
