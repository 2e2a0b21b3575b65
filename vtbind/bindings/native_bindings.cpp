/*
 * Bridges C++ callers to the Ghostty terminal C interface: calls go through the function table
 * api_, opaque native pointers travel as integer handles, and native structs and numbers are
 * converted to and from plain C++ types. Reads return an Answer that pairs the result code with a
 * value that counts only on success. Callbacks run the other way: a static entry point looks the
 * terminal up in a process-wide registry and runs the handler stored by the matching setter.
 * Registry, current instance and PNG decoder have no locks and rely on the single thread that
 * bindings() enforces.
 */
#include "vtbind/bindings/native_bindings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/utf8.h"

namespace vtbind {

namespace {

// ---- the thread and the process-wide instance ----

NativeBindings* g_current = nullptr;

// The first call in the process fixes the id, so the thread that first touches the bindings
// becomes the only one allowed.
std::thread::id& bindingsThread() {
  static std::thread::id id = std::this_thread::get_id();
  return id;
}

// ---- conversions ----

template <class T> T* ptr(Handle h) {
  // Casts with no type check: a handle of one kind passed as another still compiles, so each
  // method must name the type that produced the handle. Handle 0 becomes null.
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(h));
}
// The handle is only the address and owns nothing. A null pointer becomes 0, which the kitty
// graphics methods test for.
template <class T> Handle handle(T* p) {
  return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(p));
}

// Gives the pointer that is also the key of entryRegistry, so a caller's handle and the argument
// of a native callback meet on the same value.
GhosttyTerminal term(Handle h) {
  return ptr<GhosttyTerminalImpl>(h);
}

// The converter of every result code: a code outside the table throws before any caller sees it.
Result res(GhosttyResult code) {
  return fromValue<Result>(code);
}

// Copies first, so the result does not depend on native memory after the return, then rejects bad
// bytes with an exception instead of replacing them as utf8_lossy would.
std::string strictUtf8(const void* data, std::size_t len) {
  std::string text(static_cast<const char*>(data), len);
  if (!util::is_valid_utf8(text)) {
    throw FormatException("malformed UTF-8 in native output");
  }
  return text;
}

// Rebuilds the sized native struct from the three stored fields. The size member tells the library
// how large a struct it was given, so it is set here and not kept in RawGridRef.
GhosttyGridRef nativeRef(const RawGridRef& raw) {
  GhosttyGridRef ref{};
  ref.size = sizeof(GhosttyGridRef);
  ref.node = raw.node;
  ref.x = raw.x;
  ref.y = raw.y;
  return ref;
}
// Drops size, which nativeRef fills in again on the way back.
RawGridRef rawRef(const GhosttyGridRef& ref) {
  return {ref.node, ref.x, ref.y};
}

// Three sizes end up set: the selection's own, and one in each endpoint through nativeRef.
GhosttySelection nativeSelection(const RawSelection& raw) {
  GhosttySelection sel{};
  sel.size = sizeof(GhosttySelection);
  sel.start = nativeRef(raw.start);
  sel.end = nativeRef(raw.end);
  sel.rectangle = raw.rectangle;
  return sel;
}
// Meant for output: the library fills in the rest, but size is set before the call.
GhosttySelection emptySelection() {
  GhosttySelection sel{};
  sel.size = sizeof(GhosttySelection);
  return sel;
}
RawSelection rawSelection(const GhosttySelection& sel) {
  return {rawRef(sel.start), rawRef(sel.end), sel.rectangle};
}

// Copies both the rgb and the palette members whatever the tag says; the tag tells which of them
// has meaning.
RawColor readNativeColor(const GhosttyStyleColor& c) {
  RawColor raw;
  raw.tag = fromValue<StyleColorTag>(c.tag);
  raw.red = c.value.rgb.r;
  raw.green = c.value.rgb.g;
  raw.blue = c.value.rgb.b;
  raw.paletteIndex = c.value.palette;
  return raw;
}

Style readNativeStyle(const GhosttyStyle& s) {
  RawColor underline = readNativeColor(s.underline_color);
  Style style;
  style.foreground = cellColorFromRaw(readNativeColor(s.fg_color));
  style.background = cellColorFromRaw(readNativeColor(s.bg_color));
  // A tag of none leaves underlineColor at Style's default, while foreground and background are
  // converted whatever their tag.
  if (underline.tag != StyleColorTag::none) {
    style.underlineColor = cellColorFromRaw(underline);
  }
  style.bold = s.bold;
  style.italic = s.italic;
  style.faint = s.faint;
  style.blink = s.blink;
  style.inverse = s.inverse;
  style.invisible = s.invisible;
  style.strikethrough = s.strikethrough;
  style.overline = s.overline;
  style.underline = fromValue<SgrUnderline>(s.underline);
  return style;
}

// Zeroed apart from size, ready to be handed to a native style getter.
GhosttyStyle sizedStyle() {
  GhosttyStyle s{};
  s.size = sizeof(GhosttyStyle);
  return s;
}

// ---- callback entry points ----
//
// The native side calls these with the terminal's handle; each finds the handler registered for
// that terminal, runs a copy of it (the handler may replace itself) and keeps every exception on
// this side of the interface.

std::unordered_map<GhosttyTerminal, NativeBindings::TerminalCallbacks*>& entryRegistry() {
  // Holds borrowed pointers into the callbacks_ maps of the instances. callbacksOf adds entries;
  // terminalDisposeCallbacks and the destructor remove them before the objects they point to go
  // away.
  static std::unordered_map<GhosttyTerminal, NativeBindings::TerminalCallbacks*> registry;
  return registry;
}

// Null means the terminal has no handlers, either because none were set or because they were
// disposed of; the entry points then return a neutral answer.
NativeBindings::TerminalCallbacks* callbacksFor(GhosttyTerminal t) {
  auto& registry = entryRegistry();
  auto it = registry.find(t);
  return it == registry.end() ? nullptr : it->second;
}

void writePtyEntry(GhosttyTerminal t, void*, const uint8_t* data, size_t len) {
  try {
    auto* cb = callbacksFor(t);
    if (cb == nullptr || !cb->writePty) {
      return;
    }
    WritePtyHandler handler = cb->writePty;
    // The library's buffer is copied, so a handler may keep the bytes after this call returns.
    handler(Bytes(data, data + len));
  } catch (...) {
  }
}

// The library takes a plain function pointer, which cannot carry a captured member. Making the
// member a template argument yields a separate entry point for each of bell, titleChanged and
// pwdChanged.
template <NotifyHandler NativeBindings::TerminalCallbacks::*Member>
void notifyEntry(GhosttyTerminal t, void*) {
  try {
    auto* cb = callbacksFor(t);
    if (cb == nullptr || !(cb->*Member)) {
      return;
    }
    NotifyHandler handler = cb->*Member;
    handler();
  } catch (...) {
  }
}

// The library receives only a pointer and a length, so the bytes must outlive this call: they stay
// in the terminal's TerminalCallbacks until the next reply or disposal. A missing or throwing
// handler gives a null record.
GhosttyString enquiryEntry(GhosttyTerminal t, void*) {
  auto* cb = callbacksFor(t);
  if (cb == nullptr) {
    return {nullptr, 0};
  }
  try {
    if (!cb->enquiry) {
      throw std::logic_error("no enquiry handler");
    }
    EnquiryHandler handler = cb->enquiry;
    Bytes reply = handler();
    // Filled before the stored reply is replaced, so a failure up to here leaves replyData
    // untouched.
    auto data = std::make_unique<std::uint8_t[]>(reply.size());
    std::copy(reply.begin(), reply.end(), data.get());
    cb->replyData = std::move(data); // releases the previous reply
    cb->replyRecord = {cb->replyData.get(), reply.size()};
  } catch (...) {
    cb->replyRecord = {nullptr, 0};
  }
  return cb->replyRecord;
}

// The out value is written only once the handler has returned. A missing handler and a throwing
// one both report false.
bool colorSchemeEntry(GhosttyTerminal t, void*, uint32_t* out) {
  try {
    auto* cb = callbacksFor(t);
    if (cb == nullptr || !cb->colorScheme) {
      return false;
    }
    ColorSchemeHandler handler = cb->colorScheme;
    *out = nativeValue(handler());
    return true;
  } catch (...) {
    return false;
  }
}

// Nothing is written to out until the handler has returned, so a throwing handler leaves the
// library's struct as it was.
bool sizeEntry(GhosttyTerminal t, void*, GhosttySizeReportSize* out) {
  try {
    auto* cb = callbacksFor(t);
    if (cb == nullptr || !cb->size) {
      return false;
    }
    SizeHandler handler = cb->size;
    TerminalSizeInfo info = handler();
    out->rows = static_cast<uint16_t>(info.rows);
    out->columns = static_cast<uint16_t>(info.cols);
    out->cell_width = static_cast<uint32_t>(info.cellWidth);
    out->cell_height = static_cast<uint32_t>(info.cellHeight);
    return true;
  } catch (...) {
    return false;
  }
}

