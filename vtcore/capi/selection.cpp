// Selections, text extraction (plain and VT), the formatter and the selection gesture.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "vtcore/capi/common.h"
#include "vtcore/utf8.h"

using namespace vtcore;
using namespace vtcore::capi;

namespace {

// Turns terminal cells into plain or VT text and handles selections, from whole-screen selection
// and keyboard adjustment to mouse gestures. Positions are pins, an absolute row and a column, and
// a selection may run backwards, so code that needs reading order sorts the pins with this
// comparison. One extraction routine serves both the selection and the formatter calls; the
// formatter adds terminal state before and after its VT text. A gesture object remembers the
// pressed unit between events, and each press, drag, tick or release updates and returns its
// current selection.
bool before(const Pin& a, const Pin& b) {
  return a.abs < b.abs || (a.abs == b.abs && a.x < b.x);
}

// With vt set, trim drops empty lines at the end but leaves spaces within lines alone, and wrapped
// rows are joined even without unwrap.
struct TextOptions {
  bool vt = false;
  bool unwrap = false;
  bool trim = false;
};

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

void trim_right(std::string& s) {
  while (!s.empty() && is_space(s.back()))
    s.pop_back();
}

// The text of rows [from.abs, to.abs] between the two columns (or the same columns on every
// row for a rectangle). Each row becomes one line unless it is soft-wrapped and unwrapping.
std::string extract(const Terminal& t, Pin from, Pin to, bool rectangle, TextOptions opt) {
  const Grid& g = t.grid();
  // Sorting allows the row loop to count upwards. The rectangle's columns are then taken by min
  // and max, since the earlier row may hold the larger column.
  if (before(to, from))
    std::swap(from, to);
  uint16_t rx0 = std::min(from.x, to.x), rx1 = std::max(from.x, to.x);
  std::vector<std::string> lines;
  std::vector<bool> joins; // line i continues on line i+1 without a newline
  // The style and link in force in the VT output so far. They live outside the row loop so that a
  // joined row does not repeat sequences already sent.
  Style cur;
  std::string link;
  for (uint64_t abs = from.abs; abs <= to.abs; ++abs) {
    RowRef r = g.row_at(abs);
    std::string line;
    bool join = false;
    if (r) {
      const Page& p = *r.page;
      const Cell* c = p.cells(r.y);
      int cols = p.cols();
      int x0 = rectangle ? rx0 : (abs == from.abs ? from.x : 0);
      int x1 = rectangle ? rx1 : (abs == to.abs ? to.x : cols - 1);
      // A page may be narrower than the requested range. If x0 then lies beyond x1, the cell loop
      // does not run and the line stays empty.
      x1 = std::min(x1, cols - 1);
      bool wraps = r.meta().flags & row::kWrap;
      // A row joins the next one when it is soft-wrapped and taken up to its last column.
      // Rectangles never join, because their rows are separate pieces, and the last row has
      // nothing to join.
      join = !rectangle && wraps && x1 == cols - 1 && abs != to.abs && (opt.unwrap || opt.vt);
      // Blank cells at the end are not content, unless the line continues.
      int last = x1;
      if (!join)
        while (last >= x0 && c[last] == 0)
          --last;
      if (!opt.vt) {
        // Plain text also drops blanks that carry nothing but a style, such as a coloured
        // background. A spacer tail stops this, as it belongs to the wide character on its left.
        while (!join && last >= x0 && cell::blank(c[last]) && cell::style(c[last]) != 0 &&
               cell::wide(c[last]) != cell::SpacerTail)
          --last;
      }
      for (int x = x0; x <= last; ++x) {
        Cell cc = c[x];
        // Spacers accompany a wide character whose code point sits in another cell, so printing
        // them would add stray spaces.
        if (cell::wide(cc) == cell::SpacerTail || cell::wide(cc) == cell::SpacerHead)
          continue;
        if (opt.vt) {
          const Style& st = p.styles().get(cell::style(cc));
          // A sequence is written at changes alone: ten cells in one style produce one escape.
          if (!(st == cur)) {
            line += "\x1b[" + sgr_params(st) + "m";
            cur = st;
          }
          const std::string* uri =
              (cc & cell::kHyperlink) ? p.hyperlink(r.y, uint16_t(x)) : nullptr;
          std::string want = uri ? *uri : std::string();
          // An empty target ends the link, so moving from a linked cell to a plain one writes the
          // closing form.
          if (want != link) {
            line += "\x1b]8;;" + want + "\x1b\\";
            link = want;
          }
        }
        uint32_t cp = cell::codepoint(cc);
        // An empty cell between text becomes a space, which keeps the following characters in
        // their columns.
        utf8::append(line, cp ? cp : ' ');
        if (cc & cell::kGrapheme)
          if (auto gr = p.grapheme(r.y, uint16_t(x)))
            for (char32_t e : *gr)
              utf8::append(line, uint32_t(e));
      }
      // Link and style are closed before a line break so that they do not spill into the next
      // line. Joined rows skip this and carry them on.
      if (opt.vt && !join) {
        if (!link.empty()) {
          line += "\x1b]8;;\x1b\\";
          link.clear();
        }
        if (!cur.is_default()) {
          line += "\x1b[0m";
          cur = Style{};
        }
      }
    }
    if (opt.trim && !join && !opt.vt)
      trim_right(line);
    // A row missing from the grid still adds an empty line, which keeps lines and joins the same
    // length.
    lines.push_back(std::move(line));
    joins.push_back(join);
  }
  if (opt.trim) {
    // One line is kept at the least, which also keeps the index size - 2 in range. An empty line
    // that continues a wrapped row stays.
    while (lines.size() > 1 && lines.back().empty() && !joins[lines.size() - 2]) {
      lines.pop_back();
      joins.pop_back();
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    // In VT a bare line feed moves down without returning to the first column, hence the carriage
    // return.
    if (i + 1 < lines.size() && !joins[i])
      out += opt.vt ? "\r\n" : "\n";
  }
  return out;
}

} // namespace

// ---- Selection operations ---------------------------------------------------------------------

extern "C" GhosttyResult ghostty_terminal_select_all(GhosttyTerminal terminal,
                                                     GhosttySelection* out) {
  if (!terminal || !sized(out))
    return GHOSTTY_INVALID_VALUE;
  Terminal& t = *term(terminal);
  const Grid& g = t.grid();
  std::optional<uint64_t> first, last;
  uint16_t last_x = 0;
  for (uint64_t abs = g.first_abs(); abs < g.end_abs(); ++abs) {
    RowRef r = g.row_at(abs);
    const Cell* c = r.page->cells(r.y);
    // Each row is scanned from the right and left at its first non-blank cell, so last and last_x
    // end up on the final character. With text on rows 3 to 7 and the last ending at column 4, the
    // selection runs from row 3 column 0 to row 7 column 4.
    for (int x = r.page->cols() - 1; x >= 0; --x) {
      if (!cell::blank(c[x])) {
        if (!first)
          first = abs;
        last = abs;
        last_x = uint16_t(x);
        break;
      }
    }
  }
  if (!first)
    return GHOSTTY_NO_VALUE;
  write_selection(t, {{*first, 0}, {*last, last_x}, false, t.alternate()}, out);
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult ghostty_terminal_selection_adjust(GhosttyTerminal terminal,
                                                           GhosttySelection* selection,
                                                           uint32_t adjust) {
  if (!terminal)
    return GHOSTTY_INVALID_VALUE;
  Terminal& t = *term(terminal);
  auto s = read_selection(t, selection);
  if (!s)
    return GHOSTTY_INVALID_VALUE;
  const Grid& g = t.grid();
  // A reference into the selection, so the moves below change what is written back. The start
  // stays put, and the end may cross it.
  Pin& e = s->end;
  const uint16_t last_col = uint16_t(g.cols() - 1);
  const uint64_t first = g.first_abs(), last = g.end_abs() - 1;
  switch (adjust) {
  case GHOSTTY_SELECTION_ADJUST_LEFT:
    // Moving left from column 0 goes to the last column of the row above. On the first row it does
    // nothing.
    if (e.x > 0)
      --e.x;
    else if (e.abs > first)
      e = {e.abs - 1, last_col};
    break;
  case GHOSTTY_SELECTION_ADJUST_RIGHT:
    if (e.x < last_col)
      ++e.x;
    else if (e.abs < last)
      e = {e.abs + 1, 0};
    break;
  case GHOSTTY_SELECTION_ADJUST_UP:
    if (e.abs > first)
      --e.abs;
    break;
  case GHOSTTY_SELECTION_ADJUST_DOWN:
    if (e.abs < last)
      ++e.abs;
    break;
  case GHOSTTY_SELECTION_ADJUST_HOME:
    e = {first, 0};
    break;
  case GHOSTTY_SELECTION_ADJUST_END:
    e = {last, last_col};
    break;
  case GHOSTTY_SELECTION_ADJUST_PAGE_UP:
    // Rows are unsigned, so the subtraction is guarded. With 24 rows and the end on row 10 the
    // result is 0, raised to the first row if that is higher, instead of a wrapped huge number.
    e.abs = std::max<uint64_t>(first, e.abs >= g.rows() ? e.abs - g.rows() : 0);
    break;
  case GHOSTTY_SELECTION_ADJUST_PAGE_DOWN:
    e.abs = std::min<uint64_t>(last, e.abs + g.rows());
    break;
  case GHOSTTY_SELECTION_ADJUST_BEGINNING_OF_LINE:
    e.x = 0;
    break;
  case GHOSTTY_SELECTION_ADJUST_END_OF_LINE:
    e.x = last_col;
    break;
  // An unknown adjustment returns before the write, leaving the caller's selection unchanged.
  default:
    return GHOSTTY_INVALID_VALUE;
  }
  write_selection(t, *s, selection);
  return GHOSTTY_SUCCESS;
}

// Compares the stored references field by field without sorting them. The same cells selected in
// the opposite direction therefore count as different.
extern "C" GhosttyResult ghostty_terminal_selection_equal(GhosttyTerminal terminal,
                                                          const GhosttySelection* a,
                                                          const GhosttySelection* b, bool* out) {
  if (!terminal || !out || !sized(a) || !sized(b))
    return GHOSTTY_INVALID_VALUE;
  *out = a->start.node == b->start.node && a->start.x == b->start.x && a->start.y == b->start.y &&
         a->end.node == b->end.node && a->end.x == b->end.x && a->end.y == b->end.y &&
         a->rectangle == b->rectangle;
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult
ghostty_terminal_selection_format_alloc(GhosttyTerminal terminal, const GhosttyAllocator* allocator,
                                        GhosttySelectionFormatOptions options, uint8_t** out_ptr,
                                        size_t* out_len) {
  if (!terminal || !out_ptr || !out_len || options.size < sizeof(options))
    return GHOSTTY_INVALID_VALUE;
  *out_ptr = nullptr;
  *out_len = 0;
  Terminal& t = *term(terminal);
  // Both outputs have been cleared by now, so a failure from here on leaves the caller with a null
  // pointer and length 0.
  auto s = read_selection(t, options.selection);
  if (!s)
    return GHOSTTY_INVALID_VALUE;
  std::string text =
      extract(t, s->start, s->end, s->rectangle,
              {options.format == GHOSTTY_FORMATTER_VT, options.unwrap, options.trim});
  // A selection without text is reported as no value, so the caller has no empty buffer to deal
  // with.
  if (text.empty())
    return GHOSTTY_NO_VALUE;
  return output(allocator, text, out_ptr, out_len);
}

// ---- Formatter --------------------------------------------------------------------------------

struct GhosttyFormatterImpl {
  // Borrowed, and read anew at each format call, so the terminal must outlive the formatter and
  // the text reflects its content at that moment.
  Terminal* terminal;
  GhosttyFormatterTerminalOptions options;
  std::optional<SelectionState> selection;
};

namespace {

// State that has to be in place before the text is replayed: changed palette entries, the working
// directory and tab stops.
std::string vt_prefix(const Terminal& t, const GhosttyFormatterTerminalExtra& e) {
  std::string out;
  if (e.palette) {
    for (int i = 0; i < 256; ++i) {
      // Entries that still have their default are left out, which keeps the output short for an
      // untouched palette.
      if (!t.palette_changed(i))
        continue;
      char buf[64];
      Rgb c = t.palette()[i];
      std::snprintf(buf, sizeof buf, "\x1b]4;%d;rgb:%02x/%02x/%02x\x1b\\", i, c.r, c.g, c.b);
      out += buf;
    }
  }
  if (e.pwd && t.pwd() && !t.pwd()->empty())
    out += "\x1b]7;" + *t.pwd() + "\x1b\\";
  if (e.tabstops) {
    // Old stops are cleared first, then the cursor visits each column and sets one: index 8
    // becomes a move to column 9 and a set. The final carriage return puts the cursor back where
    // the text should start.
    out += "\x1b[3g";
    const auto& stops = t.tabstops();
    for (size_t x = 0; x < stops.size(); ++x)
      if (stops[x])
        out += "\x1b[" + std::to_string(x + 1) + "G\x1bH";
    out += "\r";
  }
  return out;
}

// State that would disturb the text if it came earlier. The order inside matters too: margins and
// origin mode move the cursor when set, so the cursor position follows them.
std::string vt_suffix(const Terminal& t, const GhosttyFormatterTerminalExtra& e) {
  std::string out;
  const Screen& sc = t.screen();
  if (e.scrolling_region) {
    // Margins are written when they differ from the full screen. They are counted from 0 here and
    // from 1 in the sequence, so top 2 and bottom 20 give 3;21.
    if (sc.top != 0 || sc.bottom != t.rows() - 1)
      out += "\x1b[" + std::to_string(sc.top + 1) + ";" + std::to_string(sc.bottom + 1) + "r";
    if (t.mode(kModeLeftRightMargins) && (sc.left != 0 || sc.right != t.cols() - 1))
      out +=
          "\x1b[?69h\x1b[" + std::to_string(sc.left + 1) + ";" + std::to_string(sc.right + 1) + "s";
  }
  if (e.modes) {
    for (uint16_t m : Terminal::all_modes()) {
      // These modes act on the screen or the cursor when they are set, which could upset the text
      // just written. Modes at their default need no sequence.
      if (m == kModeAltScreen || m == kModeAltScreenLegacy || m == kModeAltScreenSave ||
          m == kModeSaveCursor || m == kModeColumn132 || t.mode(m) == Terminal::mode_default(m))
        continue;
      // One bit of the mode value marks ANSI modes. It picks the prefix, with a question mark for
      // private modes, and is masked out of the printed number.
      bool ansi = m & GHOSTTY_MODE_ANSI;
      out += std::string(ansi ? "\x1b[" : "\x1b[?") + std::to_string(m & ~GHOSTTY_MODE_ANSI) +
             (t.mode(m) ? "h" : "l");
    }
  }
  if (e.keyboard) {
    out += t.mode(kModeCursorKeys) ? "\x1b[?1h" : "\x1b[?1l";
    out += t.mode(kModeKeypadApplication) ? "\x1b=" : "\x1b>";
  }
  const GhosttyFormatterScreenExtra& s = e.screen;
  if (s.cursor) {
    int y = t.cursor().y, x = t.cursor().x;
    // In origin mode the terminal counts positions from the margins. With top 5 and the cursor on
    // row 7, the sequence must say row 3, as 7 - 5 + 1.
    if (t.mode(kModeOrigin)) {
      y -= sc.top;
      x -= sc.left;
    }
    out += "\x1b[" + std::to_string(y + 1) + ";" + std::to_string(x + 1) + "H";
  }
  if (s.style && !t.pen().is_default())
    out += "\x1b[" + sgr_params(t.pen()) + "m";
  if (s.hyperlink && t.link_uri())
    out += "\x1b]8;;" + *t.link_uri() + "\x1b\\";
  if (s.protection && t.protect())
    out += "\x1b[1\"q";
  if (s.kitty_keyboard && t.kitty_keyboard_flags())
    out += "\x1b[=" + std::to_string(t.kitty_keyboard_flags()) + ";1u";
  if (s.charsets) {
    const Charsets& cs = t.charsets();
    const char* designators = "()*+";
    // Index i picks the designator for slots G0 to G3. B, which is ASCII, is the starting set and
    // is left out.
    for (int i = 0; i < 4; ++i)
      if (cs.g[i] != 'B')
        out += std::string("\x1b") + designators[i] + char(cs.g[i]);
    if (cs.gl == 1)
      out += "\x0e";
  }
  return out;
}

} // namespace

extern "C" GhosttyResult ghostty_formatter_terminal_new(const GhosttyAllocator*,
                                                        GhosttyFormatter* out,
                                                        GhosttyTerminal terminal,
                                                        GhosttyFormatterTerminalOptions options) {
  if (!out || !terminal || options.size < sizeof(options) || options.format > GHOSTTY_FORMATTER_VT)
    return GHOSTTY_INVALID_VALUE;
  *out = nullptr;
  std::optional<SelectionState> sel;
  if (options.selection) {
    // The selection is resolved once, at creation, and a bad one fails here rather than at each
    // format call.
    sel = read_selection(*term(terminal), options.selection);
    if (!sel)
      return GHOSTTY_INVALID_VALUE;
  }
  // Extras blocks that are too short to hold their switches count as all off.
  if (options.extra.size < sizeof(GhosttyFormatterTerminalExtra))
    options.extra = GhosttyFormatterTerminalExtra{};
  if (options.extra.screen.size < sizeof(GhosttyFormatterScreenExtra))
    options.extra.screen = GhosttyFormatterScreenExtra{};
  // The pointer belongs to the caller and may not outlive this call, so just the resolved copy is
  // kept.
  options.selection = nullptr;
  *out = new (std::nothrow) GhosttyFormatterImpl{term(terminal), options, sel};
  return *out ? GHOSTTY_SUCCESS : GHOSTTY_OUT_OF_MEMORY;
}

extern "C" GhosttyResult ghostty_formatter_format_alloc(GhosttyFormatter f,
                                                        const GhosttyAllocator* allocator,
                                                        uint8_t** out_ptr, size_t* out_len) {
  if (!f || !out_ptr || !out_len)
    return GHOSTTY_INVALID_VALUE;
  const Terminal& t = *f->terminal;
  const Grid& g = t.grid();
  const auto& o = f->options;
  bool vt = o.format == GHOSTTY_FORMATTER_VT;
  // Without a selection the range covers the whole grid, history included, up to the last column
  // of the last row.
  Pin from{g.first_abs(), 0}, to{g.end_abs() - 1, uint16_t(g.cols() - 1)};
  bool rect = false;
  if (f->selection) {
    from = f->selection->start;
    to = f->selection->end;
    rect = f->selection->rectangle;
  }
  std::string text = extract(t, from, to, rect, {vt, o.unwrap, o.trim});
  // The extras are VT sequences, so plain text leaves them out. Unlike the selection call, empty
  // text is passed on to output and not turned into no value.
  if (vt)
    text = vt_prefix(t, o.extra) + text + vt_suffix(t, o.extra);
  return output(allocator, text, out_ptr, out_len);
}

extern "C" void ghostty_formatter_free(GhosttyFormatter f) {
  delete f;
}

// ---- Selection gestures -------------------------------------------------------------------------

struct GhosttySelectionGestureEventImpl {
  uint32_t type = 0;
  std::optional<GhosttyGridRef> ref;
  std::optional<GhosttySurfacePosition> position;
  // With distance and interval both 0, a second press counts as a repeat just when it has the same
  // position and time.
  double repeat_distance = 0;
  uint64_t time_ns = 0;
  uint64_t repeat_interval_ns = 0;
  std::optional<std::vector<uint32_t>> word_boundaries;
  // Indexed by click count: by default a single click selects by cell, a double by word and a
  // triple by line.
  GhosttySelectionGestureBehaviors behaviors{{GHOSTTY_SELECTION_BEHAVIOR_CELL,
                                              GHOSTTY_SELECTION_BEHAVIOR_WORD,
                                              GHOSTTY_SELECTION_BEHAVIOR_LINE}};
  bool rectangle = false;
  std::optional<GhosttySelectionGestureGeometry> geometry;
  std::optional<GhosttyPointCoordinate> viewport;
};

// What has to survive between events: the click history for counting repeats, and the unit, anchor
// and boundaries that a press fixes for the drag that follows.
struct GhosttySelectionGestureImpl {
  // Runs from 1 to 3 once a press has been accepted, then starts over at 1.
  int clicks = 0;
  bool pressed = false;
  bool have_last = false;
  uint64_t last_time = 0;
  GhosttySurfacePosition last_pos{};
  uint32_t unit = GHOSTTY_SELECTION_BEHAVIOR_CELL;
  Pin anchor_lo, anchor_hi; // the unit pressed on
  bool alternate = false;
  std::optional<SelectionState> current;
  std::vector<uint32_t> boundaries;
};

namespace {

const std::vector<uint32_t> kDefaultBoundaries = {' ', '\t', '\'', '"', 0x2502, '`', '|',
                                                  ':', ';',  ',',  '(', ')',    '[', ']',
                                                  '{', '}',  '<',  '>', '$'};

// The right half of a wide character reports the code point of its left half, so both halves fall
// into the same word. Positions outside the grid give 0, which counts as blank.
uint32_t cp_at(const Grid& g, Pin p) {
  RowRef r = g.row_at(p.abs);
  if (!r || p.x >= r.page->cols())
    return 0;
  Cell c = r.page->cells(r.y)[p.x];
  if (cell::wide(c) == cell::SpacerTail && p.x > 0)
    c = r.page->cells(r.y)[p.x - 1];
  return cell::codepoint(c);
}

// A missing row has no flags, so walks along wrapped rows end there.
uint32_t row_flags(const Grid& g, uint64_t abs) {
  RowRef r = g.row_at(abs);
  return r ? r.meta().flags : 0;
}

// Steps within a logical line (across soft wraps); false at its ends.
bool step(const Grid& g, Pin& p, int dir) {
  int cols = g.cols();
  if (dir < 0) {
    if (p.x > 0) {
      --p.x;
      return true;
    }
    // The continuation flag alone is not enough: the first row may continue one that the grid does
    // not have, so its number is checked too.
    if ((row_flags(g, p.abs) & row::kWrapContinuation) && p.abs > g.first_abs()) {
      p = {p.abs - 1, uint16_t(cols - 1)};
      return true;
    }
    return false;
  }
  if (p.x + 1 < cols) {
    ++p.x;
    return true;
  }
  if ((row_flags(g, p.abs) & row::kWrap) && p.abs + 1 < g.end_abs()) {
    p = {p.abs + 1, 0};
    return true;
  }
  return false;
}

// The word around p: a run of cells of the same class; boundary characters form runs of
// themselves.
std::pair<Pin, Pin> word_at(const Grid& g, Pin p, const std::vector<uint32_t>& bounds) {
  // Blanks form class -1 and ordinary characters -2, while a boundary is its own code point, which
  // cannot be negative. Blanks are tested first, so a space in the boundary list makes no
  // difference. In foo((bar a click on a bracket selects both brackets, and one on f selects foo.
  auto cls = [&](uint32_t cp) -> int64_t {
    if (cp == 0 || cp == ' ' || cp == '\t')
      return -1;
    if (std::find(bounds.begin(), bounds.end(), cp) != bounds.end())
      return int64_t(cp);
    return -2;
  };
  int64_t k = cls(cp_at(g, p));
  Pin lo = p, hi = p;
  // The probe q runs one cell ahead, and lo follows after the class has matched. The loop ends at
  // the first mismatch or at the end of the logical line.
  for (Pin q = lo; step(g, q, -1) && cls(cp_at(g, q)) == k;)
    lo = q;
  for (Pin q = hi; step(g, q, +1) && cls(cp_at(g, q)) == k;)
    hi = q;
  return {lo, hi};
}

// Widens to the whole logical line. If rows 4 to 6 are one wrapped line, a pin on row 5 gives row
// 4 column 0 through the last column of row 6.
std::pair<Pin, Pin> line_at(const Grid& g, Pin p) {
  uint64_t a = p.abs, b = p.abs;
  while (a > g.first_abs() && (row_flags(g, a) & row::kWrapContinuation))
    --a;
  while (b + 1 < g.end_abs() && (row_flags(g, b) & row::kWrap))
    ++b;
  return {{a, 0}, {b, uint16_t(g.cols() - 1)}};
}

// Depends on unit and, for words, on boundaries, so a press must set both before calling it.
std::pair<Pin, Pin> unit_at(const GhosttySelectionGestureImpl& s, const Grid& g, Pin p) {
  if (s.unit == GHOSTTY_SELECTION_BEHAVIOR_WORD)
    return word_at(g, p, s.boundaries);
  if (s.unit == GHOSTTY_SELECTION_BEHAVIOR_LINE)
    return line_at(g, p);
  return {p, p};
}

// Common ending of the event cases. Without a current selection, out is not written.
GhosttyResult answer(GhosttySelectionGestureImpl& s, Terminal& t, GhosttySelection* out) {
  if (!s.current)
    return GHOSTTY_NO_VALUE;
  write_selection(t, *s.current, out);
  return GHOSTTY_SUCCESS;
}

// Recomputes the selection from the anchor to p. It starts from the anchor each time, so dragging
// back shrinks the selection again.
void extend(GhosttySelectionGestureImpl& s, const Grid& g, Pin p, bool rect) {
  if (s.unit == GHOSTTY_SELECTION_BEHAVIOR_CELL) {
    // Returning to the pressed cell removes the selection, as after a plain click. A rectangle
    // keeps that single cell.
    if (p == s.anchor_lo && !rect) {
      s.current.reset();
      return;
    }
    s.current = SelectionState{s.anchor_lo, p, rect, s.alternate};
    return;
  }
  auto [lo, hi] = unit_at(s, g, p);
  // The selection keeps the whole pressed unit. With a word at columns 10 to 14, dragging back to
  // one at 2 to 5 gives start 14 and end 2, and dragging on to one at 20 to 23 gives 10 to 23.
  if (before(p, s.anchor_lo))
    s.current = SelectionState{s.anchor_hi, lo, false, s.alternate};
  else
    s.current = SelectionState{s.anchor_lo, std::max(hi, s.anchor_hi, before), false, s.alternate};
}

} // namespace

extern "C" GhosttyResult ghostty_selection_gesture_new(const GhosttyAllocator*,
                                                       GhosttySelectionGesture* out) {
  if (!out)
    return GHOSTTY_INVALID_VALUE;
  *out = new (std::nothrow) GhosttySelectionGestureImpl();
  return *out ? GHOSTTY_SUCCESS : GHOSTTY_OUT_OF_MEMORY;
}

extern "C" void ghostty_selection_gesture_free(GhosttySelectionGesture gesture, GhosttyTerminal) {
  delete gesture;
}

// Forgets the click history, anchor and selection, but the handle stays valid for further events.
extern "C" void ghostty_selection_gesture_reset(GhosttySelectionGesture gesture, GhosttyTerminal) {
  if (!gesture)
    return;
  *gesture = GhosttySelectionGestureImpl{};
}

extern "C" GhosttyResult ghostty_selection_gesture_event(GhosttySelectionGesture gesture,
                                                         GhosttyTerminal terminal,
                                                         GhosttySelectionGestureEvent event,
                                                         GhosttySelection* out) {
  if (!gesture || !terminal || !event || !sized(out))
    return GHOSTTY_INVALID_VALUE;
  Terminal& t = *term(terminal);
  GhosttySelectionGestureImpl& s = *gesture;
  const GhosttySelectionGestureEventImpl& e = *event;
  // Turns the event's grid reference into a pin. A reference that does not resolve, or that
  // belongs to another terminal, counts as no position.
  auto pin_of_ref = [&]() -> std::optional<Pin> {
    if (!e.ref)
      return std::nullopt;
    auto r = resolve(&*e.ref);
    if (!r || r->terminal != &t)
      return std::nullopt;
    return Pin{r->abs, r->x};
  };
  switch (e.type) {
  case GHOSTTY_SELECTION_GESTURE_PRESS: {
    auto p = pin_of_ref();
    // A press off the grid ends the gesture. The click history is kept, so it does not reset the
    // repeat count.
    if (!p) {
      s.pressed = false;
      s.current.reset();
      return GHOSTTY_NO_VALUE;
    }
    GhosttySurfacePosition pos = e.position.value_or(GhosttySurfacePosition{0, 0});
    // The times are unsigned, so their order is checked before subtracting. Otherwise a clock
    // running backwards would give a huge gap.
    bool repeat = s.have_last && e.time_ns >= s.last_time &&
                  e.time_ns - s.last_time <= e.repeat_interval_ns &&
                  std::hypot(pos.x - s.last_pos.x, pos.y - s.last_pos.y) <= e.repeat_distance;
    s.clicks = repeat ? (s.clicks >= 3 ? 1 : s.clicks + 1) : 1;
    s.have_last = true;
    s.last_time = e.time_ns;
    s.last_pos = pos;
    s.pressed = true;
    s.alternate = t.alternate();
    // The click count is between 1 and 3 here, so the index fits the three behaviors.
    s.unit = e.behaviors.press[s.clicks - 1];
    s.boundaries = e.word_boundaries.value_or(kDefaultBoundaries);
    auto [lo, hi] = unit_at(s, t.grid(), *p);
    s.anchor_lo = lo;
    s.anchor_hi = hi;
    // A single cell press sets just the anchor. The selection appears once a drag reaches another
    // cell.
    if (s.unit == GHOSTTY_SELECTION_BEHAVIOR_CELL)
      s.current.reset();
    else
      s.current = SelectionState{lo, hi, false, s.alternate};
    return answer(s, t, out);
  }
  case GHOSTTY_SELECTION_GESTURE_DRAG: {
    auto p = pin_of_ref();
    // With no press active or no usable position, the selection is returned as it stands and not
    // dropped.
    if (!s.pressed || !p)
      return answer(s, t, out);
    extend(s, t.grid(), *p, e.rectangle);
    return answer(s, t, out);
  }
  case GHOSTTY_SELECTION_GESTURE_AUTOSCROLL_TICK: {
    if (!s.pressed || !e.viewport)
      return answer(s, t, out);
    double y = e.position ? e.position->y : 0;
    double height = e.geometry ? e.geometry->grid_height : 0;
    // Scrolls one row per tick while the pointer is outside the grid. At height 480, y = -3
    // scrolls up and y = 481 down, while 480 itself does not scroll.
    if (y < 0)
      t.scroll_viewport_delta(-1);
    else if (height > 0 && y > height)
      t.scroll_viewport_delta(1);
    const Grid& g = t.grid();
    // Computed after scrolling, so the pin lands on a row of the new viewport. The coordinates are
    // clamped because the pointer may be outside the grid.
    Pin p{t.viewport_top() + std::min<uint32_t>(e.viewport->y, uint32_t(g.rows() - 1)),
          std::min<uint16_t>(e.viewport->x, uint16_t(g.cols() - 1))};
    extend(s, g, p, e.rectangle);
    return answer(s, t, out);
  }
  case GHOSTTY_SELECTION_GESTURE_RELEASE:
    // The selection outlives the release and can still be queried, but further drags no longer
    // change it.
    s.pressed = false;
    return answer(s, t, out);
  default:
    return GHOSTTY_INVALID_VALUE;
  }
}

extern "C" GhosttyResult ghostty_selection_gesture_event_new(const GhosttyAllocator*,
                                                             GhosttySelectionGestureEvent* out,
                                                             uint32_t type) {
  // The type is fixed at creation. The check relies on the autoscroll tick being the highest
  // value.
  if (!out || type > GHOSTTY_SELECTION_GESTURE_AUTOSCROLL_TICK)
    return GHOSTTY_INVALID_VALUE;
  *out = new (std::nothrow) GhosttySelectionGestureEventImpl();
  if (!*out)
    return GHOSTTY_OUT_OF_MEMORY;
  (*out)->type = type;
  return GHOSTTY_SUCCESS;
}

extern "C" void ghostty_selection_gesture_event_free(GhosttySelectionGestureEvent event) {
  delete event;
}

// Copies the value into the event, so the caller's memory is not needed afterwards. A null value
// puts the option back to its default.
extern "C" GhosttyResult ghostty_selection_gesture_event_set(GhosttySelectionGestureEvent e,
                                                             uint32_t option, const void* v) {
  if (!e)
    return GHOSTTY_INVALID_VALUE;
  switch (option) {
  case GHOSTTY_SELECTION_GESTURE_EVENT_OPT_REF:
    if (v) {
      auto* r = static_cast<const GhosttyGridRef*>(v);
      // The size is checked before the copy, and a reference that is too short leaves the previous
      // one in place.
      if (r->size < sizeof(GhosttyGridRef))
        return GHOSTTY_INVALID_VALUE;
      e->ref = *r;
    } else {
      e->ref.reset();
    }
    return GHOSTTY_SUCCESS;
  case GHOSTTY_SELECTION_GESTURE_EVENT_OPT_POSITION:
    e->position = v ? std::optional(*static_cast<const GhosttySurfacePosition*>(v)) : std::nullopt;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_SELECTION_GESTURE_EVENT_OPT_REPEAT_DISTANCE:
    e->repeat_distance = v ? *static_cast<const double*>(v) : 0;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_SELECTION_GESTURE_EVENT_OPT_TIME_NS:
    e->time_ns = v ? *static_cast<const uint64_t*>(v) : 0;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_SELECTION_GESTURE_EVENT_OPT_REPEAT_INTERVAL_NS:
    e->repeat_interval_ns = v ? *static_cast<const uint64_t*>(v) : 0;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_SELECTION_GESTURE_EVENT_OPT_WORD_BOUNDARY_CODEPOINTS:
    if (v) {
      auto* c = static_cast<const GhosttyCodepoints*>(v);
      // A null list is accepted if its length is 0. It then stands for no boundary characters at
      // all, unlike a null value, which brings back the default list.
      if (!c->ptr && c->len)
        return GHOSTTY_INVALID_VALUE;
      e->word_boundaries.emplace(c->ptr, c->ptr + c->len);
    } else {
      e->word_boundaries.reset();
    }
    return GHOSTTY_SUCCESS;
  case GHOSTTY_SELECTION_GESTURE_EVENT_OPT_BEHAVIORS: {
    if (!v) {
      e->behaviors = GhosttySelectionGestureEventImpl{}.behaviors;
      return GHOSTTY_SUCCESS;
    }
    auto b = *static_cast<const GhosttySelectionGestureBehaviors*>(v);
    // All three entries are checked before any is stored, so a bad one leaves the old behaviors
    // intact.
    for (uint32_t u : b.press)
      if (u > GHOSTTY_SELECTION_BEHAVIOR_LINE)
        return GHOSTTY_INVALID_VALUE;
    e->behaviors = b;
    return GHOSTTY_SUCCESS;
  }
  case GHOSTTY_SELECTION_GESTURE_EVENT_OPT_RECTANGLE:
    e->rectangle = v && *static_cast<const bool*>(v);
    return GHOSTTY_SUCCESS;
  case GHOSTTY_SELECTION_GESTURE_EVENT_OPT_GEOMETRY:
    e->geometry =
        v ? std::optional(*static_cast<const GhosttySelectionGestureGeometry*>(v)) : std::nullopt;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_SELECTION_GESTURE_EVENT_OPT_VIEWPORT:
    e->viewport = v ? std::optional(*static_cast<const GhosttyPointCoordinate*>(v)) : std::nullopt;
    return GHOSTTY_SUCCESS;
  default:
    return GHOSTTY_INVALID_VALUE;
  }
}
