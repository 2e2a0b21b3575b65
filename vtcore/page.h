// The screen's storage: packed cells, interned styles, pages of rows, and the grid that keeps
// the active area and the byte-limited scrollback.
//
// A cell is one 64-bit word: its first code point, its style id, its width and a few flags.
// Styles live once per page in a table and cells refer to them by id; extra code points of a
// grapheme cluster and hyperlinks live in side tables of the page, flagged on the cell and its
// row. Rows are addressed by an absolute row number that stays with the content while it
// scrolls into the scrollback, so references to cells survive output that scrolls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vtcore/cell_map.h"

namespace vtcore {

using Cell = uint64_t;

namespace cell {
inline constexpr uint64_t kCodepointMask = 0x1FFFFF;
inline constexpr int kStyleShift = 21;
inline constexpr int kWideShift = 37;
inline constexpr uint64_t kGrapheme = 1ull << 39;
inline constexpr uint64_t kHyperlink = 1ull << 40;
inline constexpr uint64_t kProtected = 1ull << 41;

enum Wide : uint8_t { Narrow = 0, Wide2 = 1, SpacerTail = 2, SpacerHead = 3 };

inline uint32_t codepoint(Cell c) {
  return uint32_t(c & kCodepointMask);
}
inline uint16_t style(Cell c) {
  return uint16_t(c >> kStyleShift);
}
inline uint8_t wide(Cell c) {
  return uint8_t((c >> kWideShift) & 3);
}
inline Cell make(uint32_t cp, uint16_t style_id, uint8_t w = Narrow) {
  return Cell(cp) | Cell(style_id) << kStyleShift | Cell(w) << kWideShift;
}
inline Cell with_style(Cell c, uint16_t id) {
  return (c & ~(Cell(0xFFFF) << kStyleShift)) | Cell(id) << kStyleShift;
}
inline bool blank(Cell c) {
  return codepoint(c) == 0;
}
} // namespace cell
static_assert(sizeof(Cell) == 8);

namespace row {
inline constexpr uint32_t kWrap = 1;             // continues on the next row
inline constexpr uint32_t kWrapContinuation = 2; // continues the previous row
inline constexpr uint32_t kGrapheme = 4;
inline constexpr uint32_t kHyperlink = 8;
inline constexpr uint32_t kStyled = 16;
} // namespace row

struct Color {
  enum Tag : uint8_t { None = 0, Palette = 1, Rgb = 2 };
  uint8_t tag = None;
  uint8_t r = 0, g = 0, b = 0; // r is the palette index for Palette
  static Color palette(uint8_t i) { return {Palette, i, 0, 0}; }
  static Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {Rgb, r, g, b}; }
  bool operator==(const Color&) const = default;
};

struct Style {
  enum Flag : uint8_t {
    Bold = 1,
    Italic = 2,
    Faint = 4,
    Blink = 8,
    Inverse = 16,
    Invisible = 32,
    Strikethrough = 64,
    Overline = 128,
  };
  Color fg, bg, underline_color;
  uint8_t flags = 0;
  uint8_t underline = 0;
  uint16_t reserved = 0;
  bool operator==(const Style&) const = default;
  bool is_default() const { return *this == Style{}; }
};
static_assert(sizeof(Style) == 16);

struct StyleHash {
  size_t operator()(const Style& s) const noexcept;
};

// Styles of one page, interned; id 0 is the default style.
class StyleTable {
public:
  static constexpr size_t kMaxIds = 0xFFFF;
  StyleTable() { styles_.emplace_back(); }
  // 0 for the default style; kMaxIds when the table is full.
  uint16_t intern(const Style& s);
  const Style& get(uint16_t id) const { return id < styles_.size() ? styles_[id] : styles_[0]; }
  size_t size() const { return styles_.size(); }
  size_t bytes() const { return styles_.size() * (sizeof(Style) * 3); }
  void clear();

private:
  void rehash(size_t slots);
  std::vector<Style> styles_;
  std::vector<uint16_t> slots_; // open addressing over ids; 0 is empty
};

