// The pairing URL "varo://pair?host=...&port=...&authority=...&fingerprint=...&token=..." as the
// client reads and writes it, and the record of everything needed to open one connection.
//
//   auto link = PairingLink::parse(text);   // Result<PairingLink>; error texts are shown as they
//   are auto config = ServerConnectionConfig::paired(*link, std::nullopt);
#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "client/core/errors.h"

namespace client::core {

// Colons and blanks removed, lower case; other characters (tabs too) stay.
[[nodiscard]] QString normalizeCertificateFingerprint(const QString& fingerprint);

// The device name sent when pairing.
[[nodiscard]] QString defaultDeviceName();

// The host a server puts in its pairing link where it found no address of its machine on the
// local network: no other device can use such a link.
inline const QString kConnectHostPlaceholder = QStringLiteral("<set VARO_CONNECT_HOST>");
// Whether the link's host is that placeholder.
[[nodiscard]] bool namesNoHost(const QString& pairingUrl);

struct PairingLink {
  QString host;
  int port = 0;
  QString authority;
  QString fingerprint; // normalised
  QString token;
  std::optional<QDateTime> expires;
  std::optional<QString> relay;  // never empty
  std::optional<QString> hostId; // never empty

  [[nodiscard]] static Result<PairingLink> parse(const QString& text);
  [[nodiscard]] QString toUrl() const;
  [[nodiscard]] bool isExpired() const;
  // The same check against a given time, for tests.
  [[nodiscard]] bool isExpiredAt(const QDateTime& now) const;

  friend bool operator==(const PairingLink&, const PairingLink&) = default;
};

struct ServerConnectionConfig {
  QString host;
  int port = 0;
  QString authority;
  QString certificateFingerprint;
  QString pairingToken;
  std::optional<QString> deviceToken;
  std::optional<QString> relayUrl;
  std::optional<QString> relayHostId;

  [[nodiscard]] static ServerConnectionConfig paired(const PairingLink& link,
                                                     std::optional<QString> deviceToken);
  [[nodiscard]] bool hasRelay() const;
  [[nodiscard]] bool hasDeviceToken() const;

  friend bool operator==(const ServerConnectionConfig&, const ServerConnectionConfig&) = default;
};

} // namespace client::core
