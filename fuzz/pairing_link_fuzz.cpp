// Fuzz target for the pairing link parser: a link that parses has a host, a port in range and a
// fingerprint to pin, and the URL it writes back parses as the same link (the connection history
// keeps that URL, so any drift would send a later connection somewhere else).
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "client/core/pairing_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using client::core::PairingLink;
  const auto link = PairingLink::parse(
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  if (!link) {
    return 0;
  }
  if (link->host.isEmpty() || link->fingerprint.isEmpty() || link->token.isEmpty() ||
      link->port < 1 || link->port > 65535)
    std::abort();
  const auto again = PairingLink::parse(link->toUrl());
  if (!again || !(*again == *link))
    std::abort();
  return 0;
}