struct RowMeta {
  uint32_t flags = 0;
  uint32_t slot = 0; // physical row of the page's cell array
  uint64_t gen = 0;  // changes with every change of the row's content
};

// Rows of cells that share one style table and side tables.
class Page {
public:
  // The most cells one page holds (128 MiB of them): a larger one throws std::bad_alloc without
  // trying. Asked for tens of gigabytes at once, the system may grant the allocation lazily and
  // fail only while the cells are cleared, ending the process instead of the call.
  static constexpr size_t kMaxCells = size_t(1) << 24;

  Page(uint16_t cols, uint32_t capacity);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // The cell storage of every page of this thread: what is held now and the most held at once
  // since the last `reset_peak`. Nearly all of the engine's memory is here, so this is where a
  // limit on it shows.
  struct Memory {
    size_t held = 0;
    size_t peak = 0;
    void reset_peak() { peak = held; }
  };
  static Memory& memory();

  uint16_t cols() const { return cols_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t size() const { return uint32_t(rows_.size()); }

  Cell* cells(uint32_t y) { return &cells_[size_t(rows_[y].slot) * cols_]; }
  const Cell* cells(uint32_t y) const { return &cells_[size_t(rows_[y].slot) * cols_]; }
  RowMeta& meta(uint32_t y) { return rows_[y]; }
  const RowMeta& meta(uint32_t y) const { return rows_[y]; }
  std::vector<RowMeta>& rows() { return rows_; }

  StyleTable& styles() { return styles_; }
  const StyleTable& styles() const { return styles_; }

  // Extra code points of the cluster in cell (y, x), after the first; valid until the page
  // changes.
  std::optional<std::u32string_view> grapheme(uint32_t y, uint16_t x) const;
  void set_grapheme(uint32_t y, uint16_t x, std::u32string_view extra);
  void append_grapheme(uint32_t y, uint16_t x, uint32_t cp);
  const std::string* hyperlink(uint32_t y, uint16_t x) const;
  void set_hyperlink(uint32_t y, uint16_t x, uint32_t uri_id);
  uint32_t intern_uri(const std::string& uri);

  // Drops the side-table entries of columns [x0, x1) of row y.
  void clear_extras(uint32_t y, uint16_t x0, uint16_t x1);
  // Blanks columns [x0, x1) of row y with `fill`.
  void fill(uint32_t y, uint16_t x0, uint16_t x1, Cell fill);

  // Empties the page for reuse.
  void reset();
  // Appends a row (history pages), blanked unless the caller writes it whole; false when full.
  bool push_row(bool blank = true);
  // Copies row `sy` of `src` into row `dy` of this page, re-interning styles and side tables.
  // Returns false when this page's style table is full.
  bool copy_row(uint32_t dy, const Page& src, uint32_t sy, uint16_t count);
  // Moves cells [sx, sx+n) of row sy to dx of row dy within this page, side tables included.
  void move_cells(uint32_t dy, uint16_t dx, uint32_t sy, uint16_t sx, uint16_t n);

  // Rebuilds the style and link tables from the cells in use.
  void compact();
  // More styles than cells can use: compacting pays for itself.
  bool style_table_crowded() const { return styles_.size() > 4096 + size_t(capacity_) * cols_; }

  size_t bytes() const;

private:
  uint32_t key(uint32_t y, uint16_t x) const { return rows_[y].slot * uint32_t(cols_) + x; }

  uint16_t cols_;
  uint32_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  std::vector<RowMeta> rows_;
  StyleTable styles_;
  uint32_t store_grapheme(std::u32string_view extra);
  // Cell key -> (offset << 7 | length) of its extra code points in grapheme_data_.
  CellMap graphemes_;
  std::vector<char32_t> grapheme_data_;
  size_t grapheme_live_ = 0;
  CellMap links_; // cell key -> uri id
  std::vector<std::string> uris_;
  std::unordered_map<std::string, uint32_t> uri_ids_;
};

// Where a row lives.
struct RowRef {
  Page* page = nullptr;
  uint32_t y = 0;
  explicit operator bool() const { return page != nullptr; }
  Cell* cells() const { return page->cells(y); }
  RowMeta& meta() const { return page->meta(y); }
};

// The active area (a page of exactly `rows` rows, reordered by slot) and the scrollback.
class Grid {
public:
  Grid(uint16_t cols, uint16_t rows, uint64_t max_scrollback_bytes, uint64_t* gen_counter);

