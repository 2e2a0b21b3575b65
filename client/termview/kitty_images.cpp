#include "client/termview/kitty_images.h"

#include <algorithm>

#include <QCoreApplication>
#include <QThreadPool>

namespace client::termview {

KittyPaintLayer kittyLayerOf(std::int32_t z) {
  if (z < -1073741824) {
    return KittyPaintLayer::belowBg;
  }
  return z < 0 ? KittyPaintLayer::belowText : KittyPaintLayer::aboveText;
}

KittyPlacementSnapshot kittySnapshotOf(const vtbind::Placement& placement, double cellWidth,
                                       double cellHeight, double devicePixelRatio) {
  const auto& info = placement.renderInfo;
  const double left = info.viewportCol * cellWidth + placement.xOffset / devicePixelRatio;
  const double top = info.viewportRow * cellHeight + placement.yOffset / devicePixelRatio;
  return {placement.imageId,
          QRectF(QPointF(left, top), QPointF(left + info.pixelWidth / devicePixelRatio,
                                             top + info.pixelHeight / devicePixelRatio)),
          QRectF(info.sourceX, info.sourceY, info.sourceWidth, info.sourceHeight), placement.z};
}

std::optional<vtbind::Bytes> kittyRgba(vtbind::KittyImageFormat format,
                                       vtbind::KittyImageCompression compression,
                                       std::uint32_t width, std::uint32_t height,
                                       const vtbind::Bytes& data) {
  if (compression != vtbind::KittyImageCompression::none) {
    return std::nullopt;
  }
  const std::uint64_t pixels = std::uint64_t(width) * height;
  switch (format) {
  case vtbind::KittyImageFormat::rgba:
    // Shorter data would be read past its end by whoever draws it.
    if (data.size() < pixels * 4) {
      return std::nullopt;
    }
    return vtbind::Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(pixels * 4));
  case vtbind::KittyImageFormat::rgb: {
    if (data.size() < pixels * 3) {
      return std::nullopt;
    }
    vtbind::Bytes rgba(pixels * 4);
    for (std::uint64_t i = 0; i < pixels; ++i) {
      rgba[4 * i] = data[3 * i];
      rgba[4 * i + 1] = data[3 * i + 1];
      rgba[4 * i + 2] = data[3 * i + 2];
      rgba[4 * i + 3] = 255;
    }
    return rgba;
  }
  default:
    return std::nullopt;
  }
}

KittyDecoder threadPoolKittyDecoder() {
  return [](vtbind::Bytes rgba, std::uint32_t width, std::uint32_t height,
            std::function<void(QImage)> done) {
    QThreadPool::globalInstance()->start(
        [rgba = std::move(rgba), width, height, done = std::move(done)]() mutable {
          QImage image = QImage(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                static_cast<qsizetype>(width) * 4, QImage::Format_RGBA8888)
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied);
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [image = std::move(image), done = std::move(done)] { done(image); },
              Qt::QueuedConnection);
        });
  };
}

KittyImages::KittyImages(KittyDecoder decoder, std::function<void()> onImageReady)
    : decoder_(std::move(decoder)), state_(std::make_shared<State>()) {
  state_->onImageReady = std::move(onImageReady);
}

KittyImages::~KittyImages() = default;

void KittyImages::lookup(const vtbind::KittyImage& image) {
  const auto id = image.id();
  const auto width = image.width();
  const auto height = image.height();
  auto& entries = state_->entries;
  if (auto found = entries.find(id);
      found != entries.end() && found->second.width == width && found->second.height == height) {
    return;
  }
  Entry& entry = entries[id] = Entry{width, height, Kind::pending, {}, ++state_->nextDecode};
  auto rgba = kittyRgba(image.format(), image.compression(), width, height, image.pixelData());
  if (!rgba || width == 0 || height == 0) {
    entry.kind = Kind::unsupported;
    return;
  }
  decoder_(std::move(*rgba), width, height,
           [weak = std::weak_ptr(state_), id, decode = entry.decode](QImage decoded) {
             const auto state = weak.lock();
             if (!state) {
               return;
             }
             const auto found = state->entries.find(id);
             if (found == state->entries.end() || found->second.decode != decode ||
                 found->second.kind != Kind::pending) {
               return;
             }
             found->second.kind = Kind::ready;
             found->second.image = std::move(decoded);
             if (state->onImageReady) {
               state->onImageReady();
             }
           });
}

void KittyImages::sync(const vtbind::Terminal& terminal, const TerminalPaintState& state) {
  for (auto& layer : layers_) {
    layer.clear();
  }
  live_.clear();
  if (auto store = vtbind::KittyGraphics::of(terminal)) {
    for (const auto& placement : store->placements()) {
      const auto& info = placement.renderInfo;
      if (!info.viewportVisible || info.pixelWidth == 0 || info.pixelHeight == 0) {
        continue;
      }
      const auto image = store->image(placement.imageId);
      if (!image) {
        continue;
      }
      live_.insert(placement.imageId);
      lookup(*image);
      layers_[static_cast<std::size_t>(kittyLayerOf(placement.z))].push_back(kittySnapshotOf(
          placement, state.metrics.cellWidth, state.metrics.cellHeight, state.devicePixelRatio));
    }
  }
  for (auto& layer : layers_) {
    if (layer.size() > 1) {
      std::ranges::stable_sort(layer, {}, &KittyPlacementSnapshot::z);
    }
  }
  std::erase_if(state_->entries,
                [this](const auto& entry) { return !live_.contains(entry.first); });
}

const QImage* KittyImages::image(std::uint32_t id) const {
  const auto found = state_->entries.find(id);
  return found != state_->entries.end() && found->second.kind == Kind::ready ? &found->second.image
                                                                             : nullptr;
}

void KittyImages::paint(QPainter& painter, KittyPaintLayer layer,
                        const TerminalPaintState& state) const {
  const auto& list = placements(layer);
  const double gw = state.cols * state.metrics.cellWidth;
  const double gh = state.rows * state.metrics.cellHeight;
  if (list.empty() || gw <= 0 || gh <= 0) {
    return;
  }
  painter.save();
  painter.setClipRect(QRectF(0, 0, gw, gh), Qt::IntersectClip);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  for (const auto& placement : list) {
    if (const QImage* drawable = image(placement.imageId)) {
      painter.drawImage(placement.destination, *drawable, placement.source);
    }
  }
  painter.restore();
}

} // namespace client::termview
