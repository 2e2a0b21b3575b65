// `varo-cli serve` in demo mode on loopback for tests that talk to the real server: the client
// core's served tests, the chat's and the screens' end-to-end tests and the desktop client's. The
// program using it defines VARO_CLI_PATH. With it, the steps those tests share: app services
// connected to the server, a session of the demo agent made there, and the agent's reply.
//
//   DemoServer server(root);
//   auto app = connectToDemo(server);             // null: the failure was reported
//   auto made = createDemoSession(*app);          // none: the failure was reported
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QString>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/core/connection_scope.h"
#include "client/core/pairing_link.h"
#include "client/core/test/memory_stores.h"

namespace client::core::test {

// `varo-cli serve` in demo mode over a data folder that outlives it, so a restart keeps the
// certificate and the paired devices.
class DemoServer {
public:
  // `chunkDelayMs`: the demo agent's pause between the words of its reply, so that a test can act
  // while a reply streams. `env` is set last: a test's own agent runs outside demo mode.
  DemoServer(const std::filesystem::path& root, int port = 0, int chunkDelayMs = 0,
             const std::map<std::string, std::string>& env = {}) {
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
      for (const auto& [name, value] : env) {
        ::setenv(name.c_str(), value.c_str(), 1);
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

// App services over in-memory stores, paired and connected with the server's link.
inline std::unique_ptr<AppServices> connectToDemo(const DemoServer& server,
                                                  ConnectionStore::Options storeOptions = {}) {
  const auto link = server.link();
  auto app = std::make_unique<AppServices>(std::make_shared<MemoryPrefs>(),
                                           std::make_shared<MemoryCredentials>(),
                                           GrpcChannel::Options{}, std::move(storeOptions));
  QCoro::waitFor(app->store().connect(link, link.toUrl()));
  if (!app->store().connected()) {
    ADD_FAILURE() << "not connected: " << app->store().errorText().toStdString();
    return nullptr;
  }
  return app;
}

// A session of the demo agent, made on the server through the service, or through the app's
// connection.
inline std::optional<varo::session::v1::Session> createDemoSession(SessionService& service) {
  auto created =
      QCoro::waitFor(service.createSession(QStringLiteral("varo-demo-agent"), {}, {}, {}));
  if (!created) {
    ADD_FAILURE() << "no demo session: " << created.error().to_string();
    return std::nullopt;
  }
  return *std::move(created);
}
inline std::optional<varo::session::v1::Session> createDemoSession(AppServices& app) {
  if (app.scope() == nullptr) {
    ADD_FAILURE() << "no demo session: not connected";
    return std::nullopt;
  }
  auto service = app.scope()->sessionService();
  if (!service) {
    ADD_FAILURE() << "no session service: " << service.error().to_string();
    return std::nullopt;
  }
  return createDemoSession(**service);
}

// What the demo agent answers: the prompt quoted, then its fixed tail.
inline std::string demoReply(const std::string& prompt) {
  return "Varo Demo Agent received: \"" + prompt +
         "\"\n\nThis is a deterministic ACP response for app review and onboarding. No LLM or "
         "external AI provider was called.";
}

} // namespace client::core::test
