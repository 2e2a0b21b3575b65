// Render state: a snapshot of what a terminal shows, refreshed row by row where rows changed,
// with iterators over its rows and cells.
#include <algorithm>
#include <new>
#include <vector>

#include "vtcore/capi/common.h"

using namespace vtcore;
using namespace vtcore::capi;

namespace {

// Keeps a copy of the visible rows, colours and cursor of a terminal so that a renderer can read
// them without touching the terminal. An update compares generation numbers, copies the rows that
// differ, then recomputes selection and cursor on top. Dirty marks exist for the whole state and
// per row; updates raise them and the caller lowers them after drawing. Row iterators and cell
// cursors hold a pointer to the state plus indexes, so they read whatever the latest update stored
// and must not be used once the state is freed.
struct RenderRow {
  std::vector<Cell> cells;
  std::vector<std::pair<uint16_t, Style>> styles;             // by id, sorted
  std::vector<std::pair<uint16_t, std::u32string>> graphemes; // by column, sorted
  // The all-ones start value stands for not copied yet, while update uses 0 for a row the grid
  // does not have.
  uint64_t gen = ~0ull;
  uint32_t flags = 0;
  bool dirty = true;
  int sel_lo = -1, sel_hi = -1; // selected columns, inclusive; -1 when none

  // Binary search, which relies on copy_row keeping the list sorted by id. Id 0 and ids that are
  // not in the list give the default style, so the returned reference is valid either way.
  const Style& style(uint16_t id) const {
    static const Style kDefault{};
    if (id == 0)
      return kDefault;
    auto it = std::lower_bound(styles.begin(), styles.end(), id,
                               [](const auto& e, uint16_t v) { return e.first < v; });
    return it != styles.end() && it->first == id ? it->second : kDefault;
  }
  // Returns the code points stored beyond the cell's first one, or null. The pointer goes stale
  // when the row is copied again.
  const std::u32string* grapheme(uint16_t x) const {
    auto it = std::lower_bound(graphemes.begin(), graphemes.end(), x,
                               [](const auto& e, uint16_t v) { return e.first < v; });
    return it != graphemes.end() && it->first == x ? &it->second : nullptr;
  }
};

} // namespace

// The snapshot itself. It owns its rows, and the generation fields record which terminal state
// they were taken from.
struct GhosttyRenderStateImpl {
  // Identifies the terminal of the last update. A different serial forces a full refresh, because
  // row generations from two terminals cannot be compared.
  uint64_t serial = 0;
  uint16_t cols = 0, rows = 0;
  // Compared with std::max, so the code depends on the constants rising from false through partial
  // to full.
  int32_t dirty = GHOSTTY_RENDER_STATE_DIRTY_FALSE;
  std::vector<RenderRow> lines;
  // Already swapped when reverse video is on, so readers use them as they stand.
  Rgb fg, bg;
  std::optional<Rgb> cursor_color;
  std::array<Rgb, 256> palette{};
  uint64_t colors_gen = ~0ull, screen_gen = ~0ull;
  bool reverse = false;
  // Cursor.
  bool cursor_in_viewport = false, cursor_visible = false, cursor_blinking = false;
  bool cursor_wide_tail = false;
  uint16_t cursor_x = 0, cursor_y = 0;
  int32_t cursor_style = GHOSTTY_CURSOR_BLOCK;

  void update(Terminal& t);
  void copy_row(RenderRow& out, RowRef r);
  void selection_ranges(const Terminal& t, uint64_t top);
  // For a palette colour the r field carries the index, not a red value: r = 4 yields palette[4].
  // A colour with neither tag falls back to the default foreground or background, as the flag
  // says.
  Rgb resolve(const Color& c, bool fg_default) const {
    if (c.tag == Color::Palette)
      return palette[c.r];
    if (c.tag == Color::Rgb)
      return {c.r, c.g, c.b};
    return fg_default ? fg : bg;
  }
};

