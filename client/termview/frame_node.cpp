#include "client/termview/frame_node.h"

#include <algorithm>

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRectangleNode>

namespace client::termview {
namespace {

// The picture's device rows [y, y + height) as an image over the same pixels. The band keeps a
// reference to the picture until the scene graph lets go of it, after its upload.
QImage bandOf(const QImage& picture, int y, int height) {
  auto* held = new QImage(picture);
  const uchar* first = held->constBits() + static_cast<qsizetype>(y) * held->bytesPerLine();
  QImage band(
      first, held->width(), height, held->bytesPerLine(), held->format(),
      [](void* image) { delete static_cast<QImage*>(image); }, held);
  band.setDevicePixelRatio(picture.devicePixelRatio());
  return band;
}

} // namespace

void TerminalFrameNode::sync(QQuickWindow& window, const Frame& frame) {
  uploadedBands_ = 0;
  if (background_ == nullptr) {
    background_ = window.createRectangleNode();
    appendChildNode(background_);
  }
  background_->setRect(frame.item);
  background_->setColor(QColor(frame.background.rgb()));

  const Layout layout{frame.picture.size(), frame.picture.devicePixelRatio(), frame.at,
                      std::max(1, frame.bandPixels), frame.smooth};
  const bool relaid = layout_ != layout;
  if (relaid) {
    while (childCount() > 1) {
      QSGNode* band = lastChild();
      removeChildNode(band);
      delete band;
    }
    layout_ = layout;
  }
  if (frame.picture.isNull()) {
    return;
  }
  const int height = frame.picture.height();
  const int bandPixels = layout.bandPixels;
  const int bands = (height + bandPixels - 1) / bandPixels;
  int first = 0;
  int last = height;
  if (!relaid) {
    if (!frame.changed) {
      return;
    }
    first = std::max(0, frame.changed->first);
    last = std::min(height, frame.changed->second);
  }
  const double ratio = layout.ratio;
  for (int b = 0; b < bands; ++b) {
    const int top = b * bandPixels;
    const int rows = std::min(bandPixels, height - top);
    if (!relaid && (top + rows <= first || top >= last)) {
      continue;
    }
    QSGTexture* texture = window.createTextureFromImage(bandOf(frame.picture, top, rows),
                                                        QQuickWindow::TextureIsOpaque);
    ++uploadedBands_;
    if (!relaid) {
      static_cast<QSGImageNode*>(childAtIndex(b + 1))->setTexture(texture);
      continue;
    }
    // The texture before the node joins the tree: a renderer may look at it on the way in.
    auto* node = window.createImageNode();
    node->setOwnsTexture(true);
    node->setFiltering(frame.smooth ? QSGTexture::Linear : QSGTexture::Nearest);
    node->setTexture(texture);
    node->setRect(QRectF(frame.at.x(), frame.at.y() + top / ratio, frame.picture.width() / ratio,
                         rows / ratio));
    appendChildNode(node);
  }
}

} // namespace client::termview
