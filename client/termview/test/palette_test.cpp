// The generated 256-colour palette and its CIELAB conversions.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "client/termview/palette.h"

namespace client::termview {
namespace {

// Checks that colours convert to CIELAB and back without loss, and that a 256-entry palette is
// built correctly from 16 base colours, a background and a foreground. The palette tests feed the
// same 16 deterministic base colours to the generator, so a result depends only on the background,
// foreground and swap flag under test. Generation returns either a palette or an argument error,
// so the tests of its entries assert success before reading any. Entries 0 to 15 are compared with
// the base, 16 and 231 with the two theme colours, and 232 to 255 by lightness.
std::vector<QColor> baseColors() {
  std::vector<QColor> base;
  for (int i = 0; i < 16; ++i) {
    base.push_back(QColor::fromRgb(10 * i + 5, 200 - 9 * i, (37 * i) % 256));
  }
  return base;
}

double lightness(const QColor& c) {
  return Lab::fromColor(c).l;
}

// Entries 16 and 231 are the cube's corners: they are exact only if every 8-bit colour survives
// the trip through CIELAB unchanged. All 16.7 million are checked.
TEST(LabTest, EveryEightBitColourSurvivesTheRoundTrip) {
  int failures = 0;
  QColor first;
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) {
        const QColor c = QColor::fromRgb(r, g, b);
        // The short circuit means the counter rises only on a mismatch, and the post-increment
        // lets just the first one be stored for the message.
        if (Lab::fromColor(c).toColor() != c && failures++ == 0) {
          first = c;
        }
      }
    }
  }
  EXPECT_EQ(failures, 0) << "first: " << first.name().toStdString();
}

TEST(LabTest, KnownValuesAndClamping) {
  const Lab white = Lab::fromColor(QColor::fromRgb(255, 255, 255));
  EXPECT_NEAR(white.l, 100.0, 1e-3);
  EXPECT_NEAR(white.a, 0.0, 1e-2);
  EXPECT_NEAR(white.b, 0.0, 1e-2);
  EXPECT_NEAR(Lab::fromColor(QColor::fromRgb(0, 0, 0)).l, 0.0, 1e-9);
  // Far outside the gamut: each channel is clamped, the colour is opaque.
  const QColor clamped = Lab{150, 300, -300}.toColor();
  EXPECT_EQ(clamped.alpha(), 255);
  EXPECT_EQ(clamped.red(), 255);
  EXPECT_EQ(clamped.green(), 0);
  const Lab mid = Lab::lerp({0, 10, -10}, {50, 20, 10}, 0.5);
  EXPECT_DOUBLE_EQ(mid.l, 25);
  EXPECT_DOUBLE_EQ(mid.a, 15);
  EXPECT_DOUBLE_EQ(mid.b, 0);
}

struct CornerCase {
  const char* name;
  QColor background;
  QColor foreground;
  // When false, the darker of the two colours lands at 16 even if it is the foreground; when true,
  // the background stays at 16 whatever its lightness.
  bool keepBackgroundFirst;
  QColor entry16;
  QColor entry231;
};

TEST(PaletteTest, BaseColoursStayAndTheCubeCornersFollowTheSwapRule) {
  const QColor dark = QColor::fromRgb(0x1e, 0x1e, 0x2e);
  const QColor light = QColor::fromRgb(0xee, 0xee, 0xf4);
  const std::array cases = {
      CornerCase{"dark theme", dark, light, false, dark, light},
      CornerCase{"light theme swaps", light, dark, false, dark, light},
      CornerCase{"light theme kept", light, dark, true, light, dark},
  };
  const auto base = baseColors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto palette = ColorPalette::generated(base, c.background, c.foreground, c.keepBackgroundFirst);
    ASSERT_TRUE(palette.has_value());
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ((*palette)[i], base[i]) << i;
    }
    EXPECT_EQ((*palette)[16], c.entry16);
    EXPECT_EQ((*palette)[231], c.entry231);
    // The swap reorders only the cube: a light theme whose entry 16 is the dark foreground still
    // reports its own light background.
    EXPECT_EQ(palette->background(), c.background);
    EXPECT_EQ(palette->foreground(), c.foreground);
    EXPECT_EQ(palette->colors().size(), 256u);
  }
}

TEST(PaletteTest, GreyRampRisesAndHoldsNeitherEnd) {
  const QColor bg = QColor::fromRgb(0x10, 0x10, 0x10);
  const QColor fg = QColor::fromRgb(0xf0, 0xf0, 0xf0);
  auto palette = ColorPalette::generated(baseColors(), bg, fg, false);
  ASSERT_TRUE(palette.has_value());
  for (int i = 232; i <= 255; ++i) {
    EXPECT_NE((*palette)[i], bg);
    EXPECT_NE((*palette)[i], fg);
    // Entry 232 has no predecessor in the ramp: 231 is the cube's light corner, here the
    // foreground, so comparing against it would fail.
    if (i > 232) {
      EXPECT_GT(lightness((*palette)[i]), lightness((*palette)[i - 1])) << i;
    }
  }
}

TEST(PaletteTest, BaseListsOfTheWrongLengthAreRejected) {
  auto base = baseColors();
  for (std::size_t length : {15u, 17u}) {
    // The base has 16 entries, so the copy is capped there; length 17 gets its extra entry from
    // the push below.
    std::vector<QColor> list(base.begin(), base.begin() + std::min<std::size_t>(length, 16));
    if (length == 17) {
      list.push_back(Qt::red);
    }
    auto palette = ColorPalette::generated(list, Qt::black, Qt::white, false);
    ASSERT_FALSE(palette.has_value());
    EXPECT_EQ(palette.error(), (ArgumentError{"ansiColors", "must contain exactly 16 colors",
                                              std::to_string(length)}));
    // The free function takes the background before the base list, and its error names the
    // argument differently from the factory's.
    auto colors = generate256Color(Qt::black, list, Qt::white, false);
    ASSERT_FALSE(colors.has_value());
    EXPECT_EQ(colors.error().name, "base");
    EXPECT_EQ(colors.error().message, "must contain exactly 16 colors");
  }
}

TEST(PaletteTest, EqualInputsGiveEqualPalettesWithEqualHashes) {
  auto a = ColorPalette::generated(baseColors(), Qt::black, Qt::white, false);
  auto b = ColorPalette::generated(baseColors(), Qt::black, Qt::white, false);
  auto c = ColorPalette::generated(baseColors(), Qt::black, QColor::fromRgb(250, 250, 250), false);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->hash(), b->hash());
  // Only the palettes are compared here, since unequal values may still share a hash.
  EXPECT_NE(*a, *c);
}

} // namespace
} // namespace client::termview
