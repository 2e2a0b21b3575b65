// Draws one frame of a terminal view from its sealed draw lists, layer by layer: images below
// the background, background, images below the text, underlines, text, shaped runs, sprite
// glyphs, cursor, emoji, strike and over lines, images above the text.
//
//   TerminalPainterStack painters;
//   painters.paint(painter, spriteBuffer, paintState, atlas);   // grid origin at (0, 0)
//
// A painter clipped to some rows draws those rows only, so a changed row repaints one band.
// Glyphs, sprites and underline tiles are white alpha masks tinted per sprite. QPainter has no
// cheap "draw this mask in that colour", so when the target is an ARGB32-premultiplied image at
// the atlas's pixel ratio (the render box's picture) the masks are blended straight
// into its pixels; any other target takes a slower path through tinted copies.
#pragma once

#include <optional>
#include <utility>

#include <QPainter>

#include "client/termview/kitty_images.h"
#include "client/termview/paint_state.h"
#include "client/termview/row_sprites.h"

namespace client::termview {

class TerminalPainterStack {
public:
  void paint(QPainter& painter, const SpriteBuffer& buffer, const TerminalPaintState& state,
             const Atlas& atlas, const KittyImages* images = nullptr) const;
};

// Blends the sprites of `sprites` (white masks in `lane`) in their colours into what `painter`
// draws on; only those of rows [first, second) when given.
namespace detail {
// How many pixels the blend may take per step: eight where the processor has AVX2, or four
// everywhere (both give the same pixels).
enum class BlendWidth { four, eight };
// The glyph mask's rectangle (its alpha is the coverage) in `color`, source-over onto `target`
// (ARGB32 premultiplied) at (dstX, dstY), within `clip`.
void blendMask(QImage& target, const QRect& clip, const QImage& lane, int srcX, int srcY, int width,
               int height, int dstX, int dstY, Argb color, BlendWidth widest = BlendWidth::eight);
} // namespace detail

void drawTintedSprites(QPainter& painter, const QImage& lane, const AtlasSprites& sprites,
                       std::optional<std::pair<int, int>> rows = std::nullopt);

// Makes `painter`, begun on `image`, draw logical pixels at the image's device pixel ratio.
// QPainter applies an image's ratio only from 1 up: below it (a picture drawn smaller than its
// logical size, for a view shown scaled down) it would draw the logical pixels one for one, the
// top left of the grid at full size, the rest cut off.
void scaleToImageRatio(QPainter& painter, const QImage& image);

} // namespace client::termview
