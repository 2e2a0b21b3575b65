#include "client/screens/terminal_binding.h"

#include <algorithm>

#include <QPointer>
#include <grpcpp/support/status_code_enum.h>

#include "client/core/connection_scope.h"

namespace client::screens {

namespace {

class CoreLink final : public TerminalLink {
public:
  explicit CoreLink(std::unique_ptr<core::TerminalSessionConnection> connection)
      : connection_(std::move(connection)) {}
  void sendInput(const QByteArray& bytes) override { connection_->sendInput(bytes); }
  void resize(int cols, int rows, bool force) override { connection_->resize(cols, rows, force); }
  core::ResponseStream<spb::TerminalEvent>& events() override { return connection_->events(); }

private:
  std::unique_ptr<core::TerminalSessionConnection> connection_;
};

class CorePort final : public TerminalPort {
public:
  explicit CorePort(core::AppServices* services) : services_(services) {}

  std::unique_ptr<TerminalLink> attach(const QString& sessionId, int cols, int rows) override {
    auto* service = sessionService();
    if (service == nullptr) {
      return nullptr;
    }
    auto connection = service->attachTerminal(sessionId, cols, rows);
    if (!connection) {
      return nullptr;
    }
    return std::make_unique<CoreLink>(std::move(connection));
  }

  QCoro::Task<core::Result<spb::Session>> restart(QString sessionId, int cols, int rows) override {
    auto* service = sessionService();
    if (service == nullptr) {
      co_return std::unexpected(core::CoreError::state(QStringLiteral("Not connected.")));
    }
    auto result = co_await service->restartTerminal(sessionId, cols, rows);
    co_return result;
  }

  void reloadSessions() override {
    if (auto* list = sessionList()) {
      list->requestLoadSessions();
    }
  }

  void removeSessionLocal(const QString& sessionId) override {
    if (auto* list = sessionList()) {
      list->removeSessionLocal(sessionId);
    }
  }

  std::optional<core::ResponseStream<spb::TerminalEvent>>
  streamTerminal(const QString& sessionId, const QString& terminalId) override {
    auto* service = sessionService();
    if (service == nullptr) {
      return std::nullopt;
    }
    return service->streamTerminal(sessionId, terminalId);
  }

private:
  core::SessionService* sessionService() {
    if (!services_ || services_->scope() == nullptr) {
      return nullptr;
    }
    auto service = services_->scope()->sessionService();
    return service ? *service : nullptr;
  }
  core::SessionListState* sessionList() {
    return services_ ? services_->sessionListObject() : nullptr;
  }

