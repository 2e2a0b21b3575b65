// Which codepoints are drawn in code rather than taken from the font, and how: 1,085 codepoints
// in eight ranges, each mapped to its drawing description.
//
//   const SpriteFace& face = builtinSpriteFace();
//   if (const SpriteGlyph* glyph = face.glyphFor(0x2500)) { ... }
#pragma once

#include <unordered_map>

#include "client/termview/box_drawing.h"

namespace client::termview {

// The registered codepoints and their descriptions, in the order the tables are merged.
SpriteTable buildBuiltinSpriteRegistry();

class SpriteFace {
public:
  explicit SpriteFace(const SpriteTable& table);

  // None for a codepoint without an entry: the caller draws it from the font.
  const SpriteGlyph* glyphFor(char32_t codepoint) const;
  bool hasCodepoint(char32_t codepoint) const { return glyphs_.contains(codepoint); }
  std::size_t size() const { return glyphs_.size(); }

private:
  std::unordered_map<char32_t, SpriteGlyphPtr> glyphs_;
};

// The face over the built-in registry, built once per process and read-only afterwards.
const SpriteFace& builtinSpriteFace();

} // namespace client::termview
