// The client core against the real served binary in demo mode: pairing through the client's
// channel with the pairing link of the ready line, the service wrappers over the live services,
// and a channel that carries on once the server comes back on the same port.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <QEventLoop>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/core/connection_scope.h"
#include "client/core/desktop_server.h"
#include "client/core/grpc_channel.h"
#include "client/core/services.h"
#include "client/core/test/collected.h"
#include "client/core/test/demo_server.h"
#include "client/core/test/memory_stores.h"
#include "client/core/test/qt_app.h"
#include "test_support/temp_dir.h"

// A restarted server makes grpc hand-shake again while its threads are still winding down at
// exit; OpenSSL's objects of those hand-shakes are then reported as leaked, with stacks that end
// inside libcrypto. Our own code's use of libcrypto is checked by the other client test programs.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}

namespace client::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::collect;
using test::pumpUntil;

// The pairing link names this machine by its host name. grpc's c-ares resolver keeps a few bytes
// of such a lookup past exit, which the leak checker reports; the system resolver does not.
const bool kSystemResolver = (::setenv("GRPC_DNS_RESOLVER", "native", 0), true);

using test::DemoServer;

QCoro::Task<Result<QString>> pairWith(GrpcChannel& channel, QString token) {
  auto pairing = PairingService::create(channel);
  if (!pairing) {
    co_return std::unexpected(pairing.error());
  }
  auto task = (*pairing)->pair(std::move(token), QStringLiteral("client-core-test"));
  co_return co_await task;
}

TEST(ServeClient, PairingThroughTheChannel) {
  test_support::TempDir tmp{"varo-client-serve"};
  DemoServer server(fs::canonical(tmp.path()));
  ASSERT_TRUE(server.ready());
  const auto link = server.link();
  ASSERT_FALSE(link.token.isEmpty());

  struct Case {
    const char* name;
    QString pin;
    QString token;
    bool pairs;
    std::optional<int> code; // of a failure; none for a refusal the server answered
    int losses;
  };
  // The good pairing last: the pairing token is spent by it.
  const std::vector<Case> cases = {
      {"wrong pin never reaches the server", QString(64, u'0'), link.token, false, 14, 1},
      {"right pin, wrong pairing token", link.fingerprint, QStringLiteral("not-the-token"), false,
       std::nullopt, 0},
      {"right pin, right pairing token", link.fingerprint, link.token, true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrpcChannel channel;
    int losses = 0;
    channel.setOnConnectionLost([&](GrpcRequestException) -> QCoro::Task<void> {
      ++losses;
      co_return;
    });
    auto config = ServerConnectionConfig::paired(link, std::nullopt);
    config.certificateFingerprint = c.pin;
    QCoro::waitFor(channel.connect(config));
    auto device = QCoro::waitFor(pairWith(channel, c.token));
    if (c.pairs) {
      ASSERT_TRUE(device) << device.error().to_string();
      EXPECT_FALSE(device->isEmpty());
    } else {
      ASSERT_FALSE(device);
      ASSERT_TRUE(device.error().request());
      if (c.code) {
        EXPECT_EQ(device.error().request()->grpcError().code, *c.code);
        // The pin is refused in the hand-shake: the person is told it is the certificate.
        EXPECT_EQ(device.error().text(),
                  certificateMismatchText(QStringLiteral("%1:%2").arg(link.host).arg(link.port)));
      } else {
        EXPECT_NE(device.error().request()->grpcError().code, 14) << "a refusal, not a loss";
      }
    }
    EXPECT_EQ(losses, c.losses);
  }
}

// A channel paired with a fresh demo server, shared by the wrapper cases.
class ServeServices : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = std::make_unique<DemoServer>(root_);
    ASSERT_TRUE(server_->ready());
    connectAndPair();
  }

  void connectAndPair() {
    const auto link = server_->link();
    QCoro::waitFor(channel_.connect(ServerConnectionConfig::paired(link, std::nullopt)));
    auto device = QCoro::waitFor(pairWith(channel_, link.token));
    ASSERT_TRUE(device) << device.error().to_string();
    channel_.setDeviceToken(*device);
  }

  std::unique_ptr<SessionService> sessions() {
    auto s = SessionService::create(channel_);
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }

  test_support::TempDir tmp_{"varo-client-serve"};
  fs::path root_ = fs::canonical(tmp_.path());
  std::unique_ptr<DemoServer> server_;
  GrpcChannel channel_;
  QObject context_;
};