  QPointer<core::AppServices> services_;
};

} // namespace

std::shared_ptr<TerminalPort> coreTerminalPort(core::AppServices& services) {
  return std::make_shared<CorePort>(&services);
}

std::shared_ptr<TerminalPort> offlineTerminalPort() {
  return std::make_shared<CorePort>(nullptr);
}

std::chrono::milliseconds reconnectDelay(int attempt) {
  const int exponent = std::clamp(attempt, 0, 4);
  return std::chrono::seconds(std::min(1 << exponent, 15));
}

Grid heldGrid(Grid remote) {
  return {std::clamp(remote.cols, 0, kMaxMirroredColumns),
          std::clamp(remote.rows, 0, kMaxMirroredRows)};
}

bool sessionGone(const core::GrpcError& error) {
  return error.code == static_cast<int>(grpc::StatusCode::NOT_FOUND);
}

bool endedCleanly(const std::optional<spb::TerminalExit>& exit) {
  return exit && exit->has_exit_code() && exit->exit_code() == 0;
}

QString exitLabel(const std::optional<spb::TerminalExit>& exit) {
  if (!exit) {
    return {};
  }
  if (endedCleanly(exit)) {
    return QStringLiteral("Session ended.");
  }
  if (exit->has_signal() && exit->signal() == "restart") {
    return QStringLiteral("Process ended when the Varo server restarted.");
  }
  if (exit->has_exit_code()) {
    return QStringLiteral("Process exited (code %1).").arg(exit->exit_code());
  }
  return QStringLiteral("Process ended.");
}

TerminalSessionBinding::TerminalSessionBinding(QString sessionId,
                                               std::shared_ptr<TerminalPort> port, QObject* parent)
    : TerminalSessionBinding(
          std::move(sessionId), std::move(port),
          [] {
            return std::make_unique<termview::TerminalControllerImpl>(
                termview::TerminalConfig::sessionView());
          },
          parent) {}

TerminalSessionBinding::TerminalSessionBinding(QString sessionId,
                                               std::shared_ptr<TerminalPort> port,
                                               ControllerFactory makeController, QObject* parent)
    : QObject(parent), sessionId_(std::move(sessionId)), port_(std::move(port)),
      makeController_(std::move(makeController)), scheduler_(&kit::scheduler()) {
  replaceController();
}

TerminalSessionBinding::~TerminalSessionBinding() {
  cancelTimer(reconnectTimer_);
  cancelTimer(resizeTimer_);
}

QString TerminalSessionBinding::statusText() const {
  if (!reconnecting()) {
    return {};
  }
  return QStringLiteral("Reconnecting... (attempt %1)").arg(attempt_);
}

void TerminalSessionBinding::replaceController() {
  auto next = makeController_();
  // Both the keys typed and the terminal's own replies to queries leave here.
  next->onOutput = [this](const QByteArray& bytes) { forwardOutput(bytes); };
  auto old = std::exchange(controller_, std::move(next));
  heldAt_.reset();
  // The views move to the new controller before the old one goes.
  emit controllerChanged();
}

bool TerminalSessionBinding::answersQueries() const {
  if (answerer_) {
    return *answerer_;
  }
  return !remoteGrid_ || !naturalGrid_ || *remoteGrid_ == *naturalGrid_;
}

void TerminalSessionBinding::forwardOutput(const QByteArray& bytes) {
  // A snapshot repeats output the program wrote before: its queries were answered then, or the
  // program has stopped waiting. Answered now, the replies would reach whatever reads the input
  // today, a shell's prompt or an editor's normal mode, as typed text.
  if (writing_ == Writing::replay || (writing_ == Writing::live && !answersQueries())) {
    return;
  }
  if (link_) {
    link_->sendInput(bytes);
  }
}

void TerminalSessionBinding::writeOutput(const std::string& bytes, bool replay) {
  if (bytes.empty()) {
    return;
  }
  const auto previous = std::exchange(writing_, replay ? Writing::replay : Writing::live);
  controller_->write(bytes);
  writing_ = previous;
}

void TerminalSessionBinding::cancelTimer(kit::Scheduler::Handle& handle) {
  if (handle != 0) {
    scheduler_->cancel(std::exchange(handle, 0));
  }
}

void TerminalSessionBinding::setAttempt(int attempt) {
  if (attempt_ != attempt) {
    attempt_ = attempt;
    emit connectionStateChanged();
  }
}

void TerminalSessionBinding::setRemoteGrid(Grid grid) {
  if (remoteGrid_ != grid) {
    remoteGrid_ = grid;
    emit remoteGridChanged();
  }
}

void TerminalSessionBinding::attach() {
  started_ = true;
  link_.reset();
  answerer_.reset();
  const quint64 generation = ++linkGeneration_;
  link_ = port_->attach(sessionId_, attachGrid_.cols, attachGrid_.rows);
  if (!link_) {
    onStreamDone(std::nullopt);
    return;
  }
  QPointer<TerminalSessionBinding> self(this);
  link_->events().listen(
      this,
      [self, generation](const spb::TerminalEvent& event) {
        if (self && self->linkGeneration_ == generation) {
          self->onEvent(event);
        }
      },
      [self, generation](const std::optional<core::GrpcRequestException>& failure) {
        if (self && self->linkGeneration_ == generation) {
          self->onStreamDone(failure);
        }
      });
}

void TerminalSessionBinding::onEvent(const spb::TerminalEvent& event) {
  switch (event.event_case()) {
  case spb::TerminalEvent::kSnapshot: {
    const auto& snapshot = event.snapshot();
    setAttempt(0);
    if (snapshot.has_cols() && snapshot.has_rows()) {
      setRemoteGrid({static_cast<int>(snapshot.cols()), static_cast<int>(snapshot.rows())});
    }
    // A later snapshot (after a reattach) repeats the screen: it starts on an empty terminal.
    if (snapshotSeen_) {
      replaceController();
    }
    // Every snapshot, the first of a binding included, is parsed at the grid the server keeps
    // the screen at. A full-screen program's alternate screen is never reflowed: parsed at
    // another size, it stays cut and shifted when the view then resizes the terminal, until the
    // program redraws. A primary screen parsed at the terminal's default size would be wrapped
    // on arrival and wrapped back by the view's resize, each a pass over megabytes of scrollback
    // on the UI thread.
    followRemoteGrid();
    snapshotSeen_ = true;
    writeOutput(snapshot.data(), true);
    break;
  }
  case spb::TerminalEvent::kDelta:
    writeOutput(event.delta(), false);
    break;
  case spb::TerminalEvent::kExit:
    setExit(event.exit());
    break;
  case spb::TerminalEvent::kSize:
    setRemoteGrid({static_cast<int>(event.size().cols()), static_cast<int>(event.size().rows())});
    followRemoteGrid();
    break;
  case spb::TerminalEvent::kRole:
    answerer_ = event.role().answers_queries();
    break;
  case spb::TerminalEvent::EVENT_NOT_SET:
    break;
  }
}

void TerminalSessionBinding::followRemoteGrid() {
  // The terminal changes size where the server's did, in order with the output: what follows
  // was drawn at that size. The view shows the server's grid (its own when they agree, else the
  // mirrored one), so its resize finds the terminal at its grid already and only sets the cells'
  // pixel size.
  const Grid at = heldGrid(remoteGrid_.value_or(Grid{}));
  if (at.cols <= 0 || at.rows <= 0 || heldAt_ == at) {
    return;
  }
  heldAt_ = at;
  controller_->terminal().resize(static_cast<std::uint16_t>(at.cols),
                                 static_cast<std::uint16_t>(at.rows), 0, 0);
}

void TerminalSessionBinding::setExit(const spb::TerminalExit& exit) {
  exit_ = exit;
  emit exitChanged();
  emit connectionStateChanged();
  port_->reloadSessions();
}

void TerminalSessionBinding::onStreamDone(
    const std::optional<core::GrpcRequestException>& failure) {
  if (!exit_ && failure && sessionGone(failure->grpcError())) {
    // The server keeps every session whose process ended badly, with its exit, so one it no
    // longer has ended cleanly or was deleted: shown as a clean end, to be closed, not run again.
    spb::TerminalExit gone;
    gone.set_exit_code(0);
    setExit(gone);
    return;
  }
  scheduleReconnect();
}

void TerminalSessionBinding::scheduleReconnect() {
  if (exit_) {
    return;
  }
  setAttempt(attempt_ + 1);
  cancelTimer(reconnectTimer_);
  QPointer<TerminalSessionBinding> self(this);
  reconnectTimer_ = scheduler_->schedule(reconnectDelay(attempt_), [self] {
    if (!self) {
      return;
    }
    self->reconnectTimer_ = 0;
    if (!self->exit_) {
      self->attach();
    }
  });
}

void TerminalSessionBinding::reportNaturalGrid(int cols, int rows) {
  if (cols <= 0 || rows <= 0) {
    return;
  }
  const Grid grid{cols, rows};
  if (naturalGrid_ == grid) {
    return;
  }
  naturalGrid_ = grid;
  attachGrid_ = grid;
  emit naturalGridChanged();
  if (!started_) {
    attach();
    return;
  }
  cancelTimer(resizeTimer_);
  QPointer<TerminalSessionBinding> self(this);
  resizeTimer_ = scheduler_->schedule(kResizeDebounce, [self, grid] {
    if (!self) {
      return;
    }
    self->resizeTimer_ = 0;
    if (self->link_) {
      // The device whose size the terminal holds (it attached first, was left alone or took the
      // size over) keeps it as its view changes. Unforced, the resize would apply only to a
      // sole viewer, and such a device would then mirror its own earlier grid as if another
      // device had set it.
      self->link_->resize(grid.cols, grid.rows, self->answerer_.value_or(false));
    }
  });
}

void TerminalSessionBinding::fitToLocal() {
  if (!naturalGrid_ || !link_) {
    return;
  }
  link_->resize(naturalGrid_->cols, naturalGrid_->rows, true);
}

void TerminalSessionBinding::restart() {
  if (restarting_) {
    return;
  }
  restarting_ = true;
  restartError_.clear();
  emit restartErrorChanged();
  const Grid grid = naturalGrid_.value_or(Grid{0, 0});
  runRestart(QPointer<TerminalSessionBinding>(this), port_, sessionId_, grid.cols, grid.rows);
}

QCoro::Task<void> TerminalSessionBinding::runRestart(QPointer<TerminalSessionBinding> self,
                                                     std::shared_ptr<TerminalPort> port, QString id,
                                                     int cols, int rows) {
  auto result = co_await port->restart(id, cols, rows);
  if (!self) {
    co_return;
  }
  self->restarting_ = false;
  if (!result) {
    // The banner stays with its action, so the user can try again; the reason shows beside it.
    self->restartError_ = result.error().text();
    emit self->restartErrorChanged();
    co_return;
  }
  emit self->restartErrorChanged();
  self->startOver();
  self->port_->reloadSessions();
}

void TerminalSessionBinding::startOver() {
  cancelTimer(reconnectTimer_);
  exit_.reset();
  snapshotSeen_ = false;
  setAttempt(0);
  emit exitChanged();
  emit connectionStateChanged();
  replaceController();
  attach();
}

void TerminalSessionBinding::followRerun() {
  // A restart of its own is on its way and attaches when answered.
  if (!exit_ || restarting_) {
    return;
  }
  startOver();
}

void TerminalSessionBinding::discardEndedSession() {
  port_->removeSessionLocal(sessionId_);
}

} // namespace client::screens
#include "moc_terminal_binding.cpp"