// A borrowed pointer and a position. It has no state until a render state query attaches one, and
// stepping returns false until then.
struct GhosttyRenderStateRowIteratorImpl {
  GhosttyRenderStateImpl* state = nullptr;
  int index = -1;
};

// Stores the row as an index rather than a pointer, so it survives an update that reallocates the
// rows. The readers check the range again because the row count may have shrunk.
struct GhosttyRenderStateRowCellsImpl {
  GhosttyRenderStateImpl* state = nullptr;
  int row = -1;
  int col = -1;
};

// Rebuilds one snapshot row from the page: cells, then the styles and graphemes those cells refer
// to, so that no lookup goes back to the page later.
void GhosttyRenderStateImpl::copy_row(RenderRow& out, RowRef r) {
  const Page& p = *r.page;
  const Cell* c = p.cells(r.y);
  // A page can differ in width from the grid. With an 80 column page and a 100 column grid, 80
  // cells are copied and 20 are filled with zero; a wider page is cut off.
  uint16_t n = std::min(p.cols(), cols);
  out.cells.assign(c, c + n);
  out.cells.resize(cols, 0);
  out.styles.clear();
  out.graphemes.clear();
  out.flags = r.meta().flags;
  out.gen = r.meta().gen;
  // The row flag spares the scan for rows without styles.
  if (out.flags & row::kStyled) {
    uint16_t last = 0;
    for (uint16_t x = 0; x < n; ++x) {
      uint16_t id = cell::style(c[x]);
      // Neighbouring cells often share a style, so a repeat of the last id is skipped without a
      // search.
      if (id == 0 || id == last)
        continue;
      last = id;
      // Inserting at the lower bound keeps the list sorted and free of duplicates. For cells with
      // ids 7, 3, 7 it becomes 7, then 3, 7, and the second 7 is found and left alone.
      auto it = std::lower_bound(out.styles.begin(), out.styles.end(), id,
                                 [](const auto& e, uint16_t v) { return e.first < v; });
      if (it == out.styles.end() || it->first != id)
        out.styles.insert(it, {id, p.styles().get(id)});
    }
  }
  if (out.flags & row::kGrapheme) {
    // Columns are visited from left to right, so appending already gives the order that the lookup
    // needs.
    for (uint16_t x = 0; x < n; ++x)
      if (c[x] & cell::kGrapheme)
        if (auto g = p.grapheme(r.y, x))
          out.graphemes.emplace_back(x, std::u32string(*g));
  }
}

// Works out the selected columns of each visible row and marks a row dirty when its range differs
// from the stored one. It has to run after the rows are refreshed, since a refresh may replace a
// row and lose its range.
void GhosttyRenderStateImpl::selection_ranges(const Terminal& t, uint64_t top) {
  std::optional<SelectionState> sel;
  if (t.selection_here())
    sel = t.selection();
  for (uint16_t y = 0; y < rows; ++y) {
    int lo = -1, hi = -1;
    if (sel) {
      uint64_t abs = top + y;
      Pin a = sel->start, b = sel->end;
      // The end may lie before the start when the user selects backwards, so the pins are put in
      // reading order first.
      if (b.abs < a.abs || (b.abs == a.abs && b.x < a.x))
        std::swap(a, b);
      if (abs >= a.abs && abs <= b.abs) {
        if (sel->rectangle) {
          // Reading order says nothing about columns in a rectangle. From row 2 column 9 to row 5
          // column 3, each row gets 3 to 9.
          lo = std::min(a.x, b.x);
          hi = std::max(a.x, b.x);
        } else {
          // Inner rows are selected across the full width. From row 2 column 9 to row 4 column 3
          // at 80 columns, the ranges are 9 to 79, 0 to 79 and 0 to 3.
          lo = abs == a.abs ? a.x : 0;
          hi = abs == b.abs ? b.x : cols - 1;
        }
      }
    }
    RenderRow& r = lines[y];
    if (r.sel_lo != lo || r.sel_hi != hi) {
      r.sel_lo = lo;
      r.sel_hi = hi;
      r.dirty = true;
      dirty = std::max<int32_t>(dirty, GHOSTTY_RENDER_STATE_DIRTY_PARTIAL);
    }
  }
}

