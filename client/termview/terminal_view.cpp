/*
 * Shows a terminal in a Qt Quick scene and passes the user's input to its controller. Changes of
 * theme, size and content lead to polish(); updatePolish then lays out the render box and renders
 * its changed rows, and updatePaintNode hands that picture to the scene graph. The box and the
 * gesture detector are there only while a controller is set, so handlers check for them first.
 * Keys pass the window's shortcuts and then the view's own before the controller gets them.
 * Scrolled distance becomes whole line steps, measured against consumedScroll_.
 */
#include "client/termview/terminal_view.h"

#include <array>
#include <cmath>
#include <map>
#include <utility>

#include <QQuickWindow>

#include "client/termview/frame_node.h"

// Qt's QML tooling generates this function in the global namespace, so it has to be declared
// outside ours.
void qml_register_types_Varo_Terminal();

namespace client::termview {

void registerTerminalQmlTypes() {
  // The initialiser of a local static runs once, so repeated calls register the types a single
  // time.
  static const bool registered = [] {
    qml_register_types_Varo_Terminal();
    return true;
  }();
  (void)registered;
}

namespace {

// Lines scrolled for one wheel notch, which Qt reports as an angle of 120.
constexpr double kWheelLines = 3;

// The theme a view shows until its owner gives one: light text on a dark background.
TerminalTheme fallbackTheme() {
  static const std::array<QColor, 16> base = {
      QColor(0x1d, 0x1f, 0x21), QColor(0xcc, 0x66, 0x66), QColor(0xb5, 0xbd, 0x68),
      QColor(0xf0, 0xc6, 0x74), QColor(0x81, 0xa2, 0xbe), QColor(0xb2, 0x94, 0xbb),
      QColor(0x8a, 0xbe, 0xb7), QColor(0xc5, 0xc8, 0xc6), QColor(0x66, 0x66, 0x66),
      QColor(0xd5, 0x4e, 0x53), QColor(0xb9, 0xca, 0x4a), QColor(0xe7, 0xc5, 0x47),
      QColor(0x7a, 0xa6, 0xda), QColor(0xc3, 0x97, 0xd8), QColor(0x70, 0xc0, 0xb1),
      QColor(0xea, 0xea, 0xea)};
  auto palette =
      ColorPalette::generated(base, QColor(0x1d, 0x1f, 0x21), QColor(0xc5, 0xc8, 0xc6), false);
  return TerminalTheme(*palette, CursorTheme::sessionView(), 13);
}

} // namespace

// The item's keyboard focus as the controller follows it.
class TerminalView::Focus final : public FocusNode {
public:
  explicit Focus(TerminalView& view) : view_(view) {}
  [[nodiscard]] bool hasFocus() const override { return view_.hasActiveFocus(); }
  void requestFocus() override { view_.forceActiveFocus(Qt::MouseFocusReason); }
  int addFocusListener(std::function<void()> listener) override {
    // Ids start at 1 and are not used again after a removal, and the map keeps the listeners in
    // the order they were added.
    listeners_[++nextId_] = std::move(listener);
    return nextId_;
  }
  void removeFocusListener(int id) override { listeners_.erase(id); }
  void changed() {
    // A listener may remove itself.
    const auto listeners = listeners_;
    // Walking the copy also means that a listener added meanwhile waits for the next change, and
    // one removed by another listener is still called this once.
    for (const auto& [id, listener] : listeners) {
      listener();
    }
  }

private:
  TerminalView& view_;
  std::map<int, std::function<void()>> listeners_;
  int nextId_ = 0;
};

TerminalView::TerminalView(QQuickItem* parent)
    : QQuickItem(parent), theme_(fallbackTheme()), focus_(std::make_unique<Focus>(*this)) {
  setFlag(ItemAcceptsInputMethod, true);
  setFlag(ItemIsFocusScope, false);
  setActiveFocusOnTab(true);
  setAcceptedMouseButtons(Qt::AllButtons);
  setAcceptHoverEvents(true);
  // Without this flag the scene graph does not call updatePaintNode for the item.
  setFlag(ItemHasContents, true);
  setCursor(Qt::IBeamCursor);
  // The box hears of the scroll first, so it has the new offset before line steps reach the
  // controller.
  scroll_.onChanged = [this] {
    if (box_) {
      box_->onScroll();
    }
    onScrollChanged();
  };
  // Moves the consumed mark along with a corrected offset, so that the correction itself is not
  // sent to the controller as line steps.
  scroll_.onCorrected = [this](double delta) { consumedScroll_ += delta; };
  ownedScroll_ = std::make_unique<TerminalScrollController>();
  ownedScroll_->attach(scroll_);
  measure();
  // Until the font file is found the decorations come from the fallback formulas; the search
  // runs once per process and never holds up the view's first frame.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Runs from the event loop, and not at all if the view is destroyed before that. When no
        // font data is found the fallback metrics stay in use.
        if (auto data = FontDataResolver::shared().resolve()) {
          fontData_ = std::move(data);
          measure();
          links_.clearInteraction();
          polish();
        }
      },
      Qt::QueuedConnection);
}

