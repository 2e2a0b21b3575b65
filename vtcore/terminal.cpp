#include "vtcore/terminal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include "vtcore/kitty.h"
#include "vtcore/unicode.h"

namespace vtcore {
namespace {

struct ModeInfo {
  uint16_t number;
  bool initial;
};

constexpr ModeInfo kModeTable[] = {
    {kModeKam, false},
    {kModeInsert, false},
    {kModeSrm, false},
    {kModeLnm, false},
    {kModeCursorKeys, false},
    {kModeColumn132, false},
    {kModeSmoothScroll, false},
    {kModeReverseVideo, false},
    {kModeOrigin, false},
    {kModeAutowrap, true},
    {kModeAutorepeat, true},
    {kModeMouseX10, false},
    {kModeCursorBlink, false},
    {kModeCursorVisible, true},
    {kModeAllow132, false},
    {kModeReverseWrap, false},
    {kModeAltScreenLegacy, false},
    {kModeKeypadApplication, false},
    {kModeBackarrowSendsBs, false},
    {kModeLeftRightMargins, false},
    {kModeNoClearOnDeccolm, false},
    {kModeMouseNormal, false},
    {kModeMouseButton, false},
    {kModeMouseAny, false},
    {kModeFocusEvents, false},
    {kModeMouseUtf8, false},
    {kModeMouseSgr, false},
    {kModeAlternateScroll, false},
    {kModeMouseUrxvt, false},
    {kModeMouseSgrPixels, false},
    {kModeNumLockModifier, false},
    {kModeMetaSendsEscape, false},
    {kModeAltSendsEscape, false},
    {kModeReverseWrapExtended, false},
    {kModeAltScreen, false},
    {kModeSaveCursor, false},
    {kModeAltScreenSave, false},
    {kModeBracketedPaste, false},
    {kModeSyncOutput, false},
    {kModeGraphemeCluster, false},
    {kModeColorSchemeReports, false},
    {kModeInBandResize, false},
};
constexpr int kModeCount = int(std::size(kModeTable));
static_assert(kModeCount <= 256);

constexpr int mode_index(uint16_t number) {
  for (int i = 0; i < kModeCount; ++i)
    if (kModeTable[i].number == number)
      return i;
  return -1;
}

std::atomic<uint64_t> g_terminal_serial{1};

uint64_t steady_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

constexpr uint64_t kPenValid = 1;

// DEC special graphics for 0x5F-0x7E.
constexpr uint16_t kDecSpecial[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

} // namespace

std::array<Rgb, 256> default_palette() {
  std::array<Rgb, 256> p{};
  const Rgb base[16] = {{0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                        {0, 0, 238},     {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
                        {127, 127, 127}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                        {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
  for (int i = 0; i < 16; ++i)
    p[i] = base[i];
  const uint8_t steps[6] = {0, 95, 135, 175, 215, 255};
  for (int i = 0; i < 216; ++i)
    p[16 + i] = {steps[i / 36], steps[(i / 6) % 6], steps[i % 6]};
  for (int i = 0; i < 24; ++i) {
    auto v = uint8_t(8 + 10 * i);
    p[232 + i] = {v, v, v};
  }
  return p;
}

Terminal::Terminal(uint16_t cols, uint16_t rows, uint64_t max_scrollback)
    : serial_(g_terminal_serial.fetch_add(1)), kitty_(std::make_unique<KittyStore>(*this)),
      clock_(steady_ns) {
  cols = std::max<uint16_t>(cols, 1);
  rows = std::max<uint16_t>(rows, 1);
  screens_[0] = std::make_unique<Screen>(cols, rows, max_scrollback, &gen_);
  screens_[1] = std::make_unique<Screen>(cols, rows, 0, &gen_);
  tabstops_.assign(cols, 0);
  for (uint16_t x = 8; x < cols; x += 8)
    tabstops_[x] = 1;
  for (int i = 0; i < kModeCount; ++i)
    if (kModeTable[i].initial)
      modes_[i / 64] |= 1ull << (i % 64);
  palette_default_ = palette_ = default_palette();
}

Terminal::~Terminal() = default;

// ---- Modes ----------------------------------------------------------------------------------

bool Terminal::mode_known(uint16_t m) const {
  return mode_index(m) >= 0;
}

bool Terminal::mode_default(uint16_t m) {
  int i = mode_index(m);
  return i >= 0 && kModeTable[i].initial;
}

std::vector<uint16_t> Terminal::all_modes() {
  std::vector<uint16_t> out;
  for (auto& m : kModeTable)
    out.push_back(m.number);
  return out;
}

bool Terminal::mode(uint16_t m) const {
  int i = mode_index(m);
  return i >= 0 && (modes_[i / 64] >> (i % 64) & 1);
}

// Mode lookups on hot paths use the index worked out at compile time.
template <uint16_t M> constexpr int kModeIndex = mode_index(M);
#define MODE(m) ((modes_[kModeIndex<m> / 64] >> (kModeIndex<m> % 64)) & 1)

bool Terminal::set_mode(uint16_t m, bool on) {
  int i = mode_index(m);
  if (i < 0)
    return false;
  bool was = (modes_[i / 64] >> (i % 64)) & 1;
  auto write_bit = [&](uint16_t mm, bool v) {
    int k = mode_index(mm);
    if (v)
      modes_[k / 64] |= 1ull << (k % 64);
    else
      modes_[k / 64] &= ~(1ull << (k % 64));
  };
  // Mouse tracking modes and report formats each exclude one another.
  static constexpr uint16_t kTracking[] = {kModeMouseX10, kModeMouseNormal, kModeMouseButton,
                                           kModeMouseAny};
  static constexpr uint16_t kFormats[] = {kModeMouseUtf8, kModeMouseSgr, kModeMouseUrxvt,
                                          kModeMouseSgrPixels};
  if (on) {
    for (auto t : kTracking)
      if (std::find(std::begin(kTracking), std::end(kTracking), m) != std::end(kTracking))
        write_bit(t, false);
    for (auto f : kFormats)
      if (std::find(std::begin(kFormats), std::end(kFormats), m) != std::end(kFormats))
        write_bit(f, false);
  }
  switch (m) {
  case kModeAltScreenLegacy:
  case kModeAltScreen:
  case kModeAltScreenSave:
    write_bit(m, on);
    switch_screen(on, m != kModeAltScreenLegacy, m == kModeAltScreenSave);
    return true;
  case kModeSaveCursor:
    on ? save_cursor() : restore_cursor();
    return true;
  case kModeOrigin:
    write_bit(m, on);
    move_cursor(0, 0);
    return true;
  case kModeLeftRightMargins:
    write_bit(m, on);
    if (!on) {
      screen().left = 0;
      screen().right = uint16_t(cols() - 1);
    }
    return true;
  case kModeColumn132:
    write_bit(m, on);
    if (MODE(kModeAllow132)) {
      // The view owns the size; keep the documented side effects of a column switch.
      reset_region();
      set_cursor(0, 0);
      if (!MODE(kModeNoClearOnDeccolm))
        erase_display(2, false);
    }
    return true;
  case kModeReverseVideo:
    write_bit(m, on);
    if (was != on)
      ++colors_gen_;
    return true;
  case kModeInBandResize:
    write_bit(m, on);
    if (on)
      send_size_report();
    return true;
  case kModeSyncOutput:
    write_bit(m, on);
    if (on && !was)
      sync_started_ns_ = clock_();
    return true;
  default:
    write_bit(m, on);
    return true;
  }
}

// ---- Writing --------------------------------------------------------------------------------

void Terminal::write(std::span<const uint8_t> bytes) {
  if (writing_) {
    // From inside a callback: parse after the current write, so that the parser never runs
    // re-entrantly.
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return;
  }
  ++writing_;
  parser_.feed(bytes, *this);
  while (!pending_.empty()) {
    std::vector<uint8_t> more;
    more.swap(pending_);
    parser_.feed(more, *this);
  }
  --writing_;
  prune_selection();
}

// A selection whose rows left the scrollback keeps what remains of it, or goes.
void Terminal::prune_selection() {
  if (!selection_)
    return;
  const Grid& g = screens_[selection_->alternate ? 1 : 0]->grid;
  Pin& a = selection_->start;
  Pin& b = selection_->end;
  uint64_t first = g.first_abs();
  if (a.abs >= first && b.abs >= first)
    return;
  if (a.abs < first && b.abs < first) {
    set_selection(std::nullopt);
    return;
  }
  Pin& gone = a.abs < first ? a : b;
  gone = {first, 0};
  ++selection_gen_;
}

void Terminal::reply(std::string_view bytes) {
  if (callbacks.write_pty && !bytes.empty())
    callbacks.write_pty(bytes);
}

void Terminal::notify(const std::function<void()>& fn) {
  if (fn)
    fn();
}

void Terminal::bell() {
  notify(callbacks.bell);
}

// ---- Pen ------------------------------------------------------------------------------------

Cell Terminal::pen_cell() {
  Screen& s = screen();
  Page& page = s.grid.active();
  if (s.pen_epoch != kPenValid) {
    s.pen_id = page.styles().intern(pen_);
    if (s.pen_id == StyleTable::kMaxIds) {
      page.compact();
      s.pen_id = page.styles().intern(pen_);
      if (s.pen_id == StyleTable::kMaxIds)
        s.pen_id = 0;
    }
    s.pen_epoch = kPenValid;
  }
  Cell c = cell::make(0, s.pen_id);
  if (protect_)
    c |= cell::kProtected;
  return c;
}

Cell Terminal::fill_cell() {
  if (pen_.bg.tag == Color::None)
    return 0;
  Style fill;
  fill.bg = pen_.bg;
  uint16_t id = grid().active().styles().intern(fill);
  if (id == StyleTable::kMaxIds) {
    grid().active().compact();
    screen().pen_epoch = ~0ull; // ids changed
    id = grid().active().styles().intern(fill);
  }
  return cell::make(0, id == StyleTable::kMaxIds ? 0 : id);
}

// ---- Printing -------------------------------------------------------------------------------

void Terminal::print_ascii(const uint8_t* s, size_t n) {
  if (n == 0)
    return;
  Screen& sc = screen();
  bool simple = charsets_.g[charsets_.gl] == 'B' && charsets_.single_shift < 0 &&
                !MODE(kModeInsert) && !link_uri_ && lr_full();
  if (!simple) {
    for (size_t i = 0; i < n; ++i)
      print_one(s[i]);
    return;
  }
  Grid& g = sc.grid;
  Cursor& c = sc.cursor;
  const uint16_t cols = g.cols();
  const bool autowrap = MODE(kModeAutowrap);
  Cell base = pen_cell();
  uint32_t styled = cell::style(base) ? row::kStyled : 0;
  last_printed_ = s[n - 1];
  while (n > 0) {
    if (c.pending_wrap) {
      if (autowrap) {
        wrap();
        base = pen_cell(); // scrolling may have renumbered the page's styles
        styled = cell::style(base) ? row::kStyled : 0;
      } else {
        // Without autowrap the last column takes every further character.
        Cell* row = g.cells(c.y);
        clear_wide_overlap(c.y, uint16_t(cols - 1), cols);
        g.active().clear_extras(c.y, uint16_t(cols - 1), cols);
        row[cols - 1] = base | s[n - 1];
        g.touch(c.y);
        return;
      }
    }
    size_t k = std::min<size_t>(n, size_t(cols - c.x));
    Cell* row = g.cells(c.y);
    RowMeta& meta = g.meta(c.y);
    constexpr Cell kWideBits = Cell(3) << cell::kWideShift;
    if ((row[c.x] | row[c.x + k - 1]) & kWideBits)
      clear_wide_overlap(c.y, c.x, uint16_t(c.x + k));
    if (meta.flags & (row::kGrapheme | row::kHyperlink))
      g.active().clear_extras(c.y, c.x, uint16_t(c.x + k));
    Cell* d = row + c.x;
    for (size_t i = 0; i < k; ++i)
      d[i] = base | s[i];
    meta.flags |= styled;
    g.touch(c.y);
    s += k;
    n -= k;
    if (c.x + k >= cols) {
      c.x = uint16_t(cols - 1);
      c.pending_wrap = true;
    } else {
      c.x = uint16_t(c.x + k);
    }
  }
}

void Terminal::print(const uint32_t* cps, size_t n) {
  Screen& sc = screen();
  bool simple = charsets_.g[charsets_.gl] == 'B' && charsets_.single_shift < 0 &&
                !MODE(kModeInsert) && !link_uri_ && lr_full() && !MODE(kModeGraphemeCluster) &&
                MODE(kModeAutowrap);
  if (!simple) {
    for (size_t i = 0; i < n; ++i)
      print_one(cps[i]);
    return;
  }
  Grid& g = sc.grid;
  Cursor& c = sc.cursor;
  const uint16_t cols = g.cols();
  constexpr Cell kWideBits = Cell(3) << cell::kWideShift;
  Cell base = pen_cell();
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = cps[i];
    int w = unicode::width(cp);
    if (w == 0) {
      if (cp >= 0x20)
        attach_to_previous(cp);
      continue;
    }
    last_printed_ = cp;
    if (c.pending_wrap) {
      wrap();
      base = pen_cell(); // scrolling may have renumbered the page's styles
    }
    if (w == 2 && c.x + 1 >= cols) {
      put_cell(cp, w);
      base = pen_cell();
      continue;
    }
    Cell* row = g.cells(c.y);
    Cell involved = row[c.x] | (w == 2 ? row[c.x + 1] : 0);
    if (involved & (kWideBits | cell::kGrapheme | cell::kHyperlink)) {
      clear_wide_overlap(c.y, c.x, uint16_t(c.x + w));
      g.active().clear_extras(c.y, c.x, uint16_t(c.x + w));
    }
    if (w == 2) {
      row[c.x] = base | cp | Cell(cell::Wide2) << cell::kWideShift;
      row[c.x + 1] = base | Cell(cell::SpacerTail) << cell::kWideShift;
    } else {
      row[c.x] = base | cp;
    }
    RowMeta& meta = g.meta(c.y);
    if (cell::style(base))
      meta.flags |= row::kStyled;
    g.touch(c.y);
    if (c.x + w >= cols) {
      c.x = uint16_t(cols - 1);
      c.pending_wrap = true;
    } else {
      c.x = uint16_t(c.x + w);
    }
  }
}

uint32_t Terminal::translate(uint32_t cp) {
  int set = charsets_.single_shift >= 0 ? charsets_.single_shift : charsets_.gl;
  charsets_.single_shift = -1;
  uint8_t cs = charsets_.g[set];
  if (cs == '0' && cp >= 0x5F && cp <= 0x7E)
    return kDecSpecial[cp - 0x5F];
  if (cs == 'A' && cp == '#')
    return 0x00A3;
  return cp;
}

void Terminal::print_one(uint32_t cp) {
  if (cp < 0x80)
    cp = translate(cp);
  else
    charsets_.single_shift = -1;
  unsigned char props = unicode::props(cp);
  int width = props & 3;
  if (MODE(kModeGraphemeCluster)) {
    bool join = false;
    if (props & unicode::kExtend)
      join = true;
    else if (last_printed_ == 0x200D && (props & unicode::kPictographic))
      join = true;
    else if ((props & unicode::kRegional) && last_regional_odd_)
      join = true;
    if (join && last_printed_ != 0) {
      attach_to_previous(cp);
      if (props & unicode::kRegional)
        last_regional_odd_ = false;
      last_printed_ = cp;
      return;
    }
    last_regional_odd_ = (props & unicode::kRegional) != 0;
    if (props & unicode::kRegional)
      width = 2;
  }
  if (width == 0) {
    if (cp >= 0x20)
      attach_to_previous(cp);
    return;
  }
  put_cell(cp, width);
  last_printed_ = cp;
}

void Terminal::attach_to_previous(uint32_t cp) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  uint16_t x;
  if (c.pending_wrap)
    x = c.x;
  else if (c.x > 0)
    x = uint16_t(c.x - 1);
  else
    return;
  Cell* row = sc.grid.cells(c.y);
  if (cell::wide(row[x]) == cell::SpacerTail && x > 0)
    --x;
  if (cell::blank(row[x]))
    return;
  sc.grid.active().append_grapheme(c.y, x, cp);
  // With cluster handling, emoji presentation widens a narrow pictograph.
  if (cp == 0xFE0F && MODE(kModeGraphemeCluster) && cell::wide(row[x]) == cell::Narrow &&
      (unicode::props(cell::codepoint(row[x])) & unicode::kVs16Widens) && x + 1 < cols() &&
      !c.pending_wrap) {
    clear_wide_overlap(c.y, uint16_t(x + 1), uint16_t(x + 2));
    row[x] = (row[x] & ~(Cell(3) << cell::kWideShift)) | Cell(cell::Wide2) << cell::kWideShift;
    row[x + 1] = cell::make(0, cell::style(row[x]), cell::SpacerTail);
    if (c.x + 1 >= cols()) {
      c.pending_wrap = true;
    } else {
      c.x = uint16_t(c.x + 1);
    }
  }
  sc.grid.touch(c.y);
}

void Terminal::put_cell(uint32_t cp, int width) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  Grid& g = sc.grid;
  const bool autowrap = MODE(kModeAutowrap);
  if (c.pending_wrap) {
    if (autowrap)
      wrap();
    else
      c.pending_wrap = false;
  }
  uint16_t right = c.x <= sc.right ? sc.right : uint16_t(cols() - 1);
  uint16_t left = c.x >= sc.left ? sc.left : 0;
  if (width == 2 && c.x == right) {
    if (right == left)
      return; // a one-column area holds no wide character
    if (!autowrap)
      return;
    Cell* row = g.cells(c.y);
    clear_wide_overlap(c.y, c.x, uint16_t(c.x + 1));
    g.active().clear_extras(c.y, c.x, uint16_t(c.x + 1));
    row[c.x] = cell::make(0, 0, cell::SpacerHead);
    g.touch(c.y);
    wrap();
  }
  if (MODE(kModeInsert))
    insert_chars(uint16_t(width));
  Cell base = pen_cell();
  Cell* row = g.cells(c.y);
  clear_wide_overlap(c.y, c.x, uint16_t(c.x + width));
  g.active().clear_extras(c.y, c.x, uint16_t(c.x + width));
  row[c.x] = base | cp | (width == 2 ? Cell(cell::Wide2) << cell::kWideShift : 0);
  if (width == 2)
    row[c.x + 1] = base | Cell(cell::SpacerTail) << cell::kWideShift;
  if (cell::style(base))
    g.meta(c.y).flags |= row::kStyled;
  if (link_uri_) {
    Page& page = g.active();
    uint32_t id = page.intern_uri(*link_uri_);
    page.set_hyperlink(c.y, c.x, id);
    if (width == 2)
      page.set_hyperlink(c.y, uint16_t(c.x + 1), id);
  }
  g.touch(c.y);
  if (c.x + width > right) {
    c.x = right;
    c.pending_wrap = true;
  } else {
    c.x = uint16_t(c.x + width);
  }
}

// Writing over half of a wide character blanks its other half.
void Terminal::clear_wide_overlap(uint16_t y, uint16_t x0, uint16_t x1) {
  Cell* row = grid().cells(y);
  uint16_t cols = this->cols();
  if (x0 < cols && x0 > 0 && cell::wide(row[x0]) == cell::SpacerTail) {
    grid().active().clear_extras(y, uint16_t(x0 - 1), x0);
    row[x0 - 1] = cell::make(0, cell::style(row[x0 - 1]));
  }
  if (x1 > 0 && x1 <= cols && x1 - 1 < cols && cell::wide(row[x1 - 1]) == cell::Wide2 && x1 < cols)
    row[x1] = cell::make(0, cell::style(row[x1]));
}

void Terminal::wrap() {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  sc.grid.meta(c.y).flags |= row::kWrap;
  index();
  sc.grid.meta(c.y).flags |= row::kWrapContinuation;
  c.x = sc.left;
  c.pending_wrap = false;
}

// ---- Cursor movement and scrolling ----------------------------------------------------------

void Terminal::set_cursor(uint16_t x, uint16_t y) {
  Cursor& c = screen().cursor;
  c.x = std::min<uint16_t>(x, uint16_t(cols() - 1));
  c.y = std::min<uint16_t>(y, uint16_t(rows() - 1));
  c.pending_wrap = false;
}

void Terminal::move_cursor(int x, int y) {
  Screen& sc = screen();
  if (MODE(kModeOrigin)) {
    x = std::clamp(x + sc.left, int(sc.left), int(sc.right));
    y = std::clamp(y + sc.top, int(sc.top), int(sc.bottom));
  }
  set_cursor(uint16_t(std::clamp(x, 0, cols() - 1)), uint16_t(std::clamp(y, 0, rows() - 1)));
}

void Terminal::cursor_up(int n, bool scroll) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  if (scroll) {
    for (int i = 0; i < n; ++i)
      reverse_index();
    return;
  }
  int top = c.y >= sc.top ? sc.top : 0;
  c.y = uint16_t(std::max(top, int(c.y) - n));
  c.pending_wrap = false;
}

void Terminal::cursor_down(int n, bool scroll) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  if (scroll) {
    for (int i = 0; i < n; ++i)
      index();
    return;
  }
  int bottom = c.y <= sc.bottom ? sc.bottom : rows() - 1;
  c.y = uint16_t(std::min(bottom, int(c.y) + n));
  c.pending_wrap = false;
}

void Terminal::carriage_return() {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  c.x = (MODE(kModeOrigin) || c.x >= sc.left) ? sc.left : 0;
  c.pending_wrap = false;
}

void Terminal::linefeed() {
  index();
  if (MODE(kModeLnm))
    carriage_return();
}

void Terminal::index() {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  c.pending_wrap = false;
  if (c.y == sc.bottom) {
    if (c.x >= sc.left && c.x <= sc.right)
      scroll_up(1);
  } else if (c.y + 1 < rows()) {
    ++c.y;
  }
}

void Terminal::reverse_index() {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  c.pending_wrap = false;
  if (c.y == sc.top) {
    if (c.x >= sc.left && c.x <= sc.right)
      scroll_down(1);
  } else if (c.y > 0) {
    --c.y;
  }
}

void Terminal::scroll_up(uint16_t n) {
  Screen& sc = screen();
  if (lr_full()) {
    Grid::Off off = sc.top != 0   ? Grid::Off::InPlace
                    : alternate() ? Grid::Off::Drop
                                  : Grid::Off::Keep;
    sc.grid.scroll_up(sc.top, sc.bottom, n, fill_cell(), off);
    if (sc.grid.maybe_compact())
      sc.pen_epoch = ~0ull;
    return;
  }
  uint16_t width = uint16_t(sc.right - sc.left + 1);
  n = std::min<uint16_t>(n, uint16_t(sc.bottom - sc.top + 1));
  Cell fill = fill_cell();
  for (int y = sc.top; y + n <= sc.bottom; ++y) {
    sc.grid.active().move_cells(uint32_t(y), sc.left, uint32_t(y + n), sc.left, width);
    sc.grid.touch(uint16_t(y));
  }
  for (int y = sc.bottom - n + 1; y <= sc.bottom; ++y) {
    sc.grid.active().fill(uint32_t(y), sc.left, uint16_t(sc.right + 1), fill);
    sc.grid.touch(uint16_t(y));
  }
}

void Terminal::scroll_down(uint16_t n) {
  Screen& sc = screen();
  if (lr_full()) {
    sc.grid.scroll_down(sc.top, sc.bottom, n, fill_cell());
    return;
  }
  uint16_t width = uint16_t(sc.right - sc.left + 1);
  n = std::min<uint16_t>(n, uint16_t(sc.bottom - sc.top + 1));
  Cell fill = fill_cell();
  for (int y = sc.bottom; y - n >= sc.top; --y) {
    sc.grid.active().move_cells(uint32_t(y), sc.left, uint32_t(y - n), sc.left, width);
    sc.grid.touch(uint16_t(y));
  }
  for (int y = sc.top; y < sc.top + n; ++y) {
    sc.grid.active().fill(uint32_t(y), sc.left, uint16_t(sc.right + 1), fill);
    sc.grid.touch(uint16_t(y));
  }
}

void Terminal::insert_lines(uint16_t n) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  if (!in_region(c.y) || c.x < sc.left || c.x > sc.right)
    return;
  uint16_t top = sc.top;
  sc.top = c.y;
  scroll_down(n);
  sc.top = top;
  c.x = sc.left;
  c.pending_wrap = false;
}