void GhosttyRenderStateImpl::update(Terminal& t) {
  // During a synchronized update the previous frame stands, unless there is none yet or the
  // grid changed size under it.
  if (t.sync_holding() && serial == t.serial() && cols == t.cols() && rows == t.rows())
    return;
  const Grid& g = t.grid();
  bool reverse_now = t.mode(kModeReverseVideo);
  // Whatever cannot be tracked row by row forces a full copy: another terminal, a new size,
  // changed colours, a changed screen generation or switched reverse video. This must be computed
  // before the fields below are overwritten.
  bool full = serial != t.serial() || cols != g.cols() || rows != g.rows() ||
              colors_gen != t.colors_gen() || screen_gen != t.screen_gen() ||
              reverse != reverse_now;
  serial = t.serial();
  cols = g.cols();
  rows = g.rows();
  colors_gen = t.colors_gen();
  screen_gen = t.screen_gen();
  reverse = reverse_now;
  if (full) {
    // Fresh rows drop the old generations and selection ranges and start out dirty.
    lines.assign(rows, RenderRow{});
    fg = t.foreground();
    bg = t.background();
    // Swapping the defaults once here means resolve and the colour query need no knowledge of
    // reverse video.
    if (reverse)
      std::swap(fg, bg);
    cursor_color = t.cursor_color();
    palette = t.palette();
    dirty = GHOSTTY_RENDER_STATE_DIRTY_FULL;
  }
  uint64_t top = t.viewport_top();
  for (uint16_t y = 0; y < rows; ++y) {
    RowRef r = g.row_at(top + y);
    RenderRow& line = lines[y];
    if (!r) {
      // A row missing from the grid becomes a row of empty cells. Generation 0 records that, so
      // the next update does not build it again.
      if (line.gen != 0) {
        line = RenderRow{};
        line.cells.assign(cols, 0);
        line.gen = 0;
      }
      continue;
    }
    // Full is tested as well because matching generations prove nothing after a change of terminal
    // or colours.
    if (full || line.gen != r.meta().gen) {
      copy_row(line, r);
      line.dirty = true;
      dirty = std::max<int32_t>(dirty, GHOSTTY_RENDER_STATE_DIRTY_PARTIAL);
    }
  }
  // Rows map to other absolute rows when the viewport moves, so ranges are redone each time.
  selection_ranges(t, top);

  const Cursor& c = t.cursor();
  uint64_t cabs = t.cursor_abs();
  // The cursor stays on its absolute row while the viewport scrolls. With top 100 and 24 rows, an
  // absolute row of 110 gives y = 10, and one of 130 is out of view.
  bool in_view = cabs >= top && cabs < top + rows;
  uint16_t cy = in_view ? uint16_t(cabs - top) : 0;
  // Indexing the cells is within bounds because the loop above left every row with cols cells, and
  // because in_view is tested first.
  bool wide_tail = in_view && c.x < cols && cell::wide(lines[cy].cells[c.x]) == cell::SpacerTail;
  bool visible = t.mode(kModeCursorVisible), blinking = t.mode(kModeCursorBlink);
  int32_t style = t.cursor_style();
  if (in_view != cursor_in_viewport || cy != cursor_y || c.x != cursor_x ||
      visible != cursor_visible || blinking != cursor_blinking || style != cursor_style)
    dirty = std::max<int32_t>(dirty, GHOSTTY_RENDER_STATE_DIRTY_PARTIAL);
  // Outside the viewport the coordinates are stored as 0, so the flag has to be consulted before
  // they are used.
  cursor_in_viewport = in_view;
  cursor_x = in_view ? c.x : 0;
  cursor_y = cy;
  cursor_wide_tail = wide_tail;
  cursor_visible = visible;
  cursor_blinking = blinking;
  cursor_style = style;
}

