// The laid-out, painted part of a terminal view: turns its size into a grid and resizes the
// terminal to it, keeps the scroll position in step with the scrollback, shares a glyph atlas
// for its font configuration and paints the frame.
//
//   TerminalScrollState scroll;
//   TerminalRenderBox box({.terminal = &t, .theme = theme, .metrics = metrics, .scroll = &scroll,
//                          .cache = &cache, .onResize = ..., .requestPaint = ...});
//   box.attach();
//   QSizeF size = box.layout(QSizeF(805, 600), window->devicePixelRatio());
//   box.paint(painter);
//
// Painting never throws: a failing terminal read or a glyph the atlas cannot hold is reported
// once (until a paint succeeds again) and the frame is drawn from what was built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QImage>
#include <QPainter>
#include <QSizeF>

#include "client/termview/controller.h"
#include "client/termview/frame_builder.h"
#include "client/termview/painter_stack.h"

namespace client::termview {

AtlasConfig atlasConfigFor(const CellMetrics& metrics, double devicePixelRatio, double fontSize);

// The view's scroll position over the scrollback, in logical pixels from its top. While the
// alternate screen shows, the range is unbounded (wheel movement there becomes line steps for
// the program) and the primary screen's offset is kept for the way back.
class TerminalScrollState final : public TerminalScrollPosition {
public:
  [[nodiscard]] std::optional<Extents> extents() const override;
  // A move by the user or the controller: listeners hear of it.
  void jumpTo(double pixels) override;

  [[nodiscard]] double pixels() const { return pixels_; }
  [[nodiscard]] double viewport() const { return viewport_; }
  [[nodiscard]] double minExtent() const;
  [[nodiscard]] double maxExtent() const;
  void setViewport(double viewport) { viewport_ = viewport; }
  void setContentDimensions(double minimum, double maximum);
  // A correction by the layout: no change notification.
  void correctBy(double delta) { moveSilently(pixels_ + delta); }
  [[nodiscard]] vtbind::TerminalScreen activeScreen() const { return activeScreen_; }
  void setActiveScreen(vtbind::TerminalScreen screen);

  std::function<void()> onChanged;
  // The position moved without a change notification (a layout correction, a clamp, the primary
  // screen's offset put back), by the given pixels: whoever turns moves into line steps counts
  // it as already turned.
  std::function<void(double delta)> onCorrected;

private:
  void moveSilently(double pixels);

  double pixels_ = 0;
  double viewport_ = 0;
  double min_ = 0;
  double max_ = 0;
  bool known_ = false;
  vtbind::TerminalScreen activeScreen_ = vtbind::TerminalScreen::primary;
  std::optional<double> savedPrimary_;
};

class TerminalRenderBox {
public:
  struct Options {
    vtbind::Terminal* terminal = nullptr;
    TerminalTheme theme;
    CellMetrics metrics;
    TerminalScrollState* scroll = nullptr;
    TerminalRenderCache* cache = nullptr;
    std::function<void(int cols, int rows)> onResize;
    std::function<void()> requestPaint;
    std::function<void()> requestLayout;
    // Asked for when the terminal's content changed, in place of the two above: a frame that
    // lays the box out again and paints it. Unset: those two.
    std::function<void()> requestContentFrame;
    // Where paint failures are reported; qWarning when unset.
    std::function<void(const std::string&)> reportFailure;
    // How placed images are decoded; Qt's thread pool when unset.
    KittyDecoder imageDecoder;
    bool hasFocus = true;
    bool blinkVisible = true;
  };

  explicit TerminalRenderBox(Options options);
  ~TerminalRenderBox();
  TerminalRenderBox(const TerminalRenderBox&) = delete;
  TerminalRenderBox& operator=(const TerminalRenderBox&) = delete;

  void attach();
  void detach();
  // The terminal is gone (its controller was destroyed): never touch it again.
  void forgetTerminal() { terminalListener_.reset(); }
  // The size the grid takes within `maxSize` (logical pixels); resizes the terminal when the
  // grid changed.
  QSizeF layout(QSizeF maxSize, double devicePixelRatio);
  // Brings the frame up to date; answers the rows [first, last) whose pixels changed since the
  // last call (every row after a layout, a theme or an atlas change), none when nothing did.
  std::optional<std::pair<int, int>> prepareFrame();
  // Prepares the frame and paints it, or the rows the painter is clipped to.
  void paint(QPainter& painter);
  // Prepares the frame and brings the box's own picture of the grid (`frame()`: at the pixel
  // ratio of the last layout, on the theme's background made opaque) up to date. Rows that a
  // scroll moved are moved within the picture, not drawn again. Answers the rows whose pixels
  // changed, none when nothing did.
  std::optional<std::pair<int, int>> renderFrame();
  [[nodiscard]] const QImage& frame() const { return frame_; }
  // How many rows the last `renderFrame` drew; the other rows were kept or moved.
  [[nodiscard]] int drawnRows() const { return drawnRows_; }

