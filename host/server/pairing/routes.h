// The route list of varo.pairing.v1.PairingService, the one service a call reaches without a
// device token.
//
//   auto route = server::pairing::routes(std::make_shared<const PairingServer>(root.pairing()));
#pragma once

#include <cstddef>
#include <memory>

#include "server/pairing/pairing_server.h"
#include "server/proto/frame.h"

namespace server::pairing {

// The largest pairing request taken. A request is a pairing token (64 characters) and a device
// name of at most kMaxDeviceNameBytes, a few hundred bytes in all; a call reserves this much of
// what strangers may have on their way in, so a small limit leaves room for many at once.
inline constexpr std::size_t kPairDecodeLimit = 1024;
static_assert(kPairDecodeLimit > kMaxDeviceNameBytes + 64 + 16);

[[nodiscard]] proto::ServiceRoute routes(std::shared_ptr<const PairingServer> pairing);

} // namespace server::pairing
