// The connection settings' rules: the checks before connecting, dates, the device list and its
// watch, the local pairing kept current, the copy button's moment, the folder picker's offer, and
// the QR code read back by a real decoder.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/kit/test/gui_app.h"
#include "client/screens/connection_settings.h"
#include "client/screens/qr_code.h"
#include "client/screens/test/screens_fake.h"
#include "test_support/eventually.h"

namespace client::screens {
namespace {

using std::chrono::milliseconds;
using test::FakeDeviceFeed;

const QString kLink = "varo://pair?host=10.0.0.2&port=50051&authority=varo&fingerprint=AB:CD&"
                      "token=t1";

TEST(ConnectForm, ChecksBeforeAnythingIsSent) {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(2'000'000'000);
  const struct {
    QString text;
    QString error; // empty: a request
  } cases[] = {
      {"   ", kPairingUrlRequired},
      {"https://example.com", "Expected a varo://pair URL."},
      {"varo://pair?host=h&port=0&authority=a&fingerprint=f&token=t",
       "Pairing URL contains an invalid port."},
      {kLink + "&expires=1999999999", kPairingCodeExpired},
      {kLink + "&expires=2000000001", ""},
      {"  " + kLink + "\n", ""},
  };
  for (const auto& c : cases) {
    auto checked = checkPairingUrl(c.text, now);
    if (c.error.isEmpty()) {
      ASSERT_TRUE(std::holds_alternative<ConnectRequest>(checked)) << c.text.toStdString();
      EXPECT_EQ(std::get<ConnectRequest>(checked).url, c.text.trimmed());
    } else {
      ASSERT_TRUE(std::holds_alternative<QString>(checked)) << c.text.toStdString();
      EXPECT_EQ(std::get<QString>(checked), c.error);
    }
  }
}

TEST(ConnectForm, DatesAndHistorySubtitles) {
  const QDateTime t(QDate(2025, 3, 7), QTime(9, 5), Qt::LocalTime);
  EXPECT_EQ(formatSettingsDate(t), "2025-03-07 09:05");
  EXPECT_EQ(historySubtitle(t, std::nullopt), "Last used 2025-03-07 09:05");
  EXPECT_EQ(historySubtitle(t, t.addDays(1)),
            "Last used 2025-03-07 09:05 \u00b7 Pair URL expires 2025-03-08 09:05");
}

TEST(Devices, ListsOnlineOtherDevicesInOrder) {
  const auto paired = QDateTime(QDate(2025, 1, 2), QTime(3, 4)).toSecsSinceEpoch();
  const QVariantList rows = listedDevices({{"mine", true, true, paired},
                                           {"offline", false, false, paired},
                                           {"", false, true, paired},
                                           {"phone", false, true, paired}});
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].toMap()["title"], "Unnamed device");
  EXPECT_EQ(rows[0].toMap()["subtitle"], "Paired 2025-01-02 03:04");
  EXPECT_EQ(rows[1].toMap()["title"], "phone");
}

// With no other device listed, the group says whether this computer is paired.
TEST(Devices, TheEmptyTextSaysWhetherThisComputerIsConnected) {
  kit::VirtualScheduler clock;
  kit::ScopedScheduler use(clock);
  auto feed = std::make_shared<FakeDeviceFeed>();
  DevicesWatch watch(feed);
  watch.subscribe();
  feed->last().onList({{"this desktop", true, true, 0}, {"old phone", false, false, 0}});
  EXPECT_TRUE(watch.devices().isEmpty());
  EXPECT_TRUE(watch.emptyText().startsWith("Only this computer is connected."));
  feed->last().onList({{"old phone", false, false, 0}});
  EXPECT_TRUE(watch.emptyText().startsWith("No devices connected."));
}

// The own server's failed start is shown with its row; the Connect button's error leaves it out.
TEST(ConnectForm, TheOwnServersProblemIsNotRepeatedUnderConnect) {
  EXPECT_EQ(connectErrorText("port taken", "port taken"), "");
  EXPECT_EQ(connectErrorText("Pairing URL is required.", "port taken"), "Pairing URL is required.");
  EXPECT_EQ(connectErrorText("Pairing URL is required.", ""), "Pairing URL is required.");
  EXPECT_EQ(connectErrorText("", ""), "");
}

TEST(Devices, UnimplementedNeverRetriesOtherEndsRetryWithOneTimer) {
  kit::VirtualScheduler clock;
  kit::ScopedScheduler use(clock);
  auto feed = std::make_shared<FakeDeviceFeed>();
  {
    DevicesWatch watch(feed);
    watch.subscribe();
    ASSERT_EQ(feed->watches.size(), 1u);
    EXPECT_FALSE(watch.shown());
    feed->last().onError(kStatusUnimplemented);
    EXPECT_TRUE(watch.unsupported());
    clock.advance(milliseconds(60'000));
    watch.subscribe();
    EXPECT_EQ(feed->watches.size(), 1u);
    EXPECT_FALSE(watch.shown());
  }
  feed->watches.clear();
  DevicesWatch watch(feed);
  watch.subscribe();
  feed->last().onList({{"phone", false, true, 0}});
  EXPECT_TRUE(watch.shown());
  // The stream ends, and ends again within the wait: still one timer, one new subscription.
  feed->last().onEnd();
  clock.advance(milliseconds(3000));
  feed->last().onError(14);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(milliseconds(4999));
  EXPECT_EQ(feed->watches.size(), 1u);
  clock.advance(milliseconds(1));
  ASSERT_EQ(feed->watches.size(), 2u);
  EXPECT_TRUE(feed->watches[0]->cancelled);
  // A late answer of the replaced subscription changes nothing.
  feed->watches[0]->onList({});
  EXPECT_EQ(watch.devices().size(), 1);
  // No scope: nothing is asked.
  feed->open = false;
  watch.subscribe();
  EXPECT_EQ(feed->watches.size(), 2u);
}

TEST(LocalPairing, FollowsTheServersPairingEveryTenSecondsAndKeepsItOnAnEmptyRead) {
  kit::VirtualScheduler clock;
  kit::ScopedScheduler use(clock);
  std::vector<std::optional<QString>> answers{"varo://pair?one", std::nullopt, "varo://pair?two"};
  std::size_t reads = 0;
  PairingShown shown("varo://pair?active", [&](auto done) {
    done(reads < answers.size() ? answers[reads] : std::nullopt);
    ++reads;
  });
  EXPECT_EQ(shown.url(), "varo://pair?one");
  clock.advance(milliseconds(10'000));
  EXPECT_EQ(shown.url(), "varo://pair?one");
  clock.advance(milliseconds(10'000));
  EXPECT_EQ(shown.url(), "varo://pair?two");
  EXPECT_EQ(reads, 3u);

  PairingShown notOurs("varo://pair?active", {});
  clock.advance(milliseconds(30'000));
  EXPECT_EQ(notOurs.url(), "varo://pair?active");
}

TEST(CopyButton, EachPressClearsTwoSecondsAfterItself) {
  kit::VirtualScheduler clock;
  kit::ScopedScheduler use(clock);
  CopyFeedback copy;
  copy.pressed();
  clock.advance(milliseconds(1000));
  copy.pressed();
  clock.advance(milliseconds(1000));
  EXPECT_FALSE(copy.copied());
  clock.advance(milliseconds(1000));
  EXPECT_FALSE(copy.copied());
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(ProjectFolders, PickerOnlyForTheClientsOwnServer) {
  const struct {
    bool started;
    const char* host;
    bool offered;
  } cases[] = {{true, "127.0.0.1", true},     {true, "localhost", true},   {true, "::1", true},
               {true, "192.168.1.20", false}, {false, "127.0.0.1", false}, {true, "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(folderPickerOffered(c.started, c.host), c.offered) << c.host << c.started;
  }
}

TEST(QrCode, ReadsBackWithADecoderOnWhite) {
  const QByteArray text = (kLink + "&expires=1999999999&relay=wss%3A%2F%2Frelay.example").toUtf8();
  auto image = qrImage(text, 4);
  ASSERT_TRUE(image.has_value());
  // The quiet zone is white: the corner and the first row.
  EXPECT_EQ(image->pixel(0, 0), qRgb(255, 255, 255));
  EXPECT_EQ(image->pixel(image->width() - 1, 15), qRgb(255, 255, 255));
  QrImageProvider provider;
  QSize size;
  const QImage viaProvider = provider.requestImage(QString::fromUtf8(QUrl::toPercentEncoding(text)),
                                                   &size, QSize(296, 296));
  EXPECT_LE(size.width(), 296);
  EXPECT_GT(size.width(), 148);
  QTemporaryDir dir;
  const QString file = dir.filePath("qr.png");
  ASSERT_TRUE(viaProvider.save(file));
  QProcess zbar;
  zbar.start("zbarimg", {"--raw", "-q", file});
  ASSERT_TRUE(zbar.waitForFinished(30'000));
  EXPECT_EQ(zbar.readAllStandardOutput().trimmed(), text);
}

} // namespace
} // namespace client::screens
