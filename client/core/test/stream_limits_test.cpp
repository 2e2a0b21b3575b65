// The client's limits against a loopback server that sends more than grpc's defaults allow: a
// reply past 4 MiB, a hostile reply announced past the limit, a stream that floods the client
// faster than the Qt side takes it, and a burst that must let the event loop run between its
// batches.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QTimer>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "client/core/grpc_channel.h"
#include "client/core/services.h"
#include "client/core/test/hostile_h2_server.h"
#include "client/core/test/qt_app.h"
#include "client/core/test/test_cert.h"

namespace client::core {
namespace {

using test::pumpUntil;

// A session service whose history and events are as large and as many as a test sets.
class LargeServer {
public:
  struct Sessions : spb::SessionService::Service {
    std::size_t historyBytes = 0; // of OpenSession's messages, at most 1 MiB of text each
    int events = 0;               // that SubscribeSession sends, then the end
    std::size_t eventBytes = 0;   // of each event's title
    std::atomic<int> written{0};

    grpc::Status OpenSession(grpc::ServerContext*, const spb::OpenSessionRequest* req,
                             spb::OpenSessionResponse* resp) override {
      resp->mutable_session()->set_id(req->session_id());
      for (std::size_t left = historyBytes; left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, 1 << 20);
        resp->add_messages()->add_parts()->mutable_content()->mutable_text()->set_text(
            std::string(n, 'h'));
        left -= n;
      }
      return grpc::Status::OK;
    }

    grpc::Status SubscribeSession(grpc::ServerContext*, const spb::SubscribeSessionRequest*,
                                  grpc::ServerWriter<spb::SessionEvent>* writer) override {
      spb::SessionEvent e;
      e.mutable_session_info_update()->set_title(std::string(eventBytes, 't'));
      for (int i = 1; i <= events; ++i) {
        e.set_seq(static_cast<std::uint64_t>(i));
        if (!writer->Write(e)) {
          break;
        }
        ++written;
      }
      return grpc::Status::OK;
    }
  };

  LargeServer() {
    const auto identity = test::makeTestCert();
    fingerprint_ = *certificateFingerprint(identity.certPem);
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({identity.keyPem, identity.certPem});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterService(&sessions);
    server_ = builder.BuildAndStart();
  }
  ~LargeServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  LargeServer(const LargeServer&) = delete;
  LargeServer& operator=(const LargeServer&) = delete;

  [[nodiscard]] ServerConnectionConfig config() const {
    ServerConnectionConfig c;
    c.host = QStringLiteral("127.0.0.1");
    c.port = port_;
    c.authority = QStringLiteral("varo.local");
    c.certificateFingerprint = fingerprint_;
    return c;
  }

  Sessions sessions;

private:
  QString fingerprint_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Stands between the client and the server and hands the server's bytes on only in bursts of
// `burst` (or once the server has been quiet for a moment): the client finds its socket's buffer
// full at every read, as when its reader fell behind the server.
class BurstRelay {
public:
  BurstRelay(int serverPort, std::size_t burst) : serverPort_(serverPort), burst_(burst) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] { accept(); });
  }
  ~BurstRelay() {
    stop_ = true;
    accepting_.join();
    for (auto& t : relays_) {
      t.join();
    }
    ::close(listener_);
  }
  BurstRelay(const BurstRelay&) = delete;
  BurstRelay& operator=(const BurstRelay&) = delete;

  [[nodiscard]] int port() const { return port_; }

