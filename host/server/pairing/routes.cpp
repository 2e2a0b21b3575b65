/*
 * Describes the pairing service to the route layer, unguarded because a device calls Pair before
 * it has a device token.
 */
#include "server/pairing/routes.h"

#include "server/proto/route.h"

namespace server::pairing {

proto::ServiceRoute routes(std::shared_ptr<const PairingServer> pairing) {
  proto::ServiceRoute r{
      .name = "varo.pairing.v1.PairingService", .guarded = false, .decode_limit = kPairDecodeLimit};
  r.methods = {proto::unary("Pair", std::move(pairing), &PairingServer::pair)};
  return r;
}

} // namespace server::pairing