TerminalView::~TerminalView() {
  if (blinkTimer_) {
    blinkTimer_->cancel();
  }
  // The detector and the box were given the controller and its terminal, so both go before the
  // view detaches from the controller.
  gestures_.reset();
  box_.reset();
  if (controller_) {
    QObject::disconnect(controllerConnection_);
    controller_->detach(focus_.get());
  }
  QObject::disconnect(givenScrollGone_);
  // A scroll controller given from outside can outlive the view and must not keep hold of its
  // scroll position.
  scrollControllerInUse().detach(scroll_);
}

double TerminalView::devicePixelRatio() const {
  // The window the view is shown in, not the first screen's.
  return window() != nullptr ? window()->devicePixelRatio() : 1.0;
}

double drawnScale(double shownScale) {
  // In sixteenths, rounded up: a window resized by dragging would otherwise want a new atlas for
  // every size it passes.
  return std::min(1.0, std::ceil(shownScale * 16) / 16);
}

void TerminalView::setShownScale(double scale) {
  // Written as a negation so that NaN is refused along with zero and negative scales.
  if (!(scale > 0) || scale == shownScale_) {
    return;
  }
  shownScale_ = scale;
  emit shownScaleChanged();
  if (pacer_) {
    // The polish below covers a paced frame that is still waiting, and the new scale may need no
    // pacing.
    pacer_->cancel();
  }
  polish();
}

void TerminalView::setWindowShortcuts(const QStringList& sequences) {
  if (sequences == windowShortcuts_) {
    return;
  }
  windowShortcuts_ = sequences;
  // Both event() and handleKey() match against these keys, so they are rebuilt together with the
  // list.
  windowKeys_ = WindowKeys(sequences);
  emit windowShortcutsChanged();
}

void TerminalView::contentChanged() {
  // Only a picture shown at half its size or less is paced: a grid that large costs a frame of
  // many cells, and its text is too small to type into by sight, where a held echo would show.
  constexpr double kPacedScale = 0.5;
  if (shownScale_ > kPacedScale) {
    polish();
    return;
  }
  // Made at the first paced change, so a view that stays above the limit has no pacer.
  if (!pacer_) {
    pacer_ = std::make_unique<FramePacer>(
        timers_, clock_, [this] { polish(); }, frameTiming_);
  }
  pacer_->changed();
}

// Works out the cell size from the pixel ratio, the theme's font size and the font data, then
// passes it to the box and the gestures. It has to run again whenever one of those three changes,
// or pointer positions would be matched to cells of the old size.
void TerminalView::measure() {
  metrics_ = measureCellMetrics(ratio_, theme_.fontSize(), fontData_);
  if (box_) {
    box_->setMetrics(metrics_);
  }
  if (gestures_) {
    gestures_->setGrid(rows_, metrics_);
  }
}

