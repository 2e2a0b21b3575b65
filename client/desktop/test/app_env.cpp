// One widgets application for the whole test program, on the offscreen platform.
#include <cstdlib>
#include <memory>

#include <QApplication>

#include <gtest/gtest.h>

namespace {

class WidgetsApp : public ::testing::Environment {
public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

private:
  int argc_ = 1;
  char arg0_[8] = "test";
  char* argv_[2] = {arg0_, nullptr};
  std::unique_ptr<QApplication> app_;
};
const auto* const kApp = ::testing::AddGlobalTestEnvironment(new WidgetsApp);

} // namespace
