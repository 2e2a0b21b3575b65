#include "client/termview/atlas_lanes.h"

#include "client/termview/face_raster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <set>
#include <tuple>

#include <QFontDatabase>
#include <QGlyphRun>
#include <QPainterPath>
#include <QRawFont>
#include <QTextLine>
#include <QTextOption>

namespace client::termview {

namespace {

// From this size on, the painter draws glyphs as outlines instead of the font's renderings.
constexpr double kLargestCachedGlyph = 64;

// The entries of a lane's queued work.
template <class Pending> std::vector<AtlasEntry> entriesOf(const std::vector<Pending>& pending) {
  std::vector<AtlasEntry> entries;
  entries.reserve(pending.size());
  for (const Pending& work : pending) {
    entries.push_back(work.entry);
  }
  return entries;
}

// The grapheme without its non-spacing and enclosing marks: what has to fit the cell. A mark
// that only a fallback font has is laid out beside its letter with that font's advance, which
// would otherwise shrink the letter to a fraction of the cell.
QString withoutMarks(const QString& text) {
  QString base;
  for (const char32_t cp : text.toUcs4()) {
    const auto category = QChar::category(cp);
    if (category != QChar::Mark_NonSpacing && category != QChar::Mark_Enclosing) {
      base.append(QString::fromUcs4(&cp, 1));
    }
  }
  return base;
}

} // namespace

double paragraphWidth(const QTextLayout& paragraph) {
  return paragraph.lineCount() > 0 ? paragraph.lineAt(0).naturalTextWidth() : 0;
}

double paragraphHeight(const QTextLayout& paragraph) {
  return paragraph.lineCount() > 0 ? paragraph.lineAt(0).height() : 0;
}

double paragraphBaseline(const QTextLayout& paragraph) {
  return paragraph.lineCount() > 0 ? paragraph.lineAt(0).ascent() : 0;
}

void AtlasLane::ensureImage() {
  if (!hasPending()) {
    return;
  }
  // The texture grows (its new pages faulted in) while the workers render the new glyphs.
  QImage* grown = nullptr;
  settlePending([&] { grown = &texture_.grownImage(); });
  QImage& image = *grown;
  // New glyphs land on rectangles no earlier glyph used, so drawing them over the kept image
  // is the same as drawing the old image and then them on a fresh one.
  copyPending(image);
  {
    QPainter canvas(&image);
    paintPending(canvas);
  }
  dropPending();
}

void AtlasLane::clear() {
  dropPending();
  texture_.clear();
}

void ParagraphLane::configure(const AtlasConfig& config) {
  const double r = config.devicePixelRatio;
  const GlyphMetrics& m = config.cellMetrics;
  fontFamily_ = config.fontFamily;
  fontWeight_ = config.fontWeight;
  fontFamilyFallback_ = config.fontFamilyFallback;
  cellWidthPx_ = m.cellWidth * r;
  cellHeightPx_ = m.cellHeight * r;
  baselinePx_ = m.baseline * r;
  fontSizePx_ = config.fontSize * r;
  italicExtra_ = std::max(1.0, std::ceil(fontSizePx_ * 0.15));
  // The text engine draws every glyph unhinted once the application is scaled (a screen of more
  // than one device pixel per pixel); a lane drawn for such a screen does too, whether or not
  // the application runs scaled (under test, in a benchmark). Unhinted glyphs cost a third of
  // the processor time to render.
  hinted_ = r == 1;
}

Paragraph ParagraphLane::buildParagraph(const QString& text, bool bold, bool italic,
                                        double fontSize, double layoutWidth,
                                        const QString* fontFamily,
                                        const QStringList* fontFamilyFallback) const {
  QStringList families{fontFamily != nullptr ? *fontFamily : fontFamily_};
  families += fontFamilyFallback != nullptr ? *fontFamilyFallback : fontFamilyFallback_;
  return layOutParagraph(
      text, paragraphFont(families, fontSize, bold ? 700 : fontWeight_, italic, hinted_),
      layoutWidth);
}

void ParagraphLane::paintPending(QPainter& canvas) {
  canvas.setPen(Qt::white);
  for (const Pending& work : pending_) {
    if (work.mask) {
      continue;
    }
    canvas.save();
    canvas.setClipRect(
        QRectF(work.entry.left, work.entry.top, work.entry.width(), work.entry.height()));
    paintPendingGlyph(canvas, work);
    canvas.restore();
  }
}

void TextLane::configure(const AtlasConfig& config) {
  ParagraphLane::configure(config);
  primaryFonts_.clear();
  scriptFonts_.clear();
}

namespace {

// The code point of a text of exactly one, outside the scripts a layout gives the script of the
// text around them (a lone one of those is laid out on its own terms).
std::optional<char32_t> loneCodePoint(const QString& text) {
  const auto points = text.toUcs4();
  if (points.size() != 1) {
    return std::nullopt;
  }
  const auto script = QChar::script(points.front());
  if (script == QChar::Script_Inherited || script == QChar::Script_Common ||
      script == QChar::Script_Unknown) {
    return std::nullopt;
  }
  return points.front();
}

// A font without a bold face of its own, whose bold the painter makes up by thickening the
// outlines of the regular one: its box is not the thickened rendering's.
bool madeUpBold(const QRawFont& font) {
  constexpr int kBoldWeightClass = 600;
  const QByteArray os2 = font.fontTable("OS/2");
  if (os2.size() < 6) {
    return true;
  }
  const int weightClass = (static_cast<uchar>(os2[4]) << 8) | static_cast<uchar>(os2[5]);
  return weightClass < kBoldWeightClass;
}

} // namespace

std::optional<std::pair<TextLane::LoneGlyph, GlyphJob>>
TextLane::loneGlyph(const QString& text, bool bold, bool italic) {
  const auto point = loneCodePoint(text);
  // A slanted glyph reaches past its advance, which a line's width then takes in, and a slant
  // made up for a font without one is drawn by the text engine: both left to a layout.
  if (!point || italic) {
    return std::nullopt;
  }
  auto primary = primaryFonts_.find({bold, italic});
  if (primary == primaryFonts_.end()) {
    return std::nullopt;
  }
  // A layout takes the first font of its list that has the code point: the list's own first
  // font before the one found for the script.
  const KnownFont* known = nullptr;
  if (primary->second.font.supportsCharacter(*point)) {
    known = &primary->second;
  } else if (auto found = scriptFonts_.find({bold, italic, QChar::script(*point)});
             found != scriptFonts_.end() && found->second.font.supportsCharacter(*point)) {
    known = &found->second;
  }
  if (known == nullptr) {
    return std::nullopt;
  }
  // The text is the one code point: two units at the most, a surrogate pair.
  std::array<quint32, 2> indexes{};
  int count = static_cast<int>(indexes.size());
  if (!known->font.glyphIndexesForChars(text.constData(), static_cast<int>(text.size()),
                                        indexes.data(), &count) ||
      count != 1 || indexes[0] == 0) {
    return std::nullopt;
  }
  LoneGlyph lone;
  lone.text = text;
  lone.bold = bold;
  // A line's ascent is the largest of its list's first font and the fonts its glyphs took.
  lone.ascent = std::max(primary->second.font.ascent(), known->font.ascent());
  GlyphJob job;
  job.font = known->font;
  job.source = known->source;
  job.glyph = indexes[0];
  job.wantCoverage = texture().format() == QImage::Format_Alpha8 &&
                     known->font.pixelSize() < kLargestCachedGlyph &&
                     !(bold && madeUpBold(known->font));
  return std::pair(std::move(lone), std::move(job));
}

std::optional<ParagraphLane::GlyphMask> TextLane::placedMask(std::optional<QImage> coverage,
                                                             QPoint offset, const Pending& work) {
  if (!coverage || work.widthScale != 1 ||
      (!coverage->isNull() && coverage->format() != QImage::Format_Alpha8)) {
    return std::nullopt;
  }
  // The pen position as the painter takes it: in 64ths of a pixel, cut toward zero, the
  // baseline rounded to a whole pixel. From a fraction of a pixel across, it draws the glyph
  // rendered shifted by that fraction, which the font's lone rendering is not.
  const QPointF pen =
      QPointF(work.entry.left + work.paintOffset.x(), work.entry.top + work.paintOffset.y()) +
      QPointF(0, work.glyphAscent);
  const auto x64 = static_cast<std::int64_t>(pen.x() * 64);
  const auto y64 = static_cast<std::int64_t>(pen.y() * 64);
  if (x64 % 64 != 0) {
    return std::nullopt;
  }
  return GlyphMask{std::move(*coverage),
                   QPoint(static_cast<int>(x64 / 64), static_cast<int>((y64 + 32) >> 6)) + offset};
}

void TextLane::copyPending(QImage& image) {
  uchar* bits = image.bits();
  const qsizetype bytesPerLine = image.bytesPerLine();
  for (const Pending& work : pending_) {
    if (!work.mask || work.mask->coverage.isNull()) {
      continue;
    }
    const QImage& coverage = work.mask->coverage;
    const QPoint at = work.mask->at;
    // Clipped to the glyph's box as the painter's glyphs are.
    const QRect box(static_cast<int>(work.entry.left), static_cast<int>(work.entry.top),
                    static_cast<int>(work.entry.width()), static_cast<int>(work.entry.height()));
    const QRect target = QRect(at, coverage.size()).intersected(box).intersected(image.rect());
    for (int y = target.top(); y <= target.bottom(); ++y) {
      std::memcpy(bits + y * bytesPerLine + target.left(),
                  coverage.constScanLine(y - at.y()) + (target.left() - at.x()),
                  static_cast<std::size_t>(target.width()));
    }
  }
}

FontSource TextLane::fontSource(const QString& text, bool bold, bool italic, const QRawFont& font,
                                bool primary) const {
  QStringList families{fontFamily_};
  families += fontFamilyFallback_;
  return FontSource{.families = std::move(families),
                    .fontSizePx = fontSizePx_,
                    .weight = bold ? 700 : fontWeight_,
                    .italic = italic,
                    .hinted = hinted_,
                    .sample = text,
                    .primary = primary,
                    .familyName = font.familyName(),
                    .styleName = font.styleName(),
                    .pixelSize = font.pixelSize()};
}

void TextLane::learnFont(const QString& text, bool bold, bool italic,
                         const QTextLayout& paragraph) {
  const auto point = loneCodePoint(text);
  if (!point) {
    return;
  }
  const auto runs = paragraph.glyphRuns();
  if (runs.size() != 1 || runs.front().glyphIndexes().size() != 1) {
    return;
  }
  GlyphWorkers* workers = workersChosen_ ? workers_ : GlyphWorkers::shared();
  auto remember = [&](KnownFont& known, QRawFont font, bool primary) {
    // The same face found again keeps its source, which the workers have found already.
    if (!known.source || known.source->familyName != font.familyName() ||
        known.source->styleName != font.styleName() ||
        known.source->pixelSize != font.pixelSize()) {
      known.source =
          std::make_shared<const FontSource>(fontSource(text, bold, italic, font, primary));
      if (workers != nullptr) {
        workers->prepare(known.source);
      }
    }
    known.font = std::move(font);
  };
  // Looked up once per weight and slant: finding a font's files is a search of its own.
  if (!primaryFonts_.contains({bold, italic})) {
    remember(primaryFonts_[{bold, italic}], QRawFont::fromFont(paragraph.font()), true);
  }
  remember(scriptFonts_[{bold, italic, QChar::script(*point)}], runs.front().rawFont(), false);
}

void TextLane::setWorkers(GlyphWorkers* workers) {
  workersChosen_ = true;
  workers_ = workers;
}

void TextLane::dropPending() {
  ParagraphLane::dropPending();
  lone_.clear();
}

std::expected<AtlasEntry, AtlasFull> TextLane::rasterizeText(const QString& text, bool bold,
                                                             bool italic, int span,
                                                             double sourcePadding) {
  const double w = std::ceil(cellWidthPx_ * span);
  const double h = std::ceil(cellHeightPx_);
  const double x = italic ? italicExtra_ : 0;
  const double p = sourcePadding;
  // The box does not depend on the glyph, so a lone code point of a font found before is
  // queued with its font's glyph alone: no shaping, no font search, and its rendering waits for
  // the frame's others, to be done beside them.
  auto lone = loneGlyph(text, bold, italic);
  auto entry = allocate(-p, h + 2 * p, w + x + 2 * p, -p);
  if (!entry) {
    return entry;
  }
  pending_.push_back(Pending{*entry, QPointF(), nullptr, 1});
  if (lone) {
    lone->first.pending = pending_.size() - 1;
    lone->first.span = span;
    lone->first.sourcePadding = p;
    lone_.push_back(std::move(*lone));
  } else {
    layOut(pending_.back(), text, bold, italic, span, p);
  }
  return entry;
}

namespace {

// The paragraph's glyphs with every glyph the layout placed at or past the end of the letter
// (`letterWidth`) moved back onto it: a mark that only a fallback font has is not attached to
// its letter but laid out after it with that font's advance, and that font's drawing may sit
// anywhere around its origin. The mark's drawing is centred on the letter's advance.
std::vector<QGlyphRun> marksOnTheirLetter(const QTextLayout& paragraph, double letterWidth) {
  std::vector<QGlyphRun> runs;
  for (QGlyphRun run : paragraph.glyphRuns()) {
    const QList<quint32> glyphs = run.glyphIndexes();
    QList<QPointF> positions = run.positions();
    for (qsizetype i = 0; i < positions.size() && i < glyphs.size(); ++i) {
      if (positions[i].x() < letterWidth - 0.5) {
        continue;
      }
      const QRectF box = run.rawFont().boundingRect(glyphs[i]);
      positions[i].setX((letterWidth - box.left() - box.right()) / 2);
    }
    run.setPositions(positions);
    runs.push_back(std::move(run));
  }
  return runs;
}

} // namespace

void TextLane::layOut(Pending& work, const QString& text, bool bold, bool italic, int span,
                      double sourcePadding) {
  const double w = std::ceil(cellWidthPx_ * span);
  const double p = sourcePadding;
  const QString letter = withoutMarks(text);
  const bool marked = !letter.isEmpty() && letter.size() < text.size();
  auto measure = [&](double fontSize) {
    Paragraph paragraph =
        buildParagraph(text, bold, italic, fontSize, std::numeric_limits<double>::infinity());
    const double whole = paragraphWidth(*paragraph);
    const double letterWidth =
        marked ? paragraphWidth(*buildParagraph(letter, bold, italic, fontSize,
                                                std::numeric_limits<double>::infinity()))
               : whole;
    return std::tuple(std::move(paragraph), whole, letterWidth);
  };
  auto [paragraph, whole, k] = measure(fontSizePx_);
  learnFont(text, bold, italic, *paragraph);
  // A single-width glyph that is too wide is drawn smaller. What has to fit is the letter: the
  // marks go onto it.
  if (span == 1 && k > w) {
    std::tie(paragraph, whole, k) = measure(fontSizePx_ * w / k);
  }
  work.runs =
      marked && whole > k + 0.5 ? marksOnTheirLetter(*paragraph, k) : std::vector<QGlyphRun>{};
  if (work.runs.empty()) {
    k = whole;
  }
  work.widthScale = k > w ? w / k : 1;
  const double centring = span > 1 && k > 0 && k < w ? (w - k) / 2 : 0;
  work.paintOffset = QPointF(p + centring, p + baselinePx_ - paragraphBaseline(*paragraph));
  work.paragraph = std::move(paragraph);
}

void TextLane::settlePending(const std::function<void()>& meanwhile) {
  if (lone_.empty()) {
    meanwhile();
    return;
  }
  std::vector<GlyphJob> jobs;
  jobs.reserve(lone_.size());
  for (auto& [lone, job] : lone_) {
    jobs.push_back(std::move(job));
  }
  if (GlyphWorkers* workers = workersChosen_ ? workers_ : GlyphWorkers::shared()) {
    workers->render(jobs, meanwhile);
  } else {
    meanwhile();
    FaceRaster& raster = FaceRaster::ofThisThread();
    for (GlyphJob& job : jobs) {
      renderLoneGlyph(job.font, job, raster);
    }
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    settleLoneGlyph(lone_[i].first, jobs[i]);
  }
  lone_.clear();
}

void TextLane::settleLoneGlyph(const LoneGlyph& lone, GlyphJob& job) {
  Pending& work = pending_[lone.pending];
  const double w = std::ceil(cellWidthPx_ * lone.span);
  const double k = job.advance;
  // A glyph reaching past its advance makes a line's width its own, and a single-width glyph
  // too wide for its cell is drawn smaller: both laid out.
  if (job.box.right() > k || (lone.span == 1 && k > w)) {
    layOut(work, lone.text, lone.bold, false, lone.span, lone.sourcePadding);
    return;
  }
  const double p = lone.sourcePadding;
  const double centring = lone.span > 1 && k > 0 && k < w ? (w - k) / 2 : 0;
  work.paintOffset = QPointF(p + centring, p + baselinePx_ - lone.ascent);
  work.widthScale = k > w ? w / k : 1;
  work.glyphAscent = lone.ascent;
  // A box that is not the rendering's size does not tell where the rendering lies.
  if (job.coverage && !job.coverage->isNull() && job.coverage->size() != job.box.size().toSize()) {
    job.coverage.reset();
  }
  const QPoint offset(static_cast<int>(job.box.left()), static_cast<int>(job.box.top()));
  work.mask = placedMask(std::move(job.coverage), offset, work);
  if (!work.mask) {
    work.glyph.setRawFont(job.font);
    work.glyph.setGlyphIndexes({job.glyph});
    work.glyph.setPositions({QPointF(0, 0)});
  }
}

std::vector<AtlasEntry> TextLane::pendingMaskEntries() const {
  return entriesOf(pending_);
}

std::vector<std::pair<AtlasEntry, AtlasEntry>> AtlasLane::paintNarrowed() {
  std::vector<std::pair<AtlasEntry, AtlasEntry>> narrowed;
  const std::vector<AtlasEntry> entries = pendingMaskEntries();
  narrowed.reserve(entries.size());
  for (const AtlasEntry& entry : entries) {
    narrowed.emplace_back(entry, entry);
  }
  ensureImage();
  const QImage& lane = image();
  std::erase_if(narrowed, [&lane](auto& pair) {
    AtlasEntry& entry = pair.second;
    const QRect box =
        QRect(QPoint(static_cast<int>(entry.left), static_cast<int>(entry.top)),
              QPoint(static_cast<int>(entry.right) - 1, static_cast<int>(entry.bottom) - 1))
            .intersected(lane.rect());
    const auto covered = coveredRect(lane, box);
    if (!covered || *covered == box) {
      return true;
    }
    entry.bearingX += covered->left() - entry.left;
    entry.bearingY += covered->top() - entry.top;
    entry.left = covered->left();
    entry.top = covered->top();
    entry.right = covered->right() + 1;
    entry.bottom = covered->bottom() + 1;
    return false;
  });
  return narrowed;
}

void TextLane::paintPendingGlyph(QPainter& canvas, const Pending& work) {
  auto draw = [&](QPointF at) {
    if (!work.runs.empty()) {
      for (const QGlyphRun& run : work.runs) {
        canvas.drawGlyphRun(at, run);
      }
    } else if (work.paragraph) {
      work.paragraph->draw(&canvas, at);
    } else {
      canvas.drawGlyphRun(at + QPointF(0, work.glyphAscent), work.glyph);
    }
  };
  const QPointF origin(work.entry.left + work.paintOffset.x(),
                       work.entry.top + work.paintOffset.y());
  if (work.widthScale == 1) {
    draw(origin);
    return;
  }
  canvas.translate(origin);
  canvas.scale(work.widthScale, 1);
  draw(QPointF(0, 0));
}

namespace {

const QStringList& emojiFamilies() {
  static const QStringList families = {
      QStringLiteral("Apple Color Emoji"), QStringLiteral("Noto Color Emoji"),
      QStringLiteral("Segoe UI Emoji"), QStringLiteral("Noto Emoji")};
  return families;
}

} // namespace

std::optional<QString> emojiFontFamilyFor(const AtlasConfig& config) {
  QStringList listed;
  if (emojiFamilies().contains(config.fontFamily)) {
    listed.append(config.fontFamily);
  }
  for (const QString& family : config.fontFamilyFallback) {
    if (emojiFamilies().contains(family)) {
      listed.append(family);
    }
  }
  if (listed.isEmpty()) {
    return std::nullopt;
  }
  // The lists name every platform's colour font; one that is not installed would hand the emoji
  // to the text fonts after it, which draw those they also cover in monochrome.
  for (const QString& family : listed) {
    if (QFontDatabase::hasFamily(family)) {
      return family;
    }
  }
  return listed.front();
}

QStringList emojiFallbackFor(const AtlasConfig& config, const QString& family) {
  std::set<QString> seen{family};
  QStringList fallbacks;
  // The other emoji families before any text family, for the same reason.
  for (const QString& name : config.fontFamilyFallback) {
    if (emojiFamilies().contains(name) && seen.insert(name).second) {
      fallbacks.append(name);
    }
  }
  for (const QString& name : config.fontFamilyFallback) {
    if (seen.insert(name).second) {
      fallbacks.append(name);
    }
  }
  if (seen.insert(config.fontFamily).second) {
    fallbacks.append(config.fontFamily);
  }
  return fallbacks;
}

void EmojiLane::configure(const AtlasConfig& config) {
  ParagraphLane::configure(config);
  emojiFontFamily_ = emojiFontFamilyFor(config);
  emojiFallbacks_ =
      emojiFontFamily_ ? std::optional(emojiFallbackFor(config, *emojiFontFamily_)) : std::nullopt;
}

std::expected<AtlasEntry, AtlasFull> EmojiLane::rasterizeEmoji(const QString& text, bool bold,
                                                               bool italic, int span) {
  const double d = cellWidthPx_ * span;
  const double W = std::ceil(d);
  const double H = std::ceil(cellHeightPx_);
  const double f = std::min(cellHeightPx_, d) * 0.95;
  const double layoutWidth = std::max(W, f * std::max<double>(8, text.size()));
  Paragraph paragraph = buildParagraph(text, bold, italic, f, layoutWidth,
                                       emojiFontFamily_ ? &*emojiFontFamily_ : nullptr,
                                       emojiFallbacks_ ? &*emojiFallbacks_ : nullptr);
  auto entry = allocate(0, H, W);
  if (!entry) {
    return entry;
  }
  pending_.push_back(Pending{*entry, QPointF(0, 0), std::move(paragraph), 1});
  return entry;
}

void EmojiLane::paintPendingGlyph(QPainter& canvas, const Pending& work) {
  const QTextLayout& paragraph = *work.paragraph;
  const AtlasEntry& entry = work.entry;
  const double pw = std::max(1.0, paragraphWidth(paragraph));
  const double ph = std::max(1.0, paragraphHeight(paragraph));
  // Shrunk to fit, never enlarged, and centred.
  const double e = std::min({1.0, entry.width() / pw, entry.height() / ph});
  canvas.translate(entry.left + (entry.width() - pw * e) / 2,
                   entry.top + (entry.height() - ph * e) / 2);
  canvas.scale(e, e);
  paragraph.draw(&canvas, QPointF(0, 0));
}

void SpriteLane::configure(const AtlasConfig& config) {
  cellWidthPx_ = config.cellMetrics.cellWidth * config.devicePixelRatio;
  cellHeightPx_ = config.cellMetrics.cellHeight * config.devicePixelRatio;
}

double SpriteLane::sourcePadding(double width, double height) const {
  return std::ceil(1.5 * SpriteContext::thickness(QRectF(0, 0, width, height)));
}

std::expected<AtlasEntry, AtlasFull> SpriteLane::rasterizeSprite(const SpriteGlyph& glyph,
                                                                 int span) {
  const double w = std::ceil(cellWidthPx_ * span);
  const double h = std::ceil(cellHeightPx_);
  const double p = sourcePadding(w, h);
  // The glyph box, its margin and a one-pixel frame that repeats the glyph's border pixels, so
  // that sampling at the source's edge never blends in a neighbour's pixels.
  auto allocation = allocate(-p, h + 2 * p + 2, w + 2 * p + 2, -p);
  if (!allocation) {
    return allocation;
  }
  const QRectF source(allocation->left + 1, allocation->top + 1, allocation->width() - 2,
                      allocation->height() - 2);
  const QRectF cell = source.adjusted(p, p, -p, -p);
  const AtlasEntry entry{source.left(),         source.top(),         source.right(),
                         source.bottom(),       allocation->bearingY, allocation->bearingX,
                         AtlasEntryLane::sprite};
  pending_.push_back(Pending{cell, &glyph, source, entry});
  return entry;
}

std::vector<AtlasEntry> SpriteLane::pendingMaskEntries() const {
  return entriesOf(pending_);
}

void SpriteLane::paintGlyph(QPainter& canvas, const Pending& work) {
  context_.reset();
  work.glyph->paint(canvas, work.cell, context_);
}

void SpriteLane::paintPending(QPainter& canvas) {
  for (const Pending& work : pending_) {
    canvas.save();
    canvas.setClipRect(work.source.adjusted(-1, -1, 1, 1));
    paintGlyph(canvas, work);
    paintSourceGutter(canvas, work);
    canvas.restore();
  }
}

void SpriteLane::paintSourceGutter(QPainter& canvas, const Pending& work) {
  const double L = work.source.left(), T = work.source.top();
  const double R = work.source.right(), B = work.source.bottom();
  struct Strip {
    QRectF area;
    double dx, dy;
  };
  const Strip strips[] = {
      {QRectF(QPointF(L - 1, T), QPointF(L, B)), -1, 0},
      {QRectF(QPointF(R, T), QPointF(R + 1, B)), 1, 0},
      {QRectF(QPointF(L, T - 1), QPointF(R, T)), 0, -1},
      {QRectF(QPointF(L, B), QPointF(R, B + 1)), 0, 1},
      {QRectF(QPointF(L - 1, T - 1), QPointF(L, T)), -1, -1},
      {QRectF(QPointF(R, T - 1), QPointF(R + 1, T)), 1, -1},
      {QRectF(QPointF(L - 1, B), QPointF(L, B + 1)), -1, 1},
      {QRectF(QPointF(R, B), QPointF(R + 1, B + 1)), 1, 1},
  };
  for (const Strip& strip : strips) {
    canvas.save();
    canvas.setClipRect(strip.area, Qt::IntersectClip);
    canvas.translate(strip.dx, strip.dy);
    paintGlyph(canvas, work);
    canvas.restore();
  }
}

void DecorationLane::configure(const AtlasConfig& config) {
  const double r = config.devicePixelRatio;
  const GlyphMetrics& m = config.cellMetrics;
  cellWidthPx_ = m.cellWidth * r;
  cellHeightPx_ = m.cellHeight * r;
  underlinePositionPx_ = m.underlinePosition * r;
  thicknessPx_ = std::max(1.0, std::ceil(m.underlineThickness * r));
  extraHeightPx_ = std::ceil(cellHeightPx_ / 4);
}

std::expected<AtlasEntry, AtlasFull>
DecorationLane::rasterizeDecoration(vtbind::SgrUnderline style) {
  const double W = std::ceil(cellWidthPx_);
  const double H = std::ceil(cellHeightPx_ + extraHeightPx_);
  auto entry = allocate(0, H, W);
  if (entry) {
    pending_.emplace_back(style, *entry);
  }
  return entry;
}

void DecorationLane::paintPending(QPainter& canvas) {
  for (const auto& [style, entry] : pending_) {
    canvas.save();
    canvas.setClipRect(QRectF(entry.left, entry.top, entry.width(), entry.height()));
    paintDecoration(canvas, style, entry);
    canvas.restore();
  }
}

void DecorationLane::paintDecoration(QPainter& canvas, vtbind::SgrUnderline style,
                                     const AtlasEntry& entry) {
  using vtbind::SgrUnderline;
  const double L = entry.left, T = entry.top, w = entry.width(), R = L + w;
  const double t = thicknessPx_, P = underlinePositionPx_;
  const double E = cellHeightPx_ + extraHeightPx_;
  canvas.setRenderHint(QPainter::Antialiasing, true);
  canvas.setCompositionMode(QPainter::CompositionMode_SourceOver);
  switch (style) {
  case SgrUnderline::none:
    break;
  case SgrUnderline::single: {
    const double y = T + std::min(P, E - t);
    canvas.fillRect(QRectF(L, y, w, t), Qt::white);
    break;
  }
  case SgrUnderline::double_: {
    const double q = std::min(P, E - 2 * t);
    canvas.fillRect(QRectF(L, T + std::max(0.0, q - t), w, t), Qt::white);
    canvas.fillRect(QRectF(L, T + q + t, w, t), Qt::white);
    break;
  }
  case SgrUnderline::curly: {
    // One arch per cell; neighbouring cells meet at the low point.
    const double A = w / std::numbers::pi;
    const double q = std::min(P, E - A - t);
    const double low = T + q + A, high = T + q;
    const double half = w / 2, k = 0.4 * half;
    QPainterPath path;
    path.moveTo(L, low);
    path.cubicTo(L + k, low, L + half - k, high, L + half, high);
    path.cubicTo(L + half + k, high, R - k, low, R, low);
    QPen pen(Qt::white);
    pen.setWidthF(t);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::RoundJoin);
    canvas.setPen(pen);
    canvas.setBrush(Qt::NoBrush);
    canvas.drawPath(path);
    break;
  }
  case SgrUnderline::dotted: {
    const double rho = t * 0.7071067811865476;
    const int n =
        std::max(1, static_cast<int>(std::min({std::ceil(w / (4 * rho)), std::floor(w / (3 * rho)),
                                               std::floor(w / (2 * rho + 1))})));
    const double s = w / n;
    const double cy = T + std::min(P + t / 2, E - std::ceil(rho));
    canvas.setPen(Qt::NoPen);
    canvas.setBrush(Qt::white);
    for (int i = 0; i < n; ++i) {
      canvas.drawEllipse(QPointF(L + s / 2 + i * s, cy), rho, rho);
    }
    break;
  }
  case SgrUnderline::dashed: {
    const double y = T + std::min(P, E - t);
    const int W0 = static_cast<int>(w);
    const int D = W0 / 3 + 1;
    const int N = W0 / D + 1;
    for (int i = 0; i < N; i += 2) {
      canvas.fillRect(QRectF(L + i * D, y, D, t), Qt::white);
    }
    break;
  }
  }
}

} // namespace client::termview
