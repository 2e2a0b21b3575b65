// What ends a serving server: SIGTERM, SIGINT (Ctrl-C), or the end of the process named by
// --parent-pid (a desktop client that started the server as its sidecar).
//
//   co_await (serve() || server::startup::shutdown_signal(parent_pid));   // whichever ends first
//
// From the first call on, SIGTERM and SIGINT never end the process by themselves again: one that
// arrives while the server shuts down is absorbed.
#pragma once

#include "rt/task.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace server::startup {

// Takes SIGTERM and SIGINT over for the rest of the process (idempotent). Called before the
// server announces itself, so a signal sent as soon as the ready line is read is kept for
// shutdown_signal rather than ending the process on the spot.
void install_shutdown_signals();
// Completes once the first cause has occurred and been logged.
rt::Task<void> shutdown_signal(std::optional<std::uint32_t> parent_pid);

// Completes when the parent is gone; never without a pid. Watches a pidfd where the kernel has
// them, else checks every `interval` (the first check at once).
rt::Task<void> wait_for_parent_exit(std::optional<std::uint32_t> parent_pid,
                                    std::chrono::milliseconds interval = std::chrono::seconds(2));

// Whether a process with this id exists and may be signalled by this user (kill with signal 0).
[[nodiscard]] bool process_exists(std::uint32_t pid);

// The largest process id the kernel hands out (/proc/sys/kernel/pid_max).
[[nodiscard]] std::uint32_t max_pid();

} // namespace server::startup
