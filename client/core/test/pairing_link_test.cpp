#include <gtest/gtest.h>

#include "client/core/grpc_channel.h"
#include "client/core/pairing_link.h"
#include "client/core/test/qt_app.h"
#include "client/core/test/test_cert.h"

namespace client::core {
namespace {

const QString kFp = QStringLiteral("ab12cd");

TEST(PairingLink, MalformedLinksGiveTheTextsTheScreensShow) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"https://pair?host=h&port=1", "Expected a varo://pair URL."},
      {"varo://other?host=h&port=1", "Expected a varo://pair URL."},
      {"varo://pair?host=h&authority=a&fingerprint=f&token=t", "Pairing URL is missing port."},
      {"varo://pair?port=x&host=h", "Pairing URL contains an invalid port."},
      {"varo://pair?port=0&host=h", "Pairing URL contains an invalid port."},
      {"varo://pair?port=65536&host=h", "Pairing URL contains an invalid port."},
      // The port is checked before the host, the host before the token.
      {"varo://pair?token=t", "Pairing URL is missing port."},
      {"varo://pair?port=1&token=t", "Pairing URL is missing host."},
      {"varo://pair?port=1&host=%20&authority=a&fingerprint=f&token=t",
       "Pairing URL is missing host."},
      {"varo://pair?port=1&host=h&fingerprint=f&token=t", "Pairing URL is missing authority."},
      {"varo://pair?port=1&host=h&authority=a&token=t", "Pairing URL is missing fingerprint."},
      {"varo://pair?port=1&host=h&authority=a&fingerprint=f", "Pairing URL is missing token."},
      {"varo://pair?port=1&host=h&authority=a&fingerprint=f&token=+",
       "Pairing URL is missing token."},
      // A fingerprint of separators only leaves nothing to pin.
      {"varo://pair?port=1&host=h&authority=a&fingerprint=::&token=t",
       "Pairing URL is missing fingerprint."},
      {"varo://pair?port=1&host=h&authority=a&fingerprint=%3A%20%3A&token=t",
       "Pairing URL is missing fingerprint."},
  };
  for (const auto& c : cases) {
    auto link = PairingLink::parse(QString::fromLatin1(c.url));
    ASSERT_FALSE(link) << c.url;
    EXPECT_EQ(link.error().kind(), CoreError::Kind::Format) << c.url;
    EXPECT_EQ(link.error().text().toStdString(), c.text) << c.url;
  }
}

TEST(PairingLink, ReadsEveryFieldAndWritesItBack) {
  auto link = PairingLink::parse(
      QStringLiteral("  VARO://PAIR?host=10.0.0.2&port=50051&authority=varo.local"
                     "&fingerprint=AB:12%20CD&token=tok%2Bx&expires=1700000000"
                     "&relay=%20wss://relay.test/base%20&host_id=h1  "));
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_EQ(link->host, "10.0.0.2");
  EXPECT_EQ(link->port, 50051);
  EXPECT_EQ(link->authority, "varo.local");
  EXPECT_EQ(link->fingerprint, kFp);
  EXPECT_EQ(link->token, "tok+x");
  ASSERT_TRUE(link->expires);
  EXPECT_EQ(link->expires->toSecsSinceEpoch(), 1700000000);
  EXPECT_EQ(link->relay, "wss://relay.test/base");
  EXPECT_EQ(link->hostId, "h1");

  auto again = PairingLink::parse(link->toUrl());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *link);
}

// Every value is written back as it was read, whatever characters its encoding holds (the host
// only as a host can be written).
TEST(PairingLink, WritingBackKeepsEveryValue) {
  const QString values[] = {
      QStringLiteral(":"),     QStringLiteral("[::1]"), QStringLiteral("a/b?c#d"),
      QStringLiteral("%1%2"),  QStringLiteral("x&y=z"), QStringLiteral("h\u00e9te"),
      QStringLiteral("a b+c"), QStringLiteral("%3A"),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.toStdString());
    PairingLink link{.host = QStringLiteral("[::1]"),
                     .port = 7,
                     .authority = v + QStringLiteral("-a"),
                     .fingerprint = QStringLiteral("ab12"),
                     .token = v + QStringLiteral("-t"),
                     .expires = QDateTime::fromSecsSinceEpoch(1700000000),
                     .relay = QStringLiteral("wss://r/") + v,
                     .hostId = v};
    auto again = PairingLink::parse(link.toUrl());
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, link) << link.toUrl().toStdString();
  }
}

