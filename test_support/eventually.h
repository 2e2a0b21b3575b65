// Polling for conditions that another thread or process makes true in its own time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls until `done` holds; false once `patience` ran out. The patience is a safety net against
// a hang, not a speed check: pass a generous one.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration patience = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

} // namespace test_support
