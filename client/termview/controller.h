// The one object between a terminal view and the program running in the terminal. It owns the
// terminal and its input side (key and mouse encoders, the input method client, the selection
// gesture driver); the program's output goes in through `write`, and every byte for the program
// (query replies, keys, text, pastes, mouse, focus and size reports) leaves through `onOutput`.
//
//   TerminalControllerImpl controller(TerminalConfig::sessionView());
//   controller.onOutput = [&](const QByteArray& bytes) { session.send(bytes); };
//   controller.write(chunkFromServer);          // replies reach onOutput before it returns
//   QObject::connect(&controller, &TerminalControllerImpl::changed, view, &View::update);
//
// The controller lives until it is destroyed: the terminal and its native helpers go with it.
//
// Failures of the terminal bindings are programming errors here and propagate as their
// exceptions; everything runs on the Qt thread.
#pragma once

#include <QByteArray>
#include <QMarginsF>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTransform>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "client/termview/config.h"
#include "client/termview/keyboard.h"
#include "client/termview/metrics.h"
#include "client/termview/selection_driver.h"
#include "client/termview/text_input.h"
#include "client/termview/vt.h"

namespace client::termview {

enum class KeyboardState { disabled, hidden, showing };
std::string toString(KeyboardState state);

enum class Brightness { light, dark };
// Light when the colour's relative luminance (the sRGB formula of WCAG 2) is above 0.5.
[[nodiscard]] Brightness brightnessOf(QColor background);

// The view's focus, as the controller follows it.
class FocusNode {
public:
  virtual ~FocusNode() = default;
  [[nodiscard]] virtual bool hasFocus() const = 0;
  virtual void requestFocus() = 0;
  virtual int addFocusListener(std::function<void()> listener) = 0;
  virtual void removeFocusListener(int id) = 0;
};

// The view's scroll position over the scrollback, in logical pixels.
class TerminalScrollPosition {
public:
  struct Extents {
    double pixels = 0;
    double minExtent = 0;
    double maxExtent = 0;
  };
  virtual ~TerminalScrollPosition() = default;
  // None while the view has no position or its extents are not known yet.
  [[nodiscard]] virtual std::optional<Extents> extents() const = 0;
  virtual void jumpTo(double pixels) = 0;
};

enum class KeyEventResult { handled, ignored, skipRemainingHandlers };

// A mouse report for a program that tracks the mouse; x and y in logical pixels from the grid's
// top-left corner.
struct MouseInput {
  vtbind::MouseAction action = vtbind::MouseAction::press;
  vtbind::MouseButton button = vtbind::MouseButton::left;
  double x = 0;
  double y = 0;
};

// PNG file bytes as RGBA rows, top to bottom, or none when they are not a decodable PNG.
std::optional<vtbind::DecodedImage> decodePng(std::span<const std::uint8_t> bytes);
// Registers `decodePng` with the terminal library; true only for the call that did.
bool installDefaultKittyPngDecoder();

class TerminalControllerImpl : public QObject {
  Q_OBJECT
  QML_ANONYMOUS

public:
  // What the controller takes from its surroundings; tests put in their own.
  struct Environment {
    std::shared_ptr<TextInputPlatform> textInput;
    TimerFactory timers = makeQtTimer;
    SelectionGestureDriver::Stopwatch stopwatch = SelectionGestureDriver::steadyStopwatch();
    // The modifiers held now; by default Qt's keyboard state.
    std::function<std::uint16_t()> currentMods;
    // Desktop platforms have a hardware keyboard; phones show a soft one.
    bool desktop = true;
  };

  explicit TerminalControllerImpl(const TerminalConfig& config, QObject* parent = nullptr);
  TerminalControllerImpl(const TerminalConfig& config, Environment environment,
                         QObject* parent = nullptr);
  ~TerminalControllerImpl() override;

  // Bytes for the program; unset drops them.
  std::function<void(const QByteArray&)> onOutput;

  // ---- for the session owner ----
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  [[nodiscard]] std::unique_ptr<vtbind::Formatter>
  createFormatter(vtbind::FormatterFormat format,
                  const vtbind::FormatterExtra& extra = vtbind::kDefaultFormatterExtra,
                  bool trim = false) const;

  // ---- for the view ----
  [[nodiscard]] vtbind::Terminal& terminal() { return *terminal_; }
  [[nodiscard]] TerminalInputClient& inputClient() { return *inputClient_; }
  void attach(FocusNode* focusNode, TerminalScrollPosition* scrollPosition);
  void detach(FocusNode* focusNode);
  [[nodiscard]] Brightness brightness() const { return brightness_; }
  void setBrightness(Brightness brightness);
  void updateKeyboardState();
  void requestFocus();
  [[nodiscard]] bool hasFocus() const;
  [[nodiscard]] vtbind::TerminalScreen activeScreen() const;
  // None until the program reports a working directory.
  [[nodiscard]] std::optional<std::string> pwd() const;
  [[nodiscard]] bool cursorBlinks() const;
  [[nodiscard]] KeyboardState keyboardState() const { return keyboardState_; }
  [[nodiscard]] const QString& preeditText() const { return preeditText_; }
  [[nodiscard]] vtbind::MouseTrackingMode mouseTracking() const { return mouseTracking_; }
  void handleResize(std::uint16_t cols, const CellMetrics& metrics, QMarginsF padding,
                    std::uint16_t rows, double devicePixelRatio);
  // Whole rows the scroll position moved: positive towards the newest rows.
  void handleScroll(int rows);
  void scrollToBottom();
  void paste(const QString& text);
  void clear();
  void selectAll();
  [[nodiscard]] QString selectedText() const;
  [[nodiscard]] bool hasSelection() const;
  KeyEventResult handleKeyEvent(const KeyInput& event);
  // Whether handleKeyEvent would send the key to the program or the input method, asked before a
  // window shortcut may take it; nothing is sent. A Ctrl+Shift form that encodes as its form
  // without Shift is not taken: the program could not tell it apart.
  [[nodiscard]] bool takesKey(const KeyInput& event);
  void updateTextInputGeometry(QRectF caret, QRectF composing, QSizeF size,
                               const QTransform& transform);

