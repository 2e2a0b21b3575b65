// Images that programs place with the kitty graphics protocol: at every frame the visible
// placements are collected into three layers by z (below the backgrounds, between backgrounds and
// text, above the text), each image is turned into a drawable image once per id and size, and
// images no placement uses any more are dropped.
//
//   KittyImages images(threadPoolKittyDecoder(), [&] { view.update(); });
//   images.sync(terminal, paintState);                    // after the frame builder's sync
//   images.paint(painter, KittyPaintLayer::belowText, paintState);
//
// An image is decoded into a drawable one away from the paint; until its decode has come back it
// is pending and not drawn, then the ready callback asks for a paint. Data shorter than its size
// says makes the image unsupported instead of being read past its end. Images are drawn with
// smooth filtering.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QImage>
#include <QPainter>
#include <QRectF>

#include "client/termview/paint_state.h"
#include "client/termview/vt.h"
#include "vtbind/impl/terminal/kitty_graphics.h"

namespace client::termview {

enum class KittyPaintLayer { belowBg, belowText, aboveText };

struct KittyPlacementSnapshot {
  std::uint32_t imageId = 0;
  QRectF destination; // logical pixels of the grid
  QRectF source;      // image pixels
  std::int32_t z = 0;
  bool operator==(const KittyPlacementSnapshot&) const = default;
};

KittyPaintLayer kittyLayerOf(std::int32_t z);
// `cellWidth` and `cellHeight` in logical pixels; the native side counts device pixels.
KittyPlacementSnapshot kittySnapshotOf(const vtbind::Placement& placement, double cellWidth,
                                       double cellHeight, double devicePixelRatio);
// 8-bit RGBA rows of width x height, or none when the data cannot become that.
std::optional<vtbind::Bytes> kittyRgba(vtbind::KittyImageFormat format,
                                       vtbind::KittyImageCompression compression,
                                       std::uint32_t width, std::uint32_t height,
                                       const vtbind::Bytes& data);

// Turns 8-bit RGBA rows into a drawable image and calls `done` with it later, on the UI thread.
using KittyDecoder = std::function<void(vtbind::Bytes rgba, std::uint32_t width,
                                        std::uint32_t height, std::function<void(QImage)> done)>;
// Decodes on Qt's global thread pool; needs a QCoreApplication for the way back.
KittyDecoder threadPoolKittyDecoder();

class KittyImages {
public:
  explicit KittyImages(KittyDecoder decoder = threadPoolKittyDecoder(),
                       std::function<void()> onImageReady = {});
  ~KittyImages();
  KittyImages(const KittyImages&) = delete;
  KittyImages& operator=(const KittyImages&) = delete;

  // Throws the bindings' exception when the store or an image cannot be read.
  void sync(const vtbind::Terminal& terminal, const TerminalPaintState& state);
  void paint(QPainter& painter, KittyPaintLayer layer, const TerminalPaintState& state) const;

  [[nodiscard]] const std::vector<KittyPlacementSnapshot>& placements(KittyPaintLayer layer) const {
    return layers_[static_cast<std::size_t>(layer)];
  }
  // A drawable image, none while the image is unknown, pending or unsupported.
  [[nodiscard]] const QImage* image(std::uint32_t id) const;
  [[nodiscard]] std::size_t cachedImages() const { return state_->entries.size(); }

private:
  enum class Kind { pending, ready, unsupported };
  struct Entry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Kind kind = Kind::pending;
    QImage image;
    // Which decode the entry waits for: one started for an image since replaced or dropped
    // comes back to find another number, or no entry, and its result is let go.
    std::uint64_t decode = 0;
  };
  // Shared with the decodes in flight, which may come back after the images are gone.
  struct State {
    std::unordered_map<std::uint32_t, Entry> entries;
    std::function<void()> onImageReady;
    std::uint64_t nextDecode = 0;
  };
  void lookup(const vtbind::KittyImage& image);

  KittyDecoder decoder_;
  std::shared_ptr<State> state_;
  std::unordered_set<std::uint32_t> live_;
  std::vector<KittyPlacementSnapshot> layers_[3];
};

} // namespace client::termview
