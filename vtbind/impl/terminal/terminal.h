// One native terminal: it parses a program's output and keeps screens, scrollback, modes,
// colours and viewport; it notifies listeners after each change of its content.
//
//   Terminal t(80, 24, 10'000'000);
//   auto id = t.addListener([] { repaint(); });
//   t.onWritePty([&](Bytes reply) { send(reply); });
//   t.write("\x1b[6n");            // the reply reaches onWritePty, then the listeners run
//   t.modeGet(2004);               // DEC private mode 2004; ANSI mode n is n + 0x8000
//   t.dispose();                   // or let it go: the destructor releases it once
//
// Used on one thread only. Failures of the native calls throw the exception of their Result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vtbind/bindings/native_bindings.h"
#include "vtbind/impl/release.h"
#include "vtbind/impl/terminal/grid_ref.h"
#include "vtbind/impl/terminal/terminal_core.h"

namespace vtbind {

// Adding or removing a listener from inside a notification.
class ConcurrentModificationError final : public std::logic_error {
public:
  ConcurrentModificationError() : std::logic_error("listeners changed during a notification") {}
};

// Functions without arguments, called in the order they were added.
class Listenable {
public:
  using ListenerId = std::uint64_t;

  ListenerId addListener(std::function<void()> listener);
  // Removes that listener; nothing happens when it is not there.
  void removeListener(ListenerId id);
  void notifyListeners();
  void clearListeners();
  [[nodiscard]] std::size_t listenerCount() const { return listeners_.size(); }

private:
  void modified();

  std::vector<std::pair<ListenerId, std::function<void()>>> listeners_;
  ListenerId nextId_ = 1;
  int notifying_ = 0;
  bool modifiedDuringNotify_ = false;
};

class Terminal : public Listenable {
public:
  Terminal(std::uint16_t cols, std::uint16_t rows, std::uint64_t scrollbackLimit);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Drops the callbacks and frees the native terminal; a second call does nothing.
  void dispose();
  [[nodiscard]] bool disposed() const { return core_->disposed; }
  [[nodiscard]] Handle handle() const { return core_->handle; }
  [[nodiscard]] const std::shared_ptr<detail::TerminalCore>& core() const { return core_; }

  // ---- content and size ----
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  void resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cellWidth,
              std::uint32_t cellHeight);
  void scrollViewport(std::int64_t delta);
  void scrollToBottom();
  [[nodiscard]] bool modeGet(std::uint16_t mode) const;
  void modeSet(std::uint16_t mode, bool enabled);

  // ---- options ----
  void foreground(std::optional<RgbColor> color);
  void background(std::optional<RgbColor> color);
  void cursorColor(std::optional<RgbColor> color);
  // Entries 0 to 255 (later ones ignored); fewer than 256 throws std::out_of_range.
  void palette(std::span<const RgbColor> colors);
  void defaultCursorShape(RenderStateCursorVisualStyle shape);
  void defaultCursorBlink(std::optional<bool> blink);
  void setGlyphProtocol(bool enabled);
  void setApcBufferLimit(std::size_t bytes);
  void kittyImageStorageLimit(std::uint64_t limit);

  // ---- queries ----
  // None when the terminal has no explicit cursor colour.
  [[nodiscard]] std::optional<RgbColor> cursorColor() const;
  [[nodiscard]] Scrollbar scrollbar() const;
  [[nodiscard]] std::uint64_t scrollbackRows() const;
  [[nodiscard]] TerminalScreen activeScreen() const;
  // Throws NoValueException when no directory was reported, FormatException for bad UTF-8.
  [[nodiscard]] std::string pwd() const;
  [[nodiscard]] bool isViewportActive() const;
  [[nodiscard]] MouseTrackingMode mouseTracking() const;

  // ---- callbacks (run inside the native call that triggers them; never let exceptions out) ----
  void onWritePty(WritePtyHandler handler);
  void onBell(NotifyHandler handler);
  void onTitleChanged(NotifyHandler handler);
  void onPwdChanged(NotifyHandler handler);
  // An empty handler removes the enquiry callback.
  void onEnquiry(EnquiryHandler handler);
  void onColorScheme(ColorSchemeHandler handler);
  void onSize(SizeHandler handler);
  void onDeviceAttributes(DeviceAttributesHandler handler);

  // ---- selection ----
  [[nodiscard]] std::optional<Selection> selection() const;
  // Sets or (with none) clears the selection, then notifies the listeners. A selection of
  // another terminal throws ArgumentError "selection" and changes nothing.
  void selection(const std::optional<Selection>& value);
  [[nodiscard]] std::optional<Selection> selectAll() const;
  [[nodiscard]] std::optional<std::string> formatSelection(const Selection& selection,
                                                           bool unwrap) const;

private:
  [[nodiscard]] NativeBindings& b() const;
  void requireOwn(const Selection& selection) const;

  std::shared_ptr<detail::TerminalCore> core_;
  Release release_;
};

// Installs the process-wide PNG decoder used for kitty images sent as PNG.
void setPngDecoder(PngDecoder decoder);

} // namespace vtbind