private:
  void accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      const int client = ::accept(listener_, nullptr, nullptr);
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
      if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      relays_.emplace_back([this, client, server] { relay(client, server); });
    }
  }

  static bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void relay(int client, int server) {
    std::vector<char> held;
    std::vector<char> buf(1 << 20);
    bool open = true;
    while (open && !stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 20) == 0) {
        open = held.empty() || sendAll(client, held.data(), held.size());
        held.clear();
        continue;
      }
      if (fds[0].revents != 0) {
        const auto n = ::recv(client, buf.data(), buf.size(), 0);
        open = n > 0 && sendAll(server, buf.data(), static_cast<std::size_t>(n));
      }
      if (open && fds[1].revents != 0) {
        const auto n = ::recv(server, buf.data(), buf.size(), 0);
        open = n > 0;
        if (n > 0) {
          held.insert(held.end(), buf.data(), buf.data() + n);
        }
        if (!open || held.size() >= burst_) {
          open = sendAll(client, held.data(), held.size()) && open;
          held.clear();
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  int serverPort_;
  std::size_t burst_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::vector<std::thread> relays_;
};

struct StreamLimits : ::testing::Test {
  void SetUp() override { QCoro::waitFor(channel.connect(server.config())); }
  std::unique_ptr<SessionService> service() { return std::move(*SessionService::create(channel)); }

  LargeServer server;
  GrpcChannel channel;
};

// A session's whole history comes in one reply: the client takes one as large as the server may
// send, and refuses one past that.
TEST_F(StreamLimits, AReplyIsTakenUpToTheLimitTheServerSendsWithin) {
  struct Case {
    std::size_t historyBytes;
    bool opens;
  };
  const Case cases[] = {
      {1 << 20, true},
      {5 << 20, true}, // past grpc's default of 4 MiB
      {static_cast<std::size_t>(kMaxReplyBytes) - (1 << 20), true},
      {static_cast<std::size_t>(kMaxReplyBytes) + 1, false},
  };
  auto sessions = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.historyBytes);
    server.sessions.historyBytes = c.historyBytes;
    auto opened = QCoro::waitFor(sessions->openSession(QStringLiteral("s1")));
    ASSERT_EQ(opened.has_value(), c.opens) << (opened ? std::string() : opened.error().to_string());
    if (c.opens) {
      std::size_t bytes = 0;
      for (const auto& m : opened->messages) {
        bytes += m.parts(0).content().text().text().size();
      }
      EXPECT_EQ(bytes, c.historyBytes);
    } else {
      ASSERT_TRUE(opened.error().request());
      EXPECT_EQ(opened.error().request()->grpcError().code, 8); // resource exhausted
    }
  }

  // A reply just within the limit, on a channel of its own, after or beside what else may have
  // grown the transport's buffers: it opens whatever the channel went through.
  constexpr auto kLargest = static_cast<std::size_t>(kMaxReplyBytes) - (1 << 20);
  struct Condition {
    const char* name;
    bool relayed;                               // through a relay that sends in full buffers
    std::function<void(SessionService&)> first; // what the channel takes before the replies
    int together;                               // replies asked for at once
  };
  const Condition conditions[] = {
      {"after a 40 MiB burst", false,
       [&](SessionService& s) {
         server.sessions.events = 40;
         server.sessions.eventBytes = 1 << 20;
         auto burst = s.subscribeSession(QStringLiteral("burst"), 0);
         QObject context;
         bool ended = false;
         burst.listen(
             &context, [](const spb::SessionEvent&) {},
             [&](std::optional<GrpcRequestException>) { ended = true; });
         ASSERT_TRUE(pumpUntil([&] { return ended; }));
         EXPECT_EQ(server.sessions.written.load(), 40);
       },
       1},
      {"two at once", false, [](SessionService&) {}, 2},
      {"the reader held back until its socket buffer is full", true, [](SessionService&) {}, 2},
  };
  server.sessions.historyBytes = kLargest;
  for (const auto& c : conditions) {
    SCOPED_TRACE(c.name);
    server.sessions.written = 0;
    std::optional<BurstRelay> relay;
    ServerConnectionConfig config = server.config();
    if (c.relayed) {
      relay.emplace(config.port, 16U << 20);
      config.port = relay->port();
    }
    GrpcChannel own;
    QCoro::waitFor(own.connect(config));
    auto loads = std::move(*SessionService::create(own));
    c.first(*loads);
    std::vector<QCoro::Task<Result<OpenedSession>>> replies;
    for (int i = 0; i < c.together; ++i) {
      replies.push_back(loads->openSession(QStringLiteral("s%1").arg(i)));
    }
    for (auto& reply : replies) {
      auto opened = QCoro::waitFor(std::move(reply));
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      std::size_t bytes = 0;
      for (const auto& m : opened->messages) {
        bytes += m.parts(0).content().text().text().size();
      }
      EXPECT_EQ(bytes, kLargest);
    }
  }
}

// The largest buffer the kernel grows a TCP socket's (`tcp_rmem` or `tcp_wmem`) to.
std::uint64_t socket_buffer_max(const char* name) {
  std::ifstream in(std::string("/proc/sys/net/ipv4/") + name);
  std::uint64_t least = 0, initial = 0, most = 0;
  in >> least >> initial >> most;
  return most > 0 ? most : 8U << 20;
}

