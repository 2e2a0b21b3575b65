/*
 * Turns a viewport's size and cell size into a terminal grid and box, and the terminal view's
 * scroll position into a scrollbar place. The free functions hold the arithmetic and keep no
 * state; TerminalViewportState feeds them and stores their results. A changed space, pixel ratio,
 * binding, remote grid or exit leads to relayout, which recomputes the layout, starts or stops the
 * mirror bar's delay and reports the natural grid to the binding. Scrolling takes a separate path:
 * watchScroll hooks the view's window, and readScroll then runs for its frames.
 */
#include "client/screens/terminal_pane.h"

#include <algorithm>
#include <cmath>

#include <QQuickItem>
#include <QQuickWindow>

#include "client/screens/session_create.h"
#include "client/termview/metrics.h"
#include "client/termview/terminal_view.h"

namespace client::screens {

// The padding is taken off both sides and a partial cell is dropped. A space narrower than the
// padding gives 0, not a negative count: length 10 with side 8 is (10 - 16) / 8, floored to -1 and
// raised to 0.
Grid naturalGrid(QSizeF space, QSizeF cell) {
  const auto fit = [](double length, double side) {
    return side > 0
               ? std::max(0, static_cast<int>(std::floor((length - 2 * kViewportPadding) / side)))
               : 0;
  };
  return {fit(space.width(), cell.width()), fit(space.height(), cell.height())};
}

TerminalBox terminalBox(QSizeF space, QSizeF cell, std::optional<Grid> mirrored) {
  if (!mirrored) {
    return {space, 1};
  }
  const Grid held = heldGrid(*mirrored);
  const int cols = held.cols;
  const int rows = held.rows;
  // The extra half cell makes naturalGrid of this box floor back to exactly cols by rows, with
  // room for rounding error. For 100x25 at 8x16 cells the box is 820x424.
  const QSizeF size(2 * kViewportPadding + (cols + 0.5) * cell.width(),
                    2 * kViewportPadding + (rows + 0.5) * cell.height());
  double scale = 1;
  if (size.width() > 0 && size.height() > 0) {
    scale = std::min({1.0, space.width() / size.width(), space.height() / size.height()});
  }
  // A space not yet set is a default QSizeF, which is -1 by -1, so the factor can come out
  // negative before this clamp.
  return {size, std::max(scale, 0.0)};
}

// With pixels 300, extents 0 to 600 and viewport 200, the total is 800, so the size is 0.25 and
// the position 0.375. The early return gives a full thumb and also keeps the division and the
// clamp below valid.
ScrollbarPlace scrollbarPlace(double pixels, double minExtent, double maxExtent, double viewport) {
  const double range = std::max(0.0, maxExtent - minExtent);
  const double total = range + viewport;
  if (viewport <= 0 || range <= 0) {
    return {};
  }
  const double offset = std::clamp(pixels, minExtent, maxExtent) - minExtent;
  return {viewport / total, offset / total};
}

// If output grows the range from 600 to 800 at viewport 200, the thumb at the end goes from size
// 0.25 at 0.75 to size 0.2 at 0.8; both end at 1, so a hidden thumb keeps the old place. Going
// from a full thumb to a smaller one is passed on even at the end.
ScrollbarPlace givenScrollbarPlace(ScrollbarPlace given, ScrollbarPlace now, bool thumbShown) {
  // As the scrollbar reads "at the end" (a thumb within a thousandth of it).
  const auto atEnd = [](ScrollbarPlace p) { return p.position + p.size >= 0.999; };
  const auto barShows = [](ScrollbarPlace p) { return p.size < 1; };
  if (!thumbShown && atEnd(given) && atEnd(now) && barShows(given) == barShows(now)) {
    return given;
  }
  return now;
}

// The inverse of scrollbarPlace: 0.375 over 600 + 200 gives 300 again, and 1 gives 800, clamped to
// 600. The upper bound is minExtent + range because std::clamp needs ordered bounds even if
// maxExtent is below minExtent.
double scrollOffsetAt(double position, double minExtent, double maxExtent, double viewport) {
  const double range = std::max(0.0, maxExtent - minExtent);
  return std::clamp(minExtent + position * (range + std::max(0.0, viewport)), minExtent,
                    minExtent + range);
}

bool tooSmallToRead(const TerminalBox& box) {
  return box.scale <= kReadableScale;
}

QString mismatchText(Grid remote, bool tooSmall) {
  const QString text =
      QStringLiteral("Mirroring %1×%2 from another device").arg(remote.cols).arg(remote.rows);
  return tooSmall ? text + QStringLiteral(", too small to read here") : text;
}

std::optional<QString> branchOf(const QString& workspacePath, const QString& cwd) {
  if (workspacePath.isEmpty() || cwd.isEmpty() || workspacePath == cwd) {
    return std::nullopt;
  }
  QString name = pathBasename(cwd);
  if (name.isEmpty()) {
    return std::nullopt;
  }
  return name;
}

QString terminalTitle(const QString& sessionTitle) {
  return sessionTitle.isEmpty() ? QStringLiteral("Terminal") : sessionTitle;
}

termview::TerminalTheme appTerminalTheme(bool dark, QColor background, QColor text) {
  auto spec =
      kit::terminal_theme(dark ? kit::kDarkPalette : kit::kLightPalette, kit::TerminalKind::full);
  spec.background = background.rgba();
  spec.foreground = text.rgba();
  // The grid is measured at the viewport's own size.
  spec.font_size = TerminalViewportState::kFontSize;
  return chat::terminalViewTheme(spec);
}

// ---- viewport

TerminalViewportState::TerminalViewportState(QObject* parent)
    : TerminalViewportState(
          [](double ratio, double fontSize) {
            const auto m = termview::measureCellMetrics(ratio, fontSize);
            return QSizeF(m.cellWidth, m.cellHeight);
          },
          parent) {}

// The first cell is measured at ratio 1, until setDevicePixelRatio brings another. The scroll
// controller is a child of this object and is deleted with it.
TerminalViewportState::TerminalViewportState(CellMeasure measure, QObject* parent)
    : QObject(parent), measure_(std::move(measure)), scheduler_(&kit::scheduler()),
      scrollController_(new termview::TerminalScrollController(this)) {
  cell_ = measure_(ratio_, kFontSize);
}

TerminalViewportState::~TerminalViewportState() {
  if (barTimer_ != 0) {
    scheduler_->cancel(barTimer_);
  }
}

void TerminalViewportState::setBinding(TerminalSessionBinding* binding) {
  if (binding_ == binding) {
    return;
  }
  QObject::disconnect(remoteConnection_);
  QObject::disconnect(exitConnection_);
  binding_ = binding;
  if (binding_) {
    remoteConnection_ = connect(binding_, &TerminalSessionBinding::remoteGridChanged, this,
                                &TerminalViewportState::relayout);
    // An exit matters to the layout because an ended session shows no mirror bar.
    exitConnection_ = connect(binding_, &TerminalSessionBinding::exitChanged, this,
                              &TerminalViewportState::relayout);
  }
  emit bindingChanged();
  // Also reports the current grid to the new binding, which would otherwise not hear of it until
  // the next size change.
  relayout();
}

void TerminalViewportState::setAvailableWidth(double w) {
  if (w != space_.width()) {
    space_.setWidth(w);
    emit inputChanged();
    relayout();
  }
}

void TerminalViewportState::setAvailableHeight(double h) {
  if (h != space_.height()) {
    space_.setHeight(h);
    emit inputChanged();
    relayout();
  }
}

void TerminalViewportState::setDevicePixelRatio(double ratio) {
  if (ratio > 0 && ratio != ratio_) {
    ratio_ = ratio;
    cell_ = measure_(ratio_, kFontSize);
    emit inputChanged();
    relayout();
  }
}

QString TerminalViewportState::barText() const {
  return binding_ && binding_->remoteGrid() ? mismatchText(*binding_->remoteGrid(), tooSmall())
                                            : QString();
}

// The order matters: the box depends on the mismatch, and the mismatch on the natural grid.
// Without a mismatch the box is the whole space at scale 1. The report comes last, so if the
// binding emits remoteGridChanged during it, the nested run finds this one's layout and bar
// already settled.
void TerminalViewportState::relayout() {
  natural_ = naturalGrid(space_, cell_);
  const auto remote = binding_ ? binding_->remoteGrid() : std::nullopt;
  mismatch_ = remote.has_value() && *remote != natural_;
  box_ = terminalBox(space_, cell_, mismatch_ ? remote : std::nullopt);
  emit layoutChanged();
  syncBar(mismatch_ && binding_ && !binding_->ended());
  if (binding_) {
    binding_->reportNaturalGrid(natural_.cols, natural_.rows);
  }
}

// An unwanted bar goes at once, while a wanted one waits out kBarDelay. A pending timer is left
// running, so a relayout 300 ms into a mismatch does not postpone the bar past 400 ms; a mismatch
// that ends by then cancels it.
void TerminalViewportState::syncBar(bool wanted) {
  if (!wanted) {
    if (barTimer_ != 0) {
      scheduler_->cancel(std::exchange(barTimer_, 0));
    }
    setBarVisible(false);
    return;
  }
  if (barVisible_ || barTimer_ != 0) {
    return;
  }
  QPointer<TerminalViewportState> self(this);
  barTimer_ = scheduler_->schedule(kBarDelay, [self] {
    if (self) {
      // Zero means no timer is pending; clearing it here keeps syncBar and the destructor from
      // cancelling a handle that has already fired.
      self->barTimer_ = 0;
      self->setBarVisible(true);
    }
  });
}

void TerminalViewportState::setBarVisible(bool visible) {
  if (barVisible_ != visible) {
    barVisible_ = visible;
    emit barVisibleChanged();
  }
}

void TerminalViewportState::applyTheme(QQuickItem* terminalView, bool dark,
                                       const QColor& background, const QColor& text) const {
  if (auto* view = qobject_cast<termview::TerminalView*>(terminalView)) {
    view->setTheme(appTerminalTheme(dark, background, text));
  }
}

void TerminalViewportState::fit() {
  if (binding_) {
    binding_->fitToLocal();
  }
}

// An item that is not a terminal view counts as none, which ends the frame reading. The unique
// connection keeps a repeated call for the same view from running followWindow twice per window
// change.
void TerminalViewportState::watchScroll(QQuickItem* terminalView) {
  scrolled_ = qobject_cast<termview::TerminalView*>(terminalView);
  if (scrolled_ != nullptr) {
    connect(scrolled_, &QQuickItem::windowChanged, this, &TerminalViewportState::followWindow,
            Qt::UniqueConnection);
  }
  followWindow();
}

void TerminalViewportState::followWindow() {
  // A view moved to another window must stop reading on the old window's frames.
  disconnect(frameConnection_);
  if (scrolled_ != nullptr && scrolled_->window() != nullptr) {
    // The view moves its rows itself (wheel, output, keys) and lays them out for the next frame;
    // every move comes with a frame, so reading the position once each frame has been laid out
    // (back on this thread) misses none.
    frameConnection_ = connect(scrolled_->window(), &QQuickWindow::beforeSynchronizing, this,
                               &TerminalViewportState::readScroll, Qt::QueuedConnection);
  }
  readScroll();
}

void TerminalViewportState::readScroll() {
  const termview::TerminalScrollState* state = scrollController_->position();
  const ScrollbarPlace now = state != nullptr
                                 ? scrollbarPlace(state->pixels(), state->minExtent(),
                                                  state->maxExtent(), state->viewport())
                                 : ScrollbarPlace{};
  // The true place is kept even when the scrollbar is not told of it, so setScrollbarShown can
  // catch up without another read.
  rows_ = now;
  if (const ScrollbarPlace given = givenScrollbarPlace(scroll_, rows_, scrollbarShown_);
      given != scroll_) {
    scroll_ = given;
    emit scrollChanged();
  }
}

void TerminalViewportState::setScrollbarShown(bool shown) {
  if (shown == scrollbarShown_) {
    return;
  }
  scrollbarShown_ = shown;
  emit scrollbarShownChanged();
  // A hidden thumb may have been held at an old place, so it is moved to the real one as it
  // appears.
  if (shown && rows_ != scroll_) {
    scroll_ = rows_;
    emit scrollChanged();
  }
}

void TerminalViewportState::scrollTo(double position) {
  termview::TerminalScrollState* state = scrollController_->position();
  if (state == nullptr) {
    return;
  }
  state->jumpTo(
      scrollOffsetAt(position, state->minExtent(), state->maxExtent(), state->viewport()));
  // Read at once, so a dragged thumb does not wait for the next frame to learn its clamped place.
  readScroll();
}

} // namespace client::screens
#include "moc_terminal_pane.cpp"
