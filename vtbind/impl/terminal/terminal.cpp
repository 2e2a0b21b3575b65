/*
 * Drives one native terminal and tells listeners when its content, size or selection has been
 * changed through this class. The handle lives in a TerminalCore shared with grid references,
 * selections, image stores and gestures, so they see at once when the terminal is disposed.
 * Methods reach the bindings through b, which asserts the calling thread, and most pass the native
 * answer through check. Changes are applied natively first and announced afterwards by
 * notifyListeners, which refuses changes to the listener list while it runs.
 */
#include "vtbind/impl/terminal/terminal.h"

#include <algorithm>
#include <utility>

namespace vtbind {

// ---- Listenable ----

Listenable::ListenerId Listenable::addListener(std::function<void()> listener) {
  // Marked before the list changes, so an addition made from inside a listener is noticed by the
  // running pass. Ids come from a counter instead of the list index, so they stay valid when other
  // entries are erased.
  modified();
  ListenerId id = nextId_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void Listenable::removeListener(ListenerId id) {
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [id](const auto& entry) { return entry.first == id; });
  // An unknown id leaves the list alone and is not marked, so removing an absent listener during a
  // pass raises nothing.
  if (it == listeners_.end()) {
    return;
  }
  modified();
  listeners_.erase(it);
}

void Listenable::clearListeners() {
  modified();
  listeners_.clear();
}

void Listenable::modified() {
  // Outside a pass there is no one to warn, so the flag stays unset.
  if (notifying_ > 0) {
    modifiedDuringNotify_ = true;
  }
}

// Passes can nest, for instance when a listener calls write. notifying_ counts the depth: the
// inner pass takes it from 2 to 1 and leaves the flag for the outer one, and only the step to 0
// clears it. Leave does this on exceptions too, so a throwing listener does not spoil the next
// pass.
void Listenable::notifyListeners() {
  ++notifying_;
  struct Leave {
    Listenable& self;
    ~Leave() {
      if (--self.notifying_ == 0) {
        self.modifiedDuringNotify_ = false;
      }
    }
  } leave{*this};
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    auto listener = listeners_[i].second; // the list may change under a misbehaving listener
    listener();
    // Tested after each listener, before the next index is used. With listeners A and B, if A
    // removes itself, B is not called and the error reaches whoever caused the notification,
    // although the terminal change itself has already been made.
    if (modifiedDuringNotify_) {
      throw ConcurrentModificationError();
    }
  }
}

// ---- Terminal ----

namespace {
// Both calls need the handle, so the callbacks go first and the free comes last.
void releaseTerminal(NativeBindings& b, Handle handle) {
  b.terminalDisposeCallbacks(handle);
  b.terminalFree(handle);
}
} // namespace

Terminal::Terminal(std::uint16_t cols, std::uint16_t rows, std::uint64_t scrollbackLimit) {
  NativeBindings& bound = bindings();
  Handle handle = check(bound.terminalNew(cols, rows, scrollbackLimit));
  core_ = std::make_shared<detail::TerminalCore>(detail::TerminalCore{&bound, handle, false});
  // The callback keeps its own share of the core, so it does not depend on the Terminal object. It
  // sets disposed itself because the destructor runs it without going through dispose. The
  // exchange puts 0 in the core before releaseTerminal starts, so other holders of the core cannot
  // pick up a handle that is being freed.
  release_ = Release([core = core_] {
    core->disposed = true;
    releaseTerminal(*core->bindings, std::exchange(core->handle, Handle{0}));
  });
}

Terminal::~Terminal() {
  release_.run();
}

void Terminal::dispose() {
  if (core_->disposed) {
    return;
  }
  // Set before anything else, so a repeated or nested dispose returns at once. Calling dispose
  // from a listener counts as a list change through clearListeners, so that pass ends with
  // ConcurrentModificationError.
  core_->disposed = true;
  clearListeners();
  release_.run();
}

NativeBindings& Terminal::b() const {
  assertBindingsThread();
  return *core_->bindings;
}

void Terminal::write(std::span<const std::uint8_t> bytes) {
  b().terminalVtWrite(handle(), bytes);
  notifyListeners();
}

void Terminal::write(std::string_view bytes) {
  // Views the same memory as bytes without copying; the length comes from the view, so embedded
  // zero bytes are written too.
  write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Terminal::resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cellWidth,
                      std::uint32_t cellHeight) {
  // A failed resize throws here, so listeners hear only of sizes that were applied.
  check(b().terminalResize(handle(), cols, rows, cellWidth, cellHeight));
  notifyListeners();
}

void Terminal::scrollViewport(std::int64_t delta) {
  // A zero delta returns before the thread assertion and the native call. Scrolling does not
  // notify listeners.
  if (delta == 0) {
    return;
  }
  b().terminalScrollViewport(handle(), TerminalScrollViewportTag::delta, delta);
}

void Terminal::scrollToBottom() {
  b().terminalScrollViewport(handle(), TerminalScrollViewportTag::bottom, 0);
}

bool Terminal::modeGet(std::uint16_t mode) const {
  return check(b().terminalModeGet(handle(), mode));
}

void Terminal::modeSet(std::uint16_t mode, bool enabled) {
  check(b().terminalModeSet(handle(), mode, enabled));
}

