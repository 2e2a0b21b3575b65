// The pairing service: Pair turns the pairing token of the pairing URL into a device token.
// The only service reachable without a device token.
//
//   server::pairing::PairingServer pairing(state);
//   auto r = co_await pairing.pair(request);  // the response, or the refusal as a ServerError
#pragma once

#include <chrono>
#include <memory>

#include "server/error/reply.h"
#include "varo/pairing/v1/pairing.pb.h"

namespace server::security {
class PairingState;
}

namespace server::pairing {

// The longest device name Pair accepts; every name is stored and listed.
inline constexpr std::size_t kMaxDeviceNameBytes = 256;

// Refused pairings cost a stranger nothing to repeat: after the first, one refusal line per
// period is logged, with the number held back.
inline constexpr std::chrono::seconds kRefusalLogPeriod{60};

class LogThrottle;

class PairingServer {
public:
  explicit PairingServer(std::shared_ptr<security::PairingState> state);

  // Refuses a device name longer than kMaxDeviceNameBytes (InvalidArgument) before anything
  // else, then an empty pairing token (InvalidArgument); a pairing token that is not the current
  // one, or has expired, is Unauthenticated. Runs on the blocking pool of the awaiting task's
  // runtime, since a new device token is written to its file before the answer.
  [[nodiscard]] Reply<varo::pairing::v1::PairResponse>
  pair(varo::pairing::v1::PairRequest request) const;

private:
  std::shared_ptr<security::PairingState> state_;
  std::shared_ptr<LogThrottle> refusals_; // shared by the copies, on the pairing state's clock
};

} // namespace server::pairing