void TerminalView::setController(TerminalControllerImpl* controller) {
  if (controller == controller_) {
    return;
  }
  // The old detector and box are tied to the old controller, so they go before controller_ is
  // replaced.
  gestures_.reset();
  box_.reset();
  if (controller_) {
    QObject::disconnect(controllerConnection_);
    QObject::disconnect(destroyedConnection_);
    controller_->detach(focus_.get());
  }
  controller_ = controller;
  // No grid is known until the new box is laid out and reports its size through handleResize.
  cols_ = rows_ = 0;
  // Scrolling done before this controller arrived counts as consumed, so it gets no line steps for
  // it.
  consumedScroll_ = scroll_.pixels();
  if (controller_) {
    controller_->setBrightness(brightnessOf(theme_.palette().background()));
    controller_->attach(focus_.get(), &scroll_);
    controllerConnection_ = QObject::connect(controller_, &TerminalControllerImpl::changed, this,
                                             [this] { onControllerChanged(); });
    // An owner may destroy the controller before the view; its terminal goes with it.
    destroyedConnection_ = QObject::connect(controller_, &QObject::destroyed, this, [this] {
      gestures_.reset();
      if (box_) {
        // The box holds a pointer to the controller's terminal, which goes with the controller, so
        // it is told to drop it before being destroyed itself.
        box_->forgetTerminal();
        box_.reset();
      }
      cols_ = rows_ = 0;
      // With the box gone this passes an empty context, so the links no longer refer to the lost
      // terminal.
      syncLinkInteraction();
    });
    rebuildBox();
    makeGestures();
    syncBlink();
  }
  links_.invalidateContent();
  syncLinkInteraction();
  // A view that already has the focus gets no further focus event, so the new controller's
  // keyboard is brought up from here.
  if (hasActiveFocus()) {
    focusGained();
  }
  emit controllerChanged();
  polish();
}

// Needs a controller. Also called to apply new settings, in which case the old detector is
// replaced along with any gesture in progress.
void TerminalView::makeGestures() {
  gestures_ = std::make_unique<TerminalGestureDetector>(*controller_, timers_, gestureSettings_);
  gestures_->setGrid(rows_, metrics_);
  gestures_->setLinks(&links_);
}

// Needs a controller: setController checks for one, and findScope goes by the box, which exists
// only with one. Focus and blink state are handed over, so the new box starts as the old one left
// off.
void TerminalView::rebuildBox() {
  // The old box gives its atlas back before the new one takes one, maybe from another cache.
  box_.reset();
  box_ = std::make_unique<TerminalRenderBox>(TerminalRenderBox::Options{
      .terminal = &controller_->terminal(),
      .theme = theme_,
      .metrics = metrics_,
      .scroll = &scroll_,
      .cache = &renderCache(),
      .onResize = [this](int cols, int rows) { handleResize(cols, rows); },
      // The frame is brought up to date before the scene graph syncs, so that only the rows
      // that changed are repainted.
      .requestPaint = [this] { polish(); },
      .requestLayout = [this] { polish(); },
      .requestContentFrame = [this] { contentChanged(); },
      .reportFailure = {},
      .hasFocus = hasActiveFocus(),
      .blinkVisible = blinkVisible_});
  box_->attach();
}

void TerminalView::setScrollController(TerminalScrollController* scrollController) {
  if (scrollController == givenScroll_) {
    return;
  }
  // Must come before givenScroll_ changes, while the old controller is still the one in use.
  scrollControllerInUse().detach(scroll_);
  QObject::disconnect(givenScrollGone_);
  givenScroll_ = scrollController;
  if (givenScroll_) {
    ownedScroll_.reset();
    // Its owner may let it go first: the view goes on with one of its own.
    givenScrollGone_ = QObject::connect(givenScroll_, &QObject::destroyed, this, [this] {
      givenScroll_ = nullptr;
      ownedScroll_ = std::make_unique<TerminalScrollController>();
      ownedScroll_->attach(scroll_);
      emit scrollControllerChanged();
    });
  } else {
    ownedScroll_ = std::make_unique<TerminalScrollController>();
  }
  auto& now = scrollControllerInUse();
  if (controller_) {
    now.setActiveScreen(controller_->activeScreen());
  }
  now.attach(scroll_);
  emit scrollControllerChanged();
}

void TerminalView::setShowKeyboard(bool showKeyboard) {
  if (showKeyboard != showKeyboard_) {
    showKeyboard_ = showKeyboard;
    emit showKeyboardChanged();
  }
}

void TerminalView::setAutofocus(bool autofocus) {
  if (autofocus != autofocus_) {
    autofocus_ = autofocus;
    emit autofocusChanged();
    takeAutofocus();
  }
}

// Takes the focus at most once in the view's life, when autofocus is on, the item is in a window
// and its QML is complete. These can come true in any order, so the setter, componentComplete and
// itemChange each try.
void TerminalView::takeAutofocus() {
  if (autofocus_ && !autofocused_ && window() != nullptr && isComponentComplete()) {
    autofocused_ = true;
    forceActiveFocus(Qt::OtherFocusReason);
  }
}