void Terminal::delete_lines(uint16_t n) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  if (!in_region(c.y) || c.x < sc.left || c.x > sc.right)
    return;
  if (lr_full()) {
    sc.grid.scroll_up(c.y, sc.bottom, n, fill_cell(), Grid::Off::InPlace);
  } else {
    uint16_t top = sc.top;
    sc.top = c.y;
    scroll_up(n);
    sc.top = top;
  }
  c.x = sc.left;
  c.pending_wrap = false;
}

void Terminal::insert_chars(uint16_t n) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  if (c.x < sc.left || c.x > sc.right)
    return;
  uint16_t right = sc.right;
  n = std::min<uint16_t>(n, uint16_t(right - c.x + 1));
  clear_wide_overlap(c.y, c.x, c.x);
  Cell* row = sc.grid.cells(c.y);
  // On the right half of a wide character both halves go: a second half left behind would
  // move right with the cells and later blank whatever is written before it.
  if (cell::wide(row[c.x]) == cell::SpacerTail) {
    sc.grid.active().clear_extras(c.y, c.x, uint16_t(c.x + 1));
    row[c.x] = cell::make(0, cell::style(row[c.x]));
  }
  // A wide character cut at the right edge loses both halves, and its combining marks with
  // them: left in the side table, they would cling to whatever is written there next.
  if (right + 1 - n > c.x && cell::wide(row[right - n]) == cell::Wide2) {
    sc.grid.active().clear_extras(c.y, uint16_t(right - n), uint16_t(right - n + 1));
    row[right - n] = cell::make(0, cell::style(row[right - n]));
  }
  uint16_t keep = uint16_t(right + 1 - c.x - n);
  sc.grid.active().move_cells(c.y, uint16_t(c.x + n), c.y, c.x, keep);
  sc.grid.active().fill(c.y, c.x, uint16_t(c.x + n), fill_cell());
  sc.grid.touch(c.y);
  c.pending_wrap = false;
}

