// A scripted stand-in for `SessionService`: every call is recorded with its arguments; a unary
// call waits until the test answers it (or answers at once from `autoReply`), a stream is a
// `ScriptedStream` the test feeds.
//
//   auto fake = std::make_shared<FakeSessionService>();
//   SessionState state(fake, "s1", &counter);
//   state.loadSession();
//   fake->opens.at(0).reply(opened);            // resumes the waiting load right here
//   fake->subscribes.at(0).stream.push(event);  // delivered on the Qt loop
//   fake->finishAll();                          // in TearDown: no call left waiting
#pragma once

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include <QStringList>

#include "client/core/services.h"
#include "client/core/test/scripted_stream.h"

namespace client::core::test {

inline CoreError grpcFailure(int code, QString message) {
  return {GrpcRequestException::from(GrpcError{.code = code, .message = std::move(message)})};
}

// One answer the test gives later; the waiting coroutine resumes inside `resolve`.
template <class T> struct ReplySlot {
  std::optional<Result<T>> value;
  std::coroutine_handle<> waiter;

  void resolve(Result<T> v) {
    if (value) {
      return;
    }
    value = std::move(v);
    if (auto h = std::exchange(waiter, {})) {
      h.resume();
    }
  }
};

template <class T> struct ReplyAwaiter {
  std::shared_ptr<ReplySlot<T>> slot;
  bool await_ready() const noexcept { return slot->value.has_value(); }
  void await_suspend(std::coroutine_handle<> h) noexcept { slot->waiter = h; }
  void await_resume() const noexcept {}
};

template <class T> QCoro::Task<Result<T>> awaitReply(std::shared_ptr<ReplySlot<T>> slot) {
  // Named, not a temporary inside co_await: g++ 12 may destroy such a temporary twice.
  ReplyAwaiter<T> awaiter{slot};
  co_await awaiter;
  co_return *slot->value;
}

// The calls of one unary method. Arguments are recorded as texts, in the wrapper's order.
template <class T> struct UnaryScript {
  struct Call {
    QStringList args;
    std::shared_ptr<ReplySlot<T>> slot = std::make_shared<ReplySlot<T>>();
    // The call list may grow while the answer is handled: the slot is held here, not there.
    void reply(T value) const {
      auto held = slot;
      held->resolve(std::move(value));
    }
    void fail(int code, QString message = QStringLiteral("scripted failure")) const {
      auto held = slot;
      held->resolve(std::unexpected(grpcFailure(code, std::move(message))));
    }
    [[nodiscard]] bool answered() const { return slot->value.has_value(); }
  };
  std::vector<Call> calls;
  // When set and it answers, the call completes at once.
  std::function<std::optional<Result<T>>(const QStringList&)> autoReply;

  QCoro::Task<Result<T>> call(QStringList args) {
    Call c{.args = std::move(args)};
    if (autoReply) {
      if (auto answer = autoReply(c.args)) {
        c.slot->resolve(std::move(*answer));
      }
    }
    calls.push_back(c);
    return awaitReply(c.slot);
  }
  [[nodiscard]] std::size_t size() const { return calls.size(); }
  const Call& at(std::size_t i) const { return calls.at(i); }
  const Call& last() const { return calls.back(); }
  // Answering resumes code that may call again, so the list can grow meanwhile.
  void finishAll() {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto slot = calls[i].slot;
      slot->resolve(std::unexpected(grpcFailure(1, QStringLiteral("test over"))));
    }
  }
};

template <class T> struct StreamCall {
  QStringList args;
  ScriptedStream<T> stream;
};

class FakeSessionService : public SessionService {
public:
  FakeSessionService() {
    changes.autoReply = [](const QStringList&) {
      return std::optional<Result<std::vector<spb::SessionFileChange>>>(
          std::vector<spb::SessionFileChange>{});
    };
  }

  UnaryScript<std::vector<spb::Session>> lists;
  UnaryScript<spb::Session> creates;
  UnaryScript<spb::Session> terminalCreates;
  UnaryScript<OpenedSession> opens;
  std::vector<std::stop_token> openStops; // of each load, in the order of opens
  UnaryScript<spb::Session> waits;
  // Answers an empty list at once unless the test clears `autoReply`.
  UnaryScript<std::vector<spb::SessionFileChange>> changes;
  UnaryScript<std::monostate> cancels;
  UnaryScript<std::monostate> permissionAnswers;
  UnaryScript<spb::SessionModeState> modes;
  UnaryScript<std::vector<spb::SessionConfigOption>> configs;
  UnaryScript<spb::GetNewSessionDefaultsResponse> defaults;
  UnaryScript<std::monostate> deletes;
  UnaryScript<std::monostate> kills;
  UnaryScript<spb::Session> restarts;
  std::vector<StreamCall<spb::SessionListEvent>> listSubscriptions;
  std::vector<StreamCall<spb::SessionEvent>> subscribes;
  std::vector<StreamCall<spb::PromptEvent>> sends;
  std::vector<std::vector<spb::ContentBlock>> sentPrompts;
  std::vector<StreamCall<spb::PromptEvent>> attaches;
  std::vector<StreamCall<spb::TerminalEvent>> terminalStreams;