void TerminalView::findScope() {
  TerminalScope* scope = TerminalScope::of(this);
  if (scope == scope_) {
    return;
  }
  scope_ = scope;
  // The box was given a pointer to the old cache, so a change of scope needs a new box. Without
  // one there is nothing to move; rebuildBox takes the right cache later.
  if (box_) {
    rebuildBox();
    polish();
  }
}

void TerminalView::setGestureSettings(const TerminalGestureSettings& settings) {
  if (settings == gestureSettings_) {
    return;
  }
  gestureSettings_ = settings;
  if (gestures_) {
    makeGestures();
  }
}

void TerminalView::setLinkSettings(const LinkSettings& settings) {
  if (!(settings == linkSettings_)) {
    linkSettings_ = settings;
    syncLinkInteraction();
  }
}

void TerminalView::setPadding(double padding) {
  if (padding == padding_) {
    return;
  }
  padding_ = padding;
  emit paddingChanged();
  polish();
}

void TerminalView::setTheme(const TerminalTheme& theme) {
  if (theme == theme_) {
    return;
  }
  // Compared before theme_ is overwritten. A change of colours alone leaves the cell size as it is
  // and needs no measuring.
  const bool remeasure = theme.fontSize() != theme_.fontSize();
  theme_ = theme;
  if (remeasure) {
    measure();
  }
  if (controller_) {
    controller_->setBrightness(brightnessOf(theme_.palette().background()));
  }
  if (box_) {
    box_->setTheme(theme_);
  }
  syncLinkInteraction();
  polish();
}

void TerminalView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // A move without a change of size leaves the grid as it was.
  if (newGeometry.size() != oldGeometry.size()) {
    polish();
  }
}

void TerminalView::componentComplete() {
  QQuickItem::componentComplete();
  findScope();
  takeAutofocus();
}

void TerminalView::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) {
    polish();
  }
  // A new parent or window can put the view under another scope, and so on another render cache.
  if (change == ItemSceneChange || change == ItemParentHasChanged) {
    findScope();
  }
  if (change == ItemSceneChange) {
    takeAutofocus();
  }
}

// Qt calls this on the GUI thread before the scene graph syncs. The order matters: the pixel ratio
// settles the cell size, the layout uses it to settle the grid, and only then can the rows be
// rendered. Everything that calls polish() ends up here, so several changes before one frame cost
// a single pass.
void TerminalView::updatePolish() {
  if (const double ratio = devicePixelRatio(); ratio != ratio_) {
    ratio_ = ratio;
    measure();
  }
  // The background follows the item's size and the theme even when no row changed.
  update();
  if (!box_) {
    return;
  }
  // Padding is taken from both sides: a width of 800 with padding 10 leaves 780, and a view
  // narrower than its padding gets 0 rather than a negative size. A ratio of 2 shown at 0.52 is
  // drawn at 2 * 0.5625 = 1.125.
  box_->layout(
      QSizeF(std::max(0.0, width() - 2 * padding_), std::max(0.0, height() - 2 * padding_)),
      ratio_ * drawnScale(shownScale_));
  updateTextInputGeometry();
  // Compared first: a new snapshot asks for another polish.
  if (const auto& links = links_.snapshot(); !(links == box_->linkSnapshot())) {
    box_->setLinkSnapshot(links);
  }
  if (const auto rows = box_->renderFrame()) {
    // Turns the changed rows into picture pixels, rounded outwards so that no partly covered pixel
    // is missed. With 26.25 pixels to a row, the span from 2 to 3 is 52.5 to 78.75 and becomes 52
    // to 79.
    const double rowPixels = metrics_.cellHeight * box_->frame().devicePixelRatio();
    const auto first = static_cast<int>(std::floor(rows->first * rowPixels));
    const auto last = static_cast<int>(std::ceil(rows->second * rowPixels));
    // A span that updatePaintNode has not taken yet is widened, not replaced, or its rows would
    // stay out of date on screen.
    changedPixels_ = changedPixels_ ? std::pair{std::min(changedPixels_->first, first),
                                                std::max(changedPixels_->second, last)}
                                    : std::pair{first, last};
  }
}

