// The served binary as its clients meet it: `varo-cli serve --ready-json` in demo mode on a
// temporary data folder, the ready line read from a pipe, a channel pinned to the fingerprint
// of the pairing URL, and pairing. Shared by the end-to-end tests and the benchmarks that go
// through the real server.
#pragma once

#include "server/proto/test/client.h"

#include <nlohmann/json.hpp>

#include <grpcpp/client_context.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "varo/pairing/v1/pairing.grpc.pb.h"

namespace cli::test {

// The value of one query parameter of the pairing URL.
inline std::string query_value(const std::string& url, const std::string& key) {
  const auto at = url.find(key + "=");
  if (at == std::string::npos)
    return {};
  const auto start = at + key.size() + 1;
  return url.substr(start, url.find('&', start) - start);
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A channel pinned to the fingerprint in `ready`'s pairing URL; `data` is the server's VARO_HOME.
inline std::shared_ptr<grpc::Channel> pinned_channel(const nlohmann::json& ready,
                                                     const std::filesystem::path& data,
                                                     grpc::ChannelArguments args = {}) {
  const std::string url = ready.value("pairing_url", "");
  return server::proto::test::pinned_channel(ready.value("port", 0),
                                             query_value(url, "fingerprint"),
                                             slurp(data / "tls" / "server.crt"), std::move(args));
}

inline std::unique_ptr<grpc::ClientContext>
call_context(const std::string& token = {},
             std::chrono::seconds deadline = std::chrono::seconds(60)) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  if (!token.empty())
    ctx->AddMetadata("authorization", "Bearer " + token);
  return ctx;
}

// Pairs with the pairing URL's token; the device token, or the failure's message.
inline std::pair<std::string, grpc::Status> pair(const std::shared_ptr<grpc::Channel>& channel,
                                                 const nlohmann::json& ready,
                                                 const std::string& device_name) {
  auto pairing = varo::pairing::v1::PairingService::NewStub(channel);
  varo::pairing::v1::PairRequest request;
  request.set_pairing_token(query_value(ready.value("pairing_url", ""), "token"));
  request.set_device_name(device_name);
  varo::pairing::v1::PairResponse paired;
  auto status = pairing->Pair(call_context().get(), request, &paired);
  return {paired.device_token(), status};
}

// `varo-cli serve` in demo mode, its data folder under `root`, stopped (SIGTERM) when destroyed.
// `env` adds variables ("NAME=value") to the server's environment.
class DemoServer {
public:
  DemoServer(const char* cli, const std::filesystem::path& root, std::vector<std::string> env = {})
      : data_(root / "data") {
    int out[2];
    if (::pipe(out) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const auto err = (root / "serve.err").string();
      std::FILE* f = std::fopen(err.c_str(), "w");
      if (f != nullptr)
        ::dup2(::fileno(f), 2);
      ::setenv("VARO_HOME", data_.c_str(), 1);
      ::setenv("HOME", root.c_str(), 1);
      ::setenv("SHELL", "/bin/sh", 1);
      ::setenv("VARO_DEMO", "1", 1);
      ::setenv("NO_COLOR", "1", 1);
      for (auto& kv : env)
        ::putenv(kv.data());
      ::execl(cli, cli, "serve", "--host", "127.0.0.1", "--port", "0", "--ready-json",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
      line.push_back(c);
    ::close(out[0]);
    if (!line.empty())
      ready_ = nlohmann::json::parse(line, nullptr, false);
  }
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;
  ~DemoServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const nlohmann::json& ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::shared_ptr<grpc::Channel> channel(grpc::ChannelArguments args = {}) const {
    return pinned_channel(ready_, data_, std::move(args));
  }

private:
  std::filesystem::path data_;
  pid_t pid_ = -1;
  nlohmann::json ready_;
};

} // namespace cli::test
