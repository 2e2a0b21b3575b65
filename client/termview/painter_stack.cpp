#include "client/termview/painter_stack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <QTextLayout>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace client::termview {

namespace {

using vtbind::RenderStateCursorVisualStyle;

// Straight ARGB to premultiplied.
inline std::uint32_t premultiplied(Argb color) {
  const std::uint32_t a = color >> 24;
  const std::uint32_t r = (((color >> 16) & 0xFF) * a + 127) / 255;
  const std::uint32_t g = (((color >> 8) & 0xFF) * a + 127) / 255;
  const std::uint32_t b = ((color & 0xFF) * a + 127) / 255;
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// Every channel of a premultiplied pixel times a / 255, two channels at a time.
inline std::uint32_t scaled(std::uint32_t pixel, std::uint32_t a) {
  std::uint32_t rb = (pixel & 0x00FF00FF) * a;
  rb = ((rb + ((rb >> 8) & 0x00FF00FF) + 0x00800080) >> 8) & 0x00FF00FF;
  std::uint32_t ag = ((pixel >> 8) & 0x00FF00FF) * a;
  ag = (ag + ((ag >> 8) & 0x00FF00FF) + 0x00800080) & 0xFF00FF00;
  return rb | ag;
}

// Source-over of a premultiplied pixel onto another.
inline std::uint32_t over(std::uint32_t src, std::uint32_t dst) {
  return src + scaled(dst, 255 - (src >> 24));
}

// The premultiplied ARGB32 image the painter draws on, when it draws on one directly.
QImage* directTarget(QPainter& painter) {
  auto* image = dynamic_cast<QImage*>(painter.device());
  if (image == nullptr || image->format() != QImage::Format_ARGB32_Premultiplied ||
      painter.deviceTransform().type() > QTransform::TxScale ||
      painter.compositionMode() != QPainter::CompositionMode_SourceOver) {
    return nullptr;
  }
  return image;
}

// Where the direct path may write: the target's pixels the painter's clip reaches.
QRect directClip(QPainter& painter, const QImage& target) {
  QRect clip = target.rect();
  if (painter.hasClipping()) {
    clip = clip.intersected(
        painter.deviceTransform().mapRect(painter.clipBoundingRect()).toAlignedRect());
  }
  return clip;
}

#if defined(__SSE2__)
// One to three pixels into the low lanes, the others zero; fixed-size moves, which compile to
// single instructions where a memcpy of a variable size would be a call.
inline __m128i loadSome(const std::uint32_t* pixels, int n) {
  switch (n) {
  case 1:
    return _mm_cvtsi32_si128(static_cast<int>(pixels[0]));
  case 2:
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels));
  default:
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels)),
                              _mm_cvtsi32_si128(static_cast<int>(pixels[2])));
  }
}

inline void storeSome(std::uint32_t* pixels, int n, __m128i value) {
  if (n == 1) {
    pixels[0] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(value));
    return;
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels), value);
  if (n == 3) {
    pixels[2] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(value, 8)));
  }
}
#endif

// The coverage of a glyph mask's row: the alpha of ARGB32 pixels (colour masks, shaped runs)
// or the bytes of an Alpha8 one (the text lane).
struct ArgbCoverage {
  const std::uint32_t* row;
  [[nodiscard]] std::uint32_t at(int x) const { return row[x] >> 24; }
#if defined(__SSE2__)
  // Pixels x to x + 3, one per 32-bit lane.
  [[nodiscard]] __m128i four(int x) const {
    return _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), 24);
  }
  // Pixels x to x + n - 1 (n < 4), the other lanes uncovered; reads nothing past the row.
  [[nodiscard]] __m128i some(int x, int n) const {
    return _mm_srli_epi32(loadSome(row + x, n), 24);
  }
#endif
};

struct ByteCoverage {
  const std::uint8_t* row;
  [[nodiscard]] std::uint32_t at(int x) const { return row[x]; }
#if defined(__SSE2__)
  [[nodiscard]] __m128i four(int x) const {
    std::int32_t bytes = 0;
    std::memcpy(&bytes, row + x, sizeof bytes);
    return widened(bytes);
  }
  [[nodiscard]] __m128i some(int x, int n) const {
    std::int32_t bytes = row[x];
    if (n > 1) {
      bytes |= row[x + 1] << 8;
    }
    if (n > 2) {
      bytes |= row[x + 2] << 16;
    }
    return widened(bytes);
  }
  static __m128i widened(std::int32_t bytes) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
  }