// The box calls this with its new grid size. The controller, the gestures and the links each work
// with that size, so all of them are told before gridChanged goes out.
void TerminalView::handleResize(int cols, int rows) {
  cols_ = cols;
  rows_ = rows;
  if (controller_) {
    controller_->handleResize(static_cast<std::uint16_t>(cols), metrics_, {},
                              static_cast<std::uint16_t>(rows), ratio_);
  }
  if (gestures_) {
    gestures_->setGrid(rows_, metrics_);
  }
  syncLinkInteraction();
  emit gridChanged();
}

// With a threaded render loop Qt calls this on the render thread while the GUI thread is blocked,
// which is why it may read the view's fields without a lock. The node from the previous frame is
// used again, and the scene graph owns it.
QSGNode* TerminalView::updatePaintNode(QSGNode* old, UpdatePaintNodeData* /*data*/) {
  auto* node = old != nullptr ? static_cast<TerminalFrameNode*>(old) : new TerminalFrameNode;
  TerminalFrameNode::Frame frame{.item = boundingRect(),
                                 .background = theme_.palette().background(),
                                 .at = QPointF(padding_, padding_),
                                 .changed = std::exchange(changedPixels_, std::nullopt),
                                 .smooth = shownScale_ < 1};
  if (box_) {
    frame.picture = box_->frame();
    // A band holds whole rows and is at least kLeastBandPixels tall: a picture shown scaled
    // down has rows a few pixels high, and a texture and a draw of its own for each of those
    // cost the render thread more than uploading a few unchanged rows beside a changed one.
    constexpr int kLeastBandPixels = 16;
    // At least 1, since the band height below divides by it.
    const int rowPixels = std::max(
        1, static_cast<int>(std::ceil(metrics_.cellHeight * frame.picture.devicePixelRatio())));
    // Rounds up to whole rows: rows of 5 pixels give 5 * (20 / 5) = 20, while rows of 17 give 17 *
    // (32 / 17) = 17, a single row.
    frame.bandPixels = rowPixels * ((kLeastBandPixels + rowPixels - 1) / rowPixels);
  }
  node->sync(*window(), frame);
  return node;
}

void TerminalView::onScrollChanged() {
  syncBlink();
  const double cellHeight = metrics_.cellHeight;
  if (!controller_ || cellHeight <= 0) {
    return;
  }
  if (scrollControllerInUse().positionCount() > 1) {
    qWarning("TerminalView: a scroll controller serves one view; no line steps while it serves "
             "more");
    return;
  }
  // Truncating towards zero treats both directions alike and keeps the rest for later. With cells
  // 18 pixels high, 45 pixels make 2 steps and leave 9; -45 make -2 and leave -9.
  const auto steps =
      static_cast<int>(std::trunc((scroll_.pixels() - consumedScroll_) / cellHeight));
  if (steps == 0) {
    return;
  }
  // Counted before the controller is called, so a scroll change made during that call does not
  // send the same steps again.
  consumedScroll_ += steps * cellHeight;
  controller_->handleScroll(steps);
  links_.invalidateContent();
  syncLinkInteraction();
  updateTextInputGeometry();
}

void TerminalView::onControllerChanged() {
  if (!controller_ || !box_) {
    return;
  }
  // Output may have changed the text that links were found in, so the old results are dropped
  // before the context is passed on again.
  links_.invalidateContent();
  syncLinkInteraction();
  scrollControllerInUse().setActiveScreen(controller_->activeScreen());
  box_->setPreeditText(controller_->preeditText());
  updateTextInputGeometry();
  syncBlink();
  updatePointerShape();
  update();
}

// Each call starts the interval over and shows the cursor at once, so it stays lit while keys or
// output keep coming. A controller whose cursor does not blink gets no timer, and the cursor is
// left visible.
void TerminalView::syncBlink() {
  if (blinkTimer_) {
    blinkTimer_->cancel();
    blinkTimer_.reset();
  }
  if (controller_ && controller_->cursorBlinks()) {
    blinkTimer_ = timers_();
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [this, weak = std::weak_ptr(tick)] {
      blinkVisible_ = !blinkVisible_;
      if (box_) {
        box_->setBlinkVisible(blinkVisible_);
      }
      if (auto next = weak.lock(); next && blinkTimer_) {
        blinkTimer_->start(theme_.cursor().blinkInterval, *next);
      }
    };
    blinkTimer_->start(theme_.cursor().blinkInterval, [tick] { (*tick)(); });
  }
  if (!blinkVisible_) {
    blinkVisible_ = true;
    if (box_) {
      box_->setBlinkVisible(true);
    }
  }
}

