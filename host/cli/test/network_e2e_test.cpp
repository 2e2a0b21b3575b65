// The served binary against clients that push: texts longer than a status message can carry,
// a flood of connections that never speak, and strangers holding pairing calls open.
#include "served.h"
#include "test_support/eventually.h"
#include "test_support/raw_socket.h"
#include "test_support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/proto/frame.h"
#include "varo/pairing/v1/pairing.grpc.pb.h"
#include "varo/registry/v1/registry.grpc.pb.h"
#include "varo/session/v1/session.grpc.pb.h"
#include "varo/workspace/v1/workspace.grpc.pb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

namespace pp = varo::pairing::v1;
namespace rg = varo::registry::v1;
namespace sv = varo::session::v1;
namespace ws = varo::workspace::v1;

using cli::test::context;
using test_support::closed_by_peer;
using test_support::connect_loopback;
using test_support::eventually;

// One unary call of `stub` with `request`, its reply dropped.
template <class Stub, class Request, class Reply>
std::function<grpc::Status(grpc::ClientContext*)>
unary(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
      const Request& request) {
  return [&stub, method, &request](grpc::ClientContext* ctx) {
    Reply reply;
    return (stub.*method)(ctx, request, &reply);
  };
}

// A 100 kB id makes a status message too large for the reply's trailers unless the answer
// quotes only the start of it; the client would then wait out its deadline.
TEST(NetworkE2e, AnswersQuoteOnlyTheStartOfALongClientText) {
  test_support::TempDir tmp{"varo-net-quote"};
  cli::test::Served server(fs::canonical(tmp.path()));
  ASSERT_TRUE(server.ready().is_object());
  const auto token = server.pair();
  ASSERT_FALSE(token.empty());
  auto channel = server.channel();
  auto sessions = sv::SessionService::NewStub(channel);
  auto registry = rg::RegistryService::NewStub(channel);
  auto workspaces = ws::WorkspaceService::NewStub(channel);
  const std::string huge(100'000, 'x');

  // Each request carries the long text where the answer is likely to repeat it.
  sv::OpenSessionRequest open;
  open.set_session_id(huge);
  sv::SetModeRequest set_mode;
  set_mode.set_session_id(huge);
  set_mode.set_mode_id("default");
  sv::SetConfigOptionRequest set_option;
  set_option.set_session_id(huge);
  set_option.set_config_id("model");
  set_option.set_value("fast");
  sv::CancelPromptRequest cancel;
  cancel.set_session_id(huge);
  sv::GetSessionChangesRequest changes;
  changes.set_session_id(huge);
  sv::ListAuthMethodsRequest auth_methods;
  auth_methods.set_agent_id(huge);
  sv::KillTerminalRequest kill;
  kill.set_session_id(huge);
  rg::DeleteTerminalPresetRequest delete_preset;
  delete_preset.set_preset_id(huge);
  ws::ListWorktreesRequest worktrees;
  worktrees.set_workspace_path("/" + huge);

  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext*)> call;
  };
  const Case cases[] = {
      {"OpenSession", unary(*sessions, &sv::SessionService::Stub::OpenSession, open)},
      {"SetMode", unary(*sessions, &sv::SessionService::Stub::SetMode, set_mode)},
      {"SetConfigOption", unary(*sessions, &sv::SessionService::Stub::SetConfigOption, set_option)},
      {"CancelPrompt", unary(*sessions, &sv::SessionService::Stub::CancelPrompt, cancel)},
      {"GetSessionChanges",
       unary(*sessions, &sv::SessionService::Stub::GetSessionChanges, changes)},
      {"ListAuthMethods",
       unary(*sessions, &sv::SessionService::Stub::ListAuthMethods, auth_methods)},
      {"KillTerminal", unary(*sessions, &sv::SessionService::Stub::KillTerminal, kill)},
      {"DeleteTerminalPreset",
       unary(*registry, &rg::RegistryService::Stub::DeleteTerminalPreset, delete_preset)},
      {"ListWorktrees", unary(*workspaces, &ws::WorkspaceService::Stub::ListWorktrees, worktrees)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context(token, 20s);
    const auto status = c.call(ctx.get());
    EXPECT_NE(status.error_code(), grpc::StatusCode::OK);
    EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_LT(status.error_message().size(), 512U);
    // The start of the text, cut where the quote ends (an agent's error text that repeats the
    // id is quoted as a whole, so less of the id may show).
    EXPECT_NE(status.error_message().find(std::string(200, 'x') + "..."), std::string::npos)
        << status.error_message().substr(0, 300);
  }
}