#endif
};

// One row of a mask in colour `full` over `out`, pixel by pixel.
template <class Coverage>
inline void blendRow(Coverage src, std::uint32_t* out, int width, std::uint32_t full) {
  for (int x = 0; x < width; ++x) {
    const std::uint32_t coverage = src.at(x);
    if (coverage == 0) {
      continue;
    }
    const std::uint32_t pixel = coverage == 255 ? full : scaled(full, coverage);
    out[x] = (pixel >> 24) == 255 ? pixel : over(pixel, out[x]);
  }
}

#if defined(__SSE2__)
// An opaque colour over four pixels: colour x c + out x (255 - c) per channel, rounded as
// `scaled` rounds, so that the result is the row loop's to the bit.
class OpaqueBlend4 {
public:
  explicit OpaqueBlend4(std::uint32_t full)
      : colour_(_mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(full)), _mm_setzero_si128())) {}

  [[nodiscard]] __m128i over(__m128i coverage, __m128i dst) const {
    const __m128i zero = _mm_setzero_si128();
    const __m128i opaque = _mm_set1_epi16(255);
    coverage = _mm_or_si128(coverage, _mm_slli_epi32(coverage, 16));
    const __m128i low = _mm_unpacklo_epi32(coverage, coverage);
    const __m128i high = _mm_unpackhi_epi32(coverage, coverage);
    const __m128i blendedLow = _mm_add_epi16(
        times(colour_, low), times(_mm_unpacklo_epi8(dst, zero), _mm_sub_epi16(opaque, low)));
    const __m128i blendedHigh = _mm_add_epi16(
        times(colour_, high), times(_mm_unpackhi_epi8(dst, zero), _mm_sub_epi16(opaque, high)));
    return _mm_packus_epi16(blendedLow, blendedHigh);
  }

private:
  // (t + (t >> 8)) >> 8 with t = value x factor + 128, which is (t x 257) >> 16 for every t
  // below 2^16: one multiply instead of two shifts and an add.
  static __m128i times(__m128i value, __m128i factor) {
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(value, factor), _mm_set1_epi16(128));
    return _mm_mulhi_epu16(t, _mm_set1_epi16(257));
  }

  __m128i colour_;
};

// A row in an opaque colour, four pixels at a time and the one to three left over at once. Most
// of a glyph's box is empty: four uncovered pixels cost one compare. With `wideTail` the pixels
// left over are taken as a group of four whose lanes past the row get no coverage: they are read
// and written back unchanged, which saves the branches of exact-size moves.
template <class Coverage>
inline void blendOpaqueRow(Coverage src, std::uint32_t* out, int width, const OpaqueBlend4& blend,
                           bool wideTail) {
  const __m128i zero = _mm_setzero_si128();
  int x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i coverage = src.four(x);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(coverage, zero)) == 0xFFFF) {
      continue;
    }
    auto* at = reinterpret_cast<__m128i*>(out + x);
    _mm_storeu_si128(at, blend.over(coverage, _mm_loadu_si128(at)));
  }
  if (x == width) {
    return;
  }
  const int n = width - x;
  if (wideTail) {
    const __m128i inRow = _mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(n));
    auto* at = reinterpret_cast<__m128i*>(out + x);
    _mm_storeu_si128(at, blend.over(_mm_and_si128(src.four(x), inRow), _mm_loadu_si128(at)));
    return;
  }
  storeSome(out + x, n, blend.over(src.some(x, n), loadSome(out + x, n)));
}
#endif

#if defined(__x86_64__)
// The same blend eight pixels at a time, for processors with AVX2 (checked at run time; the
// build targets plain x86-64). A text glyph's row at pixel ratio 1 is one group of eight.
bool hasAvx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

[[gnu::target("avx2")]] inline __m256i coverage8(ArgbCoverage src, int x) {
  return _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src.row + x)), 24);
}

[[gnu::target("avx2")]] inline __m256i coverage8(ByteCoverage src, int x) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src.row + x)));
}

