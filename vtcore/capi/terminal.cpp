// The C interface: memory, process-wide settings, the terminal, grid references, rows, cells
// and styles.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <span>
#include <unordered_map>

#include "vtcore/capi/common.h"
#include "vtcore/kitty.h"

using namespace vtcore;
using namespace vtcore::capi;

// Records whose layout the bindings rely on byte by byte.
static_assert(sizeof(GhosttyTerminalOptions) == 16);
static_assert(offsetof(GhosttyTerminalOptions, max_scrollback) == 8);
static_assert(sizeof(GhosttyString) == 16);
static_assert(sizeof(GhosttySysImage) == 24);
static_assert(offsetof(GhosttySysImage, data) == 8 && offsetof(GhosttySysImage, data_len) == 16);
static_assert(offsetof(GhosttyDeviceAttributes, primary.num_features) == 136);
static_assert(offsetof(GhosttyDeviceAttributes, secondary.device_type) == 144);
static_assert(offsetof(GhosttyDeviceAttributes, secondary.firmware_version) == 146);
static_assert(offsetof(GhosttyDeviceAttributes, secondary.rom_cartridge) == 148);
static_assert(offsetof(GhosttyDeviceAttributes, tertiary.unit_id) == 152);
static_assert(sizeof(GhosttySizeReportSize) == 12);
static_assert(sizeof(GhosttyTerminalScrollbar) == 24);
static_assert(sizeof(GhosttyTerminalScrollViewport) == 24);
static_assert(offsetof(GhosttyTerminalScrollViewport, value) == 8);
static_assert(sizeof(GhosttyPoint) == 24);
static_assert(offsetof(GhosttyPoint, value.coordinate.x) == 8);
static_assert(offsetof(GhosttyPoint, value.coordinate.y) == 12);
static_assert(sizeof(GhosttyGridRef) == 24);
static_assert(offsetof(GhosttyGridRef, node) == 8 && offsetof(GhosttyGridRef, x) == 16 &&
              offsetof(GhosttyGridRef, y) == 18);
static_assert(sizeof(GhosttySelection) == 64);
static_assert(offsetof(GhosttySelection, start) == 8 && offsetof(GhosttySelection, end) == 32 &&
              offsetof(GhosttySelection, rectangle) == 56);
static_assert(sizeof(GhosttySelectionFormatOptions) == 24);
static_assert(offsetof(GhosttySelectionFormatOptions, unwrap) == 12 &&
              offsetof(GhosttySelectionFormatOptions, trim) == 13 &&
              offsetof(GhosttySelectionFormatOptions, selection) == 16);
static_assert(sizeof(GhosttyStyleColor) == 16);
static_assert(sizeof(GhosttyStyle) == 72);
static_assert(offsetof(GhosttyStyle, fg_color) == 8 && offsetof(GhosttyStyle, bg_color) == 24 &&
              offsetof(GhosttyStyle, underline_color) == 40 && offsetof(GhosttyStyle, bold) == 56 &&
              offsetof(GhosttyStyle, strikethrough) == 62 &&
              offsetof(GhosttyStyle, overline) == 63 && offsetof(GhosttyStyle, underline) == 64);
static_assert(sizeof(GhosttyRenderStateColors) == 792);
static_assert(offsetof(GhosttyRenderStateColors, background) == 8 &&
              offsetof(GhosttyRenderStateColors, foreground) == 11 &&
              offsetof(GhosttyRenderStateColors, palette) == 18);
static_assert(sizeof(GhosttyFormatterTerminalOptions) == 56);
static_assert(offsetof(GhosttyFormatterTerminalOptions, extra) == 16 &&
              offsetof(GhosttyFormatterTerminalOptions, extra.screen) == 32 &&
              offsetof(GhosttyFormatterTerminalOptions, extra.screen.cursor) == 40 &&
              offsetof(GhosttyFormatterTerminalOptions, selection) == 48);
