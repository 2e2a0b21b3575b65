// Every page of the kit's gallery loads without a QML warning in both themes: a check that
// every control builds with its tokens, icons and helpers.
#include <gtest/gtest.h>

#include "client/kit/test/gui_app.h"
#include "client/kit/test/harness.h"

namespace client::kit::test {
namespace {

TEST(Gallery, EveryPageBuildsWithoutWarningsInBothThemes) {
  for (auto brightness : {Brightness::light, Brightness::dark}) {
    for (int page = 0; page < 4; ++page) {
      QuickHarness h(brightness, {1280, 800});
      ASSERT_NE(
          h.load(QStringLiteral("import Varo.Kit\nKitGallery { page: %1 }").arg(page).toUtf8()),
          nullptr)
          << h.warnings().join('\n').toStdString();
      QMetaObject::invokeMethod(h.root(), "openOverlays");
      h.settle();
      EXPECT_TRUE(h.warnings().isEmpty()) << page << ": " << h.warnings().join('\n').toStdString();
    }
  }
}

} // namespace
} // namespace client::kit::test