bool deviceAttributesEntry(GhosttyTerminal t, void*, GhosttyDeviceAttributes* out) {
  try {
    auto* cb = callbacksFor(t);
    if (cb == nullptr || !cb->deviceAttributes) {
      return false;
    }
    DeviceAttributesHandler handler = cb->deviceAttributes;
    DeviceAttributesResponse da = handler();
    out->primary.conformance_level = static_cast<uint16_t>(da.primary.conformanceLevel);
    // The native array has a fixed length, so features beyond GHOSTTY_DA_MAX_FEATURES are dropped
    // and the loop cannot write past its end. The count reported below is the capped one.
    std::size_t n = std::min<std::size_t>(da.primary.features.size(), GHOSTTY_DA_MAX_FEATURES);
    for (std::size_t i = 0; i < n; ++i) {
      out->primary.features[i] = static_cast<uint16_t>(da.primary.features[i]);
    }
    out->primary.num_features = n;
    out->secondary.device_type = static_cast<uint16_t>(da.secondary.deviceType);
    out->secondary.firmware_version = static_cast<uint16_t>(da.secondary.firmwareVersion);
    out->secondary.rom_cartridge = static_cast<uint16_t>(da.secondary.romCartridge);
    out->tertiary.unit_id = static_cast<uint32_t>(da.tertiary.unitId);
    return true;
  } catch (...) {
    return false;
  }
}

// The process-wide decoder and the allocator entry the bindings use for its pixels.
PngDecoder* g_pngDecoder = nullptr;
// Starts as the library's own function and is replaced by the api_ entry in sysSetPngDecoder, so
// pixels are then allocated through the same table as the other calls.
decltype(&::ghostty_alloc) g_pngAlloc = &::ghostty_alloc;

// Serves the one process-wide decoder, so it needs no terminal and no registry lookup. A missing
// decoder, an empty result, a failed allocation and an exception all end in false, and out is
// filled only once the pixels are in place.
bool pngEntry(void*, const GhosttyAllocator* allocator, const uint8_t* data, size_t len,
              GhosttySysImage* out) {
  try {
    if (g_pngDecoder == nullptr || !*g_pngDecoder) {
      return false;
    }
    PngDecoder decoder = *g_pngDecoder;
    Bytes png(data, data + len);
    std::optional<DecodedImage> image = decoder(png);
    if (!image) {
      return false;
    }
    // The decoded image is destroyed on return, so its pixels are copied into memory from the
    // allocator the library passed in.
    void* pixels = g_pngAlloc(allocator, image->pixels.size());
    if (pixels == nullptr) {
      return false;
    }
    std::memcpy(pixels, image->pixels.data(), image->pixels.size());
    out->width = image->width;
    out->height = image->height;
    out->data = static_cast<uint8_t*>(pixels);
    out->data_len = image->pixels.size();
    return true;
  } catch (...) {
    return false;
  }
}

// Encoders: a first buffer of `first` bytes, and on "out of space" exactly one retry with a
// buffer of the length the encoder asked for.
template <class Call> Answer<std::string> encodeWithRetry(std::size_t first, Call call) {
  // With first at 128 and an encoding of 200 bytes, the first call reports outOfSpace and sets len
  // to 200, and the second gets a 200-byte buffer. If that one fails too, its code is returned
  // with an empty string.
  std::vector<char> buf(first);
  std::size_t len = 0;
  Result r = res(call(buf.data(), buf.size(), &len));
  if (r == Result::outOfSpace) {
    buf.assign(len, 0);
    r = res(call(buf.data(), buf.size(), &len));
  }
  if (r != Result::success) {
    return {r, {}};
  }
  return {r, strictUtf8(buf.data(), len)};
}

// Fixed-buffer encoders: no retry.
template <class Call> Answer<std::string> encodeFixed(std::size_t cap, Call call) {
  // The capacity must cover the longest output the caller expects: an outOfSpace code is handed
  // back as it is, with an empty string.
  std::vector<char> buf(cap);
  std::size_t len = 0;
  Result r = res(call(buf.data(), buf.size(), &len));
  if (r != Result::success || len == 0) {
    return {r, {}};
  }
  return {r, strictUtf8(buf.data(), len)};
}

} // namespace

// Checks the thread before touching g_current, which has no lock. The default instance is built on
// first use, and an active BindingsOverride takes its place.
NativeBindings& bindings() {
  assertBindingsThread();
  if (g_current == nullptr) {
    static NativeBindings* native = new NativeBindings(); // lives until the process ends
    g_current = native;
  }
  return *g_current;
}

// Aborts instead of throwing, so a catch block, such as those in the entry points above, cannot
// swallow the misuse.
void assertBindingsThread() {
  if (std::this_thread::get_id() != bindingsThread()) {
    std::fputs("vtbind: terminal bindings used off their thread\n", stderr);
    std::abort();
  }
}

// Going through bindings() checks the thread and creates the default instance if needed, so
// previous_ is never null. The replacement is borrowed and must outlive this object.
BindingsOverride::BindingsOverride(NativeBindings& replacement) : previous_(&bindings()) {
  g_current = &replacement;
}
// Puts back what was current at construction, so nested overrides have to end in reverse order.
// Ending the outer one first would let the inner one later restore the outer's replacement.
BindingsOverride::~BindingsOverride() {
  g_current = previous_;
}

// The native calls of this object go through the table given here, so another table swaps the
// whole native side without changes to the methods.
NativeBindings::NativeBindings(const ffi::Api& api) : api_(api) {}

NativeBindings::~NativeBindings() {
  // Only this object's own decoder is withdrawn; one set later by another instance stays in force.
  if (g_pngDecoder == &pngDecoder_) {
    g_pngDecoder = nullptr;
  }
  auto& registry = entryRegistry();
  // The native side still holds the entry points. With the registry entries gone they find no
  // callbacks and return their neutral answer instead of reaching freed handlers.
  for (auto& [terminal, cb] : callbacks_) {
    registry.erase(term(terminal));
  }
}

// ---- terminal ----

Answer<Handle> NativeBindings::terminalNew(std::uint16_t cols, std::uint16_t rows,
                                           std::uint64_t maxScrollback) {
  GhosttyTerminalOptions options{};
  options.cols = cols;
  options.rows = rows;
  options.max_scrollback = maxScrollback;
  // Starts null so that a call which fails without writing it yields handle 0.
  GhosttyTerminal out = nullptr;
  Result r = res(api_.ghostty_terminal_new(nullptr, &out, options));
  return {r, handle(out)};
}

// Frees only the native terminal and leaves its callbacks_ entry alone. terminalDisposeCallbacks
// still calls into the terminal, so it belongs before this.
void NativeBindings::terminalFree(Handle terminal) {
  api_.ghostty_terminal_free(term(terminal));
}

void NativeBindings::terminalVtWrite(Handle terminal, std::span<const std::uint8_t> bytes) {
  // An empty span may carry a null data pointer, so it is not passed on to the library.
  if (bytes.empty()) {
    return;
  }
  api_.ghostty_terminal_vt_write(term(terminal), bytes.data(), bytes.size());
}

Result NativeBindings::terminalResize(Handle terminal, std::uint16_t cols, std::uint16_t rows,
                                      std::uint32_t cellWidth, std::uint32_t cellHeight) {
  return res(api_.ghostty_terminal_resize(term(terminal), cols, rows, cellWidth, cellHeight));
}

void NativeBindings::terminalScrollViewport(Handle terminal, TerminalScrollViewportTag tag,
                                            std::int64_t value) {
  GhosttyTerminalScrollViewport behavior{};
  behavior.tag = nativeValue(tag);
  // The value is written through delta whatever the tag, so it is the tag that tells the library
  // how to read it.
  behavior.value.delta = value;
  api_.ghostty_terminal_scroll_viewport(term(terminal), behavior);
}

// A false from a failed call says nothing about the mode: the code has to be checked first.
Answer<bool> NativeBindings::terminalModeGet(Handle terminal, std::uint16_t mode) {
  bool out = false;
  Result r = res(api_.ghostty_terminal_mode_get(term(terminal), mode, &out));
  return {r, out};
}

Result NativeBindings::terminalModeSet(Handle terminal, std::uint16_t mode, bool enabled) {
  return res(api_.ghostty_terminal_mode_set(term(terminal), mode, enabled));
}

namespace {
// The absence of a colour is expressed as a null value pointer and not as a special colour, so
// black (0, 0, 0) remains a colour that can be set.
Result setColor(const ffi::Api& api, Handle terminal, TerminalOption option,
                std::optional<RgbColor> color) {
  if (!color) {
    return res(api.ghostty_terminal_set(term(terminal), nativeValue(option), nullptr));
  }
  GhosttyColorRgb rgb{color->r, color->g, color->b};
  return res(api.ghostty_terminal_set(term(terminal), nativeValue(option), &rgb));
}
} // namespace

Result NativeBindings::terminalSetColorForeground(Handle terminal, std::optional<RgbColor> color) {
  return setColor(api_, terminal, TerminalOption::colorForeground, color);
}
Result NativeBindings::terminalSetColorBackground(Handle terminal, std::optional<RgbColor> color) {
  return setColor(api_, terminal, TerminalOption::colorBackground, color);
}
Result NativeBindings::terminalSetColorCursor(Handle terminal, std::optional<RgbColor> color) {
  return setColor(api_, terminal, TerminalOption::colorCursor, color);
}