static_assert(sizeof(GhosttyFormatterTerminalExtra) == 32);
static_assert(sizeof(GhosttyFormatterScreenExtra) == 16);
static_assert(sizeof(GhosttySurfacePosition) == 16);
static_assert(sizeof(GhosttySelectionGestureGeometry) == 16);
static_assert(sizeof(GhosttySelectionGestureBehaviors) == 12);
static_assert(sizeof(GhosttyPointCoordinate) == 8 && offsetof(GhosttyPointCoordinate, y) == 4);
static_assert(sizeof(GhosttyMousePosition) == 8);
static_assert(sizeof(GhosttyMouseEncoderSize) == 40);
static_assert(offsetof(GhosttyMouseEncoderSize, padding_right) == 32 &&
              offsetof(GhosttyMouseEncoderSize, padding_left) == 36);
static_assert(sizeof(GhosttyKittyGraphicsPlacementRenderInfo) == 56);
static_assert(offsetof(GhosttyKittyGraphicsPlacementRenderInfo, grid_cols) == 16 &&
              offsetof(GhosttyKittyGraphicsPlacementRenderInfo, viewport_col) == 24 &&
              offsetof(GhosttyKittyGraphicsPlacementRenderInfo, viewport_visible) == 32 &&
              offsetof(GhosttyKittyGraphicsPlacementRenderInfo, source_x) == 36 &&
              offsetof(GhosttyKittyGraphicsPlacementRenderInfo, source_height) == 48);
// Numbers the engine shares with the C interface.
static_assert(GHOSTTY_MODE_ANSI == kModeAnsi);
static_assert(GHOSTTY_DA_MAX_FEATURES == DeviceAttributes::kMaxFeatures);
static_assert(int(GHOSTTY_CURSOR_BAR) == kCursorBar && int(GHOSTTY_CURSOR_BLOCK) == kCursorBlock &&
              int(GHOSTTY_CURSOR_UNDERLINE) == kCursorUnderline &&
              int(GHOSTTY_CURSOR_BLOCK_HOLLOW) == kCursorBlockHollow);
static_assert(uint32_t(GHOSTTY_KITTY_IMAGE_FORMAT_RGB) == kImageRgb &&
              uint32_t(GHOSTTY_KITTY_IMAGE_FORMAT_RGBA) == kImageRgba);
static_assert(GHOSTTY_KEY_PASTE == 175 && GHOSTTY_KEY_A == 20 && GHOSTTY_KEY_DIGIT_0 == 6);

