// Keeps a usable pairing URL published while the server runs: once a minute (the first check at
// once) a token that expires before the next check is replaced, the new URL and its QR code are
// shown on the console, and server.json is rewritten from the start-up record with the new URL.
//
//   server::startup::spawn_pairing_rotation(ex, security.pairing(), status);   // runs until the
//   process ends
#pragma once

#include "rt/task.h"
#include "server/security/pairing_state.h"
#include "server/startup/status.h"

#include <chrono>
#include <memory>
#include <optional>

namespace server::startup {

inline constexpr std::chrono::seconds kPairingRotationPeriod{60};

// One check: rotates when the token has less than `period` of life left, then announces the new
// URL and rewrites the status file (when there is a record). True when it rotated.
bool rotate_pairing_once(security::PairingState& pairing, const std::optional<ServerStatus>& status,
                         std::chrono::seconds period = kPairingRotationPeriod);

// Starts the periodic task on `ex`; nobody awaits or stops it.
void spawn_pairing_rotation(const rt::Executor& ex, std::shared_ptr<security::PairingState> pairing,
                            std::optional<ServerStatus> status,
                            std::chrono::milliseconds period = kPairingRotationPeriod);

} // namespace server::startup
