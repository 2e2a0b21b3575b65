// The route list of varo.pairing.v1.PairingService, the one service a call reaches without a
// device token.
//
//   auto route = server::pairing::routes(std::make_shared<const PairingServer>(root.pairing()));
#pragma once

#include <memory>

#include "server/pairing/pairing_server.h"
#include "server/proto/frame.h"

namespace server::pairing {

[[nodiscard]] proto::ServiceRoute routes(std::shared_ptr<const PairingServer> pairing);

} // namespace server::pairing