extern "C" GhosttyResult ghostty_render_state_new(const GhosttyAllocator*,
                                                  GhosttyRenderState* out) {
  if (!out)
    return GHOSTTY_INVALID_VALUE;
  *out = new (std::nothrow) GhosttyRenderStateImpl();
  return *out ? GHOSTTY_SUCCESS : GHOSTTY_OUT_OF_MEMORY;
}

extern "C" void ghostty_render_state_free(GhosttyRenderState state) {
  delete state;
}

extern "C" GhosttyResult ghostty_render_state_update(GhosttyRenderState state,
                                                     GhosttyTerminal terminal) {
  if (!state || !terminal)
    return GHOSTTY_INVALID_VALUE;
  state->update(*term(terminal));
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult ghostty_render_state_get(GhosttyRenderState s, uint32_t data, void* out) {
  if (!s || !out)
    return GHOSTTY_INVALID_VALUE;
  auto put_bool = [&](bool v) {
    *static_cast<bool*>(out) = v;
    return GHOSTTY_SUCCESS;
  };
  auto put_u16 = [&](uint16_t v) {
    *static_cast<uint16_t*>(out) = v;
    return GHOSTTY_SUCCESS;
  };
  switch (data) {
  case GHOSTTY_RENDER_STATE_DATA_COLS:
    return put_u16(s->cols);
  case GHOSTTY_RENDER_STATE_DATA_ROWS:
    return put_u16(s->rows);
  case GHOSTTY_RENDER_STATE_DATA_DIRTY:
    *static_cast<int32_t*>(out) = s->dirty;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_RENDER_STATE_DATA_ROW_ITERATOR: {
    // The caller passes in an iterator it already made. It is attached to this state and rewound,
    // not created.
    auto it = *static_cast<GhosttyRenderStateRowIterator*>(out);
    if (!it)
      return GHOSTTY_INVALID_VALUE;
    it->state = s;
    it->index = -1;
    return GHOSTTY_SUCCESS;
  }
  case GHOSTTY_RENDER_STATE_DATA_CURSOR_VISUAL_STYLE:
    *static_cast<int32_t*>(out) = s->cursor_style;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_RENDER_STATE_DATA_CURSOR_VISIBLE:
    return put_bool(s->cursor_visible);
  case GHOSTTY_RENDER_STATE_DATA_CURSOR_BLINKING:
    return put_bool(s->cursor_blinking);
  case GHOSTTY_RENDER_STATE_DATA_CURSOR_PASSWORD_INPUT:
    // Echo state lives in the pty on the host; the engine cannot see it.
    return put_bool(false);
  case GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_HAS_VALUE:
    return put_bool(s->cursor_in_viewport);
  case GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_X:
    // An off-screen cursor has no position, and reporting the stored 0 would place it in a corner.
    if (!s->cursor_in_viewport)
      return GHOSTTY_NO_VALUE;
    return put_u16(s->cursor_x);
  case GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_Y:
    if (!s->cursor_in_viewport)
      return GHOSTTY_NO_VALUE;
    return put_u16(s->cursor_y);
  case GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_WIDE_TAIL:
    if (!s->cursor_in_viewport)
      return GHOSTTY_NO_VALUE;
    return put_bool(s->cursor_wide_tail);
  default:
    return GHOSTTY_INVALID_VALUE;
  }
}

extern "C" GhosttyResult ghostty_render_state_set(GhosttyRenderState s, uint32_t option,
                                                  const void* value) {
  if (!s || !value || option != GHOSTTY_RENDER_STATE_OPT_DIRTY)
    return GHOSTTY_INVALID_VALUE;
  int32_t v = *static_cast<const int32_t*>(value);
  // Rejects values outside the three levels, since later updates compare against this number.
  if (v < GHOSTTY_RENDER_STATE_DIRTY_FALSE || v > GHOSTTY_RENDER_STATE_DIRTY_FULL)
    return GHOSTTY_INVALID_VALUE;
  s->dirty = v;
  // Clearing the whole state clears its rows too. Setting partial or full leaves the row marks
  // untouched.
  if (v == GHOSTTY_RENDER_STATE_DIRTY_FALSE)
    for (auto& r : s->lines)
      r.dirty = false;
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult ghostty_render_state_colors_get(GhosttyRenderState s,
                                                         GhosttyRenderStateColors* out) {
  if (!s || !sized(out))
    return GHOSTTY_INVALID_VALUE;
  out->background = {s->bg.r, s->bg.g, s->bg.b};
  out->foreground = {s->fg.r, s->fg.g, s->fg.b};
  // Without a cursor colour of its own the cursor gets the foreground, after any reverse swap;
  // cursor_has_value tells the two cases apart.
  Rgb cur = s->cursor_color.value_or(s->fg);
  out->cursor = {cur.r, cur.g, cur.b};
  out->cursor_has_value = s->cursor_color.has_value();
  for (int i = 0; i < 256; ++i)
    out->palette[i] = {s->palette[i].r, s->palette[i].g, s->palette[i].b};
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult ghostty_render_state_row_iterator_new(const GhosttyAllocator*,
                                                               GhosttyRenderStateRowIterator* out) {
  if (!out)
    return GHOSTTY_INVALID_VALUE;
  *out = new (std::nothrow) GhosttyRenderStateRowIteratorImpl();
  return *out ? GHOSTTY_SUCCESS : GHOSTTY_OUT_OF_MEMORY;
}

extern "C" void ghostty_render_state_row_iterator_free(GhosttyRenderStateRowIterator it) {
  delete it;
}

extern "C" bool ghostty_render_state_row_iterator_next(GhosttyRenderStateRowIterator it) {
  if (!it || !it->state || it->index + 1 >= int(it->state->lines.size()))
    return false;
  ++it->index;
  return true;
}

namespace {
// Shared range check for the row functions. The pointer is for immediate use, as an update may
// replace the rows.
RenderRow* current_row(GhosttyRenderStateRowIterator it) {
  if (!it || !it->state || it->index < 0 || it->index >= int(it->state->lines.size()))
    return nullptr;
  return &it->state->lines[size_t(it->index)];
}
} // namespace

extern "C" GhosttyResult ghostty_render_state_row_get(GhosttyRenderStateRowIterator it,
                                                      uint32_t data, void* out) {
  RenderRow* r = current_row(it);
  if (!r || !out)
    return GHOSTTY_INVALID_VALUE;
  switch (data) {
  case GHOSTTY_RENDER_STATE_ROW_DATA_DIRTY:
    *static_cast<bool*>(out) = r->dirty;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_RENDER_STATE_ROW_DATA_RAW:
    *static_cast<GhosttyRow*>(out) = r->flags;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_RENDER_STATE_ROW_DATA_CELLS: {
    auto cells = *static_cast<GhosttyRenderStateRowCells*>(out);
    if (!cells)
      return GHOSTTY_INVALID_VALUE;
    // Attaches the caller's cell cursor to this row and puts it before the first cell. Stepping
    // the row iterator later does not move it, so it must be fetched again for the next row.
    cells->state = it->state;
    cells->row = it->index;
    cells->col = -1;
    return GHOSTTY_SUCCESS;
  }
  default:
    return GHOSTTY_INVALID_VALUE;
  }
}

extern "C" GhosttyResult ghostty_render_state_row_set(GhosttyRenderStateRowIterator it,
                                                      uint32_t option, const void* value) {
  RenderRow* r = current_row(it);
  if (!r || !value || option != GHOSTTY_RENDER_STATE_ROW_OPT_DIRTY)
    return GHOSTTY_INVALID_VALUE;
  // Affects this row alone. The mark on the whole state has to be lowered separately.
  r->dirty = *static_cast<const bool*>(value);
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyResult ghostty_render_state_row_cells_new(const GhosttyAllocator*,
                                                            GhosttyRenderStateRowCells* out) {
  if (!out)
    return GHOSTTY_INVALID_VALUE;
  *out = new (std::nothrow) GhosttyRenderStateRowCellsImpl();
  return *out ? GHOSTTY_SUCCESS : GHOSTTY_OUT_OF_MEMORY;
}

extern "C" void ghostty_render_state_row_cells_free(GhosttyRenderStateRowCells cells) {
  delete cells;
}

extern "C" bool ghostty_render_state_row_cells_next(GhosttyRenderStateRowCells cells) {
  if (!cells || !cells->state || cells->row < 0 || cells->row >= int(cells->state->lines.size()))
    return false;
  // The limit is the width of this row's cells, read at each step, so an update between steps
  // cannot push the column past the end.
  if (cells->col + 1 >= int(cells->state->lines[size_t(cells->row)].cells.size()))
    return false;
  ++cells->col;
  return true;
}

extern "C" GhosttyResult ghostty_render_state_row_cells_get(GhosttyRenderStateRowCells cells,
                                                            uint32_t data, void* out) {
  if (!cells || !cells->state || !out || cells->row < 0 ||
      cells->row >= int(cells->state->lines.size()))
    return GHOSTTY_INVALID_VALUE;
  const GhosttyRenderStateImpl& s = *cells->state;
  const RenderRow& r = s.lines[size_t(cells->row)];
  if (cells->col < 0 || cells->col >= int(r.cells.size()))
    return GHOSTTY_INVALID_VALUE;
  auto x = uint16_t(cells->col);
  Cell c = r.cells[x];
  switch (data) {
  case GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_RAW:
    *static_cast<GhosttyCell*>(out) = c;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_STYLE: {
    auto* st = static_cast<GhosttyStyle*>(out);
    if (!sized(st))
      return GHOSTTY_INVALID_VALUE;
    write_style(r.style(cell::style(c)), st);
    return GHOSTTY_SUCCESS;
  }
  case GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_LEN: {
    // Counts the base code point plus the extras: a letter with two combining marks gives 3, an
    // empty cell 0.
    const std::u32string* g = (c & cell::kGrapheme) ? r.grapheme(x) : nullptr;
    *static_cast<uint32_t*>(out) = cell::codepoint(c) == 0 ? 0 : uint32_t(1 + (g ? g->size() : 0));
    return GHOSTTY_SUCCESS;
  }
  case GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_BUF: {
    // No buffer size is passed, so the caller must first ask for the length and provide room for
    // that many 32-bit values. An empty cell writes nothing.
    auto* buf = static_cast<uint32_t*>(out);
    if (cell::codepoint(c) == 0)
      return GHOSTTY_SUCCESS;
    buf[0] = cell::codepoint(c);
    if (const std::u32string* g = (c & cell::kGrapheme) ? r.grapheme(x) : nullptr)
      for (size_t i = 0; i < g->size(); ++i)
        buf[i + 1] = uint32_t((*g)[i]);
    return GHOSTTY_SUCCESS;
  }
  case GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_BG_COLOR:
  case GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_FG_COLOR: {
    bool bg = data == GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_BG_COLOR;
    const Style& st = r.style(cell::style(c));
    const Color& col = bg ? st.bg : st.fg;
    // No colour of its own is reported as no value, which leaves the choice of default to the
    // caller.
    if (col.tag == Color::None)
      return GHOSTTY_NO_VALUE;
    Rgb v = s.resolve(col, !bg);
    *static_cast<GhosttyColorRgb*>(out) = {v.r, v.g, v.b};
    return GHOSTTY_SUCCESS;
  }
  case GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_SELECTED:
    *static_cast<bool*>(out) = r.sel_lo >= 0 && x >= r.sel_lo && x <= r.sel_hi;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_HAS_STYLING:
    *static_cast<bool*>(out) = cell::style(c) != 0;
    return GHOSTTY_SUCCESS;
  default:
    return GHOSTTY_INVALID_VALUE;
  }
}
