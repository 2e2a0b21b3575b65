// One lane's texture of the glyph atlas: a shelf packer over an image that starts at 256 x 256
// pixels and doubles one side at a time up to 4096 x 4096. Entries never move: growing keeps
// the old content in place, so a source rectangle handed out stays valid for the texture's
// generation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>
#include <QPainter>

namespace client::termview {

enum class AtlasEntryLane { text, emoji, sprite, decoration };
std::string toString(AtlasEntryLane lane);

// Where a glyph lies in its lane's texture (texture pixels) and where its rectangle goes
// relative to the cell's top-left corner (device pixels).
struct AtlasEntry {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  double bearingY = 0;
  double bearingX = 0;
  AtlasEntryLane lane = AtlasEntryLane::text;

  double width() const { return right - left; }
  double height() const { return bottom - top; }
  bool operator==(const AtlasEntry&) const = default;
};

// A lane cannot hold a rectangle of the requested size.
struct AtlasFull {
  double requestedWidth = 0;
  double requestedHeight = 0;
  int atlasWidth = 0;
  int atlasHeight = 0;
  int maxSize = 4096;

  std::string_view kind() const { return "atlas full"; }
  std::string to_string() const;
  std::vector<std::string> causes() const { return {}; }
};

// The smallest rectangle of `box` holding every covered pixel of `image` (coverage in bytes or
// in the alpha of 32-bit pixels); none when no pixel is covered.
std::optional<QRect> coveredRect(const QImage& image, const QRect& box);

class AtlasTexture {
public:
  static constexpr int kInitialSize = 256;
  static constexpr int kMaxSize = 4096;

  explicit AtlasTexture(QImage::Format format = QImage::Format_ARGB32_Premultiplied)
      : format_(format) {}

  // Reserves a rectangle with a one-pixel gutter to its right and below it.
  std::expected<AtlasEntry, AtlasFull> allocate(AtlasEntryLane lane, double bearingX,
                                                double bearingY, double height, double width);
  // Brings the image to the current size, keeping the old content where it was, and answers it
  // for the new glyphs to be drawn on.
  QImage& grownImage();
  // A fresh texture: initial size, empty shelves, no image.
  void clear();

  const QImage& image() const { return image_; }
  QImage::Format format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

private:
  std::expected<void, AtlasFull> pack(double width, double height);
  bool grow();
  AtlasFull full(double width, double height) const;

  QImage::Format format_;
  int width_ = kInitialSize;
  int height_ = kInitialSize;
  double cursorX_ = 0;
  double shelfY_ = 0;
  double shelfHeight_ = 0;
  QImage image_;
};

} // namespace client::termview