// A server that announces a reply past the limit and sends it as fast as the client lets it: the
// call fails as too large once the channel holds its bound, long before the announced gigabyte is
// in (before the bound, the client took all of it and only then refused it).
TEST(HostileReplies, AnOversizedReplyIsRefusedOnceTheChannelHoldsItsBound) {
  constexpr std::uint32_t kAnnounced = 1U << 30;
  // Past the channel's bound: what the two sockets may hold (the kernel's largest buffers, 32 MiB
  // for a receiving one on some machines) and the window the client had granted.
  const std::uint64_t mostTaken = kChannelBufferBytes + socket_buffer_max("tcp_rmem") +
                                  socket_buffer_max("tcp_wmem") + (16U << 20);
  ASSERT_LT(mostTaken, kAnnounced);
  const auto identity = test::makeTestCert();
  test::HostileH2Server server(identity.certPem, identity.keyPem, kAnnounced, kAnnounced);
  ServerConnectionConfig config;
  config.host = QStringLiteral("127.0.0.1");
  config.port = server.port();
  config.authority = QStringLiteral("varo.local");
  config.certificateFingerprint = *certificateFingerprint(identity.certPem);
  GrpcChannel channel;
  QCoro::waitFor(channel.connect(config));
  auto sessions = std::move(*SessionService::create(channel));
  // Only a failsafe: reaching it fails the call with another code.
  sessions->setOpenLimit(std::chrono::minutes(1));
  auto opened = QCoro::waitFor(sessions->openSession(QStringLiteral("s1")));
  ASSERT_FALSE(opened.has_value());
  ASSERT_TRUE(opened.error().request());
  EXPECT_EQ(opened.error().request()->grpcError().code, 8) << opened.error().to_string();
  EXPECT_LE(server.bodySent(), mostTaken);
  EXPECT_TRUE(pumpUntil([&] { return server.refused(); })) << "the call was not cancelled";
}

// A server that sends faster than the Qt side takes is held back: the client holds a bounded
// number of items and reads the next only once the Qt side has taken them; every item still
// arrives, in order.
TEST_F(StreamLimits, AFloodIsReadOnlyAsTheQtSideTakesIt) {
  // Far more than the transport buffers between the two, so the server cannot send it all ahead.
  server.sessions.events = 8000;
  server.sessions.eventBytes = 16 * 1024;
  auto sessions = service();
  auto stream = sessions->subscribeSession(QStringLiteral("flood"), 0);
  const auto state = stream.state();
  QObject context;
  std::vector<std::uint64_t> seqs;
  std::size_t mostHeld = 0;
  bool ended = false;
  stream.listen(
      &context,
      [&](const spb::SessionEvent& e) {
        seqs.push_back(e.seq());
        mostHeld = std::max(mostHeld, state->queued());
      },
      [&](std::optional<GrpcRequestException> failure) {
        EXPECT_FALSE(failure);
        ended = true;
      });
  // The Qt loop does not run: the client reads until it holds its share, then stops.
  ASSERT_TRUE(state->waitUntilPaused(std::chrono::seconds(60)));
  EXPECT_EQ(state->queued(), kStreamItemsHeld);
  EXPECT_LT(server.sessions.written.load(), server.sessions.events)
      << "the server was not held back";

  ASSERT_TRUE(pumpUntil([&] { return ended; }));
  EXPECT_EQ(seqs.size(), 8000U);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_LE(mostHeld, kStreamItemsHeld);
}

// A burst queued at once is handed over in batches, one event each: a timer started after it
// runs before the burst is through.
TEST(StreamBursts, ALongBurstLetsAQueuedTimerRun) {
  constexpr int kBurst = 1000;
  auto state = std::make_shared<detail::StreamState<int>>();
  for (int i = 0; i < kBurst; ++i) {
    state->push(i);
  }
  state->push(grpc::Status::OK);
  ResponseStream<int> stream(state);
  QObject context;
  int delivered = 0;
  bool ended = false;
  stream.listen(
      &context, [&](const int& i) { EXPECT_EQ(i, delivered++); },
      [&](std::optional<GrpcRequestException>) { ended = true; });
  std::optional<int> deliveredAtTimer;
  QTimer::singleShot(0, &context, [&] { deliveredAtTimer = delivered; });
  ASSERT_TRUE(pumpUntil([&] { return ended; }));
  EXPECT_EQ(delivered, kBurst);
  ASSERT_TRUE(deliveredAtTimer);
  EXPECT_LT(*deliveredAtTimer, kBurst) << "the timer waited for the whole burst";
}

} // namespace
} // namespace client::core