TEST_F(ServeServices, AgentSessionLifecycle) {
  auto service = sessions();
  ASSERT_TRUE(service);
  auto listed = QCoro::waitFor(service->listSessions());
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());

  auto created = test::createDemoSession(*service);
  ASSERT_TRUE(created);
  const auto id = QString::fromStdString(created->id());
  ASSERT_FALSE(id.isEmpty());

  spb::ContentBlock hello;
  hello.mutable_text()->set_text("hello");
  auto stream = service->sendPrompt(id, {hello});
  auto turn = collect(stream, &context_);
  ASSERT_TRUE(pumpUntil([&] { return turn->finished(); }));
  EXPECT_FALSE(turn->failure) << turn->failure->message().toStdString();
  ASSERT_GT(turn->items.size(), 1u);
  EXPECT_TRUE(turn->items.back().has_prompt_done()) << "the last event ends the turn";

  auto opened = QCoro::waitFor(service->openSession(id));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->session.id(), created->id());
  EXPECT_FALSE(opened->messages.empty()) << "the turn is in the history";

  listed = QCoro::waitFor(service->listSessions());
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id(), created->id());

  auto deleted = QCoro::waitFor(service->deleteSession(id));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  listed = QCoro::waitFor(service->listSessions());
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());

  // Unknown sessions are refusals of the server, not losses of the connection.
  struct Case {
    const char* name;
    std::function<std::optional<CoreError>()> call;
  };
  const std::vector<Case> cases = {
      {"open a deleted session",
       [&]() -> std::optional<CoreError> {
         auto r = QCoro::waitFor(service->openSession(id));
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"delete a deleted session",
       [&]() -> std::optional<CoreError> {
         auto r = QCoro::waitFor(service->deleteSession(id));
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = c.call();
    ASSERT_TRUE(error);
    ASSERT_TRUE(error->request());
    EXPECT_NE(error->request()->grpcError().code, 14);
  }
}

TEST_F(ServeServices, RegistryAndWorkspaceLists) {
  auto registry = RegistryService::create(channel_);
  ASSERT_TRUE(registry);
  auto agents = QCoro::waitFor((*registry)->listAgents(30s));
  ASSERT_TRUE(agents) << agents.error().to_string();
  EXPECT_TRUE(std::ranges::any_of(agents->agents, [](const rpb::Agent& a) {
    return a.id() == "varo-demo-agent";
  })) << "the demo agent is listed";

  auto workspaces = WorkspaceService::create(channel_);
  ASSERT_TRUE(workspaces);
  auto listed = QCoro::waitFor((*workspaces)->listWorkspaces());
  ASSERT_TRUE(listed) << listed.error().to_string();
}

TEST_F(ServeServices, TerminalEchoesAndDiesOnKill) {
  auto registry = RegistryService::create(channel_);
  ASSERT_TRUE(registry);
  rpb::TerminalPreset shell;
  shell.set_name("Shell");
  auto saved = QCoro::waitFor((*registry)->saveTerminalPreset(shell));
  ASSERT_TRUE(saved) << saved.error().to_string();
  ASSERT_FALSE(saved->id().empty());

  auto service = sessions();
  ASSERT_TRUE(service);
  auto created = QCoro::waitFor(
      service->createTerminalSession({}, {}, QString::fromStdString(saved->id()), std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
  const auto id = QString::fromStdString(created->id());

  auto terminal = service->attachTerminal(id, 80, 24);
  auto events = collect(terminal->events(), &context_);
  const auto output = [&] {
    std::string all;
    for (const auto& e : events->items) {
      all += e.has_snapshot() ? e.snapshot().data() : e.delta();
    }
    return all;
  };
  // The marker is split in the command so the echo of the typed line cannot match it.
  terminal->sendInput(QByteArrayLiteral("echo mark''er-42\n"));
  ASSERT_TRUE(pumpUntil([&] { return output().find("marker-42") != std::string::npos; }))
      << output();

  auto killed = QCoro::waitFor(service->killTerminal(id));
  ASSERT_TRUE(killed) << killed.error().to_string();
  ASSERT_TRUE(pumpUntil([&] {
    return events->finished() ||
           std::ranges::any_of(events->items,
                               [](const spb::TerminalEvent& e) { return e.has_exit(); });
  }));
  QCoro::waitFor(terminal->close());
}

// What a unary wrapper call ended with: none for success, else the failure.
template <class T> std::optional<CoreError> outcome(QCoro::Task<Result<T>> task) {
  auto r = QCoro::waitFor(std::move(task));
  return r ? std::nullopt : std::optional(r.error());
}

// Every wrapper call reaches its method on the live server: an answer, or a refusal the server
// gave for the arguments (never "unimplemented", which a wrong path or kind would give, and never
// a lost connection).
TEST_F(ServeServices, EveryWrapperCallReachesItsMethod) {
  auto service = sessions();
  auto registry = RegistryService::create(channel_);
  auto workspaces = WorkspaceService::create(channel_);
  auto devices = DeviceService::create(channel_);
  ASSERT_TRUE(service && registry && workspaces && devices);

  // The session list subscription sees the session created after it.
  auto listStream = service->subscribeSessionList();
  auto listEvents = collect(listStream, &context_);
  auto created = test::createDemoSession(*service);
  ASSERT_TRUE(created);
  const auto id = QString::fromStdString(created->id());
  ASSERT_TRUE(pumpUntil([&] { return !listEvents->items.empty() || listEvents->finished(); }));
  EXPECT_FALSE(listEvents->finished()) << "the subscription stays open";

  auto devicesStream = (*devices)->watchDevices();
  auto deviceLists = collect(devicesStream, &context_);
  ASSERT_TRUE(pumpUntil([&] { return !deviceLists->items.empty() || deviceLists->finished(); }));
  ASSERT_FALSE(deviceLists->items.empty());
  EXPECT_TRUE(std::ranges::any_of(deviceLists->items.front(), [](const ppb::DeviceInfo& d) {
    return d.current();
  })) << "this client is among the paired devices";

  rpb::TerminalPreset shell;
  shell.set_name("Shell");
  auto preset = QCoro::waitFor((*registry)->saveTerminalPreset(shell));
  ASSERT_TRUE(preset) << preset.error().to_string();
  const auto presetId = QString::fromStdString(preset->id());
  auto terminal =
      QCoro::waitFor(service->createTerminalSession({}, {}, presetId, QStringLiteral("")));
  ASSERT_TRUE(terminal) << terminal.error().to_string();
  const auto terminalId = QString::fromStdString(terminal->id());

  spb::PermissionOutcome cancelled;
  cancelled.mutable_cancelled();
  rpb::TerminalPreset renamed = *preset;
  renamed.set_name("Renamed");
  enum Expect { Answers, Refused, Either };
  struct Case {
    const char* name;
    std::function<std::optional<CoreError>()> call;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"waitSessionReady", [&] { return outcome(service->waitSessionReady(id)); }, Answers},
      {"getSessionChanges", [&] { return outcome(service->getSessionChanges(id)); }, Answers},
      {"getNewSessionDefaults",
       [&] {
         return outcome(service->getNewSessionDefaults(QStringLiteral("varo-demo-agent"), {}));
       },
       Either},
      {"cancelPrompt without a turn", [&] { return outcome(service->cancelPrompt(id)); }, Either},
      {"respondPermission to no request",
       [&] { return outcome(service->respondPermission(id, QStringLiteral("p-1"), cancelled)); },
       Refused},
      {"setMode without modes",
       [&] { return outcome(service->setMode(id, QStringLiteral("plan"))); }, Either},
      {"setConfigOption without options",
       [&] {
         return outcome(service->setConfigOption(id, QStringLiteral("model"), QStringLiteral("x")));
       },
       Either},
      {"killTerminal", [&] { return outcome(service->killTerminal(terminalId)); }, Answers},
      // The server may still see it running a moment after the kill.
      {"restartTerminal", [&] { return outcome(service->restartTerminal(terminalId, 100, 30)); },
       Either},
      {"syncAgents", [&] { return outcome((*registry)->syncAgents()); }, Answers},
      {"installAgent unknown",
       [&] { return outcome((*registry)->installAgent(QStringLiteral("no-such-agent"))); },
       Refused},
      {"uninstallAgent unknown",
       [&] { return outcome((*registry)->uninstallAgent(QStringLiteral("no-such-agent"))); },
       Refused},
      {"listTerminalPresets", [&] { return outcome((*registry)->listTerminalPresets()); }, Answers},
      {"saveTerminalPreset again",
       [&] { return outcome((*registry)->saveTerminalPreset(renamed)); }, Answers},
      // Demo mode refuses changes of the project list.
      {"addWorkspace",
       [&] { return outcome((*workspaces)->addWorkspace(QString::fromStdString(root_.string()))); },
       Refused},
      {"listWorktrees of a folder without git",
       [&] {
         return outcome((*workspaces)->listWorktrees(QString::fromStdString(root_.string())));
       },
       Either},
      {"removeWorkspace",
       [&] {
         return outcome((*workspaces)->removeWorkspace(QString::fromStdString(root_.string())));
       },
       Refused},
      {"deleteTerminalPreset", [&] { return outcome((*registry)->deleteTerminalPreset(presetId)); },
       Answers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.call();
    if (c.expect == Answers) {
      EXPECT_FALSE(error) << error->to_string();
    } else if (c.expect == Refused) {
      EXPECT_TRUE(error);
    }
    if (error) {
      ASSERT_TRUE(error->request()) << error->to_string();
      EXPECT_NE(error->request()->grpcError().code, 12) << error->to_string();
      EXPECT_FALSE(error->request()->isConnectionLost()) << error->to_string();
    }
  }
  auto presets = QCoro::waitFor((*registry)->listTerminalPresets());
  ASSERT_TRUE(presets);
  EXPECT_TRUE(std::ranges::none_of(*presets, [&](const rpb::TerminalPreset& p) {
    return p.id() == preset->id();
  })) << "the preset was deleted";

  // The server streams: a subscription that stays open until cancelled, and refusals that end a
  // stream with the server's status.
  auto sessionStream = service->subscribeSession(id, 0);
  auto sessionEvents = collect(sessionStream, &context_);
  auto attachStream = service->attachPrompt(id, 0);
  auto attached = collect(attachStream, &context_);
  auto agentTerminal = service->streamTerminal(id, QStringLiteral("no-such-terminal"));
  auto agentTerminalEvents = collect(agentTerminal, &context_);
  ASSERT_TRUE(pumpUntil([&] { return attached->finished() && agentTerminalEvents->finished(); }));
  for (const auto* failure : {&attached->failure, &agentTerminalEvents->failure}) {
    if (*failure) {
      EXPECT_NE((*failure)->grpcError().code, 12);
      EXPECT_FALSE((*failure)->isConnectionLost());
    }
  }
  ASSERT_TRUE(agentTerminalEvents->failure) << "an unknown terminal is refused";
  EXPECT_FALSE(sessionEvents->finished());
  sessionStream.cancel();
  listStream.cancel();
  devicesStream.cancel();
}

TEST_F(ServeServices, ReconnectsAfterARestart) {
  int losses = 0;
  channel_.setOnConnectionLost([&](GrpcRequestException) -> QCoro::Task<void> {
    ++losses;
    co_return;
  });
  const auto link = server_->link();
  const auto token = channel_.deviceToken();
  ASSERT_TRUE(token);
  auto service = sessions();
  ASSERT_TRUE(service);
  auto created = test::createDemoSession(*service);
  ASSERT_TRUE(created);

  server_->stop();
  auto down = QCoro::waitFor(service->listSessions());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), kConnectionLostText);
  // The failed call and the state watch may each report the loss, one after the other.
  EXPECT_GE(losses, 1);
  const int lossesWhileDown = losses;

  // Same data folder and port: the pin and the device token still hold, and so does the store.
  server_ = std::make_unique<DemoServer>(root_, link.port);
  ASSERT_TRUE(server_->ready());
  ASSERT_EQ(server_->port(), link.port);
  QCoro::waitFor(channel_.connect(ServerConnectionConfig::paired(link, token)));
  channel_.setDeviceToken(token);
  service = sessions();
  ASSERT_TRUE(service);
  auto up = QCoro::waitFor(service->listSessions());
  ASSERT_TRUE(up) << up.error().to_string();
  ASSERT_EQ(up->size(), 1u);
  EXPECT_EQ((*up)[0].id(), created->id());
  EXPECT_EQ(losses, lossesWhileDown) << "no loss once reconnected";
}

// The text of a message's content parts.
std::string textOf(const spb::Message& message) {
  std::string out;
  for (const auto& part : message.parts()) {
    if (part.has_content() && part.content().has_text()) {
      out += part.content().text().text();
    }
  }
  return out;
}

bool anyMessageContains(const std::vector<spb::Message>& messages, const std::string& text) {
  return std::any_of(messages.begin(), messages.end(), [&](const spb::Message& m) {
    return textOf(m).find(text) != std::string::npos;
  });
}

// A session state over the live server, wired as the application wires it: created, prompted and
// the demo reply folded into the transcript; then the server restarts while a reply streams, and
// the state comes to rest agreeing with the server. Quitting then drops the channel while the
// states still had streams open.
TEST(ServeSessionState, PromptFoldAndARestartMidStream) {
  test_support::TempDir tmp{"varo-client-state"};
  const auto root = fs::canonical(tmp.path());
  constexpr int kChunkDelayMs = 40;
  auto server = std::make_unique<DemoServer>(root, 0, kChunkDelayMs);
  ASSERT_TRUE(server->ready());
  const auto link = server->link();
  auto app = test::connectToDemo(
      *server, ConnectionStore::Options{.reconnectDelays = {200ms, 400ms, 800ms, 1600ms, 3200ms}});
  ASSERT_TRUE(app);
  auto created = test::createDemoSession(*app);
  ASSERT_TRUE(created);
  const auto id = QString::fromStdString(created->id());
  auto states = app->scope()->sessionStateStore();
  ASSERT_TRUE(states);
  QPointer<SessionState> state = (*states)->getSession(id);
  ASSERT_TRUE(state);
  state->setSession(*created);
  state->enterView();

  ASSERT_TRUE(QCoro::waitFor(state->sendMessage(QStringLiteral("hello"))));
  ASSERT_TRUE(pumpUntil([&] { return !state->isRunning(); }));
  EXPECT_FALSE(state->error()) << state->errorText().toStdString();
  EXPECT_TRUE(anyMessageContains(state->messages(), "\"hello\""))
      << "the demo reply, which quotes the prompt, is in the transcript";
  EXPECT_TRUE(state->streamingParts().empty());

  ASSERT_TRUE(QCoro::waitFor(state->sendMessage(QStringLiteral("second"))));
  ASSERT_TRUE(pumpUntil([&] { return !state->streamingParts().empty(); }));
  server->stop();
  server = std::make_unique<DemoServer>(root, link.port, kChunkDelayMs);
  ASSERT_TRUE(server->ready());
  ASSERT_TRUE(pumpUntil([&] { return app->store().reconnectGeneration() == 1; }))
      << app->store().errorText().toStdString();
  ASSERT_TRUE(pumpUntil([&] { return !state->isRunning() && !state->isLoading(); }));
  EXPECT_TRUE(app->store().connected());
  EXPECT_TRUE(anyMessageContains(state->messages(), "second"));

  // What the state shows is what the server keeps.
  auto opened = QCoro::waitFor((*app->scope()->sessionService())->openSession(id));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(pumpUntil([&] { return state->messages().size() == opened->messages.size(); }))
      << state->messages().size() << " messages shown, " << opened->messages.size() << " kept";

  app.reset();
  EXPECT_TRUE(pumpUntil([&] { return state.isNull(); })) << "the state went with the connection";
}

// The desktop sidecar starting the real binary: its ready line, a pairing through the connect
// link, the process check before any signal, the status file and the stop.
TEST(ServeSidecar, StartsPairsAndStopsTheRealServer) {
  {
    // The sidecar's port is fixed; another server on this machine may hold it.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 50051)) {
      GTEST_SKIP() << "port 50051 is in use";
    }
  }
  test_support::TempDir tmp{"varo-client-sidecar"};
  const auto root = fs::canonical(tmp.path());
  const QByteArray data = QByteArray::fromStdString((root / "data").string());
  qputenv("VARO_CLI", VARO_CLI_PATH);
  qputenv("VARO_HOME", data);
  qputenv("VARO_DEMO", "1");
  const auto restore = [] {
    qunsetenv("VARO_CLI");
    qunsetenv("VARO_HOME");
    qunsetenv("VARO_DEMO");
  };

  DesktopServerService sidecar;
  auto launch = QCoro::waitFor(sidecar.start());
  restore();
  ASSERT_TRUE(launch) << launch.error().to_string();
  ASSERT_TRUE(*launch) << "the executable was found";
  EXPECT_FALSE((*launch)->existing);
  EXPECT_EQ((*launch)->startedBy, "desktop");
  EXPECT_TRUE(sidecar.ownsProcess());
  EXPECT_TRUE(isVaroCliProcess((*launch)->pid));
  const auto link = (*launch)->connectLink();
  EXPECT_EQ(link.host, "127.0.0.1");
  EXPECT_EQ(link.port, 50051);

  GrpcChannel channel;
  QCoro::waitFor(channel.connect(ServerConnectionConfig::paired(link, std::nullopt)));
  auto device = QCoro::waitFor(pairWith(channel, link.token));
  EXPECT_TRUE(device) << device.error().to_string();
  QCoro::waitFor(channel.disconnect());

  qputenv("VARO_HOME", data);
  auto pairing = QCoro::waitFor(sidecar.currentPairing());
  qunsetenv("VARO_HOME");
  ASSERT_TRUE(pairing);
  // The link as the server wrote it, which names the banner's placeholder as its host where the
  // machine has no LAN address.
  EXPECT_EQ(pairing->pairingUrl, (*launch)->pairingUrl);

  const qint64 pid = (*launch)->pid;
  QCoro::waitFor(sidecar.stop());
  EXPECT_FALSE(sidecar.ownsProcess());
  EXPECT_FALSE(sidecar.hasStart());
  EXPECT_TRUE(pumpUntil([&] { return !isVaroCliProcess(pid); })) << "the server ended";
}

} // namespace
} // namespace client::core
