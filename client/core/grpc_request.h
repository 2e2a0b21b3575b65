// The two ways a state holder runs a server request so that its error text and loading flag
// follow the request uniformly.
//
//   auto agents = co_await runGrpcRequest<QList<Agent>>(
//       [svc] { return svc->listAgents(); }, [this](auto e) { setAgentsError(e); },
//       {.setLoading = [this](bool on) { setAgentsLoading(on); }, .deferStart = true});
//   // agents: the value; std::nullopt after a request failure (its text went to setError);
//   // any other failure comes back as the error.
#pragma once

#include <functional>
#include <optional>

#include <QTimer>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "client/core/errors.h"

namespace client::core {

using ErrorSetter = std::function<void(std::optional<QString>)>;
using GrpcErrorHandler = std::function<QCoro::Task<void>(const GrpcRequestException&)>;

struct RunGrpcRequestOptions {
  std::function<void(bool)> setLoading;
  GrpcErrorHandler onGrpcError;
  bool deferStart = false;
};

// One turn of the event loop, so that the caller's current synchronous work ends first.
inline QCoro::Task<void> nextEventLoopTurn() {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(0);
  co_await timer;
}

template <class T>
QCoro::Task<Result<std::optional<T>>>
runGrpcRequest(std::function<QCoro::Task<Result<T>>()> request, ErrorSetter setError,
               RunGrpcRequestOptions options = {}) {
  if (options.deferStart) {
    co_await nextEventLoopTurn();
  }
  setError(std::nullopt);
  if (options.setLoading) {
    options.setLoading(true);
  }
  Result<T> result = co_await request();
  const auto loadingDone = [&] {
    if (options.setLoading) {
      options.setLoading(false);
    }
  };
  if (result) {
    loadingDone();
    co_return std::optional<T>(std::move(*result));
  }
  if (const auto& failure = result.error().request()) {
    setError(failure->message());
    if (options.onGrpcError) {
      co_await options.onGrpcError(*failure);
    }
    loadingDone();
    co_return std::optional<T>();
  }
  loadingDone();
  co_return std::unexpected(result.error());
}

struct RunGrpcRequestReturningErrorsOptions {
  bool clearError = true;
  GrpcErrorHandler onGrpcError;
};

// As above without the loading flag, for a caller that wants every failure back: a request's
// failure shows in setError too, and the result comes back as it was.
template <class T>
QCoro::Task<Result<T>>
runGrpcRequestReturningErrors(std::function<QCoro::Task<Result<T>>()> request, ErrorSetter setError,
                              RunGrpcRequestReturningErrorsOptions options = {}) {
  if (options.clearError) {
    setError(std::nullopt);
  }
  Result<T> result = co_await request();
  if (!result) {
    if (const auto& failure = result.error().request()) {
      setError(failure->message());
      if (options.onGrpcError) {
        co_await options.onGrpcError(*failure);
      }
    }
  }
  co_return result;
}

} // namespace client::core