// Gives the links what they now work on: terminal, grid size, working directory, settings and idle
// style. Call it after a change to any of these. Without a controller or a box the context stays
// empty.
void TerminalView::syncLinkInteraction() {
  std::optional<LinkContext> context;
  if (controller_ && box_) {
    // An empty directory is passed on as none at all.
    const auto pwd = controller_->pwd();
    context = LinkContext{.terminal = &controller_->terminal(),
                          .rows = rows_,
                          .cols = cols_,
                          .cwd = pwd && !pwd->empty() ? std::optional(QString::fromStdString(*pwd))
                                                      : std::nullopt};
  }
  links_.update(std::move(context), linkSettings_, theme_.hyperlinks().idle);
}

// Expects hoveredLink_ to hold the new value already; `before` is the one it replaced. An
// unchanged link costs no repaint.
void TerminalView::syncHoveredLink(const std::optional<CellRange>& before) {
  if (hoveredLink_ != before) {
    updatePointerShape();
    polish();
  }
}

// The first case that fits wins: a pointer hidden by typing, then a link under it, then the text
// beam. The arrow is left for programs that track the mouse themselves.
void TerminalView::updatePointerShape() {
  if (pointerHidden_) {
    setCursor(Qt::BlankCursor);
  } else if (hoveredLink_) {
    setCursor(Qt::PointingHandCursor);
  } else if (!controller_ || controller_->mouseTracking() == vtbind::MouseTrackingMode::none) {
    setCursor(Qt::IBeamCursor);
  } else {
    setCursor(Qt::ArrowCursor);
  }
}

void TerminalView::updateTextInputGeometry() {
  if (!controller_ || !box_ || rows_ == 0) {
    return;
  }
  // The box gives the caret relative to the grid, so the padding is added to place it within the
  // item.
  const QRectF caret = box_->textInputCaretRect().translated(padding_, padding_);
  controller_->updateTextInputGeometry(caret, caret, size(), QTransform());
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
  case Qt::ImEnabled:
    // Without a controller there is nowhere to send composed text, so input methods are turned
    // off.
    return controller_ != nullptr;
  case Qt::ImCursorRectangle:
  case Qt::ImAnchorRectangle:
    if (box_) {
      return box_->textInputCaretRect().translated(padding_, padding_);
    }
    return QRectF();
  case Qt::ImHints:
    // Predicted words or automatic capitals would alter commands as they are typed.
    return int(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  default:
    return QQuickItem::inputMethodQuery(query);
  }
}

// Serves both presses and releases. An ignored event goes on to the parent item, so the key is
// accepted only when a shortcut or the controller took it.
void TerminalView::handleKey(QKeyEvent* event) {
  if (!controller_) {
    event->ignore();
    return;
  }
  const KeyInput key = keyInputFromQt(*event);
  // A window shortcut that did not run (none took it, or it is off here) is no key of the
  // program's either.
  if (windowKeys_.matches(key)) {
    event->ignore();
    return;
  }
  // Shortcuts act on a press or a repeat; a release skips them and goes to the controller.
  if (key.type != KeyInput::Type::up && shortcuts_.handle(key, *controller_, clipboard_)) {
    event->accept();
    return;
  }
  updateTextInputGeometry();
  const auto result = controller_->handleKeyEvent(key);
  if (result == KeyEventResult::ignored) {
    event->ignore();
  } else {
    event->accept();
    updateTextInputGeometry();
    syncBlink();
    // The pointer stays hidden until it next moves over the view, where hoverMoveEvent brings it
    // back.
    if (mouseAutoHide_ == MouseAutoHide::onInput && !pointerHidden_) {
      pointerHidden_ = true;
      updatePointerShape();
    }
  }
  // The key may have changed what lies under a resting pointer.
  const auto before = std::exchange(hoveredLink_, links_.refreshHover(metrics_));
  syncHoveredLink(before);
}

bool TerminalView::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    // Every key the program would get is the program's, but for the window's own shortcuts: no
    // other window shortcut takes it first.
    auto* keyEvent = static_cast<QKeyEvent*>(event);
    // Qt sends this event before it tries shortcuts, and accepting it makes the key arrive as an
    // ordinary press. With no controller nothing is claimed, and shortcuts run as usual.
    if (controller_) {
      const KeyInput key = keyInputFromQt(*keyEvent);
      if (!windowKeys_.matches(key) &&
          (shortcuts_.takes(key, *controller_) || controller_->takesKey(key))) {
        keyEvent->accept();
        return true;
      }
    }
  }
  return QQuickItem::event(event);
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
  handleKey(event);
}
void TerminalView::keyReleaseEvent(QKeyEvent* event) {
  handleKey(event);
}

