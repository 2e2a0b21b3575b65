// The terminal view item (QML: `import Varo.Terminal`, `TerminalView { controller: c }`): shows
// the terminal of one controller, sizes its grid from the item's size, routes keys, input-method
// text, pointer and wheel to the controller, blinks the cursor and picks the pointer's shape.
//
//   TerminalView* view = ...;                 // from QML, or new TerminalView(parentItem)
//   view->setTheme(theme);                     // C++ only: QML keeps the default theme
//   view->setController(&controller);          // the owner keeps the controller alive
//
// Why a picture and not a node per glyph: a frame is a few thousand tinted glyph masks,
// rectangles and shaped runs. Blended straight into an ARGB32-premultiplied picture that the
// render box keeps, a changed row repaints only its band (about 0.06 ms at ratio 1, 0.12 ms at
// ratio 2 in bench/termview_frame on a loaded 8-core machine) and a scroll moves the rows drawn
// and paints the new ones; the scene graph shows that picture in bands of rows whose textures
// read its pixels, and uploads only the bands that changed. The same code draws on the
// offscreen, Mesa and GPU back-ends; tinting on the GPU would need a shader, which headless runs
// render blank. The scroll position is the view's own (wheel-driven, no
// Flickable), so that the scrollback and the alternate screen decide its range.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "client/termview/fonts.h"
#include "client/termview/frame_pacer.h"
#include "client/termview/gestures.h"
#include "client/termview/link_detection.h"
#include "client/termview/render_box.h"
#include "client/termview/scroll_controller.h"
#include "client/termview/shortcuts.h"
#include "client/termview/terminal_scope.h"

namespace client::termview {

// The share of the window's pixels a view shown at `shownScale` draws its picture at.
[[nodiscard]] double drawnScale(double shownScale);

// Registers the QML module Varo.Terminal; once per process, before QML imports it.
void registerTerminalQmlTypes();

// When the mouse pointer hides over the view: `onInput` hides it after a key the controller
// handled, until the mouse next moves.
enum class MouseAutoHide { never, onInput };

class TerminalView : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(client::termview::TerminalControllerImpl* controller READ controller WRITE
                 setController NOTIFY controllerChanged)
  Q_PROPERTY(double padding READ padding WRITE setPadding NOTIFY paddingChanged)
  // None: the view makes and owns one.
  Q_PROPERTY(client::termview::TerminalScrollController* scrollController READ scrollController
                 WRITE setScrollController NOTIFY scrollControllerChanged)
  // Gaining focus brings up the text input (an embedded, read-only output says false).
  Q_PROPERTY(bool showKeyboard READ showKeyboard WRITE setShowKeyboard NOTIFY showKeyboardChanged)
  // Takes the focus when first shown.
  Q_PROPERTY(bool autofocus READ autofocus WRITE setAutofocus NOTIFY autofocusChanged)
  Q_PROPERTY(int columns READ columns NOTIFY gridChanged)
  Q_PROPERTY(int rows READ rows NOTIFY gridChanged)
  // The scale the view is shown at by the items around it. Below 1 the picture is drawn at that
  // share of the window's pixels: a large grid shown small costs the pixels it shows, not the
  // pixels of its own size. The grid is measured at the window's pixels all the same.
  Q_PROPERTY(double shownScale READ shownScale WRITE setShownScale NOTIFY shownScaleChanged)
  // The window's shortcuts ("Ctrl+Shift+N", ...): whatever keys the program asks for, those stay
  // the window's, and the program never gets them.
  Q_PROPERTY(QStringList windowShortcuts READ windowShortcuts WRITE setWindowShortcuts NOTIFY
                 windowShortcutsChanged)

public:
  explicit TerminalView(QQuickItem* parent = nullptr);
  ~TerminalView() override;

  [[nodiscard]] TerminalControllerImpl* controller() const { return controller_; }
  void setController(TerminalControllerImpl* controller);
  [[nodiscard]] double padding() const { return padding_; }
  void setPadding(double padding);
  [[nodiscard]] TerminalScrollController* scrollController() const { return givenScroll_; }
  void setScrollController(TerminalScrollController* scrollController);
  [[nodiscard]] bool showKeyboard() const { return showKeyboard_; }
  void setShowKeyboard(bool showKeyboard);
  [[nodiscard]] bool autofocus() const { return autofocus_; }
  void setAutofocus(bool autofocus);
  [[nodiscard]] int columns() const { return cols_; }
  [[nodiscard]] int rows() const { return rows_; }
  [[nodiscard]] double shownScale() const { return shownScale_; }
  void setShownScale(double scale);
  [[nodiscard]] const QStringList& windowShortcuts() const { return windowShortcuts_; }
  void setWindowShortcuts(const QStringList& sequences);

