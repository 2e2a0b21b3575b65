#include "client/termview/glyph_workers.h"

#include "client/termview/face_raster.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <QCoreApplication>
#include <QGlyphRun>
#include <QTextLine>
#include <QTextOption>

#include <sched.h>

namespace client::termview {

namespace {

// Font sizes are given in pixels; a paint device of 96 dots per inch makes a point size of
// three quarters of that exactly that many pixels, fractions included.
constexpr double kPointsPerPixel = 72.0 / 96.0;

// Beyond any cell, within what the layout engine's fixed-point lengths hold.
constexpr double kUnlimitedWidth = 1e6;

// A worker keeps this many fonts; a terminal uses a few per weight and slant.
constexpr std::size_t kFontsPerWorker = 32;

constexpr int kMostThreads = 8;

// A worker thread's allocations come from an arena of its own, which grows a few pages at a time
// through mprotect: that takes the process's memory map for writing and so waits for every
// page fault of the other threads; with several workers rendering new glyphs (each a few
// allocations) the calls queued behind each other and the workers took longer than the caller
// alone. The arena is grown once when the worker starts, in one step: a block this large is
// first mapped on its own, and its release makes the allocator serve blocks up to its size from
// the arenas and keep up to twice that at an arena's top when freed (glibc's own rule after any
// such release, for the whole process), so the next one comes from this thread's arena and stays
// there. Its later growth is then page faults only, which run side by side.
constexpr std::size_t kArenaSize = 16 * 1024 * 1024;

void growArena() {
  for (const std::size_t size : {kArenaSize, kArenaSize - 4096}) {
    void* block = std::malloc(size);
    // Kept from the compiler, which may drop an allocation freed unused.
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
  }
}

const QPaintDevice* layoutDevice() {
  static const QImage device = [] {
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    const int dotsPerMeter = static_cast<int>(std::lround(96 / 0.0254));
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    return image;
  }();
  return &device;
}

int availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    return 1;
  }
  return CPU_COUNT(&set);
}

std::mutex sharedMutex;
std::unique_ptr<GlyphWorkers> sharedWorkers;
bool sharedGone = false;

// The workers' fonts live in the application's font caches: they go before the application.
void stopSharedWorkers() {
  std::unique_ptr<GlyphWorkers> workers;
  {
    const std::lock_guard lock(sharedMutex);
    workers = std::move(sharedWorkers);
    sharedGone = true;
  }
}

} // namespace

QFont paragraphFont(const QStringList& families, double fontSizePx, int weight, bool italic,
                    bool hinted) {
  QFont font;
  font.setFamilies(families);
  font.setPointSizeF(std::max(fontSizePx, 0.01) * kPointsPerPixel);
  font.setWeight(static_cast<QFont::Weight>(weight));
  font.setItalic(italic);
  if (!hinted) {
    font.setHintingPreference(QFont::PreferNoHinting);
  }
  return font;
}

Paragraph layOutParagraph(const QString& text, const QFont& font, double layoutWidth) {
  auto paragraph = std::make_unique<QTextLayout>(text, font, layoutDevice());
  QTextOption option(Qt::AlignLeft);
  option.setWrapMode(QTextOption::NoWrap);
  paragraph->setTextOption(option);
  paragraph->beginLayout();
  QTextLine line = paragraph->createLine();
  if (line.isValid()) {
    line.setLineWidth(std::min(layoutWidth, kUnlimitedWidth));
  }
  paragraph->endLayout();
  return paragraph;
}

std::optional<QRawFont> findFont(const FontSource& source) {
  const Paragraph paragraph =
      layOutParagraph(source.sample,
                      paragraphFont(source.families, source.fontSizePx, source.weight,
                                    source.italic, source.hinted),
                      std::numeric_limits<double>::infinity());
  QRawFont font;
  if (source.primary) {
    font = QRawFont::fromFont(paragraph->font());
  } else {
    const auto runs = paragraph->glyphRuns();
    if (runs.size() != 1) {
      return std::nullopt;
    }
    font = runs.front().rawFont();
  }
  if (!font.isValid() || font.familyName() != source.familyName ||
      font.styleName() != source.styleName || font.pixelSize() != source.pixelSize) {
    return std::nullopt;
  }
  return font;
}

void renderGlyph(const QRawFont& font, GlyphJob& job) {
  QPointF advance;
  font.advancesForGlyphIndexes(&job.glyph, &advance, 1);
  job.advance = advance.x();
  if (job.wantCoverage) {
    job.coverage = font.alphaMapForGlyph(job.glyph, QRawFont::PixelAntialiasing);
  }
  // From the glyph the advance loaded.
  job.box = font.boundingRect(job.glyph);
}

GlyphWorkers::GlyphWorkers(int threads, std::size_t minBatch, Caller caller)
    : minBatch_(minBatch), caller_(caller) {
  threads_.reserve(static_cast<std::size_t>(std::max(threads, 0)));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] { work(static_cast<std::size_t>(i) + 1); });
  }
}

GlyphWorkers::~GlyphWorkers() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

