// What the state holders share so that nothing answers into a holder that is gone: a coroutine
// of a holder may outlive it, so after each `co_await` it checks a weak reference to its holder
// first; setters that check it, and requests that are not started once the holder (and with it,
// perhaps, its service) is gone.
//
//   auto setError = guarded(self, &RegistryState::setError);
//   auto request = [self]() { return self ? self->service_.listAgents() : gone<Agents>(); };
#pragma once

#include <optional>
#include <variant>

#include <QPointer>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"

namespace client::core {

inline CoreError holderGone() {
  return CoreError::state(QStringLiteral("state holder gone"));
}

template <class T> QCoro::Task<Result<T>> gone() {
  co_return std::unexpected(holderGone());
}

// For `runGrpcRequest`, which needs a value: a call that answers nothing answers std::monostate.
inline QCoro::Task<Result<std::monostate>> asUnit(QCoro::Task<Done> task) {
  Done done = co_await task;
  if (!done) {
    co_return std::unexpected(done.error());
  }
  // Spelled out: a bare std::monostate would land in the task's own "no value yet" slot and the
  // awaiting coroutine would never resume.
  co_return Result<std::monostate>(std::monostate{});
}

template <class Holder> bool live(const QPointer<Holder>& holder) {
  return !holder.isNull();
}

template <class Holder, class Arg> auto guarded(QPointer<Holder> holder, void (Holder::*set)(Arg)) {
  return [holder, set](std::remove_cvref_t<Arg> value) {
    if (live(holder)) {
      ((*holder).*set)(std::move(value));
    }
  };
}

} // namespace client::core