  void setTheme(const TerminalTheme& theme);
  [[nodiscard]] const TerminalTheme& theme() const { return theme_; }
  // C++ only: QML keeps the defaults (onInput, the standard gestures and links).
  void setMouseAutoHide(MouseAutoHide mouseAutoHide) { mouseAutoHide_ = mouseAutoHide; }
  void setGestureSettings(const TerminalGestureSettings& settings);
  void setLinkSettings(const LinkSettings& settings);
  // The blink timer; tests put in virtual time before the controller is set.
  // The clock is the one the timers keep.
  void setTimers(TimerFactory timers, FramePacer::Clock clock = FramePacer::steadyNow) {
    timers_ = std::move(timers);
    clock_ = std::move(clock);
    pacer_.reset();
  }
  // Whether output shown scaled down waits for its frame.
  [[nodiscard]] bool holdingFrame() const { return pacer_ && pacer_->holding(); }
  // How the frames of a view shown scaled down are held while its output streams in.
  void setFrameTiming(FramePacer::Timing timing) {
    frameTiming_ = timing;
    pacer_.reset();
  }
  void setClipboard(Clipboard clipboard) { clipboard_ = std::move(clipboard); }

  [[nodiscard]] const TerminalRenderBox* renderBox() const { return box_.get(); }
  [[nodiscard]] const TerminalScrollState& scrollState() const { return scroll_; }
  [[nodiscard]] const CellMetrics& metrics() const { return metrics_; }
  [[nodiscard]] bool blinkVisible() const { return blinkVisible_; }
  [[nodiscard]] const LinkInteraction& links() const { return links_; }
  // The enclosing scope's cache, or the view's own.
  [[nodiscard]] TerminalRenderCache& renderCache() {
    return scope_ ? scope_->renderCache() : ownCache_;
  }

  [[nodiscard]] QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

signals:
  void controllerChanged();
  void paddingChanged();
  void scrollControllerChanged();
  void showKeyboardChanged();
  void autofocusChanged();
  void gridChanged();
  void shownScaleChanged();
  void windowShortcutsChanged();

protected:
  bool event(QEvent* event) override;
  void componentComplete() override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void updatePolish() override;
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;
  void hoverMoveEvent(QHoverEvent* event) override;
  void hoverLeaveEvent(QHoverEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

private:
  class Focus;

  void rebuildBox();
  void makeGestures();
  void findScope();
  void takeAutofocus();
  [[nodiscard]] TerminalScrollController& scrollControllerInUse() {
    return givenScroll_ ? *givenScroll_ : *ownedScroll_;
  }
  void measure();
  [[nodiscard]] double devicePixelRatio() const;
  void handleResize(int cols, int rows);
  void contentChanged();
  void onScrollChanged();
  void onControllerChanged();
  void syncBlink();
  void updatePointerShape();
  void syncLinkInteraction();
  void syncHoveredLink(const std::optional<CellRange>& before);
  void updateTextInputGeometry();
  void handleKey(QKeyEvent* event);
  void focusGained();
  [[nodiscard]] QPointF gridPoint(QPointF itemPoint) const;

  QPointer<TerminalControllerImpl> controller_;
  TerminalTheme theme_;
  std::optional<QByteArray> fontData_;
  CellMetrics metrics_;
  double padding_ = 0;
  double ratio_ = 1;
  double shownScale_ = 1;
  TerminalRenderCache ownCache_;
  QPointer<TerminalScope> scope_;
  TerminalScrollState scroll_;
  std::unique_ptr<TerminalScrollController> ownedScroll_;
  QPointer<TerminalScrollController> givenScroll_;
  QMetaObject::Connection givenScrollGone_;
  bool showKeyboard_ = true;
  bool autofocus_ = false;
  bool autofocused_ = false;
  MouseAutoHide mouseAutoHide_ = MouseAutoHide::onInput;
  TerminalGestureSettings gestureSettings_;
  LinkSettings linkSettings_ = LinkSettings::standard();
  std::unique_ptr<Focus> focus_;
  std::unique_ptr<TerminalRenderBox> box_;
  std::unique_ptr<TerminalGestureDetector> gestures_;
  TimerFactory timers_ = makeQtTimer;
  std::unique_ptr<OneShotTimer> blinkTimer_;
  FramePacer::Clock clock_ = FramePacer::steadyNow;
  FramePacer::Timing frameTiming_;
  // Made with the timers on first use.
  std::unique_ptr<FramePacer> pacer_;
  Clipboard clipboard_ = Clipboard::system();
  TerminalShortcuts shortcuts_ = TerminalShortcuts::defaults();
  QStringList windowShortcuts_;
  WindowKeys windowKeys_;
  // Activation is closed in this application: no link is ever hovered or pressed.
  LinkInteraction links_{linkSettings_};
  std::optional<CellRange> hoveredLink_;
  QMetaObject::Connection controllerConnection_;
  QMetaObject::Connection destroyedConnection_;
  int cols_ = 0;
  int rows_ = 0;
  double consumedScroll_ = 0;
  // The picture's device rows drawn since the scene graph last took them.
  std::optional<std::pair<int, int>> changedPixels_;
  bool pointerHidden_ = false;
  bool blinkVisible_ = true;
};

// The controller as QML sees it, so that the views handing one to a TerminalView are checked: it
// is made in C++ and handed over, never made in QML.
struct TerminalControllerForeign {
  Q_GADGET
  QML_FOREIGN(client::termview::TerminalControllerImpl)
  QML_NAMED_ELEMENT(TerminalController)
  QML_UNCREATABLE("made in C++ and handed to a view")
};

} // namespace client::termview
