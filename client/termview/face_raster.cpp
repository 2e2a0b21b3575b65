#include "client/termview/face_raster.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QRectF>

#include <sys/mman.h>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

namespace client::termview {

namespace {

// The ways the text engine loads a glyph it renders into coverage bytes, as far as they change
// the result: what each passes to FreeType besides the common flags, and whether the advance it
// reports is the unhinted one (slight hinting and none) or the hinted one rounded to a pixel.
struct Way {
  FT_Int32 loadFlags;
  bool linearAdvance;
};
constexpr std::array<Way, 4> kWays = {{
    {FT_LOAD_TARGET_LIGHT, true},
    {FT_LOAD_TARGET_NORMAL, false},
    {FT_LOAD_TARGET_NORMAL | FT_LOAD_FORCE_AUTOHINT, false},
    {FT_LOAD_NO_HINTING, true},
}};
constexpr unsigned kAllWays = (1U << kWays.size()) - 1;
// Outlines only (a face's own bitmaps are for the monochrome renderings), advances from the
// glyphs rather than the font's maximum.
constexpr FT_Int32 kCommonFlags =
    FT_LOAD_DEFAULT | FT_LOAD_IGNORE_GLOBAL_ADVANCE_WIDTH | FT_LOAD_NO_BITMAP;

// A way is taken once it alone matched this many covered glyphs. Two ways may render some faces'
// glyphs alike and others apart (a simple glyph, a face without hinting instructions), so while
// several still match, the font goes on rendering and teaching; a face on which several match
// this many glyphs stays with the font.
constexpr int kGlyphsToLearn = 3;
constexpr int kMostGlyphsToLearn = 48;

// A thread keeps this many faces open; a terminal uses a few per weight and slant.
constexpr std::size_t kFacesPerThread = 32;
// A thread keeps the glyphs it rendered, for the atlas's next start afresh, up to this many
// bytes; over it, they are all dropped. A glyph goes to the same thread each time, so the threads
// share the glyphs out; the 21,000 code points of the unified CJK block at 28 pixels, one font,
// take about 18 MiB, which one thread alone (on one processor) keeps. The text engine's fonts
// keep every glyph they rendered, twice.
constexpr std::size_t kKeptCoverageBytes = 32 * 1024 * 1024;
// What a kept glyph costs besides its coverage: its record and the image's.
constexpr std::size_t kKeptGlyphBytes = 256;
constexpr std::size_t kKnownFonts = 256;

// The metrics the text engine keeps of a glyph fit these, or it does not keep them.
constexpr FT_Pos kLargestGlyphSide = 0xFF;
constexpr FT_Fixed kLargestAdvance = 0x7FFF;

constexpr FT_Pos floor64(FT_Pos v) {
  return v & -64;
}
constexpr FT_Pos ceil64(FT_Pos v) {
  return (v + 63) & -64;
}

// Sources whose fonts render alike: the same face at the same size, asked for with the same
// weight, slant and hinting (from which the text engine may make up a bold or a slant). The sample
// that found the font differs from one atlas to the next.
bool sameFace(const FontSource& a, const FontSource& b) {
  return a.familyName == b.familyName && a.styleName == b.styleName && a.pixelSize == b.pixelSize &&
         a.weight == b.weight && a.italic == b.italic && a.hinted == b.hinted;
}

// Where a font's glyphs come from and how they are loaded; no way when none matched.
struct Recipe {
  QByteArray file;
  FT_Long index = 0;
  std::optional<std::size_t> way;
};

// What the threads learnt, per face.
class Recipes {
public:
  std::optional<Recipe> find(const FontSource& source) {
    const std::lock_guard lock(mutex_);
    const auto found = std::ranges::find_if(
        known_, [&](const auto& known) { return sameFace(known.first, source); });
    return found == known_.end() ? std::nullopt : std::optional(found->second);
  }
  void settle(const FontSource& source, Recipe recipe) {
    const std::lock_guard lock(mutex_);
    if (std::ranges::any_of(known_,
                            [&](const auto& known) { return sameFace(known.first, source); })) {
      return;
    }
    if (known_.size() >= kKnownFonts) {
      known_.erase(known_.begin());
    }
    known_.emplace_back(source, std::move(recipe));
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<FontSource, Recipe>> known_;
};

Recipes& recipes() {
  static Recipes known;
  return known;
}

// The files (and faces in them) the font configuration lists for a family, in that style first.
std::vector<std::pair<QByteArray, FT_Long>> listedFaces(const QString& family,
                                                        const QString& style) {
  std::vector<std::pair<QByteArray, FT_Long>> faces;
  const QByteArray familyName = family.toUtf8();
  const QByteArray styleName = style.toUtf8();
  for (const bool withStyle : {true, false}) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(familyName.data()));
    if (withStyle) {
      FcPatternAddString(pattern, FC_STYLE, reinterpret_cast<const FcChar8*>(styleName.data()));
    }
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, nullptr);
    FcFontSet* set = FcFontList(nullptr, pattern, objects);
    if (set != nullptr) {
      for (int i = 0; i < set->nfont; ++i) {
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch ||
            FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index) != FcResultMatch) {
          continue;
        }
        std::pair face(QByteArray(reinterpret_cast<const char*>(file)), FT_Long{index});
        if (std::ranges::find(faces, face) == faces.end()) {
          faces.push_back(std::move(face));
        }
      }
      FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
  }
  return faces;
}

