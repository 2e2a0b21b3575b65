// An agent child process: started with three pipes in a process group of its own, ended by closing
// its input, then SIGTERM, then SIGKILL of the whole group, and reaped by its own pid.
//
//   auto child = ChildProcess::spawn({.command = "node", .args = {"agent.mjs"}});
//   int to_child = child->take_stdin();     // the caller owns the descriptors it takes
//   co_await child->shutdown();             // never leaves a process or a zombie behind
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/protocol/json_rpc.h"
#include "rt/runtime.h"

namespace acp::protocol {

struct ProcessSpec {
  std::string command; // a path, or a bare name looked up in PATH
  std::vector<std::string> args;
  // Added to (or replacing in) the inherited environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
};

// How a child ended: an exit code or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  [[nodiscard]] std::string to_string() const; // "exit code 3", "signal 9"
  bool operator==(const ExitStatus&) const = default;
};

struct ShutdownTimings {
  std::chrono::milliseconds after_close = std::chrono::milliseconds(1500); // before SIGTERM
  std::chrono::milliseconds after_term = std::chrono::milliseconds(1500);  // before SIGKILL
};

class ChildProcess {
public:
  // Fails with an internal error naming the command when it cannot be started (not found, not
  // executable, ...); nothing is left running then.
  [[nodiscard]] static Result<ChildProcess> spawn(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed with its group and reaped (without waiting on the caller).
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Each descriptor can be taken once (-1 afterwards); the taker closes it.
  [[nodiscard]] int take_stdin() { return std::exchange(stdin_fd_, -1); }
  [[nodiscard]] int take_stdout() { return std::exchange(stdout_fd_, -1); }
  [[nodiscard]] int take_stderr() { return std::exchange(stderr_fd_, -1); }
  void close_stdin();

  // Reaps the child if it has ended; never blocks.
  std::optional<ExitStatus> try_wait();
  // Sends a signal to the child's whole process group (nothing once reaped).
  void signal_group(int sig);
  // Closes stdin (if still held), waits for the child to end, then SIGTERM and SIGKILL to the group
  // at the given steps. Returns how it ended. Safe to call again (returns the known status).
  rt::Task<ExitStatus> shutdown(ShutdownTimings timings = {});
  // Waits for the child to end by itself.
  rt::Task<ExitStatus> wait();

private:
  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

} // namespace acp::protocol