  // Answers every call still waiting with a failure, so no coroutine outlives the test.
  void finishAll() {
    lists.finishAll();
    creates.finishAll();
    terminalCreates.finishAll();
    opens.finishAll();
    waits.finishAll();
    changes.finishAll();
    cancels.finishAll();
    permissionAnswers.finishAll();
    modes.finishAll();
    configs.finishAll();
    defaults.finishAll();
    deletes.finishAll();
    kills.finishAll();
    restarts.finishAll();
  }

  QCoro::Task<Result<std::vector<spb::Session>>> listSessions() override { return lists.call({}); }
  ResponseStream<spb::SessionListEvent> subscribeSessionList() override {
    listSubscriptions.push_back({});
    return listSubscriptions.back().stream.stream();
  }
  QCoro::Task<Result<spb::Session>>
  createSession(QString agentId, QString workspacePath, QString worktreePath,
                std::map<QString, QString> desiredConfigOptions) override {
    QStringList args{agentId, workspacePath, worktreePath};
    for (const auto& [k, v] : desiredConfigOptions) {
      args << k + QLatin1Char('=') + v;
    }
    return creates.call(args);
  }
  QCoro::Task<Result<spb::Session>> createTerminalSession(QString workspacePath,
                                                          QString worktreePath, QString presetId,
                                                          std::optional<QString> input) override {
    QStringList args{workspacePath, worktreePath, presetId};
    if (input) {
      args << *input;
    }
    return terminalCreates.call(args);
  }
  QCoro::Task<Result<OpenedSession>> openSession(QString sessionId, std::stop_token stop) override {
    openStops.push_back(std::move(stop));
    return opens.call({sessionId});
  }
  QCoro::Task<Result<spb::Session>> waitSessionReady(QString sessionId) override {
    return waits.call({sessionId});
  }
  QCoro::Task<Result<std::vector<spb::SessionFileChange>>>
  getSessionChanges(QString sessionId) override {
    return changes.call({sessionId});
  }
  ResponseStream<spb::SessionEvent> subscribeSession(QString sessionId, quint64 fromSeq) override {
    subscribes.push_back({.args = {sessionId, QString::number(fromSeq)}});
    return subscribes.back().stream.stream();
  }
  ResponseStream<spb::PromptEvent> sendPrompt(QString sessionId,
                                              std::vector<spb::ContentBlock> prompt) override {
    sends.push_back({.args = {sessionId}});
    sentPrompts.push_back(std::move(prompt));
    return sends.back().stream.stream();
  }
  ResponseStream<spb::PromptEvent> attachPrompt(QString sessionId, quint64 fromSeq) override {
    attaches.push_back({.args = {sessionId, QString::number(fromSeq)}});
    return attaches.back().stream.stream();
  }
  QCoro::Task<Done> cancelPrompt(QString sessionId) override {
    return done(cancels.call({sessionId}));
  }
  QCoro::Task<Done> respondPermission(QString sessionId, QString permissionId,
                                      spb::PermissionOutcome outcome) override {
    const QString answer = outcome.has_selected()
                               ? QString::fromStdString(outcome.selected().option_id())
                               : QStringLiteral("<cancelled>");
    return done(permissionAnswers.call({sessionId, permissionId, answer}));
  }
  QCoro::Task<Result<spb::SessionModeState>> setMode(QString sessionId, QString modeId) override {
    return modes.call({sessionId, modeId});
  }
  QCoro::Task<Result<std::vector<spb::SessionConfigOption>>>
  setConfigOption(QString sessionId, QString configId, QString value) override {
    return configs.call({sessionId, configId, value});
  }
  QCoro::Task<Result<spb::GetNewSessionDefaultsResponse>>
  getNewSessionDefaults(QString agentId, QString workspacePath) override {
    return defaults.call({agentId, workspacePath});
  }
  QCoro::Task<Done> deleteSession(QString sessionId) override {
    return done(deletes.call({sessionId}));
  }
  ResponseStream<spb::TerminalEvent> streamTerminal(QString sessionId,
                                                    QString terminalId) override {
    terminalStreams.push_back({.args = {sessionId, terminalId}});
    return terminalStreams.back().stream.stream();
  }
  std::unique_ptr<TerminalSessionConnection> attachTerminal(QString, int, int) override {
    return nullptr;
  }
  QCoro::Task<Done> killTerminal(QString sessionId) override {
    return done(kills.call({sessionId}));
  }
  QCoro::Task<Result<spb::Session>> restartTerminal(QString sessionId, int cols,
                                                    int rows) override {
    return restarts.call({sessionId, QString::number(cols), QString::number(rows)});
  }

  // A scripted call with no value as the wrappers' Done (other scripted services use it too).
  static QCoro::Task<Done> done(QCoro::Task<Result<std::monostate>> call) {
    auto r = co_await call;
    if (!r) {
      co_return std::unexpected(r.error());
    }
    co_return Done{};
  }
};

} // namespace client::core::test
