// The client's design tokens as compile-time data: the two colour palettes (29 roles each), the
// ten text styles, the tone tables of the kit's controls, the ANSI colours of the terminal themes
// and the role mappings onto other colour schemes. Everything a view colours is a role, or a role
// at an opacity (`shade`), read from these tables:
//
//   constexpr auto wash = resolve(kDarkPalette, {Role::text, 5});  // text at 5 %
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace client::kit {

enum class Brightness : std::uint8_t { dark, light };

// The 29 colour roles, in the palettes' fixed order.
enum class Role : std::uint8_t {
  text,
  textSecondary,
  textProse,
  textStrong,
  accent,
  onAccent,
  accentContainer,
  onAccentContainer,
  error,
  onError,
  errorContainer,
  onErrorContainer,
  positive,
  negative,
  tertiary,
  tertiaryContainer,
  onTertiaryContainer,
  activity,
  background,
  card,
  surfaceContainer,
  codeBackground,
  surfaceLowest,
  hover,
  selected,
  outline,
  border,
  input,
  shadow,
};
inline constexpr std::size_t kRoleCount = 29;

inline constexpr std::array<std::string_view, kRoleCount> kRoleNames{"text",
                                                                     "textSecondary",
                                                                     "textProse",
                                                                     "textStrong",
                                                                     "accent",
                                                                     "onAccent",
                                                                     "accentContainer",
                                                                     "onAccentContainer",
                                                                     "error",
                                                                     "onError",
                                                                     "errorContainer",
                                                                     "onErrorContainer",
                                                                     "positive",
                                                                     "negative",
                                                                     "tertiary",
                                                                     "tertiaryContainer",
                                                                     "onTertiaryContainer",
                                                                     "activity",
                                                                     "background",
                                                                     "card",
                                                                     "surfaceContainer",
                                                                     "codeBackground",
                                                                     "surfaceLowest",
                                                                     "hover",
                                                                     "selected",
                                                                     "outline",
                                                                     "border",
                                                                     "input",
                                                                     "shadow"};

// One palette: ARGB colours indexed by role.
struct ColorTokens {
  Brightness brightness;
  std::array<std::uint32_t, kRoleCount> colors;

  constexpr std::uint32_t operator[](Role r) const { return colors[static_cast<std::size_t>(r)]; }
};

inline constexpr ColorTokens kDarkPalette{
    Brightness::dark,
    {0xFFE2E3E8, 0xFF9A9DA5, 0xFFC9CACF, 0xFFFFFFFF, 0xFF58C4DE, 0xFF06283D, 0xFF1B4552, 0xFFC3E8F3,
     0xFFFFB4AB, 0xFF690005, 0xFF93000A, 0xFFFFDAD6, 0xFF89D185, 0xFFF48771, 0xFF93A5CC, 0xFF333D52,
     0xFFCBD5EC, 0xFFE8734A, 0xFF141518, 0xFF232428, 0xFF2A2B30, 0xFF1E1F23, 0xFF232428, 0x0FFFFFFF,
     0x1FFFFFFF, 0xFF5A5C64, 0xFF33343A, 0xFF3A3B42, 0x33000000}};

inline constexpr ColorTokens kLightPalette{
    Brightness::light,
    {0xFF26272C, 0xFF5D6169, 0xFF26272C, 0xFF0A0B0F, 0xFF0A62B4, 0xFFFFFFFF, 0xFFD8ECF8, 0xFF0D3B5E,
     0xFFBA1A1A, 0xFFFFFFFF, 0xFFFFDAD6, 0xFF93000A, 0xFF1A7F37, 0xFFCF222E, 0xFF5A6B96, 0xFFE7ECF6,
     0xFF33405C, 0xFFD4622E, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFF0F1F5, 0xFFF4F5F7, 0xFFFFFFFF, 0x0D000000,
     0x12000000, 0xFF8B909A, 0xFFDADBDE, 0xFFDFE2E6, 0x33000000}};

constexpr const ColorTokens& palette_for(Brightness b) {
  return b == Brightness::dark ? kDarkPalette : kLightPalette;
}

// A colour with its alpha replaced by `percent` % (rounded to the nearest step of 255).
constexpr std::uint32_t with_opacity(std::uint32_t argb, double percent) {
  const double clamped = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
  const auto alpha = static_cast<std::uint32_t>(clamped * 255.0 / 100.0 + 0.5);
  return (alpha << 24) | (argb & 0x00FFFFFFu);
}

// A role, at full strength (percent < 0: the role's own alpha) or at an opacity.
struct Shade {
  Role role;
  double percent = -1;
};

constexpr std::uint32_t resolve(const ColorTokens& t, Shade s) {
  return s.percent < 0 ? t[s.role] : with_opacity(t[s.role], s.percent);
}

// The ten resolved text styles. Zero weight or line height means "the base style's".
struct TextStyleSpec {
  std::string_view name;
  double size;
  int weight;
  double line_height;
  double letter_spacing;
};

// Base styles of the toolkit's default typography that the resolved styles start from.
struct BaseStyle {
  int weight;
  double line_height;
};

inline constexpr std::size_t kTextStyleCount = 10;
inline constexpr std::array<TextStyleSpec, kTextStyleCount> kTextStyles{{
    {"headline", 32, 400, 1.25, -0.2},
    {"titleLarge", 22, 400, 1.27, -0.2},
    {"titleMedium", 16, 500, 1.5, 0},
    {"titleSmall", 14, 500, 1.43, 0},
    {"label", 14, 500, 1.43, 0},
    {"bodyLarge", 16, 400, 1.5, 0},
    {"bodyMedium", 14, 400, 1.5, 0},
    {"bodySmall", 12, 400, 1.2, 0},
    {"compact", 12.5, 400, 1.2, 0},
    {"smallLabel", 11, 600, 1.2, 0},
}};

enum class TextStyle : std::uint8_t {
  headline,
  titleLarge,
  titleMedium,
  titleSmall,
  label,
  bodyLarge,
  bodyMedium,
  bodySmall,
  compact,
  smallLabel
};

// Desktop text variants: the resolved style, an optional size override and the monospace flag.
struct TextVariantSpec {
  TextStyle style;
  double size; // 0: the style's own
  bool monospace;
};
inline constexpr std::array<TextVariantSpec, 12> kTextVariants{{
    {TextStyle::headline, 0, false},
    {TextStyle::titleLarge, 0, false},
    {TextStyle::titleMedium, 0, false},
    {TextStyle::titleSmall, 0, false},
    {TextStyle::label, 0, false},
    {TextStyle::bodyLarge, 0, false},
    {TextStyle::bodyMedium, 0, false},
    {TextStyle::bodySmall, 0, false},
    {TextStyle::bodySmall, 0, true},
    {TextStyle::compact, 0, false},
    {TextStyle::label, 13, false},
    {TextStyle::titleSmall, 13, false},
}};

// Tone tables, in the declaration order of the kit's enumerations (see enums.h).
inline constexpr std::array<Shade, 10> kTextTones{{
    {Role::text},
    {Role::textSecondary},
    {Role::textSecondary, 68},
    {Role::textSecondary, 46},
    {Role::accent},
    {Role::error},
    {Role::onError},
    {Role::background},
    {Role::onTertiaryContainer},
    {Role::text, 38},
}};

inline constexpr std::array<Shade, 14> kIconTones{{
    {Role::text},
    {Role::textSecondary},
    {Role::text, 68},
    {Role::textSecondary, 46},
    {Role::accent},
    {Role::textSecondary},
    {Role::tertiary},
    {Role::activity},
    {Role::error},
    {Role::onError},
    {Role::background},
    {Role::onTertiaryContainer},
    {Role::text, 38},
    {Role::text, 0},
}};

inline constexpr std::array<Shade, 6> kIndicatorTones{{
    {Role::accent},
    {Role::textSecondary, 26},
    {Role::activity},
    {Role::tertiary},
    {Role::error},
    {Role::positive},
}};

inline constexpr std::array<Shade, 3> kGhostButtonTones{{
    {Role::text, 68},
    {Role::accent},
    {Role::error},
}};

inline constexpr std::array<Shade, 2> kIconButtonTones{{{Role::textSecondary}, {Role::accent}}};

inline constexpr std::array<Shade, 3> kDisclosureStatusTones{{
    {Role::textSecondary},
    {Role::activity},
    {Role::error},
}};

// Spacing and widths that several controls share.
inline constexpr std::array<double, 3> kDialogGaps{8, 12, 16};
inline constexpr std::array<double, 3> kDesktopSectionGaps{8, 12, 24};
inline constexpr std::array<double, 2> kDialogSurfaceWidths{420, 460};
inline constexpr std::array<double, 3> kDesktopContentWidths{608, 680, 540};
// The gap between a callout's sections (the permission request's text and its tool call).
inline constexpr double kCalloutSectionGap = 8;

// The 16 ANSI colours of the terminal themes, in ANSI order.
inline constexpr std::array<std::uint32_t, 16> kAnsiDark{
    0xFF3A3B42, 0xFFF48771, 0xFF89D185, 0xFFE2C08D, 0xFF7AA7E0, 0xFFC79BE0, 0xFF58C4DE, 0xFFB9BCC4,
    0xFF6B6E76, 0xFFFF9B90, 0xFFA3E0A5, 0xFFF0CC96, 0xFF93C3F2, 0xFFDCB3F2, 0xFF83D9EE, 0xFFF5F6F8};
inline constexpr std::array<std::uint32_t, 16> kAnsiLight{
    0xFF26272C, 0xFFCF222E, 0xFF1A7F37, 0xFF9A6700, 0xFF0A62B4, 0xFF8250DF, 0xFF0E7490, 0xFF8B909A,
    0xFF5D6169, 0xFFE5484D, 0xFF2DA44E, 0xFFBF8700, 0xFF218BFF, 0xFFA475F9, 0xFF13A3C4, 0xFFFFFFFF};

// What the terminal views are themed with; the terminal view builds its palette from it.
struct TerminalThemeSpec {
  const std::array<std::uint32_t, 16>* ansi;
  std::uint32_t background;
  std::uint32_t foreground;
  bool light;
  int cursor_blink_ms;
  double cursor_opacity;
  bool cursor_uses_cell_background;
  double font_size;
};

enum class TerminalKind : std::uint8_t { full, embedded };

constexpr TerminalThemeSpec terminal_theme(const ColorTokens& t, TerminalKind kind) {
  const bool light = t.brightness == Brightness::light;
  const bool full = kind == TerminalKind::full;
  return {light ? &kAnsiLight : &kAnsiDark,
          t[Role::codeBackground],
          full ? t[Role::text] : t[Role::textSecondary],
          light,
          600,
          full ? 1.0 : 0.0,
          !full,
          full ? 12.0 : 11.0};
}

// Mappings of other colour schemes onto the roles.
struct SchemeEntry {
  std::string_view name;
  Role role;
};

inline constexpr std::array<SchemeEntry, 24> kToolkitScheme{{
    {"primary", Role::accent},
    {"onPrimary", Role::onAccent},
    {"primaryContainer", Role::accentContainer},
    {"onPrimaryContainer", Role::onAccentContainer},
    {"secondary", Role::textSecondary},
    {"onSecondary", Role::background},
    {"tertiary", Role::tertiary},
    {"onTertiary", Role::background},
    {"tertiaryContainer", Role::tertiaryContainer},
    {"onTertiaryContainer", Role::onTertiaryContainer},
    {"error", Role::error},
    {"onError", Role::onError},
    {"errorContainer", Role::errorContainer},
    {"onErrorContainer", Role::onErrorContainer},
    {"surface", Role::background},
    {"onSurface", Role::text},
    {"onSurfaceVariant", Role::textSecondary},
    {"surfaceContainerLowest", Role::surfaceLowest},
    {"surfaceContainerLow", Role::surfaceContainer},
    {"surfaceContainer", Role::surfaceContainer},
    {"surfaceContainerHigh", Role::hover},
    {"surfaceContainerHighest", Role::selected},
    {"outline", Role::outline},
    {"outlineVariant", Role::border},
}};

inline constexpr std::array<SchemeEntry, 20> kKitScheme{{
    {"background", Role::background},
    {"foreground", Role::text},
    {"cardForeground", Role::text},
    {"popoverForeground", Role::text},
    {"secondaryForeground", Role::text},
    {"accentForeground", Role::text},
    {"card", Role::card},
    {"popover", Role::card},
    {"primary", Role::accent},
    {"primaryForeground", Role::onAccent},
    {"secondary", Role::surfaceContainer},
    {"muted", Role::surfaceContainer},
    {"mutedForeground", Role::textSecondary},
    {"accent", Role::hover},
    {"destructive", Role::error},
    {"destructiveForeground", Role::onError},
    {"border", Role::border},
    {"input", Role::input},
    {"ring", Role::accent},
    {"selection", Role::accentContainer},
}};

} // namespace client::kit
