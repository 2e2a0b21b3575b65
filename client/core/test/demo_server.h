// `varo-cli serve` in demo mode on loopback for tests that talk to the real server: the client
// core's served tests and the desktop client's end-to-end test. The program using it defines
// VARO_CLI_PATH.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <QString>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/core/pairing_link.h"

namespace client::core::test {

// `varo-cli serve` in demo mode over a data folder that outlives it, so a restart keeps the
// certificate and the paired devices.
class DemoServer {
public:
  // `chunkDelayMs`: the demo agent's pause between the words of its reply, so that a test can act
  // while a reply streams.
  DemoServer(const std::filesystem::path& root, int port = 0, int chunkDelayMs = 0) {
    int out[2];
    if (::pipe(out) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const auto err = (root / "serve.err").string();
      if (std::FILE* f = std::fopen(err.c_str(), "a"); f != nullptr) {
        ::dup2(::fileno(f), 2);
      }
      const auto data = (root / "data").string();
      const auto portText = std::to_string(port);
      ::setenv("VARO_HOME", data.c_str(), 1);
      ::setenv("HOME", root.c_str(), 1);
      ::setenv("SHELL", "/bin/sh", 1);
      ::setenv("VARO_DEMO", "1", 1);
      ::setenv("NO_COLOR", "1", 1);
      if (chunkDelayMs > 0) {
        ::setenv("VARO_DEMO_CHUNK_DELAY_MS", std::to_string(chunkDelayMs).c_str(), 1);
      }
      ::execl(VARO_CLI_PATH, VARO_CLI_PATH, "serve", "--host", "127.0.0.1", "--port",
              portText.c_str(), "--ready-json", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    ::close(out[0]);
    if (!line.empty()) {
      ready_ = nlohmann::json::parse(line, nullptr, false);
    }
  }
  ~DemoServer() { stop(); }
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  [[nodiscard]] bool ready() const { return ready_.is_object(); }
  [[nodiscard]] int port() const { return ready_.value("port", 0); }
  [[nodiscard]] QString pairingUrl() const {
    return ready_.is_object() ? QString::fromStdString(ready_.value("pairing_url", "")) : QString();
  }
  [[nodiscard]] PairingLink link() const {
    auto link = PairingLink::parse(QString::fromStdString(ready_.value("pairing_url", "")));
    EXPECT_TRUE(link) << (link ? "" : link.error().to_string());
    return link ? *link : PairingLink{};
  }

private:
  pid_t pid_ = -1;
  nlohmann::json ready_;
};

} // namespace client::core::test