void Terminal::delete_chars(uint16_t n) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  if (c.x < sc.left || c.x > sc.right)
    return;
  uint16_t right = sc.right;
  n = std::min<uint16_t>(n, uint16_t(right - c.x + 1));
  clear_wide_overlap(c.y, c.x, uint16_t(c.x + n));
  Cell* row = sc.grid.cells(c.y);
  if (c.x + n <= right && cell::wide(row[c.x + n]) == cell::SpacerTail)
    row[c.x + n] = cell::make(0, cell::style(row[c.x + n]));
  uint16_t keep = uint16_t(right + 1 - c.x - n);
  sc.grid.active().move_cells(c.y, c.x, c.y, uint16_t(c.x + n), keep);
  sc.grid.active().fill(c.y, uint16_t(right + 1 - n), uint16_t(right + 1), fill_cell());
  sc.grid.touch(c.y);
  c.pending_wrap = false;
}

void Terminal::erase_cells(uint16_t y, uint16_t x0, uint16_t x1, bool selective) {
  x1 = std::min<uint16_t>(x1, cols());
  if (x0 >= x1)
    return;
  Grid& g = grid();
  clear_wide_overlap(y, x0, x1);
  if (!selective) {
    g.active().fill(y, x0, x1, fill_cell());
  } else {
    Cell* row = g.cells(y);
    Cell fill = fill_cell();
    for (uint16_t x = x0; x < x1; ++x) {
      if (!(row[x] & cell::kProtected)) {
        g.active().clear_extras(y, x, uint16_t(x + 1));
        row[x] = fill;
      }
    }
  }
  g.touch(y);
}

