// The terminal: parser, two screens (primary with scrollback, alternate without), modes,
// colours, the viewport, the selection and the callbacks through which it answers the
// program and reports events.
//
//   vtcore::Terminal t(80, 24, 10'000'000);
//   t.write(bytes);              // parses, may call callbacks, marks rows dirty
//   t.resize(100, 30, 8, 16);    // re-wraps the primary screen
//
// Other parts of the engine (render state, selection, formatter, encoders, kitty graphics)
// read its state directly; everything runs on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vtcore/page.h"
#include "vtcore/parser.h"

namespace vtcore {

class KittyStore;

// Cursor shapes, numbered as the host's visual styles.
enum CursorStyle : int {
  kCursorBar = 0,
  kCursorBlock = 1,
  kCursorUnderline = 2,
  kCursorBlockHollow = 3
};

enum class ColorScheme { light, dark };

// The size a host reports for the terminal, in cells and device pixels per cell.
struct SizeReport {
  uint16_t rows = 0;
  uint16_t columns = 0;
  uint32_t cell_width = 0;
  uint32_t cell_height = 0;
};

// The answers to the three device attribute queries.
struct DeviceAttributes {
  static constexpr size_t kMaxFeatures = 67;
  uint16_t conformance_level = 62;
  std::array<uint16_t, kMaxFeatures> features{22}; // ANSI colour
  uint64_t num_features = 1;
  uint16_t device_type = 1;
  uint16_t firmware_version = 10;
  uint16_t rom_cartridge = 0;
  uint32_t unit_id = 0;
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// The bit that tells ANSI modes from DEC private modes of the same number.
inline constexpr uint16_t kModeAnsi = 0x8000;

// Modes by their wire number; ANSI modes carry kModeAnsi.
enum Mode : uint16_t {
  kModeKam = kModeAnsi | 2,
  kModeInsert = kModeAnsi | 4,
  kModeSrm = kModeAnsi | 12,
  kModeLnm = kModeAnsi | 20,
  kModeCursorKeys = 1,
  kModeColumn132 = 3,
  kModeSmoothScroll = 4,
  kModeReverseVideo = 5,
  kModeOrigin = 6,
  kModeAutowrap = 7,
  kModeAutorepeat = 8,
  kModeMouseX10 = 9,
  kModeCursorBlink = 12,
  kModeCursorVisible = 25,
  kModeAllow132 = 40,
  kModeReverseWrap = 45,
  kModeAltScreenLegacy = 47,
  kModeKeypadApplication = 66,
  kModeBackarrowSendsBs = 67,
  kModeLeftRightMargins = 69,
  kModeNoClearOnDeccolm = 95,
  kModeMouseNormal = 1000,
  kModeMouseButton = 1002,
  kModeMouseAny = 1003,
  kModeFocusEvents = 1004,
  kModeMouseUtf8 = 1005,
  kModeMouseSgr = 1006,
  kModeAlternateScroll = 1007,
  kModeMouseUrxvt = 1015,
  kModeMouseSgrPixels = 1016,
  kModeNumLockModifier = 1035,
  kModeMetaSendsEscape = 1036,
  kModeAltSendsEscape = 1039,
  kModeReverseWrapExtended = 1045,
  kModeAltScreen = 1047,
  kModeSaveCursor = 1048,
  kModeAltScreenSave = 1049,
  kModeBracketedPaste = 2004,
  kModeSyncOutput = 2026,
  kModeGraphemeCluster = 2027,
  kModeColorSchemeReports = 2031,
  kModeInBandResize = 2048,
};

struct Charsets {
  uint8_t g[4] = {'B', 'B', 'B', 'B'};
  uint8_t gl = 0, gr = 2;
  int8_t single_shift = -1;
};

struct Cursor {
  uint16_t x = 0, y = 0;
  bool pending_wrap = false;
};

struct SavedCursor {
  Cursor cursor;
  Style pen;
  bool protect = false;
  bool origin = false;
  Charsets charsets;
  bool valid = false;
};

// One of the two screens.
struct Screen {
  Screen(uint16_t cols, uint16_t rows, uint64_t scrollback, uint64_t* gen)
      : grid(cols, rows, scrollback, gen), bottom(rows - 1), right(cols - 1) {}
  Grid grid;
  Cursor cursor;
  SavedCursor saved;
  uint16_t top = 0, bottom, left = 0, right; // scroll region and margins, inclusive
  std::vector<uint8_t> kitty_keyboard_stack{0};
  // Whether `pen_id` is the current pen's id in the active page (1) or must be interned anew.
  uint64_t pen_epoch = ~0ull;
  uint16_t pen_id = 0;
};

// A position that moves with the content: an absolute row of a screen and a column.
struct Pin {
  uint64_t abs = 0;
  uint16_t x = 0;
  bool operator==(const Pin&) const = default;
};

struct SelectionState {
  Pin start, end;
  bool rectangle = false;
  bool alternate = false; // the screen it belongs to
};

class Terminal : public Performer {
public:
  Terminal(uint16_t cols, uint16_t rows, uint64_t max_scrollback);
  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void write(std::span<const uint8_t> bytes);
  bool resize(uint16_t cols, uint16_t rows, uint32_t cell_width, uint32_t cell_height);