QByteArray headTable(FT_Face face) {
  FT_ULong length = 0;
  if (FT_Load_Sfnt_Table(face, TTAG_head, 0, nullptr, &length) != 0 || length == 0) {
    return {};
  }
  QByteArray table(static_cast<qsizetype>(length), Qt::Uninitialized);
  if (FT_Load_Sfnt_Table(face, TTAG_head, 0, reinterpret_cast<FT_Byte*>(table.data()), &length) !=
      0) {
    return {};
  }
  return table;
}

// Coverage bytes of many glyphs in one block: a glyph's own allocation cost more than rendering
// it unhinted (the allocator searched its free lists each time), and the first touch of each new
// page a fault of its own; a block's pages are mapped in one call. The block goes once the
// thread has moved on to another and every image in it is gone, on whichever thread that is.
class CoverageBlock {
public:
  static constexpr std::size_t kBytes = 256 * 1024;

  // None when the memory cannot be had.
  static CoverageBlock* make() {
    void* bytes = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return bytes == MAP_FAILED ? nullptr : new CoverageBlock(static_cast<unsigned char*>(bytes));
  }
  ~CoverageBlock() { munmap(bytes_, kBytes); }
  CoverageBlock(const CoverageBlock&) = delete;
  CoverageBlock& operator=(const CoverageBlock&) = delete;

  // Room for `bytes`, or none when the block is full.
  unsigned char* take(std::size_t bytes) {
    if (used_ + bytes > kBytes) {
      return nullptr;
    }
    unsigned char* at = bytes_ + used_;
    used_ += bytes;
    users_.fetch_add(1, std::memory_order_relaxed);
    return at;
  }
  // Given up by an image over it, or by the thread.
  static void release(void* block) {
    auto* self = static_cast<CoverageBlock*>(block);
    if (self->users_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete self;
    }
  }

private:
  explicit CoverageBlock(unsigned char* bytes) : bytes_(bytes) {}

  unsigned char* bytes_;
  std::size_t used_ = 0;
  std::atomic<int> users_{1};
};

// A thread's current block.
class CoverageBlocks {
public:
  CoverageBlocks() = default;
  ~CoverageBlocks() {
    if (block_ != nullptr) {
      CoverageBlock::release(block_);
    }
  }
  CoverageBlocks(const CoverageBlocks&) = delete;
  CoverageBlocks& operator=(const CoverageBlocks&) = delete;