void Terminal::erase_chars(uint16_t n) {
  Cursor& c = screen().cursor;
  erase_cells(c.y, c.x, uint16_t(std::min<int>(cols(), c.x + n)), false);
  c.pending_wrap = false;
}

void Terminal::erase_line(int mode, bool selective) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  Grid& g = sc.grid;
  auto unwrap_row = [&](uint16_t y) {
    g.meta(y).flags &= ~row::kWrapContinuation;
    if (y > 0)
      g.meta(uint16_t(y - 1)).flags &= ~row::kWrap;
  };
  switch (mode) {
  case 0:
    erase_cells(c.y, c.x, cols(), selective);
    if (c.x == 0)
      unwrap_row(c.y);
    break;
  case 1:
    erase_cells(c.y, 0, uint16_t(c.x + 1), selective);
    break;
  case 2:
    // The row no longer continues the one above; whether the next row continues this one
    // is left as it was, as xterm does.
    erase_cells(c.y, 0, cols(), selective);
    unwrap_row(c.y);
    break;
  default:
    return;
  }
  c.pending_wrap = false;
}

void Terminal::erase_display(int mode, bool selective) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  Grid& g = sc.grid;
  auto reset_row = [&](uint16_t y) {
    erase_cells(y, 0, cols(), selective);
    g.meta(y).flags &= ~(row::kWrap | row::kWrapContinuation);
  };
  switch (mode) {
  case 0:
    erase_line(0, selective);
    for (uint16_t y = uint16_t(c.y + 1); y < rows(); ++y)
      reset_row(y);
    break;
  case 1:
    for (uint16_t y = 0; y < c.y; ++y)
      reset_row(y);
    erase_cells(c.y, 0, uint16_t(c.x + 1), selective);
    if (c.x + 1 >= cols() && c.y + 1 < rows()) {
      g.meta(c.y).flags &= ~row::kWrap;
      g.meta(uint16_t(c.y + 1)).flags &= ~row::kWrapContinuation;
    }
    break;
  case 2:
    for (uint16_t y = 0; y < rows(); ++y)
      reset_row(y);
    if (!alternate())
      kitty_->clear_visible();
    break;
  case 3:
    if (!alternate()) {
      g.clear_history();
      viewport_pin_.reset();
      if (selection_ && !selection_->alternate && selection_->start.abs < g.active_abs())
        set_selection(std::nullopt);
    }
    break;
  default:
    return;
  }
  c.pending_wrap = false;
}

