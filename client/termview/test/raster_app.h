// Helpers that read back what was drawn, with the program's one offscreen QGuiApplication (fonts
// and text layout need one).
#pragma once

#include <memory>

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include "client/termview/sprite_registry.h"
#include "gui_app.h"

namespace client::termview::test {

// A transparent image of that size.
inline QImage blankImage(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// The glyph drawn white into a transparent cell of that size at the origin.
inline QImage renderGlyph(const SpriteGlyph& glyph, int width, int height) {
  QImage image = blankImage(width, height);
  QPainter painter(&image);
  SpriteContext context;
  context.reset();
  glyph.paint(painter, QRectF(0, 0, width, height), context);
  return image;
}

// The registered sprite of that codepoint, drawn like `renderGlyph`.
inline QImage renderSprite(char32_t codepoint, int width, int height) {
  const SpriteGlyph* glyph = builtinSpriteFace().glyphFor(codepoint);
  EXPECT_NE(glyph, nullptr) << std::hex << static_cast<unsigned>(codepoint);
  return glyph == nullptr ? blankImage(width, height) : renderGlyph(*glyph, width, height);
}

inline int alphaAt(const QImage& image, int x, int y) {
  return qAlpha(image.pixel(x, y));
}

// Which pixels of a row or column are covered at all.
inline std::string coverageRow(const QImage& image, int y) {
  std::string s;
  for (int x = 0; x < image.width(); ++x) {
    s += alphaAt(image, x, y) > 0 ? '#' : '.';
  }
  return s;
}
inline std::string coverageColumn(const QImage& image, int x) {
  std::string s;
  for (int y = 0; y < image.height(); ++y) {
    s += alphaAt(image, x, y) > 0 ? '#' : '.';
  }
  return s;
}

} // namespace client::termview::test
