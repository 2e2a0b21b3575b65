/*
 * Drives one terminal on behalf of its view. Program output enters through write, while replies,
 * keys, mouse events, pasted text and focus reports leave as bytes through emitOutput. The key and
 * mouse encoders are synced with the terminal before they encode, so the bytes follow the modes
 * the program has set. A terminal listener compares the cached tracking mode, screen, cursor-key
 * mode and blinking with the terminal and emits changed() when one differs. attach lends the
 * controller a focus node and a scroll position, which it does not own, and detach gives them
 * back. Selection edits made here pass through setSelection, which drops those that change
 * nothing.
 */
#include "client/termview/controller.h"

#include <QGuiApplication>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace client::termview {
namespace {

using vtbind::Key;
using vtbind::KeyAction;

// Arrow keys have two forms, ESC [ normally and ESC O in application cursor-key mode; handleScroll
// chooses between them by appCursorKeys_.
constexpr std::string_view kCursorUp = "\x1b[A";
constexpr std::string_view kCursorDown = "\x1b[B";
constexpr std::string_view kAppCursorUp = "\x1bOA";
constexpr std::string_view kAppCursorDown = "\x1bOB";
constexpr std::string_view kCrBytes = "\r";
constexpr std::string_view kFormFeedBytes = "\x0c";
constexpr std::string_view kClearScrollback = "\x1b[3J";

constexpr std::uint16_t kModeAppCursorKeys = 1;
constexpr std::uint16_t kModeCursorBlinking = 12;
constexpr std::uint16_t kModeFocusReports = 1004;
constexpr std::uint16_t kModeBracketedPaste = 2004;
constexpr std::uint16_t kModeInBandSizeReports = 2048;

// Halves away from zero, in whole device pixels.
std::uint32_t devicePixels(double logical, double ratio) {
  // A negative length is raised to 0 before the cast, since converting a negative double to an
  // unsigned type is undefined. A length of 7 at ratio 1.5 is 10.5 and gives 11.
  return static_cast<std::uint32_t>(std::max(0.0, std::round(logical * ratio)));
}

KeyboardAppearance appearanceOf(Brightness brightness) {
  return brightness == Brightness::light ? KeyboardAppearance::light : KeyboardAppearance::dark;
}

// The named keys count even when the event carries no text, because during a composition they can
// edit or end it.
bool isTextKey(const KeyInput& event) {
  return !event.text.isEmpty() || event.logicalKey == Qt::Key_Return ||
         event.logicalKey == Qt::Key_Enter || event.logicalKey == Qt::Key_Backspace ||
         event.logicalKey == Qt::Key_Delete || event.logicalKey == Qt::Key_Escape;
}

// The key's text as the encoder takes it: none for control characters and function keys.
std::optional<std::string> keyText(const KeyInput& event) {
  const std::string utf8 = event.text.toStdString();
  const auto filtered = vtbind::keyEventText(
      event.text.isEmpty() ? std::nullopt : std::optional<std::string_view>(utf8));
  // The filtered text may be a view into utf8, so it is copied into a string of its own before
  // utf8 goes out of scope.
  return filtered ? std::optional<std::string>(*filtered) : std::nullopt;
}

std::optional<KeyAction> actionOf(KeyInput::Type type) {
  switch (type) {
  case KeyInput::Type::down:
    return KeyAction::press;
  case KeyInput::Type::up:
    return KeyAction::release;
  case KeyInput::Type::repeat:
    return KeyAction::repeat;
  }
  return std::nullopt;
}

} // namespace

std::string toString(KeyboardState state) {
  switch (state) {
  case KeyboardState::disabled:
    return "KeyboardState.disabled";
  case KeyboardState::hidden:
    return "KeyboardState.hidden";
  case KeyboardState::showing:
    return "KeyboardState.showing";
  }
  return "KeyboardState.hidden";
}

std::optional<vtbind::DecodedImage> decodePng(std::span<const std::uint8_t> bytes) {
  QImage image;
  if (!image.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "PNG")) {
    return std::nullopt;
  }
  // From here a pixel is four bytes in the order red, green, blue, alpha, which rowBytes and the
  // copy below rely on.
  image.convertTo(QImage::Format_RGBA8888);
  vtbind::DecodedImage decoded;
  decoded.width = static_cast<std::uint32_t>(image.width());
  decoded.height = static_cast<std::uint32_t>(image.height());
  const std::size_t rowBytes = std::size_t(decoded.width) * 4;
  decoded.pixels.resize(rowBytes * decoded.height);
  // Copying line by line packs the rows without gaps whatever the image's own stride. An image of
  // 3 by 2 pixels has 12 bytes a row, 24 in total, and its second row starts at byte 12.
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    std::copy(row, row + rowBytes, decoded.pixels.begin() + std::ptrdiff_t(rowBytes * y));
  }
  return decoded;
}