  void setTheme(const TerminalTheme& theme);
  void setMetrics(const CellMetrics& metrics);
  void setFocus(bool focused);
  void setBlinkVisible(bool visible);
  void setPreeditText(const QString& text);
  // Redraws the rows of the old and the new snapshot: only the highlight's rows when the matches
  // stayed the same.
  void setLinkSnapshot(const LinkSnapshot& snapshot);
  [[nodiscard]] const LinkSnapshot& linkSnapshot() const { return linkSnapshot_; }
  // The user scrolled the view.
  void onScroll();

  [[nodiscard]] QRectF textInputCaretRect() const;
  [[nodiscard]] const TerminalPaintState& paintState() const { return paintState_; }
  [[nodiscard]] const TerminalFrameBuilder& frameBuilder() const { return *frameBuilder_; }
  [[nodiscard]] const Atlas& atlas() const { return atlasHandle_->atlas(); }
  [[nodiscard]] bool atBottom() const { return atBottom_; }
  [[nodiscard]] const KittyImages& images() const { return *images_; }
  [[nodiscard]] int paintFailures() const { return paintFailures_; }

private:
  struct Prepared {
    int first = 0;
    int last = 0;
    // Every row must be drawn again, not only rebuilt: theme, atlas, grid or images changed.
    bool all = false;
    // The rows' draw lists moved with the viewport: each row may show another row's content.
    bool moved = false;
  };
  std::optional<Prepared> prepare();
  // Which rows of the frame to draw after the rows it shows moved by `shift` (the row shown at
  // r was at r + shift), or none when moving them draws no fewer rows than drawing in place.
  std::optional<std::vector<char>> rowsAfterShift(std::int64_t shift, int drawInPlace) const;
  void onTerminalChanged();
  void markFrameDirty();
  void syncScrollLayout();
  bool acquireAtlas(double devicePixelRatio, bool force = false);
  void bindAtlas();
  void applyTerminalThemeColors();
  void reportPaintFailure(const std::string& what);
  [[nodiscard]] std::vector<KittyPlacementSnapshot> imagePlacements() const;
  void requestPaint() const;
  void requestLayout() const;
  void markLinkRowsDirty(const std::optional<CellRange>& range);
  void markLinkSnapshotRowsDirty(const LinkSnapshot& snapshot);

  Options options_;
  // Before everything that reads the atlas, so released after it.
  std::optional<TerminalAtlasHandle> atlasHandle_;
  bool inLayout_ = false;
  bool frameDirty_ = false;
  // Something other than the viewport's place changed since the last prepare.
  bool contentChanged_ = false;
  bool forceSync_ = false;
  bool atBottom_ = true;
  // While the alternate screen shows: whether the primary screen was at its bottom.
  std::optional<bool> primaryAtBottom_;
  std::uint64_t lastScrollbackRows_ = 0;
  QString preeditText_;
  LinkSnapshot linkSnapshot_;
  TerminalPaintState paintState_;
  SpriteBuffer spriteBuffer_;
  std::unique_ptr<TerminalFrameBuilder> frameBuilder_;
  TerminalPainterStack painters_;
  std::unique_ptr<KittyImages> images_;
  std::optional<vtbind::Listenable::ListenerId> terminalListener_;
  bool failureReported_ = false;
  bool allRowsChanged_ = true;
  // The cursor as last prepared, to repaint the rows it left and entered.
  struct CursorLook {
    vtbind::Cursor cursor;
    bool wide = false;
    bool blinkVisible = true;
    bool hasFocus = true;
    bool preedit = false;
    Argb color = 0;
    std::optional<AtlasEntry> glyph;
    bool operator==(const CursorLook&) const = default;
  };
  CursorLook lastCursor_;
  int paintFailures_ = 0;
  // The picture renderFrame keeps, what each of its rows shows (none for a row that has to be
  // drawn whatever comes next: the cursor's), the scrollback row at its top and the atlas it was
  // drawn from.
  QImage frame_;
  std::vector<std::optional<std::uint64_t>> frameRows_;
  std::vector<std::optional<std::uint64_t>> nextRows_;
  std::optional<std::uint64_t> frameTop_;
  const Atlas* frameAtlas_ = nullptr;
  std::uint64_t frameGeneration_ = 0;
  int drawnRows_ = 0;
};

} // namespace client::termview
