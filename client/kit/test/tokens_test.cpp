// The token tables, the role-at-opacity helper, the icon table and the theme singleton's
// identity-based notification.
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "client/kit/icons.h"
#include "client/kit/test/gui_app.h"
#include "client/kit/theme.h"
#include "client/kit/tokens.h"

namespace client::kit {
namespace {

// A palette is indexed by role, so an entry out of place in the enumeration, a palette or the name
// table shows up as a wrong value. Colours are written as alpha, red, green, blue.
TEST(Tokens, PalettesHoldTheRolesInTheirFixedOrder) {
  EXPECT_EQ(kDarkPalette[Role::text], 0xFFE2E3E8u);
  EXPECT_EQ(kLightPalette[Role::text], 0xFF26272Cu);
  EXPECT_EQ(kDarkPalette[Role::activity], 0xFFE8734Au);
  EXPECT_EQ(kLightPalette[Role::surfaceLowest], 0xFFFFFFFFu);
  EXPECT_EQ(kDarkPalette[Role::hover], 0x0FFFFFFFu);
  EXPECT_EQ(kLightPalette[Role::selected], 0x12000000u);
  EXPECT_EQ(kDarkPalette[Role::shadow], 0x33000000u);
  EXPECT_EQ(kLightPalette[Role::input], 0xFFDFE2E6u);
  EXPECT_EQ(kRoleNames[static_cast<std::size_t>(Role::codeBackground)], "codeBackground");
}

TEST(Tokens, ARoleAtAnOpacityKeepsItsColourAndReplacesItsAlpha) {
  struct Case {
    std::uint32_t in;
    double percent;
    std::uint32_t out;
  };
  // Five percent of 255 is 12.75, rounded to 13 (0x0D); 68 percent is 173.4, giving 0xAD. The 0x0F
  // alpha at 100 percent becomes 0xFF because the old alpha is replaced, not multiplied, and 140
  // percent is held at 100.
  for (const auto& c : {Case{0xFFE2E3E8, 5, 0x0DE2E3E8}, Case{0xFF9A9DA5, 68, 0xAD9A9DA5},
                        Case{0x0FFFFFFF, 100, 0xFFFFFFFF}, Case{0xFF000000, 0, 0x00000000},
                        Case{0xFF26272C, 38, 0x6126272C}, Case{0xFF112233, 140, 0xFF112233}}) {
    EXPECT_EQ(with_opacity(c.in, c.percent), c.out) << c.percent;
  }
  static_assert(resolve(kDarkPalette, {Role::text}) == 0xFFE2E3E8);
  // A shade without an opacity keeps the role's own alpha, so the translucent hover colour does
  // not turn opaque.
  static_assert(resolve(kDarkPalette, {Role::hover}) == 0x0FFFFFFF);
}

// Tones arrive as plain integers that index the tables, so reordering a table or its enumeration
// alone would change colours without a compile error.
TEST(Tokens, ToneTablesFollowTheEnumerationOrder) {
  ResolvedTokens dark(kDarkPalette);
  EXPECT_EQ(dark.textTone(2).rgba(), with_opacity(kDarkPalette[Role::textSecondary], 68));
  EXPECT_EQ(dark.textTone(9).rgba(), with_opacity(kDarkPalette[Role::text], 38));
  EXPECT_EQ(dark.iconTone(2).rgba(), with_opacity(kDarkPalette[Role::text], 68));
  EXPECT_EQ(dark.iconTone(13).alpha(), 0);
  EXPECT_EQ(dark.indicatorTone(1).rgba(), with_opacity(kDarkPalette[Role::textSecondary], 26));
  EXPECT_EQ(dark.ghostButtonTone(2).rgba(), kDarkPalette[Role::error]);
  EXPECT_EQ(dark.disclosureStatusTone(1).rgba(), kDarkPalette[Role::activity]);
  // The kit's accent is the translucent hover wash, so its highlights tint what lies below.
  EXPECT_EQ(dark.kitColor("accent").rgba(), 0x0FFFFFFFu);
  EXPECT_EQ(dark.toolkitColor("surfaceContainerHighest").rgba(), kDarkPalette[Role::selected]);
  // An unknown name gives an invalid QColor rather than some default colour.
  EXPECT_FALSE(dark.kitColor("nonexistent").isValid());
}

TEST(Tokens, EveryResolvedStyleIsInThePalettesTextColour) {
  for (const auto* palette : {&kLightPalette, &kDarkPalette}) {
    ResolvedTokens tokens(*palette);
    for (std::size_t i = 0; i < kTextStyleCount; ++i) {
      const auto style = tokens.style(static_cast<TextStyle>(i));
      EXPECT_EQ(style.color.rgba(), (*palette)[Role::text]) << i;
      EXPECT_EQ(style.font.family(), "Inter");
      EXPECT_DOUBLE_EQ(style.size, kTextStyles[i].size);
    }
  }
  ResolvedTokens light(kLightPalette);
  EXPECT_EQ(light.smallLabel().font.weight(), 600);
  EXPECT_DOUBLE_EQ(light.bodyMedium().lineHeight, 1.5);
  EXPECT_NEAR(light.headline().font.letterSpacing(), -0.2, 1.0 / 64); // QFont keeps 1/64 steps
  EXPECT_EQ(light.variantStyle(8).font.family(), "JetBrains Mono");
  EXPECT_DOUBLE_EQ(light.variantStyle(10).size, 13);
}

TEST(Tokens, TerminalThemesDifferInCursorForegroundAndSize) {
  constexpr auto full = terminal_theme(kDarkPalette, TerminalKind::full);
  constexpr auto embedded = terminal_theme(kLightPalette, TerminalKind::embedded);
  // The static assertion also proves that the theme can be built at compile time.
  static_assert(full.cursor_blink_ms == 600 && full.cursor_opacity == 1.0);
  EXPECT_EQ(full.foreground, kDarkPalette[Role::text]);
  EXPECT_EQ(full.background, kDarkPalette[Role::codeBackground]);
  EXPECT_FALSE(full.light);
  // Pointers are compared: the theme refers to the shared colour table and holds no copy of it.
  EXPECT_EQ(full.ansi, &kAnsiDark);
  EXPECT_EQ(embedded.cursor_opacity, 0.0);
  EXPECT_TRUE(embedded.cursor_uses_cell_background);
  EXPECT_EQ(embedded.foreground, kLightPalette[Role::textSecondary]);
  EXPECT_TRUE(embedded.light);
  EXPECT_EQ(embedded.font_size, 11.0);
}

TEST(Tokens, TheCalloutSectionGapIsAToken) {
  Theme theme;
  EXPECT_DOUBLE_EQ(theme.calloutSectionGap(), 8.0);
}

TEST(Icons, NamedCodePointsMapToGlyphsAndUnknownOnesToAVisibleMark) {
  EXPECT_EQ(icon_glyph(0xE06D), 0xF140u);
  EXPECT_EQ(icon_glyph(0xE048), 0xF04Du);
  EXPECT_EQ(icon_glyph(0xE4B0), 0xF335u);
  EXPECT_EQ(icon_glyph(0xE000), kUnknownIconGlyph);
  EXPECT_EQ(icon_glyph(0xFFFF), kUnknownIconGlyph);
  Theme theme;
  EXPECT_EQ(theme.glyph(0xE1B2), QString(QChar(0xF156)));
  // This passes only where the interface and monospace families are installed and the icon font
  // file can be loaded.
  EXPECT_TRUE(install_fonts());
}

TEST(Theme, ABrightnessChangeReplacesTheTokensObjectAndTheSameOneNotifiesNobody) {
  Theme theme;
  // A scale of 0 makes the duration 0. Without it, setDark below would begin a fade, since the
  // call with light has already used up the immediate first change.
  theme.animationScale = 0; // the change at once
  QSignalSpy spy(&theme, &Theme::tokensChanged);
  auto* first = theme.tokens();
  EXPECT_FALSE(theme.dark());
  theme.setBrightness(Brightness::light);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(theme.tokens(), first);
  theme.setDark(true);
  EXPECT_EQ(spy.count(), 1);
  // The old object is only queued for deletion, so its address cannot have been reused and the
  // comparison is meaningful.
  EXPECT_NE(theme.tokens(), first);
  EXPECT_EQ(theme.tokens()->text().rgba(), 0xFFE2E3E8u);
  EXPECT_EQ(theme.tokens()->bodyMedium().color.rgba(), 0xFFE2E3E8u);
}

// A theme change fades linearly over 200 ms from the colours shown when it began; `dark` says the
// new brightness at once. The brightness the app starts in shows at once, and a change back
// halfway runs from the colours of that moment.
TEST(Theme, AChangeFadesOver200MillisecondsFromTheColoursShown) {
  // The clock is declared before the theme and so outlives it; the theme's destructor may still
  // cancel a pending tick on it.
  VirtualScheduler clock;
  ScopedScheduler use(clock);
  Theme theme;
  // Light is already the target, so nothing is replaced, but the call counts as the first
  // brightness and lets the next change fade.
  theme.setBrightness(Brightness::light);
  EXPECT_EQ(theme.tokens()->text().rgba(), kLightPalette[Role::text]);
  QSignalSpy spy(&theme, &Theme::tokensChanged);
  theme.setDark(true);
  EXPECT_TRUE(theme.dark());
  // The first step runs at t = 0, so the colours are still the light ones although dark() is
  // already true.
  EXPECT_EQ(theme.tokens()->text().rgba(), kLightPalette[Role::text]);
  // 96 ms is six frames of 16 ms, which puts the blend at t = 0.48.
  clock.advance(std::chrono::milliseconds(96));
  const auto halfway = blend_palettes(kLightPalette, kDarkPalette, 96.0 / 200);
  EXPECT_EQ(theme.tokens()->background().rgba(), halfway[Role::background]);
  EXPECT_NE(halfway[Role::background], kLightPalette[Role::background]);
  EXPECT_NE(halfway[Role::background], kDarkPalette[Role::background]);
  theme.setDark(false);
  EXPECT_EQ(theme.tokens()->background().rgba(), halfway[Role::background]);
  // The way back needs 13 frames, because 200 / 16 is 12.5. The time left over shows that no tick
  // is scheduled after the end.
  clock.advance(std::chrono::milliseconds(400));
  EXPECT_EQ(theme.tokens()->background().rgba(), kLightPalette[Role::background]);
  EXPECT_FALSE(theme.dark());
  EXPECT_EQ(clock.pending(), 0u);
  // The two changes emit 21 signals: one at each start, six ticks before the reversal and 13 after
  // it.
  EXPECT_GT(spy.count(), 10);

  // Ends of the blend, and its middle channel by channel.
  EXPECT_EQ(blend_palettes(kLightPalette, kDarkPalette, 0).colors, kLightPalette.colors);
  EXPECT_EQ(blend_palettes(kLightPalette, kDarkPalette, 1).colors, kDarkPalette.colors);
  const ColorTokens a{Brightness::light, {0xFF000000, 0x00FF0080}};
  const ColorTokens b{Brightness::dark, {0xFFFFFFFF, 0xFF0000FF}};
  const auto mid = blend_palettes(a, b, 0.5);
  EXPECT_EQ(mid.brightness, Brightness::dark);
  // Halfway from 0 to 255 is 127.5, which rounds up to 0x80. In the next colour, blue goes from
  // 0x80 to 0xFF, and its middle, 191.5, rounds to 0xC0.
  EXPECT_EQ(mid.colors[0], 0xFF808080u);
  EXPECT_EQ(mid.colors[1], 0x808000C0u);
}

} // namespace
} // namespace client::kit