// The flag is shared by the whole process: the first controller installs the decoder, and later
// ones get false and leave in place whatever decoder is set by then.
bool installDefaultKittyPngDecoder() {
  static bool installed = false;
  if (installed) {
    return false;
  }
  vtbind::setPngDecoder(decodePng);
  installed = true;
  return true;
}

TerminalControllerImpl::TerminalControllerImpl(const TerminalConfig& config, QObject* parent)
    : TerminalControllerImpl(config, Environment{}, parent) {}

TerminalControllerImpl::TerminalControllerImpl(const TerminalConfig& config,
                                               Environment environment, QObject* parent)
    : QObject(parent), config_(config), environment_(std::move(environment)) {
  // Gaps in the environment are filled before the parts that use it are built: the input client
  // below is handed textInput straight away.
  if (!environment_.textInput) {
    environment_.textInput = makeQtTextInputPlatform();
  }
  if (!environment_.currentMods) {
    environment_.currentMods = [] { return modsFromQt(QGuiApplication::queryKeyboardModifiers()); };
  }
  renderState_ = std::make_unique<vtbind::RenderState>();
  keyEncoder_ = std::make_unique<vtbind::KeyEncoder>();
  mouseEncoder_ = std::make_unique<vtbind::MouseEncoder>();
  keyEvent_ = std::make_unique<vtbind::KeyEvent>();
  mouseEvent_ = std::make_unique<vtbind::MouseEvent>();
  inputClient_ = std::make_unique<TerminalInputClient>(environment_.textInput, environment_.timers);
  terminal_ =
      std::make_unique<vtbind::Terminal>(config_.cols, config_.rows, config_.scrollbackLimit);
  // The gesture driver is built on the terminal, so the terminal has to exist first.
  selectionGesture_ = std::make_unique<SelectionGestureDriver>(*terminal_, environment_.stopwatch);
  installDefaultKittyPngDecoder();
  inputClient_->onTextCommitted = [this](const QString& text) { handleTextCommitted(text); };
  inputClient_->onDelete = [this](int count) { handleDelete(count); };
  inputClient_->onPreeditChanged = [this](const QString& text) { handlePreeditChanged(text); };
  inputClient_->onNewline = [this] { handleNewline(); };
  wireTerminalCallbacks();
  applyModes();
  applyTerminalOptions();
  // The listener comes last, so the modes and options set above do not run onTerminalChanged while
  // the controller is still being built.
  terminalListener_ = terminal_->addListener([this] { onTerminalChanged(); });
}

TerminalControllerImpl::~TerminalControllerImpl() {
  terminal_->removeListener(terminalListener_);
  // The focus node is not owned and its listener captures this controller, so it has to be removed
  // before the controller goes away. Passing focusNode_ itself satisfies the identity check in
  // detach.
  if (focusNode_ != nullptr) {
    detach(focusNode_);
  }
}