Result NativeBindings::terminalSetColorPalette(Handle terminal, std::span<const RgbColor> palette) {
  // Checked up front because the native call gets a bare pointer with no length. Entries past the
  // first 256 are ignored.
  if (palette.size() < 256) {
    throw std::out_of_range("a palette needs 256 colours, got " + std::to_string(palette.size()));
  }
  GhosttyColorRgb native[256];
  for (std::size_t i = 0; i < 256; ++i) {
    native[i] = {palette[i].r, palette[i].g, palette[i].b};
  }
  return res(
      api_.ghostty_terminal_set(term(terminal), nativeValue(TerminalOption::colorPalette), native));
}

Result NativeBindings::terminalSetDefaultCursorBlink(Handle terminal, std::optional<bool> blink) {
  auto option = nativeValue(TerminalOption::defaultCursorBlink);
  // The option has three states, and the null pointer carries the third, which is neither on nor
  // off.
  if (!blink) {
    return res(api_.ghostty_terminal_set(term(terminal), option, nullptr));
  }
  bool value = *blink;
  return res(api_.ghostty_terminal_set(term(terminal), option, &value));
}

Result NativeBindings::terminalSetGlyphProtocol(Handle terminal, bool enabled) {
  return res(api_.ghostty_terminal_set(term(terminal), nativeValue(TerminalOption::glyphProtocol),
                                       &enabled));
}

// The library reads the value through an untyped pointer, so its width must match the option: use
// this only for options that hold a signed 32-bit number.
Result NativeBindings::terminalSetI32(Handle terminal, TerminalOption option, std::int32_t value) {
  return res(api_.ghostty_terminal_set(term(terminal), nativeValue(option), &value));
}

// Passed by address as a size_t, whose width differs from uint64_t on 32-bit targets, so
// terminalSetU64 is no substitute.
Result NativeBindings::terminalSetApcSize(Handle terminal, std::size_t bytes) {
  return res(
      api_.ghostty_terminal_set(term(terminal), nativeValue(TerminalOption::apcMaxBytes), &bytes));
}

// For options that hold an unsigned 64-bit number; with an option of another type the library
// would misread the bytes behind the pointer.
Result NativeBindings::terminalSetU64(Handle terminal, TerminalOption option, std::uint64_t value) {
  return res(api_.ghostty_terminal_set(term(terminal), nativeValue(option), &value));
}

// The data argument has to name a colour, since the library writes a GhosttyColorRgb through the
// pointer. Black may also be what a failed call leaves behind, so check the code.
Answer<RgbColor> NativeBindings::terminalGetColor(Handle terminal, TerminalData data) {
  GhosttyColorRgb rgb{};
  Result r = res(api_.ghostty_terminal_get(term(terminal), nativeValue(data), &rgb));
  return {r, RgbColor{rgb.r, rgb.g, rgb.b}};
}

Answer<Scrollbar> NativeBindings::terminalGetScrollbar(Handle terminal) {
  GhosttyTerminalScrollbar sb{};
  Result r =
      res(api_.ghostty_terminal_get(term(terminal), nativeValue(TerminalData::scrollbar), &sb));
  return {r, Scrollbar{sb.total, sb.offset, sb.len}};
}

// Reads into a size_t and widens to 64 bits, so data has to name a value of that native type.
Answer<std::uint64_t> NativeBindings::terminalGetSize(Handle terminal, TerminalData data) {
  std::size_t out = 0;
  Result r = res(api_.ghostty_terminal_get(term(terminal), nativeValue(data), &out));
  return {r, out};
}

Answer<TerminalScreen> NativeBindings::terminalGetActiveScreen(Handle terminal) {
  std::int32_t out = 0;
  Result r =
      res(api_.ghostty_terminal_get(term(terminal), nativeValue(TerminalData::activeScreen), &out));
  // The number is converted only after success, so a failed read returns its own code whatever out
  // holds. The primary screen is then just a filler.
  if (r != Result::success) {
    return {r, TerminalScreen::primary};
  }
  return {r, fromValue<TerminalScreen>(out)};
}

Answer<std::string> NativeBindings::terminalGetString(Handle terminal, TerminalData data) {
  GhosttyString out{nullptr, 0};
  Result r = res(api_.ghostty_terminal_get(term(terminal), nativeValue(data), &out));
  // Success with an empty string is a valid answer and not an error. Text that is present is
  // copied by strictUtf8, so the result does not borrow from the terminal, and malformed bytes
  // throw.
  if (r != Result::success || out.len == 0 || out.ptr == nullptr) {
    return {r, {}};
  }
  return {r, strictUtf8(out.ptr, out.len)};
}

// Only for data that the library stores as a bool, as it writes through an untyped pointer to one.
Answer<bool> NativeBindings::terminalGetBool(Handle terminal, TerminalData data) {
  bool out = false;
  Result r = res(api_.ghostty_terminal_get(term(terminal), nativeValue(data), &out));
  return {r, out};
}

// ---- callbacks ----

NativeBindings::TerminalCallbacks& NativeBindings::callbacksOf(Handle terminal) {
  // The container keeps its elements at fixed addresses as it grows, which lets the registry hold
  // a bare pointer. The pointer is registered once, when the terminal's entry is first made.
  auto [it, inserted] = callbacks_.try_emplace(terminal);
  if (inserted) {
    entryRegistry()[term(terminal)] = &it->second;
  }
  return it->second;
}

// Records the option so that terminalDisposeCallbacks knows what to clear. The entry made by
// callbacksOf must already exist, or at() throws. The result is dropped, though a code unknown to
// res still throws.
void NativeBindings::install(Handle terminal, TerminalOption option, const void* entryPoint) {
  callbacks_.at(terminal).installed.insert(option);
  (void)res(api_.ghostty_terminal_set(term(terminal), nativeValue(option), entryPoint));
}

// The handler is stored before the entry point is installed, so a callback that arrives at once
// already finds it; the other setters keep this order. An empty handler leaves the entry point
// installed, and that then does nothing.
void NativeBindings::terminalSetOnWritePty(Handle terminal, WritePtyHandler handler) {
  callbacksOf(terminal).writePty = std::move(handler);
  install(terminal, TerminalOption::writePty, reinterpret_cast<const void*>(&writePtyEntry));
}

void NativeBindings::terminalSetOnBell(Handle terminal, NotifyHandler handler) {
  callbacksOf(terminal).bell = std::move(handler);
  install(terminal, TerminalOption::bell,
          reinterpret_cast<const void*>(&notifyEntry<&TerminalCallbacks::bell>));
}

void NativeBindings::terminalSetOnTitleChanged(Handle terminal, NotifyHandler handler) {
  callbacksOf(terminal).titleChanged = std::move(handler);
  install(terminal, TerminalOption::titleChanged,
          reinterpret_cast<const void*>(&notifyEntry<&TerminalCallbacks::titleChanged>));
}

void NativeBindings::terminalSetOnPwdChanged(Handle terminal, NotifyHandler handler) {
  callbacksOf(terminal).pwdChanged = std::move(handler);
  install(terminal, TerminalOption::pwdChanged,
          reinterpret_cast<const void*>(&notifyEntry<&TerminalCallbacks::pwdChanged>));
}

void NativeBindings::terminalSetOnEnquiry(Handle terminal, EnquiryHandler handler) {
  // An empty handler removes the entry point, which would otherwise answer each enquiry with a
  // null reply. The map is searched and not extended, so clearing a terminal that has no callbacks
  // adds no entry.
  if (!handler) {
    auto it = callbacks_.find(terminal);
    if (it != callbacks_.end()) {
      it->second.enquiry = nullptr;
      it->second.installed.erase(TerminalOption::enquiry);
    }
    (void)res(
        api_.ghostty_terminal_set(term(terminal), nativeValue(TerminalOption::enquiry), nullptr));
    return;
  }
  callbacksOf(terminal).enquiry = std::move(handler);
  install(terminal, TerminalOption::enquiry, reinterpret_cast<const void*>(&enquiryEntry));
}

// With an empty handler the entry point stays installed and reports false; the size and device
// attribute callbacks behave the same way.
void NativeBindings::terminalSetOnColorScheme(Handle terminal, ColorSchemeHandler handler) {
  callbacksOf(terminal).colorScheme = std::move(handler);
  install(terminal, TerminalOption::colorScheme, reinterpret_cast<const void*>(&colorSchemeEntry));
}

void NativeBindings::terminalSetOnSize(Handle terminal, SizeHandler handler) {
  callbacksOf(terminal).size = std::move(handler);
  install(terminal, TerminalOption::size, reinterpret_cast<const void*>(&sizeEntry));
}

void NativeBindings::terminalSetOnDeviceAttributes(Handle terminal,
                                                   DeviceAttributesHandler handler) {
  callbacksOf(terminal).deviceAttributes = std::move(handler);
  install(terminal, TerminalOption::deviceAttributes,
          reinterpret_cast<const void*>(&deviceAttributesEntry));
}

void NativeBindings::terminalDisposeCallbacks(Handle terminal) {
  // Taking the node out keeps the handlers and the reply buffer alive while the native options are
  // cleared below. A second call for the same terminal finds nothing and returns.
  auto node = callbacks_.extract(terminal);
  if (node.empty()) {
    return;
  }
  // Unregistered first, so a callback fired while the options are being cleared finds no handler.
  entryRegistry().erase(term(terminal));
  for (TerminalOption option : node.mapped().installed) {
    (void)res(api_.ghostty_terminal_set(term(terminal), nativeValue(option), nullptr));
  }
  // The handlers and the reply buffer go with the node.
}

