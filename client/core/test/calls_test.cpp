// Calls as the wrappers make them, against an in-process TLS server where the exact statuses and
// timings are the point: response streams, the terminal attachment, deadlines, loss reports (one
// at a time, also from the connection-state watch) and the connection store's reconnect loop over
// a server that goes away and comes back.
#include <QEventLoop>
#include <QPromise>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "client/core/connection_scope.h"
#include "client/core/grpc_channel.h"
#include "client/core/services.h"
#include "client/core/test/collected.h"
#include "client/core/test/fake_server.h"
#include "client/core/test/memory_stores.h"
#include "client/core/test/qt_app.h"

namespace client::core {
namespace {

using namespace std::chrono_literals;
using test::collect;
using test::FakeServer;
using test::pumpUntil;

struct Calls : ::testing::Test {
  void SetUp() override {
    channel.setOnConnectionLost([this](GrpcRequestException e) -> QCoro::Task<void> {
      reports.push_back(e);
      co_return;
    });
    QCoro::waitFor(channel.connect(server->config()));
  }
  std::unique_ptr<SessionService> sessions() { return std::move(*SessionService::create(channel)); }

  std::unique_ptr<FakeServer> server = std::make_unique<FakeServer>();
  GrpcChannel channel;
  std::vector<GrpcRequestException> reports;
  QObject context;
};

TEST_F(Calls, StreamsDeliverItemsInOrderThenOneEnd) {
  struct Case {
    const char* session;
    std::vector<std::uint64_t> seqs;
    std::optional<int> code; // of the failure that ends the stream
    bool lost;
    QString text;
  };
  const Case cases[] = {
      {"ok", {11, 12, 13}, std::nullopt, false, {}},
      {"fail", {11, 12}, 5, false, QStringLiteral("gone")},
      {"lost", {11}, 14, true, QString::fromLatin1(kConnectionLostText)},
  };
  auto service = sessions();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    reports.clear();
    auto stream = service->subscribeSession(QString::fromLatin1(c.session), 10);
    auto got = collect(stream, &context);
    ASSERT_TRUE(pumpUntil([&] { return got->ends > 0; }));
    std::vector<std::uint64_t> seqs;
    for (const auto& e : got->items) {
      seqs.push_back(e.seq());
    }
    EXPECT_EQ(seqs, c.seqs);
    EXPECT_EQ(got->failure.has_value(), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(got->failure->grpcError().code, *c.code);
      EXPECT_EQ(got->failure->isConnectionLost(), c.lost);
      EXPECT_EQ(got->failure->message(), c.text);
    }
    EXPECT_EQ(reports.size(), c.lost ? 1U : 0U) << "only a lost connection is reported";
    EXPECT_EQ(got->ends, 1);
  }
}

TEST_F(Calls, ACancelledStreamEndsTheCallAndDeliversNothingMore) {
  auto service = sessions();
  auto stream = service->subscribeSession(QStringLiteral("open"), 0);
  auto got = collect(stream, &context);
  ASSERT_TRUE(pumpUntil([&] { return !got->items.empty(); }));
  stream.cancel();
  ASSERT_TRUE(pumpUntil([&] { return server->subscribeCancelled.load(); }));
  // A round trip after the cancellation: anything the stream still had would have arrived.
  ASSERT_TRUE(QCoro::waitFor((*RegistryService::create(channel))->listAgents()));
  EXPECT_EQ(got->items.size(), 1U);
  EXPECT_EQ(got->ends, 0);
  EXPECT_TRUE(reports.empty()) << "a cancellation is no lost connection";
}

TEST_F(Calls, AStreamWhoseListenerIsDestroyedIsCancelled) {
  auto service = sessions();
  auto listener = std::make_unique<QObject>();
  auto stream = service->subscribeSession(QStringLiteral("open"), 0);
  auto got = collect(stream, listener.get());
  ASSERT_TRUE(pumpUntil([&] { return !got->items.empty(); }));
  listener.reset();
  ASSERT_TRUE(pumpUntil([&] { return server->subscribeCancelled.load(); }))
      << "the call must not run on for nobody";
  EXPECT_EQ(got->ends, 0);
}

TEST_F(Calls, TerminalEventsGoOutInOrderAndNothingAfterClose) {
  auto service = sessions();
  auto terminal = service->attachTerminal(QStringLiteral("t1"), 80, 24);
  // The limit is a failsafe against a server that stops reading; a loaded machine may take
  // longer than it to hand the last resize over.
  terminal->setCloseDrainLimit(std::chrono::minutes(1));
  auto echoed = collect(terminal->events(), &context);
  terminal->sendInput("a");
  terminal->resize(0, 24);  // nothing is sent for a size of 0 or less
  terminal->resize(90, -1); // nor here
  terminal->sendInput("b");
  terminal->resize(100, 40, true);
  terminal->sendInput("c");
  ASSERT_TRUE(pumpUntil([&] { return echoed->items.size() == 3; }));
  terminal->resize(120, 50);
  QCoro::waitFor(terminal->close());
  QCoro::waitFor(terminal->close()); // twice does not fail
  terminal->sendInput("after close");
  terminal->resize(10, 10);
  EXPECT_TRUE(terminal->isClosed());
  ASSERT_TRUE(pumpUntil([&] { return server->terminalInputEnded.load(); }));

  const auto sent = server->terminalEvents();
  ASSERT_EQ(sent.size(), 6U);
  EXPECT_EQ(sent[0].attach().session_id(), "t1");
  EXPECT_EQ(sent[0].attach().cols(), 80U);
  EXPECT_EQ(sent[0].attach().rows(), 24U);
  EXPECT_EQ(sent[1].input(), "a");
  EXPECT_EQ(sent[2].input(), "b");
  EXPECT_EQ(sent[3].resize().cols(), 100U);
  EXPECT_EQ(sent[3].resize().rows(), 40U);
  EXPECT_TRUE(sent[3].resize().force());
  EXPECT_EQ(sent[4].input(), "c");
  EXPECT_EQ(sent[5].resize().cols(), 120U) << "what was sent before close is not lost";
  EXPECT_FALSE(sent[5].resize().force());
  std::string deltas;
  for (const auto& e : echoed->items) {
    deltas += e.delta();
  }
  EXPECT_EQ(deltas, "abc");
}

TEST_F(Calls, OptionalRequestFieldsAreSetAsGiven) {
  auto service = sessions();
  ASSERT_TRUE(QCoro::waitFor(service->listSessions()));
  const auto lists = server->listSessionsRequests();
  ASSERT_EQ(lists.size(), 1U);
  EXPECT_TRUE(lists[0].has_agent_id()) << "the agent id is sent, empty";
  EXPECT_EQ(lists[0].agent_id(), "");

  const std::optional<QString> inputs[] = {std::nullopt, QStringLiteral(""),
                                           QStringLiteral("ls -la")};
  for (const auto& input : inputs) {
    auto created = QCoro::waitFor(service->createTerminalSession(
        QStringLiteral("/w"), QStringLiteral("/w/t"), QStringLiteral("p1"), input));
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(created->id(), "term-1");
  }
  const auto creates = server->terminalCreates();
  ASSERT_EQ(creates.size(), 3U);
  EXPECT_EQ(creates[0].workspace_path(), "/w");
  EXPECT_EQ(creates[0].worktree_path(), "/w/t");
  EXPECT_EQ(creates[0].preset_id(), "p1");
  EXPECT_FALSE(creates[0].has_input());
  EXPECT_TRUE(creates[1].has_input());
  EXPECT_EQ(creates[1].input(), "");
  EXPECT_EQ(creates[2].input(), "ls -la");
}

TEST_F(Calls, ListAgentsDeadline) {
  auto registry = std::move(*RegistryService::create(channel));
  server->listDelay = 400ms;
  // Without a timeout the call waits for the slow answer.
  auto slow = QCoro::waitFor(registry->listAgents());
  ASSERT_TRUE(slow) << slow.error().to_string();
  EXPECT_TRUE(reports.empty());
  // With one it fails with status 4, which counts as a lost connection and is reported.
  server->listDelay = 20s;
  auto late = QCoro::waitFor(registry->listAgents(100ms));
  ASSERT_FALSE(late);
  ASSERT_TRUE(late.error().request());
  EXPECT_EQ(late.error().request()->grpcError().code, 4);
  EXPECT_EQ(late.error().text(), kConnectionLostText);
  EXPECT_EQ(reports.size(), 1U);
  server->listDelay = 0ms;
}

TEST_F(Calls, AStatusOtherThanALossIsConvertedButNotReported) {
  server->listStatus = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing token");
  auto r = QCoro::waitFor((*RegistryService::create(channel))->listAgents());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing token");
  EXPECT_EQ(r.error().request()->grpcError().code, 16);
  EXPECT_TRUE(reports.empty());
}

// Two calls fail with status 14 at the same moment: one report runs; the call that started it
// waits for the whole report, the other fails at once. (The server answers 14 itself, so the
// transport stays up and the state watch has nothing to add.)
TEST(LossReports, OneAtATime) {
  FakeServer server;
  GrpcChannel channel;
  QCoro::waitFor(channel.connect(server.config()));
  auto registry = std::move(*RegistryService::create(channel));
  ASSERT_TRUE(QCoro::waitFor(registry->listAgents()));
  int reports = 0;
  auto release = std::make_shared<QPromise<void>>();
  release->start();
  channel.setOnConnectionLost([&, release](GrpcRequestException) -> QCoro::Task<void> {
    ++reports;
    QFuture<void> released = release->future();
    co_await released;
  });
  server.listStatus = grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away");

  int finished = 0;
  auto call = [&]() -> QCoro::Task<void> {
    auto task = registry->listAgents();
    auto r = co_await task;
    EXPECT_FALSE(r);
    ++finished;
  };
  call();
  call();
  ASSERT_TRUE(pumpUntil([&] { return reports == 1 && finished == 1; }));
  // A third failure while the report runs is not reported either.
  auto third = QCoro::waitFor(registry->listAgents());
  ASSERT_FALSE(third);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(finished, 1);
  release->finish();
  ASSERT_TRUE(pumpUntil([&] { return finished == 2; }));
  EXPECT_EQ(reports, 1);
}

TEST(LossReports, TheStateWatchReportsATransportLostWhileReady) {
  FakeServer server;
  GrpcChannel channel;
  std::vector<GrpcRequestException> reports;
  std::vector<ChannelState> states;
  channel.setOnConnectionLost([&](GrpcRequestException e) -> QCoro::Task<void> {
    reports.push_back(e);
    co_return;
  });
  QObject::connect(&channel, &GrpcChannel::connectionStateChanged,
                   [&](ChannelState s) { states.push_back(s); });
  QCoro::waitFor(channel.connect(server.config()));
  ASSERT_TRUE(QCoro::waitFor((*RegistryService::create(channel))->listAgents()));
  ASSERT_TRUE(pumpUntil([&] { return !states.empty() && states.back() == ChannelState::Ready; }));
  EXPECT_TRUE(reports.empty());

  server.stop(); // no call is running: only the watch can tell
  ASSERT_TRUE(pumpUntil([&] { return !reports.empty(); }));
  EXPECT_EQ(reports.front().grpcError().code, 14);
  EXPECT_EQ(reports.front().grpcError().message, "Transport connection lost");
  EXPECT_EQ(reports.front().message(), kConnectionLostText);
  // The changes that follow start from a state other than ready: nothing more.
  QCoro::waitFor(QCoro::sleepFor(300ms));
  EXPECT_EQ(reports.size(), 1U);
}

// A service may hold the channel past its holder: the holder goes without waiting for it, and
// what the channel's state does afterwards reaches nobody.
TEST(LossReports, AChannelHeldPastItsHolderReportsToNobody) {
  FakeServer server;
  auto channel = std::make_unique<GrpcChannel>();
  int reports = 0;
  channel->setOnConnectionLost([&](GrpcRequestException) -> QCoro::Task<void> {
    ++reports;
    co_return;
  });
  QCoro::waitFor(channel->connect(server.config()));
  auto registry = std::move(*RegistryService::create(*channel));
  ASSERT_TRUE(QCoro::waitFor(registry->listAgents()));
  std::weak_ptr<grpc::Channel> grpcChannel = channel->clientChannel()->channel;

  channel.reset();
  ASSERT_FALSE(grpcChannel.expired()) << "the service's channel went with its holder";
  server.stop(); // ready to idle, with nobody left to tell
  test::pumpFor(300ms);
  EXPECT_EQ(reports, 0);
  registry.reset();
  ASSERT_TRUE(pumpUntil([&] { return grpcChannel.expired(); }));
}

// A call whose context holds the last reference to its channel ends on grpc's thread: the
// channel must not be destroyed there, where it would free the completion queue that runs the
// callback a second time. It is released here once the call has ended.
TEST(RetiredChannels, TheLastReferenceIsNeverReleasedOnAGrpcThread) {
  using Ended = std::function<bool()>;
  struct Case {
    const char* name;
    // Starts a call and hands back what tells that both sides are done with it.
    std::function<Ended(SessionService&)> start;
  };
  const Case cases[] = {
      {"server stream",
       [](SessionService& s) {
         std::weak_ptr<void> state = s.subscribeSession(QStringLiteral("open"), 0).state();
         return Ended([state] { return state.expired(); });
       }},
      {"unary call",
       [](SessionService& s) {
         auto done = std::make_shared<bool>(false);
         [](SessionService& s, std::shared_ptr<bool> done) -> QCoro::Task<void> {
           auto task = s.openSession(QStringLiteral("s1"));
           co_await task;
           *done = true;
         }(s, done);
         return Ended([done] { return *done; });
       }},
      {"terminal attachment",
       [](SessionService& s) {
         auto terminal = s.attachTerminal(QStringLiteral("t1"), 80, 24);
         terminal->sendInput("x");
         std::weak_ptr<void> state = terminal->events().state();
         return Ended([state] { return state.expired(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    GrpcChannel channel;
    QCoro::waitFor(channel.connect(server.config()));
    std::weak_ptr<grpc::Channel> grpcChannel = channel.clientChannel()->channel;
    Ended ended;
    {
      auto service = std::move(*SessionService::create(channel));
      ended = c.start(*service);
      test::pumpFor(100ms); // the call reaches the server
    }
    QCoro::waitFor(channel.disconnect());
    server.stop(); // ends the call from the server side, if the disconnect did not
    ASSERT_TRUE(pumpUntil(ended));
    ASSERT_TRUE(pumpUntil([&] { return grpcChannel.expired(); }));
    EXPECT_EQ(channel.retiredChannels(), 0U);
  }
}

// A channel released while its connection is being made would leave grpc a connection it never
// closes: a replaced channel is kept until its attempt has ended, after its calls have.
TEST(RetiredChannels, AChannelStillConnectingIsKeptUntilTheAttemptEnds) {
  // Takes the connection and never answers the hand-shake, until it closes.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  std::vector<QTcpSocket*> taken;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (auto* socket = silent.nextPendingConnection()) {
      taken.push_back(socket);
    }
  });
  ServerConnectionConfig config;
  config.host = QStringLiteral("127.0.0.1");
  config.port = silent.serverPort();
  config.authority = QStringLiteral("varo.local");
  config.certificateFingerprint = QString(64, QLatin1Char('0'));
  GrpcChannel channel;
  QCoro::waitFor(channel.connect(config));
  auto registry = std::move(*RegistryService::create(channel));
  bool ended = false;
  [](RegistryService& r, bool& ended) -> QCoro::Task<void> {
    auto task = r.listAgents();
    co_await task;
    ended = true;
  }(*registry, ended);
  ASSERT_TRUE(pumpUntil([&] { return !taken.empty(); }));
  registry.reset();

  QCoro::waitFor(channel.disconnect());
  ASSERT_TRUE(pumpUntil([&] { return ended; })) << "the call waiting for the connection runs on";
  test::pumpFor(300ms);
  EXPECT_EQ(channel.retiredChannels(), 1U) << "released while its connection is being made";

  for (auto* socket : taken) {
    socket->abort();
  }
  EXPECT_TRUE(pumpUntil([&] { return channel.retiredChannels() == 0; }, 10s))
      << "kept after the attempt ended";
}

// The holder of the channel goes while calls run on it and a service still holds the channel:
// the running calls end and are freed soon after it went, its call queue's thread ends with them,
// and a call the service asks afterwards fails at once (a stream silently, as cancelled) instead of
// starting on a queue that was shut down.
TEST(ChannelHolderGone, RunningCallsEndWithItAndLaterOnesFailAtOnce) {
  FakeServer server;
  auto channel = std::make_unique<GrpcChannel>();
  QCoro::waitFor(channel->connect(server.config()));
  const ClientChannel held = *channel->clientChannel();
  auto service = std::move(*SessionService::create(*channel));
  QObject context;
  // Running as the holder goes: a stream nobody holds any more, open at the server with a read
  // pending, and a terminal's call with its last writes and the writes-done on their way.
  std::weak_ptr<void> stream;
  std::weak_ptr<void> terminalState;
  {
    auto open = service->subscribeSession(QStringLiteral("open"), 0);
    auto got = collect(open, &context);
    ASSERT_TRUE(pumpUntil([&] { return !got->items.empty(); }));
    stream = open.state();
    auto terminal = service->attachTerminal(QStringLiteral("t1"), 80, 24);
    auto echoed = collect(terminal->events(), &context);
    terminal->sendInput("a");
    ASSERT_TRUE(pumpUntil([&] { return !echoed->items.empty(); }));
    terminal->sendInput("b");
    terminalState = terminal->events().state();
  }
  ASSERT_FALSE(stream.expired()) << "the stream's reader holds it while its read is pending";

  channel.reset();
  EXPECT_TRUE(pumpUntil([&] { return stream.expired() && terminalState.expired(); }));
  EXPECT_TRUE(pumpUntil([&] { return held.queue->ended(); })) << "the call queue's thread runs on";
  EXPECT_TRUE(pumpUntil([&] { return server.subscribeCancelled.load(); }));

  auto listed = QCoro::waitFor(service->listSessions());
  ASSERT_FALSE(listed);
  ASSERT_TRUE(listed.error().request());
  EXPECT_EQ(listed.error().request()->grpcError().code, 1);

  auto late = service->subscribeSession(QStringLiteral("open"), 0);
  auto got = collect(late, &context);
  test::pumpFor(100ms);
  EXPECT_TRUE(got->items.empty());
  EXPECT_EQ(got->ends, 0);

  auto terminal = service->attachTerminal(QStringLiteral("t2"), 80, 24);
  terminal->setCloseDrainLimit(
      std::chrono::minutes(1)); // the call never started: nothing to wait for
  terminal->sendInput("c");
  QCoro::waitFor(terminal->close());
  EXPECT_TRUE(terminal->isClosed());
  for (const auto& e : server.terminalEvents()) {
    EXPECT_NE(e.attach().session_id(), "t2");
    EXPECT_NE(e.input(), "c");
  }
}

// A new connection ends the calls of the old one, and a loss the old one reports is not the new
// connection's.
TEST(RetiredChannels, AReplacedChannelsCallsAreCancelledAndItsLossesIgnored) {
  FakeServer first;
  FakeServer second;
  GrpcChannel channel;
  int reports = 0;
  channel.setOnConnectionLost([&](GrpcRequestException) -> QCoro::Task<void> {
    ++reports;
    co_return;
  });
  QObject context;
  QCoro::waitFor(channel.connect(first.config()));
  auto old = channel.clientChannel();
  ASSERT_TRUE(old);
  auto service = std::move(*SessionService::create(channel));
  auto stream = service->subscribeSession(QStringLiteral("open"), 0);
  auto got = collect(stream, &context);
  ASSERT_TRUE(pumpUntil([&] { return !got->items.empty(); }));

  QCoro::waitFor(channel.connect(second.config()));
  EXPECT_TRUE(pumpUntil([&] { return first.subscribeCancelled.load(); }, 10s))
      << "the old connection's stream runs on";
  const auto lost =
      GrpcRequestException::from(GrpcError{.code = 14, .message = QStringLiteral("gone")});
  QCoro::waitFor(old->reportLoss(lost));
  first.stop();
  test::pumpFor(200ms);
  EXPECT_EQ(reports, 0) << "a loss of the replaced channel reached the new connection";
  EXPECT_EQ(got->ends, 0) << "a cancelled stream ends silently";

  // The current channel still reports.
  QCoro::waitFor((*channel.clientChannel()).reportLoss(lost));
  EXPECT_EQ(reports, 1);
}

// The store over the real scope: a server that goes away gives one reconnect loop, and the
// connection carries on when the server comes back on the same port within the loop.
struct StoreOverServer : ::testing::Test {

  void connect(std::vector<std::chrono::milliseconds> delays) {
    app = std::make_unique<AppServices>(
        std::make_shared<test::MemoryPrefs>(), std::make_shared<test::MemoryCredentials>(),
        GrpcChannel::Options{}, ConnectionStore::Options{.reconnectDelays = delays});
    QObject::connect(&app->store(), &ConnectionStore::reconnectingChanged,
                     [this] { loops += app->store().reconnecting() ? 1 : 0; });
    QObject::connect(&app->store(), &ConnectionStore::errorChanged, [this] {
      if (app->store().error()) {
        errors.push_back(*app->store().error());
      }
    });
    PairingLink l{.host = QStringLiteral("127.0.0.1"),
                  .port = server->port_,
                  .authority = QStringLiteral("varo.local"),
                  .fingerprint = server->fingerprint_,
                  .token = QStringLiteral("good")};
    ASSERT_TRUE(QCoro::waitFor(app->store().connect(l, l.toUrl())));
    ASSERT_TRUE(app->store().connected()) << app->store().errorText().toStdString();
  }
  // A call of the scope's session list, as a view would make it.
  QCoro::Task<void> listSessions() {
    auto service = app->scope()->registryService();
    if (service) {
      auto task = (*service)->listAgents();
      co_await task;
    }
  }

  std::unique_ptr<FakeServer> server = std::make_unique<FakeServer>();
  std::unique_ptr<AppServices> app;
  int loops = 0;
  std::vector<QString> errors;
};

TEST_F(StoreOverServer, AServerThatStaysAwayGivesOneLoopAndOneMessage) {
  connect({50ms, 50ms, 50ms, 50ms});
  server->stop();
  listSessions();
  listSessions();
  ASSERT_TRUE(pumpUntil([&] { return !app->store().connected(); }));
  EXPECT_FALSE(app->store().reconnecting());
  EXPECT_EQ(app->store().error(), kConnectionLostText);
  EXPECT_FALSE(app->hasOpenConnectionScope());
  // Reports that arrive late find the store disconnected.
  QCoro::waitFor(QCoro::sleepFor(300ms));
  EXPECT_EQ(loops, 1);
  EXPECT_EQ(errors, std::vector<QString>{QString::fromLatin1(kConnectionLostText)});
}

TEST_F(StoreOverServer, AServerBackOnTheSamePortResumesTheConnection) {
  connect({300ms, 600ms, 1200ms, 10s});
  const int port = server->port_;
  const auto identity = server->identity_;
  server->stop();
  listSessions();
  ASSERT_TRUE(pumpUntil([&] { return app->store().reconnecting(); }));
  server = std::make_unique<FakeServer>(port, identity);
  ASSERT_EQ(server->port_, port);
  ASSERT_TRUE(pumpUntil([&] { return !app->store().reconnecting(); }));
  EXPECT_TRUE(app->store().connected());
  EXPECT_EQ(app->store().reconnectGeneration(), 1);
  EXPECT_FALSE(app->store().error());
  // The device token still holds on the same server: calls go on over the same scope.
  auto again = QCoro::waitFor((*app->scope()->registryService())->listAgents());
  EXPECT_TRUE(again) << again.error().to_string();
  QCoro::waitFor(QCoro::sleepFor(300ms));
  EXPECT_EQ(loops, 1) << "one loss, one reconnect";
  EXPECT_EQ(app->store().reconnectGeneration(), 1);
}

// The longest the Qt thread went without serving its event loop while `act` ran in it, and for a
// while after: how long a window froze.
std::chrono::milliseconds longestStall(const std::function<void()>& act) {
  using Clock = std::chrono::steady_clock;
  QTimer probe;
  auto last = Clock::now();
  Clock::duration worst{};
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    worst = std::max(worst, now - last);
    last = now;
  });
  probe.start(5ms);
  QTimer::singleShot(20ms, act);
  test::pumpFor(300ms);
  return std::chrono::duration_cast<std::chrono::milliseconds>(worst);
}

// Every way the app lets a connection's holder go, while a call is awaited and a stream is held
// as a view model holds it: the window's thread stays free, the awaited call ends, and the
// channel is released once the view lets go of its stream.
TEST_F(StoreOverServer, LettingTheConnectionGoNeverBlocksTheWindow) {
  // Letting go stalled the window for the 5 s that the old calls were given. A loaded two-core
  // machine stretches the work every path still does on the window's thread (a new connection's
  // credentials, channel and pairing; even a plain disconnect's teardown), so the bound here is
  // what tells a wait for the calls apart, not a frame's time.
  constexpr auto kNoWaitForCalls = 1000ms;
  struct Case {
    const char* name;
    std::function<void(StoreOverServer&, FakeServer& other)> act;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"disconnect", [](StoreOverServer& t, FakeServer&) { t.app->store().disconnect(); },
       kNoWaitForCalls},
      {"another server",
       [](StoreOverServer& t, FakeServer& other) {
         PairingLink l{.host = QStringLiteral("127.0.0.1"),
                       .port = other.port_,
                       .authority = QStringLiteral("varo.local"),
                       .fingerprint = other.fingerprint_,
                       .token = QStringLiteral("good")};
         t.app->store().connect(l, l.toUrl());
       },
       kNoWaitForCalls},
      {"the same server again",
       [](StoreOverServer& t, FakeServer&) {
         t.app->store().connectHistory(t.app->store().history().front());
       },
       kNoWaitForCalls},
      {"quitting", [](StoreOverServer& t, FakeServer&) { t.app.reset(); }, kNoWaitForCalls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer other;
    connect({50ms, 50ms, 50ms, 50ms});
    auto* service = *app->scope()->sessionService();
    QObject view;
    auto stream = service->subscribeSession(QStringLiteral("open"), 0);
    auto got = collect(stream, &view);
    ASSERT_TRUE(pumpUntil([&] { return !got->items.empty(); }));
    auto answered = std::make_shared<bool>(false);
    [](SessionService* s, std::shared_ptr<bool> answered) -> QCoro::Task<void> {
      auto task = s->openSession(QStringLiteral("never"));
      co_await task;
      *answered = true;
    }(service, answered);
    test::pumpFor(50ms); // the call reaches the server

    EXPECT_LT(longestStall([&] { c.act(*this, other); }), c.limit);
    EXPECT_TRUE(pumpUntil([&] { return *answered; })) << "the awaited call ended";
    stream = {};
    got.reset();
    EXPECT_TRUE(pumpUntil([] { return GrpcChannel::orphanedChannels() == 0; }));
    if (app) {
      EXPECT_TRUE(pumpUntil([&] { return app->channel().retiredChannels() == 0; }));
    }
    app.reset();
    server = std::make_unique<FakeServer>();
  }
}

} // namespace
} // namespace client::core
