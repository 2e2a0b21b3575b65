// Kitty images: pixel data to RGBA (short data refused), layers by z, placement geometry across
// pixel ratios, and images placed by a program decoded off the paint, drawn smoothly, replaced and
// dropped through the render box.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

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

// The default decoder works on Qt's thread pool and answers on the thread that asked.
TEST(KittyDecoderTest, ThePoolDecodesAndAnswersOnTheAskingThread) {
  std::optional<QImage> decoded;
  Qt::HANDLE answeredOn = nullptr;
  threadPoolKittyDecoder()(vtbind::Bytes{0xff, 0x00, 0x00, 0xff}, 1, 1, [&](QImage image) {
    decoded = std::move(image);
    answeredOn = QThread::currentThreadId();
  });
  while (!decoded) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  EXPECT_EQ(decoded->pixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(answeredOn, QThread::currentThreadId());
}

// Decodes run when the test says, as a thread pool would finish them.
struct ScriptedDecoder {
  struct Job {
    vtbind::Bytes rgba;
    std::uint32_t width;
    std::uint32_t height;
    std::function<void(QImage)> done;
  };
  KittyDecoder decoder() {
    return [this](vtbind::Bytes rgba, std::uint32_t width, std::uint32_t height,
                  std::function<void(QImage)> done) {
      jobs.push_back({std::move(rgba), width, height, std::move(done)});
    };
  }
  void finishAll() {
    auto running = std::exchange(jobs, {});
    for (auto& job : running) {
      job.done(QImage(job.rgba.data(), static_cast<int>(job.width), static_cast<int>(job.height),
                      static_cast<qsizetype>(job.width) * 4, QImage::Format_RGBA8888)
                   .convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
  }
  std::vector<Job> jobs;
};

class PlacedImages : public ::testing::Test {
protected:
  PlacedImages()
      : box({.terminal = &terminal,
             .theme = test::testTheme(),
             .metrics = test::testMetrics(),
             .scroll = &scroll,
             .cache = &cache,
             .requestPaint = [this] { ++paintRequests; },
             .imageDecoder = decoder.decoder()}) {
    box.attach();
    box.layout(QSizeF(80, 64), 1);
  }
  QImage paint() {
    QImage image(80, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    box.paint(painter);
    return image;
  }
  static std::string place(const char* keys, const QByteArray& rgb) {
    return ("\x1b_G" + QByteArray(keys) + ",q=2;" + base64(rgb) + "\x1b\\").toStdString();
  }
  static QByteArray pixels(int count, const char* rgb) {
    QByteArray out;
    for (int i = 0; i < count; ++i) {
      out += QByteArray(rgb, 3);
    }
    return out;
  }

  TerminalRenderCache cache;
  TerminalScrollState scroll;
  vtbind::Terminal terminal{10, 4, 1 << 20};
  ScriptedDecoder decoder;
  int paintRequests = 0;
  TerminalRenderBox box;
};

// An image is decoded away from the paint: not drawn until its decode is back, then drawn from
// the next paint; sent again in another size it is decoded again; deleted, it is dropped.
TEST_F(PlacedImages, AreDecodedOffThePaintThenDrawnReplacedAndDropped) {
  // A red 4 x 2 image at row 2, column 3, above the text.
  terminal.write("\x1b[2;4H" + place("a=T,f=24,s=4,v=2,i=7", pixels(8, "\xff\x00\x00")));
  QImage drawn = paint();
  ASSERT_EQ(box.images().placements(KittyPaintLayer::aboveText).size(), 1u);
  EXPECT_EQ(box.images().image(7), nullptr) << "pending";
  EXPECT_NE(drawn.pixel(3 * 8 + 1, 16 + 1), 0xFFFF0000u);
  ASSERT_EQ(decoder.jobs.size(), 1u);
  const int requests = paintRequests;
  decoder.finishAll();
  EXPECT_GT(paintRequests, requests);
  drawn = paint();
  EXPECT_EQ(drawn.pixel(3 * 8 + 1, 16 + 1), 0xFFFF0000u);
  EXPECT_NE(drawn.pixel(3 * 8 + 5, 16 + 1), 0xFFFF0000u);

  terminal.write(place("a=T,f=24,s=2,v=2,i=7", pixels(4, "\x00\xff\x00")));
  paint();
  decoder.finishAll();
  ASSERT_NE(box.images().image(7), nullptr);
  EXPECT_EQ(box.images().image(7)->size(), QSize(2, 2));
  terminal.write("\x1b_Ga=d,d=A,q=2\x1b\\");
  paint();
  EXPECT_EQ(box.images().cachedImages(), 0u);
}

// A decode that comes back after its image was deleted, or replaced by another size, is let go.
TEST_F(PlacedImages, ADecodeForAnImageGoneOrReplacedIsLetGo) {
  terminal.write(place("a=T,f=24,s=4,v=2,i=7", pixels(8, "\xff\x00\x00")));
  paint();
  terminal.write("\x1b_Ga=d,d=A,q=2\x1b\\");
  paint();
  const int requests = paintRequests;
  decoder.finishAll();
  EXPECT_EQ(paintRequests, requests);
  EXPECT_EQ(box.images().cachedImages(), 0u);

  terminal.write(place("a=T,f=24,s=4,v=2,i=8", pixels(8, "\xff\x00\x00")));
  paint();
  auto stale = std::move(decoder.jobs);
  decoder.jobs.clear();
  terminal.write(place("a=T,f=24,s=2,v=2,i=8", pixels(4, "\x00\xff\x00")));
  paint();
  decoder.finishAll();
  for (auto& job : stale) {
    job.done(QImage(4, 2, QImage::Format_ARGB32_Premultiplied));
  }
  ASSERT_NE(box.images().image(8), nullptr);
  EXPECT_EQ(box.images().image(8)->size(), QSize(2, 2));
}

// An image scaled up is drawn with smooth filtering: between a red and a blue pixel the colours
// blend instead of meeting at a hard edge.
TEST_F(PlacedImages, AreDrawnSmoothly) {
  terminal.write(place("a=T,f=24,s=2,v=1,c=8,r=1,i=9", QByteArray("\xff\x00\x00\x00\x00\xff", 6)));
  paint();
  decoder.finishAll();
  const QImage drawn = paint();
  bool blended = false;
  for (int x = 0; x < 64 && !blended; ++x) {
    const QRgb p = drawn.pixel(x, 8);
    blended = qRed(p) > 40 && qBlue(p) > 40;
  }
  EXPECT_TRUE(blended);
}

} // namespace
} // namespace client::termview
