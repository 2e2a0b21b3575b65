// The served binary for end-to-end tests: `varo-cli serve` in demo mode on a data folder of the
// test's choosing, its ready line, a grpc++ channel pinned to the fingerprint of its pairing URL,
// and a paired device token.
//
//   cli::test::Served server(tmp.path());
//   auto token = server.pair();
//   auto sessions = varo::session::v1::SessionService::NewStub(server.channel());
//   sessions->ListSessions(cli::test::context(token).get(), {}, &listed);
#pragma once

#include "text.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "varo/session/v1/session.pb.h"

namespace cli::test {

struct ServeOptions {
  // Added to (or replacing in) the environment the server starts with.
  std::map<std::string, std::string> env;
  // Runs the server under this user and group instead of ours (needs the privilege to switch).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // The binary to run instead of the one under test (a copy another user can reach).
  std::optional<std::filesystem::path> binary;
  // The most address space the server may take (RLIMIT_AS): a server that grows without bound
  // then fails the test instead of taking the machine down. None under AddressSanitizer, whose
  // shadow memory alone is larger than any such limit.
  std::optional<std::size_t> address_space_limit;
  // A cgroup's process list the server joins before it runs (see MemoryCgroup): the kernel's
  // bound on all it and its agents are charged with, which holds under AddressSanitizer too.
  std::optional<std::filesystem::path> cgroup_procs;
};

// An agent of the test's own beside the demo agent's absence: `binary` run with the script
// `script` (the scripted test agent and its JSON), listed as `id` in the registry index cached in
// `root`/data and installed there as that agent's binary. Returns the environment that starts the
// server on that index outside demo mode, its registry refresh kept on loopback.
[[nodiscard]] std::map<std::string, std::string> offer_agent(const std::filesystem::path& root,
                                                             const std::string& id,
                                                             const std::filesystem::path& binary,
                                                             const nlohmann::json& script);

// A size field of /proc/PID/status ("VmRSS", "VmHWM", ...) in bytes; none once the process is
// gone.
[[nodiscard]] std::optional<std::size_t> process_status_bytes(pid_t pid, const std::string& field);

// One `varo-cli serve --port 0 --ready-json` with VARO_HOME at `root`/data, HOME at `root` (or
// `root`/home when running as another user), SHELL /bin/sh and VARO_DEMO=1. Standard error goes
// to `root`/serve.err (appended, so restarts keep the earlier output).
class Served {
public:
  explicit Served(const std::filesystem::path& root, ServeOptions options = {});
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // The ready line, or null when the server printed none.
  [[nodiscard]] const nlohmann::json& ready() const { return ready_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::filesystem::path& data() const { return data_; }
  [[nodiscard]] std::shared_ptr<grpc::Channel> channel(grpc::ChannelArguments args = {}) const;

  // Pairs a device with the token of the pairing URL; its device token, empty on failure.
  [[nodiscard]] std::string pair(const std::string& device_name = "e2e") const;

  // Ends the server with `signal` and reaps it.
  void stop(int signal);

  // The server's wait status once it has ended by itself (reaped then), none while it runs.
  [[nodiscard]] std::optional<int> ended();

private:
  std::filesystem::path data_;
  pid_t pid_ = -1;
  std::optional<int> ended_;
  nlohmann::json ready_;
};

// A channel pinned to the fingerprint of `ready`'s pairing URL; `data` is the server's VARO_HOME.
[[nodiscard]] std::shared_ptr<grpc::Channel> pinned_channel(const nlohmann::json& ready,
                                                            const std::filesystem::path& data,
                                                            grpc::ChannelArguments args = {});

// Pairs a device with the pairing URL's token: its device token and the call's status.
[[nodiscard]] std::pair<std::string, grpc::Status>
pair(const std::shared_ptr<grpc::Channel>& channel, const nlohmann::json& ready,
     const std::string& device_name);

// A call context with a generous deadline (a safety net, not a speed check) and the device token.
[[nodiscard]] std::unique_ptr<grpc::ClientContext>
context(const std::string& token = {},
        std::chrono::system_clock::duration patience = std::chrono::seconds(60));

// A process of the process tree, told apart from a later one with the same pid by its start time.
struct ProcessInfo {
  pid_t pid = -1;
  unsigned long long start_time = 0;
  std::string command_line; // arguments joined with spaces
};

// Every descendant of `root` alive now.
[[nodiscard]] std::vector<ProcessInfo> descendants(pid_t root);
// True when the process has ended (gone, replaced by another with its pid, or a zombie); reaps it
// when it is our child.
[[nodiscard]] bool ended(const ProcessInfo& process);

// The text parts of a message, joined.
inline std::string text_of(const varo::session::v1::Message& message) {
  std::string text;
  for (const auto& part : message.parts())
    if (part.has_content())
      text += part.content().text().text();
  return text;
}

} // namespace cli::test