GlyphWorkers* GlyphWorkers::shared() {
  const std::lock_guard lock(sharedMutex);
  if (sharedWorkers || sharedGone || QCoreApplication::instance() == nullptr) {
    return sharedWorkers.get();
  }
  const int threads = std::min(availableProcessors(), kMostThreads) - 1;
  if (threads < 1) {
    sharedGone = true;
    return nullptr;
  }
  sharedWorkers = std::make_unique<GlyphWorkers>(threads);
  qAddPostRoutine(stopSharedWorkers);
  return sharedWorkers.get();
}

void GlyphWorkers::prepare(std::shared_ptr<const FontSource> source) {
  if (threads_.empty()) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    if (std::ranges::any_of(toPrepare_, [&](const auto& known) { return *known == *source; })) {
      return;
    }
    if (toPrepare_.size() >= kFontsPerWorker) {
      toPrepare_.erase(toPrepare_.begin());
    }
    toPrepare_.push_back(std::move(source));
    ++prepareGeneration_;
  }
  wake_.notify_all();
}

void GlyphWorkers::render(std::span<GlyphJob> jobs, const std::function<void()>& meanwhile) {
  FaceRaster& raster = FaceRaster::ofThisThread();
  if (jobs.size() < minBatch_ || threads_.empty()) {
    meanwhile();
    for (GlyphJob& job : jobs) {
      renderLoneGlyph(job.font, job, raster);
    }
    return;
  }
  Batch batch(threads_.size() + 1);
  batch.jobs = jobs.data();
  batch.size = jobs.size();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    batch.shares[jobs[i].glyph % batch.shares.size()].jobs.push_back(i);
  }
  {
    const std::lock_guard lock(mutex_);
    batch.generation = ++generation_;
    batch_ = &batch;
  }
  wake_.notify_all();
  meanwhile();
  std::size_t done = 0;
  while (caller_ == Caller::helps) {
    const auto i = batch.take(0);
    if (!i) {
      break;
    }
    renderLoneGlyph(jobs[*i].font, jobs[*i], raster);
    ++done;
  }
  std::unique_lock lock(mutex_);
  batch.finished += done;
  finished_.wait(lock, [&] { return batch.inside == 0 && batch.finished == batch.size; });
  batch_ = nullptr;
  lock.unlock();
  for (const std::size_t i : batch.leftToCaller) {
    renderLoneGlyph(jobs[i].font, jobs[i], raster);
  }
}

std::optional<std::size_t> GlyphWorkers::Batch::take(std::size_t thread) {
  for (std::size_t k = 0; k < shares.size(); ++k) {
    Share& share = shares[(thread + k) % shares.size()];
    if (share.next.load(std::memory_order_relaxed) >= share.jobs.size()) {
      continue;
    }
    if (const std::size_t i = share.next.fetch_add(1); i < share.jobs.size()) {
      return share.jobs[i];
    }
  }
  return std::nullopt;
}

void GlyphWorkers::work(std::size_t thread) {
  growArena();
  FaceRaster& raster = FaceRaster::ofThisThread();
  // This thread's copies of the fonts, dropped before the thread ends: they belong to its font
  // caches, which go with it.
  struct Found {
    std::shared_ptr<const FontSource> source;
    std::optional<QRawFont> font;
  };
  std::vector<Found> fonts;
  auto fontFor = [&fonts](const std::shared_ptr<const FontSource>& source) -> const QRawFont* {
    auto found = std::ranges::find_if(
        fonts, [&](const Found& f) { return f.source == source || *f.source == *source; });
    if (found == fonts.end()) {
      if (fonts.size() >= kFontsPerWorker) {
        fonts.erase(fonts.begin());
      }
      fonts.push_back(Found{source, findFont(*source)});
      found = fonts.end() - 1;
    }
    return found->font ? &*found->font : nullptr;
  };
  std::uint64_t seenBatch = 0;
  std::uint64_t seenPrepare = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] {
      return stopping_ || (batch_ != nullptr && batch_->generation != seenBatch) ||
             prepareGeneration_ != seenPrepare;
    });
    if (stopping_) {
      break;
    }
    if (batch_ != nullptr && batch_->generation != seenBatch) {
      Batch& batch = *batch_;
      seenBatch = batch.generation;
      ++batch.inside;
      lock.unlock();
      std::size_t done = 0;
      std::vector<std::size_t> left;
      while (const auto i = batch.take(thread)) {
        GlyphJob& job = batch.jobs[*i];
        // A face rendered from its file needs no font of this thread's.
        if (job.source && raster.render(job.source, job)) {
          ++done;
        } else if (const QRawFont* font = job.source ? fontFor(job.source) : nullptr) {
          renderByFont(*font, job, raster);
          ++done;
        } else {
          left.push_back(*i);
        }
      }
      renderedByWorkers_ += done;
      lock.lock();
      batch.finished += done + left.size();
      batch.leftToCaller.insert(batch.leftToCaller.end(), left.begin(), left.end());
      if (--batch.inside == 0 && batch.finished == batch.size) {
        finished_.notify_all();
      }
      continue;
    }
    seenPrepare = prepareGeneration_;
    const auto sources = toPrepare_;
    lock.unlock();
    for (const auto& source : sources) {
      // A face rendered from its file needs no font here: finding one takes a layout and the
      // font database's lock, while the painting thread looks glyphs up.
      if (!raster.renders(source)) {
        fontFor(source);
      }
    }
    lock.lock();
  }
  lock.unlock();
  fonts.clear();
}

} // namespace client::termview
