/*
 * Wraps the generated gRPC stubs so that callers work with Qt strings, vectors, coroutines and
 * Result values. A wrapper is built by create() from a GrpcChannel and keeps a channel and a stub;
 * its methods fill a request, run it and unpack the answer. Methods using VARO_UNARY leave at the
 * macro with the error when the call fails, so the code after it sees a successful answer. Server
 * streams come back as a ResponseStream without waiting. The terminal attachment sends and
 * receives on one call, so a shared Writer orders its writes, reads and shutdown between the Qt
 * side and the call queue.
 */
#include "client/core/services.h"

#include <QPromise>
#include <QTimer>
#include <qcoro/qcorofuture.h>

#include "client/core/grpc_channel.h"

namespace client::core {

namespace {

// Copies a repeated protobuf field into a vector that outlives the response it came from; an empty
// field gives an empty vector.
template <class T, class Field> std::vector<T> toVector(const Field& field) {
  return std::vector<T>(field.begin(), field.end());
}

// The result is UTF-8, which protobuf string fields expect; a null QString gives an empty string.
std::string str(const QString& s) {
  return s.toStdString();
}

// The shared body of the create() functions: a channel error is passed on and no wrapper is made,
// so an existing wrapper holds the channel it was given.
template <class Service> Result<std::unique_ptr<Service>> build(GrpcChannel& channel) {
  auto ch = channel.clientChannel();
  if (!ch) {
    return std::unexpected(ch.error());
  }
  return std::make_unique<Service>(std::move(*ch));
}

} // namespace

// A unary call on this wrapper's stub, its result bound to `var`. The start function and the task
// are named locals: g++ 12 can destroy temporaries of a co_await operand twice.
#define VARO_UNARY(var, Resp, Method, request, ...)                                                \
  auto var##Start = [stub = stub_.get()](auto* c, const auto& q, auto* cq) {                       \
    return stub->PrepareAsync##Method(c, q, cq);                                                   \
  };                                                                                               \
  auto var##Task =                                                                                 \
      unaryCall<Resp>(channel_, var##Start, std::move(request) __VA_OPT__(, ) __VA_ARGS__);        \
  Result<Resp> var = co_await var##Task;                                                           \
  if (!var) {                                                                                      \
    co_return std::unexpected(var.error());                                                        \
  }

// Unlike VARO_UNARY this is an expression that neither waits nor returns early, so the methods
// using it are plain functions and not coroutines. The request is moved from. The start function
// holds the raw stub pointer and must not run after the stub is gone.
#define VARO_STREAM(T, Method, request)                                                            \
  serverStream<T>(                                                                                 \
      channel_,                                                                                    \
      [stub = stub_.get()](auto* c, const auto& q, auto* cq) {                                     \
        return stub->PrepareAsync##Method(c, q, cq);                                               \
      },                                                                                           \
      std::move(request))

// ---- SessionService

Result<std::unique_ptr<SessionService>> SessionService::create(GrpcChannel& channel) {
  return build<SessionService>(channel);
}

// The stub is made from channel_ because the parameter has been moved from by then. Members are
// initialized in the order the class declares them, so channel_ must stay declared before stub_;
// the other wrappers' constructors rely on the same order.
SessionService::SessionService(ClientChannel channel)
    : channel_(std::move(channel)), stub_(spb::SessionService::NewStub(channel_.channel)) {}

QCoro::Task<Result<std::vector<spb::Session>>> SessionService::listSessions() {
  spb::ListSessionsRequest req;
  req.set_agent_id("");
  VARO_UNARY(resp, spb::ListSessionsResponse, ListSessions, req);
  co_return toVector<spb::Session>(resp->sessions());
}

ResponseStream<spb::SessionListEvent> SessionService::subscribeSessionList() {
  spb::SubscribeSessionListRequest req;
  return VARO_STREAM(spb::SessionListEvent, SubscribeSessionList, req);
}

QCoro::Task<Result<spb::Session>>
SessionService::createSession(QString agentId, QString workspacePath, QString worktreePath,
                              std::map<QString, QString> desiredConfigOptions) {
  // The parameters are taken by value, so they live in the coroutine's frame and do not depend on
  // the caller's strings while the call is awaited.
  spb::CreateSessionRequest req;
  req.set_agent_id(str(agentId));
  req.set_workspace_path(str(workspacePath));
  req.set_worktree_path(str(worktreePath));
  for (const auto& [k, v] : desiredConfigOptions) {
    (*req.mutable_desired_config_options())[str(k)] = str(v);
  }
  VARO_UNARY(resp, spb::CreateSessionResponse, CreateSession, req);
  co_return resp->session();
}

QCoro::Task<Result<spb::Session>>
SessionService::createTerminalSession(QString workspacePath, QString worktreePath, QString presetId,
                                      std::optional<QString> input) {
  spb::CreateTerminalSessionRequest req;
  req.set_workspace_path(str(workspacePath));
  req.set_worktree_path(str(worktreePath));
  req.set_preset_id(str(presetId));
  // An absent input leaves the field untouched, while an input that is present but empty is still
  // set.
  if (input) {
    req.set_input(str(*input));
  }
  VARO_UNARY(resp, spb::CreateTerminalSessionResponse, CreateTerminalSession, req);
  co_return resp->session();
}

// The common request behind openSession() and waitSessionReady(), which differ in waitForAgent and
// in what they keep of the answer.
QCoro::Task<Result<spb::OpenSessionResponse>>
SessionService::open(QString sessionId, bool waitForAgent, std::stop_token stop) {
  spb::OpenSessionRequest req;
  req.set_session_id(str(sessionId));
  req.set_wait_for_agent(waitForAgent);
  // Designated initializers must follow the order in which UnaryOptions declares its fields. The
  // options reach unaryCall() through the macro's trailing arguments.
  UnaryOptions options{
      .deadline = kOpenSessionLimit,
      .clientLimit = openLimit_,
      .clientLimitText =
          QStringLiteral("Timed out opening session. The agent resume request did not finish."),
      .stop = std::move(stop),
  };
  VARO_UNARY(resp, spb::OpenSessionResponse, OpenSession, req, options);
  // The answer is moved out explicitly: *resp is an object inside a local, which co_return would
  // copy, and an opened session can carry a long message list.
  co_return std::move(*resp);
}

// Loads a session with its messages, waiting for a turn first when the channel limits history
// loads. Without such a limiter the request goes out directly.
QCoro::Task<Result<OpenedSession>> SessionService::openSession(QString sessionId,
                                                               std::stop_token stop) {
  // Declared outside the block so that the turn is held in the coroutine's frame until the answer
  // has been unpacked. Inside the block it would be gone before the request starts.
  std::optional<detail::OneAtATime::Turn> turn;
  if (channel_.historyLoads) {
    // The stop token is copied here because the request below needs it too. A stop can thus end
    // the wait for a turn as well as the call itself.
    auto waiting = channel_.historyLoads->take(stop);
    turn = co_await waiting;
    // No turn means the wait was stopped before the request was sent. It is reported with code 1,
    // gRPC's CANCELLED, so callers can handle it like a call cancelled on the way.
    if (!turn) {
      co_return std::unexpected(CoreError(GrpcRequestException::from(
          GrpcError{.code = 1, .message = QStringLiteral("Loading the session was cancelled.")})));
    }
  }
  // A named local, like the tasks in VARO_UNARY, to keep temporaries out of the co_await operand.
  auto task = open(std::move(sessionId), false, std::move(stop));
  auto resp = co_await task;
  if (!resp) {
    co_return std::unexpected(resp.error());
  }
  co_return OpenedSession{resp->session(), toVector<spb::Message>(resp->messages()),
                          resp->agent_attached()};
}

// Opens the session again with waitForAgent set and keeps the session alone, dropping the
// messages. It takes no turn from historyLoads, so a slow agent does not hold up other sessions'
// history loads.
QCoro::Task<Result<spb::Session>> SessionService::waitSessionReady(QString sessionId) {
  auto task = open(std::move(sessionId), true);
  auto resp = co_await task;
  if (!resp) {
    co_return std::unexpected(resp.error());
  }
  co_return resp->session();
}

QCoro::Task<Result<std::vector<spb::SessionFileChange>>>
SessionService::getSessionChanges(QString sessionId) {
  spb::GetSessionChangesRequest req;
  req.set_session_id(str(sessionId));
  VARO_UNARY(resp, spb::GetSessionChangesResponse, GetSessionChanges, req);
  co_return toVector<spb::SessionFileChange>(resp->changes());
}

ResponseStream<spb::SessionEvent> SessionService::subscribeSession(QString sessionId,
                                                                   quint64 fromSeq) {
  spb::SubscribeSessionRequest req;
  req.set_session_id(str(sessionId));
  req.set_from_seq(fromSeq);
  return VARO_STREAM(spb::SessionEvent, SubscribeSession, req);
}

ResponseStream<spb::PromptEvent> SessionService::sendPrompt(QString sessionId,
                                                            std::vector<spb::ContentBlock> prompt) {
  spb::SendPromptRequest req;
  req.set_session_id(str(sessionId));
  // The blocks are moved into the request in their given order; prompt is this function's own
  // copy, so the caller's vector is not changed through it.
  for (auto& block : prompt) {
    *req.add_prompt() = std::move(block);
  }
  return VARO_STREAM(spb::PromptEvent, SendPrompt, req);
}

// Yields the same event type as sendPrompt(), so one consumer can read either stream.
ResponseStream<spb::PromptEvent> SessionService::attachPrompt(QString sessionId, quint64 fromSeq) {
  spb::AttachPromptRequest req;
  req.set_session_id(str(sessionId));
  req.set_from_seq(fromSeq);
  return VARO_STREAM(spb::PromptEvent, AttachPrompt, req);
}

QCoro::Task<Done> SessionService::cancelPrompt(QString sessionId) {
  spb::CancelPromptRequest req;
  req.set_session_id(str(sessionId));
  VARO_UNARY(resp, spb::CancelPromptResponse, CancelPrompt, req);
  // The answer holds nothing that is used. Getting here means the call succeeded, since the macro
  // has already returned on an error.
  co_return Done{};
}

QCoro::Task<Done> SessionService::respondPermission(QString sessionId, QString permissionId,
                                                    spb::PermissionOutcome outcome) {
  spb::RespondPermissionRequest req;
  req.set_session_id(str(sessionId));
  req.set_permission_id(str(permissionId));
  *req.mutable_outcome() = std::move(outcome);
  VARO_UNARY(resp, spb::RespondPermissionResponse, RespondPermission, req);
  co_return Done{};
}

QCoro::Task<Result<spb::SessionModeState>> SessionService::setMode(QString sessionId,
                                                                   QString modeId) {
  spb::SetModeRequest req;
  req.set_session_id(str(sessionId));
  req.set_mode_id(str(modeId));
  VARO_UNARY(resp, spb::SetModeResponse, SetMode, req);
  // The mode state comes from the server's answer and not from modeId, so callers should show this
  // one and not assume the requested mode.
  co_return resp->modes();
}

QCoro::Task<Result<std::vector<spb::SessionConfigOption>>>
SessionService::setConfigOption(QString sessionId, QString configId, QString value) {
  spb::SetConfigOptionRequest req;
  req.set_session_id(str(sessionId));
  req.set_config_id(str(configId));
  req.set_value(str(value));
  VARO_UNARY(resp, spb::SetConfigOptionResponse, SetConfigOption, req);
  // As with setMode(), the options returned are the server's; the value that was sent is not
  // merged in here.
  co_return toVector<spb::SessionConfigOption>(resp->config_options());
}

QCoro::Task<Result<spb::GetNewSessionDefaultsResponse>>
SessionService::getNewSessionDefaults(QString agentId, QString workspacePath) {
  spb::GetNewSessionDefaultsRequest req;
  req.set_agent_id(str(agentId));
  req.set_workspace_path(str(workspacePath));
  VARO_UNARY(resp, spb::GetNewSessionDefaultsResponse, GetNewSessionDefaults, req);
  co_return std::move(*resp);
}

QCoro::Task<Done> SessionService::deleteSession(QString sessionId) {
  spb::DeleteSessionRequest req;
  req.set_session_id(str(sessionId));
  VARO_UNARY(resp, spb::DeleteSessionResponse, DeleteSession, req);
  co_return Done{};
}

// Receives terminal events without a way to send; attachTerminal() is the form that also carries
// input and resizes.
ResponseStream<spb::TerminalEvent> SessionService::streamTerminal(QString sessionId,
                                                                  QString terminalId) {
  spb::StreamTerminalRequest req;
  req.set_session_id(str(sessionId));
  req.set_terminal_id(str(terminalId));
  return VARO_STREAM(spb::TerminalEvent, StreamTerminal, req);
}

QCoro::Task<Done> SessionService::killTerminal(QString sessionId) {
  spb::KillTerminalRequest req;
  req.set_session_id(str(sessionId));
  VARO_UNARY(resp, spb::KillTerminalResponse, KillTerminal, req);
  co_return Done{};
}

QCoro::Task<Result<spb::Session>> SessionService::restartTerminal(QString sessionId, int cols,
                                                                  int rows) {
  spb::RestartTerminalRequest req;
  req.set_session_id(str(sessionId));
  req.set_cols(static_cast<quint32>(cols));
  req.set_rows(static_cast<quint32>(rows));
  VARO_UNARY(resp, spb::RestartTerminalResponse, RestartTerminal, req);
  co_return resp->session();
}

// ---- Terminal attachment

// AttachTerminal on the call queue: one write in flight, the rest queued in order; one read at a
// time, each started once the Qt side has room; the status asked for once the reads have ended.
// Its operations hold it.
struct TerminalSessionConnection::Writer : std::enable_shared_from_this<Writer> {
  using Stream = grpc::ClientAsyncReaderWriter<spb::TerminalClientEvent, spb::TerminalEvent>;
  detail::CallQueue::Admission admission; // first: counted out once all else is gone
  // Shared with the ResponseStream given to the caller. It also owns the call's context, so it has
  // to last as long as the operations on the stream.
  std::shared_ptr<detail::StreamState<spb::TerminalEvent>> state;
  // Guards the queue, the flags and the finishing of drained, which are reached from the Qt side
  // and from the call queue's completions. It is not recursive.
  std::mutex mutex;
  // While writing is set, the front is the message in flight and stays here until onWrite()
  // removes it.
  std::deque<spb::TerminalClientEvent> queue;
  // Set by the send() that finds no write running and cleared by onWrite() once the queue is
  // empty, so two writes are not in flight together, which gRPC forbids.
  bool writing = false;
  bool closed = false;   // nothing more is accepted
  bool finished = false; // the call's status is in
  // Claimed under the mutex by whichever of closeWrites() and onWrite() gets there first, so the
  // writes are ended once.
  bool writesDone = false;
  // The target of the pending read. It must stay in place until the read's tag comes back, as
  // status must for Finish.
  spb::TerminalEvent incoming;
  grpc::Status status;
  // Finished once the call ended: the server read everything that was sent, or it is gone.
  QPromise<void> drained;
  // Lets both the end of the call and the time limit in close() ask for drained to finish, with
  // the second request doing nothing.
  bool drainedDone = false;
  // Lives in the call's memory, which the state's context frees: gone before it.
  std::unique_ptr<Stream> stream;

  // The context's initial metadata is corked: the call's start and its first write would share
  // one operation, so the start goes out with the attach message and has no tag of its own.
  void begin(std::unique_ptr<Stream> started, spb::TerminalClientEvent attach) {
    stream = std::move(started);
    stream->StartCall(nullptr);
    send(std::move(attach));
    // The read need not wait for the attach message to go out: gRPC allows one read and one write
    // to be pending at the same time.
    read();
  }

  // The call never started: the queue was closing.
  void refuse() {
    {
      std::lock_guard lock(mutex);
      // With closed set, send() and closeWrites() return early, so they do not touch the stream,
      // which is null here.
      closed = true;
      finished = true;
    }
    // Ends the caller's event stream with a status. This and markDrained() run after the block
    // above because markDrained() takes the mutex itself.
    state->push(detail::closedQueueStatus());
    markDrained();
  }

  // Releases a close() that is waiting. Called when the call has ended, when it was refused, or
  // when the drain limit runs out.
  void markDrained() {
    std::lock_guard lock(mutex);
    if (!drainedDone) {
      drainedDone = true;
      drained.finish();
    }
  }

  // Queues an event and starts writing if nothing is in flight. With A, B and C sent in a row, A
  // is written now; onWrite() then writes B after A and C after B. Events sent after closing or
  // after the call's end are dropped silently.
  void send(spb::TerminalClientEvent event) {
    std::unique_lock lock(mutex);
    if (closed || finished) {
      return;
    }
    queue.push_back(std::move(event));
    if (!writing) {
      writing = true;
      auto* front = &queue.front();
      // The pointer stays valid without the lock: adding to the end of a deque does not move its
      // elements, and the front is removed by onWrite(), which runs after this write has been
      // issued.
      lock.unlock();
      write(*front);
    }
  }

  // Accepts no more events but still lets the queued ones go out. If a write is in flight, ending
  // the writes is left to onWrite(): with three messages queued, it comes after the third has
  // completed. Calling this again does nothing.
  void closeWrites() {
    std::unique_lock lock(mutex);
    if (closed) {
      return;
    }
    closed = true;
    if (!writing && !finished && !writesDone) {
      writesDone = true;
      lock.unlock();
      endWrites();
    }
  }

  // The message is serialized before this returns: the queue may drop it at once.
  void write(const spb::TerminalClientEvent& event) {
    // The tag holds a shared pointer to this Writer, so it stays alive until the operation
    // completes even if the connection is destroyed. The other operations do the same.
    stream->Write(event, detail::tag([self = shared_from_this()](bool ok) { self->onWrite(ok); }));
  }
  // The writes-done is on its way, not read: a call ended now (cancelled) may still drop the
  // last messages at the server, which reads them only when it gets there. A server that has
  // read them all ends the call.
  void endWrites() {
    stream->WritesDone(detail::tag([self = shared_from_this()](bool) {}));
  }

  // Takes the finished message off the queue, then writes the next one, ends the writes if closing
  // was asked for, or goes idle.
  void onWrite(bool ok) {
    std::unique_lock lock(mutex);
    queue.pop_front();
    // A failed write means the call is dead, so the remaining messages could not be delivered
    // either.
    if (!ok) {
      queue.clear();
    }
    if (!queue.empty()) {
      auto* front = &queue.front();
      lock.unlock();
      write(*front);
      return;
    }
    writing = false;
    if (closed && !writesDone) {
      writesDone = true;
      lock.unlock();
      endWrites();
    }
  }

  void read() {
    stream->Read(&incoming,
                 detail::tag([self = shared_from_this()](bool ok) { self->onRead(ok); }));
  }
  void onRead(bool ok) {
    // No further message will come. The reason is not known yet; Finish delivers it as the status.
    if (!ok) {
      finish();
      return;
    }
    // The next read starts from the callback and not right here, so a slow consumer holds back the
    // reading instead of letting events pile up. The exchange leaves an empty message for that
    // read.
    state->push(std::exchange(incoming, spb::TerminalEvent()),
                [self = shared_from_this()](bool more) {
                  if (more) {
                    self->read();
                  } else {
                    self->finish(); // cancelled: the call has ended
                  }
                });
  }

  // Reached once, when the chain of reads ends, since either way here starts no further read.
  void finish() {
    stream->Finish(&status, detail::tag([self = shared_from_this()](bool) { self->onDone(); }));
  }
  void onDone() {
    state->push(status);
    // Must come before the lock below: markDrained() locks the same mutex and would deadlock if it
    // were already held.
    markDrained();
    std::lock_guard lock(mutex);
    finished = true;
  }
};

// Starts the two-way call and returns without waiting. The result is not null even when the call
// could not start; that failure arrives as the status of the event stream.
std::unique_ptr<TerminalSessionConnection> SessionService::attachTerminal(QString sessionId,
                                                                          int cols, int rows) {
  auto state = detail::StreamState<spb::TerminalEvent>::create(channel_);
  auto writer = std::make_shared<TerminalSessionConnection::Writer>();
  writer->state = state;
  // Started before refuse() can be reached, since refuse() finishes it.
  writer->drained.start();
  writer->admission = channel_.admit();
  // The queue is closing and takes no new calls, so no stream is created for this connection.
  if (!writer->admission) {
    writer->refuse();
    return std::make_unique<TerminalSessionConnection>(writer, ResponseStream(state));
  }
  spb::TerminalClientEvent attach;
  attach.mutable_attach()->set_session_id(str(sessionId));
  attach.mutable_attach()->set_cols(static_cast<quint32>(cols));
  attach.mutable_attach()->set_rows(static_cast<quint32>(rows));
  // Has to be set before the call starts, or the start would be an operation of its own without a
  // tag to report it.
  state->ctx.set_initial_metadata_corked(true);
  writer->begin(stub_->PrepareAsyncAttachTerminal(&state->ctx, writer->admission.cq()),
                std::move(attach));
  return std::make_unique<TerminalSessionConnection>(writer, ResponseStream(state));
}

// Does not wait for queued input: the call is cancelled right after the writes are closed. Await
// close() first when the last input matters.
TerminalSessionConnection::~TerminalSessionConnection() {
  writer_->closeWrites();
  events_.cancel();
}

// Tells whether sending was closed from this side or the call was refused. A call ended by the
// server leaves this false.
bool TerminalSessionConnection::isClosed() const {
  std::lock_guard lock(writer_->mutex);
  return writer_->closed;
}

void TerminalSessionConnection::sendInput(const QByteArray& bytes) {
  spb::TerminalClientEvent e;
  // The bytes are copied with their length, so zero bytes in the input are kept.
  e.set_input(bytes.toStdString());
  writer_->send(std::move(e));
}

void TerminalSessionConnection::resize(int cols, int rows, bool force) {
  // Sizes that are not positive are ignored, which also protects the casts below: -1 would turn
  // into 4294967295 columns.
  if (cols <= 0 || rows <= 0) {
    return;
  }
  spb::TerminalClientEvent e;
  e.mutable_resize()->set_cols(static_cast<quint32>(cols));
  e.mutable_resize()->set_rows(static_cast<quint32>(rows));
  e.mutable_resize()->set_force(force);
  writer_->send(std::move(e));
}

// Ends the input and gives the server time to read it: waits until the call has ended or the limit
// has passed, then cancels the events. It needs a running event loop for the timer.
QCoro::Task<void> TerminalSessionConnection::close() {
  // Locals: the connection may be destroyed while this waits.
  auto writer = writer_;
  auto events = events_;
  writer->closeWrites();
  // A server that stops reading must not hold the caller for long.
  QTimer limit;
  limit.setSingleShot(true);
  // When time runs out this completes the wait although the call is still open; the cancel at the
  // end then stops it.
  QObject::connect(&limit, &QTimer::timeout, [writer] { writer->markDrained(); });
  // The limit is a member, so it is read before the wait; afterwards this object may be gone.
  limit.start(closeDrainLimit_);
  QFuture<void> drained = writer->drained.future();
  co_await drained;
  events.cancel();
}

// ---- RegistryService

Result<std::unique_ptr<RegistryService>> RegistryService::create(GrpcChannel& channel) {
  return build<RegistryService>(channel);
}

RegistryService::RegistryService(ClientChannel channel)
    : channel_(std::move(channel)), stub_(rpb::RegistryService::NewStub(channel_.channel)) {}

// A successful call can still carry a fetch error: the server answered, but its own last refresh
// failed. It travels beside the agents and is not turned into an error result.
QCoro::Task<Result<AgentListing>>
RegistryService::listAgents(std::optional<std::chrono::milliseconds> timeout) {
  rpb::ListRequest req;
  UnaryOptions options{.deadline = timeout};
  VARO_UNARY(resp, rpb::ListResponse, List, req, options);
  co_return AgentListing{toVector<rpb::Agent>(resp->agents()),
                         QString::fromStdString(resp->fetch_error())};
}

QCoro::Task<Result<AgentListing>> RegistryService::syncAgents() {
  rpb::SyncRequest req;
  // Runs without UnaryOptions of its own, unlike listAgents(), where the caller can set a
  // deadline.
  VARO_UNARY(resp, rpb::SyncResponse, Sync, req);
  // A sync that answers is a refresh that worked.
  co_return AgentListing{toVector<rpb::Agent>(resp->agents()), {}};
}

QCoro::Task<Result<rpb::Agent>> RegistryService::installAgent(QString agentId) {
  rpb::InstallRequest req;
  req.set_agent_id(str(agentId));
  VARO_UNARY(resp, rpb::InstallResponse, Install, req);
  // The agent as the server describes it after the installation, so a caller can put it in place
  // of the listed one.
  co_return resp->agent();
}

QCoro::Task<Result<rpb::Agent>> RegistryService::uninstallAgent(QString agentId) {
  rpb::UninstallRequest req;
  req.set_agent_id(str(agentId));
  VARO_UNARY(resp, rpb::UninstallResponse, Uninstall, req);
  co_return resp->agent();
}

QCoro::Task<Result<std::vector<rpb::TerminalPreset>>> RegistryService::listTerminalPresets() {
  rpb::ListTerminalPresetsRequest req;
  VARO_UNARY(resp, rpb::ListTerminalPresetsResponse, ListTerminalPresets, req);
  co_return toVector<rpb::TerminalPreset>(resp->presets());
}

QCoro::Task<Result<rpb::TerminalPreset>>
RegistryService::saveTerminalPreset(rpb::TerminalPreset preset) {
  rpb::SaveTerminalPresetRequest req;
  *req.mutable_preset() = std::move(preset);
  VARO_UNARY(resp, rpb::SaveTerminalPresetResponse, SaveTerminalPreset, req);
  // The preset that was passed in has been moved into the request, so the server's stored copy is
  // the one to keep.
  co_return resp->preset();
}

QCoro::Task<Done> RegistryService::deleteTerminalPreset(QString presetId) {
  rpb::DeleteTerminalPresetRequest req;
  req.set_preset_id(str(presetId));
  VARO_UNARY(resp, rpb::DeleteTerminalPresetResponse, DeleteTerminalPreset, req);
  co_return Done{};
}

// ---- WorkspaceService

Result<std::unique_ptr<WorkspaceService>> WorkspaceService::create(GrpcChannel& channel) {
  return build<WorkspaceService>(channel);
}

WorkspaceService::WorkspaceService(ClientChannel channel)
    : channel_(std::move(channel)), stub_(wpb::WorkspaceService::NewStub(channel_.channel)) {}

QCoro::Task<Result<std::vector<wpb::Workspace>>> WorkspaceService::listWorkspaces() {
  wpb::ListWorkspacesRequest req;
  VARO_UNARY(resp, wpb::ListWorkspacesResponse, ListWorkspaces, req);
  co_return toVector<wpb::Workspace>(resp->workspaces());
}

QCoro::Task<Result<std::vector<wpb::Worktree>>>
WorkspaceService::listWorktrees(QString workspacePath) {
  wpb::ListWorktreesRequest req;
  req.set_workspace_path(str(workspacePath));
  VARO_UNARY(resp, wpb::ListWorktreesResponse, ListWorktrees, req);
  co_return toVector<wpb::Worktree>(resp->worktrees());
}

QCoro::Task<Result<wpb::Workspace>> WorkspaceService::addWorkspace(QString localPath) {
  wpb::AddWorkspaceRequest req;
  req.set_local_path(str(localPath));
  VARO_UNARY(resp, wpb::AddWorkspaceResponse, AddWorkspace, req);
  co_return resp->workspace();
}

// The workspace is identified by its path, as in listWorktrees().
QCoro::Task<Done> WorkspaceService::removeWorkspace(QString workspacePath) {
  wpb::RemoveWorkspaceRequest req;
  req.set_workspace_path(str(workspacePath));
  VARO_UNARY(resp, wpb::RemoveWorkspaceResponse, RemoveWorkspace, req);
  co_return Done{};
}

// ---- DeviceService and PairingService

Result<std::unique_ptr<DeviceService>> DeviceService::create(GrpcChannel& channel) {
  return build<DeviceService>(channel);
}

DeviceService::DeviceService(ClientChannel channel)
    : channel_(std::move(channel)), stub_(ppb::DeviceService::NewStub(channel_.channel)) {}

// Turns each message into the vector of devices it carries. Nothing is merged between messages:
// one with two devices gives a vector of two, whatever came before.
ResponseStream<std::vector<ppb::DeviceInfo>> DeviceService::watchDevices() {
  ppb::ListDevicesRequest req;
  // Written out because VARO_STREAM has no place for the conversion function or for a message type
  // that differs from the element type.
  return serverStream<std::vector<ppb::DeviceInfo>, ppb::ListDevicesResponse>(
      channel_,
      [stub = stub_.get()](auto* c, const auto& q, auto* cq) {
        return stub->PrepareAsyncWatchDevices(c, q, cq);
      },
      std::move(req),
      [](ppb::ListDevicesResponse&& r) { return toVector<ppb::DeviceInfo>(r.devices()); });
}

Result<std::unique_ptr<PairingService>> PairingService::create(GrpcChannel& channel) {
  return build<PairingService>(channel);
}

PairingService::PairingService(ClientChannel channel)
    : channel_(std::move(channel)), stub_(ppb::PairingService::NewStub(channel_.channel)) {}

// Exchanges the pairing token for a device token and returns it. Nothing here stores the token or
// adds it to the channel; that is up to the caller.
QCoro::Task<Result<QString>> PairingService::pair(QString pairingToken, QString deviceName) {
  ppb::PairRequest req;
  req.set_pairing_token(str(pairingToken));
  req.set_device_name(str(deviceName));
  VARO_UNARY(resp, ppb::PairResponse, Pair, req);
  co_return QString::fromStdString(resp->device_token());
}

} // namespace client::core
