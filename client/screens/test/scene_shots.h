// Takes pictures of prepared screens at desktop size, light and dark, into VARO_SCREENSHOT_DIR
// as "screens-<name>-desktop-<light|dark>.png", and checks each: the window's size, its theme's
// background in the bottom right corner (darker behind a dialog's barrier), no QML warning.
#pragma once

#include <functional>
#include <span>

#include <QDir>
#include <gtest/gtest.h>

#include "client/screens/test/screens_fixture.h"

namespace client::screens::test {

struct Scene {
  const char* name;
  std::function<void(Screens&)> prepare;
  bool dimmed = false; // a dialog's barrier darkens the page
  bool withUpdates = false;
};

inline void shootScenes(std::span<const Scene> scenes) {
  using std::chrono::milliseconds;
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
    const auto& palette = kit::palette_for(brightness);
    for (const auto& scene : scenes) {
      Screens s(brightness, Layout::desktop, {1280, 800}, Chrome::nativeDecorations,
                scene.withUpdates);
      ASSERT_NE(s.root, nullptr) << s.h.warnings().join('\n').toStdString();
      scene.prepare(s);
      s.h.settle();
      s.h.clock().advance(milliseconds(1000));
      s.h.settle();
      const QImage shot = s.h.grab().convertToFormat(QImage::Format_ARGB32);
      const QString name =
          QStringLiteral("screens-%1-desktop-%2.png")
              .arg(scene.name, brightness == kit::Brightness::dark ? "dark" : "light");
      ASSERT_FALSE(shot.isNull()) << name.toStdString();
      EXPECT_TRUE(shot.save(out.filePath(name))) << name.toStdString();
      EXPECT_EQ(shot.size(), QSize(1280, 800));
      const QRgb corner = shot.pixel(shot.width() - 3, shot.height() - 3) | 0xFF000000u;
      const QRgb background = palette[kit::Role::background] | 0xFF000000u;
      if (scene.dimmed) {
        EXPECT_LT(qGray(corner), qGray(background)) << name.toStdString();
      } else {
        EXPECT_EQ(corner, background) << name.toStdString();
      }
      EXPECT_TRUE(s.h.warnings().isEmpty()) << s.h.warnings().join('\n').toStdString();
    }
  }
}

} // namespace client::screens::test
