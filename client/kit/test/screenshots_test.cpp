// Renders the kit's gallery at desktop and phone size, light and dark, into PNGs under the
// build folder (VARO_SCREENSHOT_DIR), under a real X server with Mesa. Nothing is compared
// pixel by pixel: each picture must not be blank and must show the page background and the
// accent of its theme where the gallery puts them.
#include <QDir>
#include <QSet>
#include <gtest/gtest.h>

#include "client/kit/test/gui_app.h"
#include "client/kit/test/harness.h"

namespace client::kit::test {
namespace {

struct Size {
  const char* name;
  QSize size;
};

bool contains_colour(const QImage& image, QRgb colour) {
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if ((row[x] | 0xFF000000u) == (colour | 0xFF000000u)) {
        return true;
      }
    }
  }
  return false;
}

int distinct_colours(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) {
      seen.insert(image.pixel(x, y));
    }
  }
  return static_cast<int>(seen.size());
}

TEST(Screenshots, GalleryPagesInBothThemesAtDesktopAndPhoneSize) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  for (const auto& size : {Size{"desktop", {1280, 800}}, Size{"phone", {390, 844}}}) {
    for (auto brightness : {Brightness::light, Brightness::dark}) {
      const auto& palette = palette_for(brightness);
      for (int page = 0; page < 4; ++page) {
        QuickHarness h(brightness, size.size);
        ASSERT_NE(
            h.load(QStringLiteral("import Varo.Kit\nKitGallery { page: %1 }").arg(page).toUtf8()),
            nullptr)
            << h.warnings().join('\n').toStdString();
        // Delayed reveals and fades reach their end state.
        h.clock().advance(std::chrono::milliseconds(1000));
        if (page == 0) {
          h.hover(h.find("galleryHoveredGhost"));
        }
        if (page == 3) {
          QMetaObject::invokeMethod(h.root(), "openOverlays");
          h.hover(h.find("galleryTooltipTarget"));
          h.clock().advance(std::chrono::milliseconds(500));
        }
        const QImage shot = h.grab().convertToFormat(QImage::Format_ARGB32);
        const QString name = QStringLiteral("kit-gallery-%1-%2-%3.png")
                                 .arg(page)
                                 .arg(size.name)
                                 .arg(brightness == Brightness::dark ? "dark" : "light");
        ASSERT_FALSE(shot.isNull()) << name.toStdString();
        EXPECT_TRUE(shot.save(out.filePath(name))) << name.toStdString();
        EXPECT_EQ(shot.size(), size.size);
        EXPECT_EQ(shot.pixel(2, shot.height() - 3) | 0xFF000000u,
                  palette[Role::background] | 0xFF000000u)
            << name.toStdString();
        EXPECT_GT(distinct_colours(shot), 20) << name.toStdString();
        if (page == 0) {
          // The primary button's fill.
          EXPECT_TRUE(contains_colour(shot, palette[Role::accent])) << name.toStdString();
        }
        EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
      }
    }
  }
}

} // namespace
} // namespace client::kit::test