  // ---- for the pointer gestures (viewport cells; points in logical pixels) ----
  void handleSelectionPress(vtbind::Position cell, QPointF point,
                            const TerminalGestureSettings& settings);
  void updateSelectionDrag(vtbind::Position cell, QPointF point, bool rectangle);
  void handleSelectionRelease(vtbind::Position cell);
  void updateSelectionAutoscroll(vtbind::Position cell, QPointF point, bool rectangle);
  void cancelSelectionGesture();
  void clearSelection();
  void handleMouseEvent(const MouseInput& input);

signals:
  // Something the view shows besides the screen's contents changed.
  void changed();

private:
  void wireTerminalCallbacks();
  void applyModes();
  void applyTerminalOptions();
  [[nodiscard]] bool effectiveCursorBlinking() const;
  void emitOutput(std::string_view bytes);
  void onTerminalChanged();
  void onFocusChanged();
  void scrollToBottomOnInput();
  void onTextInput();
  [[nodiscard]] vtbind::TerminalSizeInfo handleSizeQuery();
  [[nodiscard]] std::uint16_t currentMods() const;

  void setSelection(const std::optional<vtbind::Selection>& selection, bool clearIfNull = false);
  void mutateSelection(const std::function<void()>& change);
  void ensureGridSize();
  [[nodiscard]] vtbind::Position clampViewportPoint(vtbind::Position cell) const;
  [[nodiscard]] std::optional<vtbind::GridRef> viewportRef(vtbind::Position cell);
  [[nodiscard]] vtbind::SelectionGestureGeometry selectionGestureGeometry();
  void syncScrollPositionToTerminal();

  // Text input callbacks.
  void handleTextCommitted(const QString& text);
  void handleNewline();
  void handlePreeditChanged(const QString& text);
  void handleDelete(int count);

  // Keys.
  bool emitKeyPress(vtbind::Key key, std::uint16_t mods);
  [[nodiscard]] bool hasActiveComposition() const;
  [[nodiscard]] std::string encodeKey(const KeyInput& event, vtbind::KeyAction action,
                                      const std::optional<std::string>& text);
  [[nodiscard]] bool shouldForwardCompositionKeyToTextInput() const;
  [[nodiscard]] bool shouldRouteKeyThroughTextInput(vtbind::KeyAction action,
                                                    const std::optional<std::string>& text,
                                                    const std::string& encoding,
                                                    std::uint16_t mods) const;
  bool consumeCommittedCompositionEditKey(vtbind::Key key, vtbind::KeyAction action,
                                          std::uint16_t mods);
  bool extendSelection(int logicalKey);

  TerminalConfig config_;
  Environment environment_;
  // Destroyed from the last up: the key and mouse events, the gesture driver (over a live
  // terminal), the encoders, the render state, then the terminal, which drops its callbacks first.
  std::unique_ptr<TerminalInputClient> inputClient_;
  std::unique_ptr<vtbind::Terminal> terminal_;
  std::unique_ptr<vtbind::RenderState> renderState_;
  std::unique_ptr<vtbind::MouseEncoder> mouseEncoder_;
  std::unique_ptr<vtbind::KeyEncoder> keyEncoder_;
  std::unique_ptr<SelectionGestureDriver> selectionGesture_;
  std::unique_ptr<vtbind::MouseEvent> mouseEvent_;
  std::unique_ptr<vtbind::KeyEvent> keyEvent_;
  vtbind::Listenable::ListenerId terminalListener_ = 0;

  vtbind::TerminalScreen activeScreen_ = vtbind::TerminalScreen::primary;
  vtbind::MouseTrackingMode mouseTracking_ = vtbind::MouseTrackingMode::none;
  KeyboardState keyboardState_ = KeyboardState::hidden;
  QString preeditText_;
  bool appCursorKeys_ = false;
  Brightness brightness_ = Brightness::dark;
  bool cursorBlinking_ = true;
  bool hasFocus_ = false;
  int selectionMutationDepth_ = 0;
  CellMetrics metrics_;
  double devicePixelRatio_ = 1;
  FocusNode* focusNode_ = nullptr;
  int focusListener_ = 0;
  TerminalScrollPosition* scrollPosition_ = nullptr;
  std::uint16_t cols_ = 0;
  std::uint16_t rows_ = 0;
  // The button of the press last reported to the program, so that its release is reported
  // with it, and only then.
  std::optional<vtbind::MouseButton> reportedPress_;
};

} // namespace client::termview