void TerminalView::inputMethodEvent(QInputMethodEvent* event) {
  if (!controller_) {
    event->ignore();
    return;
  }
  controller_->inputClient().handleInputMethodEvent(*event);
  event->accept();
}

void TerminalView::focusInEvent(QFocusEvent* event) {
  QQuickItem::focusInEvent(event);
  focus_->changed();
  if (box_) {
    box_->setFocus(true);
  }
  focusGained();
}

// Reached both from a focus event and from setController, as either the focus or the controller
// may come first.
void TerminalView::focusGained() {
  if (showKeyboard_ && controller_ && controller_->keyboardState() != KeyboardState::disabled) {
    controller_->updateKeyboardState();
    updateTextInputGeometry();
  }
}

void TerminalView::focusOutEvent(QFocusEvent* event) {
  QQuickItem::focusOutEvent(event);
  focus_->changed();
  if (box_) {
    box_->setFocus(false);
  }
}

// Turns a position in the item into one in the grid: with padding 10, (25, 14) becomes (15, 4). A
// point inside the left or top padding comes out negative.
QPointF TerminalView::gridPoint(QPointF itemPoint) const {
  return itemPoint - QPointF(padding_, padding_);
}

void TerminalView::mousePressEvent(QMouseEvent* event) {
  if (!gestures_) {
    // Lets an item below the view have the press.
    event->ignore();
    return;
  }
  // Qt also delivers touches as mouse events, so the device tells the two apart.
  const bool touch = event->pointingDevice() != nullptr &&
                     event->pointingDevice()->type() == QInputDevice::DeviceType::TouchScreen;
  gestures_->pointerDown(gridPoint(event->position()), event->button(),
                         modsFromQt(event->modifiers()), touch);
  event->accept();
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
  if (gestures_) {
    gestures_->pointerMove(gridPoint(event->position()), event->buttons(),
                           modsFromQt(event->modifiers()));
  }
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
  if (gestures_) {
    gestures_->pointerUp(gridPoint(event->position()), event->button(),
                         modsFromQt(event->modifiers()));
  }
}

void TerminalView::mouseUngrabEvent() {
  if (gestures_) {
    // When another item takes the grab, no release follows here, so the gesture has to be ended
    // now.
    gestures_->pointerCancel();
  }
}

void TerminalView::hoverMoveEvent(QHoverEvent* event) {
  QQuickItem::hoverMoveEvent(event);
  if (pointerHidden_) {
    pointerHidden_ = false;
  }
  hoveredLink_ = links_.handleHover(gridPoint(event->position()), metrics_);
  // Set without comparing links, since the pointer may have been hidden while the link stayed the
  // same.
  updatePointerShape();
}

void TerminalView::hoverLeaveEvent(QHoverEvent* event) {
  QQuickItem::hoverLeaveEvent(event);
  links_.cancelHover();
  // Clears the link and passes the old one on, so the pointer shape and picture change only if
  // there was one.
  syncHoveredLink(std::exchange(hoveredLink_, std::nullopt));
}

void TerminalView::wheelEvent(QWheelEvent* event) {
  if (!controller_ || metrics_.cellHeight <= 0) {
    event->ignore();
    return;
  }
  double pixels = 0;
  // Touchpads that report exact pixels are followed as they are; other devices go by angle.
  if (!event->pixelDelta().isNull()) {
    pixels = event->pixelDelta().y();
  } else {
    // One notch is an angle of 120, so with cells 18 pixels high it moves 1 * 3 * 18 = 54 pixels,
    // taking an offset of 200 to 146. Smaller angles give a fraction of that, which
    // onScrollChanged gathers into whole lines.
    pixels = event->angleDelta().y() / 120.0 * kWheelLines * metrics_.cellHeight;
  }
  // Wheel up (positive) shows older rows: the offset towards the top shrinks.
  scroll_.jumpTo(scroll_.pixels() - pixels);
  event->accept();
}

} // namespace client::termview
#include "moc_terminal_view.cpp"