  uint16_t cols() const { return cols_; }
  uint16_t rows() const { return rows_; }
  Page& active() { return *active_; }
  const Page& active() const { return *active_; }

  Cell* cells(uint16_t y) { return active_->cells(y); }
  RowMeta& meta(uint16_t y) { return active_->meta(y); }
  void touch(uint16_t y) { active_->meta(y).gen = ++*gen_; }

  // Absolute row numbers: the oldest kept row is first_abs(); the active area starts at
  // active_abs(). They only grow.
  uint64_t first_abs() const { return evicted_; }
  uint64_t active_abs() const { return evicted_ + history_rows_; }
  uint64_t end_abs() const { return active_abs() + rows_; }
  size_t history_rows() const { return history_rows_; }
  RowRef row_at(uint64_t abs);
  const RowRef row_at(uint64_t abs) const { return const_cast<Grid*>(this)->row_at(abs); }

  // What happens to rows that scroll off the top of the screen.
  enum class Off {
    Keep,    // into the scrollback
    Drop,    // gone, but the rows that stay keep their absolute numbers
    InPlace, // gone; the region's rows simply move (a region inside the screen)
  };
  // Scrolls rows [top, bottom] up by n; new rows are filled with `fill`.
  void scroll_up(uint16_t top, uint16_t bottom, uint16_t n, Cell fill, Off off);
  void scroll_down(uint16_t top, uint16_t bottom, uint16_t n, Cell fill);
  void clear_row(uint16_t y, Cell fill);

  uint64_t max_scrollback() const { return max_bytes_; }
  size_t history_bytes() const { return history_bytes_; }
  void clear_history();

  // Resizes; with `reflow`, soft-wrapped lines are re-wrapped to the new width. `track` holds
  // positions (absolute row, column) moved along with their content; the cursor is the first.
  // `active` is the new active page, `cols` by `rows`, made by the caller before anything
  // changes, so that a size too large for memory leaves the grid as it was.
  struct Pos {
    uint64_t abs;
    uint16_t x;
  };
  void resize(uint16_t cols, uint16_t rows, bool reflow, std::vector<Pos>& track,
              std::unique_ptr<Page> active);

  // Compacts the active page's style table when it has grown with unused styles; true when
  // style ids changed.
  bool maybe_compact();

  // The pieces of a resize, public for the helpers of page.cpp.
  struct RichCell;
  struct Extras;
  struct NewRow;

private:
  void grow(uint16_t cols, uint16_t rows, const std::vector<NewRow>& out, size_t active_start,
            const Extras& extras, std::unique_ptr<Page> active);
  void fill_history(const std::vector<NewRow>& out, size_t count, const Extras& extras);
  void write_row(Page& p, uint32_t y, const NewRow& nr, const Extras& extras);
  void push_history(uint16_t y);
  void rotate_rows(uint16_t top, uint16_t bottom, uint16_t n, bool up);
  void evict();
  Page& tail_page();
  uint32_t page_capacity() const;

  uint16_t cols_, rows_;
  uint64_t max_bytes_;
  uint64_t* gen_;
  std::unique_ptr<Page> active_;
  std::deque<std::unique_ptr<Page>> history_;
  std::deque<uint64_t> history_first_; // absolute number of each page's first row
  std::unique_ptr<Page> spare_;        // a recycled page, to avoid allocation churn
  size_t history_rows_ = 0;
  size_t history_bytes_ = 0;
  uint64_t evicted_ = 0;
};

} // namespace vtcore
