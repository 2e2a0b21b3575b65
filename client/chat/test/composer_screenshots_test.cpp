// Pictures of the desktop composer, light and dark: empty, with images, and with the session
// controls (inline and in a narrow bar with the overflow button); and of the phone's composer with
// images; written to the build folder.
#include <QDir>
#include <gtest/gtest.h>

#include "client/chat/test/chat_fixture.h"
#include "client/chat/test/harness.h"
#include "client/kit/phone/phone.h"
#include "client/kit/test/gui_app.h"

namespace client::chat::test {
namespace {

// Renders composer pages off a scripted chat and saves one PNG per scene and brightness, ten in
// all. Each pass fills a fresh fixture's scope, exposes it to QML as "chat", loads the page, lets
// it settle and only then grabs it. Nothing compares the pictures: a test fails only if the
// folder, the load or the save fails, or if QML warns.
TEST(ComposerScreenshots, EmptyWithImagesAndWithControls) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  // QImage::save does not create folders, so the path must exist first; mkpath also succeeds when
  // it already does.
  ASSERT_TRUE(out.mkpath("."));
  struct Scene {
    const char* name;
    // Session options given to the fixture. The mode control comes on top, so 4 makes five
    // controls, which collapse to three and the overflow button once their bar is under 420 wide.
    int options;
    bool images;
    QString text;
    int width;
  };
  const Scene scenes[] = {
      {"empty", 0, false, "", 760},
      {"images", 1, true, "What is wrong with these two screens?", 760},
      {"controls", 4, false, "Refactor the parser so that it streams", 760},
      {"controls-narrow", 4, false, "", 470},
  };
  for (const Scene& scene : scenes) {
    for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
      ChatFixture f(scene.options);
      if (scene.images) {
        f.attach({pictureAttachment("screen-one.png", QColor(0x3b, 0x82, 0xf6)),
                  pictureAttachment("screen-two.png", QColor(0x10, 0xb9, 0x81)),
                  {"broken.png", "image/png", "not a picture"}});
      }
      f.scope.setText(scene.text);
      // Declared after the fixture so that it is destroyed first, while the scope its page is
      // bound to still exists.
      QuickHarness h(brightness, {scene.width, 260});
      h.expose("chat", &f.scope);
      ASSERT_TRUE(h.load(R"(
import QtQuick
import Varo.Kit
import Varo.Chat
VaroPage {
    VaroComposerShell {
        anchors.bottom: parent.bottom
        width: parent.width
        ChatComposer { width: parent.width; scope: chat; hint: "Ask a follow-up" }
    }
})")) << h.warnings().join('\n').toStdString();
      h.settle();
      // The scene "empty" in dark gives chat-composer-empty-dark.png; scene names must differ or a
      // later picture overwrites an earlier one.
      const QString name = QStringLiteral("chat-composer-%1-%2.png")
                               .arg(QLatin1String(scene.name),
                                    brightness == kit::Brightness::dark ? "dark" : "light");
      EXPECT_TRUE(h.grab().save(out.filePath(name)));
      // The broken picture is there on purpose: its thumbnail shows the missing-image icon.
      EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
    }
  }
}

TEST(ComposerScreenshots, PhoneWithImages) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
    ChatFixture f(1);
    f.attach({pictureAttachment("screen-one.png", QColor(0x3b, 0x82, 0xf6)),
              pictureAttachment("screen-two.png", QColor(0x10, 0xb9, 0x81))});
    f.scope.setText("What is wrong with these two screens?");
    QuickHarness h(brightness, {390, 260});
    // Must come before load, which resolves the page's types.
    kit::phone::register_phone_kit(h.engine());
    h.expose("chat", &f.scope);
    ASSERT_TRUE(h.load(R"(
import QtQuick
import Varo.Kit
import Varo.Chat
VaroPage {
    MobileChatComposer { anchors.bottom: parent.bottom; width: parent.width; scope: chat }
})")) << h.warnings().join('\n').toStdString();
    h.settle();
    // The phone's own prefix keeps these two files apart from the desktop's "images" scene.
    const QString name = QStringLiteral("chat-composer-phone-images-%1.png")
                             .arg(brightness == kit::Brightness::dark ? "dark" : "light");
    EXPECT_TRUE(h.grab().save(out.filePath(name)));
    EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
  }
}

} // namespace
} // namespace client::chat::test