  // An image of coverage bytes of that size, rows four-byte aligned as the text engine's.
  QImage image(int width, int height) {
    const int bytesPerLine = (width + 3) & ~3;
    const auto bytes = static_cast<std::size_t>(bytesPerLine) * static_cast<std::size_t>(height);
    if (bytes > CoverageBlock::kBytes / 4) {
      return QImage(width, height, QImage::Format_Alpha8);
    }
    unsigned char* at = block_ != nullptr ? block_->take(bytes) : nullptr;
    if (at == nullptr) {
      if (block_ != nullptr) {
        CoverageBlock::release(block_);
      }
      block_ = CoverageBlock::make();
      if (block_ == nullptr) {
        return QImage(width, height, QImage::Format_Alpha8);
      }
      at = block_->take(bytes);
    }
    return QImage(at, width, height, bytesPerLine, QImage::Format_Alpha8, &CoverageBlock::release,
                  block_);
  }

private:
  CoverageBlock* block_ = nullptr;
};

// What a glyph's load gives, as the text engine reports it.
struct Rendered {
  double advance = 0;
  QRectF box;
  std::optional<QImage> coverage;

  bool operator==(const Rendered&) const = default;
};

// One load of the glyph the way `way` loads it, its coverage rendered when wanted; none where the
// text engine would not keep the glyph's metrics.
std::optional<Rendered> loadGlyph(FT_Face face, const Way& way, CoverageBlocks& blocks,
                                  quint32 glyph, bool wantCoverage) {
  const FT_Int32 flags = kCommonFlags | way.loadFlags | (wantCoverage ? FT_LOAD_RENDER : 0);
  if (FT_Load_Glyph(face, glyph, flags) != 0) {
    return std::nullopt;
  }
  const FT_GlyphSlot slot = face->glyph;
  const FT_Glyph_Metrics& m = slot->metrics;
  const FT_Pos left = floor64(m.horiBearingX);
  const FT_Pos right = ceil64(m.horiBearingX + m.width);
  const FT_Pos top = ceil64(m.horiBearingY);
  const FT_Pos bottom = floor64(m.horiBearingY - m.height);
  const FT_Fixed linearAdvance = slot->linearHoriAdvance >> 10;
  if ((right - left) >> 6 > kLargestGlyphSide || (top - bottom) >> 6 > kLargestGlyphSide ||
      linearAdvance > kLargestAdvance) {
    return std::nullopt;
  }
  Rendered rendered;
  if (wantCoverage) {
    const FT_Bitmap& bitmap = slot->bitmap;
    if (slot->format != FT_GLYPH_FORMAT_BITMAP ||
        (bitmap.rows > 0 && bitmap.width > 0 && bitmap.pixel_mode != FT_PIXEL_MODE_GRAY)) {
      return std::nullopt;
    }
    QImage coverage;
    if (bitmap.rows > 0 && bitmap.width > 0) {
      coverage = blocks.image(static_cast<int>(bitmap.width), static_cast<int>(bitmap.rows));
      const unsigned char* row = bitmap.buffer;
      for (int y = 0; y < coverage.height(); ++y, row += bitmap.pitch) {
        std::memcpy(coverage.scanLine(y), row, bitmap.width);
      }
    }
    rendered.coverage = std::move(coverage);
  }
  rendered.advance = way.linearAdvance ? static_cast<double>(linearAdvance) / 64
                                       : static_cast<double>((slot->advance.x + 32) >> 6);
  rendered.box =
      QRectF(static_cast<double>(left >> 6), -static_cast<double>(top >> 6),
             static_cast<double>((right - left) >> 6), static_cast<double>((top - bottom) >> 6));
  return rendered;
}

} // namespace

struct FaceRaster::Impl {
  struct Face {
    std::shared_ptr<const FontSource> source;
    FT_Face face = nullptr;
    QByteArray file;
    FT_Long index = 0;
    enum class State { learning, direct, textEngine } state = State::learning;
    unsigned ways = kAllWays;
    int learnt = 0;
    std::size_t way = 0;
    // The glyphs rendered here, with their coverage.
    std::unordered_map<quint32, Rendered> kept;
    std::size_t keptBytes = 0;
  };

