// The four lanes of the glyph atlas, one texture each. A lane turns a lookup miss into an entry
// at once (it reserves the glyph's box) and queues the drawing, which `ensureImage` does for all
// queued glyphs in one pass over the lane's image; the text lane has the lone glyphs of fonts it
// knows rendered then (from their faces' files where FreeType renders them as the fonts do, by
// the fonts otherwise), on a few threads, and copies them in instead of drawing them. Everything is
// drawn opaque white on transparent, to be tinted when drawn; emoji keep their colours.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <QFont>
#include <QGlyphRun>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTextLayout>

#include "client/termview/atlas_config.h"
#include "client/termview/atlas_texture.h"
#include "client/termview/glyph_workers.h"
#include "client/termview/sprite_glyph.h"
#include "vtbind/bindings/types/color.h"

namespace client::termview {

// What a laid-out paragraph measures: its natural width, its line height and where its
// alphabetic baseline lies below its top.
double paragraphWidth(const QTextLayout& paragraph);
double paragraphHeight(const QTextLayout& paragraph);
double paragraphBaseline(const QTextLayout& paragraph);

class AtlasLane {
public:
  explicit AtlasLane(AtlasEntryLane lane,
                     QImage::Format format = QImage::Format_ARGB32_Premultiplied)
      : texture_(format), lane_(lane) {}
  virtual ~AtlasLane() = default;
  AtlasLane(const AtlasLane&) = delete;
  AtlasLane& operator=(const AtlasLane&) = delete;

  const QImage& image() const { return texture_.image(); }
  const AtlasTexture& texture() const { return texture_; }
  std::expected<AtlasEntry, AtlasFull> allocate(double bearingY, double height, double width,
                                                double bearingX = 0) {
    return texture_.allocate(lane_, bearingX, bearingY, height, width);
  }
  void ensureImage();
  // Paints the queued glyphs, as ensureImage does, and answers each one's entry with the entry
  // narrowed to the pixels it covers: the rest of its box is blank, and blending a blank pixel
  // changes nothing, so a glyph drawn from the narrow entry is blended over fewer pixels. A
  // glyph without a covered pixel keeps its box; a lane whose glyphs are not blended answers
  // none.
  std::vector<std::pair<AtlasEntry, AtlasEntry>> paintNarrowed();
  // Starts the lane afresh: queued work dropped and an empty texture of the initial size.
  void clear();
  AtlasEntryLane lane() const { return lane_; }

protected:
  virtual bool hasPending() const = 0;
  // Finishes what the lookups left open, before anything is copied or drawn; calls `meanwhile`
  // once on the way (while other threads work, if any do).
  virtual void settlePending(const std::function<void()>& meanwhile) { meanwhile(); }
  // Queued glyphs whose pixels are ready are copied before the others are drawn.
  virtual void copyPending(QImage& /*image*/) {}
  virtual void paintPending(QPainter& canvas) = 0;
  virtual void dropPending() = 0;
  // The entries of the queued glyphs that are blended as masks.
  virtual std::vector<AtlasEntry> pendingMaskEntries() const { return {}; }

private:
  AtlasTexture texture_;
  AtlasEntryLane lane_;
};

// Text and emoji: glyphs laid out as one-line paragraphs.
class ParagraphLane : public AtlasLane {
public:
  using AtlasLane::AtlasLane;

  void configure(const AtlasConfig& config);
  Paragraph buildParagraph(const QString& text, bool bold, bool italic, double fontSize,
                           double layoutWidth, const QString* fontFamily = nullptr,
                           const QStringList* fontFamilyFallback = nullptr) const;

  double cellWidthPx() const { return cellWidthPx_; }
  double cellHeightPx() const { return cellHeightPx_; }
  double fontSizePx() const { return fontSizePx_; }
  double baselinePx() const { return baselinePx_; }
  double italicExtra() const { return italicExtra_; }

protected:
  // A glyph's coverage rendered by its font, and where its top-left pixel goes in the lane.
  struct GlyphMask {
    QImage coverage;
    QPoint at;
  };
  struct Pending {
    AtlasEntry entry;
    QPointF paintOffset;
    // One of the three: a laid-out paragraph, a lone glyph of a known font whose baseline lies
    // `glyphAscent` below the paint offset, or that glyph's coverage, copied instead of drawn.
    // A paragraph whose marks the layout put beside their letter is drawn from `runs`, the
    // paragraph's glyphs with those marks moved onto the letter.
    Paragraph paragraph;
    double widthScale;
    QGlyphRun glyph;
    double glyphAscent = 0;
    std::optional<GlyphMask> mask;
    std::vector<QGlyphRun> runs;
  };

  bool hasPending() const override { return !pending_.empty(); }
  void dropPending() override { pending_.clear(); }
  void paintPending(QPainter& canvas) override;
  virtual void paintPendingGlyph(QPainter& canvas, const Pending& work) = 0;

