// One terminal session tied to the server's attached terminal stream and to the controller the
// terminal views show: the server's output goes into the controller, what the user types goes
// back as input, the grid that fits the local view becomes the server's size, a broken stream is
// reattached after a growing wait, and the process's exit is kept with a restart on offer. A
// session the server no longer has counts as ended: it is not reattached.
//
//   TerminalSessionBinding binding(sessionId, port);   // nothing attached yet
//   binding.reportNaturalGrid(100, 25);                // the first usable grid attaches
//   binding.controller();                              // what the view shows
//   binding.fitToLocal();                              // take the size over from another device
//
// Everything runs on the Qt thread; every delay goes through the kit's scheduler. The stream and
// the timers end with the binding.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"
#include "client/core/grpc_calls.h"
#include "client/kit/scheduler.h"
#include "client/termview/controller.h"
#include "varo/session/v1/session.pb.h"

namespace client::core {
class AppServices;
}

namespace client::screens {

namespace spb = varo::session::v1;

// One attached terminal stream: its incoming events and its outgoing side. Dropping it closes
// the stream.
class TerminalLink {
public:
  virtual ~TerminalLink() = default;
  virtual void sendInput(const QByteArray& bytes) = 0;
  virtual void resize(int cols, int rows, bool force) = 0;
  virtual core::ResponseStream<spb::TerminalEvent>& events() = 0;
};

// What a binding asks of the client core.
class TerminalPort {
public:
  virtual ~TerminalPort() = default;
  // None when no connection is open.
  virtual std::unique_ptr<TerminalLink> attach(const QString& sessionId, int cols, int rows) = 0;
  virtual QCoro::Task<core::Result<spb::Session>> restart(QString sessionId, int cols,
                                                          int rows) = 0;
  virtual void reloadSessions() = 0;
  virtual void removeSessionLocal(const QString& sessionId) = 0;
  // The output of a terminal that an agent's tool call runs; none when no connection is open.
  virtual std::optional<core::ResponseStream<spb::TerminalEvent>>
  streamTerminal(const QString& sessionId, const QString& terminalId) = 0;
};

// The port over the open connection scope of the real client core.
[[nodiscard]] std::shared_ptr<TerminalPort> coreTerminalPort(core::AppServices& services);
// A port with no server behind it: nothing attaches and a restart fails.
[[nodiscard]] std::shared_ptr<TerminalPort> offlineTerminalPort();

// The wait before reconnect attempt `attempt` (1 for the first): 2 s, 4 s, 8 s, then 15 s.
[[nodiscard]] std::chrono::milliseconds reconnectDelay(int attempt);
// The banner text of a process's exit; empty without one.
[[nodiscard]] QString exitLabel(const std::optional<spb::TerminalExit>& exit);
[[nodiscard]] bool endedCleanly(const std::optional<spb::TerminalExit>& exit);
// Whether an attached stream's failure says that the server has no such session (any more):
// attaching again would only be refused the same way.
[[nodiscard]] bool sessionGone(const core::GrpcError& error);

struct Grid {
  int cols = 0;
  int rows = 0;
  bool operator==(const Grid&) const = default;
};

// The largest terminal mirrored, the size a server lets a client ask for: 8192 pixels each way at
// an 8 by 16 pixel cell. A larger size from another server is held at this one, as the view's
// memory grows with its cells.
inline constexpr int kMaxMirroredColumns = 1024;
inline constexpr int kMaxMirroredRows = 512;
// The grid a terminal of `remote` is held at here: within the largest terminal.
[[nodiscard]] Grid heldGrid(Grid remote);

class TerminalSessionBinding : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString sessionId READ sessionId CONSTANT)
  Q_PROPERTY(
      client::termview::TerminalControllerImpl* controller READ controller NOTIFY controllerChanged)
  Q_PROPERTY(bool ended READ ended NOTIFY exitChanged)
  Q_PROPERTY(bool endedCleanly READ isEndedCleanly NOTIFY exitChanged)
  Q_PROPERTY(QString exitLabel READ exitText NOTIFY exitChanged)
  Q_PROPERTY(bool hasRemoteGrid READ hasRemoteGrid NOTIFY remoteGridChanged)
  Q_PROPERTY(int remoteColumns READ remoteColumns NOTIFY remoteGridChanged)
  Q_PROPERTY(int remoteRows READ remoteRows NOTIFY remoteGridChanged)
  Q_PROPERTY(int naturalColumns READ naturalColumns NOTIFY naturalGridChanged)
  Q_PROPERTY(int naturalRows READ naturalRows NOTIFY naturalGridChanged)
  // Reconnect attempts since the last snapshot; 0 while attached or waiting for a grid.
  Q_PROPERTY(int attempt READ attempt NOTIFY connectionStateChanged)
  Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY connectionStateChanged)
  // "Reconnecting... (attempt N)" while a reattach waits or runs before its snapshot; empty
  // otherwise.
  Q_PROPERTY(QString statusText READ statusText NOTIFY connectionStateChanged)
  // Why the last restart failed; empty after a successful one.
  Q_PROPERTY(QString restartError READ restartError NOTIFY restartErrorChanged)
  Q_PROPERTY(bool restarting READ restarting NOTIFY restartErrorChanged)

