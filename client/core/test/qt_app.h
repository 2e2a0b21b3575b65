// One QCoreApplication for a test program, made before the first test runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

namespace client::core::test {

class QtApp : public ::testing::Environment {
public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "varo_client_core_tests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

private:
  std::unique_ptr<QCoreApplication> app_;
};

inline const auto* const kQtApp = ::testing::AddGlobalTestEnvironment(new QtApp);

// Delivers what is posted, and what that posts in turn, for a few rounds.
inline void settle(int rounds = 5) {
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// Runs the Qt loop until `done` holds; the patience is a safety net against a hang, not a speed
// check.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds patience = std::chrono::minutes(1)) {
  QEventLoop loop;
  QTimer tick;
  tick.start(2);
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (done()) {
      loop.quit();
    }
  });
  QTimer::singleShot(patience, &loop, &QEventLoop::quit);
  if (!done()) {
    loop.exec();
  }
  return done();
}

// Runs the Qt loop for a while, for checks that something does not happen.
inline void pumpFor(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

} // namespace client::core::test