namespace vtcore::capi {
namespace {

// Grid references carry no terminal, so the terminals that exist are found by serial.
std::mutex g_registry_mutex;
std::unordered_map<uint64_t, Terminal*>& registry() {
  static std::unordered_map<uint64_t, Terminal*> r;
  return r;
}

constexpr int kAbsBits = 39;
constexpr uint64_t kAbsMask = (1ull << kAbsBits) - 1;

} // namespace

void* allocate(const GhosttyAllocator* a, size_t len) {
  if (a && a->alloc)
    return a->alloc(a->ctx, len);
  return std::malloc(len ? len : 1);
}

void release(const GhosttyAllocator* a, void* p, size_t len) {
  if (!p)
    return;
  if (a && a->free)
    a->free(a->ctx, p, len);
  else
    std::free(p);
}

GhosttyResult output(const GhosttyAllocator* a, std::string_view bytes, uint8_t** ptr,
                     size_t* len) {
  if (!ptr || !len)
    return GHOSTTY_INVALID_VALUE;
  *ptr = nullptr;
  *len = 0;
  if (bytes.empty())
    return GHOSTTY_SUCCESS;
  auto* p = static_cast<uint8_t*>(allocate(a, bytes.size()));
  if (!p)
    return GHOSTTY_OUT_OF_MEMORY;
  std::memcpy(p, bytes.data(), bytes.size());
  *ptr = p;
  *len = bytes.size();
  return GHOSTTY_SUCCESS;
}

void register_terminal(Terminal* t) {
  std::lock_guard lock(g_registry_mutex);
  registry()[t->serial()] = t;
}

void unregister_terminal(Terminal* t) {
  std::lock_guard lock(g_registry_mutex);
  registry().erase(t->serial());
}

GhosttyGridRef make_ref(const Terminal& t, bool alternate, uint64_t abs, uint16_t x) {
  GhosttyGridRef r{};
  r.size = sizeof(GhosttyGridRef);
  r.node = t.serial() << (kAbsBits + 1) | uint64_t(alternate) << kAbsBits | (abs & kAbsMask);
  r.x = x;
  r.y = 0;
  return r;
}

std::optional<Resolved> resolve(const GhosttyGridRef* ref) {
  if (!ref || ref->size < sizeof(GhosttyGridRef))
    return std::nullopt;
  Terminal* t;
  {
    std::lock_guard lock(g_registry_mutex);
    auto it = registry().find(ref->node >> (kAbsBits + 1));
    if (it == registry().end())
      return std::nullopt;
    t = it->second;
  }
  Resolved r;
  r.terminal = t;
  r.alternate = (ref->node >> kAbsBits) & 1;
  r.abs = ref->node & kAbsMask;
  r.x = ref->x;
  // A reference into the screen that is not shown reads nothing: that screen may be gone.
  if (r.alternate != t->alternate())
    return std::nullopt;
  r.row = t->grid().row_at(r.abs);
  if (!r.row || r.x >= r.row.page->cols())
    return std::nullopt;
  return r;
}

namespace {
void write_color(const Color& c, GhosttyStyleColor* out) {
  std::memset(out, 0, sizeof *out);
  if (c.tag == Color::Palette) {
    out->tag = GHOSTTY_STYLE_COLOR_PALETTE;
    out->value.palette = c.r;
  } else if (c.tag == Color::Rgb) {
    out->tag = GHOSTTY_STYLE_COLOR_RGB;
    out->value.rgb = {c.r, c.g, c.b};
  } else {
    out->tag = GHOSTTY_STYLE_COLOR_NONE;
  }
}
} // namespace

void write_style(const Style& s, GhosttyStyle* out) {
  size_t size = out->size;
  std::memset(out, 0, sizeof *out);
  out->size = size;
  write_color(s.fg, &out->fg_color);
  write_color(s.bg, &out->bg_color);
  write_color(s.underline_color, &out->underline_color);
  out->bold = s.flags & Style::Bold;
  out->italic = s.flags & Style::Italic;
  out->faint = s.flags & Style::Faint;
  out->blink = s.flags & Style::Blink;
  out->inverse = s.flags & Style::Inverse;
  out->invisible = s.flags & Style::Invisible;
  out->strikethrough = s.flags & Style::Strikethrough;
  out->overline = s.flags & Style::Overline;
  out->underline = s.underline;
}

std::optional<SelectionState> read_selection(const Terminal& t, const GhosttySelection* s) {
  if (!sized(s))
    return std::nullopt;
  auto a = resolve(&s->start), b = resolve(&s->end);
  if (!a || !b || a->terminal != &t || b->terminal != &t)
    return std::nullopt;
  return SelectionState{{a->abs, a->x}, {b->abs, b->x}, s->rectangle, a->alternate};
}

void write_selection(const Terminal& t, const SelectionState& s, GhosttySelection* out) {
  out->size = sizeof(GhosttySelection);
  out->start = make_ref(t, s.alternate, s.start.abs, s.start.x);
  out->end = make_ref(t, s.alternate, s.end.abs, s.end.x);
  out->rectangle = s.rectangle;
}

} // namespace vtcore::capi

// ---- Memory and process-wide settings ------------------------------------------------------

namespace {

// The host's PNG decoder and its user data, read at each decode.
struct {
  void* userdata = nullptr;
  GhosttySysDecodePngFn decode_png = nullptr;
} g_sys;

std::optional<DecodedPng> decode_png(std::span<const uint8_t> file) {
  GhosttySysImage out{};
  if (!g_sys.decode_png ||
      !g_sys.decode_png(g_sys.userdata, nullptr, file.data(), file.size(), &out))
    return std::nullopt;
  DecodedPng png{out.width, out.height, {}};
  if (out.data)
    png.rgba.assign(out.data, out.data + out.data_len);
  ghostty_free(nullptr, out.data, out.data_len);
  return png;
}

} // namespace

extern "C" void* ghostty_alloc(const GhosttyAllocator* allocator, size_t len) {
  return allocate(allocator, len);
}

