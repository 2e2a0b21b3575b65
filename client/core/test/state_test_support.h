// What the state holders' tests share: answers that the test releases when it likes, failures of
// server calls, and pumping the event loop until a condition holds.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"
#include "client/core/test/qt_app.h"
#include "test_support/eventually.h"

namespace client::core::test {

// The ids of a list's items, in order.
template <class List> std::vector<std::string> ids(const List& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    out.push_back(item.id());
  }
  return out;
}

inline CoreError failure(int code, const char* message) {
  return CoreError(GrpcRequestException::from(GrpcError{code, QString::fromLatin1(message)}));
}

// A stand-in's answers: given at once from `ready`, else held until the test releases them.
template <class T> class Answers {
public:
  QCoro::Task<T> next() {
    ++calls;
    if (!ready.empty()) {
      T value = std::move(ready.front());
      ready.pop_front();
      co_return value;
    }
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    held_.push_back(promise);
    QFuture<T> future = promise->future();
    co_return co_await future;
  }
  void release(std::size_t index, T value) {
    held_.at(index)->addResult(std::move(value));
    held_.at(index)->finish();
  }
  [[nodiscard]] std::size_t heldCount() const { return held_.size(); }

  std::deque<T> ready;
  int calls = 0;

private:
  std::vector<std::shared_ptr<QPromise<T>>> held_;
};

} // namespace client::core::test