void Terminal::backspace() {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  // A pending wrap is cancelled; as in xterm the cursor then moves one left as well, unless
  // reverse wraparound is on, where the pending wrap stands for the column after the last.
  if (c.pending_wrap) {
    c.pending_wrap = false;
    if (MODE(kModeReverseWrap))
      return;
  }
  uint16_t left = c.x >= sc.left ? sc.left : 0;
  if (c.x > left) {
    --c.x;
    return;
  }
  // Reverse wraparound: back onto the end of the previous (wrapped) row.
  bool extended = MODE(kModeReverseWrapExtended);
  if (MODE(kModeReverseWrap) && MODE(kModeAutowrap) && c.y > 0) {
    bool wrapped = sc.grid.meta(c.y).flags & row::kWrapContinuation;
    if (wrapped || extended) {
      --c.y;
      c.x = sc.right;
    }
  }
}

void Terminal::tab(int count) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  // At the right margin with a wrap pending there is no stop to reach; the wrap stays due.
  if (c.pending_wrap)
    return;
  uint16_t right = c.x <= sc.right ? sc.right : uint16_t(cols() - 1);
  for (int i = 0; i < count && c.x < right; ++i) {
    do {
      ++c.x;
    } while (c.x < right && !tabstops_[c.x]);
  }
}

void Terminal::back_tab(int count) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  uint16_t left = MODE(kModeOrigin) || c.x >= sc.left ? sc.left : 0;
  for (int i = 0; i < count && c.x > left; ++i) {
    do {
      --c.x;
    } while (c.x > left && !tabstops_[c.x]);
  }
  c.pending_wrap = false;
}

void Terminal::reset_region() {
  Screen& sc = screen();
  sc.top = 0;
  sc.bottom = uint16_t(rows() - 1);
  sc.left = 0;
  sc.right = uint16_t(cols() - 1);
}

void Terminal::set_top_bottom(uint16_t top, uint16_t bottom) {
  Screen& sc = screen();
  if (top == 0)
    top = 1;
  if (bottom == 0 || bottom > rows())
    bottom = rows();
  if (top >= bottom)
    return;
  sc.top = uint16_t(top - 1);
  sc.bottom = uint16_t(bottom - 1);
  move_cursor(0, 0);
}

void Terminal::set_left_right(uint16_t left, uint16_t right) {
  Screen& sc = screen();
  if (left == 0)
    left = 1;
  if (right == 0 || right > cols())
    right = cols();
  if (left >= right)
    return;
  sc.left = uint16_t(left - 1);
  sc.right = uint16_t(right - 1);
  move_cursor(0, 0);
}

void Terminal::save_cursor() {
  Screen& sc = screen();
  sc.saved = {sc.cursor, pen_, protect_, bool(MODE(kModeOrigin)), charsets_, true};
}

void Terminal::restore_cursor() {
  Screen& sc = screen();
  if (!sc.saved.valid) {
    sc.saved = SavedCursor{};
  }
  pen_ = sc.saved.pen;
  protect_ = sc.saved.protect;
  charsets_ = sc.saved.charsets;
  int k = mode_index(kModeOrigin);
  if (sc.saved.origin)
    modes_[k / 64] |= 1ull << (k % 64);
  else
    modes_[k / 64] &= ~(1ull << (k % 64));
  sc.cursor = sc.saved.cursor;
  sc.cursor.x = std::min<uint16_t>(sc.cursor.x, uint16_t(cols() - 1));
  sc.cursor.y = std::min<uint16_t>(sc.cursor.y, uint16_t(rows() - 1));
  sc.pen_epoch = ~0ull;
}

void Terminal::switch_screen(bool to_alt, bool clear, bool save) {
  if (to_alt == alternate())
    return;
  if (to_alt) {
    if (save)
      save_cursor();
    Cursor c = screens_[0]->cursor;
    active_ = 1;
    screen().cursor = c;
    screen().pen_epoch = ~0ull;
    if (clear) {
      for (uint16_t y = 0; y < rows(); ++y)
        screen().grid.clear_row(y, 0);
    }
    kitty_->on_screen_switch();
  } else {
    // Leaving clears the alternate screen, so that it starts blank next time. The cursor
    // position is one for both screens, unless 1049 saved the primary's.
    Cursor c = screen().cursor;
    for (uint16_t y = 0; y < rows(); ++y)
      screen().grid.clear_row(y, 0);
    active_ = 0;
    screen().cursor = c;
    if (save)
      restore_cursor();
    kitty_->on_screen_switch();
  }
  ++screen_gen_;
  ++selection_gen_;
}

