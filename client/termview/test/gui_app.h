// One QGuiApplication on the offscreen platform for a test program, made before the first test.
#pragma once

#include <QGuiApplication>
#include <gtest/gtest.h>

#include <memory>

namespace client::termview::test {

class GuiApp : public ::testing::Environment {
public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "varo_client_termview_tests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

private:
  std::unique_ptr<QGuiApplication> app_;
};

inline const auto* const kGuiApp = ::testing::AddGlobalTestEnvironment(new GuiApp);

} // namespace client::termview::test