void TerminalControllerImpl::wireTerminalCallbacks() {
  terminal_->onWritePty([this](vtbind::Bytes bytes) {
    emitOutput(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  });
  terminal_->onBell([] {});
  terminal_->onTitleChanged([] {});
  terminal_->onPwdChanged([this] { emit changed(); });
  // Brightness is read when the program asks, so setBrightness has no need to tell the terminal.
  terminal_->onColorScheme([this] {
    return brightness_ == Brightness::light ? vtbind::ColorScheme::light
                                            : vtbind::ColorScheme::dark;
  });
  terminal_->onSize([this] { return handleSizeQuery(); });
  terminal_->onDeviceAttributes([this] { return config_.deviceAttributes; });
  if (config_.enquiryResponse.empty()) {
    terminal_->onEnquiry({});
  } else {
    terminal_->onEnquiry([this] {
      return vtbind::Bytes(config_.enquiryResponse.begin(), config_.enquiryResponse.end());
    });
  }
}

void TerminalControllerImpl::applyModes() {
  // Modes are set in the configured order, so a number listed twice ends with its last value. This
  // runs at construction and again on each return to the primary screen.
  for (const auto& [mode, value] : config_.modes) {
    terminal_->modeSet(mode, value);
  }
}

void TerminalControllerImpl::applyTerminalOptions() {
  terminal_->kittyImageStorageLimit(config_.kittyImageStorageLimit);
  terminal_->setApcBufferLimit(config_.apcBufferLimit);
  terminal_->setGlyphProtocol(config_.glyphProtocol);
  terminal_->defaultCursorShape(config_.cursorShape);
  if (config_.cursorBlink) {
    terminal_->defaultCursorBlink(config_.cursorBlink);
  }
  // Must follow applyModes: without a configured cursorBlink the value comes from mode 12, which
  // the configured modes may just have set.
  cursorBlinking_ = effectiveCursorBlinking();
}

bool TerminalControllerImpl::effectiveCursorBlinking() const {
  // A configured value wins over whatever the program does with mode 12; an absent one leaves the
  // choice to the program.
  return config_.cursorBlink ? *config_.cursorBlink : terminal_->modeGet(kModeCursorBlinking);
}

std::uint16_t TerminalControllerImpl::currentMods() const {
  return environment_.currentMods();
}

void TerminalControllerImpl::emitOutput(std::string_view bytes) {
  // Encoders return nothing for events the program should not hear of, so empty output stops here.
  // QByteArray copies the bytes, and callers may therefore pass views of strings that end with
  // their own call.
  if (onOutput && !bytes.empty()) {
    onOutput(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  }
}

void TerminalControllerImpl::write(std::span<const std::uint8_t> bytes) {
  terminal_->write(bytes);
}

void TerminalControllerImpl::write(std::string_view bytes) {
  terminal_->write(bytes);
}

std::unique_ptr<vtbind::Formatter>
TerminalControllerImpl::createFormatter(vtbind::FormatterFormat format,
                                        const vtbind::FormatterExtra& extra, bool trim) const {
  return std::make_unique<vtbind::Formatter>(*terminal_, format, extra, trim);
}

// Brings the cached states up to date one by one and collects the differences, so several changes
// at once still emit changed() a single time.
void TerminalControllerImpl::onTerminalChanged() {
  bool changedNow = false;
  const auto tracking = terminal_->mouseTracking();
  if (tracking != mouseTracking_) {
    mouseTracking_ = tracking;
    changedNow = true;
  }
  const auto screen = terminal_->activeScreen();
  if (screen != activeScreen_) {
    // The new screen is stored before applyModes, so if setting a mode calls this listener again,
    // the screen already matches and the modes are not applied twice. The reads further down then
    // see the modes as just reset.
    activeScreen_ = screen;
    if (screen == vtbind::TerminalScreen::primary) {
      applyModes();
    }
    changedNow = true;
  }
  const bool appCursorKeys = terminal_->modeGet(kModeAppCursorKeys);
  if (appCursorKeys != appCursorKeys_) {
    appCursorKeys_ = appCursorKeys;
    changedNow = true;
  }
  const bool blinking = effectiveCursorBlinking();
  if (blinking != cursorBlinking_) {
    cursorBlinking_ = blinking;
    changedNow = true;
  }
  // Under the keystroke policy the program's output never moves the viewport.
  if (changedNow) {
    emit changed();
  }
}

// ---- scrolling ----

void TerminalControllerImpl::scrollToBottom() {
  if (activeScreen_ == vtbind::TerminalScreen::alternate) {
    return;
  }
  terminal_->scrollToBottom();
  if (scrollPosition_ != nullptr) {
    // Moves the view's own scroll position along with the terminal's viewport, so the two agree.
    // An endless extent has no bottom to jump to and is left alone.
    if (auto extents = scrollPosition_->extents(); extents && std::isfinite(extents->maxExtent)) {
      scrollPosition_->jumpTo(extents->maxExtent);
    }
  }
}

void TerminalControllerImpl::scrollToBottomOnInput() {
  if (activeScreen_ != vtbind::TerminalScreen::alternate) {
    scrollToBottom();
  }
}

// Shared ending of input that counts as typing: the selection goes and the viewport returns to the
// bottom. Paste differs in that it keeps the selection.
void TerminalControllerImpl::onTextInput() {
  clearSelection();
  scrollToBottomOnInput();
}

void TerminalControllerImpl::handleScroll(int rows) {
  // Acts on the alternate screen alone. Positive rows scroll down and negative rows scroll up.
  if (activeScreen_ != vtbind::TerminalScreen::alternate || rows == 0) {
    return;
  }
  const int count = std::abs(rows);
  // A program that tracks the mouse gets one wheel press per row and no release, as button five
  // for down and four for up. With rows at -3 it receives three presses of button four.
  if (mouseTracking_ != vtbind::MouseTrackingMode::none) {
    mouseEncoder_->sync(*terminal_);
    for (int i = 0; i < count; ++i) {
      mouseEvent_->action(vtbind::MouseAction::press);
      mouseEvent_->button(rows > 0 ? vtbind::MouseButton::five : vtbind::MouseButton::four);
      mouseEvent_->mods(currentMods());
      mouseEvent_->setPosition(0, 0);
      emitOutput(mouseEncoder_->encode(*mouseEvent_));
    }
    return;
  }
  // Without mouse tracking the wheel turns into arrow keys, sent in one piece. Two rows down in
  // application cursor-key mode give ESC O B twice, six bytes.
  const std::string_view step = rows > 0 ? (appCursorKeys_ ? kAppCursorDown : kCursorDown)
                                         : (appCursorKeys_ ? kAppCursorUp : kCursorUp);
  std::string buffer;
  buffer.reserve(step.size() * count);
  for (int i = 0; i < count; ++i) {
    buffer += step;
  }
  emitOutput(buffer);
}

// ---- size ----

vtbind::TerminalSizeInfo TerminalControllerImpl::handleSizeQuery() {
  // The grid is read from the terminal itself, while the cell size comes from the last
  // handleResize.
  renderState_->update(*terminal_);
  return {renderState_->rows(), renderState_->cols(),
          devicePixels(metrics_.cellWidth, devicePixelRatio_),
          devicePixels(metrics_.cellHeight, devicePixelRatio_)};
}

// Records the layout that later mouse, selection and size answers rely on, and passes it to the
// mouse encoder. The terminal's own grid is not changed here.
void TerminalControllerImpl::handleResize(std::uint16_t cols, const CellMetrics& metrics,
                                          QMarginsF padding, std::uint16_t rows,
                                          double devicePixelRatio) {
  cols_ = cols;
  rows_ = rows;
  metrics_ = metrics;
  devicePixelRatio_ = devicePixelRatio;
  const std::uint32_t w = devicePixels(metrics.cellWidth, devicePixelRatio);
  const std::uint32_t h = devicePixels(metrics.cellHeight, devicePixelRatio);
  // The screen size is built from cells already rounded to device pixels: 80 columns of 8.4 at
  // ratio 1 give 80 * 8 = 640, not 672. This keeps it a whole number of cells.
  mouseEncoder_->setSize({.screenWidth = cols * w,
                          .screenHeight = rows * h,
                          .cellWidth = w,
                          .cellHeight = h,
                          .paddingTop = devicePixels(padding.top(), devicePixelRatio),
                          .paddingBottom = devicePixels(padding.bottom(), devicePixelRatio),
                          .paddingLeft = devicePixels(padding.left(), devicePixelRatio),
                          .paddingRight = devicePixels(padding.right(), devicePixelRatio)});
  // A program that switched this mode on gets a report on each call, even when the size is the
  // same as before.
  if (terminal_->modeGet(kModeInBandSizeReports)) {
    emitOutput(vtbind::encode(vtbind::SizeReportStyle::mode2048, rows, cols, w, h));
  }
}

// ---- mouse, paste, clear ----

void TerminalControllerImpl::handleMouseEvent(const MouseInput& input) {
  vtbind::MouseButton button = input.button;
  if (input.action == vtbind::MouseAction::release) {
    // A release belongs to the press the program saw; without one the program is told nothing.
    if (!reportedPress_) {
      return;
    }
    // The button comes from the remembered press and not from the release event. The exchange also
    // empties the memory, so a second release is dropped.
    button = *std::exchange(reportedPress_, std::nullopt);
  }
  mouseEvent_->action(input.action);
  mouseEvent_->button(button);
  mouseEvent_->mods(currentMods());
  // The position is scaled to device pixels, the unit handleResize gave the encoder for its cells:
  // 10.5 at ratio 2 is 21.
  mouseEvent_->setPosition(static_cast<float>(input.x * devicePixelRatio_),
                           static_cast<float>(input.y * devicePixelRatio_));
  mouseEncoder_->sync(*terminal_);
  const std::string bytes = mouseEncoder_->encode(*mouseEvent_);
  // A press that encodes to nothing was not reported to the program, so it is not remembered and
  // its release stays silent too.
  if (input.action == vtbind::MouseAction::press && !bytes.empty()) {
    reportedPress_ = button;
  }
  emitOutput(bytes);
}

void TerminalControllerImpl::paste(const QString& text) {
  if (text.isEmpty()) {
    return;
  }
  const QByteArray utf8 = text.toUtf8();
  // Mode 2004 is read at the moment of pasting, so the encoding follows what the program wants
  // now. Both utf8 and encoded must live until the call that views them has returned.
  const vtbind::Bytes encoded =
      vtbind::pasteEncode(std::string_view(utf8.constData(), std::size_t(utf8.size())),
                          terminal_->modeGet(kModeBracketedPaste));
  emitOutput(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
  scrollToBottomOnInput();
}

// Erases the scrollback in the terminal directly, without the program. The form feed then goes to
// the program, because it is the byte of Ctrl+L, which shells commonly answer by clearing and
// redrawing the screen.
void TerminalControllerImpl::clear() {
  if (activeScreen_ == vtbind::TerminalScreen::alternate) {
    return;
  }
  clearSelection();
  terminal_->write(kClearScrollback);
  emitOutput(kFormFeedBytes);
}

// ---- focus and keyboard ----

bool TerminalControllerImpl::hasFocus() const {
  return focusNode_ != nullptr && focusNode_->hasFocus();
}

vtbind::TerminalScreen TerminalControllerImpl::activeScreen() const {
  return terminal_->activeScreen();
}

std::optional<std::string> TerminalControllerImpl::pwd() const {
  // A missing value, reported by an exception, and an empty path both become nullopt, so callers
  // have one case to handle.
  try {
    std::string pwd = terminal_->pwd();
    return pwd.empty() ? std::nullopt : std::optional(std::move(pwd));
  } catch (const vtbind::NoValueException&) {
    return std::nullopt;
  }
}

void TerminalControllerImpl::attach(FocusNode* focusNode, TerminalScrollPosition* scrollPosition) {
  // There is room for one registration in focusListener_, so the former node's listener must go
  // before a new one overwrites it.
  if (focusNode_ != nullptr) {
    focusNode_->removeFocusListener(focusListener_);
  }
  focusNode_ = focusNode;
  // Taken as the starting point for onFocusChanged, which reacts to differences from this value
  // only.
  hasFocus_ = focusNode != nullptr && focusNode->hasFocus();
  if (focusNode != nullptr) {
    focusListener_ = focusNode->addFocusListener([this] { onFocusChanged(); });
  }
  inputClient_->keyboardAppearance(appearanceOf(brightness_));
  if (hasFocus_ && keyboardState_ != KeyboardState::disabled) {
    // With the keyboard hidden the client is merely attached, so text input works without raising
    // the keyboard.
    if (keyboardState_ == KeyboardState::showing) {
      inputClient_->show();
    } else {
      inputClient_->ensureAttached(appearanceOf(brightness_));
    }
  }
  scrollPosition_ = scrollPosition;
}

void TerminalControllerImpl::detach(FocusNode* focusNode) {
  if (focusNode == nullptr) {
    return;
  }
  // When another view has attached in the meantime, a late detach from the former one must not
  // take down the new connection.
  if (focusNode != focusNode_) {
    return;
  }
  focusNode->removeFocusListener(focusListener_);
  focusNode_ = nullptr;
  hasFocus_ = false;
  keyboardState_ = KeyboardState::hidden;
  preeditText_.clear();
  scrollPosition_ = nullptr;
  inputClient_->closeConnection();
}

void TerminalControllerImpl::onFocusChanged() {
  const bool focused = hasFocus();
  // Notifications that repeat the known state end here, so the program does not get the same focus
  // report twice in a row.
  if (focused == hasFocus_) {
    return;
  }
  hasFocus_ = focused;
  if (focused) {
    if (keyboardState_ == KeyboardState::showing) {
      inputClient_->show();
    } else if (keyboardState_ != KeyboardState::disabled) {
      inputClient_->ensureAttached(appearanceOf(brightness_));
    }
  } else {
    // Losing focus turns showing into hidden, so regaining it later does not raise the keyboard by
    // itself. A disabled keyboard stays disabled.
    if (keyboardState_ == KeyboardState::showing) {
      keyboardState_ = KeyboardState::hidden;
    }
    inputClient_->closeConnection();
  }
  if (terminal_->modeGet(kModeFocusReports)) {
    emitOutput(vtbind::encode(focused ? vtbind::FocusEvent::gained : vtbind::FocusEvent::lost));
  }
  emit changed();
}

// Uses relative luminance: channels are made linear before they are weighted, so the limit does
// not sit at the middle grey. Grey 128 has a luminance of about 0.22 and counts as dark, while
// grey 188 reaches about 0.503 and counts as light.
Brightness brightnessOf(QColor background) {
  auto linear = [](double channel) {
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
  };
  const double luminance = 0.2126 * linear(background.redF()) +
                           0.7152 * linear(background.greenF()) +
                           0.0722 * linear(background.blueF());
  return luminance > 0.5 ? Brightness::light : Brightness::dark;
}

void TerminalControllerImpl::setBrightness(Brightness brightness) {
  inputClient_->keyboardAppearance(appearanceOf(brightness));
  brightness_ = brightness;
}

void TerminalControllerImpl::requestFocus() {
  if (focusNode_ == nullptr) {
    return;
  }
  if (focusNode_->hasFocus()) {
    // The node already has focus, so no focus change will follow to raise the keyboard. Off the
    // desktop it is asked for again here, in case it was dismissed while the state still said
    // showing.
    if (!environment_.desktop && keyboardState_ == KeyboardState::showing) {
      inputClient_->show();
    }
    return;
  }
  focusNode_->requestFocus();
}

void TerminalControllerImpl::updateKeyboardState() {
  // Read before focus is requested. A node that gains focus through the request gets its keyboard
  // from onFocusChanged, so the show() below is for one that had focus all along.
  const bool focused = hasFocus();
  if (keyboardState_ == KeyboardState::showing) {
    if (focused && !environment_.desktop) {
      inputClient_->show();
    }
    return;
  }
  // Set before requestFocus, because onFocusChanged looks at this state to choose between showing
  // the keyboard and merely attaching.
  keyboardState_ = KeyboardState::showing;
  if (focusNode_ != nullptr) {
    focusNode_->requestFocus();
  }
  if (focused) {
    inputClient_->show();
  }
  emit changed();
}

bool TerminalControllerImpl::cursorBlinks() const {
  if (!cursorBlinking_ || !hasFocus()) {
    return false;
  }
  if (activeScreen() == vtbind::TerminalScreen::alternate) {
    return true;
  }
  if (scrollPosition_ != nullptr) {
    if (auto extents = scrollPosition_->extents()) {
      // One pixel of slack lets a position just short of the end count as the bottom: with a
      // maximum of 500, 499.5 blinks and 480 does not. Without extents the terminal's viewport
      // decides.
      return extents->pixels >= extents->maxExtent - 1;
    }
  }
  return terminal_->isViewportActive();
}

void TerminalControllerImpl::updateTextInputGeometry(QRectF caret, QRectF composing, QSizeF size,
                                                     const QTransform& transform) {
  inputClient_->updateGeometry(caret, composing, size, transform);
}

// ---- selection ----

void TerminalControllerImpl::mutateSelection(const std::function<void()>& change) {
  // The depth is above zero while the change runs, nested changes included, and is put back even
  // when the change throws.
  ++selectionMutationDepth_;
  try {
    change();
  } catch (...) {
    --selectionMutationDepth_;
    throw;
  }
  --selectionMutationDepth_;
}

// An absent selection has two meanings, chosen by clearIfNull: remove the current one, or leave it
// as it is. A selection equal to the current one causes neither a write nor a signal.
void TerminalControllerImpl::setSelection(const std::optional<vtbind::Selection>& selection,
                                          bool clearIfNull) {
  const std::optional<vtbind::Selection> current = terminal_->selection();
  if (selection) {
    if (current && current->equal(*selection)) {
      return;
    }
  } else if (!clearIfNull || !current) {
    return;
  }
  mutateSelection([&] { terminal_->selection(selection); });
  emit changed();
}

void TerminalControllerImpl::clearSelection() {
  // With nothing selected this returns before the reset, so a gesture under way carries on.
  // cancelSelectionGesture resets it in either case.
  if (!terminal_->selection()) {
    return;
  }
  selectionGesture_->reset();
  setSelection(std::nullopt, true);
}

void TerminalControllerImpl::selectAll() {
  setSelection(terminal_->selectAll());
}

QString TerminalControllerImpl::selectedText() const {
  const auto selection = terminal_->selection();
  if (!selection) {
    return {};
  }
  const auto text = terminal_->formatSelection(*selection, !selection->rectangle());
  return text ? QString::fromStdString(*text) : QString();
}

bool TerminalControllerImpl::hasSelection() const {
  return terminal_->selection().has_value();
}

// Until a layout has supplied the grid size, the terminal's own size stands in; the next
// handleResize overwrites it.
void TerminalControllerImpl::ensureGridSize() {
  if (cols_ < 1 || rows_ < 1) {
    renderState_->update(*terminal_);
    cols_ = renderState_->cols();
    rows_ = renderState_->rows();
  }
}

// Cells outside the view move to its nearest edge: in 24 rows, row 30 becomes 23, and column -2
// becomes 0. The inner max keeps the upper bound at 0 or more for an empty grid, since std::clamp
// needs ordered bounds.
vtbind::Position TerminalControllerImpl::clampViewportPoint(vtbind::Position cell) const {
  return {std::clamp<std::int64_t>(cell.row, 0, std::max(0, rows_ - 1)),
          std::clamp<std::int64_t>(cell.col, 0, std::max(0, cols_ - 1))};
}

std::optional<vtbind::GridRef> TerminalControllerImpl::viewportRef(vtbind::Position cell) {
  ensureGridSize();
  if (cols_ == 0 || rows_ == 0) {
    return std::nullopt;
  }
  return vtbind::GridRef::at(*terminal_, clampViewportPoint(cell), vtbind::PointTag::viewport);
}

vtbind::SelectionGestureGeometry TerminalControllerImpl::selectionGestureGeometry() {
  ensureGridSize();
  // This is the height of the whole grid and not of one cell: 24 rows of 16.8 make 403.2, rounded
  // to 403. While the cell size is still zero, 1 takes the place of the width and the height.
  const double height = metrics_.cellHeight * std::max<int>(rows_, 1);
  return {std::max<std::int64_t>(cols_, 1),
          metrics_.cellWidth <= 0 ? 1 : std::int64_t(std::round(metrics_.cellWidth)), 0,
          metrics_.cellHeight <= 0 ? 1 : std::int64_t(std::round(height))};
}

void TerminalControllerImpl::handleSelectionPress(vtbind::Position cell, QPointF point,
                                                  const TerminalGestureSettings& settings) {
  const auto ref = viewportRef(cell);
  if (!ref) {
    setSelection(std::nullopt, true);
    return;
  }
  // A press that selects nothing clears the former selection, so a plain click removes it.
  setSelection(selectionGesture_->press(point, *ref, settings.behaviors), true);
}

void TerminalControllerImpl::updateSelectionDrag(vtbind::Position cell, QPointF point,
                                                 bool rectangle) {
  const auto ref = viewportRef(cell);
  if (!ref) {
    return;
  }
  setSelection(selectionGesture_->drag(selectionGestureGeometry(), point, rectangle, *ref));
}

void TerminalControllerImpl::handleSelectionRelease(vtbind::Position cell) {
  // The reference is passed on even when it is absent, so the gesture still learns that the button
  // was released.
  setSelection(selectionGesture_->release(viewportRef(cell)));
}

void TerminalControllerImpl::updateSelectionAutoscroll(vtbind::Position cell, QPointF point,
                                                       bool rectangle) {
  if (cols_ == 0 || rows_ == 0) {
    return;
  }
  setSelection(selectionGesture_->autoscroll(clampViewportPoint(cell), selectionGestureGeometry(),
                                             point, rectangle));
  // Autoscroll can move the terminal's viewport, so the view's scroll position has to be brought
  // to the same place afterwards.
  syncScrollPositionToTerminal();
}

void TerminalControllerImpl::cancelSelectionGesture() {
  selectionGesture_->reset();
  setSelection(std::nullopt, true);
}

void TerminalControllerImpl::syncScrollPositionToTerminal() {
  if (scrollPosition_ == nullptr) {
    return;
  }
  const auto extents = scrollPosition_->extents();
  if (!extents) {
    return;
  }
  // The terminal counts its offset in rows and the view in pixels: offset 120 with cells 16 high
  // gives 1920. Clamping keeps the target within what the view can scroll to at the moment.
  const double target = std::clamp(double(terminal_->scrollbar().offset) * metrics_.cellHeight,
                                   extents->minExtent, extents->maxExtent);
  if (extents->pixels != target) {
    scrollPosition_->jumpTo(target);
  }
}

// ---- text input ----

void TerminalControllerImpl::handleTextCommitted(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  emitOutput(std::string_view(utf8.constData(), std::size_t(utf8.size())));
  onTextInput();
}

void TerminalControllerImpl::handleNewline() {
  emitOutput(kCrBytes);
  onTextInput();
}

void TerminalControllerImpl::handlePreeditChanged(const QString& text) {
  if (text == preeditText_) {
    return;
  }
  preeditText_ = text;
  // An empty text means the composition has ended, which by itself is no typing, so the selection
  // and viewport are left alone.
  if (!text.isEmpty()) {
    onTextInput();
  }
  emit changed();
}

// ---- keys ----

bool TerminalControllerImpl::hasActiveComposition() const {
  // Either source is enough: the client's own state, or preedit text that is still held here.
  return inputClient_->hasActiveComposition() || !preeditText_.isEmpty();
}

bool TerminalControllerImpl::shouldForwardCompositionKeyToTextInput() const {
  return hasActiveComposition() && inputClient_->hasConnection() && environment_.desktop;
}

bool TerminalControllerImpl::shouldRouteKeyThroughTextInput(KeyAction action,
                                                            const std::optional<std::string>& text,
                                                            const std::string& encoding,
                                                            std::uint16_t mods) const {
  constexpr std::uint16_t kCommandMods =
      vtbind::mods::control | vtbind::mods::alt | vtbind::mods::meta;
  // Plain typing qualifies: "a" encodes to "a" and can go through the text input, coming back by
  // handleTextCommitted. A key that encodes to an escape sequence, or one held with Ctrl, Alt or
  // Meta, is sent directly instead.
  return text && encoding == *text && !hasActiveComposition() && inputClient_->routesKeyText() &&
         environment_.desktop && (action == KeyAction::press || action == KeyAction::repeat) &&
         (mods & kCommandMods) == 0;
}

bool TerminalControllerImpl::consumeCommittedCompositionEditKey(Key key, KeyAction action,
                                                                std::uint16_t mods) {
  if (!environment_.desktop || (action != KeyAction::press && action != KeyAction::repeat) ||
      (key != Key::backspace && key != Key::delete_) || mods != 0) {
    return false;
  }
  return inputClient_->consumeCommittedCompositionEdit();
}

// Moves the end of an existing selection for the four arrow keys. The result says whether the key
// was used up, and it is true even when the selection could not move any further.
bool TerminalControllerImpl::extendSelection(int logicalKey) {
  const auto selection = terminal_->selection();
  if (!selection) {
    return false;
  }
  std::optional<vtbind::SelectionAdjust> adjust;
  switch (logicalKey) {
  case Qt::Key_Right:
    adjust = vtbind::SelectionAdjust::right;
    break;
  case Qt::Key_Left:
    adjust = vtbind::SelectionAdjust::left;
    break;
  case Qt::Key_Up:
    adjust = vtbind::SelectionAdjust::up;
    break;
  case Qt::Key_Down:
    adjust = vtbind::SelectionAdjust::down;
    break;
  default:
    return false;
  }
  setSelection(selection->adjust(*adjust));
  return true;
}

std::string TerminalControllerImpl::encodeKey(const KeyInput& event, KeyAction action,
                                              const std::optional<std::string>& text) {
  const Key key = event.physical;
  const std::uint32_t unshifted = unshiftedCodepointForKey(key);
  const std::uint16_t consumed = vtbind::consumedModsFor(
      event.mods, text ? std::optional<std::string_view>(*text) : std::nullopt, unshifted);
  // The same event object serves each key, so the fields are all filled anew; one left out would
  // carry over from the key before. The text is passed as a view and must live until encode
  // returns.
  keyEvent_->key(key);
  keyEvent_->mods(event.mods);
  keyEvent_->action(action);
  keyEvent_->utf8(text ? std::optional<std::string_view>(*text) : std::nullopt);
  keyEvent_->consumedMods(consumed);
  keyEvent_->unshiftedCodepoint(unshifted);
  keyEvent_->composing(hasActiveComposition());
  keyEncoder_->sync(*terminal_);
  return keyEncoder_->encode(*keyEvent_);
}

// Foretells whether a key is meant for the program, by encoding it without sending anything. It
// overwrites the shared keyEvent_, which does no harm because encodeKey fills it again.
bool TerminalControllerImpl::takesKey(const KeyInput& event) {
  const auto action = actionOf(event.type);
  if (!action) {
    return false;
  }
  if (hasActiveComposition()) {
    return true;
  }
  const auto text = keyText(event);
  const std::string encoding = encodeKey(event, *action, text);
  if (encoding.empty()) {
    return false;
  }
  // Where Shift adds nothing to Ctrl (the legacy encoding), the program cannot tell the Shift
  // form from the plain one: that form is left to the window, whose shortcuts use it.
  constexpr std::uint16_t ctrlShift = vtbind::mods::control | vtbind::mods::shift;
  if ((event.mods & ctrlShift) != ctrlShift) {
    return true;
  }
  KeyInput unshifted = event;
  unshifted.mods = event.mods & ~vtbind::mods::shift;
  // In the legacy encoding Ctrl+Shift+C and Ctrl+C both give byte 3, so the answer is false. An
  // encoding that reports Shift gives two different strings, and the key is taken.
  return encodeKey(unshifted, *action, text) != encoding;
}

KeyEventResult TerminalControllerImpl::handleKeyEvent(const KeyInput& event) {
  const std::uint16_t mods = event.mods;
  // Comes before any encoding, so with a selection present Shift and an arrow extend it and the
  // press does not reach the program. Without a selection the same key is encoded below.
  if (!hasActiveComposition() && event.type != KeyInput::Type::up &&
      (mods & vtbind::mods::shift) != 0 && hasSelection() && extendSelection(event.logicalKey)) {
    return KeyEventResult::handled;
  }
  const Key key = event.physical;
  const auto action = actionOf(event.type);
  if (!action) {
    return KeyEventResult::ignored;
  }
  // During a composition on the desktop the key belongs to the input method, so it is neither
  // encoded nor sent. The client is told to expect an edit for the first press, not for repeats.
  if (shouldForwardCompositionKeyToTextInput()) {
    if (*action == KeyAction::press && isTextKey(event)) {
      inputClient_->expectImminentEditingUpdate();
    }
    return KeyEventResult::skipRemainingHandlers;
  }
  const std::optional<std::string> text = keyText(event);
  const std::string encoding = encodeKey(event, *action, text);
  if (encoding.empty()) {
    return hasActiveComposition() ? KeyEventResult::handled : KeyEventResult::ignored;
  }
  if (shouldRouteKeyThroughTextInput(*action, text, encoding, mods)) {
    // No bytes are sent on this path, since the text arrives later as a commit; sending them here
    // as well would type the character twice.
    onTextInput();
    return KeyEventResult::skipRemainingHandlers;
  }
  // The key goes to the program either way. What this changes is the result, which then lets the
  // text input see the key as well.
  const bool consumedEdit = consumeCommittedCompositionEditKey(key, *action, mods);
  emitOutput(encoding);
  onTextInput();
  return consumedEdit ? KeyEventResult::skipRemainingHandlers : KeyEventResult::handled;
}

// Sends a key press that has no key event behind it, so its text is made from the key's unshifted
// codepoint. A key without one is encoded with no text.
bool TerminalControllerImpl::emitKeyPress(Key key, std::uint16_t mods) {
  const std::uint32_t unshifted = unshiftedCodepointForKey(key);
  std::string text;
  if (unshifted > 0) {
    text = QString(QChar(char16_t(unshifted))).toStdString();
  }
  keyEvent_->key(key);
  keyEvent_->mods(mods);
  keyEvent_->action(KeyAction::press);
  keyEvent_->consumedMods(0);
  keyEvent_->unshiftedCodepoint(unshifted);
  // The encoder gets a view of text, which is why the string is declared outside the block that
  // fills it.
  keyEvent_->utf8(unshifted > 0 ? std::optional<std::string_view>(text) : std::nullopt);
  keyEvent_->composing(false);
  keyEncoder_->sync(*terminal_);
  const std::string encoding = keyEncoder_->encode(*keyEvent_);
  if (encoding.empty()) {
    return false;
  }
  emitOutput(encoding);
  return true;
}

void TerminalControllerImpl::handleDelete(int count) {
  if (count <= 0) {
    return;
  }
  bool sent = false;
  const std::uint16_t mods = currentMods();
  for (int i = 0; i < count; ++i) {
    // The call stands before the "||" so that it runs on each turn; with sent first, the presses
    // after the first successful one would be skipped. A count of 3 thus sends three backspaces,
    // followed by a single onTextInput.
    sent = emitKeyPress(Key::backspace, mods) || sent;
  }
  if (sent) {
    onTextInput();
  }
}

} // namespace client::termview
#include "moc_controller.cpp"