void Terminal::full_reset() {
  uint16_t c = cols(), r = rows();
  uint64_t max = primary().grid.max_scrollback();
  screens_[0] = std::make_unique<Screen>(c, r, max, &gen_);
  screens_[1] = std::make_unique<Screen>(c, r, 0, &gen_);
  active_ = 0;
  std::memset(modes_, 0, sizeof(modes_));
  for (int i = 0; i < kModeCount; ++i)
    if (kModeTable[i].initial)
      modes_[i / 64] |= 1ull << (i % 64);
  if (default_cursor_blink_)
    set_mode(kModeCursorBlink, *default_cursor_blink_);
  tabstops_.assign(c, 0);
  for (uint16_t x = 8; x < c; x += 8)
    tabstops_[x] = 1;
  pen_ = Style{};
  protect_ = false;
  charsets_ = Charsets{};
  last_printed_ = 0;
  link_uri_.reset();
  modify_other_keys_ = 0;
  cursor_style_ps_ = 0;
  palette_ = palette_default_;
  osc_fg_.reset();
  osc_bg_.reset();
  osc_cursor_.reset();
  title_stack_.clear();
  viewport_pin_.reset();
  selection_.reset();
  ++selection_gen_;
  ++screen_gen_;
  ++colors_gen_;
  kitty_->clear_all();
}

void Terminal::soft_reset() {
  // Leaving origin mode homes the cursor; a soft reset leaves it where it is.
  const uint16_t x = screen().cursor.x, y = screen().cursor.y;
  for (uint16_t m :
       {kModeInsert, kModeOrigin, kModeCursorKeys, kModeKeypadApplication, kModeLeftRightMargins})
    set_mode(m, false);
  screen().cursor.x = x;
  screen().cursor.y = y;
  set_mode(kModeCursorVisible, true);
  reset_region();
  pen_ = Style{};
  protect_ = false;
  charsets_ = Charsets{};
  screen().saved = SavedCursor{};
  screen().pen_epoch = ~0ull;
  screen().cursor.pending_wrap = false;
}

void Terminal::alignment_test() {
  reset_region();
  Grid& g = grid();
  for (uint16_t y = 0; y < rows(); ++y) {
    g.clear_row(y, 0);
    Cell* row = g.cells(y);
    for (uint16_t x = 0; x < cols(); ++x)
      row[x] = cell::make('E', 0);
  }
  set_cursor(0, 0);
}

// ---- Controls -------------------------------------------------------------------------------

void Terminal::execute(uint32_t c) {
  switch (c) {
  case 0x05: {
    if (callbacks.enquiry) {
      reply(callbacks.enquiry());
    }
    break;
  }
  case 0x07:
    bell();
    break;
  case 0x08:
    backspace();
    break;
  case 0x09:
    tab(1);
    break;
  case 0x0A:
  case 0x0B:
  case 0x0C:
    linefeed();
    break;
  case 0x0D:
    carriage_return();
    break;
  case 0x0E:
    charsets_.gl = 1;
    break;
  case 0x0F:
    charsets_.gl = 0;
    break;
  case 0x84:
    index();
    break;
  case 0x85:
    index();
    carriage_return();
    break;
  case 0x88:
    tabstops_[cursor().x] = 1;
    break;
  case 0x8D:
    reverse_index();
    break;
  case 0x8E:
    charsets_.single_shift = 2;
    break;
  case 0x8F:
    charsets_.single_shift = 3;
    break;
  default:
    break;
  }
}

void Terminal::esc_dispatch(const Intermediates& in, uint8_t f) {
  if (in.count == 1) {
    uint8_t i = in.bytes[0];
    int slot = i == '(' ? 0 : i == ')' ? 1 : i == '*' ? 2 : i == '+' ? 3 : -1;
    if (i == '-' || i == '.' || i == '/')
      slot = i == '-' ? 1 : i == '.' ? 2 : 3;
    if (slot >= 0) {
      charsets_.g[slot] = (f == '0' || f == 'A') ? f : 'B';
      return;
    }
    if (i == '#' && f == '8')
      alignment_test();
    return;
  }
  if (in.count != 0)
    return;
  switch (f) {
  case '7':
    save_cursor();
    break;
  case '8':
    restore_cursor();
    break;
  case 'D':
    index();
    break;
  case 'E':
    index();
    carriage_return();
    break;
  case 'H':
    tabstops_[cursor().x] = 1;
    break;
  case 'M':
    reverse_index();
    break;
  case 'c':
    full_reset();
    break;
  case '=':
    set_mode(kModeKeypadApplication, true);
    break;
  case '>':
    set_mode(kModeKeypadApplication, false);
    break;
  case 'N':
    charsets_.single_shift = 2;
    break;
  case 'O':
    charsets_.single_shift = 3;
    break;
  case 'n':
    charsets_.gl = 2;
    break;
  case 'o':
    charsets_.gl = 3;
    break;
  case '6': { // DECBI
    Screen& sc = screen();
    if (sc.cursor.x > sc.left) {
      --sc.cursor.x;
    } else if (sc.cursor.x == sc.left && in_region(sc.cursor.y)) {
      uint16_t y = sc.cursor.y;
      for (uint16_t r = sc.top; r <= sc.bottom; ++r) {
        Cursor save = sc.cursor;
        sc.cursor = {sc.left, r, false};
        insert_chars(1);
        sc.cursor = save;
      }
      sc.cursor.y = y;
    }
    break;
  }
  case '9': { // DECFI
    Screen& sc = screen();
    if (sc.cursor.x < sc.right) {
      ++sc.cursor.x;
    } else if (in_region(sc.cursor.y)) {
      for (uint16_t r = sc.top; r <= sc.bottom; ++r) {
        Cursor save = sc.cursor;
        sc.cursor = {sc.left, r, false};
        delete_chars(1);
        sc.cursor = save;
      }
    }
    break;
  }
  case 'Z':
    device_attributes(0, Params{});
    break;
  default:
    break;
  }
}