// As OpaqueBlend4::over: each 128-bit half of the registers is that blend's four pixels.
[[gnu::target("avx2")]] inline __m256i times8(__m256i value, __m256i factor) {
  const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(value, factor), _mm256_set1_epi16(128));
  return _mm256_mulhi_epu16(t, _mm256_set1_epi16(257));
}

[[gnu::target("avx2")]] inline __m256i over8(__m256i colour, __m256i coverage, __m256i dst) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i opaque = _mm256_set1_epi16(255);
  coverage = _mm256_or_si256(coverage, _mm256_slli_epi32(coverage, 16));
  const __m256i low = _mm256_unpacklo_epi32(coverage, coverage);
  const __m256i high = _mm256_unpackhi_epi32(coverage, coverage);
  const __m256i blendedLow = _mm256_add_epi16(
      times8(colour, low), times8(_mm256_unpacklo_epi8(dst, zero), _mm256_sub_epi16(opaque, low)));
  const __m256i blendedHigh =
      _mm256_add_epi16(times8(colour, high),
                       times8(_mm256_unpackhi_epi8(dst, zero), _mm256_sub_epi16(opaque, high)));
  return _mm256_packus_epi16(blendedLow, blendedHigh);
}

[[gnu::target("avx2")]] inline void blend8(__m256i colour, __m256i coverage, std::uint32_t* out) {
  if (_mm256_testz_si256(coverage, coverage) != 0) {
    return;
  }
  auto* at = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(at, over8(colour, coverage, _mm256_loadu_si256(at)));
}

