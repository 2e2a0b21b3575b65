/*
 * Joins eight tables of drawn glyphs into one list and indexes it by codepoint, so that a lookup
 * answers with a glyph or a null pointer.
 */
#include "client/termview/sprite_registry.h"

#include "client/termview/block_sprites.h"

namespace client::termview {

SpriteTable buildBuiltinSpriteRegistry() {
  SpriteTable table;
  table.reserve(1085);
  appendBoxDrawing(table);
  appendBlockElements(table);
  appendBraille(table);
  appendTriangles(table);
  appendPowerline(table);
  appendBranchDrawing(table);
  appendLegacyComputing(table);
  appendLegacyComputingSupplement(table);
  return table;
}

SpriteFace::SpriteFace(const SpriteTable& table) {
  glyphs_.reserve(table.size());
  // A later table's entry replaces an earlier one for the same codepoint.
  for (const auto& [codepoint, glyph] : table) {
    glyphs_.insert_or_assign(codepoint, glyph);
  }
}

const SpriteGlyph* SpriteFace::glyphFor(char32_t codepoint) const {
  const auto it = glyphs_.find(codepoint);
  return it == glyphs_.end() ? nullptr : it->second.get();
}

const SpriteFace& builtinSpriteFace() {
  // Built on the first call. C++ lets one thread initialise a local static while others wait, and
  // later calls return the same object.
  static const SpriteFace face(buildBuiltinSpriteRegistry());
  return face;
}

} // namespace client::termview
