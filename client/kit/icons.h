// The client names its icons by code point of an outline icon set (0xE06D for the drop-down
// chevron, and so on). The glyphs come from Debian's Material Design Icons font; this one table
// maps each named code point to that font's glyph, so no view knows the font's own numbering.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace client::kit {

inline constexpr std::string_view kIconFontFamily = "Material Design Icons";
inline constexpr std::string_view kIconFontFile =
    "/usr/share/fonts/truetype/materialdesignicons-webfont/materialdesignicons-webfont.ttf";

struct IconEntry {
  std::uint32_t code;  // the code point views name
  std::uint32_t glyph; // the glyph in the icon font
  std::string_view role;
};

// Sorted by `code` (checked below), so lookups can bisect. 0xE078, 0xE13E and 0xE227 are the
// client's own: a task list's boxes and the attach button's picture, which must not read as the
// plan's circles or as the plus box that starts a new agent.
inline constexpr std::array<IconEntry, 50> kIcons{{
    {0xE048, 0xF04D, "back"},
    {0xE049, 0xF054, "forward"},
    {0xE04A, 0xF48A, "send"},
    {0xE06C, 0xF12C, "check mark"},
    {0xE06D, 0xF140, "drop-down chevron"},
    {0xE06F, 0xF142, "chevron right"},
    {0xE070, 0xF143, "chevron up"},
    {0xE076, 0xF43D, "pending (empty circle)"},
    {0xE077, 0xF02A, "warning / missing image"},
    {0xE078, 0xF131, "empty checkbox"},
    {0xE081, 0xF415, "plus"},
    {0xE093, 0xF2A4, "repository"},
    {0xE09E, 0xF18F, "copy"},
    {0xE0A9, 0xF61A, "model"},
    {0xE0B2, 0xF1DA, "install"},
    {0xE0CC, 0xF224, "no changes"},
    {0xE0D7, 0xF256, "folder"},
    {0xE0D9, 0xF257, "add folder"},
    {0xE0E2, 0xF62C, "branch"},
    {0xE0E8, 0xF59F, "website"},
    {0xE116, 0xF365, "chats"},
    {0xE125, 0xF318, "connection"},
    {0xE12A, 0xF56D, "sidebar"},
    {0xE13C, 0xF18D, "terminal start"},
    {0xE13D, 0xF3ED, "new"},
    {0xE13E, 0xF2EB, "attach image"},
    {0xE145, 0xF4E6, "sync"},
    {0xE153, 0xF48B, "server"},
    {0xE154, 0xF493, "settings"},
    {0xE158, 0xF499, "permission"},
    {0xE167, 0xF667, "stop"},
    {0xE172, 0xF3ED, "new agent"},
    {0xE181, 0xF18D, "terminal"},
    {0xE18E, 0xF1C0, "trash"},
    {0xE1B2, 0xF156, "close"},
    {0xE1BB, 0xF032, "agent"},
    {0xE1D0, 0xF279, "list"},
    {0xE1DF, 0xF379, "desktop layout"},
    {0xE1E0, 0xF11C, "phone layout"},
    {0xE1F9, 0xF3EB, "edit"},
    {0xE226, 0xF5E1, "completed"},
    {0xE227, 0xF135, "checked checkbox"},
    {0xE247, 0xF255, "open folder"},
    {0xE29A, 0xF62E, "general settings"},
    {0xE29C, 0xF431, "agents"},
    {0xE345, 0xF51A, "in progress"},
    {0xE431, 0xF56C, "side panel"},
    {0xE43F, 0xF62C, "mode / branch"},
    {0xE45D, 0xF032, "agent (state views)"},
    {0xE4B0, 0xF335, "thinking"},
}};

// A glyph for a code point that no table row names: a visible question mark in a circle.
inline constexpr std::uint32_t kUnknownIconGlyph = 0xF625;

constexpr bool icons_sorted() {
  for (std::size_t i = 1; i < kIcons.size(); ++i) {
    if (kIcons[i - 1].code >= kIcons[i].code) {
      return false;
    }
  }
  return true;
}
static_assert(icons_sorted(), "kIcons must be sorted by code point without repeats");

constexpr std::uint32_t icon_glyph(std::uint32_t code) {
  std::size_t lo = 0;
  std::size_t hi = kIcons.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (kIcons[mid].code < code) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < kIcons.size() && kIcons[lo].code == code ? kIcons[lo].glyph : kUnknownIconGlyph;
}

} // namespace client::kit