void Terminal::foreground(std::optional<RgbColor> color) {
  check(b().terminalSetColorForeground(handle(), color));
}
void Terminal::background(std::optional<RgbColor> color) {
  check(b().terminalSetColorBackground(handle(), color));
}
void Terminal::cursorColor(std::optional<RgbColor> color) {
  check(b().terminalSetColorCursor(handle(), color));
}
void Terminal::palette(std::span<const RgbColor> colors) {
  check(b().terminalSetColorPalette(handle(), colors));
}
void Terminal::defaultCursorShape(RenderStateCursorVisualStyle shape) {
  check(b().terminalSetI32(handle(), TerminalOption::defaultCursorStyle, nativeValue(shape)));
}
void Terminal::defaultCursorBlink(std::optional<bool> blink) {
  check(b().terminalSetDefaultCursorBlink(handle(), blink));
}
void Terminal::setGlyphProtocol(bool enabled) {
  check(b().terminalSetGlyphProtocol(handle(), enabled));
}
void Terminal::setApcBufferLimit(std::size_t bytes) {
  check(b().terminalSetApcSize(handle(), bytes));
}
void Terminal::kittyImageStorageLimit(std::uint64_t limit) {
  check(b().terminalSetU64(handle(), TerminalOption::kittyImageStorageLimit, limit));
}

std::optional<RgbColor> Terminal::cursorColor() const {
  auto answer = b().terminalGetColor(handle(), TerminalData::colorCursor);
  if (answer.first == Result::noValue) {
    return std::nullopt;
  }
  return check(answer);
}
Scrollbar Terminal::scrollbar() const {
  return check(b().terminalGetScrollbar(handle()));
}
std::uint64_t Terminal::scrollbackRows() const {
  return check(b().terminalGetSize(handle(), TerminalData::scrollbackRows));
}
TerminalScreen Terminal::activeScreen() const {
  return check(b().terminalGetActiveScreen(handle()));
}
std::string Terminal::pwd() const {
  return check(b().terminalGetString(handle(), TerminalData::pwd));
}
bool Terminal::isViewportActive() const {
  return check(b().terminalGetBool(handle(), TerminalData::viewportActive));
}

// Several of these modes can be set at once, so they are tested from the widest reporting to the
// narrowest: with 1000 and 1003 both on, the answer is any. Each test is a native call, up to four
// when none is set.
MouseTrackingMode Terminal::mouseTracking() const {
  if (modeGet(1003)) {
    return MouseTrackingMode::any;
  }
  if (modeGet(1002)) {
    return MouseTrackingMode::button;
  }
  if (modeGet(1000)) {
    return MouseTrackingMode::normal;
  }
  if (modeGet(9)) {
    return MouseTrackingMode::x10;
  }
  return MouseTrackingMode::none;
}

// The handler is moved into the bindings under this handle; the Terminal object keeps no copy, and
// the same holds for the handlers below.
void Terminal::onWritePty(WritePtyHandler handler) {
  b().terminalSetOnWritePty(handle(), std::move(handler));
}
void Terminal::onBell(NotifyHandler handler) {
  b().terminalSetOnBell(handle(), std::move(handler));
}
void Terminal::onTitleChanged(NotifyHandler handler) {
  b().terminalSetOnTitleChanged(handle(), std::move(handler));
}
void Terminal::onPwdChanged(NotifyHandler handler) {
  b().terminalSetOnPwdChanged(handle(), std::move(handler));
}
void Terminal::onEnquiry(EnquiryHandler handler) {
  b().terminalSetOnEnquiry(handle(), std::move(handler));
}
void Terminal::onColorScheme(ColorSchemeHandler handler) {
  b().terminalSetOnColorScheme(handle(), std::move(handler));
}
void Terminal::onSize(SizeHandler handler) {
  b().terminalSetOnSize(handle(), std::move(handler));
}
void Terminal::onDeviceAttributes(DeviceAttributesHandler handler) {
  b().terminalSetOnDeviceAttributes(handle(), std::move(handler));
}

// ---- selection ----

void Terminal::requireOwn(const Selection& selection) const {
  // Ownership is judged by the start reference, by identity of the shared core.
  if (!selection.start().belongsTo(*this)) {
    throw ArgumentError("selection", "must belong to this terminal", selection.toString());
  }
}

std::optional<Selection> Terminal::selection() const {
  auto [result, raw] = b().terminalGetSelection(handle());
  if (result == Result::noValue) {
    return std::nullopt;
  }
  check(result);
  return Selection::fromRaw(core_, *raw);
}

void Terminal::selection(const std::optional<Selection>& value) {
  // Stays empty when value is none, and that is passed on as the absence of a selection. A foreign
  // selection is rejected before the native side is touched.
  std::optional<RawSelection> raw;
  if (value) {
    requireOwn(*value);
    raw = value->raw();
  }
  check(b().terminalSetSelection(handle(), raw));
  notifyListeners();
}

// Only returns the selection and notifies no one; handing it to the selection setter is what makes
// it current.
std::optional<Selection> Terminal::selectAll() const {
  auto [result, raw] = b().terminalSelectAll(handle());
  if (result == Result::noValue) {
    return std::nullopt;
  }
  check(result);
  return Selection::fromRaw(core_, *raw);
}

std::optional<std::string> Terminal::formatSelection(const Selection& selection,
                                                     bool unwrap) const {
  requireOwn(selection);
  auto answer = b().terminalSelectionFormat(handle(), FormatterFormat::plain, selection.raw(),
                                            /*trim=*/false, unwrap);
  // No value becomes none, which keeps it apart from a selection whose text is empty.
  if (answer.first == Result::noValue) {
    return std::nullopt;
  }
  return check(std::move(answer));
}

void setPngDecoder(PngDecoder decoder) {
  // Set on the bindings and not on a terminal handle, so the decoder is not tied to one Terminal.
  bindings().sysSetPngDecoder(std::move(decoder));
}

} // namespace vtbind
