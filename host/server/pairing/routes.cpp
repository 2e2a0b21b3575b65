#include "server/pairing/routes.h"

#include "server/proto/route.h"

namespace server::pairing {

namespace {

using varo::pairing::v1::PairRequest;

rt::Task<proto::Outcome> pair(std::shared_ptr<const PairingServer> pairing, proto::Decoded req) {
  auto typed = std::static_pointer_cast<PairRequest>(std::move(req));
  auto reply = co_await pairing->pair(std::move(*typed));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return proto::Outcome(proto::detail::encode(*reply));
}

} // namespace

proto::ServiceRoute routes(std::shared_ptr<const PairingServer> pairing) {
  proto::ServiceRoute r{.name = "varo.pairing.v1.PairingService", .guarded = false};
  proto::Method m{.name = "Pair", .kind = proto::Kind::Unary};
  m.decode = &proto::detail::decode_as<PairRequest>;
  m.call = [pairing](proto::Decoded req, proto::CallInfo) { return pair(pairing, std::move(req)); };
  r.methods = {std::move(m)};
  return r;
}

} // namespace server::pairing