  std::vector<Pending> pending_;
  QString fontFamily_;
  int fontWeight_ = 400;
  QStringList fontFamilyFallback_;
  double cellWidthPx_ = 0;
  double cellHeightPx_ = 0;
  double fontSizePx_ = 0;
  double baselinePx_ = 0;
  double italicExtra_ = 0;
  bool hinted_ = true;
};

class TextLane : public ParagraphLane {
public:
  // Coverage only, one byte a pixel by default: the blend that tints it reads a quarter of the
  // memory of 32-bit pixels.
  explicit TextLane(QImage::Format format = QImage::Format_Alpha8)
      : ParagraphLane(AtlasEntryLane::text, format) {}
  // `sourcePadding` is a margin on every side that lets the glyph reach into its neighbours.
  std::expected<AtlasEntry, AtlasFull> rasterizeText(const QString& text, bool bold, bool italic,
                                                     int span, double sourcePadding);
  void configure(const AtlasConfig& config);
  // Who renders the lone glyphs of a frame: the process's workers unless set; none renders them
  // on the painting thread, one by one.
  void setWorkers(GlyphWorkers* workers);

protected:
  void settlePending(const std::function<void()>& meanwhile) override;
  void copyPending(QImage& image) override;
  void paintPendingGlyph(QPainter& canvas, const Pending& work) override;
  void dropPending() override;
  std::vector<AtlasEntry> pendingMaskEntries() const override;

private:
  struct KnownFont {
    QRawFont font;
    std::shared_ptr<const FontSource> source;
  };
  // A lone code point in a font already found for its script, queued at `pending` before its
  // font has loaded it: its glyph's advance and box decide how it is placed, or whether it is
  // laid out after all.
  struct LoneGlyph {
    std::size_t pending = 0;
    QString text;
    bool bold = false;
    int span = 1;
    double sourcePadding = 0;
    // The baseline a one-line paragraph of it would have.
    double ascent = 0;
  };
  std::optional<std::pair<LoneGlyph, GlyphJob>> loneGlyph(const QString& text, bool bold,
                                                          bool italic);
  void settleLoneGlyph(const LoneGlyph& lone, GlyphJob& job);
  // The placement of a paragraph of the text in its box, as queued work.
  void layOut(Pending& work, const QString& text, bool bold, bool italic, int span,
              double sourcePadding);
  // The lone glyph's coverage placed for its queued work; none where the painter would draw it
  // otherwise than the font renders it alone.
  static std::optional<GlyphMask> placedMask(std::optional<QImage> coverage, QPoint offset,
                                             const Pending& work);
  // What a paragraph of a lone code point shows of the font its layout chose.
  void learnFont(const QString& text, bool bold, bool italic, const QTextLayout& paragraph);
  FontSource fontSource(const QString& text, bool bold, bool italic, const QRawFont& font,
                        bool primary) const;

  using FontKey = std::tuple<bool, bool, int>;
  // Per weight and slant: the font the families' list starts with, which a layout takes for
  // every code point it covers; per script besides: the font a layout last took for it.
  std::map<std::pair<bool, bool>, KnownFont> primaryFonts_;
  std::map<FontKey, KnownFont> scriptFonts_;
  std::vector<std::pair<LoneGlyph, GlyphJob>> lone_;
  bool workersChosen_ = false;
  GlyphWorkers* workers_ = nullptr;
};

class EmojiLane : public ParagraphLane {
public:
  EmojiLane() : ParagraphLane(AtlasEntryLane::emoji) {}
  void configure(const AtlasConfig& config);
  std::expected<AtlasEntry, AtlasFull> rasterizeEmoji(const QString& text, bool bold, bool italic,
                                                      int span);

  const std::optional<QString>& emojiFontFamily() const { return emojiFontFamily_; }
  const std::optional<QStringList>& emojiFallbacks() const { return emojiFallbacks_; }

protected:
  void paintPendingGlyph(QPainter& canvas, const Pending& work) override;

private:
  std::optional<QString> emojiFontFamily_;
  std::optional<QStringList> emojiFallbacks_;
};

// The colour emoji family a configuration names, first in its own family and then in its
// fallback list, and the fallback list that goes with it.
std::optional<QString> emojiFontFamilyFor(const AtlasConfig& config);
QStringList emojiFallbackFor(const AtlasConfig& config, const QString& family);

class SpriteLane : public AtlasLane {
public:
  SpriteLane() : AtlasLane(AtlasEntryLane::sprite) {}
  void configure(const AtlasConfig& config);
  std::expected<AtlasEntry, AtlasFull> rasterizeSprite(const SpriteGlyph& glyph, int span);
  // The margin around a sprite of that box: room for strokes that pass its edges.
  double sourcePadding(double width, double height) const;

protected:
  bool hasPending() const override { return !pending_.empty(); }
  void dropPending() override { pending_.clear(); }
  void paintPending(QPainter& canvas) override;
  std::vector<AtlasEntry> pendingMaskEntries() const override;

private:
  struct Pending {
    QRectF cell;
    const SpriteGlyph* glyph;
    QRectF source;
    AtlasEntry entry;
  };
  void paintGlyph(QPainter& canvas, const Pending& work);
  void paintSourceGutter(QPainter& canvas, const Pending& work);

  SpriteContext context_;
  double cellWidthPx_ = 0;
  double cellHeightPx_ = 0;
  std::vector<Pending> pending_;
};

class DecorationLane : public AtlasLane {
public:
  DecorationLane() : AtlasLane(AtlasEntryLane::decoration) {}
  void configure(const AtlasConfig& config);
  // The tile is a cell plus a quarter of a cell below it.
  std::expected<AtlasEntry, AtlasFull> rasterizeDecoration(vtbind::SgrUnderline style);

  double thicknessPx() const { return thicknessPx_; }
  double extraHeightPx() const { return extraHeightPx_; }

protected:
  bool hasPending() const override { return !pending_.empty(); }
  void dropPending() override { pending_.clear(); }
  void paintPending(QPainter& canvas) override;

private:
  void paintDecoration(QPainter& canvas, vtbind::SgrUnderline style, const AtlasEntry& entry);

  double cellWidthPx_ = 0;
  double cellHeightPx_ = 0;
  double underlinePositionPx_ = 0;
  double thicknessPx_ = 1;
  double extraHeightPx_ = 0;
  std::vector<std::pair<vtbind::SgrUnderline, AtlasEntry>> pending_;
};

} // namespace client::termview