extern "C" void ghostty_free(const GhosttyAllocator* allocator, void* ptr, size_t len) {
  release(allocator, ptr, len);
}

extern "C" GhosttyResult ghostty_sys_set(uint32_t option, const void* value) {
  switch (option) {
  case GHOSTTY_SYS_OPT_USERDATA:
    g_sys.userdata = const_cast<void*>(value);
    return GHOSTTY_SUCCESS;
  case GHOSTTY_SYS_OPT_DECODE_PNG:
    g_sys.decode_png = reinterpret_cast<GhosttySysDecodePngFn>(const_cast<void*>(value));
    sys_settings().decode_png = g_sys.decode_png ? decode_png : nullptr;
    return GHOSTTY_SUCCESS;
  default:
    return GHOSTTY_INVALID_VALUE;
  }
}

// ---- Terminal ---------------------------------------------------------------------------------

extern "C" GhosttyResult ghostty_terminal_new(const GhosttyAllocator*, GhosttyTerminal* out,
                                              GhosttyTerminalOptions options) {
  if (!out)
    return GHOSTTY_INVALID_VALUE;
  *out = nullptr;
  if (options.cols == 0 || options.rows == 0)
    return GHOSTTY_INVALID_VALUE;
  // The pages of a large grid are allocated inside the constructor, past `new`'s own check.
  CApiTerminal* t = nullptr;
  try {
    t = new CApiTerminal(options.cols, options.rows, options.max_scrollback);
  } catch (const std::bad_alloc&) {
    return GHOSTTY_OUT_OF_MEMORY;
  }
  register_terminal(t);
  *out = t->handle();
  return GHOSTTY_SUCCESS;
}

extern "C" void ghostty_terminal_free(GhosttyTerminal terminal) {
  if (!terminal)
    return;
  unregister_terminal(term(terminal));
  delete term(terminal);
}

extern "C" void ghostty_terminal_vt_write(GhosttyTerminal terminal, const uint8_t* data,
                                          size_t len) {
  if (!terminal || (!data && len))
    return;
  term(terminal)->write({data, len});
}

extern "C" GhosttyResult ghostty_terminal_resize(GhosttyTerminal terminal, uint16_t cols,
                                                 uint16_t rows, uint32_t cell_width_px,
                                                 uint32_t cell_height_px) {
  if (!terminal)
    return GHOSTTY_INVALID_VALUE;
  try {
    return term(terminal)->resize(cols, rows, cell_width_px, cell_height_px)
               ? GHOSTTY_SUCCESS
               : GHOSTTY_INVALID_VALUE;
  } catch (const std::bad_alloc&) {
    // The engine takes the new pages before it changes anything: the terminal keeps its size.
    return GHOSTTY_OUT_OF_MEMORY;
  }
}

namespace {

std::optional<Rgb> rgb_option(const void* value) {
  if (!value)
    return std::nullopt;
  auto* c = static_cast<const GhosttyColorRgb*>(value);
  return Rgb{c->r, c->g, c->b};
}

// Keeps the host's C function in `slot` and installs in the engine, when there is one, `call`
// bound to this terminal, which passes it the terminal's current user data.
template <class Fn, class Engine, class Call>
void set_callback(CApiTerminal& t, Fn CApiTerminal::*slot, Engine& engine, const void* value,
                  Call call) {
  t.*slot = reinterpret_cast<Fn>(const_cast<void*>(value));
  if (t.*slot)
    engine = [&t, call] { return call(t); };
  else
    engine = nullptr;
}

void notify_callback(CApiTerminal& t, GhosttyTerminalNotifyFn CApiTerminal::*slot,
                     std::function<void()>& engine, const void* value) {
  set_callback(t, slot, engine, value,
               [slot](CApiTerminal& c) { (c.*slot)(c.handle(), c.userdata); });
}

} // namespace