  // Modes: false when the mode is unknown.
  bool mode_known(uint16_t mode) const;
  bool mode(uint16_t mode) const;
  bool set_mode(uint16_t mode, bool on);

  uint16_t cols() const { return screen().grid.cols(); }
  uint16_t rows() const { return screen().grid.rows(); }
  uint32_t cell_width() const { return cell_width_; }
  uint32_t cell_height() const { return cell_height_; }
  bool alternate() const { return active_ == 1; }
  Screen& screen() { return *screens_[active_]; }
  const Screen& screen() const { return *screens_[active_]; }
  Screen& primary() { return *screens_[0]; }
  Grid& grid() { return screen().grid; }
  const Grid& grid() const { return screen().grid; }
  const Cursor& cursor() const { return screen().cursor; }

  // The viewport: the absolute row shown first, or the active area when not pinned.
  uint64_t viewport_top() const;
  bool viewport_active() const { return !viewport_pin_ || alternate(); }
  void scroll_viewport_to(uint64_t abs);
  void scroll_viewport_delta(int64_t rows);
  void scroll_viewport_bottom() { viewport_pin_.reset(); }

  // Colours as currently in effect.
  Rgb foreground() const;
  Rgb background() const;
  std::optional<Rgb> cursor_color() const;
  const std::array<Rgb, 256>& palette() const { return palette_; }
  Rgb resolve(const Color& c, bool foreground) const;
  void set_option_color(int which, std::optional<Rgb> c); // 0 fg, 1 bg, 2 cursor
  void set_option_palette(const std::array<Rgb, 256>& p);
  uint64_t colors_gen() const { return colors_gen_; }

  // Cursor appearance.
  int cursor_style() const; // a CursorStyle
  void set_default_cursor_style(int style) { default_cursor_style_ = style; }
  void set_default_cursor_blink(std::optional<bool> blink);

  const std::string& title() const { return title_; }
  const std::optional<std::string>& pwd() const { return pwd_; }

  // Selection of the active screen.
  const std::optional<SelectionState>& selection() const { return selection_; }
  void set_selection(std::optional<SelectionState> s);
  bool selection_here() const { return selection_ && selection_->alternate == alternate(); }
  uint64_t selection_gen() const { return selection_gen_; }

  // Keyboard state for the key encoder.
  uint8_t kitty_keyboard_flags() const { return screen().kitty_keyboard_stack.back(); }
  int modify_other_keys() const { return modify_other_keys_; }

  // State that the VT formatter can reproduce.
  const Style& pen() const { return pen_; }
  bool protect() const { return protect_; }
  const Charsets& charsets() const { return charsets_; }
  const std::optional<std::string>& link_uri() const { return link_uri_; }
  const std::vector<uint8_t>& tabstops() const { return tabstops_; }
  bool palette_changed(int i) const { return palette_[i] != palette_default_[i]; }
  static bool mode_default(uint16_t mode);
  static std::vector<uint16_t> all_modes();

  // Synchronized output (mode 2026): while it is on, readers keep showing the last frame, for
  // at most kSyncTimeoutNs so that a program that never ends its update cannot freeze the view.
  static constexpr uint64_t kSyncTimeoutNs = 1'000'000'000;
  bool sync_holding() const;
  // Monotonic nanoseconds; replaceable so that tests control time.
  void set_clock(uint64_t (*clock)()) { clock_ = clock; }

  KittyStore& kitty() { return *kitty_; }
  uint64_t serial() const { return serial_; }
  uint64_t screen_gen() const { return screen_gen_; }
  Parser& parser() { return parser_; }

  // What the terminal asks of its host, each called on the writer's thread inside `write`. An
  // empty one is not installed; a query that answers nothing leaves the terminal's own answer.
  struct Callbacks {
    std::function<void(std::string_view)> write_pty;
    std::function<void()> bell;
    std::function<std::string()> enquiry;
    std::function<void()> title_changed;
    std::function<void()> pwd_changed;
    std::function<std::optional<SizeReport>()> size;
    std::function<std::optional<ColorScheme>()> color_scheme;
    std::function<std::optional<DeviceAttributes>()> device_attributes;
  } callbacks;
  void reply(std::string_view bytes);
  bool glyph_protocol = false;

