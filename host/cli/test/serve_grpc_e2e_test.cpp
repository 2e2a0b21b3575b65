// The served binary over the wire: a client pinned to the fingerprint of the pairing URL pairs,
// then drives the demo agent through the session service with its device token.
#include "running.h"
#include "server/proto/test/client.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "varo/pairing/v1/pairing.grpc.pb.h"
#include "varo/session/v1/session.grpc.pb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

namespace pp = varo::pairing::v1;
namespace sv = varo::session::v1;
using varo::test::query_value;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `varo-cli serve` in demo mode with the ready line read from a pipe.
class DemoServer {
public:
  explicit DemoServer(const fs::path& root) : data_(root / "data") {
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
      ::execl(VARO_CLI_PATH, VARO_CLI_PATH, "serve", "--host", "127.0.0.1", "--port", "0",
              "--ready-json", static_cast<char*>(nullptr));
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
  ~DemoServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const nlohmann::json& ready() const { return ready_; }
  std::shared_ptr<grpc::Channel> channel() const {
    const std::string url = ready_.value("pairing_url", "");
    return server::proto::test::pinned_channel(ready_.value("port", 0),
                                               query_value(url, "fingerprint"),
                                               slurp(data_ / "tls" / "server.crt"));
  }

private:
  fs::path data_;
  pid_t pid_ = -1;
  nlohmann::json ready_;
};

std::unique_ptr<grpc::ClientContext> context(const std::string& token = {}) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + 60s);
  if (!token.empty())
    ctx->AddMetadata("authorization", "Bearer " + token);
  return ctx;
}

TEST(ServeGrpcE2e, PinnedClientPairsAndTalksToTheDemoAgent) {
  test_support::TempDir tmp{"varo-serve-grpc"};
  DemoServer server(fs::canonical(tmp.path()));
  ASSERT_TRUE(server.ready().is_object());
  ASSERT_TRUE(server.ready().value("demo", false));
  auto channel = server.channel();
  auto pairing = pp::PairingService::NewStub(channel);
  auto sessions = sv::SessionService::NewStub(channel);

  // Without a token the guarded service refuses.
  sv::ListSessionsResponse listed;
  EXPECT_EQ(sessions->ListSessions(context().get(), {}, &listed).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  pp::PairRequest pair;
  pair.set_pairing_token(query_value(server.ready().value("pairing_url", ""), "token"));
  pair.set_device_name("e2e");
  pp::PairResponse paired;
  auto status = pairing->Pair(context().get(), pair, &paired);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const auto token = paired.device_token();
  ASSERT_FALSE(token.empty());

  status = sessions->ListSessions(context(token).get(), {}, &listed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(listed.sessions_size(), 0);

  sv::CreateSessionRequest create;
  create.set_agent_id("varo-demo-agent");
  sv::CreateSessionResponse created;
  status = sessions->CreateSession(context(token).get(), create, &created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const auto id = created.session().id();
  ASSERT_FALSE(id.empty());

  sv::SendPromptRequest prompt;
  prompt.set_session_id(id);
  prompt.add_prompt()->mutable_text()->set_text("hello");
  auto ctx = context(token);
  auto stream = sessions->SendPrompt(ctx.get(), prompt);
  sv::PromptEvent event;
  int events = 0;
  bool done = false;
  while (stream->Read(&event)) {
    ++events;
    done = event.has_prompt_done();
  }
  status = stream->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_GT(events, 1);
  EXPECT_TRUE(done) << "the last event ends the turn";

  status = sessions->ListSessions(context(token).get(), {}, &listed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(listed.sessions_size(), 1);
  EXPECT_EQ(listed.sessions(0).id(), id);
}

} // namespace
