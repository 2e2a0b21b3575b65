// Lone glyphs rendered by FreeType straight from their font's file. The text engine's font loads
// a new glyph up to four times (its metrics and its rendering are cached apart, and its public
// calls give no rendered glyph's metrics); one load here gives the rendering, the advance and the
// box together. The text engine does not tell how it loads a font's glyphs (the hinting comes
// from the font configuration, the screen and the font's settings), so a thread learns it per
// font: the first glyphs the font renders itself are rendered here too in each of the few ways
// the text engine loads glyphs, and a font is rendered here only once exactly one way gave the
// same advance, box and coverage, to the bit, for every one of them. A font no way matches (a
// bold or slant made up by the text engine, a face the font configuration does not list) stays
// with the text engine. What a thread learnt serves every thread. A thread keeps the glyphs it
// rendered (as the text engine's fonts do), so an atlas started afresh finds them again.
//
//   FaceRaster& raster = FaceRaster::ofThisThread();
//   renderLoneGlyph(font, job, raster);   // here where it can, else by the font, learning from it
#pragma once

#include <memory>

#include <QRawFont>

#include "client/termview/glyph_workers.h"

namespace client::termview {

class FaceRaster {
public:
  FaceRaster();
  ~FaceRaster();
  FaceRaster(const FaceRaster&) = delete;
  FaceRaster& operator=(const FaceRaster&) = delete;

  // The calling thread's, made at its first use and gone with the thread.
  static FaceRaster& ofThisThread();

  // Fills in the job's advance, box and (when wanted) coverage from the face's file, as the font
  // of its source renders it; false when the font is not rendered here (not learnt yet, or not
  // the same here), which leaves the job to the font.
  bool render(const std::shared_ptr<const FontSource>& source, GlyphJob& job);
  // Whether the font's own results for glyphs of that source are still wanted to learn from.
  bool learning(const std::shared_ptr<const FontSource>& source);
  // Checks each way of loading against what the font gave for a job, its coverage included.
  void learn(const QRawFont& font, const std::shared_ptr<const FontSource>& source,
             const GlyphJob& job);
  // Whether glyphs of that source are rendered here now.
  bool renders(const std::shared_ptr<const FontSource>& source);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Renders a lone glyph with the raster where it can and with `font` otherwise, which the raster
// then learns from while it still does.
void renderLoneGlyph(const QRawFont& font, GlyphJob& job, FaceRaster& raster);
// Renders a lone glyph with `font` alone, for a job the raster did not render; the raster learns
// from it while it still does.
void renderByFont(const QRawFont& font, GlyphJob& job, FaceRaster& raster);

} // namespace client::termview
