// How the views start the holders' operations: a `Q_INVOKABLE` that returns at once, its coroutine
// running on, and the operation's own signal at its end. The holder's own properties (loading
// flags, error texts, lists) change as the operation goes; the signal says how it ended and, for
// an operation that makes something, what it made.
//
//   Q_INVOKABLE void requestInstallAgent(const QString& id) {
//     VARO_CHECK_THREAD(this);
//     startRequest(this, &RegistryState::installAgentFinished, installAgent(id));
//   }
//   // signals: void installAgentFinished(bool ok, const QString& error);
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include <QPointer>
#include <QString>
#include <QThread>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"

// Each holder belongs to the thread it was made on (the GUI thread): grpc's threads and workers
// reach it only through queued invocations. Debug builds stop at the first call from elsewhere.
#define VARO_CHECK_THREAD(object)                                                                  \
  Q_ASSERT_X((object)->thread() == QThread::currentThread(), Q_FUNC_INFO,                          \
             "a state holder is used from a thread other than its own")

namespace client::core {

namespace detail {

// Whether an operation worked and, when not, its error text.
template <class T> std::pair<bool, QString> outcomeOf(const Result<T>& result) {
  return result ? std::pair<bool, QString>{true, {}}
                : std::pair<bool, QString>{false, result.error().text()};
}
inline std::pair<bool, QString> outcomeOf(bool ok) {
  return {ok, {}};
}

} // namespace detail

// Lets `task` run to its end and then, when `holder` still exists, emits
// `holder->finished(ok, error)`. Never blocks.
template <class Holder, class T>
void startRequest(Holder* holder, void (Holder::*finished)(bool, const QString&),
                  QCoro::Task<T> task) {
  [](QPointer<Holder> self, void (Holder::*signal)(bool, const QString&),
     QCoro::Task<T> running) -> QCoro::Task<void> {
    std::pair<bool, QString> outcome{true, {}};
    if constexpr (std::is_void_v<T>) {
      co_await running;
    } else {
      auto result = co_await running;
      outcome = detail::outcomeOf(result);
    }
    if (self) {
      emit((*self).*signal)(outcome.first, outcome.second);
    }
  }(QPointer<Holder>(holder), finished, std::move(task));
}

// As above for an operation that makes something: `finished(ok, error, made)`, `made` being what
// `pick` takes from the answer (a default value after a failure).
template <class Holder, class T, class V, class Pick>
void startRequest(Holder* holder, void (Holder::*finished)(bool, const QString&, const V&),
                  QCoro::Task<Result<T>> task, Pick pick) {
  [](QPointer<Holder> self, void (Holder::*signal)(bool, const QString&, const V&),
     QCoro::Task<Result<T>> running, Pick picked) -> QCoro::Task<void> {
    auto result = co_await running;
    const auto [ok, error] = detail::outcomeOf(result);
    const V made = ok ? V(picked(*result)) : V();
    if (self) {
      emit((*self).*signal)(ok, error, made);
    }
  }(QPointer<Holder>(holder), finished, std::move(task), std::move(pick));
}

} // namespace client::core
