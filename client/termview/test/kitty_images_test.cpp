// Kitty images: pixel data to RGBA (short data refused), layers by z, placement geometry across
// pixel ratios, and images placed by a program drawn, replaced and dropped through the render box.
#include <gtest/gtest.h>

#include "client/termview/kitty_images.h"
#include "client/termview/render_box.h"
#include "client/termview/test/frame_fixture.h"

namespace client::termview {
namespace {

using vtbind::KittyImageCompression;
using vtbind::KittyImageFormat;

TEST(KittyImagesTest, PixelDataBecomesRgbaOnlyWhenComplete) {
  struct Case {
    const char* name;
    KittyImageFormat format;
    KittyImageCompression compression;
    std::size_t bytes;
    std::optional<std::size_t> rgbaBytes;
  };
  const Case cases[] = {
      {"rgba, complete", KittyImageFormat::rgba, KittyImageCompression::none, 16, 16},
      {"rgba, longer", KittyImageFormat::rgba, KittyImageCompression::none, 20, 16},
      {"rgba, one byte short", KittyImageFormat::rgba, KittyImageCompression::none, 15, {}},
      {"rgb, complete", KittyImageFormat::rgb, KittyImageCompression::none, 12, 16},
      {"rgb, one byte short", KittyImageFormat::rgb, KittyImageCompression::none, 11, {}},
      {"compressed", KittyImageFormat::rgba, KittyImageCompression::zlibDeflate, 16, {}},
      {"png", KittyImageFormat::png, KittyImageCompression::none, 16, {}},
      {"gray", KittyImageFormat::gray, KittyImageCompression::none, 16, {}},
  };
  for (const auto& c : cases) {
    const auto rgba = kittyRgba(c.format, c.compression, 2, 2, vtbind::Bytes(c.bytes, 0x40));
    ASSERT_EQ(rgba.has_value(), c.rgbaBytes.has_value()) << c.name;
    if (rgba) {
      EXPECT_EQ(rgba->size(), *c.rgbaBytes) << c.name;
    }
  }
  const auto rgb = kittyRgba(KittyImageFormat::rgb, KittyImageCompression::none, 2, 2,
                             vtbind::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(*rgb, (vtbind::Bytes{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}));
}

TEST(KittyImagesTest, LayersAndGeometry) {
  struct Case {
    std::int32_t z;
    KittyPaintLayer layer;
  };
  const Case cases[] = {{-1073741825, KittyPaintLayer::belowBg},
                        {-1073741824, KittyPaintLayer::belowText},
                        {-1, KittyPaintLayer::belowText},
                        {0, KittyPaintLayer::aboveText}};
  for (const auto& c : cases) {
    EXPECT_EQ(kittyLayerOf(c.z), c.layer) << c.z;
  }
  vtbind::Placement placement;
  placement.imageId = 3;
  placement.xOffset = 10;
  placement.renderInfo = {.pixelWidth = 200,
                          .pixelHeight = 40,
                          .viewportCol = 3,
                          .viewportRow = -1,
                          .viewportVisible = true,
                          .sourceX = 1,
                          .sourceY = 2,
                          .sourceWidth = 30,
                          .sourceHeight = 40};
  const auto snapshot = kittySnapshotOf(placement, 8, 16, 2);
  EXPECT_EQ(snapshot.destination, QRectF(QPointF(29, -16), QPointF(129, 4)));
  EXPECT_EQ(snapshot.source, QRectF(1, 2, 30, 40));
}

QString base64(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64());
}

TEST(KittyImagesTest, PlacedImagesAreDrawnReplacedAndDropped) {
  TerminalRenderCache cache;
  TerminalScrollState scroll;
  vtbind::Terminal terminal(10, 4, 1 << 20);
  TerminalRenderBox box({.terminal = &terminal,
                         .theme = test::testTheme(),
                         .metrics = test::testMetrics(),
                         .scroll = &scroll,
                         .cache = &cache});
  box.attach();
  box.layout(QSizeF(80, 64), 1);
  auto paint = [&] {
    QImage image(80, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    box.paint(painter);
    return image;
  };
  // A red 4 x 2 image at row 2, column 3, above the text.
  QByteArray rgb;
  for (int i = 0; i < 8; ++i) {
    rgb += QByteArray("\xff\x00\x00", 3);
  }
  terminal.write(
      ("\x1b[2;4H\x1b_Ga=T,f=24,s=4,v=2,i=7,q=2;" + base64(rgb) + "\x1b\\").toStdString());
  const QImage drawn = paint();
  ASSERT_EQ(box.images().placements(KittyPaintLayer::aboveText).size(), 1u);
  EXPECT_EQ(drawn.pixel(3 * 8 + 1, 16 + 1), 0xFFFF0000u);
  EXPECT_NE(drawn.pixel(3 * 8 + 5, 16 + 1), 0xFFFF0000u);

  // The same id again with another size is converted again; deleting it drops it.
  QByteArray green;
  for (int i = 0; i < 4; ++i) {
    green += QByteArray("\x00\xff\x00", 3);
  }
  terminal.write(("\x1b_Ga=T,f=24,s=2,v=2,i=7,q=2;" + base64(green) + "\x1b\\").toStdString());
  paint();
  ASSERT_NE(box.images().image(7), nullptr);
  EXPECT_EQ(box.images().image(7)->size(), QSize(2, 2));
  terminal.write("\x1b_Ga=d,d=A,q=2\x1b\\");
  paint();
  EXPECT_EQ(box.images().cachedImages(), 0u);
}

} // namespace
} // namespace client::termview
