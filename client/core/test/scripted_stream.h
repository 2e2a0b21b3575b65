// A response stream fed by the test instead of a server, for stand-ins of the service wrappers:
//
//   ScriptedStream<spb::SessionListEvent> events;
//   return events.stream();                // from the stand-in's subscribeSessionList()
//   events.push(created); events.end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
#pragma once

#include <memory>
#include <mutex>

#include "client/core/grpc_calls.h"

namespace client::core::test {

template <class T> class ScriptedStream {
public:
  [[nodiscard]] ResponseStream<T> stream() const { return ResponseStream<T>(state_); }
  void push(T item) const { state_->push(std::move(item)); }
  void end(grpc::Status status = grpc::Status::OK) const { state_->push(std::move(status)); }
  [[nodiscard]] bool cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
  }

private:
  std::shared_ptr<detail::StreamState<T>> state_ = std::make_shared<detail::StreamState<T>>();
};

} // namespace client::core::test
