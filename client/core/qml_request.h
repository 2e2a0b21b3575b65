// How the views start the holders' operations: a `Q_INVOKABLE` that returns at once, its coroutine
// running on, and one signal at its end. The holder's own properties (loading flags, error texts,
// lists) change as the operation goes; the signal says which operation ended, how, and with what
// (the record an operation answers, as a map; nothing for the others).
//
//   Q_INVOKABLE void requestInstallAgent(const QString& id) {
//     VARO_CHECK_THREAD(this);
//     startRequest(this, QStringLiteral("installAgent"), installAgent(id));
//   }
//   // signals: void requestFinished(const QString& operation, bool ok, const QString& error,
//   //                                const QVariant& value);
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include <QPointer>
#include <QString>
#include <QThread>
#include <QVariant>
#include <google/protobuf/message.h>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"
#include "client/core/message_variant.h"

// Each holder belongs to the thread it was made on (the GUI thread): grpc's threads and workers
// reach it only through queued invocations. Debug builds stop at the first call from elsewhere.
#define VARO_CHECK_THREAD(object)                                                                  \
  Q_ASSERT_X((object)->thread() == QThread::currentThread(), Q_FUNC_INFO,                          \
             "a state holder is used from a thread other than its own")

namespace client::core {

// How an operation ended, as the views see it.
struct RequestOutcome {
  bool ok = true;
  QString error;
  QVariant value;
};

namespace detail {

template <class T> RequestOutcome outcomeOf(const Result<T>& result) {
  if (!result) {
    return {false, result.error().text(), {}};
  }
  if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    return {true, {}, messageToVariant(*result)};
  } else {
    return {};
  }
}
inline RequestOutcome outcomeOf(bool ok) {
  return {ok, {}, {}};
}

} // namespace detail

// Lets `task` run to its end and then, when `holder` still exists, emits
// `holder->requestFinished(operation, ok, error, value)`. Never blocks.
template <class Holder, class T>
void startRequest(Holder* holder, QString operation, QCoro::Task<T> task) {
  [](QPointer<Holder> self, QString name, QCoro::Task<T> running) -> QCoro::Task<void> {
    RequestOutcome outcome;
    if constexpr (std::is_void_v<T>) {
      co_await running;
    } else {
      auto result = co_await running;
      outcome = detail::outcomeOf(result);
    }
    if (self) {
      emit self->requestFinished(name, outcome.ok, outcome.error, outcome.value);
    }
  }(QPointer<Holder>(holder), std::move(operation), std::move(task));
}

} // namespace client::core
