// The five thin service objects over the server's gRPC services: each builds the request from
// plain arguments, calls its stub and hands back the useful part of the answer. A wrapper is
// built on the client channel of the moment and belongs to that connection.
//
//   auto registry = RegistryService::create(channel);        // Result<unique_ptr<...>>
//   auto listed = co_await (*registry)->listAgents(3s);     // Result<AgentListing>
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"
#include "client/core/grpc_calls.h"
#include "varo/pairing/v1/pairing.grpc.pb.h"
#include "varo/registry/v1/registry.grpc.pb.h"
#include "varo/session/v1/session.grpc.pb.h"
#include "varo/workspace/v1/workspace.grpc.pb.h"

namespace client::core {

class GrpcChannel;

namespace spb = varo::session::v1;
namespace rpb = varo::registry::v1;
namespace wpb = varo::workspace::v1;
namespace ppb = varo::pairing::v1;

inline constexpr std::chrono::milliseconds kOpenSessionLimit{65'000};

// The registry's agents as the server lists them, and why its last refresh from the network
// failed, until one succeeds (empty otherwise): an empty list can then say why it is empty.
struct AgentListing {
  std::vector<rpb::Agent> agents;
  QString fetchError;
};

struct OpenedSession {
  spb::Session session;
  std::vector<spb::Message> messages;
  bool agentAttached = false;
};

// The client's end of one attached terminal: input and resizes go out in order until close.
class TerminalSessionConnection {
public:
  struct Writer;
  TerminalSessionConnection(std::shared_ptr<Writer> writer,
                            ResponseStream<spb::TerminalEvent> events)
      : writer_(std::move(writer)), events_(std::move(events)) {}
  ~TerminalSessionConnection();

  void sendInput(const QByteArray& bytes);
  void resize(int cols, int rows, bool force = false);
  // Hands what was sent before to the server and waits for it to end the call (at most
  // `kCloseDrainLimit`), then ends the call.
  QCoro::Task<void> close();
  static constexpr std::chrono::milliseconds kCloseDrainLimit{1000};
  void setCloseDrainLimit(std::chrono::milliseconds limit) { closeDrainLimit_ = limit; }
  [[nodiscard]] ResponseStream<spb::TerminalEvent>& events() { return events_; }
  [[nodiscard]] bool isClosed() const;

private:
  std::shared_ptr<Writer> writer_;
  ResponseStream<spb::TerminalEvent> events_;
  std::chrono::milliseconds closeDrainLimit_ = kCloseDrainLimit;
};

class SessionService {
public:
  static Result<std::unique_ptr<SessionService>> create(GrpcChannel& channel);
  explicit SessionService(ClientChannel channel);
  virtual ~SessionService() = default;
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  virtual QCoro::Task<Result<std::vector<spb::Session>>> listSessions();
  virtual ResponseStream<spb::SessionListEvent> subscribeSessionList();
  virtual QCoro::Task<Result<spb::Session>>
  createSession(QString agentId, QString workspacePath, QString worktreePath,
                std::map<QString, QString> desiredConfigOptions);
  virtual QCoro::Task<Result<spb::Session>> createTerminalSession(QString workspacePath,
                                                                  QString worktreePath,
                                                                  QString presetId,
                                                                  std::optional<QString> input);
  // The session's whole history. The channel takes one at a time; a load asked for while another
  // runs waits its turn. Requesting `stop` (on the Qt thread) cancels it, waiting or running: it
  // then fails with status 1.
  virtual QCoro::Task<Result<OpenedSession>> openSession(QString sessionId,
                                                         std::stop_token stop = {});
  virtual QCoro::Task<Result<spb::Session>> waitSessionReady(QString sessionId);
  virtual QCoro::Task<Result<std::vector<spb::SessionFileChange>>>
  getSessionChanges(QString sessionId);
  virtual ResponseStream<spb::SessionEvent> subscribeSession(QString sessionId, quint64 fromSeq);
  virtual ResponseStream<spb::PromptEvent> sendPrompt(QString sessionId,
                                                      std::vector<spb::ContentBlock> prompt);
  virtual ResponseStream<spb::PromptEvent> attachPrompt(QString sessionId, quint64 fromSeq);
  virtual QCoro::Task<Done> cancelPrompt(QString sessionId);
  virtual QCoro::Task<Done> respondPermission(QString sessionId, QString permissionId,
                                              spb::PermissionOutcome outcome);
  virtual QCoro::Task<Result<spb::SessionModeState>> setMode(QString sessionId, QString modeId);
  virtual QCoro::Task<Result<std::vector<spb::SessionConfigOption>>>
  setConfigOption(QString sessionId, QString configId, QString value);
  virtual QCoro::Task<Result<spb::GetNewSessionDefaultsResponse>>
  getNewSessionDefaults(QString agentId, QString workspacePath);
  virtual QCoro::Task<Done> deleteSession(QString sessionId);
  virtual ResponseStream<spb::TerminalEvent> streamTerminal(QString sessionId, QString terminalId);
  virtual std::unique_ptr<TerminalSessionConnection> attachTerminal(QString sessionId, int cols,
                                                                    int rows);
  virtual QCoro::Task<Done> killTerminal(QString sessionId);
  virtual QCoro::Task<Result<spb::Session>> restartTerminal(QString sessionId, int cols, int rows);

  // The limit of openSession on the client's clock (the call's deadline stays 65 s); tests
  // shorten it.
  void setOpenLimit(std::chrono::milliseconds limit) { openLimit_ = limit; }

protected:
  // For scripted stand-ins in tests of the state objects.
  SessionService() = default;

private:
  QCoro::Task<Result<spb::OpenSessionResponse>> open(QString sessionId, bool waitForAgent,
                                                     std::stop_token stop = {});

  ClientChannel channel_;
  std::unique_ptr<spb::SessionService::Stub> stub_;
  std::chrono::milliseconds openLimit_ = kOpenSessionLimit;
};

class RegistryService {
public:
  static Result<std::unique_ptr<RegistryService>> create(GrpcChannel& channel);
  explicit RegistryService(ClientChannel channel);
  virtual ~RegistryService() = default;
  RegistryService(const RegistryService&) = delete;
  RegistryService& operator=(const RegistryService&) = delete;

  virtual QCoro::Task<Result<AgentListing>>
  listAgents(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  virtual QCoro::Task<Result<AgentListing>> syncAgents();
  virtual QCoro::Task<Result<rpb::Agent>> installAgent(QString agentId);
  virtual QCoro::Task<Result<rpb::Agent>> uninstallAgent(QString agentId);
  virtual QCoro::Task<Result<std::vector<rpb::TerminalPreset>>> listTerminalPresets();
  virtual QCoro::Task<Result<rpb::TerminalPreset>> saveTerminalPreset(rpb::TerminalPreset preset);
  virtual QCoro::Task<Done> deleteTerminalPreset(QString presetId);

protected:
  // For scripted stand-ins in tests of the state objects.
  RegistryService() = default;

private:
  ClientChannel channel_;
  std::unique_ptr<rpb::RegistryService::Stub> stub_;
};

class WorkspaceService {
public:
  static Result<std::unique_ptr<WorkspaceService>> create(GrpcChannel& channel);
  explicit WorkspaceService(ClientChannel channel);
  virtual ~WorkspaceService() = default;
  WorkspaceService(const WorkspaceService&) = delete;
  WorkspaceService& operator=(const WorkspaceService&) = delete;

  virtual QCoro::Task<Result<std::vector<wpb::Workspace>>> listWorkspaces();
  virtual QCoro::Task<Result<std::vector<wpb::Worktree>>> listWorktrees(QString workspacePath);
  virtual QCoro::Task<Result<wpb::Workspace>> addWorkspace(QString localPath);
  virtual QCoro::Task<Done> removeWorkspace(QString workspacePath);

protected:
  // For scripted stand-ins in tests of the state objects.
  WorkspaceService() = default;

private:
  ClientChannel channel_;
  std::unique_ptr<wpb::WorkspaceService::Stub> stub_;
};

class DeviceService {
public:
  static Result<std::unique_ptr<DeviceService>> create(GrpcChannel& channel);
  explicit DeviceService(ClientChannel channel);

  ResponseStream<std::vector<ppb::DeviceInfo>> watchDevices();

private:
  ClientChannel channel_;
  std::unique_ptr<ppb::DeviceService::Stub> stub_;
};

class PairingService {
public:
  static Result<std::unique_ptr<PairingService>> create(GrpcChannel& channel);
  explicit PairingService(ClientChannel channel);

  QCoro::Task<Result<QString>> pair(QString pairingToken, QString deviceName);

private:
  ClientChannel channel_;
  std::unique_ptr<ppb::PairingService::Stub> stub_;
};

} // namespace client::core