// Applies to the whole process: the last instance to call this supplies both decoder and
// allocator, whichever instance is current. With an empty decoder the entry point stays installed
// and pngEntry returns false.
void NativeBindings::sysSetPngDecoder(PngDecoder decoder) {
  pngDecoder_ = std::move(decoder);
  g_pngDecoder = &pngDecoder_;
  g_pngAlloc = api_.ghostty_alloc;
  (void)res(
      api_.ghostty_sys_set(GHOSTTY_SYS_OPT_DECODE_PNG, reinterpret_cast<const void*>(&pngEntry)));
}

// Returns a copy, so a caller may dispose of the callbacks while walking the result.
std::vector<TerminalOption> NativeBindings::installedCallbacks(Handle terminal) const {
  auto it = callbacks_.find(terminal);
  if (it == callbacks_.end()) {
    return {};
  }
  return {it->second.installed.begin(), it->second.installed.end()};
}

// The span views the buffer owned by the terminal's callbacks, so it ends with the next reply or
// with disposal. It is empty before the first reply and after a handler that threw.
std::span<const std::uint8_t> NativeBindings::enquiryReply(Handle terminal) const {
  auto it = callbacks_.find(terminal);
  if (it == callbacks_.end() || it->second.replyRecord.ptr == nullptr) {
    return {};
  }
  return {it->second.replyRecord.ptr, it->second.replyRecord.len};
}

// ---- kitty graphics ----

namespace {
using KGraphics = GhosttyKittyGraphicsImpl;
using KImage = GhosttyKittyImageImpl;
using KIter = GhosttyKittyPlacementIteratorImpl;
} // namespace

// Folds failure into handle 0, which the methods below accept: kittyGraphicsGetPlacements answers
// invalidValue and kittyGraphicsImage returns 0.
Handle NativeBindings::kittyGraphicsGet(Handle terminal) {
  GhosttyKittyGraphics out = nullptr;
  Result r = res(
      api_.ghostty_terminal_get(term(terminal), nativeValue(TerminalData::kittyGraphics), &out));
  return r == Result::success ? handle(out) : 0;
}

Answer<Handle> NativeBindings::kittyGraphicsPlacementIteratorNew() {
  GhosttyKittyGraphicsPlacementIterator out = nullptr;
  Result r = res(api_.ghostty_kitty_graphics_placement_iterator_new(nullptr, &out));
  return {r, handle(out)};
}

Result NativeBindings::kittyGraphicsGetPlacements(Handle graphics, Handle iterator) {
  if (graphics == 0 || iterator == 0) {
    return Result::invalidValue;
  }
  // The library expects the address of the iterator handle and not the handle itself, so a local
  // variable holds it for the call. The iterator remains the caller's to free.
  GhosttyKittyGraphicsPlacementIterator cell = ptr<KIter>(iterator);
  return res(api_.ghostty_kitty_graphics_get(
      ptr<KGraphics>(graphics), GHOSTTY_KITTY_GRAPHICS_DATA_PLACEMENT_ITERATOR, &cell));
}

// Handle 0 gives false without a native call, so a loop over a missing iterator ends at once.
bool NativeBindings::kittyGraphicsPlacementNext(Handle iterator) {
  return iterator != 0 && api_.ghostty_kitty_graphics_placement_next(ptr<KIter>(iterator));
}

Answer<PlacementValues> NativeBindings::kittyGraphicsPlacementGet(Handle iterator) {
  if (iterator == 0) {
    return {Result::invalidValue, {}};
  }
  PlacementValues v;
  auto* it = ptr<KIter>(iterator);
  // Each read is best effort: a value the iterator cannot give stays 0.
  auto u32 = [&](std::uint32_t selector, std::uint32_t& into) {
    // Each read gets a fresh zeroed variable, so a failed one cannot show the value read before
    // it. The code is not passed to res, so even an unknown one does not throw.
    std::uint32_t value = 0;
    (void)api_.ghostty_kitty_graphics_placement_get(it, selector, &value);
    into = value;
  };
  u32(GHOSTTY_KITTY_PLACEMENT_DATA_IMAGE_ID, v.imageId);
  u32(GHOSTTY_KITTY_PLACEMENT_DATA_PLACEMENT_ID, v.placementId);
  // Read into a bool of its own, because the u32 helper would hand the library a pointer to the
  // wrong type.
  bool isVirtual = false;
  (void)api_.ghostty_kitty_graphics_placement_get(it, GHOSTTY_KITTY_PLACEMENT_DATA_IS_VIRTUAL,
                                                  &isVirtual);
  v.isVirtual = isVirtual;
  u32(GHOSTTY_KITTY_PLACEMENT_DATA_X_OFFSET, v.xOffset);
  u32(GHOSTTY_KITTY_PLACEMENT_DATA_Y_OFFSET, v.yOffset);
  u32(GHOSTTY_KITTY_PLACEMENT_DATA_SOURCE_X, v.sourceX);
  u32(GHOSTTY_KITTY_PLACEMENT_DATA_SOURCE_Y, v.sourceY);
  u32(GHOSTTY_KITTY_PLACEMENT_DATA_SOURCE_WIDTH, v.sourceWidth);
  u32(GHOSTTY_KITTY_PLACEMENT_DATA_SOURCE_HEIGHT, v.sourceHeight);
  u32(GHOSTTY_KITTY_PLACEMENT_DATA_COLUMNS, v.columns);
  u32(GHOSTTY_KITTY_PLACEMENT_DATA_ROWS, v.rows);
  // Signed, unlike the other numbers: in the kitty protocol a negative z places an image below the
  // text.
  std::int32_t z = 0;
  (void)api_.ghostty_kitty_graphics_placement_get(it, GHOSTTY_KITTY_PLACEMENT_DATA_Z, &z);
  v.z = z;
  // Success says only that the iterator was not 0; the codes of the single reads are not reported.
  return {Result::success, v};
}

Answer<RenderInfo> NativeBindings::kittyGraphicsPlacementRenderInfo(Handle iterator, Handle image,
                                                                    Handle terminal) {
  // A zero handle is answered here without a native call. After any failure the RenderInfo is a
  // default one and not a half-filled one.
  if (iterator == 0 || image == 0 || terminal == 0) {
    return {Result::invalidValue, {}};
  }
  GhosttyKittyGraphicsPlacementRenderInfo info{};
  info.size = sizeof(info);
  Result r = res(api_.ghostty_kitty_graphics_placement_render_info(
      ptr<KIter>(iterator), ptr<KImage>(image), term(terminal), &info));
  if (r != Result::success) {
    return {r, {}};
  }
  return {r, RenderInfo{info.pixel_width, info.pixel_height, info.viewport_col, info.viewport_row,
                        info.viewport_visible, info.source_x, info.source_y, info.source_width,
                        info.source_height}};
}

// Accepts 0, so the result of a failed New can be passed on without a check.
void NativeBindings::kittyGraphicsPlacementIteratorFree(Handle iterator) {
  if (iterator != 0) {
    api_.ghostty_kitty_graphics_placement_iterator_free(ptr<KIter>(iterator));
  }
}

// 0 stands both for a missing graphics handle and for a null image from the library. The image
// getters turn it into invalidValue, so the result can be passed straight on to them.
Handle NativeBindings::kittyGraphicsImage(Handle graphics, std::uint32_t imageId) {
  if (graphics == 0) {
    return 0;
  }
  return handle(api_.ghostty_kitty_graphics_image(ptr<KGraphics>(graphics), imageId));
}

namespace {
// Shared by the getters for id, width, height, format and compression. The selector must name a
// 32-bit field, since the library writes through the untyped address of out.
Answer<std::uint32_t> imageU32(const ffi::Api& api, Handle image, std::uint32_t selector) {
  if (image == 0) {
    return {Result::invalidValue, 0};
  }
  std::uint32_t out = 0;
  Result r = res(api.ghostty_kitty_graphics_image_get(ptr<KImage>(image), selector, &out));
  return {r, out};
}
} // namespace

Answer<std::uint32_t> NativeBindings::kittyGraphicsImageGetId(Handle image) {
  return imageU32(api_, image, GHOSTTY_KITTY_IMAGE_DATA_ID);
}
Answer<std::uint32_t> NativeBindings::kittyGraphicsImageGetWidth(Handle image) {
  return imageU32(api_, image, GHOSTTY_KITTY_IMAGE_DATA_WIDTH);
}
Answer<std::uint32_t> NativeBindings::kittyGraphicsImageGetHeight(Handle image) {
  return imageU32(api_, image, GHOSTTY_KITTY_IMAGE_DATA_HEIGHT);
}
// Format and compression are returned as raw native numbers and not mapped to enums, so a value
// new to this code does not throw.
Answer<std::uint32_t> NativeBindings::kittyGraphicsImageGetFormat(Handle image) {
  return imageU32(api_, image, GHOSTTY_KITTY_IMAGE_DATA_FORMAT);
}
Answer<std::uint32_t> NativeBindings::kittyGraphicsImageGetCompression(Handle image) {
  return imageU32(api_, image, GHOSTTY_KITTY_IMAGE_DATA_COMPRESSION);
}

