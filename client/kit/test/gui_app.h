// One QGuiApplication for a kit test program, made before the first test runs: the offscreen
// platform unless the test's environment names another.
#pragma once

#include <memory>

#include <QGuiApplication>
#include <gtest/gtest.h>

namespace client::kit::test {

class GuiApp : public ::testing::Environment {
public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "varo_client_kit_tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Offscreen has no GPU context: the software scene graph. Under an X server the default
    // OpenGL path runs on Mesa.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" &&
        qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
      qputenv("QT_QUICK_BACKEND", "software");
    }
    app_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

private:
  std::unique_ptr<QGuiApplication> app_;
};

inline const auto* const kGuiApp = ::testing::AddGlobalTestEnvironment(new GuiApp);

} // namespace client::kit::test
