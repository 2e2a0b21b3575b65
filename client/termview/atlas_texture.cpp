#include "client/termview/atlas_texture.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <fmt/format.h>

#include "util/error.h"

namespace client::termview {

static_assert(util::Error<AtlasFull>);

std::string toString(AtlasEntryLane lane) {
  switch (lane) {
  case AtlasEntryLane::text:
    return "AtlasEntryLane.text";
  case AtlasEntryLane::emoji:
    return "AtlasEntryLane.emoji";
  case AtlasEntryLane::sprite:
    return "AtlasEntryLane.sprite";
  case AtlasEntryLane::decoration:
    return "AtlasEntryLane.decoration";
  }
  return {};
}

std::string AtlasFull::to_string() const {
  return fmt::format("AtlasFullException: requested {:.1f}x{:.1f} in {}x{} atlas with max size {}",
                     requestedWidth, requestedHeight, atlasWidth, atlasHeight, maxSize);
}

AtlasFull AtlasTexture::full(double width, double height) const {
  return AtlasFull{width, height, width_, height_, kMaxSize};
}

std::expected<AtlasEntry, AtlasFull> AtlasTexture::allocate(AtlasEntryLane lane, double bearingX,
                                                            double bearingY, double height,
                                                            double width) {
  if (auto packed = pack(width, height); !packed) {
    return std::unexpected(packed.error());
  }
  AtlasEntry entry{cursorX_, shelfY_, cursorX_ + width, shelfY_ + height, bearingY, bearingX, lane};
  cursorX_ += width + 1;
  shelfHeight_ = std::max(shelfHeight_, height);
  return entry;
}

std::expected<void, AtlasFull> AtlasTexture::pack(double width, double height) {
  if (width + 1 > kMaxSize || height + 1 > kMaxSize) {
    return std::unexpected(full(width, height));
  }
  while (width + 1 > width_ || height + 1 > height_) {
    if (!grow()) {
      return std::unexpected(full(width, height));
    }
  }
  if (cursorX_ + width + 1 > width_) {
    shelfY_ += shelfHeight_ + 1;
    cursorX_ = 0;
    shelfHeight_ = 0;
  }
  while (shelfY_ + height + 1 > height_) {
    if (!grow()) {
      return std::unexpected(full(width, height));
    }
  }
  return {};
}

// Keeps the width at least the height and at most twice it until the cap.
bool AtlasTexture::grow() {
  if (width_ <= height_ && width_ < kMaxSize) {
    width_ = std::min(2 * width_, kMaxSize);
  } else if (height_ < kMaxSize) {
    height_ = std::min(2 * height_, kMaxSize);
  } else if (width_ < kMaxSize) {
    width_ = std::min(2 * width_, kMaxSize);
  } else {
    return false;
  }
  return true;
}

namespace {

#if defined(__linux__)
constexpr std::size_t kHugePage = std::size_t{2} << 20;

struct Mapping {
  void* start;
  std::size_t length;
};
#endif

// A zero-filled image. From the size of a huge page on, its memory is mapped in huge pages and
// faulted in at once: page by page, the first touches of a large lane's memory cost a virtual
// machine tens of microseconds per 4 KiB page, hundreds of milliseconds for a 4096 x 4096 lane,
// where the same in 2 MiB pages is a few. Below that, and on systems without that advice, the
// allocator's zeroed block.
QImage zeroedImage(int width, int height, QImage::Format format) {
  const auto bytesPerLine =
      static_cast<qsizetype>(width) * QImage::toPixelFormat(format).bitsPerPixel() / 8;
  const auto bytes = static_cast<std::size_t>(height) * static_cast<std::size_t>(bytesPerLine);
#if defined(__linux__)
  if (bytes >= kHugePage) {
    // Room to start the pixels on a huge page's boundary.
    const std::size_t length = bytes + kHugePage;
    void* start = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start != MAP_FAILED) {
      const auto aligned =
          (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1);
      auto* pixels = reinterpret_cast<uchar*>(aligned);
      // Advice only: where the kernel takes neither, the pages come one by one as before.
      madvise(pixels, bytes, MADV_HUGEPAGE);
      madvise(pixels, bytes, MADV_POPULATE_WRITE);
      return QImage(
          pixels, width, height, bytesPerLine, format,
          [](void* info) {
            const auto* mapping = static_cast<Mapping*>(info);
            munmap(mapping->start, mapping->length);
            delete mapping;
          },
          new Mapping{start, length});
    }
  }
#endif
  void* pixels = std::calloc(static_cast<std::size_t>(height), bytesPerLine);
  return QImage(
      static_cast<uchar*>(pixels), width, height, bytesPerLine, format,
      [](void* block) { std::free(block); }, pixels);
}

} // namespace

QImage& AtlasTexture::grownImage() {
  if (image_.width() != width_ || image_.height() != height_) {
    // Zero-filled where it is made: a fill would touch the memory once more.
    QImage grown = zeroedImage(width_, height_, format_);
    if (!image_.isNull()) {
      QPainter copy(&grown);
      copy.setCompositionMode(QPainter::CompositionMode_Source);
      copy.drawImage(0, 0, image_);
    }
    image_ = std::move(grown);
  }
  return image_;
}

// The smallest rectangle of `box` holding every covered pixel of `image` (coverage in bytes or
// in the alpha of 32-bit pixels); none when no pixel is covered.
std::optional<QRect> coveredRect(const QImage& image, const QRect& box) {
  const bool bytes = image.format() == QImage::Format_Alpha8;
  int left = box.right() + 1;
  int right = box.left() - 1;
  int top = box.bottom() + 1;
  int bottom = box.top() - 1;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    const uchar* line = image.constScanLine(y);
    auto covered = [&](int x) {
      return bytes ? line[x] != 0 : (reinterpret_cast<const std::uint32_t*>(line)[x] >> 24) != 0;
    };
    // From each end to the first covered pixel: the columns between are inside already.
    int first = box.left();
    while (first <= box.right() && !covered(first)) {
      ++first;
    }
    if (first > box.right()) {
      continue;
    }
    int last = box.right();
    while (last > first && last > right && !covered(last)) {
      --last;
    }
    left = std::min(left, first);
    right = std::max(right, last);
    top = std::min(top, y);
    bottom = y;
  }
  if (right < left) {
    return std::nullopt;
  }
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

void AtlasTexture::clear() {
  width_ = kInitialSize;
  height_ = kInitialSize;
  cursorX_ = 0;
  shelfY_ = 0;
  shelfHeight_ = 0;
  image_ = QImage();
}

} // namespace client::termview
