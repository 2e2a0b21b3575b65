// The scene-graph node of a terminal view: the theme's background under the whole item and the
// render box's picture on it, in bands of device rows, one texture each.
//
//   auto* node = static_cast<TerminalFrameNode*>(old);
//   if (!node) node = new TerminalFrameNode;
//   node->sync(*window(), {.item = boundingRect(), .background = bg, .picture = box.frame(),
//              .at = {padding, padding}, .bandPixels = 36, .changed = {{0, 72}}});
//
// A band whose device rows changed gets a new texture that reads the picture's own pixels: no copy
// of the picture is made for the scene graph. The texture holds a reference to those pixels until
// the render thread has uploaded them, so a picture drawn again meanwhile gets pixels of its own
// (QImage's copy on write) and the upload never reads a half-drawn frame.
#pragma once

#include <optional>
#include <utility>

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSGNode>

class QQuickWindow;
class QSGRectangleNode;

namespace client::termview {

class TerminalFrameNode final : public QSGNode {
public:
  struct Frame {
    QRectF item;
    QColor background;
    // The render box's picture, at its device pixel ratio; null while there is none.
    QImage picture;
    // Where the picture's top left corner goes, in the item's logical pixels.
    QPointF at;
    // How many device rows a band holds (a terminal row's height keeps a changed row in one).
    int bandPixels = 1;
    // The device rows [first, last) of the picture that changed since the last sync; every band
    // is uploaded anyway when the picture's size, ratio or place changed.
    std::optional<std::pair<int, int>> changed;
    // The picture is shown scaled: its pixels are blended into the screen's, where taking the
    // nearest would drop whole rows and columns of pixels, the tops of a row's glyphs among them.
    bool smooth = false;
  };

  void sync(QQuickWindow& window, const Frame& frame);
  // How many band textures the last sync made (every band after a change of layout).
  [[nodiscard]] int uploadedBands() const { return uploadedBands_; }

private:
  struct Layout {
    QSize size;
    double ratio = 0;
    QPointF at;
    int bandPixels = 0;
    bool smooth = false;
    bool operator==(const Layout&) const = default;
  };

  QSGRectangleNode* background_ = nullptr;
  std::optional<Layout> layout_;
  int uploadedBands_ = 0;
};

} // namespace client::termview