// Rows before `wideRows` may be read and written up to seven pixels past their last group of
// eight, as `blendOpaqueRow`'s wide tail; the others go through the four-pixel blend.
template <class CoverageAt, class Out>
[[gnu::target("avx2")]] void blendOpaqueRows8(CoverageAt coverageAt, Out out, int width, int height,
                                              int wideRows, std::uint32_t full) {
  const __m256i colour =
      _mm256_unpacklo_epi8(_mm256_set1_epi32(static_cast<int>(full)), _mm256_setzero_si256());
  const int whole = width & ~7;
  const __m256i inRow = _mm256_cmpgt_epi32(_mm256_set1_epi32(width - whole),
                                           _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const int wide = std::min(wideRows, height);
  for (int y = 0; y < wide; ++y) {
    const auto src = coverageAt(y);
    std::uint32_t* row = out(y);
    for (int x = 0; x < whole; x += 8) {
      blend8(colour, coverage8(src, x), row + x);
    }
    if (whole != width) {
      blend8(colour, _mm256_and_si256(coverage8(src, whole), inRow), row + whole);
    }
  }
  if (wide < height) {
    const OpaqueBlend4 blend(full);
    for (int y = wide; y < height; ++y) {
      blendOpaqueRow(coverageAt(y), out(y), width, blend, false);
    }
  }
}
#endif

// The mask's rows, `coverageAt(y)` the coverage of row y, `out(y)` the target's pixels;
// `wideRows(n)` rows from the first may be read and written past their last pixel up to the end
// of their last group of n.
template <class CoverageAt, class Out, class WideRows>
inline void blendRows(CoverageAt coverageAt, Out out, int width, int height,
                      [[maybe_unused]] WideRows wideRows, std::uint32_t full,
                      [[maybe_unused]] detail::BlendWidth widest) {
#if defined(__SSE2__)
  if ((full >> 24) == 255) {
#if defined(__x86_64__)
    if (widest == detail::BlendWidth::eight && hasAvx2()) {
      blendOpaqueRows8(coverageAt, out, width, height, wideRows(8), full);
      return;
    }
#endif
    const OpaqueBlend4 blend(full);
    const int wide = wideRows(4);
    for (int y = 0; y < height; ++y) {
      blendOpaqueRow(coverageAt(y), out(y), width, blend, y < wide);
    }
    return;
  }
#endif
  for (int y = 0; y < height; ++y) {
    blendRow(coverageAt(y), out(y), width, full);
  }
}

// How many rows from `base` on (one every `stride` bytes) have `reach` bytes inside the image
// that ends at `end`.
int rowsWithin(const uchar* base, const uchar* end, qsizetype stride, qsizetype reach, int rows) {
  const qsizetype room = end - base - reach;
  if (room < 0) {
    return 0;
  }
  // Most masks lie well inside both images: all their rows, without a division (a glyph of a
  // grid drawn small is a few pixels, so the division would be much of its cost).
  if (rows <= 0 || qsizetype{rows - 1} * stride <= room) {
    return rows;
  }
  return static_cast<int>(std::min<qsizetype>(rows, room / stride + 1));
}

// Where a batch of masks is blended from and into, read from the two images once: QImage's
// accessors are a call each (bits() checks for a detach), which counts against a glyph's few
// rows.
class MaskBlender {
public:
  MaskBlender(QImage& target, const QRect& clip, const QImage& lane, detail::BlendWidth widest)
      : dstBits_(target.bits()), dstEnd_(dstBits_ + target.sizeInBytes()),
        dstStride_(target.bytesPerLine()), srcBits_(lane.constBits()),
        srcEnd_(srcBits_ + lane.sizeInBytes()), srcStride_(lane.bytesPerLine()),
        bytes_(lane.format() == QImage::Format_Alpha8), clipLeft_(clip.left()),
        clipTop_(clip.top()), clipRight_(clip.left() + clip.width()),
        clipBottom_(clip.top() + clip.height()), widest_(widest) {}

  // The mask at (srcX, srcY) of the lane, `width` x `height`, in `color` at (dstX, dstY).
  void blend(int srcX, int srcY, int width, int height, int dstX, int dstY, Argb color) const {
    const int left = std::max(dstX, clipLeft_);
    const int top = std::max(dstY, clipTop_);
    const int right = std::min(dstX + width, clipRight_);
    const int bottom = std::min(dstY + height, clipBottom_);
    if (left >= right || top >= bottom) {
      return;
    }
    const int w = right - left;
    const int h = bottom - top;
    // Neighbouring glyphs are mostly of one colour.
    if (color != lastColor_) {
      lastColor_ = color;
      lastFull_ = premultiplied(color);
    }
    const std::uint32_t full = lastFull_;
    const uchar* srcBase =
        srcBits_ + (srcY + top - dstY) * srcStride_ + (srcX + left - dstX) * (bytes_ ? 1 : 4);
    uchar* dstBase = dstBits_ + top * dstStride_ + left * 4;
    // A grid drawn small has glyphs of one pixel (a letter at an eighth of 13 pixels): the
    // row loop's blend of that pixel, without setting up the wide one.
    if (w == 1 && h == 1) {
      const auto* src = reinterpret_cast<const std::uint32_t*>(srcBase);
      auto* pixel = reinterpret_cast<std::uint32_t*>(dstBase);
      if (bytes_) {
        blendRow(ByteCoverage{srcBase}, pixel, 1, full);
      } else {
        blendRow(ArgbCoverage{src}, pixel, 1, full);
      }
      return;
    }
    auto wideRows = [&](int group) {
      const qsizetype reach = qsizetype{(w + group - 1) / group} * group;
      return std::min(rowsWithin(srcBase, srcEnd_, srcStride_, reach * (bytes_ ? 1 : 4), h),
                      rowsWithin(dstBase, dstEnd_, dstStride_, reach * 4, h));
    };
    auto out = [&](int y) { return reinterpret_cast<std::uint32_t*>(dstBase + y * dstStride_); };
    if (bytes_) {
      blendRows([&](int y) { return ByteCoverage{srcBase + y * srcStride_}; }, out, w, h, wideRows,
                full, widest_);
    } else {
      blendRows(
          [&](int y) {
            return ArgbCoverage{reinterpret_cast<const std::uint32_t*>(srcBase + y * srcStride_)};
          },
          out, w, h, wideRows, full, widest_);
    }
  }

private:
  uchar* dstBits_;
  const uchar* dstEnd_;
  qsizetype dstStride_;
  const uchar* srcBits_;
  const uchar* srcEnd_;
  qsizetype srcStride_;
  bool bytes_;
  int clipLeft_;
  int clipTop_;
  int clipRight_;
  int clipBottom_;
  detail::BlendWidth widest_;
  mutable Argb lastColor_ = 0;
  mutable std::uint32_t lastFull_ = 0;
};

// std::lround without the library call: the nearest integer, halves away from zero.
inline int rounded(double value) {
  const double whole = std::trunc(value);
  if (std::abs(value - whole) >= 0.5) {
    return static_cast<int>(whole + std::copysign(1.0, value));
  }
  return static_cast<int>(whole);
}

} // namespace

