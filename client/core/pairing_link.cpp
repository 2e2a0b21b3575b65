#include "client/core/pairing_link.h"

#include <algorithm>

#include <QHostAddress>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>

namespace client::core {

QString normalizeCertificateFingerprint(const QString& fingerprint) {
  QString out;
  out.reserve(fingerprint.size());
  for (QChar c : fingerprint) {
    if (c != u':' && c != u' ') {
      out.append(c);
    }
  }
  return out.toLower();
}

QString defaultDeviceName() {
  // The server lists paired devices by this name: it names the platform the client runs on.
#if defined(Q_OS_MACOS)
  return QStringLiteral("Varo macOS");
#elif defined(Q_OS_WIN)
  return QStringLiteral("Varo Windows");
#elif defined(Q_OS_LINUX)
  return QStringLiteral("Varo Linux");
#else
  return QStringLiteral("Varo %1").arg(QSysInfo::productType());
#endif
}

namespace {

// Form values: percent escapes decoded and "+" read as a blank.
std::optional<QString> formValue(const QUrlQuery& query, const QString& key) {
  if (!query.hasQueryItem(key)) {
    return std::nullopt;
  }
  QString raw = query.queryItemValue(key, QUrl::FullyEncoded);
  raw.replace(u'+', u' ');
  return QUrl::fromPercentEncoding(raw.toUtf8());
}

std::optional<QString> optionalTrimmed(const QUrlQuery& query, const QString& key) {
  auto v = formValue(query, key);
  if (!v) {
    return std::nullopt;
  }
  QString t = v->trimmed();
  if (t.isEmpty()) {
    return std::nullopt;
  }
  return t;
}

Result<QString> required(const QUrlQuery& query, const QString& key) {
  auto v = optionalTrimmed(query, key);
  if (!v) {
    return std::unexpected(
        CoreError::format(QStringLiteral("Pairing URL is missing %1.").arg(key)));
  }
  return *v;
}

QString encodeComponent(const QString& value) {
  return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

bool isAsciiDigit(QChar c) {
  return c >= u'0' && c <= u'9';
}

bool isAsciiAlnum(QChar c) {
  return isAsciiDigit(c) || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Dot-separated labels of letters, digits and inner hyphens (an internationalised name in its
// ASCII form), one trailing dot allowed. A name that ends in digits is an IPv4 address in four
// decimal parts without leading zeros: the resolver would read other forms (octal "010", "127.1")
// as an address other than the one the dialog shows.
bool isHostNameOrIpv4(QStringView host) {
  if (host.endsWith(u'.')) {
    host.chop(1);
  }
  if (host.isEmpty() || host.size() > 253) {
    return false;
  }
  const auto labels = host.split(u'.');
  const auto allDigits = [](QStringView label) {
    return std::all_of(label.begin(), label.end(), isAsciiDigit);
  };
  for (const auto label : labels) {
    if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-' ||
        !std::all_of(label.begin(), label.end(),
                     [](QChar c) { return isAsciiAlnum(c) || c == u'-'; })) {
      return false;
    }
  }
  if (!allDigits(labels.back())) {
    return true;
  }
  return labels.size() == 4 && std::all_of(labels.begin(), labels.end(), [&](QStringView part) {
           return allDigits(part) && part.size() <= 3 &&
                  (part.size() == 1 || part.front() != u'0') && part.toInt() <= 255;
         });
}

// An IPv6 address, with a zone when it is link-local.
bool isIpv6(QStringView text) {
  for (QChar c : text) {
    if (!isAsciiAlnum(c) && c != u':' && c != u'.' && c != u'%' && c != u'-' && c != u'_') {
      return false;
    }
  }
  const QHostAddress address(text.toString());
  return address.protocol() == QAbstractSocket::IPv6Protocol;
}

// The host a connection is made to and the dialog names: a host name or an IP address, IPv6 bare
// or in brackets. A port belongs in its own key: the channel adds it to the host.
bool isHostNameOrAddress(QStringView host) {
  if (host.startsWith(u'[')) {
    return host.size() > 2 && host.endsWith(u']') && isIpv6(host.sliced(1, host.size() - 2));
  }
  if (host.contains(u':')) {
    return isIpv6(host);
  }
  return isHostNameOrIpv4(host);
}

} // namespace

bool namesNoHost(const QString& pairingUrl) {
  const auto host = formValue(QUrlQuery(QUrl(pairingUrl.trimmed())), QStringLiteral("host"));
  return host && host->trimmed() == kConnectHostPlaceholder;
}

Result<PairingLink> PairingLink::parse(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid()) {
    return std::unexpected(CoreError::format(url.errorString()));
  }
  if (url.scheme().toLower() != u"varo" || url.host().toLower() != u"pair") {
    return std::unexpected(CoreError::format(QStringLiteral("Expected a varo://pair URL.")));
  }
  const QUrlQuery query(url);
  PairingLink link;

  auto port = required(query, QStringLiteral("port"));
  if (!port) {
    return std::unexpected(port.error());
  }
  bool ok = false;
  const int p = port->toInt(&ok);
  if (!ok || p < 1 || p > 65535) {
    return std::unexpected(
        CoreError::format(QStringLiteral("Pairing URL contains an invalid port.")));
  }
  link.port = p;

  if (auto expires = formValue(query, QStringLiteral("expires"))) {
    bool isInt = false;
    const qint64 seconds = expires->trimmed().toLongLong(&isInt);
    const QDateTime at = QDateTime::fromSecsSinceEpoch(seconds);
    // A time the calendar cannot hold counts as no expiry, as one that is not a number does.
    if (isInt && at.isValid() && at.toSecsSinceEpoch() == seconds) {
      link.expires = at;
    }
  }
  link.relay = optionalTrimmed(query, QStringLiteral("relay"));
  link.hostId = optionalTrimmed(query, QStringLiteral("host_id"));

  for (auto [key, field] :
       {std::pair{"host", &link.host}, std::pair{"authority", &link.authority},
        std::pair{"fingerprint", &link.fingerprint}, std::pair{"token", &link.token}}) {
    auto v = required(query, QString::fromLatin1(key));
    if (!v) {
      return std::unexpected(v.error());
    }
    *field = std::move(*v);
  }
  // The server's placeholder where it found no address of this machine to name.
  if (link.host == kConnectHostPlaceholder) {
    return std::unexpected(CoreError::format(QStringLiteral(
        "This pairing URL has no usable host: the server found no network address to put in it. "
        "Start the server with --connect-host set to an address this device can reach (or "
        "VARO_CONNECT_HOST), then use the URL it prints.")));
  }
  if (!isHostNameOrAddress(link.host)) {
    return std::unexpected(
        CoreError::format(QStringLiteral("Pairing URL contains an invalid host.")));
  }
  // Trimmed again: separators may have hidden white space at an end (":\f"), which a reading of
  // the written URL would trim, so the link would not read back as itself.
  link.fingerprint = normalizeCertificateFingerprint(link.fingerprint).trimmed();
  if (link.fingerprint.isEmpty()) {
    // Separators only: nothing to pin.
    return std::unexpected(
        CoreError::format(QStringLiteral("Pairing URL is missing fingerprint.")));
  }
  return link;
}

QString PairingLink::toUrl() const {
  // Concatenated, never through QString::arg: the encoded values hold "%3A" and the like, which
  // a later arg() would take for its own placeholders.
  QString q = QStringLiteral("host=") + encodeComponent(host) + QStringLiteral("&port=") +
              QString::number(port) + QStringLiteral("&authority=") + encodeComponent(authority) +
              QStringLiteral("&fingerprint=") + encodeComponent(fingerprint) +
              QStringLiteral("&token=") + encodeComponent(token);
  if (expires) {
    q += QStringLiteral("&expires=") + QString::number(expires->toSecsSinceEpoch());
  }
  if (relay) {
    q += QStringLiteral("&relay=") + encodeComponent(*relay);
  }
  if (hostId) {
    q += QStringLiteral("&host_id=") + encodeComponent(*hostId);
  }
  return QStringLiteral("varo://pair?") + q;
}

bool PairingLink::isExpired() const {
  return isExpiredAt(QDateTime::currentDateTime());
}

bool PairingLink::isExpiredAt(const QDateTime& now) const {
  return expires && *expires < now;
}

ServerConnectionConfig ServerConnectionConfig::paired(const PairingLink& link,
                                                      std::optional<QString> deviceToken) {
  return {
      .host = link.host,
      .port = link.port,
      .authority = link.authority,
      .certificateFingerprint = link.fingerprint,
      .pairingToken = link.token,
      .deviceToken = std::move(deviceToken),
      .relayUrl = link.relay,
      .relayHostId = link.hostId,
  };
}

bool ServerConnectionConfig::hasRelay() const {
  return relayUrl && !relayUrl->isEmpty() && relayHostId && !relayHostId->isEmpty();
}

bool ServerConnectionConfig::hasDeviceToken() const {
  return deviceToken && !deviceToken->isEmpty();
}

} // namespace client::core