  Impl() {
    if (FT_Init_FreeType(&library) != 0) {
      library = nullptr;
      return;
    }
    // As the text engine sets its own library: stems of the CFF outlines darkened.
    FT_Bool noStemDarkening = 0;
    FT_Property_Set(library, "cff", "no-stem-darkening", &noStemDarkening);
  }
  ~Impl() {
    for (const std::unique_ptr<Face>& face : faces) {
      closeFace(*face);
    }
    if (library != nullptr) {
      FT_Done_FreeType(library);
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void closeFace(Face& face) {
    totalKeptBytes -= face.keptBytes;
    face.keptBytes = 0;
    face.kept.clear();
    if (face.face != nullptr) {
      FT_Done_Face(face.face);
      face.face = nullptr;
    }
  }

  Face& faceFor(const std::shared_ptr<const FontSource>& source) {
    if (last != nullptr && lastSource == source) {
      return *last;
    }
    auto found = std::ranges::find_if(faces, [&](const std::unique_ptr<Face>& face) {
      return face->source == source || sameFace(*face->source, *source);
    });
    if (found == faces.end()) {
      if (faces.size() >= kFacesPerThread) {
        closeFace(*faces.front());
        faces.erase(faces.begin());
        last = nullptr;
      }
      auto face = std::make_unique<Face>();
      face->source = source;
      faces.push_back(std::move(face));
      found = faces.end() - 1;
    }
    last = found->get();
    lastSource = source;
    return *last;
  }

  bool open(Face& face, const QByteArray& file, FT_Long index) {
    if (face.face != nullptr && face.file == file && face.index == index) {
      return true;
    }
    closeFace(face);
    FT_Face opened = nullptr;
    if (library == nullptr || FT_New_Face(library, file.constData(), index, &opened) != 0) {
      return false;
    }
    // The text engine's size: the pixel size in 64ths, rounded.
    const auto size = static_cast<FT_F26Dot6>(std::lround(face.source->pixelSize * 64));
    if (!FT_IS_SCALABLE(opened) || FT_HAS_COLOR(opened) ||
        FT_Set_Char_Size(opened, 0, size, 0, 0) != 0) {
      FT_Done_Face(opened);
      return false;
    }
    face.face = opened;
    face.file = file;
    face.index = index;
    return true;
  }

  // The listed face whose header is the font's: the same file, or a copy of it.
  bool openFontsFace(Face& face, const QRawFont& font) {
    const QByteArray head = font.fontTable("head");
    if (head.isEmpty()) {
      return false;
    }
    for (const auto& [file, index] : listedFaces(face.source->familyName, face.source->styleName)) {
      if (open(face, file, index) && headTable(face.face) == head) {
        return true;
      }
    }
    closeFace(face);
    return false;
  }

  // Takes what another thread learnt of the face, if it settled.
  void adopt(Face& face) {
    const auto recipe = recipes().find(*face.source);
    if (!recipe) {
      return;
    }
    if (!recipe->way || !open(face, recipe->file, recipe->index)) {
      face.state = Face::State::textEngine;
      closeFace(face);
      return;
    }
    face.state = Face::State::direct;
    face.way = *recipe->way;
  }

  void settle(Face& face, std::optional<std::size_t> way) {
    face.state = way ? Face::State::direct : Face::State::textEngine;
    if (way) {
      face.way = *way;
    }
    recipes().settle(*face.source, Recipe{face.file, face.index, way});
    if (!way) {
      closeFace(face);
    }
  }

  void keep(Face& face, quint32 glyph, Rendered&& rendered) {
    const std::size_t bytes =
        kKeptGlyphBytes + static_cast<std::size_t>(rendered.coverage->sizeInBytes());
    if (totalKeptBytes + bytes > kKeptCoverageBytes) {
      for (const std::unique_ptr<Face>& f : faces) {
        f->kept.clear();
        f->keptBytes = 0;
      }
      totalKeptBytes = 0;
    }
    totalKeptBytes += bytes;
    face.keptBytes += bytes;
    face.kept.emplace(glyph, std::move(rendered));
  }

  FT_Library library = nullptr;
  CoverageBlocks blocks;
  std::size_t totalKeptBytes = 0;
  std::vector<std::unique_ptr<Face>> faces;
  // The face last asked for, by the source object it was asked for with: a frame's glyphs come
  // with few sources, one object each.
  Face* last = nullptr;
  std::shared_ptr<const FontSource> lastSource;
};

FaceRaster::FaceRaster() : impl_(std::make_unique<Impl>()) {}

FaceRaster::~FaceRaster() = default;

FaceRaster& FaceRaster::ofThisThread() {
  thread_local FaceRaster raster;
  return raster;
}

bool FaceRaster::render(const std::shared_ptr<const FontSource>& source, GlyphJob& job) {
  if (!renders(source)) {
    return false;
  }
  Impl::Face& face = impl_->faceFor(source);
  const auto kept = face.kept.find(job.glyph);
  if (kept != face.kept.end()) {
    job.advance = kept->second.advance;
    job.box = kept->second.box;
    if (job.wantCoverage) {
      job.coverage = kept->second.coverage;
    }
    return true;
  }
  auto mine = loadGlyph(face.face, kWays[face.way], impl_->blocks, job.glyph, job.wantCoverage);
  if (!mine) {
    return false;
  }
  job.advance = mine->advance;
  job.box = mine->box;
  if (mine->coverage) {
    job.coverage = mine->coverage;
    impl_->keep(face, job.glyph, std::move(*mine));
  }
  return true;
}

bool FaceRaster::learning(const std::shared_ptr<const FontSource>& source) {
  return impl_->faceFor(source).state == Impl::Face::State::learning;
}

bool FaceRaster::renders(const std::shared_ptr<const FontSource>& source) {
  Impl::Face& face = impl_->faceFor(source);
  if (face.state == Impl::Face::State::learning) {
    impl_->adopt(face);
  }
  return face.state == Impl::Face::State::direct;
}

void FaceRaster::learn(const QRawFont& font, const std::shared_ptr<const FontSource>& source,
                       const GlyphJob& job) {
  Impl::Face& face = impl_->faceFor(source);
  if (face.state != Impl::Face::State::learning || !job.coverage) {
    return;
  }
  if (face.face == nullptr && !impl_->openFontsFace(face, font)) {
    impl_->settle(face, std::nullopt);
    return;
  }
  for (std::size_t i = 0; i < kWays.size(); ++i) {
    if ((face.ways & (1U << i)) == 0) {
      continue;
    }
    const auto mine = loadGlyph(face.face, kWays[i], impl_->blocks, job.glyph, true);
    if (!mine || *mine != Rendered{job.advance, job.box, job.coverage}) {
      face.ways &= ~(1U << i);
    }
  }
  if (face.ways == 0) {
    impl_->settle(face, std::nullopt);
    return;
  }
  if (!job.coverage->isNull()) {
    ++face.learnt;
  }
  if (face.learnt >= kGlyphsToLearn && std::has_single_bit(face.ways)) {
    impl_->settle(face, static_cast<std::size_t>(std::countr_zero(face.ways)));
  } else if (face.learnt >= kMostGlyphsToLearn) {
    impl_->settle(face, std::nullopt);
  }
}

void renderLoneGlyph(const QRawFont& font, GlyphJob& job, FaceRaster& raster) {
  if (job.source && raster.render(job.source, job)) {
    return;
  }
  renderByFont(font, job, raster);
}

void renderByFont(const QRawFont& font, GlyphJob& job, FaceRaster& raster) {
  const bool learning = job.source && raster.learning(job.source);
  const bool wanted = job.wantCoverage;
  job.wantCoverage = wanted || learning;
  renderGlyph(font, job);
  if (learning) {
    raster.learn(font, job.source, job);
  }
  job.wantCoverage = wanted;
  if (!wanted) {
    job.coverage.reset();
  }
}

} // namespace client::termview
