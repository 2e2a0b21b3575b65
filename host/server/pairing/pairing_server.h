// The pairing service: Pair turns the pairing token of the pairing URL into a device token.
// The only service reachable without a device token.
//
//   server::pairing::PairingServer pairing(state);
//   auto r = co_await pairing.pair(request);  // expected<PairResponse, grpc::Status>
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include <grpcpp/support/status.h>

#include "rt/task.h"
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

  // Refuses a device name longer than kMaxDeviceNameBytes (status 3) before anything else, then
  // an empty pairing token (status 3). Runs on the blocking pool of the awaiting task's runtime,
  // since a new device token is written to its file before the answer.
  [[nodiscard]] rt::Task<std::expected<varo::pairing::v1::PairResponse, grpc::Status>>
  pair(varo::pairing::v1::PairRequest request) const;

private:
  std::shared_ptr<security::PairingState> state_;
  std::shared_ptr<LogThrottle> refusals_; // shared by the copies, on the pairing state's clock
};

} // namespace server::pairing
