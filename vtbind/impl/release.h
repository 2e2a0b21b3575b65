// The release routine of an object that owns a native handle: registered when the object is
// made, run at most once, either by `dispose` or when the object goes without having been
// disposed.
//
//   Release release_{[&b = bindings_, h = handle_] { b.renderStateFree(h); }};
//   void dispose() { release_.run(); }
#pragma once

#include <functional>
#include <utility>

#include "vtbind/bindings/native_bindings.h"

namespace vtbind {

class Release {
public:
  Release() = default;
  explicit Release(std::function<void()> routine) : routine_(std::move(routine)) {}
  ~Release() { run(); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  Release(Release&& other) noexcept : routine_(std::exchange(other.routine_, nullptr)) {}
  Release& operator=(Release&& other) noexcept {
    if (this != &other) {
      run();
      routine_ = std::exchange(other.routine_, nullptr);
    }
    return *this;
  }

  // Runs the routine unless it already ran; later calls do nothing.
  void run() {
    if (routine_) {
      assertBindingsThread();
      auto routine = std::move(routine_);
      routine_ = nullptr;
      routine();
    }
  }
  [[nodiscard]] bool done() const { return !routine_; }

private:
  std::function<void()> routine_;
};

// Makes a native object with `make` (a binding constructor operation) and checks the answer:
// on failure the exception propagates and nothing is owned.
template <class Make> Handle createChecked(Make make) {
  return check(make());
}

} // namespace vtbind