// The cap on open connections is a setting; connections that never speak make room for those
// that do, and a paired client keeps its stream.
TEST(NetworkE2e, AFloodOfSilentConnectionsLeavesPairedClientsServed) {
  constexpr int kCap = 16;
  test_support::TempDir tmp{"varo-net-flood"};
  cli::test::Served server(fs::canonical(tmp.path()),
                           {.env = {{"VARO_MAX_CONNECTIONS", std::to_string(kCap)}}});
  ASSERT_TRUE(server.ready().is_object());
  const int port = server.ready().value("port", 0);
  const auto token = server.pair();
  ASSERT_FALSE(token.empty());
  auto channel = server.channel();
  auto devices = pp::DeviceService::NewStub(channel);
  auto watch_ctx = context(token);
  auto watch = devices->WatchDevices(watch_ctx.get(), {});
  pp::ListDevicesResponse list;
  ASSERT_TRUE(watch->Read(&list));

  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  // All but the cap's worth are closed by the server long before any handshake deadline.
  EXPECT_TRUE(eventually([&] {
    int closed = 0;
    for (int fd : flood) {
      closed += closed_by_peer(fd) ? 1 : 0;
    }
    return closed >= 300 - kCap;
  }));

  auto sessions = sv::SessionService::NewStub(server.channel());
  sv::ListSessionsResponse listed;
  auto status = sessions->ListSessions(context(token).get(), {}, &listed);
  EXPECT_TRUE(status.ok()) << status.error_message();
  // A second device coming online reaches the stream that was open all along.
  const auto second = server.pair("second");
  status = sessions->ListSessions(context(second).get(), {}, &listed);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(watch->Read(&list)) << "the paired client's stream was cut";

  for (int fd : flood) {
    ::close(fd);
  }
  watch_ctx->TryCancel();
  while (watch->Read(&list)) {
  }
  (void)watch->Finish();
}

