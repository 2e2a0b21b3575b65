// The kitty image store as read for drawing: placements with their geometry, and images.
#include <gtest/gtest.h>

#include "native_fixture.h"
#include "vtbind/impl/terminal/kitty_graphics.h"
#include "vtbind/impl/terminal/terminal.h"

namespace vtbind {
namespace {

// Encodes image bytes for the kitty sequences, three bytes to four characters, with '=' filling up
// a shorter last group.
std::string base64(const Bytes& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() is unsigned: size() - 2 would wrap round for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes. For 7f 7f 7f these
    // are 31, 55, 61 and 63, which gives "f39/". The first needs no mask, as nothing lies above
    // bit 23.
    unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // One byte left over: its 8 bits fill two characters, the second padded with zero bits, so 7f
  // alone gives "fw==".
  if (i + 1 == in.size()) {
    unsigned v = in[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // Two bytes left over: 16 bits need three characters and one '='.
    unsigned v = (in[i] << 16) | (in[i + 1] << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// Switches for the native side: counts iterator releases, and can hide an image from lookups,
// report an odd format, give no data address or fail to fill the iterator.
int g_iteratorFrees = 0;
// Image ids equal to this one are reported as missing.
std::uint32_t g_hiddenImage = 0;
bool g_oddFormat = false;
bool g_noDataAddress = false;
bool g_fillFails = false;

// Each wrapper falls through to the engine's own function unless its switch is on, so a test can
// place a real image first and turn on the odd behaviour afterwards.
ffi::Api kittyApi() {
  ffi::Api a;
  a.ghostty_kitty_graphics_placement_iterator_free = [](GhosttyKittyGraphicsPlacementIterator it) {
    ++g_iteratorFrees;
    ::ghostty_kitty_graphics_placement_iterator_free(it);
  };
  a.ghostty_kitty_graphics_image = [](GhosttyKittyGraphics g,
                                      uint32_t id) -> GhosttyKittyGraphicsImage {
    return id == g_hiddenImage ? nullptr : ::ghostty_kitty_graphics_image(g, id);
  };
  a.ghostty_kitty_graphics_image_get = [](GhosttyKittyGraphicsImage img, uint32_t d, void* out) {
    // The engine answers first and only the value is then overwritten. Its result code is passed
    // on unchanged, so the bindings see a success with an odd value.
    GhosttyResult r = ::ghostty_kitty_graphics_image_get(img, d, out);
    if (g_oddFormat && d == GHOSTTY_KITTY_IMAGE_DATA_FORMAT) {
      *static_cast<uint32_t*>(out) = 5;
    }
    if (g_noDataAddress && d == GHOSTTY_KITTY_IMAGE_DATA_DATA_PTR) {
      *static_cast<const uint8_t**>(out) = nullptr;
    }
    return r;
  };
  a.ghostty_kitty_graphics_get = [](GhosttyKittyGraphics g, uint32_t d, void* out) {
    return g_fillFails ? GHOSTTY_OUT_OF_MEMORY : ::ghostty_kitty_graphics_get(g, d, out);
  };
  return a;
}

class KittyTest : public test::NativeTest {
protected:
  KittyTest() : NativeTest(kittyApi()) {
    // The switches are globals shared by the tests, so each test starts by clearing them.
    g_iteratorFrees = 0;
    g_hiddenImage = 0;
    g_oddFormat = g_noDataAddress = g_fillFails = false;
    // Keeps the 20 by 5 grid but gives the cells a size of 10 by 20 pixels.
    t_.resize(20, 5, 10, 20);
  }

  // A 4x2 RGB image with id 7, placed at row 2, column 3.
  void place() {
    Bytes rgb(4 * 2 * 3, 0x7f);
    // q=2 keeps the terminal from answering the sequence; the bytes come from the 4 * 2 * 3 = 24
    // values above.
    t_.write("\x1b[2;3H\x1b_Ga=T,f=24,s=4,v=2,i=7,q=2;" + base64(rgb) + "\x1b\\");
  }
  KittyGraphics store() {
    auto s = KittyGraphics::of(t_);
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  Terminal t_{20, 5, 10'000};
};

TEST_F(KittyTest, AnEmptyStoreListsNothingAndReleasesItsIterator) {
  EXPECT_TRUE(store().placements().empty());
  // One listing makes one iterator, which must be released even if there was nothing to list.
  EXPECT_EQ(g_iteratorFrees, 1);
  EXPECT_EQ(store().image(7), std::nullopt);
}

TEST_F(KittyTest, PlacementsCarryTheirViewportGeometry) {
  place();
  auto placements = store().placements();
  ASSERT_EQ(placements.size(), 1u);
  const Placement& p = placements[0];
  EXPECT_EQ(p.imageId, 7u);
  EXPECT_EQ(p.xOffset, 0u);
  EXPECT_EQ(p.z, 0);
  EXPECT_EQ(p.renderInfo.pixelWidth, 4u);
  EXPECT_EQ(p.renderInfo.pixelHeight, 2u);
  // Counted from zero, so row 2 and column 3 of the cursor sequence become 1 and 2.
  EXPECT_EQ(p.renderInfo.viewportRow, 1);
  EXPECT_EQ(p.renderInfo.viewportCol, 2);
  EXPECT_TRUE(p.renderInfo.viewportVisible);
  EXPECT_EQ(p.renderInfo.sourceWidth, 4u);
  EXPECT_EQ(p.renderInfo.sourceHeight, 2u);

  t_.write("\r\n\r\n\r\n\r\n\r\n\r\n"); // scrolled up with its row: starts above the viewport
  placements = store().placements();
  ASSERT_EQ(placements.size(), 1u);
  // The cursor was on row 1 of 0 to 4. Three of the six newlines take it to the bottom and the
  // other three scroll, so the placement moves from 1 to -2.
  EXPECT_EQ(placements[0].renderInfo.viewportRow, -2);
  EXPECT_FALSE(placements[0].renderInfo.viewportVisible);
  EXPECT_EQ(g_iteratorFrees, 2);
}

// The placement itself is still listed when its image cannot be found; only its geometry falls
// back to the defaults.
TEST_F(KittyTest, APlacementWhoseImageIsGoneHasTheEmptyRenderInfo) {
  place();
  g_hiddenImage = 7;
  auto placements = store().placements();
  ASSERT_EQ(placements.size(), 1u);
  EXPECT_EQ(placements[0].imageId, 7u);
  EXPECT_EQ(placements[0].renderInfo, RenderInfo{});
  EXPECT_EQ(store().image(7), std::nullopt);
}

TEST_F(KittyTest, ImagesReportTheirPixels) {
  place();
  auto image = store().image(7);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->id(), 7u);
  EXPECT_EQ(image->width(), 4u);
  EXPECT_EQ(image->height(), 2u);
  EXPECT_EQ(image->format(), KittyImageFormat::rgb);
  EXPECT_EQ(image->compression(), KittyImageCompression::none);
  EXPECT_EQ(image->pixelData(), Bytes(24, 0x7f));

  t_.write("\x1b_Ga=d,d=I,i=7\x1b\\");
  EXPECT_TRUE(store().placements().empty());
  EXPECT_EQ(store().image(7), std::nullopt);
}

// The image is fetched before the switches go on, so only the later reads from it meet the odd
// answers.
TEST_F(KittyTest, OddNativeAnswers) {
  place();
  auto image = store().image(7);
  ASSERT_TRUE(image.has_value());
  g_oddFormat = true;
  try {
    (void)image->format();
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown value for KittyImageFormat: 5");
  }
  g_noDataAddress = true;
  EXPECT_TRUE(image->pixelData().empty()); // a success with no bytes

  KittyImage none(*native_, 0);
  EXPECT_THROW((void)none.id(), InvalidValueException);
  // The format switch is still on and writes 5 here too. The failing result code must therefore be
  // checked before the value is converted, or the other exception would come out.
  EXPECT_THROW((void)none.format(), InvalidValueException);
  EXPECT_THROW((void)none.pixelData(), InvalidValueException);
}

// The exception must not skip the release: the count is 1 although no placement was returned.
TEST_F(KittyTest, AFailedFillRaisesAfterReleasingTheIterator) {
  place();
  g_fillFails = true;
  EXPECT_THROW((void)store().placements(), OutOfMemoryException);
  EXPECT_EQ(g_iteratorFrees, 1);
}

} // namespace
} // namespace vtbind
