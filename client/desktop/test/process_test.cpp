// The settings made before the application exists: the frame delay is off unless the person set
// it themselves.
#include <cstdlib>

#include <gtest/gtest.h>

#include "client/desktop/desktop_app.h"

namespace client::desktop::test {
namespace {

TEST(Process, FramesAreDrawnWithoutQtsDelayUnlessThePersonSetOne) {
  struct Case {
    const char* before;
    const char* after;
  };
  for (const Case& c : {Case{nullptr, "0"}, Case{"16", "16"}, Case{"", ""}}) {
    if (c.before != nullptr) {
      ::setenv("QT_QPA_UPDATE_IDLE_TIME", c.before, 1);
    } else {
      ::unsetenv("QT_QPA_UPDATE_IDLE_TIME");
    }
    prepareProcess();
    const char* now = std::getenv("QT_QPA_UPDATE_IDLE_TIME");
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, c.after);
  }
  ::unsetenv("QT_QPA_UPDATE_IDLE_TIME");
}

} // namespace
} // namespace client::desktop::test