// A stranger's pairing call over its own connection, as no grpc client sends one: the frame
// header declares `declared` bytes, which then come one every `every`, until the server ends the
// call or `stop` is set. The connection comes from `from`, a loopback address.
// `holding`, when given, counts the call from its second trickled byte (a call refused at once
// has ended by then) until it ends.
void trickle_pair(int port, std::uint32_t declared, std::chrono::milliseconds every,
                  const std::atomic<bool>& stop, const std::string& from = "127.0.0.1",
                  std::atomic<std::size_t>* holding = nullptr) {
  struct Feed {
    std::uint32_t declared;
    std::chrono::milliseconds every;
    const std::atomic<bool>* stop;
    std::atomic<std::size_t>* holding;
    bool header_sent = false;
    int bytes_sent = 0;
  } feed{declared, every, &stop, holding};
  auto read = +[](char* buffer, std::size_t size, std::size_t count, void* data) -> std::size_t {
    auto* f = static_cast<Feed*>(data);
    if (size * count < 5) {
      return CURL_READFUNC_ABORT;
    }
    if (!f->header_sent) {
      f->header_sent = true;
      buffer[0] = 0;
      for (int i = 0; i < 4; ++i) {
        buffer[1 + i] = static_cast<char>((f->declared >> (24 - 8 * i)) & 0xFF);
      }
      return 5;
    }
    std::this_thread::sleep_for(f->every);
    if (f->stop->load()) {
      return CURL_READFUNC_ABORT;
    }
    if (++f->bytes_sent == 2 && f->holding) {
      ++*f->holding;
    }
    buffer[0] = 'x';
    return 1;
  };
  auto ignore = +[](char*, std::size_t size, std::size_t count, void*) { return size * count; };
  CURL* curl = curl_easy_init();
  const std::string url =
      "https://127.0.0.1:" + std::to_string(port) + "/varo.pairing.v1.PairingService/Pair";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  const std::string source = "host!" + from;
  curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read);
  curl_easy_setopt(curl, CURLOPT_READDATA, &feed);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ignore);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/grpc");
  headers = curl_slist_append(headers, "te: trailers");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  (void)curl_easy_perform(curl);
  if (feed.bytes_sent >= 2 && holding) {
    --*holding;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

// Strangers that keep pairing calls open, a byte at a time, and open a new one whenever the
// server ends one, leave room for the person pairing: every real pairing in the meantime is
// served. Their calls take a pairing request's room each, not the room of the largest message
// any service takes.
TEST(NetworkE2e, StrangersHoldingPairingCallsOpenLeaveRoomToPair) {
  test_support::TempDir tmp{"varo-net-strangers"};
  cli::test::Served server(fs::canonical(tmp.path()));
  ASSERT_TRUE(server.ready().is_object());
  const int port = server.ready().value("port", 0);
  constexpr int kStrangerCalls = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> strangers;
  for (int i = 0; i < kStrangerCalls; ++i) {
    strangers.emplace_back([&] {
      while (!stop.load()) {
        ++opened;
        trickle_pair(port, 1024 * 1024, 100ms, stop);
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return opened.load() >= kStrangerCalls; }));
  // The strangers' calls are in once the server reads their first bytes; give them that time.
  std::this_thread::sleep_for(500ms);
  // Counted tries rather than the pairings that fit in some time, which a loaded machine makes
  // fewer of.
  constexpr int kTries = 10;
  int tries = 0;
  int paired = 0;
  int refused = 0;
  std::string last_refusal;
  // Past the server's 5 s limit for a stranger's request, so that the strangers reopen meanwhile.
  const auto until = std::chrono::steady_clock::now() + 6s;
  while (tries < kTries || std::chrono::steady_clock::now() < until) {
    ++tries;
    auto [token, status] = cli::test::pair(server.channel(), server.ready(), "person");
    if (status.ok()) {
      ++paired;
    } else {
      ++refused;
      last_refusal = status.error_message();
    }
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  for (auto& t : strangers) {
    t.join();
  }
  EXPECT_GT(opened.load(), kStrangerCalls) << "the strangers never reopened a call";
  EXPECT_EQ(refused, 0) << paired << " of " << tries << " paired; last refusal: " << last_refusal;
}

// Strangers on many addresses (one command each for IPv4), each address holding as many
// trickled pairing calls as its share of the room takes and reopening each one as the server ends
// it, together hold more than the room strangers have in all. The person pairing from another
// address still pairs at every try. The tries are counted, not the pairings that fit in some
// time, and a pairing is not timed: a room the strangers fill refuses at once, while a slow
// answer only says how busy the machine is (the pairing benchmark times them).
TEST(NetworkE2e, StrangersOnManyAddressesLeaveRoomToPair) {
  // What a pairing call reserves (the pairing service's request limit), and so how many one
  // address holds at most.
  constexpr std::size_t kPairRoom = 1024;
  constexpr std::size_t kCallsPerAddress =
      server::proto::kUnauthenticatedRequestBytesPerAddress / kPairRoom;
  constexpr std::size_t kRoomCalls = server::proto::kUnauthenticatedRequestBytes / kPairRoom;
  constexpr int kTries = 6;
  // A byte each half second holds a call as long as a faster trickle would (the server's limit
  // is on the whole request's time), for a tenth of the strangers' work.
  constexpr auto kTrickle = 500ms;
  for (const std::size_t addresses : {8, 12}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    ASSERT_GE(addresses * kCallsPerAddress, kRoomCalls) << "the strangers would not fill the room";
    test_support::TempDir tmp{"varo-net-addresses"};
    cli::test::Served server(fs::canonical(tmp.path()));
    ASSERT_TRUE(server.ready().is_object());
    const int port = server.ready().value("port", 0);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> opened{0};
    std::atomic<std::size_t> holding{0};
    std::atomic<std::size_t> held_to_the_end{0};
    std::vector<std::thread> strangers;
    const auto stop_strangers = [&] {
      stop = true;
      for (auto& t : strangers) {
        if (t.joinable()) {
          t.join();
        }
      }
    };
    const std::unique_ptr<void, std::function<void(void*)>> joined(
        &stop, [&](void*) { stop_strangers(); });
    for (std::size_t a = 0; a < addresses; ++a) {
      const std::string from = "127.0.0." + std::to_string(2 + a);
      for (std::size_t i = 0; i < kCallsPerAddress; ++i) {
        strangers.emplace_back([&, from] {
          while (!stop.load()) {
            ++opened;
            const auto began = std::chrono::steady_clock::now();
            trickle_pair(port, kPairRoom, kTrickle, stop, from, &holding);
            const auto lasted = std::chrono::steady_clock::now() - began;
            if (lasted >= 4s) {
              ++held_to_the_end;
            } else if (lasted < 1s) {
              // Refused at once: try again soon, without a flood of hand-shakes.
              std::this_thread::sleep_for(500ms);
            }
          }
        });
      }
    }
    // The tries start once the strangers' calls fill the room, however long their hand-shakes
    // take on this machine.
    ASSERT_TRUE(eventually([&] { return holding.load() >= kRoomCalls; }, 120s))
        << holding.load() << " of the " << kRoomCalls << " calls that fill the room";
    int tries = 0;
    int paired = 0;
    int refused = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    std::string last_refusal;
    // Past the server's 5 s limit for a stranger's request, so that the strangers reopen.
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (tries < kTries || std::chrono::steady_clock::now() < until) {
      ++tries;
      // A client pairing for the first time, on a connection of its own.
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      const auto began = std::chrono::steady_clock::now();
      auto [token, status] = cli::test::pair(server.channel(args), server.ready(), "person");
      slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
      if (status.ok()) {
        ++paired;
      } else {
        ++refused;
        last_refusal = status.error_message();
      }
      std::this_thread::sleep_for(200ms);
    }
    stop_strangers();
    EXPECT_GT(held_to_the_end.load(), 0U) << "no stranger held its call to the deadline";
    EXPECT_GT(opened.load(), strangers.size()) << "the strangers never reopened a call";
    EXPECT_EQ(refused, 0) << paired << " paired; last refusal: " << last_refusal;
    std::fprintf(stderr, "%zu addresses: %d of %d pairings refused, the slowest in %lld ms\n",
                 addresses, refused, tries,
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  }
}

} // namespace