// The host is what the connection dials and what the pairing dialog names as the server: a link
// whose host is anything but a host name or an IP address is refused before anyone sees it.
TEST(PairingLink, TheHostIsAHostNameOrAnAddress) {
  struct Case {
    const char* host; // as the link writes it, encoded
    bool good;
  };
  const Case cases[] = {
      {"studio.local", true},
      {"localhost", true},
      {"my-mac.example.", true}, // the root's trailing dot
      {"xn--bcher-kva.example", true},
      {"a1.b-2.c3", true},
      {"host.2024.example", true},
      {"192.168.1.20", true},
      {"0.0.0.0", true},
      {"%5B%3A%3A1%5D", true},           // [::1]
      {"%5Bfe80%3A%3A1%25en0%5D", true}, // [fe80::1%en0]
      {"fe80%3A%3A1%25en0", true},       // bare, as the server writes an IPv6 connect host
      {"%3A%3Affff%3A10.0.0.1", true},   // ::ffff:10.0.0.1
      {"%3Cimg+src%3D%22http%3A%2F%2F127.0.0.1%3A9%2Fx.png%22%3Etrusted.example", false},
      {"%3Cb%3Etrusted.example%3C%2Fb%3E", false},
      {"trusted.example%20evil", false},
      {"trusted%09example", false},
      {"trusted.example%0A", true}, // trimmed, as every value
      {"trusted%0D%0Aexample", false},
      {"trusted%00.example", false},
      {"trusted%1B%5D2%3Bx%07.example", false},
      {"user%40trusted.example", false},
      {"trusted.example%3A8443", false}, // the port has its own key
      {"%5B%3A%3A1%5D%3A8443", false},
      {"%5B%3A%3A1", false},
      {"%5B%5D", false},
      {"%5Btrusted.example%5D", false},
      {"%3A%3A%3A1", false},
      {"b%C3%BCcher.example", false}, // not in its ASCII form: a look-alike of another name
      {"trusted..example", false},
      {".trusted.example", false},
      {"trusted.example..", false},
      {"-trusted.example", false},
      {"trusted-.example", false},
      {"trusted_example.local", false},
      {"trusted.example%2Fpath", false},
      {"256.1.1.1", false},
      {"127.1", false},
      {"010.0.0.1", false},
      {"0x7f.1", false},
      {"1.2.3.4.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto link = PairingLink::parse(QStringLiteral("varo://pair?port=1&authority=a&fingerprint=f"
                                                  "&token=t&host=") +
                                   QString::fromLatin1(c.host));
    if (c.good) {
      ASSERT_TRUE(link) << link.error().to_string();
      auto again = PairingLink::parse(link->toUrl());
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(again->host, link->host);
    } else {
      ASSERT_FALSE(link) << link->host.toStdString();
      EXPECT_EQ(link.error().kind(), CoreError::Kind::Format);
      EXPECT_EQ(link.error().text(), "Pairing URL contains an invalid host.");
    }
  }
  // The server's placeholder where it found no address: the text says what to do about it.
  const auto placeholder =
      PairingLink::parse(QStringLiteral("varo://pair?port=1&authority=a&fingerprint=f&token=t"
                                        "&host=%3Cset+VARO_CONNECT_HOST%3E"));
  ASSERT_FALSE(placeholder);
  EXPECT_TRUE(placeholder.error().text().contains(QStringLiteral("no usable host")));
  EXPECT_TRUE(placeholder.error().text().contains(QStringLiteral("--connect-host")));
  const QString longest =
      QStringLiteral("%1.%1.%1.%2").arg(QString(63, u'a')).arg(QString(61, u'b')); // 253 characters
  EXPECT_TRUE(PairingLink::parse(QStringLiteral("varo://pair?port=1&authority=a&fingerprint=f"
                                                "&token=t&host=") +
                                 longest));
  EXPECT_FALSE(PairingLink::parse(QStringLiteral("varo://pair?port=1&authority=a&fingerprint=f"
                                                 "&token=t&host=") +
                                  longest + u'b'));
  EXPECT_FALSE(PairingLink::parse(QStringLiteral("varo://pair?port=1&authority=a&fingerprint=f"
                                                 "&token=t&host=") +
                                  QString(64, u'a') + QStringLiteral(".example")));
}

