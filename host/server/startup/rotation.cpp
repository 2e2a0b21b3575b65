/*
 * Checks the pairing token at a fixed period and republishes its URL whenever it was replaced.
 * spawn_pairing_rotation moves its arguments into the rotation_loop coroutine, which keeps them
 * for as long as it runs and calls rotate_pairing_once on each tick. The pairing state is shared
 * with the caller, while the status record is the loop's own copy.
 */
#include "server/startup/rotation.h"

#include "log/log.h"
#include "rt/runtime.h"
#include "server/startup/banner.h"
#include "server/startup/log_target.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server::startup {

namespace {

rt::Task<void> rotation_loop(std::shared_ptr<security::PairingState> pairing,
                             std::optional<ServerStatus> status, std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await rt::this_executor);
  auto next = std::chrono::steady_clock::now();
  // Rounded up so the margin is not shorter than the gap between checks: 1500 ms gives 2 s, while
  // truncating to 1 s would let a token with 1.2 s left lapse before the next check.
  const auto margin = std::chrono::ceil<std::chrono::seconds>(period);
  for (;;) {
    rotate_pairing_once(*pairing, status, margin);
    // Ticks missed while the task could not run fire back to back.
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

} // namespace

bool rotate_pairing_once(security::PairingState& pairing, const std::optional<ServerStatus>& status,
                         std::chrono::seconds period) {
  // Rotating only once the token has expired would publish an expired URL for up to a period.
  auto url = pairing.rotate_if_expired(period);
  if (!url) {
    return false;
  }
  LOG_CONSOLE_INFO(kTarget, "new pairing URL available", {{"pair_url", *url}});
  for (const auto& line : pair_url_qr_lines(*url)) {
    LOG_CONSOLE_INFO(kTarget, line);
  }
  if (status) {
    // The start-up record itself stays unchanged; pid, host and start time carry over into each
    // rewrite.
    ServerStatus next = *status;
    next.pairing_url = *url;
    next.pair_expires_at = unix_seconds(pairing.pair_expires_at());
    // A failed write is only logged, and the result is still true because the token has already
    // been replaced.
    if (auto r = write_server_status(next); !r) {
      LOG_WARN(kTarget, "failed to refresh server status after rotation",
               {{"error", logging::display(r.error().to_string())}});
    }
  }
  return true;
}

void spawn_pairing_rotation(const rt::Executor& ex, std::shared_ptr<security::PairingState> pairing,
                            std::optional<ServerStatus> status, std::chrono::milliseconds period) {
  rt::spawn(ex, rotation_loop(std::move(pairing), std::move(status), period));
}

} // namespace server::startup