  // Performer.
  void print_ascii(const uint8_t* text, size_t len) override;
  void print(const uint32_t* codepoints, size_t len) override;
  void execute(uint32_t control) override;
  void esc_dispatch(const Intermediates& in, uint8_t final) override;
  void csi_dispatch(const Params& params, const Intermediates& in, uint8_t final) override;
  void osc_dispatch(std::string_view data, bool bel) override;
  void dcs_dispatch(const Params& params, const Intermediates& in, uint8_t final,
                    std::string_view data) override;
  void apc_dispatch(std::string_view data) override;

  // Screen operations shared with kitty graphics (cursor movement after a placement).
  void linefeed();
  void carriage_return();
  void set_cursor(uint16_t x, uint16_t y);

  // Absolute row of the cursor's row in the active screen.
  uint64_t cursor_abs() const { return grid().active_abs() + cursor().y; }

private:
  void print_one(uint32_t cp);
  void put_cell(uint32_t cp, int width);
  void attach_to_previous(uint32_t cp);
  uint32_t translate(uint32_t cp);
  Cell pen_cell();
  Cell fill_cell();
  void wrap();
  void index();
  void reverse_index();
  void backspace();
  void tab(int count);
  void back_tab(int count);
  void scroll_up(uint16_t n);
  void scroll_down(uint16_t n);
  void insert_lines(uint16_t n);
  void delete_lines(uint16_t n);
  void insert_chars(uint16_t n);
  void delete_chars(uint16_t n);
  void erase_chars(uint16_t n);
  void erase_display(int mode, bool selective);
  void erase_line(int mode, bool selective);
  void erase_cells(uint16_t y, uint16_t x0, uint16_t x1, bool selective);
  void clear_wide_overlap(uint16_t y, uint16_t x0, uint16_t x1);
  void move_cursor(int x, int y); // honours origin mode
  void cursor_up(int n, bool scroll);
  void cursor_down(int n, bool scroll);
  void set_top_bottom(uint16_t top, uint16_t bottom);
  void set_left_right(uint16_t left, uint16_t right);
  void save_cursor();
  void restore_cursor();
  void switch_screen(bool alternate, bool clear, bool save);
  void full_reset();
  void soft_reset();
  void alignment_test();
  void select_graphic_rendition(const Params& p);
  void device_status(const Params& p, bool dec);
  void device_attributes(uint8_t marker, const Params& p);
  void request_mode(uint16_t mode);
  void window_op(const Params& p);
  void set_cursor_style(uint16_t ps);
  void send_size_report();
  void osc_color(int code, std::string_view rest, bool bel);
  void osc_hyperlink(std::string_view rest);
  void request_status_string(std::string_view what);
  void xt_get_tcap(std::string_view what);
  void kitty_keyboard(const Params& p, const Intermediates& in);
  void bell();
  void reset_region();
  bool in_region(uint16_t y) const { return y >= screen().top && y <= screen().bottom; }
  bool lr_full() const { return screen().left == 0 && screen().right == cols() - 1; }
  static void notify(const std::function<void()>& fn);
  void prune_selection();

  uint64_t gen_ = 0; // row change counter shared by both screens
  uint64_t serial_;
  std::unique_ptr<Screen> screens_[2];
  int active_ = 0;
  Parser parser_;
  std::vector<uint8_t> tabstops_;
  uint64_t modes_[4] = {}; // bit set over the mode table
  Style pen_;
  bool protect_ = false;
  Charsets charsets_;
  uint32_t last_printed_ = 0; // for REP and cluster joins
  bool last_regional_odd_ = false;
  std::optional<std::string> link_uri_;
  int modify_other_keys_ = 0;
  int cursor_style_ps_ = 0; // DECSCUSR, 0 = default
  int default_cursor_style_ = kCursorBlock;
  std::optional<bool> default_cursor_blink_;
  uint32_t cell_width_ = 0, cell_height_ = 0;

  std::array<Rgb, 256> palette_default_;
  std::array<Rgb, 256> palette_;
  std::optional<Rgb> opt_fg_, opt_bg_, opt_cursor_;
  std::optional<Rgb> osc_fg_, osc_bg_, osc_cursor_;
  uint64_t colors_gen_ = 0;

  std::string title_;
  std::vector<std::string> title_stack_;
  std::optional<std::string> pwd_;
  std::optional<uint64_t> viewport_pin_;
  std::optional<SelectionState> selection_;
  uint64_t selection_gen_ = 0;
  uint64_t screen_gen_ = 0;
  std::unique_ptr<KittyStore> kitty_;

  uint64_t (*clock_)();
  uint64_t sync_started_ns_ = 0;
  int writing_ = 0;
  std::vector<uint8_t> pending_; // bytes written from inside a callback
};

// The default 256-colour palette.
std::array<Rgb, 256> default_palette();

// SGR parameters that set `s` from a reset pen ("0;1;38:5:208").
std::string sgr_params(const Style& s);

} // namespace vtcore
