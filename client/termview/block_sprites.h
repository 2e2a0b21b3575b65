// The sprite tables outside box drawing and braille: block elements, the triangles of the
// geometric shapes block, powerline separators, branch drawing, and the symbols for legacy
// computing with their supplement.
#pragma once

#include "client/termview/box_drawing.h"

namespace client::termview {

void appendBlockElements(SpriteTable& table);
void appendTriangles(SpriteTable& table);
void appendPowerline(SpriteTable& table);
void appendBranchDrawing(SpriteTable& table);
void appendLegacyComputing(SpriteTable& table);
void appendLegacyComputingSupplement(SpriteTable& table);

} // namespace client::termview
