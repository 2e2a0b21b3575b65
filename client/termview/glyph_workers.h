// Lone glyphs rendered on a few threads besides the caller's. A font object and its glyph cache
// belong to the thread that made it, so each worker finds its own copy of a font the way the
// caller found it (a `FontSource`: the font a one-line layout of a sample takes) and checks that
// it names the same face before rendering with it; a job whose font a worker cannot find the
// same is rendered by the caller. A glyph of a face that FreeType renders from its file the same
// way (`face_raster.h`) needs no font of the worker's at all.
//
//   GlyphWorkers workers(3);
//   std::vector<GlyphJob> jobs = ...;   // a frame's new glyphs, each with the caller's font
//   workers.render(jobs);               // each job's advance, box and coverage filled in
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <QFont>
#include <QImage>
#include <QRawFont>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTextLayout>

namespace client::termview {

using Paragraph = std::unique_ptr<QTextLayout>;

// The font a lane lays its text out in, on any thread: the size in pixels on a paint device of
// 96 dots per inch; unhinted, its outlines are not moved onto the pixel grid.
QFont paragraphFont(const QStringList& families, double fontSizePx, int weight, bool italic,
                    bool hinted = true);
// One line of `text` in `font`, no wider than `layoutWidth`.
Paragraph layOutParagraph(const QString& text, const QFont& font, double layoutWidth);

// How any thread finds a font the lane found: what a one-line layout of `sample` takes, its
// list's first font (`primary`) or the font of the sample's one glyph. The names and size are
// the found font's, for a copy to be checked against.
struct FontSource {
  QStringList families;
  double fontSizePx = 0;
  int weight = 400;
  bool italic = false;
  bool hinted = true;
  QString sample;
  bool primary = false;
  QString familyName;
  QString styleName;
  double pixelSize = 0;

  bool operator==(const FontSource&) const = default;
};

// The font a source names, found on the calling thread; none when the layout takes another.
std::optional<QRawFont> findFont(const FontSource& source);

// One glyph to render. `font` is the caller's and only the caller touches it; workers read
// `source` and fill in the results.
struct GlyphJob {
  QRawFont font;
  std::shared_ptr<const FontSource> source;
  quint32 glyph = 0;
  bool wantCoverage = false;

  double advance = 0;
  QRectF box;
  // The font's rendering, when asked for.
  std::optional<QImage> coverage;
};

// Fills in a job's results from `font` (the caller's or a worker's copy of it).
void renderGlyph(const QRawFont& font, GlyphJob& job);

class GlyphWorkers {
public:
  // Whether the caller of `render` renders glyphs of the batch beside the workers or only waits
  // for them (and renders what they leave to it), which shows what the workers alone do.
  enum class Caller { helps, waits };

  // Batches of fewer than `minBatch` glyphs are rendered by the caller alone: waking the workers
  // costs more than a few glyphs.
  explicit GlyphWorkers(int threads, std::size_t minBatch = 16, Caller caller = Caller::helps);
  ~GlyphWorkers();
  GlyphWorkers(const GlyphWorkers&) = delete;
  GlyphWorkers& operator=(const GlyphWorkers&) = delete;

  // The process's workers, one fewer than the processors this process may run on (at most
  // seven); none on one processor or once the application is gone.
  static GlyphWorkers* shared();

  int threads() const { return static_cast<int>(threads_.size()); }
  // How many glyphs the workers rendered so far; the callers rendered the rest.
  std::size_t renderedByWorkers() const { return renderedByWorkers_.load(); }
  // Renders every job, on the workers and the calling thread; returns when all are done. The
  // caller runs `meanwhile` first, once the workers have started.
  void render(
      std::span<GlyphJob> jobs, const std::function<void()>& meanwhile = [] {});
  // Lets the workers find the font while they are idle, before a batch needs it.
  void prepare(std::shared_ptr<const FontSource> source);

private:
  // A glyph goes to the same thread whenever it comes again (after the atlas started afresh),
  // whose font holds its rendering then: each thread takes its own share first and then helps
  // with the others'.
  struct Share {
    std::vector<std::size_t> jobs;
    std::atomic<std::size_t> next{0};
  };
  struct Batch {
    explicit Batch(std::size_t shares) : shares(shares) {}
    // The next job for thread `thread` (the caller is 0); none when all are taken.
    std::optional<std::size_t> take(std::size_t thread);

    GlyphJob* jobs = nullptr;
    std::size_t size = 0;
    std::uint64_t generation = 0;
    std::vector<Share> shares;
    std::size_t finished = 0;              // under mutex_
    int inside = 0;                        // workers still holding the batch; under mutex_
    std::vector<std::size_t> leftToCaller; // under mutex_
  };
  void work(std::size_t thread);

  std::size_t minBatch_;
  Caller caller_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  Batch* batch_ = nullptr;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<const FontSource>> toPrepare_;
  std::uint64_t prepareGeneration_ = 0;
  bool stopping_ = false;
  std::atomic<std::size_t> renderedByWorkers_{0};
  std::vector<std::thread> threads_;
};

} // namespace client::termview