namespace detail {

void blendMask(QImage& target, const QRect& clip, const QImage& lane, int srcX, int srcY, int width,
               int height, int dstX, int dstY, Argb color, BlendWidth widest) {
  MaskBlender(target, clip, lane, widest).blend(srcX, srcY, width, height, dstX, dstY, color);
}

} // namespace detail

namespace {

// A mask in one colour, for targets the direct path cannot write.
QImage tintedCopy(const QImage& lane, const QRect& source, Argb color) {
  QImage copy(source.size(), QImage::Format_ARGB32_Premultiplied);
  copy.fill(Qt::transparent);
  for (int y = 0; y < source.height(); ++y) {
    const uchar* line = lane.constScanLine(source.top() + y);
    auto* out = reinterpret_cast<std::uint32_t*>(copy.scanLine(y));
    for (int x = 0; x < source.width(); ++x) {
      const std::uint32_t coverage =
          lane.format() == QImage::Format_Alpha8
              ? line[source.left() + x]
              : reinterpret_cast<const std::uint32_t*>(line)[source.left() + x] >> 24;
      out[x] = scaled(premultiplied(color), coverage);
    }
  }
  return copy;
}

// Rows [first, last) of the grid as a band of y values.
struct Band {
  int first = 0;
  int last = 0;
  double top = 0;
  double bottom = 0;
};

void fillRects(QPainter& painter, const std::optional<VertexSet>& vertices, const Band& band) {
  if (!vertices) {
    return;
  }
  const std::size_t quads = vertices->colors.size() / 4;
  for (std::size_t q = 0; q < quads; ++q) {
    const float* p = &vertices->positions[8 * q];
    if (p[5] <= band.top || p[1] >= band.bottom) {
      continue;
    }
    painter.fillRect(QRectF(QPointF(p[0], p[1]), QPointF(p[4], p[5])),
                     QColor::fromRgba(vertices->colors[4 * q]));
  }
}

// The rows [first, last) of `sprites` that it holds, whatever the band asks for.
std::pair<int, int> rowRange(const AtlasSprites& sprites, int first, int last) {
  const int rows = sprites.rows();
  return {std::clamp(first, 0, rows), std::clamp(last, 0, rows)};
}

void drawEmoji(QPainter& painter, const QImage& lane, const AtlasSprites& sprites,
               const Band& band) {
  const auto [first, last] = rowRange(sprites, band.first, band.last);
  for (int r = first; r < last; ++r) {
    const auto row = sprites.row(r);
    for (int k = 0; k < row.count; ++k) {
      const float* t = row.transforms + 4 * k;
      const float* rect = row.rects + 4 * k;
      const QRectF source(QPointF(rect[0], rect[1]), QPointF(rect[2], rect[3]));
      const double scale = t[0];
      painter.drawImage(QRectF(t[2], t[3], source.width() * scale, source.height() * scale), lane,
                        source);
    }
  }
}

void drawShapedRuns(QPainter& painter, const ShapedRunBuffer& runs, const Band& band) {
  if (runs.count() == 0) {
    return;
  }
  const QTransform device = painter.deviceTransform();
  QImage* target = directTarget(painter);
  const QRect targetClip = target != nullptr ? directClip(painter, *target) : QRect();
  const auto& rows = runs.rowRuns();
  for (int r = band.first; r < band.last && r < static_cast<int>(rows.size()); ++r) {
    for (const auto& run : rows[r]) {
      if (target != nullptr && run.mask &&
          std::abs(device.m11() - run.mask->devicePixelRatio()) < 1e-6 &&
          std::abs(device.m22() - run.mask->devicePixelRatio()) < 1e-6) {
        const QPointF at = device.map(run.offset);
        const QRect clip = device.mapRect(run.clip).toAlignedRect().intersected(targetClip);
        detail::blendMask(*target, clip, *run.mask, 0, 0, run.mask->width(), run.mask->height(),
                          static_cast<int>(std::lround(at.x())) + run.maskOrigin.x(),
                          static_cast<int>(std::lround(at.y())) + run.maskOrigin.y(), run.color);
        continue;
      }
      painter.save();
      painter.setClipRect(run.clip, Qt::IntersectClip);
      painter.setPen(QColor::fromRgba(run.color));
      run.paragraph->draw(painter, run.offset);
      painter.restore();
    }
  }
}

void drawCursor(QPainter& painter, const TerminalPaintState& state, const Atlas& atlas,
                const Band& band) {
  const auto& cursor = state.cursor;
  const auto [row, col] = cursor.position;
  if (state.preeditActive || !cursor.visible || row < band.first || row >= band.last || col < 0 ||
      col >= state.cols || !state.blinkVisible) {
    return;
  }
  const int alpha =
      state.hasFocus ? static_cast<int>(std::ceil(state.theme.cursor().opacity * 255.0)) : 255;
  const QColor color = QColor::fromRgba((Argb(std::clamp(alpha, 0, 255)) << 24) |
                                        (state.cursorColorArgb & 0x00FFFFFFu));
  const std::int64_t end = std::min<std::int64_t>(col + 1 + (state.cursorWide ? 1 : 0), state.cols);
  const QRectF cell = state.metrics.cellRangeRect(row, col, end);
  auto shape = cursor.shape;
  if (cursor.passwordInput && state.hasFocus) {
    shape = RenderStateCursorVisualStyle::block;
  } else if (shape == RenderStateCursorVisualStyle::block && !state.hasFocus) {
    shape = RenderStateCursorVisualStyle::blockHollow;
  }
  const auto& m = state.metrics;
  switch (shape) {
  case RenderStateCursorVisualStyle::bar:
    painter.fillRect(
        QRectF(cell.left(), cell.top(), std::clamp(m.cellWidth / 6, 1.0, 3.0), cell.height()),
        color);
    break;
  case RenderStateCursorVisualStyle::block: {
    painter.fillRect(cell, color);
    if (cursor.passwordInput) {
      const double radius = std::clamp(m.cellHeight * 0.15, 1.5, 4.0);
      painter.save();
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::black);
      painter.drawEllipse(cell.center(), radius, radius);
      painter.restore();
      break;
    }
    if (state.cursorGlyph) {
      const AtlasEntry& glyph = *state.cursorGlyph;
      const QImage& lane = atlas.imageFor(glyph);
      if (lane.isNull()) {
        break;
      }
      const double s = 1.0 / atlas.config().devicePixelRatio;
      const bool bearings =
          glyph.lane == AtlasEntryLane::text || glyph.lane == AtlasEntryLane::sprite;
      const QRect source(QPoint(static_cast<int>(glyph.left), static_cast<int>(glyph.top)),
                         QSize(static_cast<int>(glyph.width()), static_cast<int>(glyph.height())));
      const QRectF target(col * m.cellWidth + (bearings ? glyph.bearingX * s : 0),
                          row * m.cellHeight + (bearings ? glyph.bearingY * s : 0),
                          glyph.width() * s, glyph.height() * s);
      painter.drawImage(target, glyph.lane == AtlasEntryLane::emoji
                                    ? lane.copy(source)
                                    : tintedCopy(lane, source, state.cursorGlyphTint));
    }
    break;
  }
  case RenderStateCursorVisualStyle::underline:
    painter.fillRect(
        QRectF(cell.left(), cell.top() + m.underlinePosition, cell.width(), m.underlineThickness),
        color);
    break;
  case RenderStateCursorVisualStyle::blockHollow: {
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, 1.5));
    painter.drawRect(cell.adjusted(0.75, 0.75, -0.75, -0.75));
    painter.restore();
    break;
  }
  }
}

} // namespace

