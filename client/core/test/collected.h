// What a response stream delivered to a test: its items, how many ends it had and the failure of
// the last one.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>

#include "client/core/grpc_calls.h"

namespace client::core::test {

template <class T> struct Collected {
  std::vector<T> items;
  int ends = 0;
  std::optional<GrpcRequestException> failure;

  [[nodiscard]] bool finished() const { return ends > 0; }
};

// Listens on `stream` for the rest of its life; the collection fills as the loop runs.
template <class T>
std::shared_ptr<Collected<T>> collect(ResponseStream<T>& stream, QObject* context) {
  auto out = std::make_shared<Collected<T>>();
  stream.listen(
      context, [out](const T& item) { out->items.push_back(item); },
      [out](std::optional<GrpcRequestException> failure) {
        out->failure = std::move(failure);
        ++out->ends;
      });
  return out;
}

} // namespace client::core::test