// Pointer and length come from two separate reads, and a failure of either gives its code with no
// bytes.
Answer<Bytes> NativeBindings::kittyGraphicsImageGetPixelData(Handle image) {
  if (image == 0) {
    return {Result::invalidValue, {}};
  }
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  Result r = res(api_.ghostty_kitty_graphics_image_get(ptr<KImage>(image),
                                                       GHOSTTY_KITTY_IMAGE_DATA_DATA_PTR, &data));
  if (r != Result::success) {
    return {r, {}};
  }
  r = res(api_.ghostty_kitty_graphics_image_get(ptr<KImage>(image),
                                                GHOSTTY_KITTY_IMAGE_DATA_DATA_LEN, &len));
  if (r != Result::success) {
    return {r, {}};
  }
  // An image without data is success with no bytes. Otherwise the bytes are copied, so the result
  // does not depend on how long the library keeps the image.
  if (data == nullptr || len == 0) {
    return {Result::success, {}};
  }
  return {Result::success, Bytes(data, data + len)};
}

// ---- render state ----

namespace {
using RState = GhosttyRenderStateImpl;
using RIter = GhosttyRenderStateRowIteratorImpl;
using RCells = GhosttyRenderStateRowCellsImpl;

// T must be the exact type the library writes for this data value, since the pointer is passed
// untyped: bool for flags, uint16_t for sizes and positions, int32_t for enums. T{} gives zero or
// false if the call writes nothing.
template <class T> Answer<T> stateGet(const ffi::Api& api, Handle state, std::uint32_t data) {
  T out{};
  Result r = res(api.ghostty_render_state_get(ptr<RState>(state), data, &out));
  return {r, out};
}
// The same rule for T holds here, for values of the cell that the cells handle currently stands
// on.
template <class T> Answer<T> cellsGet(const ffi::Api& api, Handle cells, std::uint32_t data) {
  T out{};
  Result r = res(api.ghostty_render_state_row_cells_get(ptr<RCells>(cells), data, &out));
  return {r, out};
}
// Takes the cell value itself, as returned by rowCellsGetRawCell or gridRefCell, so no cells
// handle is needed to look into it.
template <class T> Answer<T> cellGet(const ffi::Api& api, std::uint64_t cell, std::uint32_t data) {
  T out{};
  Result r = res(api.ghostty_cell_get(cell, data, &out));
  return {r, out};
}
} // namespace