extern "C" GhosttyResult ghostty_terminal_set(GhosttyTerminal terminal, uint32_t option,
                                              const void* value) {
  if (!terminal)
    return GHOSTTY_INVALID_VALUE;
  CApiTerminal& t = *term(terminal);
  auto& cb = t.callbacks;
  switch (option) {
  case GHOSTTY_TERMINAL_OPT_USERDATA:
    t.userdata = const_cast<void*>(value);
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_WRITE_PTY:
    t.write_pty = reinterpret_cast<GhosttyTerminalWritePtyFn>(const_cast<void*>(value));
    if (t.write_pty)
      cb.write_pty = [&t](std::string_view bytes) {
        t.write_pty(t.handle(), t.userdata, reinterpret_cast<const uint8_t*>(bytes.data()),
                    bytes.size());
      };
    else
      cb.write_pty = nullptr;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_BELL:
    notify_callback(t, &CApiTerminal::bell, cb.bell, value);
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_ENQUIRY:
    set_callback(t, &CApiTerminal::enquiry, cb.enquiry, value, [](CApiTerminal& c) {
      GhosttyString s = c.enquiry(c.handle(), c.userdata);
      return s.ptr ? std::string(reinterpret_cast<const char*>(s.ptr), s.len) : std::string();
    });
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_TITLE_CHANGED:
    notify_callback(t, &CApiTerminal::title_changed, cb.title_changed, value);
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_PWD_CHANGED:
    notify_callback(t, &CApiTerminal::pwd_changed, cb.pwd_changed, value);
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_SIZE:
    set_callback(t, &CApiTerminal::size, cb.size, value, [](CApiTerminal& c) {
      GhosttySizeReportSize s{};
      if (!c.size(c.handle(), c.userdata, &s))
        return std::optional<SizeReport>();
      return std::optional<SizeReport>({s.rows, s.columns, s.cell_width, s.cell_height});
    });
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_COLOR_SCHEME:
    set_callback(t, &CApiTerminal::color_scheme, cb.color_scheme, value, [](CApiTerminal& c) {
      uint32_t scheme = 0;
      if (!c.color_scheme(c.handle(), c.userdata, &scheme))
        return std::optional<ColorScheme>();
      return std::optional<ColorScheme>(scheme == GHOSTTY_COLOR_SCHEME_DARK ? ColorScheme::dark
                                                                            : ColorScheme::light);
    });
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_DEVICE_ATTRIBUTES:
    set_callback(t, &CApiTerminal::device_attributes, cb.device_attributes, value,
                 [](CApiTerminal& c) {
                   GhosttyDeviceAttributes a{};
                   if (!c.device_attributes(c.handle(), c.userdata, &a))
                     return std::optional<DeviceAttributes>();
                   DeviceAttributes da;
                   da.conformance_level = a.primary.conformance_level;
                   std::copy(std::begin(a.primary.features), std::end(a.primary.features),
                             da.features.begin());
                   da.num_features = a.primary.num_features;
                   da.device_type = a.secondary.device_type;
                   da.firmware_version = a.secondary.firmware_version;
                   da.rom_cartridge = a.secondary.rom_cartridge;
                   da.unit_id = a.tertiary.unit_id;
                   return std::optional<DeviceAttributes>(da);
                 });
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_COLOR_FOREGROUND:
  case GHOSTTY_TERMINAL_OPT_COLOR_BACKGROUND:
  case GHOSTTY_TERMINAL_OPT_COLOR_CURSOR:
    t.set_option_color(int(option - GHOSTTY_TERMINAL_OPT_COLOR_FOREGROUND), rgb_option(value));
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_COLOR_PALETTE: {
    std::array<Rgb, 256> p = default_palette();
    if (value) {
      auto* c = static_cast<const GhosttyColorRgb*>(value);
      for (int i = 0; i < 256; ++i)
        p[i] = {c[i].r, c[i].g, c[i].b};
    }
    t.set_option_palette(p);
    return GHOSTTY_SUCCESS;
  }
  case GHOSTTY_TERMINAL_OPT_KITTY_IMAGE_STORAGE_LIMIT:
    t.kitty().set_storage_limit(value ? *static_cast<const uint64_t*>(value)
                                      : KittyStore::kDefaultLimit);
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_APC_MAX_BYTES:
    t.parser().set_apc_limit(value ? *static_cast<const size_t*>(value) : Parser::kDefaultApcLimit);
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_SELECTION: {
    if (!value) {
      t.set_selection(std::nullopt);
      return GHOSTTY_SUCCESS;
    }
    auto s = read_selection(t, static_cast<const GhosttySelection*>(value));
    if (!s)
      return GHOSTTY_INVALID_VALUE;
    t.set_selection(s);
    return GHOSTTY_SUCCESS;
  }
  case GHOSTTY_TERMINAL_OPT_DEFAULT_CURSOR_STYLE: {
    int32_t style = value ? *static_cast<const int32_t*>(value) : GHOSTTY_CURSOR_BLOCK;
    if (style < GHOSTTY_CURSOR_BAR || style > GHOSTTY_CURSOR_BLOCK_HOLLOW)
      return GHOSTTY_INVALID_VALUE;
    t.set_default_cursor_style(style);
    return GHOSTTY_SUCCESS;
  }
  case GHOSTTY_TERMINAL_OPT_DEFAULT_CURSOR_BLINK:
    t.set_default_cursor_blink(value ? std::optional<bool>(*static_cast<const bool*>(value))
                                     : std::nullopt);
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_OPT_GLYPH_PROTOCOL:
    t.glyph_protocol = value && *static_cast<const bool*>(value);
    return GHOSTTY_SUCCESS;
  default:
    return GHOSTTY_INVALID_VALUE;
  }
}