// White space that separators hid at an end of the fingerprint goes as the value's own ends do,
// so the link reads back from the URL it writes; white space inside stays.
TEST(PairingLink, FingerprintReadsBackAfterItsSeparatorsGo) {
  struct Case {
    const char* value;
    QString fingerprint;
  };
  const Case cases[] = {
      {"ab%0C%3A", QStringLiteral("ab")},
      {"%3A%09AB", QStringLiteral("ab")},
      {"%0B%20:ab:%20%0D", QStringLiteral("ab")},
      {"a%09:b", QStringLiteral("a\tb")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto link = PairingLink::parse(QStringLiteral("varo://pair?host=h&port=1&authority=a&token=t") +
                                   QStringLiteral("&fingerprint=") + QString::fromLatin1(c.value));
    ASSERT_TRUE(link) << link.error().to_string();
    EXPECT_EQ(link->fingerprint, c.fingerprint);
    auto again = PairingLink::parse(link->toUrl());
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, *link);
  }
  auto hidden = PairingLink::parse(
      QStringLiteral("varo://pair?host=h&port=1&authority=a&token=t&fingerprint=%3A%0C%3A"));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().text(), "Pairing URL is missing fingerprint.");
}

// The pin a pairing link carries: the server certificate's SHA-256, in lowercase hex. Read here,
// in a program that reports every leak, since the programs that make TLS connections cannot
// tell OpenSSL's own per-thread leftovers from ours.
TEST(PairingLink, TheFingerprintIsTheCertificatesDigestOrNone) {
  const auto one = test::makeTestCert();
  const auto other = test::makeTestCert();
  const auto pin = certificateFingerprint(one.certPem);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->size(), 64);
  EXPECT_EQ(*pin, pin->toLower());
  EXPECT_EQ(certificateFingerprint(one.certPem), pin) << "the same certificate, the same pin";
  EXPECT_NE(certificateFingerprint(other.certPem), pin);
  const std::string notCertificates[] = {"", "not a certificate", one.keyPem,
                                         one.certPem.substr(0, one.certPem.size() / 2)};
  for (const auto& pem : notCertificates) {
    EXPECT_FALSE(certificateFingerprint(pem)) << pem.substr(0, 40);
  }
}

TEST(PairingLink, BlankRelayMeansDirectAndBadExpiryMeansNone) {
  auto link = PairingLink::parse(QStringLiteral(
      "varo://pair?host=h&port=1&authority=a&fingerprint=f&token=t&relay=%20&host_id=&expires=x"));
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->relay);
  EXPECT_FALSE(link->hostId);
  EXPECT_FALSE(link->expires);
  EXPECT_FALSE(link->isExpired());
  const QString url = link->toUrl();
  EXPECT_FALSE(url.contains(QStringLiteral("relay")));
  EXPECT_FALSE(url.contains(QStringLiteral("host_id")));
  EXPECT_FALSE(ServerConnectionConfig::paired(*link, std::nullopt).hasRelay());
}

TEST(PairingLink, ExpiryAndFingerprintForms) {
  PairingLink link;
  const auto now = QDateTime::currentDateTime();
  link.expires = now.addSecs(-1);
  EXPECT_TRUE(link.isExpiredAt(now));
  link.expires = now.addSecs(60);
  EXPECT_FALSE(link.isExpiredAt(now));
  EXPECT_EQ(normalizeCertificateFingerprint(QStringLiteral("AB:CD ef\t01")), "abcdef\t01");
}

TEST(ServerConnectionConfig, RelayAndDeviceTokenTests) {
  ServerConnectionConfig c;
  c.relayUrl = QStringLiteral("ws://r");
  EXPECT_FALSE(c.hasRelay()); // a relay address without host id counts as none
  c.relayHostId = QStringLiteral("h");
  EXPECT_TRUE(c.hasRelay());
  c.deviceToken = QString();
  EXPECT_FALSE(c.hasDeviceToken());
  c.deviceToken = QStringLiteral("d");
  EXPECT_TRUE(c.hasDeviceToken());
}

// The server's device list shows this name: a Linux client must not call itself a Mac.
TEST(DeviceName, NamesThePlatformTheClientRunsOn) {
#if defined(Q_OS_LINUX)
  EXPECT_EQ(defaultDeviceName(), "Varo Linux");
#elif defined(Q_OS_MACOS)
  EXPECT_EQ(defaultDeviceName(), "Varo macOS");
#else
  EXPECT_TRUE(defaultDeviceName().startsWith("Varo "));
#endif
}

} // namespace
} // namespace client::core