// Creates the object that renderStateUpdate fills from a terminal and that the getters and row
// iterators below read. It has to be given back through renderStateFree.
Answer<Handle> NativeBindings::renderStateNew() {
  GhosttyRenderState out = nullptr;
  Result r = res(api_.ghostty_render_state_new(nullptr, &out));
  return {r, handle(out)};
}
void NativeBindings::renderStateFree(Handle state) {
  api_.ghostty_render_state_free(ptr<RState>(state));
}
// The getters below take the state and not the terminal, so changes in the terminal reach them
// through this call.
Result NativeBindings::renderStateUpdate(Handle state, Handle terminal) {
  return res(api_.ghostty_render_state_update(ptr<RState>(state), term(terminal)));
}
Answer<RenderStateDirty> NativeBindings::renderStateGetDirty(Handle state) {
  auto [r, v] = stateGet<std::int32_t>(api_, state, GHOSTTY_RENDER_STATE_DATA_DIRTY);
  // The enum is converted only after success. On failure false_ is a filler, not a statement that
  // nothing changed.
  if (r != Result::success) {
    return {r, RenderStateDirty::false_};
  }
  return {r, fromValue<RenderStateDirty>(v)};
}
Result NativeBindings::renderStateSetDirty(Handle state, RenderStateDirty value) {
  // Converted to a 32-bit variable first, because the library reads the value by address.
  std::int32_t v = nativeValue(value);
  return res(api_.ghostty_render_state_set(ptr<RState>(state), GHOSTTY_RENDER_STATE_OPT_DIRTY, &v));
}
Answer<std::uint16_t> NativeBindings::renderStateGetCols(Handle state) {
  return stateGet<std::uint16_t>(api_, state, GHOSTTY_RENDER_STATE_DATA_COLS);
}
Answer<std::uint16_t> NativeBindings::renderStateGetRows(Handle state) {
  return stateGet<std::uint16_t>(api_, state, GHOSTTY_RENDER_STATE_DATA_ROWS);
}
// Check this before using renderStateGetCursorViewportX and renderStateGetCursorViewportY: when it
// is false there is no position to read.
Answer<bool> NativeBindings::renderStateGetCursorInViewport(Handle state) {
  return stateGet<bool>(api_, state, GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_HAS_VALUE);
}
Answer<bool> NativeBindings::renderStateGetCursorVisible(Handle state) {
  return stateGet<bool>(api_, state, GHOSTTY_RENDER_STATE_DATA_CURSOR_VISIBLE);
}
Answer<bool> NativeBindings::renderStateGetCursorBlinking(Handle state) {
  return stateGet<bool>(api_, state, GHOSTTY_RENDER_STATE_DATA_CURSOR_BLINKING);
}
Answer<bool> NativeBindings::renderStateGetCursorPasswordInput(Handle state) {
  return stateGet<bool>(api_, state, GHOSTTY_RENDER_STATE_DATA_CURSOR_PASSWORD_INPUT);
}
Answer<bool> NativeBindings::renderStateGetCursorViewportWideTail(Handle state) {
  return stateGet<bool>(api_, state, GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_WIDE_TAIL);
}
Answer<std::uint16_t> NativeBindings::renderStateGetCursorViewportX(Handle state) {
  return stateGet<std::uint16_t>(api_, state, GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_X);
}
Answer<std::uint16_t> NativeBindings::renderStateGetCursorViewportY(Handle state) {
  return stateGet<std::uint16_t>(api_, state, GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_Y);
}
Answer<RenderStateCursorVisualStyle> NativeBindings::renderStateGetCursorVisualStyle(Handle state) {
  auto [r, v] = stateGet<std::int32_t>(api_, state, GHOSTTY_RENDER_STATE_DATA_CURSOR_VISUAL_STYLE);
  // On failure block is only a filler, and the number is left unconverted.
  if (r != Result::success) {
    return {r, RenderStateCursorVisualStyle::block};
  }
  return {r, fromValue<RenderStateCursorVisualStyle>(v)};
}
Answer<TerminalColors> NativeBindings::renderStateGetColors(Handle state) {
  GhosttyRenderStateColors colors{};
  colors.size = sizeof(colors);
  Result r = res(api_.ghostty_render_state_colors_get(ptr<RState>(state), &colors));
  // The colours are copied out even after a failure, so only the code tells whether they are real.
  TerminalColors out;
  out.background = {colors.background.r, colors.background.g, colors.background.b};
  out.foreground = {colors.foreground.r, colors.foreground.g, colors.foreground.b};
  out.palette.reserve(256);
  for (const auto& c : colors.palette) {
    out.palette.push_back({c.r, c.g, c.b});
  }
  return {r, std::move(out)};
}
Answer<Handle> NativeBindings::rowIteratorNew() {
  GhosttyRenderStateRowIterator out = nullptr;
  Result r = res(api_.ghostty_render_state_row_iterator_new(nullptr, &out));
  return {r, handle(out)};
}
void NativeBindings::rowIteratorFree(Handle iterator) {
  api_.ghostty_render_state_row_iterator_free(ptr<RIter>(iterator));
}
// Ties the iterator to the rows of state and is needed before rowIteratorNext. As with the kitty
// placements, the library is given the address of the handle.
Result NativeBindings::rowIteratorInit(Handle iterator, Handle state) {
  GhosttyRenderStateRowIterator cell = ptr<RIter>(iterator);
  return res(api_.ghostty_render_state_get(ptr<RState>(state),
                                           GHOSTTY_RENDER_STATE_DATA_ROW_ITERATOR, &cell));
}
bool NativeBindings::rowIteratorNext(Handle iterator) {
  return api_.ghostty_render_state_row_iterator_next(ptr<RIter>(iterator));
}
// This flag belongs to the current row and is separate from the one that renderStateGetDirty reads
// for the whole state; each has its own setter.
Answer<bool> NativeBindings::rowIteratorGetDirty(Handle iterator) {
  bool out = false;
  Result r = res(api_.ghostty_render_state_row_get(ptr<RIter>(iterator),
                                                   GHOSTTY_RENDER_STATE_ROW_DATA_DIRTY, &out));
  return {r, out};
}
Result NativeBindings::rowIteratorSetDirty(Handle iterator, bool value) {
  return res(api_.ghostty_render_state_row_set(ptr<RIter>(iterator),
                                               GHOSTTY_RENDER_STATE_ROW_OPT_DIRTY, &value));
}
Answer<Handle> NativeBindings::rowCellsNew() {
  GhosttyRenderStateRowCells out = nullptr;
  Result r = res(api_.ghostty_render_state_row_cells_new(nullptr, &out));
  return {r, handle(out)};
}
void NativeBindings::rowCellsFree(Handle cells) {
  api_.ghostty_render_state_row_cells_free(ptr<RCells>(cells));
}
// Loads the cells of the row the iterator stands on, so it has to be called again after each
// rowIteratorNext. rowCellsNext then steps through them.
Result NativeBindings::rowCellsInit(Handle cells, Handle iterator) {
  GhosttyRenderStateRowCells cell = ptr<RCells>(cells);
  return res(api_.ghostty_render_state_row_get(ptr<RIter>(iterator),
                                               GHOSTTY_RENDER_STATE_ROW_DATA_CELLS, &cell));
}
bool NativeBindings::rowCellsNext(Handle cells) {
  return api_.ghostty_render_state_row_cells_next(ptr<RCells>(cells));
}
Answer<std::uint64_t> NativeBindings::rowCellsGetRawCell(Handle cells) {
  return cellsGet<std::uint64_t>(api_, cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_RAW);
}
// Gives the count to pass to rowCellsGetGraphemes for the same cell.
Answer<std::uint32_t> NativeBindings::rowCellsGetGraphemeLen(Handle cells) {
  return cellsGet<std::uint32_t>(api_, cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_LEN);
}
Answer<std::vector<std::uint32_t>> NativeBindings::rowCellsGetGraphemes(Handle cells,
                                                                        std::int64_t count) {
  // The native call below carries no buffer size, so count must come from rowCellsGetGraphemeLen
  // for the current cell; a smaller one would let the library write past the vector. Counts below
  // 1 are answered as an empty cell without a call.
  if (count < 1) {
    return {Result::success, {}};
  }
  std::vector<std::uint32_t> out(static_cast<std::size_t>(count));
  Result r = res(api_.ghostty_render_state_row_cells_get(
      ptr<RCells>(cells), GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_BUF, out.data()));
  return {r, std::move(out)};
}
Answer<Style> NativeBindings::rowCellsGetStyle(Handle cells) {
  GhosttyStyle style = sizedStyle();
  Result r = res(api_.ghostty_render_state_row_cells_get(
      ptr<RCells>(cells), GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_STYLE, &style));
  // Converted only after success, so a failed read gives a default Style.
  if (r != Result::success) {
    return {r, {}};
  }
  return {r, readNativeStyle(style)};
}
Answer<bool> NativeBindings::rowCellsGetHasStyling(Handle cells) {
  return cellsGet<bool>(api_, cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_HAS_STYLING);
}
Answer<bool> NativeBindings::rowCellsGetSelected(Handle cells) {
  return cellsGet<bool>(api_, cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_SELECTED);
}
Answer<std::uint32_t> NativeBindings::rowCellsGetBgColorArgb(Handle cells) {
  auto [r, c] =
      cellsGet<GhosttyColorRgb>(api_, cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_BG_COLOR);
  // Packs the colour with full alpha on top: red 0x12, green 0x34, blue 0x56 become 0xFF123456. A
  // colour left at zero by a failed call comes out as 0xFF000000, opaque black, so the code must
  // be checked.
  return {r, 0xFF000000u | (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b};
}
Answer<std::uint16_t> NativeBindings::cellGetStyleId(std::uint64_t cell) {
  return cellGet<std::uint16_t>(api_, cell, GHOSTTY_CELL_DATA_STYLE_ID);
}
Answer<std::uint32_t> NativeBindings::cellGetCodepoint(std::uint64_t cell) {
  return cellGet<std::uint32_t>(api_, cell, GHOSTTY_CELL_DATA_CODEPOINT);
}
Answer<CellWide> NativeBindings::cellGetWide(std::uint64_t cell) {
  auto [r, v] = cellGet<std::int32_t>(api_, cell, GHOSTTY_CELL_DATA_WIDE);
  return {r, fromValue<CellWide>(v)};
}

// ---- grid references and selections ----

Answer<RawGridRef> NativeBindings::terminalGridRef(Handle terminal, PointTag tag,
                                                   Position position) {
  GhosttyPoint point{};
  // The tag tells the library how the coordinate is to be read, so the same column and row can
  // mean different cells under different tags.
  point.tag = nativeValue(tag);
  point.value.coordinate.x = static_cast<uint16_t>(position.col);
  point.value.coordinate.y = static_cast<uint32_t>(position.row);
  GhosttyGridRef out{};
  out.size = sizeof(out);
  Result r = res(api_.ghostty_terminal_grid_ref(term(terminal), point, &out));
  return {r, rawRef(out)};
}

// The raw reference carries the library's node as it was when the reference was taken, and nothing
// here checks that it still holds.
Answer<std::uint64_t> NativeBindings::gridRefCell(const RawGridRef& raw) {
  GhosttyGridRef ref = nativeRef(raw);
  GhosttyCell out = 0;
  Result r = res(api_.ghostty_grid_ref_cell(&ref, &out));
  return {r, out};
}

// The row value returned is what rowGetWrap takes, just as the value from gridRefCell is what the
// cellGet methods take.
Answer<std::uint64_t> NativeBindings::gridRefRow(const RawGridRef& raw) {
  GhosttyGridRef ref = nativeRef(raw);
  GhosttyRow out = 0;
  Result r = res(api_.ghostty_grid_ref_row(&ref, &out));
  return {r, out};
}

Answer<bool> NativeBindings::rowGetWrap(std::uint64_t row) {
  bool out = false;
  Result r = res(api_.ghostty_row_get(row, GHOSTTY_ROW_DATA_WRAP, &out));
  return {r, out};
}

Answer<Style> NativeBindings::gridRefStyle(const RawGridRef& raw) {
  GhosttyGridRef ref = nativeRef(raw);
  GhosttyStyle style = sizedStyle();
  Result r = res(api_.ghostty_grid_ref_style(&ref, &style));
  // Style conversion may throw on numbers it does not know, so it is kept to results the library
  // reports as filled in.
  if (r != Result::success) {
    return {r, {}};
  }
  return {r, readNativeStyle(style)};
}

Answer<std::vector<std::uint32_t>> NativeBindings::gridRefGraphemes(const RawGridRef& raw) {
  GhosttyGridRef ref = nativeRef(raw);
  // Room for 32 code points is tried first. On outOfSpace, count holds the number needed: with 40
  // the single retry uses a buffer of 40.
  std::vector<std::uint32_t> buf(32);
  std::size_t count = 0;
  Result r = res(api_.ghostty_grid_ref_graphemes(&ref, buf.data(), buf.size(), &count));
  if (r == Result::outOfSpace) {
    buf.assign(count, 0);
    r = res(api_.ghostty_grid_ref_graphemes(&ref, buf.data(), buf.size(), &count));
  }
  // Cuts the buffer down to what was written. The min keeps a count above the buffer size from
  // padding the result with zeros.
  buf.resize(std::min(count, buf.size()));
  return {r, std::move(buf)};
}

Answer<std::string> NativeBindings::gridRefHyperlinkUri(const RawGridRef& raw) {
  GhosttyGridRef ref = nativeRef(raw);
  // The same two steps in bytes: a link of 300 bytes fails with 256 and is read on the retry with
  // a buffer of 300. A length of 0 gives an empty string together with the code.
  std::vector<std::uint8_t> buf(256);
  std::size_t len = 0;
  Result r = res(api_.ghostty_grid_ref_hyperlink_uri(&ref, buf.data(), buf.size(), &len));
  if (r == Result::outOfSpace) {
    buf.assign(len, 0);
    r = res(api_.ghostty_grid_ref_hyperlink_uri(&ref, buf.data(), buf.size(), &len));
  }
  if (r != Result::success || len == 0) {
    return {r, {}};
  }
  return {r, strictUtf8(buf.data(), std::min(len, buf.size()))};
}

Answer<std::optional<RawSelection>> NativeBindings::terminalGetSelection(Handle terminal) {
  GhosttySelection out = emptySelection();
  Result r =
      res(api_.ghostty_terminal_get(term(terminal), nativeValue(TerminalData::selection), &out));
  // Any code but success gives nullopt, so the zeroed struct is not mistaken for a real selection.
  if (r != Result::success) {
    return {r, std::nullopt};
  }
  return {r, rawSelection(out)};
}

Result NativeBindings::terminalSetSelection(Handle terminal,
                                            std::optional<RawSelection> selection) {
  auto option = nativeValue(TerminalOption::selection);
  // Nullopt is passed as a null pointer, the same convention as in the colour setters.
  if (!selection) {
    return res(api_.ghostty_terminal_set(term(terminal), option, nullptr));
  }
  GhosttySelection native = nativeSelection(*selection);
  return res(api_.ghostty_terminal_set(term(terminal), option, &native));
}

// The comparison is left to the library, which is also given the terminal, instead of matching the
// raw fields here.
Answer<bool> NativeBindings::terminalSelectionEqual(Handle terminal, const RawSelection& a,
                                                    const RawSelection& b) {
  GhosttySelection na = nativeSelection(a);
  GhosttySelection nb = nativeSelection(b);
  bool out = false;
  Result r = res(api_.ghostty_terminal_selection_equal(term(terminal), &na, &nb, &out));
  return {r, out};
}

Answer<std::optional<RawSelection>>
NativeBindings::terminalSelectionAdjust(Handle terminal, const RawSelection& selection,
                                        SelectionAdjust adjust) {
  // The library adjusts this local copy in place. The caller's selection stays as it was, and the
  // changed one is returned but not set on the terminal.
  GhosttySelection native = nativeSelection(selection);
  Result r =
      res(api_.ghostty_terminal_selection_adjust(term(terminal), &native, nativeValue(adjust)));
  if (r != Result::success) {
    return {r, std::nullopt};
  }
  return {r, rawSelection(native)};
}

Answer<std::optional<RawSelection>> NativeBindings::terminalSelectAll(Handle terminal) {
  GhosttySelection out = emptySelection();
  Result r = res(api_.ghostty_terminal_select_all(term(terminal), &out));
  if (r != Result::success) {
    return {r, std::nullopt};
  }
  return {r, rawSelection(out)};
}

namespace {
// Decodes what an `_alloc` call produced and gives the memory back to the library.
std::string takeAllocated(const ffi::Api& api, Result r, std::uint8_t* data, std::size_t len) {
  if (r != Result::success || len == 0 || data == nullptr) {
    return {};
  }
  std::string text(reinterpret_cast<const char*>(data), len);
  // Freed before the check, so malformed text throws without leaking the native memory; it is the
  // copy that is checked. The null allocator matches the one given to the call that allocated the
  // data.
  api.ghostty_free(nullptr, data, len);
  if (!util::is_valid_utf8(text)) {
    throw FormatException("malformed UTF-8 in native output");
  }
  return text;
}
} // namespace

Answer<std::string> NativeBindings::terminalSelectionFormat(Handle terminal, FormatterFormat format,
                                                            const RawSelection& selection,
                                                            bool trim, bool unwrap) {
  GhosttySelection native = nativeSelection(selection);
  GhosttySelectionFormatOptions options{};
  options.size = sizeof(options);
  options.format = nativeValue(format);
  options.unwrap = unwrap;
  options.trim = trim;
  // Points at the local struct above, which lives until the call has returned.
  options.selection = &native;
  std::uint8_t* data = nullptr;
  std::size_t len = 0;
  Result r = res(
      api_.ghostty_terminal_selection_format_alloc(term(terminal), nullptr, options, &data, &len));
  return {r, takeAllocated(api_, r, data, len)};
}

// ---- formatter ----

Answer<Handle> NativeBindings::formatterTerminalNew(Handle terminal, FormatterFormat format,
                                                    const FormatterExtra& extra, bool trim,
                                                    bool unwrap) {
  GhosttyFormatterTerminalOptions options{};
  // Each nested struct carries its own size, so three are set: on options, on options.extra and on
  // options.extra.screen.
  options.size = sizeof(options);
  options.format = nativeValue(format);
  options.unwrap = unwrap;
  options.trim = trim;
  options.extra.size = sizeof(options.extra);
  options.extra.palette = extra.palette;
  options.extra.modes = extra.modes;
  options.extra.scrolling_region = extra.scrollingRegion;
  options.extra.tabstops = extra.tabstops;
  options.extra.pwd = extra.pwd;
  options.extra.keyboard = extra.keyboard;
  options.extra.screen.size = sizeof(options.extra.screen);
  options.extra.screen.cursor = extra.cursor;
  options.extra.screen.style = extra.style;
  options.extra.screen.hyperlink = extra.hyperlink;
  options.extra.screen.protection = extra.protection;
  options.extra.screen.kitty_keyboard = extra.kittyKeyboard;
  options.extra.screen.charsets = extra.charsets;
  // No selection is given here; terminalSelectionFormat is the route for formatting one.
  options.selection = nullptr;
  GhosttyFormatter out = nullptr;
  Result r = res(api_.ghostty_formatter_terminal_new(nullptr, &out, term(terminal), options));
  return {r, handle(out)};
}

Answer<std::string> NativeBindings::formatterFormat(Handle formatter) {
  std::uint8_t* data = nullptr;
  std::size_t len = 0;
  Result r = res(api_.ghostty_formatter_format_alloc(ptr<GhosttyFormatterImpl>(formatter), nullptr,
                                                     &data, &len));
  // Looks only at the data and not at the code, unlike takeAllocated, so bytes that come with a
  // failing code are still freed and returned along with it.
  if (len == 0 || data == nullptr) {
    return {r, {}};
  }
  std::string text(reinterpret_cast<const char*>(data), len);
  // The copy is already made, so the native memory can go before the check below, which may throw.
  api_.ghostty_free(nullptr, data, len);
  if (!util::is_valid_utf8(text)) {
    throw FormatException("malformed UTF-8 in native output");
  }
  return {r, std::move(text)};
}

void NativeBindings::formatterFree(Handle formatter) {
  api_.ghostty_formatter_free(ptr<GhosttyFormatterImpl>(formatter));
}

// ---- selection gestures ----

namespace {
using SGesture = GhosttySelectionGestureImpl;
using SEvent = GhosttySelectionGestureEventImpl;

// Only the address of value crosses the interface, so T must be exactly what the option expects.
// The setters below therefore build the native struct first, or pass a bool, double or uint64_t as
// it is.
template <class T>
Result setGestureOption(const ffi::Api& api, Handle event, SelectionGestureEventOption option,
                        const T& value) {
  return res(
      api.ghostty_selection_gesture_event_set(ptr<SEvent>(event), nativeValue(option), &value));
}
} // namespace

Answer<Handle> NativeBindings::selectionGestureNew() {
  GhosttySelectionGesture out = nullptr;
  Result r = res(api_.ghostty_selection_gesture_new(nullptr, &out));
  return {r, handle(out)};
}
// Needs the terminal as well, so a gesture has to be freed while its terminal is still alive.
void NativeBindings::selectionGestureFree(Handle gesture, Handle terminal) {
  api_.ghostty_selection_gesture_free(ptr<SGesture>(gesture), term(terminal));
}
void NativeBindings::selectionGestureReset(Handle gesture, Handle terminal) {
  api_.ghostty_selection_gesture_reset(ptr<SGesture>(gesture), term(terminal));
}
// Feeds one prepared event into the gesture. The resulting selection is only returned, with
// nullopt for any code but success; terminalSetSelection is what sets one on a terminal.
Answer<std::optional<RawSelection>>
NativeBindings::selectionGestureEvent(Handle gesture, Handle terminal, Handle event) {
  GhosttySelection out = emptySelection();
  Result r = res(api_.ghostty_selection_gesture_event(ptr<SGesture>(gesture), term(terminal),
                                                      ptr<SEvent>(event), &out));
  if (r != Result::success) {
    return {r, std::nullopt};
  }
  return {r, rawSelection(out)};
}
// The type is fixed at creation and has no setter among these methods. The setters below fill in
// the options one at a time before the event is passed to selectionGestureEvent.
Answer<Handle> NativeBindings::selectionGestureEventNew(SelectionGestureEventType type) {
  GhosttySelectionGestureEvent out = nullptr;
  Result r = res(api_.ghostty_selection_gesture_event_new(nullptr, &out, nativeValue(type)));
  return {r, handle(out)};
}
void NativeBindings::selectionGestureEventFree(Handle event) {
  api_.ghostty_selection_gesture_event_free(ptr<SEvent>(event));
}
// The native reference is a temporary that lasts only through the call.
Result NativeBindings::selectionGestureEventSetRef(Handle event, const RawGridRef& ref) {
  return setGestureOption(api_, event, SelectionGestureEventOption::ref, nativeRef(ref));
}
Result NativeBindings::selectionGestureEventSetPosition(Handle event, double x, double y) {
  return setGestureOption(api_, event, SelectionGestureEventOption::position,
                          GhosttySurfacePosition{x, y});
}
Result NativeBindings::selectionGestureEventSetRectangle(Handle event, bool rectangle) {
  return setGestureOption(api_, event, SelectionGestureEventOption::rectangle, rectangle);
}
Result NativeBindings::selectionGestureEventSetGeometry(Handle event, std::int64_t columns,
                                                        std::int64_t cellWidth, double third,
                                                        std::int64_t gridHeight) {
  GhosttySelectionGestureGeometry g{};
  g.columns = static_cast<uint32_t>(columns);
  g.cell_width = static_cast<uint32_t>(cellWidth);
  // The fraction is cut off and not rounded, so 7.9 becomes 7.
  g.padding_left = static_cast<uint32_t>(third);
  g.grid_height = static_cast<uint32_t>(gridHeight);
  return setGestureOption(api_, event, SelectionGestureEventOption::geometry, g);
}
Result NativeBindings::selectionGestureEventSetViewport(Handle event, Position viewport) {
  GhosttyPointCoordinate c{};
  c.x = static_cast<uint16_t>(viewport.col);
  c.y = static_cast<uint32_t>(viewport.row);
  return setGestureOption(api_, event, SelectionGestureEventOption::viewport, c);
}
Result NativeBindings::selectionGestureEventSetTimeNs(Handle event, std::uint64_t ns) {
  return setGestureOption(api_, event, SelectionGestureEventOption::timeNs, ns);
}
Result NativeBindings::selectionGestureEventSetRepeatIntervalNs(Handle event, std::uint64_t ns) {
  return setGestureOption(api_, event, SelectionGestureEventOption::repeatIntervalNs, ns);
}
Result NativeBindings::selectionGestureEventSetRepeatDistance(Handle event, double distance) {
  return setGestureOption(api_, event, SelectionGestureEventOption::repeatDistance, distance);
}
Result NativeBindings::selectionGestureEventSetBehaviors(Handle event,
                                                         const SelectionGestureBehaviors& b) {
  GhosttySelectionGestureBehaviors native{};
  // The order is kept: b[0] goes to press[0], and so on for the three slots.
  for (std::size_t i = 0; i < 3; ++i) {
    native.press[i] = nativeValue(b[i]);
  }
  return setGestureOption(api_, event, SelectionGestureEventOption::behaviors, native);
}
// A null value pointer clears the option, so an event can be reused without a value left from its
// last use.
Result NativeBindings::selectionGestureEventClear(Handle event,
                                                  SelectionGestureEventOption option) {
  return res(
      api_.ghostty_selection_gesture_event_set(ptr<SEvent>(event), nativeValue(option), nullptr));
}

// ---- key encoding ----

namespace {
using KEncoder = GhosttyKeyEncoderImpl;
using KEvent = GhosttyKeyEventImpl;
} // namespace

Answer<Handle> NativeBindings::keyEncoderNew() {
  GhosttyKeyEncoder out = nullptr;
  Result r = res(api_.ghostty_key_encoder_new(nullptr, &out));
  return {r, handle(out)};
}
void NativeBindings::keyEncoderFree(Handle encoder) {
  api_.ghostty_key_encoder_free(ptr<KEncoder>(encoder));
}
// The library reads the encoder's options off the terminal, so terminal modes that affect the
// encoding reach the encoder through this call.
void NativeBindings::keyEncoderSetOptFromTerminal(Handle encoder, Handle terminal) {
  api_.ghostty_key_encoder_setopt_from_terminal(ptr<KEncoder>(encoder), term(terminal));
}
// Encodings of up to 128 bytes take one native call, and longer ones a second. A success with
// length 0 gives an empty string, so an event may encode to nothing.
Answer<std::string> NativeBindings::keyEncoderEncode(Handle encoder, Handle event) {
  return encodeWithRetry(128, [&](char* buf, std::size_t cap, std::size_t* len) {
    return api_.ghostty_key_encoder_encode(ptr<KEncoder>(encoder), ptr<KEvent>(event), buf, cap,
                                           len);
  });
}
Answer<Handle> NativeBindings::keyEventNew() {
  GhosttyKeyEvent out = nullptr;
  Result r = res(api_.ghostty_key_event_new(nullptr, &out));
  return {r, handle(out)};
}
void NativeBindings::keyEventFree(Handle event) {
  // The text kept for this event goes with it; otherwise keyTexts_ would hold on to buffers of
  // events that no longer exist.
  keyTexts_.erase(event);
  api_.ghostty_key_event_free(ptr<KEvent>(event));
}
void NativeBindings::keyEventSetKey(Handle event, Key key) {
  api_.ghostty_key_event_set_key(ptr<KEvent>(event), nativeValue(key));
}
void NativeBindings::keyEventSetAction(Handle event, KeyAction action) {
  api_.ghostty_key_event_set_action(ptr<KEvent>(event), nativeValue(action));
}
void NativeBindings::keyEventSetMods(Handle event, std::uint16_t mods) {
  api_.ghostty_key_event_set_mods(ptr<KEvent>(event), mods);
}
void NativeBindings::keyEventSetConsumedMods(Handle event, std::uint16_t mods) {
  api_.ghostty_key_event_set_consumed_mods(ptr<KEvent>(event), mods);
}
void NativeBindings::keyEventSetUnshiftedCodepoint(Handle event, std::uint32_t codepoint) {
  api_.ghostty_key_event_set_unshifted_codepoint(ptr<KEvent>(event), codepoint);
}
void NativeBindings::keyEventSetComposing(Handle event, bool composing) {
  api_.ghostty_key_event_set_composing(ptr<KEvent>(event), composing);
}
void NativeBindings::keyEventSetUtf8(Handle event, std::optional<std::string_view> text) {
  keyTexts_.erase(event);
  // Nullopt and empty text differ: the first passes a null pointer, the second a real pointer with
  // length 0.
  if (!text) {
    api_.ghostty_key_event_set_utf8(ptr<KEvent>(event), nullptr, 0);
    return;
  }
  // The event borrows the text, so the copy stays here until it is replaced or the event goes.
  auto copy = std::make_unique<char[]>(text->size());
  std::memcpy(copy.get(), text->data(), text->size());
  // Taken before the move below. Moving the unique_ptr leaves the buffer where it is, so this
  // pointer stays good.
  const char* data = copy.get();
  keyTexts_[event] = std::move(copy);
  api_.ghostty_key_event_set_utf8(ptr<KEvent>(event), data, text->size());
}

// ---- mouse, focus, paste, size reports ----

namespace {
using MEncoder = GhosttyMouseEncoderImpl;
using MEvent = GhosttyMouseEventImpl;
} // namespace

Answer<Handle> NativeBindings::mouseEncoderNew() {
  GhosttyMouseEncoder out = nullptr;
  Result r = res(api_.ghostty_mouse_encoder_new(nullptr, &out));
  return {r, handle(out)};
}
void NativeBindings::mouseEncoderFree(Handle encoder) {
  api_.ghostty_mouse_encoder_free(ptr<MEncoder>(encoder));
}
void NativeBindings::mouseEncoderSetOptFromTerminal(Handle encoder, Handle terminal) {
  api_.ghostty_mouse_encoder_setopt_from_terminal(ptr<MEncoder>(encoder), term(terminal));
}
// The eight measures travel together as one option, so a change to a single one means passing the
// whole struct again.
void NativeBindings::mouseEncoderSetSize(Handle encoder, const MouseEncoderSize& size) {
  GhosttyMouseEncoderSize native{};
  native.size = sizeof(native);
  native.screen_width = size.screenWidth;
  native.screen_height = size.screenHeight;
  native.cell_width = size.cellWidth;
  native.cell_height = size.cellHeight;
  native.padding_top = size.paddingTop;
  native.padding_bottom = size.paddingBottom;
  native.padding_right = size.paddingRight;
  native.padding_left = size.paddingLeft;
  api_.ghostty_mouse_encoder_setopt(ptr<MEncoder>(encoder), GHOSTTY_MOUSE_ENCODER_OPT_SIZE,
                                    &native);
}
// Uses the same buffer scheme as keyEncoderEncode: 128 bytes first, then one retry at the length
// asked for.
Answer<std::string> NativeBindings::mouseEncoderEncode(Handle encoder, Handle event) {
  return encodeWithRetry(128, [&](char* buf, std::size_t cap, std::size_t* len) {
    return api_.ghostty_mouse_encoder_encode(ptr<MEncoder>(encoder), ptr<MEvent>(event), buf, cap,
                                             len);
  });
}
Answer<Handle> NativeBindings::mouseEventNew() {
  GhosttyMouseEvent out = nullptr;
  Result r = res(api_.ghostty_mouse_event_new(nullptr, &out));
  return {r, handle(out)};
}
void NativeBindings::mouseEventFree(Handle event) {
  api_.ghostty_mouse_event_free(ptr<MEvent>(event));
}
void NativeBindings::mouseEventSetAction(Handle event, MouseAction action) {
  api_.ghostty_mouse_event_set_action(ptr<MEvent>(event), nativeValue(action));
}
void NativeBindings::mouseEventSetButton(Handle event, MouseButton button) {
  api_.ghostty_mouse_event_set_button(ptr<MEvent>(event), nativeValue(button));
}
void NativeBindings::mouseEventSetMods(Handle event, std::uint16_t mods) {
  api_.ghostty_mouse_event_set_mods(ptr<MEvent>(event), mods);
}
void NativeBindings::mouseEventSetPosition(Handle event, float x, float y) {
  api_.ghostty_mouse_event_set_position(ptr<MEvent>(event), GhosttyMousePosition{x, y});
}
Answer<std::string> NativeBindings::focusEncode(FocusEvent event) {
  return encodeFixed(8, [&](char* buf, std::size_t cap, std::size_t* len) {
    return api_.ghostty_focus_encode(nativeValue(event), buf, cap, len);
  });
}
Answer<Bytes> NativeBindings::pasteEncode(std::string_view text, bool bracketed) {
  std::string input(text);
  std::size_t needed = 0;
  // Called without a buffer just to measure: outOfSpace is the expected answer, with the length in
  // needed. Any other code is returned as it is with no bytes, be it an error or a success with
  // nothing to write.
  Result r =
      res(api_.ghostty_paste_encode(input.data(), input.size(), bracketed, nullptr, 0, &needed));
  if (r != Result::outOfSpace) {
    return {r, {}};
  }
  // The encoder may work in its input, so the second call gets a fresh copy of the text.
  input.assign(text);
  std::vector<char> out(needed);
  std::size_t len = 0;
  r = res(api_.ghostty_paste_encode(input.data(), input.size(), bracketed, out.data(), out.size(),
                                    &len));
  if (r != Result::success) {
    return {r, {}};
  }
  // The min keeps the range inside the buffer even if len exceeds needed. The result is raw bytes
  // and is not checked as UTF-8, unlike the output of the other encoders.
  return {r, Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(len, needed)))};
}
Answer<std::string> NativeBindings::sizeReportEncode(SizeReportStyle style, std::uint16_t rows,
                                                     std::uint16_t cols, std::uint32_t cellWidth,
                                                     std::uint32_t cellHeight) {
  // Filled by position, so the order has to stay rows, columns, cell width, cell height; swapping
  // two neighbours of the same type would still compile.
  GhosttySizeReportSize size{rows, cols, cellWidth, cellHeight};
  return encodeFixed(64, [&](char* buf, std::size_t cap, std::size_t* len) {
    return api_.ghostty_size_report_encode(nativeValue(style), size, buf, cap, len);
  });
}

} // namespace vtbind