extern "C" GhosttyResult ghostty_terminal_get(GhosttyTerminal terminal, uint32_t data, void* out) {
  if (!terminal || !out)
    return GHOSTTY_INVALID_VALUE;
  Terminal& t = *term(terminal);
  auto put_rgb = [&](Rgb c) {
    *static_cast<GhosttyColorRgb*>(out) = {c.r, c.g, c.b};
    return GHOSTTY_SUCCESS;
  };
  auto put_string = [&](std::string_view s) {
    auto* r = static_cast<GhosttyString*>(out);
    r->ptr = s.empty() ? nullptr : reinterpret_cast<const uint8_t*>(s.data());
    r->len = s.size();
    return GHOSTTY_SUCCESS;
  };
  switch (data) {
  case GHOSTTY_TERMINAL_DATA_COLS:
    *static_cast<uint16_t*>(out) = t.cols();
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_DATA_ROWS:
    *static_cast<uint16_t*>(out) = t.rows();
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_DATA_CURSOR_X:
    *static_cast<uint16_t*>(out) = t.cursor().x;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_DATA_CURSOR_Y:
    *static_cast<uint16_t*>(out) = t.cursor().y;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_DATA_CURSOR_PENDING_WRAP:
    *static_cast<bool*>(out) = t.cursor().pending_wrap;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_DATA_ACTIVE_SCREEN:
    *static_cast<int32_t*>(out) =
        t.alternate() ? GHOSTTY_TERMINAL_SCREEN_ALTERNATE : GHOSTTY_TERMINAL_SCREEN_PRIMARY;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_DATA_SCROLLBAR: {
    const Grid& g = t.grid();
    auto* s = static_cast<GhosttyTerminalScrollbar*>(out);
    s->total = g.end_abs() - g.first_abs();
    s->offset = t.viewport_top() - g.first_abs();
    s->len = g.rows();
    return GHOSTTY_SUCCESS;
  }
  case GHOSTTY_TERMINAL_DATA_TITLE:
    return put_string(t.title());
  case GHOSTTY_TERMINAL_DATA_PWD:
    // Before any report the directory is empty rather than unknown: callers read it after
    // every change notice and treat empty as none.
    return put_string(t.pwd() ? std::string_view(*t.pwd()) : std::string_view());
  case GHOSTTY_TERMINAL_DATA_SCROLLBACK_ROWS:
    *static_cast<size_t*>(out) = t.grid().history_rows();
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_DATA_COLOR_FOREGROUND:
    return put_rgb(t.foreground());
  case GHOSTTY_TERMINAL_DATA_COLOR_BACKGROUND:
    return put_rgb(t.background());
  case GHOSTTY_TERMINAL_DATA_COLOR_CURSOR: {
    auto c = t.cursor_color();
    if (!c)
      return GHOSTTY_NO_VALUE;
    return put_rgb(*c);
  }
  case GHOSTTY_TERMINAL_DATA_KITTY_GRAPHICS:
    *static_cast<GhosttyKittyGraphics*>(out) = reinterpret_cast<GhosttyKittyGraphics>(&t.kitty());
    return GHOSTTY_SUCCESS;
  case GHOSTTY_TERMINAL_DATA_SELECTION: {
    auto* s = static_cast<GhosttySelection*>(out);
    if (!sized(s))
      return GHOSTTY_INVALID_VALUE;
    if (!t.selection_here())
      return GHOSTTY_NO_VALUE;
    write_selection(t, *t.selection(), s);
    return GHOSTTY_SUCCESS;
  }
  case GHOSTTY_TERMINAL_DATA_VIEWPORT_ACTIVE:
    *static_cast<bool*>(out) = t.viewport_active();
    return GHOSTTY_SUCCESS;
  default:
    return GHOSTTY_INVALID_VALUE;
  }
}

