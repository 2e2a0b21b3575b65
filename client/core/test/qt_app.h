// One QCoreApplication for a test program, made before the first test runs.
#pragma once

#include <QCoreApplication>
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

} // namespace client::core::test
