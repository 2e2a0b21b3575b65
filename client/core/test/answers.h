// Answers of a scripted stand-in that the test gives at once or releases when it likes.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <QFuture>
#include <QPromise>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace client::core::test {

// A stand-in's answers: given at once from `ready`, else from `always`, else held until the test
// releases them.
template <class T> class Answers {
public:
  QCoro::Task<T> next() {
    ++calls;
    if (!ready.empty()) {
      T value = std::move(ready.front());
      ready.pop_front();
      co_return value;
    }
    if (always) {
      T value = *always;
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
  // Answers every held call that is still waiting with `value`, so no caller outlives the test.
  void releaseAll(const T& value) {
    for (auto& promise : held_) {
      if (!promise->future().isFinished()) {
        promise->addResult(value);
        promise->finish();
      }
    }
  }

  std::deque<T> ready;
  std::optional<T> always;
  int calls = 0;

private:
  std::vector<std::shared_ptr<QPromise<T>>> held_;
};

} // namespace client::core::test