public:
  using ControllerFactory = std::function<std::unique_ptr<termview::TerminalControllerImpl>()>;

  TerminalSessionBinding(QString sessionId, std::shared_ptr<TerminalPort> port,
                         QObject* parent = nullptr);
  // Tests put in controllers with their own environment.
  TerminalSessionBinding(QString sessionId, std::shared_ptr<TerminalPort> port,
                         ControllerFactory makeController, QObject* parent = nullptr);
  ~TerminalSessionBinding() override;

  [[nodiscard]] QString sessionId() const { return sessionId_; }
  [[nodiscard]] termview::TerminalControllerImpl* controller() const { return controller_.get(); }
  [[nodiscard]] const std::optional<spb::TerminalExit>& exit() const { return exit_; }
  [[nodiscard]] bool ended() const { return exit_.has_value(); }
  [[nodiscard]] bool isEndedCleanly() const { return endedCleanly(exit_); }
  [[nodiscard]] QString exitText() const { return exitLabel(exit_); }
  [[nodiscard]] const std::optional<Grid>& remoteGrid() const { return remoteGrid_; }
  [[nodiscard]] const std::optional<Grid>& naturalGrid() const { return naturalGrid_; }
  [[nodiscard]] bool hasRemoteGrid() const { return remoteGrid_.has_value(); }
  [[nodiscard]] int remoteColumns() const { return remoteGrid_ ? remoteGrid_->cols : 0; }
  [[nodiscard]] int remoteRows() const { return remoteGrid_ ? remoteGrid_->rows : 0; }
  [[nodiscard]] int naturalColumns() const { return naturalGrid_ ? naturalGrid_->cols : 0; }
  [[nodiscard]] int naturalRows() const { return naturalGrid_ ? naturalGrid_->rows : 0; }
  [[nodiscard]] int attempt() const { return attempt_; }
  [[nodiscard]] bool reconnecting() const { return attempt_ > 0 && !exit_; }
  [[nodiscard]] QString statusText() const;
  [[nodiscard]] QString restartError() const { return restartError_; }
  [[nodiscard]] bool restarting() const { return restarting_; }
  [[nodiscard]] bool started() const { return started_; }
  // Whether this client answers the queries in the program's live output: each attached device
  // reads them, and the program would take every answer after the first as typed input. The
  // server names one device per terminal. A server that names none (an older one) leaves it to
  // the grids: the device whose grid the server's terminal has answers, one mirroring another
  // device's size stays silent.
  [[nodiscard]] bool answersQueries() const;

  Q_INVOKABLE void reportNaturalGrid(int cols, int rows);
  Q_INVOKABLE void fitToLocal();
  Q_INVOKABLE void restart();
  Q_INVOKABLE void discardEndedSession();
  // The session runs again, restarted by another device (the session list says so): an ended
  // binding attaches afresh, as after its own restart. Nothing otherwise.
  void followRerun();

  static constexpr std::chrono::milliseconds kResizeDebounce{250};

signals:
  void controllerChanged();
  void exitChanged();
  void remoteGridChanged();
  void naturalGridChanged();
  void connectionStateChanged();
  void restartErrorChanged();

private:
  void attach();
  void onEvent(const spb::TerminalEvent& event);
  void onStreamDone(const std::optional<core::GrpcRequestException>& failure);
  void setExit(const spb::TerminalExit& exit);
  void scheduleReconnect();
  void replaceController();
  // After a restart: the exit forgotten, a fresh controller, attached again.
  void startOver();
  void forwardOutput(const QByteArray& bytes);
  // Feeds output to the controller; what the terminal sends meanwhile is its answer to a query
  // in that output.
  void writeOutput(const std::string& bytes, bool replay);
  void setAttempt(int attempt);
  void setRemoteGrid(Grid grid);
  // Puts the terminal at the server's grid.
  void followRemoteGrid();
  void cancelTimer(kit::Scheduler::Handle& handle);
  static QCoro::Task<void> runRestart(QPointer<TerminalSessionBinding> self,
                                      std::shared_ptr<TerminalPort> port, QString id, int cols,
                                      int rows);

  QString sessionId_;
  std::shared_ptr<TerminalPort> port_;
  ControllerFactory makeController_;
  // Fixed at construction, so a timer is cancelled where it was scheduled.
  kit::Scheduler* scheduler_;
  std::unique_ptr<termview::TerminalControllerImpl> controller_;
  std::optional<spb::TerminalExit> exit_;
  std::optional<Grid> remoteGrid_;
  std::optional<Grid> naturalGrid_;
  // The grid this binding last put the current controller's terminal at.
  std::optional<Grid> heldAt_;
  std::unique_ptr<TerminalLink> link_;
  // Tells a stream's late callbacks apart from the current stream's.
  quint64 linkGeneration_ = 0;
  kit::Scheduler::Handle reconnectTimer_ = 0;
  kit::Scheduler::Handle resizeTimer_ = 0;
  bool snapshotSeen_ = false;
  // The server's word on answering, for the current stream; none until it has said.
  std::optional<bool> answerer_;
  enum class Writing { none, live, replay };
  Writing writing_ = Writing::none;
  bool started_ = false;
  bool restarting_ = false;
  int attempt_ = 0;
  Grid attachGrid_{80, 24};
  QString restartError_;
};

} // namespace client::screens