void Terminal::csi_dispatch(const Params& p, const Intermediates& in, uint8_t f) {
  const uint8_t marker = in.marker;
  const uint16_t inter = in.key();
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  auto n1 = [&](int i = 0) { return int(p.get(i, 1)); };
  if (marker == 0 && inter == 0) {
    switch (f) {
    case '@':
      insert_chars(uint16_t(n1()));
      return;
    case 'A':
      cursor_up(n1(), false);
      return;
    case 'B':
    case 'e':
      cursor_down(n1(), false);
      return;
    case 'C':
    case 'a': {
      uint16_t right = c.x <= sc.right ? sc.right : uint16_t(cols() - 1);
      c.x = uint16_t(std::min<int>(right, c.x + n1()));
      c.pending_wrap = false;
      return;
    }
    case 'D': {
      uint16_t left = c.x >= sc.left ? sc.left : 0;
      c.x = uint16_t(std::max<int>(left, c.x - n1()));
      c.pending_wrap = false;
      return;
    }
    case 'E':
      cursor_down(n1(), false);
      carriage_return();
      return;
    case 'F':
      cursor_up(n1(), false);
      carriage_return();
      return;
    case 'G':
    case '`':
      move_cursor(n1() - 1, MODE(kModeOrigin) ? c.y - sc.top : c.y);
      return;
    case 'H':
    case 'f':
      move_cursor(n1(1) - 1, n1(0) - 1);
      return;
    case 'I':
      tab(n1());
      return;
    case 'J':
      erase_display(p.get(0), false);
      return;
    case 'K':
      erase_line(p.get(0), false);
      return;
    case 'L':
      insert_lines(uint16_t(n1()));
      return;
    case 'M':
      delete_lines(uint16_t(n1()));
      return;
    case 'P':
      delete_chars(uint16_t(n1()));
      return;
    case 'S':
      if (lr_full())
        sc.grid.scroll_up(sc.top, sc.bottom, uint16_t(n1()), fill_cell(), Grid::Off::InPlace);
      else
        scroll_up(uint16_t(n1()));
      return;
    case 'T':
      if (p.count <= 1)
        scroll_down(uint16_t(n1()));
      return;
    case 'X':
      erase_chars(uint16_t(n1()));
      return;
    case 'Z':
      back_tab(n1());
      return;
    case 'b': {
      uint32_t cp = last_printed_;
      if (cp >= 0x20 && unicode::width(cp) > 0) {
        int count = std::min(n1(), int(cols()) * int(rows()));
        for (int i = 0; i < count; ++i)
          print_one(cp);
      }
      return;
    }
    case 'c':
      if (p.get(0) == 0)
        device_attributes(0, p);
      return;
    case 'd':
      move_cursor(MODE(kModeOrigin) ? c.x - sc.left : c.x, n1() - 1);
      return;
    case 'g':
      if (p.get(0) == 0)
        tabstops_[c.x] = 0;
      else if (p.get(0) == 3)
        std::fill(tabstops_.begin(), tabstops_.end(), 0);
      return;
    case 'h':
    case 'l':
      for (int i = 0; i < p.count; ++i)
        set_mode(uint16_t(kModeAnsi | p.value[i]), f == 'h');
      return;
    case 'm':
      select_graphic_rendition(p);
      return;
    case 'n':
      device_status(p, false);
      return;
    case 'r':
      set_top_bottom(p.get(0), p.get(1));
      return;
    case 's':
      if (MODE(kModeLeftRightMargins))
        set_left_right(p.get(0), p.get(1));
      else
        save_cursor();
      return;
    case 't':
      window_op(p);
      return;
    case 'u':
      restore_cursor();
      return;
    default:
      return;
    }
  }
  if (marker == '?' && inter == 0) {
    switch (f) {
    case 'h':
    case 'l':
      for (int i = 0; i < p.count; ++i)
        set_mode(p.value[i], f == 'h');
      return;
    case 'J':
      erase_display(p.get(0), true);
      return;
    case 'K':
      erase_line(p.get(0), true);
      return;
    case 'n':
      device_status(p, true);
      return;
    case 'u':
      kitty_keyboard(p, in);
      return;
    default:
      return;
    }
  }
  if (marker == '?' && inter == '$' && f == 'p') {
    request_mode(p.get(0));
    return;
  }
  if (marker == 0 && inter == '$' && f == 'p') {
    request_mode(uint16_t(kModeAnsi | p.get(0)));
    return;
  }
  if ((marker == '>' || marker == '=') && f == 'c') {
    device_attributes(marker, p);
    return;
  }
  if ((marker == '>' || marker == '<' || marker == '=') && f == 'u' && inter == 0) {
    kitty_keyboard(p, in);
    return;
  }
  if (marker == '>' && f == 'm' && inter == 0) {
    if (p.count == 0)
      modify_other_keys_ = 0;
    else if (p.get(0) == 4)
      modify_other_keys_ = p.count > 1 ? p.value[1] : 0;
    return;
  }
  if (marker == '>' && f == 'q' && inter == 0) {
    reply("\x1bP>|vtcore 1.0\x1b\\");
    return;
  }
  if (marker == 0 && inter == ' ' && f == 'q') {
    set_cursor_style(p.get(0));
    return;
  }
  if (marker == 0 && inter == '"' && f == 'q') {
    protect_ = p.get(0) == 1;
    return;
  }
  if (marker == 0 && inter == '!' && f == 'p') {
    soft_reset();
    return;
  }
}

void Terminal::set_cursor_style(uint16_t ps) {
  if (ps > 6)
    return;
  cursor_style_ps_ = ps;
  if (ps == 0) {
    if (default_cursor_blink_)
      set_mode(kModeCursorBlink, *default_cursor_blink_);
    return;
  }
  set_mode(kModeCursorBlink, ps % 2 == 1);
}

int Terminal::cursor_style() const {
  switch (cursor_style_ps_) {
  case 1:
  case 2:
    return kCursorBlock;
  case 3:
  case 4:
    return kCursorUnderline;
  case 5:
  case 6:
    return kCursorBar;
  default:
    return default_cursor_style_;
  }
}

void Terminal::set_default_cursor_blink(std::optional<bool> blink) {
  default_cursor_blink_ = blink;
  if (blink && cursor_style_ps_ == 0)
    set_mode(kModeCursorBlink, *blink);
}

void Terminal::select_graphic_rendition(const Params& p) {
  const Style before = pen_;
  if (p.count == 0) {
    pen_ = Style{};
    if (!(pen_ == before))
      screen().pen_epoch = ~0ull;
    return;
  }
  auto color_at = [&](int i, int nsub, int& consumed) -> std::optional<Color> {
    // Colon form: 38:5:n or 38:2:[cs]:r:g:b. Semicolon form: 38;5;n or 38;2;r;g;b.
    if (nsub > 0) {
      consumed = nsub;
      int kind = p.value[i + 1];
      if (kind == 5 && nsub >= 2)
        return Color::palette(uint8_t(p.value[i + 2]));
      if (kind == 2 && nsub >= 4) {
        int o = nsub >= 5 ? i + 3 : i + 2;
        return Color::rgb(uint8_t(p.value[o]), uint8_t(p.value[o + 1]), uint8_t(p.value[o + 2]));
      }
      return std::nullopt;
    }
    if (i + 1 >= p.count) {
      consumed = 0;
      return std::nullopt;
    }
    int kind = p.value[i + 1];
    if (kind == 5 && i + 2 < p.count) {
      consumed = 2;
      return Color::palette(uint8_t(p.value[i + 2]));
    }
    if (kind == 2 && i + 4 < p.count) {
      consumed = 4;
      return Color::rgb(uint8_t(p.value[i + 2]), uint8_t(p.value[i + 3]), uint8_t(p.value[i + 4]));
    }
    consumed = p.count - i - 1;
    return std::nullopt;
  };
  for (int i = 0; i < p.count;) {
    int j = i + 1;
    while (j < p.count && p.is_sub(j))
      ++j;
    int nsub = j - i - 1;
    uint16_t v = p.value[i];
    switch (v) {
    case 0:
      pen_ = Style{};
      break;
    case 1:
      pen_.flags |= Style::Bold;
      break;
    case 2:
      pen_.flags |= Style::Faint;
      break;
    case 3:
      pen_.flags |= Style::Italic;
      break;
    case 4:
      pen_.underline = nsub > 0 ? uint8_t(std::min<int>(p.value[i + 1], 5)) : 1;
      break;
    case 5:
    case 6:
      pen_.flags |= Style::Blink;
      break;
    case 7:
      pen_.flags |= Style::Inverse;
      break;
    case 8:
      pen_.flags |= Style::Invisible;
      break;
    case 9:
      pen_.flags |= Style::Strikethrough;
      break;
    case 21:
      pen_.underline = 2;
      break;
    case 22:
      pen_.flags &= ~(Style::Bold | Style::Faint);
      break;
    case 23:
      pen_.flags &= ~Style::Italic;
      break;
    case 24:
      pen_.underline = 0;
      break;
    case 25:
      pen_.flags &= ~Style::Blink;
      break;
    case 27:
      pen_.flags &= ~Style::Inverse;
      break;
    case 28:
      pen_.flags &= ~Style::Invisible;
      break;
    case 29:
      pen_.flags &= ~Style::Strikethrough;
      break;
    case 38:
    case 48:
    case 58: {
      int consumed = 0;
      auto col = color_at(i, nsub, consumed);
      if (col) {
        (v == 38 ? pen_.fg : v == 48 ? pen_.bg : pen_.underline_color) = *col;
      }
      j = std::max(j, i + 1 + consumed);
      break;
    }
    case 39:
      pen_.fg = Color{};
      break;
    case 49:
      pen_.bg = Color{};
      break;
    case 53:
      pen_.flags |= Style::Overline;
      break;
    case 55:
      pen_.flags &= ~Style::Overline;
      break;
    case 59:
      pen_.underline_color = Color{};
      break;
    default:
      if (v >= 30 && v <= 37)
        pen_.fg = Color::palette(uint8_t(v - 30));
      else if (v >= 40 && v <= 47)
        pen_.bg = Color::palette(uint8_t(v - 40));
      else if (v >= 90 && v <= 97)
        pen_.fg = Color::palette(uint8_t(v - 90 + 8));
      else if (v >= 100 && v <= 107)
        pen_.bg = Color::palette(uint8_t(v - 100 + 8));
      break;
    }
    i = j;
  }
  if (!(pen_ == before))
    screen().pen_epoch = ~0ull;
}