void drawTintedSprites(QPainter& painter, const QImage& lane, const AtlasSprites& sprites,
                       std::optional<std::pair<int, int>> rows) {
  if (lane.isNull() || sprites.count() == 0) {
    return;
  }
  const auto [first, last] =
      rowRange(sprites, rows ? rows->first : 0, rows ? rows->second : sprites.rows());
  const QTransform device = painter.deviceTransform();
  QImage* target = directTarget(painter);
  std::optional<MaskBlender> blender;
  if (target != nullptr) {
    blender.emplace(*target, directClip(painter, *target), lane, detail::BlendWidth::eight);
  }
  const double m11 = device.m11();
  const double m22 = device.m22();
  const double dx = device.dx();
  const double dy = device.dy();
  // Whether the last scale seen maps one texture pixel to one device pixel: the sprites of a
  // lane mostly share their scale.
  float checkedScale = std::numeric_limits<float>::quiet_NaN();
  bool onePixelEach = false;
  for (int r = first; r < last; ++r) {
    const auto row = sprites.row(r);
    for (int k = 0; k < row.count; ++k) {
      const float* t = row.transforms + 4 * k;
      const float* rect = row.rects + 4 * k;
      const double scale = t[0];
      if (!(t[0] == checkedScale)) {
        checkedScale = t[0];
        onePixelEach = std::abs(m11 * scale - 1) < 1e-6 && std::abs(m22 * scale - 1) < 1e-6;
      }
      const int left = static_cast<int>(rect[0]);
      const int top = static_cast<int>(rect[1]);
      const int width = static_cast<int>(rect[2]) - left;
      const int height = static_cast<int>(rect[3]) - top;
      // One texture pixel per device pixel: blend straight into the target, whose transform
      // only scales and moves.
      if (blender && onePixelEach) {
        blender->blend(left, top, width, height, rounded(m11 * t[2] + dx), rounded(m22 * t[3] + dy),
                       row.colors[k]);
        continue;
      }
      const QRect source(left, top, width, height);
      painter.drawImage(QRectF(t[2], t[3], source.width() * scale, source.height() * scale),
                        tintedCopy(lane, source, row.colors[k]));
    }
  }
}