extern "C" GhosttyResult ghostty_terminal_mode_get(GhosttyTerminal terminal, uint16_t mode,
                                                   bool* out) {
  if (!terminal || !out || !term(terminal)->mode_known(mode))
    return GHOSTTY_INVALID_VALUE;
  *out = term(terminal)->mode(mode);
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult ghostty_terminal_mode_set(GhosttyTerminal terminal, uint16_t mode,
                                                   bool enabled) {
  if (!terminal)
    return GHOSTTY_INVALID_VALUE;
  return term(terminal)->set_mode(mode, enabled) ? GHOSTTY_SUCCESS : GHOSTTY_INVALID_VALUE;
}

extern "C" void ghostty_terminal_scroll_viewport(GhosttyTerminal terminal,
                                                 GhosttyTerminalScrollViewport behavior) {
  if (!terminal)
    return;
  Terminal& t = *term(terminal);
  switch (behavior.tag) {
  case GHOSTTY_SCROLL_VIEWPORT_TOP:
    t.scroll_viewport_to(t.grid().first_abs());
    break;
  case GHOSTTY_SCROLL_VIEWPORT_BOTTOM:
    t.scroll_viewport_bottom();
    break;
  case GHOSTTY_SCROLL_VIEWPORT_DELTA:
    t.scroll_viewport_delta(behavior.value.delta);
    break;
  case GHOSTTY_SCROLL_VIEWPORT_ROW:
    t.scroll_viewport_to(t.grid().first_abs() + uint64_t(std::max<int64_t>(0, behavior.value.row)));
    break;
  default:
    break;
  }
}

// ---- Grid references, rows and cells --------------------------------------------------------

extern "C" GhosttyResult ghostty_terminal_grid_ref(GhosttyTerminal terminal, GhosttyPoint point,
                                                   GhosttyGridRef* out) {
  if (!terminal || !out)
    return GHOSTTY_INVALID_VALUE;
  Terminal& t = *term(terminal);
  const Grid& g = t.grid();
  uint64_t base;
  uint64_t limit;
  switch (point.tag) {
  case GHOSTTY_POINT_ACTIVE:
    base = g.active_abs();
    limit = g.rows();
    break;
  case GHOSTTY_POINT_VIEWPORT:
    base = t.viewport_top();
    limit = g.rows();
    break;
  case GHOSTTY_POINT_SCREEN:
    base = g.first_abs();
    limit = g.end_abs() - g.first_abs();
    break;
  default:
    return GHOSTTY_INVALID_VALUE;
  }
  uint16_t x = point.value.coordinate.x;
  uint32_t y = point.value.coordinate.y;
  if (x >= g.cols() || y >= limit)
    return GHOSTTY_INVALID_VALUE;
  *out = make_ref(t, t.alternate(), base + y, x);
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult ghostty_grid_ref_cell(const GhosttyGridRef* ref, GhosttyCell* out) {
  auto r = resolve(ref);
  if (!r || !out)
    return GHOSTTY_INVALID_VALUE;
  *out = r->row.cells()[r->x];
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult ghostty_grid_ref_row(const GhosttyGridRef* ref, GhosttyRow* out) {
  auto r = resolve(ref);
  if (!r || !out)
    return GHOSTTY_INVALID_VALUE;
  *out = r->row.meta().flags;
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult ghostty_grid_ref_style(const GhosttyGridRef* ref, GhosttyStyle* out) {
  auto r = resolve(ref);
  if (!r || !sized(out))
    return GHOSTTY_INVALID_VALUE;
  write_style(r->row.page->styles().get(cell::style(r->row.cells()[r->x])), out);
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult ghostty_grid_ref_graphemes(const GhosttyGridRef* ref, uint32_t* buf,
                                                    size_t cap, size_t* out_len) {
  auto r = resolve(ref);
  if (!r || !out_len || (!buf && cap))
    return GHOSTTY_INVALID_VALUE;
  Cell c = r->row.cells()[r->x];
  uint32_t cp = cell::codepoint(c);
  auto extra = (c & cell::kGrapheme) ? r->row.page->grapheme(r->row.y, r->x) : std::nullopt;
  size_t n = cp == 0 ? 0 : 1 + (extra ? extra->size() : 0);
  *out_len = n;
  if (n > cap)
    return GHOSTTY_OUT_OF_SPACE;
  if (n > 0) {
    buf[0] = cp;
    for (size_t i = 1; i < n; ++i)
      buf[i] = uint32_t((*extra)[i - 1]);
  }
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult ghostty_grid_ref_hyperlink_uri(const GhosttyGridRef* ref, uint8_t* buf,
                                                        size_t cap, size_t* out_len) {
  auto r = resolve(ref);
  if (!r || !out_len || (!buf && cap))
    return GHOSTTY_INVALID_VALUE;
  *out_len = 0;
  Cell c = r->row.cells()[r->x];
  const std::string* uri =
      (c & cell::kHyperlink) ? r->row.page->hyperlink(r->row.y, r->x) : nullptr;
  if (!uri)
    return GHOSTTY_NO_VALUE;
  *out_len = uri->size();
  if (uri->size() > cap)
    return GHOSTTY_OUT_OF_SPACE;
  if (!uri->empty())
    std::memcpy(buf, uri->data(), uri->size());
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult ghostty_cell_get(GhosttyCell c, uint32_t data, void* out) {
  if (!out)
    return GHOSTTY_INVALID_VALUE;
  switch (data) {
  case GHOSTTY_CELL_DATA_CODEPOINT:
    *static_cast<uint32_t*>(out) = cell::codepoint(c);
    return GHOSTTY_SUCCESS;
  case GHOSTTY_CELL_DATA_HAS_GRAPHEME:
    *static_cast<bool*>(out) = c & cell::kGrapheme;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_CELL_DATA_WIDE:
    *static_cast<int32_t*>(out) = cell::wide(c);
    return GHOSTTY_SUCCESS;
  case GHOSTTY_CELL_DATA_HAS_HYPERLINK:
    *static_cast<bool*>(out) = c & cell::kHyperlink;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_CELL_DATA_PROTECTED:
    *static_cast<bool*>(out) = c & cell::kProtected;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_CELL_DATA_STYLE_ID:
    *static_cast<uint16_t*>(out) = cell::style(c);
    return GHOSTTY_SUCCESS;
  default:
    return GHOSTTY_INVALID_VALUE;
  }
}

extern "C" GhosttyResult ghostty_row_get(GhosttyRow r, uint32_t data, void* out) {
  if (!out)
    return GHOSTTY_INVALID_VALUE;
  uint32_t bit;
  switch (data) {
  case GHOSTTY_ROW_DATA_WRAP:
    bit = row::kWrap;
    break;
  case GHOSTTY_ROW_DATA_WRAP_CONTINUATION:
    bit = row::kWrapContinuation;
    break;
  case GHOSTTY_ROW_DATA_HAS_GRAPHEME:
    bit = row::kGrapheme;
    break;
  case GHOSTTY_ROW_DATA_HAS_HYPERLINK:
    bit = row::kHyperlink;
    break;
  default:
    return GHOSTTY_INVALID_VALUE;
  }
  *static_cast<bool*>(out) = (r & bit) != 0;
  return GHOSTTY_SUCCESS;
}