// ---- Size -----------------------------------------------------------------------------------

bool Terminal::resize(uint16_t new_cols, uint16_t new_rows, uint32_t cw, uint32_t ch) {
  if (new_cols == 0 || new_rows == 0)
    return false;
  cell_width_ = cw;
  cell_height_ = ch;
  if (new_cols == cols() && new_rows == rows())
    return true;
  // The active pages are what grows with the size: made first, a size that memory cannot hold
  // throws before either screen changed.
  std::array<std::unique_ptr<Page>, 2> fresh{std::make_unique<Page>(new_cols, new_rows),
                                             std::make_unique<Page>(new_cols, new_rows)};
  for (int s = 0; s < 2; ++s) {
    Screen& sc = *screens_[s];
    Grid& g = sc.grid;
    std::vector<Grid::Pos> track;
    track.push_back({g.active_abs() + sc.cursor.y, sc.cursor.x});
    track.push_back({g.active_abs() + sc.saved.cursor.y, sc.saved.cursor.x});
    bool sel = selection_ && selection_->alternate == (s == 1);
    if (sel) {
      track.push_back({selection_->start.abs, selection_->start.x});
      track.push_back({selection_->end.abs, selection_->end.x});
    }
    bool pin = s == 0 && viewport_pin_;
    if (pin)
      track.push_back({*viewport_pin_, 0});
    size_t kitty_first = track.size();
    kitty_->collect_pins(s == 1, track);
    bool was_pending = sc.cursor.pending_wrap;
    g.resize(new_cols, new_rows, s == 0, track, std::move(fresh[s]));
    sc.cursor.x = track[0].x;
    sc.cursor.y = uint16_t(std::min<uint64_t>(track[0].abs - g.active_abs(), new_rows - 1));
    if (track[0].abs < g.active_abs())
      sc.cursor.y = 0;
    sc.cursor.pending_wrap = was_pending && sc.cursor.x == new_cols - 1;
    sc.saved.cursor.x = track[1].x;
    sc.saved.cursor.y =
        uint16_t(track[1].abs >= g.active_abs()
                     ? std::min<uint64_t>(track[1].abs - g.active_abs(), new_rows - 1)
                     : 0);
    size_t k = 2;
    if (sel) {
      selection_->start = {track[k].abs, track[k].x};
      selection_->end = {track[k + 1].abs, track[k + 1].x};
      k += 2;
    }
    if (pin) {
      viewport_pin_ = track[k].abs;
      if (*viewport_pin_ >= g.active_abs())
        viewport_pin_.reset();
      ++k;
    }
    kitty_->apply_pins(s == 1, track, kitty_first);
    sc.top = 0;
    sc.bottom = uint16_t(new_rows - 1);
    sc.left = 0;
    sc.right = uint16_t(new_cols - 1);
    sc.pen_epoch = ~0ull;
  }
  size_t old = tabstops_.size();
  tabstops_.resize(new_cols, 0);
  for (size_t x = (old + 7) / 8 * 8; x < new_cols; x += 8)
    if (x >= old)
      tabstops_[x] = 1;
  ++selection_gen_;
  ++screen_gen_;
  return true;
}

bool Terminal::sync_holding() const {
  return MODE(kModeSyncOutput) && clock_() - sync_started_ns_ < kSyncTimeoutNs;
}

// ---- Viewport -------------------------------------------------------------------------------

uint64_t Terminal::viewport_top() const {
  const Grid& g = grid();
  if (viewport_active())
    return g.active_abs();
  return std::clamp(*viewport_pin_, g.first_abs(), g.active_abs());
}

void Terminal::scroll_viewport_to(uint64_t abs) {
  const Grid& g = grid();
  if (alternate() || abs >= g.active_abs())
    viewport_pin_.reset();
  else
    viewport_pin_ = std::max(abs, g.first_abs());
}

void Terminal::scroll_viewport_delta(int64_t rows) {
  if (alternate())
    return;
  int64_t top = int64_t(viewport_top()) + rows;
  scroll_viewport_to(uint64_t(std::max<int64_t>(top, int64_t(grid().first_abs()))));
}

// ---- Selection ------------------------------------------------------------------------------

void Terminal::set_selection(std::optional<SelectionState> s) {
  selection_ = s;
  ++selection_gen_;
}

// ---- Colours --------------------------------------------------------------------------------

Rgb Terminal::foreground() const {
  Rgb c = osc_fg_ ? *osc_fg_ : opt_fg_ ? *opt_fg_ : Rgb{255, 255, 255};
  return c;
}

Rgb Terminal::background() const {
  return osc_bg_ ? *osc_bg_ : opt_bg_ ? *opt_bg_ : Rgb{0, 0, 0};
}

std::optional<Rgb> Terminal::cursor_color() const {
  if (osc_cursor_)
    return osc_cursor_;
  return opt_cursor_;
}

Rgb Terminal::resolve(const Color& c, bool fg) const {
  switch (c.tag) {
  case Color::Palette:
    return palette_[c.r];
  case Color::Rgb:
    return {c.r, c.g, c.b};
  default:
    return fg ? foreground() : background();
  }
}

void Terminal::set_option_color(int which, std::optional<Rgb> c) {
  (which == 0 ? opt_fg_ : which == 1 ? opt_bg_ : opt_cursor_) = c;
  ++colors_gen_;
}

void Terminal::set_option_palette(const std::array<Rgb, 256>& p) {
  // Entries that the program changed keep its colour.
  for (int i = 0; i < 256; ++i)
    if (palette_[i] == palette_default_[i])
      palette_[i] = p[i];
  palette_default_ = p;
  ++colors_gen_;
}

} // namespace vtcore