void scaleToImageRatio(QPainter& painter, const QImage& image) {
  const double wanted = image.devicePixelRatio();
  const double applied = painter.deviceTransform().m11();
  // Where QPainter applied the ratio it did so in steps of 1/65536, as the image's metrics give
  // it: a picture's pixels stay as its painter draws them there.
  if (applied > 0 && std::abs(applied - wanted) > 1e-3) {
    painter.scale(wanted / applied, wanted / applied);
  }
}

void TerminalPainterStack::paint(QPainter& painter, const SpriteBuffer& buffer,
                                 const TerminalPaintState& state, const Atlas& atlas,
                                 const KittyImages* images) const {
  if (state.rows <= 0 || state.cols <= 0) {
    return;
  }
  const double cellHeight = state.metrics.cellHeight;
  Band band{0, state.rows, 0, state.rows * cellHeight};
  // A clipped paint (a few changed rows, or a band of a full redraw) draws only the rows it can
  // reach, and the rows on either side of them: a glyph may reach a pixel or two into the next
  // row (an undercurl, an accent), which a paint of the whole grid shows.
  if (painter.hasClipping() && cellHeight > 0) {
    const QRectF clip = painter.clipBoundingRect();
    band.first =
        std::clamp(static_cast<int>(std::floor(clip.top() / cellHeight)) - 1, 0, state.rows);
    band.last = std::clamp(static_cast<int>(std::ceil(clip.bottom() / cellHeight)) + 1, band.first,
                           state.rows);
    band.top = band.first * cellHeight;
    band.bottom = band.last * cellHeight;
  }
  if (band.first >= band.last) {
    return;
  }
  const std::pair rows{band.first, band.last};
  auto drawImages = [&](KittyPaintLayer layer) {
    if (images != nullptr) {
      images->paint(painter, layer, state);
    }
  };
  drawImages(KittyPaintLayer::belowBg);
  painter.fillRect(
      QRectF(0, band.top, state.cols * state.metrics.cellWidth, band.bottom - band.top),
      QColor::fromRgba(state.terminalBackgroundArgb));
  fillRects(painter, buffer.backgroundVertices(), band);
  drawImages(KittyPaintLayer::belowText);
  drawTintedSprites(painter, atlas.decorationImage(), buffer.underlines, rows);
  drawTintedSprites(painter, atlas.textImage(), buffer.text, rows);
  drawTintedSprites(painter, atlas.textImage(), buffer.wideText, rows);
  drawShapedRuns(painter, buffer.shapedRuns, band);
  drawTintedSprites(painter, atlas.spriteImage(), buffer.sprites, rows);
  drawCursor(painter, state, atlas, band);
  if (!atlas.emojiImage().isNull()) {
    drawEmoji(painter, atlas.emojiImage(), buffer.emoji, band);
  }
  fillRects(painter, buffer.lineVertices(), band);
  drawImages(KittyPaintLayer::aboveText);
}

} // namespace client::termview
