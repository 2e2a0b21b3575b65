#include "vtcore/page.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vtcore {

size_t StyleHash::operator()(const Style& s) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, &s, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&s) + 8, 8);
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x7F4A7C159E3779B9ull + (a << 6) + (a >> 2));
  return size_t(h ^ (h >> 29));
}

uint16_t StyleTable::intern(const Style& s) {
  if (s.is_default())
    return 0;
  if (slots_.empty())
    rehash(64);
  size_t mask = slots_.size() - 1;
  for (size_t i = StyleHash{}(s)&mask;; i = (i + 1) & mask) {
    uint16_t id = slots_[i];
    if (id == 0) {
      if (styles_.size() >= kMaxIds)
        return kMaxIds;
      id = uint16_t(styles_.size());
      styles_.push_back(s);
      slots_[i] = id;
      if (styles_.size() * 2 > slots_.size())
        rehash(slots_.size() * 2);
      return id;
    }
    if (styles_[id] == s)
      return id;
  }
}

void StyleTable::rehash(size_t n) {
  slots_.assign(n, 0);
  size_t mask = n - 1;
  for (size_t id = 1; id < styles_.size(); ++id) {
    size_t i = StyleHash{}(styles_[id]) & mask;
    while (slots_[i] != 0)
      i = (i + 1) & mask;
    slots_[i] = uint16_t(id);
  }
}

void StyleTable::clear() {
  styles_.resize(1);
  slots_.clear();
}

namespace {

size_t page_cells(uint16_t cols, uint32_t capacity) {
  const size_t n = size_t(cols) * capacity;
  if (n > Page::kMaxCells)
    throw std::bad_alloc();
  return n;
}

} // namespace

Page::Page(uint16_t cols, uint32_t capacity)
    : cols_(cols), capacity_(capacity), cells_(new Cell[page_cells(cols, capacity)]()) {
  rows_.reserve(capacity);
  Memory& m = memory();
  m.held += size_t(cols) * capacity * sizeof(Cell);
  m.peak = std::max(m.peak, m.held);
}

Page::~Page() {
  memory().held -= size_t(cols_) * capacity_ * sizeof(Cell);
}

Page::Memory& Page::memory() {
  thread_local Memory m;
  return m;
}

void Page::reset() {
  rows_.clear();
  styles_.clear();
  graphemes_.clear();
  grapheme_data_.clear();
  grapheme_live_ = 0;
  links_.clear();
  uris_.clear();
  uri_ids_.clear();
}

std::optional<std::u32string_view> Page::grapheme(uint32_t y, uint16_t x) const {
  auto v = graphemes_.find(key(y, x));
  if (!v)
    return std::nullopt;
  return std::u32string_view(grapheme_data_.data() + (*v >> 7), *v & 127);
}

uint32_t Page::store_grapheme(std::u32string_view extra) {
  // Replaced clusters leave garbage behind; rebuild the arena when it is mostly garbage.
  if (grapheme_data_.size() > 4096 && grapheme_data_.size() > 4 * grapheme_live_) {
    std::vector<char32_t> fresh;
    fresh.reserve(grapheme_live_ * 2);
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    graphemes_.for_each([&](uint32_t k, uint32_t v) { entries.emplace_back(k, v); });
    for (auto& [k, v] : entries) {
      uint32_t off = uint32_t(fresh.size());
      fresh.insert(fresh.end(), grapheme_data_.begin() + (v >> 7),
                   grapheme_data_.begin() + (v >> 7) + (v & 127));
      graphemes_.set(k, off << 7 | (v & 127));
    }
    grapheme_data_.swap(fresh);
  }
  auto off = uint32_t(grapheme_data_.size());
  grapheme_data_.insert(grapheme_data_.end(), extra.begin(), extra.end());
  grapheme_live_ += extra.size();
  return off << 7 | uint32_t(extra.size());
}

void Page::set_grapheme(uint32_t y, uint16_t x, std::u32string_view extra) {
  Cell& c = cells(y)[x];
  uint32_t k = key(y, x);
  if (auto old = graphemes_.find(k))
    grapheme_live_ -= *old & 127;
  if (extra.empty()) {
    graphemes_.erase(k);
    c &= ~cell::kGrapheme;
    return;
  }
  extra = extra.substr(0, 64);
  graphemes_.set(k, store_grapheme(extra));
  c |= cell::kGrapheme;
  rows_[y].flags |= row::kGrapheme;
}

void Page::append_grapheme(uint32_t y, uint16_t x, uint32_t cp) {
  uint32_t k = key(y, x);
  auto old = graphemes_.find(k);
  uint32_t len = old ? *old & 127 : 0;
  // A cluster is capped so that one cell cannot grow without bound.
  if (len < 64) {
    uint32_t off = old ? *old >> 7 : 0;
    if (old && off + len == grapheme_data_.size()) {
      grapheme_data_.push_back(char32_t(cp));
      ++grapheme_live_;
      graphemes_.set(k, off << 7 | (len + 1));
    } else {
      std::u32string g = old ? std::u32string(grapheme_data_.data() + off, len) : std::u32string();
      g.push_back(char32_t(cp));
      if (old)
        grapheme_live_ -= len;
      graphemes_.set(k, store_grapheme(g));
    }
  }
  cells(y)[x] |= cell::kGrapheme;
  rows_[y].flags |= row::kGrapheme;
}

const std::string* Page::hyperlink(uint32_t y, uint16_t x) const {
  auto id = links_.find(key(y, x));
  return id ? &uris_[*id] : nullptr;
}

void Page::set_hyperlink(uint32_t y, uint16_t x, uint32_t uri_id) {
  links_.set(key(y, x), uri_id);
  cells(y)[x] |= cell::kHyperlink;
  rows_[y].flags |= row::kHyperlink;
}

uint32_t Page::intern_uri(const std::string& uri) {
  auto it = uri_ids_.find(uri);
  if (it != uri_ids_.end())
    return it->second;
  auto id = uint32_t(uris_.size());
  uris_.push_back(uri);
  uri_ids_.emplace(uri, id);
  return id;
}

void Page::clear_extras(uint32_t y, uint16_t x0, uint16_t x1) {
  uint32_t f = rows_[y].flags;
  if (!(f & (row::kGrapheme | row::kHyperlink)))
    return;
  Cell* c = cells(y);
  for (uint16_t x = x0; x < x1; ++x) {
    if (c[x] & cell::kGrapheme) {
      if (auto v = graphemes_.find(key(y, x)))
        grapheme_live_ -= *v & 127;
      graphemes_.erase(key(y, x));
    }
    if (c[x] & cell::kHyperlink)
      links_.erase(key(y, x));
  }
}

void Page::fill(uint32_t y, uint16_t x0, uint16_t x1, Cell fill) {
  if (x1 <= x0)
    return;
  clear_extras(y, x0, x1);
  Cell* c = cells(y);
  std::fill(c + x0, c + x1, fill);
  if (x0 == 0 && x1 == cols_)
    rows_[y].flags &= ~(row::kGrapheme | row::kHyperlink | row::kStyled);
  if (cell::style(fill))
    rows_[y].flags |= row::kStyled;
}

bool Page::push_row(bool blank) {
  if (rows_.size() >= capacity_)
    return false;
  auto slot = uint32_t(rows_.size());
  rows_.push_back({0, slot, 0});
  if (blank)
    std::fill_n(&cells_[size_t(slot) * cols_], cols_, Cell(0));
  return true;
}

bool Page::copy_row(uint32_t dy, const Page& src, uint32_t sy, uint16_t count) {
  count = std::min<uint16_t>(count, std::min(cols_, src.cols_));
  const RowMeta& sm = src.meta(sy);
  if ((sm.flags & row::kStyled) && styles_.size() + count > StyleTable::kMaxIds)
    return false;
  Cell* d = cells(dy);
  const Cell* s = src.cells(sy);
  RowMeta& dm = rows_[dy];
  dm.flags = sm.flags & (row::kWrap | row::kWrapContinuation | row::kStyled);
  dm.gen = sm.gen;
  if (!(sm.flags & row::kStyled)) {
    std::memcpy(d, s, count * sizeof(Cell));
  } else {
    uint16_t last_src = 0, last_dst = 0;
    for (uint16_t x = 0; x < count; ++x) {
      uint16_t id = cell::style(s[x]);
      if (id != 0 && id != last_src) {
        last_src = id;
        last_dst = styles_.intern(src.styles_.get(id));
      }
      d[x] = id == 0 ? s[x] : cell::with_style(s[x], last_dst);
    }
  }
  if (count < cols_)
    std::fill(d + count, d + cols_, Cell(0));
  for (uint16_t x = 0; x < count; ++x)
    d[x] &= ~(cell::kGrapheme | cell::kHyperlink);
  if (sm.flags & (row::kGrapheme | row::kHyperlink)) {
    for (uint16_t x = 0; x < count; ++x) {
      if (s[x] & cell::kGrapheme)
        if (auto g = src.grapheme(sy, x))
          set_grapheme(dy, x, *g);
      if (s[x] & cell::kHyperlink)
        if (auto* u = src.hyperlink(sy, x))
          set_hyperlink(dy, x, intern_uri(*u));
    }
  }
  return true;
}

void Page::move_cells(uint32_t dy, uint16_t dx, uint32_t sy, uint16_t sx, uint16_t n) {
  if (n == 0)
    return;
  bool extras = (rows_[sy].flags | rows_[dy].flags) & (row::kGrapheme | row::kHyperlink);
  // Side-table values move with their cells: (offset, value) taken out, then put back.
  std::vector<std::pair<uint16_t, uint32_t>> gs, ls;
  if (extras) {
    Cell* s = cells(sy);
    for (uint16_t i = 0; i < n; ++i) {
      uint32_t k = key(sy, uint16_t(sx + i));
      if (s[sx + i] & cell::kGrapheme)
        if (auto v = graphemes_.find(k)) {
          gs.emplace_back(i, *v);
          graphemes_.erase(k);
        }
      if (s[sx + i] & cell::kHyperlink)
        if (auto v = links_.find(k)) {
          ls.emplace_back(i, *v);
          links_.erase(k);
        }
    }
    // What was at the destination is overwritten.
    Cell* d = cells(dy);
    for (uint16_t i = 0; i < n; ++i) {
      uint16_t x = uint16_t(dx + i);
      if (sy == dy && x >= sx && x < sx + n)
        continue;
      if (d[x] & cell::kGrapheme) {
        if (auto v = graphemes_.find(key(dy, x)))
          grapheme_live_ -= *v & 127;
        graphemes_.erase(key(dy, x));
      }
      if (d[x] & cell::kHyperlink)
        links_.erase(key(dy, x));
    }
  }
  std::memmove(cells(dy) + dx, cells(sy) + sx, n * sizeof(Cell));
  for (auto& [i, v] : gs) {
    graphemes_.set(key(dy, uint16_t(dx + i)), v);
    rows_[dy].flags |= row::kGrapheme;
  }
  for (auto& [i, v] : ls) {
    links_.set(key(dy, uint16_t(dx + i)), v);
    rows_[dy].flags |= row::kHyperlink;
  }
  if (rows_[sy].flags & row::kStyled)
    rows_[dy].flags |= row::kStyled;
}

void Page::compact() {
  StyleTable fresh;
  std::unordered_map<uint16_t, uint16_t> remap;
  for (uint32_t y = 0; y < size(); ++y) {
    Cell* c = cells(y);
    if (!(rows_[y].flags & row::kStyled))
      continue;
    for (uint16_t x = 0; x < cols_; ++x) {
      uint16_t id = cell::style(c[x]);
      if (id == 0)
        continue;
      auto [it, added] = remap.try_emplace(id, 0);
      if (added)
        it->second = fresh.intern(styles_.get(id));
      c[x] = cell::with_style(c[x], it->second);
    }
  }
  styles_ = std::move(fresh);
  std::vector<std::string> uris;
  std::unordered_map<std::string, uint32_t> uri_ids;
  std::unordered_map<uint32_t, uint32_t> uri_remap;
  std::vector<std::pair<uint32_t, uint32_t>> links;
  links_.for_each([&](uint32_t k, uint32_t id) { links.emplace_back(k, id); });
  for (auto& [k, id] : links) {
    auto [it, added] = uri_remap.try_emplace(id, 0);
    if (added) {
      it->second = uint32_t(uris.size());
      uri_ids.emplace(uris_[id], it->second);
      uris.push_back(uris_[id]);
    }
    links_.set(k, it->second);
  }
  uris_ = std::move(uris);
  uri_ids_ = std::move(uri_ids);
}

size_t Page::bytes() const {
  size_t b = sizeof(Page) + size_t(capacity_) * cols_ * sizeof(Cell) +
             rows_.capacity() * sizeof(RowMeta) + styles_.bytes();
  b += graphemes_.bytes() + grapheme_data_.capacity() * sizeof(char32_t) + links_.bytes();
  for (auto& u : uris_)
    b += u.size() * 2 + 64;
  return b;
}

// ---- Grid ----------------------------------------------------------------------------------

namespace {
constexpr uint32_t kPageCells = 16384;
} // namespace

Grid::Grid(uint16_t cols, uint16_t rows, uint64_t max_scrollback_bytes, uint64_t* gen_counter)
    : cols_(cols), rows_(rows), max_bytes_(max_scrollback_bytes), gen_(gen_counter),
      active_(std::make_unique<Page>(cols, rows)) {
  for (uint16_t y = 0; y < rows; ++y) {
    active_->push_row();
    touch(y);
  }
}

uint32_t Grid::page_capacity() const {
  uint32_t rows = std::max<uint32_t>(1, kPageCells / cols_);
  uint64_t row_bytes = uint64_t(cols_) * sizeof(Cell) + sizeof(RowMeta);
  // Several pages fit under the limit, so that eviction stays fine-grained.
  uint64_t by_limit = max_bytes_ / 4 / row_bytes;
  return uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(rows, by_limit)));
}

RowRef Grid::row_at(uint64_t abs) {
  if (abs < evicted_ || abs >= end_abs())
    return {};
  if (abs >= active_abs())
    return {active_.get(), uint32_t(abs - active_abs())};
  auto it = std::upper_bound(history_first_.begin(), history_first_.end(), abs);
  size_t i = size_t(it - history_first_.begin()) - 1;
  return {history_[i].get(), uint32_t(abs - history_first_[i])};
}

Page& Grid::tail_page() {
  uint32_t cap = page_capacity();
  if (history_.empty() || history_.back()->size() >= history_.back()->capacity() ||
      history_.back()->cols() != cols_) {
    std::unique_ptr<Page> page;
    if (spare_ && spare_->cols() == cols_ && spare_->capacity() == cap) {
      page = std::move(spare_);
      page->reset();
    } else {
      page = std::make_unique<Page>(cols_, cap);
    }
    history_first_.push_back(active_abs());
    history_bytes_ += page->bytes();
    history_.push_back(std::move(page));
  }
  return *history_.back();
}

void Grid::push_history(uint16_t y) {
  if (max_bytes_ == 0) {
    ++evicted_;
    return;
  }
  Page* tail = &tail_page();
  history_bytes_ -= tail->bytes();
  tail->push_row(false); // copy_row writes every cell
  if (!tail->copy_row(tail->size() - 1, *active_, y, cols_)) {
    // Style table full: this row starts a new page.
    tail->rows().pop_back();
    history_bytes_ += tail->bytes();
    std::unique_ptr<Page> page = std::make_unique<Page>(cols_, page_capacity());
    history_first_.push_back(active_abs());
    history_bytes_ += page->bytes();
    history_.push_back(std::move(page));
    tail = history_.back().get();
    history_bytes_ -= tail->bytes();
    tail->push_row();
    tail->copy_row(tail->size() - 1, *active_, y, cols_);
  }
  history_bytes_ += tail->bytes();
  ++history_rows_;
  evict();
}

void Grid::evict() {
  while (history_bytes_ > max_bytes_ && !history_.empty()) {
    auto& front = history_.front();
    evicted_ += front->size();
    history_rows_ -= front->size();
    history_bytes_ -= front->bytes();
    if (!spare_)
      spare_ = std::move(front);
    history_.pop_front();
    history_first_.pop_front();
  }
}

void Grid::clear_history() {
  evicted_ += history_rows_;
  history_rows_ = 0;
  history_bytes_ = 0;
  history_.clear();
  history_first_.clear();
}

void Grid::clear_row(uint16_t y, Cell fill) {
  active_->fill(y, 0, cols_, fill);
  active_->meta(y).flags &= row::kStyled;
  touch(y);
}

void Grid::scroll_up(uint16_t top, uint16_t bottom, uint16_t n, Cell fill, Off off) {
  if (top > bottom || bottom >= rows_)
    return;
  n = std::min<uint16_t>(n, bottom - top + 1);
  if (n == 0)
    return;
  if (top == 0 && off != Off::InPlace) {
    for (uint16_t i = 0; i < n; ++i) {
      if (off == Off::Keep)
        push_history(i);
      else
        ++evicted_;
    }
  }
  // Rows that only move keep their generation: the render state sees the move by position.
  rotate_rows(top, bottom, n, true);
  for (uint16_t y = bottom + 1 - n; y <= bottom; ++y)
    clear_row(y, fill);
}

// Rotates the row order of [top, bottom] by n, up or down; row headers are small, so this is
// two block copies rather than std::rotate's element-wise cycles.
void Grid::rotate_rows(uint16_t top, uint16_t bottom, uint16_t n, bool up) {
  RowMeta* rows = active_->rows().data() + top;
  size_t len = size_t(bottom - top + 1);
  RowMeta tmp[64];
  std::vector<RowMeta> big;
  RowMeta* t = n <= 64 ? tmp : (big.resize(n), big.data());
  if (up) {
    std::memcpy(t, rows, n * sizeof(RowMeta));
    std::memmove(rows, rows + n, (len - n) * sizeof(RowMeta));
    std::memcpy(rows + len - n, t, n * sizeof(RowMeta));
  } else {
    std::memcpy(t, rows + len - n, n * sizeof(RowMeta));
    std::memmove(rows + n, rows, (len - n) * sizeof(RowMeta));
    std::memcpy(rows, t, n * sizeof(RowMeta));
  }
}

void Grid::scroll_down(uint16_t top, uint16_t bottom, uint16_t n, Cell fill) {
  if (top > bottom || bottom >= rows_)
    return;
  n = std::min<uint16_t>(n, bottom - top + 1);
  if (n == 0)
    return;
  rotate_rows(top, bottom, n, false);
  for (uint16_t y = top; y < top + n; ++y)
    clear_row(y, fill);
}

bool Grid::maybe_compact() {
  if (!active_->style_table_crowded())
    return false;
  active_->compact();
  return true;
}

// ---- Resize -------------------------------------------------------------------------------

// A cell lifted out of its page while the grid is laid out anew.
struct Grid::RichCell {
  Cell cell = 0;
  Style style;
  uint32_t grapheme = 0; // 1-based index into Extras::graphemes
  uint32_t link = 0;     // 1-based index into Extras::links
};

struct Grid::Extras {
  std::vector<std::u32string> graphemes;
  std::vector<std::string> links;
};

struct Grid::NewRow {
  std::vector<RichCell> cells;
  uint32_t flags = 0;
};

namespace {

// One logical line of the old grid (one row when rows are not re-wrapped).
struct Line {
  std::vector<Grid::RichCell> cells;
  uint64_t first_abs = 0;
  std::vector<uint32_t> row_offsets; // where each old row of the line starts in `cells`
  uint32_t flags = 0;                // kept wrap flags when rows are not re-wrapped
};

// A tracked position in the old lines (line, offset) and in the new rows (row, column).
using LinePos = std::pair<size_t, size_t>;
using RowPos = std::pair<size_t, uint16_t>;

// Lifts every row of [first, end) out of its pages: as logical lines when re-wrapping, one line
// per row (cut to the new width) otherwise.
std::vector<Line> lift_lines(const Grid& g, uint64_t first, uint64_t end, uint16_t cols,
                             bool rewrap, Grid::Extras& extras) {
  std::vector<Line> lines;
  for (uint64_t abs = first; abs < end; ++abs) {
    const RowRef r = g.row_at(abs);
    const Page& p = *r.page;
    uint32_t flags = r.meta().flags;
    if (!(rewrap && !lines.empty() && (flags & row::kWrapContinuation))) {
      lines.emplace_back();
      lines.back().first_abs = abs;
      lines.back().flags = rewrap ? 0 : flags & (row::kWrap | row::kWrapContinuation);
    }
    Line& line = lines.back();
    line.row_offsets.push_back(uint32_t(line.cells.size()));
    const Cell* c = p.cells(r.y);
    uint16_t n = std::min(p.cols(), rewrap ? p.cols() : cols);
    if (rewrap) {
      // A wrapped row keeps its full width (less a spacer head); the last row of a line
      // drops its trailing blanks so that they do not spill into new rows.
      if (flags & row::kWrap) {
        if (n > 0 && cell::wide(c[n - 1]) == cell::SpacerHead)
          --n;
      } else {
        while (n > 0 && c[n - 1] == 0)
          --n;
      }
    }
    for (uint16_t x = 0; x < n; ++x) {
      Grid::RichCell rc{c[x] & ~(cell::kGrapheme | cell::kHyperlink),
                        p.styles().get(cell::style(c[x])), 0, 0};
      if (c[x] & cell::kGrapheme)
        if (auto gr = p.grapheme(r.y, x)) {
          extras.graphemes.emplace_back(*gr);
          rc.grapheme = uint32_t(extras.graphemes.size());
        }
      if (c[x] & cell::kHyperlink)
        if (auto* u = p.hyperlink(r.y, x)) {
          extras.links.push_back(*u);
          rc.link = uint32_t(extras.links.size());
        }
      line.cells.push_back(rc);
    }
  }
  return lines;
}

// Cursor tracking, before: each tracked position as (line, offset within the line).
std::vector<LinePos> locate(const std::vector<Grid::Pos>& track, const std::vector<Line>& lines,
                            uint64_t first, uint64_t end) {
  std::vector<LinePos> at_line(track.size());
  for (size_t t = 0; t < track.size(); ++t) {
    uint64_t abs = std::clamp<uint64_t>(track[t].abs, first, end - 1);
    auto it = std::upper_bound(lines.begin(), lines.end(), abs,
                               [](uint64_t a, const Line& l) { return a < l.first_abs; });
    size_t li = size_t(it - lines.begin()) - 1;
    size_t r = std::min<size_t>(abs - lines[li].first_abs, lines[li].row_offsets.size() - 1);
    at_line[t] = {li, lines[li].row_offsets[r] + track[t].x};
  }
  return at_line;
}

// Reflow: lays the lines out at the new width (re-wrapping them, or cutting each row), and
// finds where each tracked position lands.
std::vector<Grid::NewRow> lay_out(std::vector<Line>& lines, uint16_t cols, bool rewrap,
                                  const std::vector<LinePos>& at_line,
                                  std::vector<RowPos>& new_pos) {
  using RichCell = Grid::RichCell;
  std::vector<Grid::NewRow> out;
  new_pos.assign(at_line.size(), {});
  for (size_t li = 0; li < lines.size(); ++li) {
    Line& line = lines[li];
    out.emplace_back();
    out.back().flags = line.flags;
    const size_t n = line.cells.size();
    std::vector<RowPos> where(n + 1);
    for (size_t i = 0; i < n; ++i) {
      RichCell& rc = line.cells[i];
      uint8_t w = cell::wide(rc.cell);
      Grid::NewRow* cur = &out.back();
      if (w == cell::SpacerHead) {
        where[i] = {out.size() - 1, uint16_t(cur->cells.size())};
        continue;
      }
      if (w == cell::SpacerTail) {
        where[i] = {out.size() - 1, uint16_t(cur->cells.empty() ? 0 : cur->cells.size() - 1)};
        if (!cur->cells.empty() && cell::wide(cur->cells.back().cell) == cell::Wide2)
          cur->cells.push_back(rc);
        continue;
      }
      size_t need = w == cell::Wide2 ? 2 : 1;
      if (cur->cells.size() + need > cols) {
        if (!rewrap) {
          where[i] = {out.size() - 1, uint16_t(cols - 1)};
          continue;
        }
        if (need == 2 && cur->cells.size() < cols)
          cur->cells.push_back(RichCell{cell::make(0, 0, cell::SpacerHead), {}, 0, 0});
        cur->flags |= row::kWrap;
        out.emplace_back();
        out.back().flags |= row::kWrapContinuation;
        cur = &out.back();
      }
      where[i] = {out.size() - 1, uint16_t(cur->cells.size())};
      cur->cells.push_back(rc);
    }
    where[n] = {out.size() - 1, uint16_t(out.back().cells.size())};
    for (size_t t = 0; t < at_line.size(); ++t) {
      if (at_line[t].first != li)
        continue;
      size_t off = at_line[t].second;
      if (off < n) {
        new_pos[t] = where[off];
        continue;
      }
      // Past the content: count on from its end, wrapping at the new width.
      size_t row = where[n].first, col = where[n].second + (off - n);
      if (rewrap) {
        row += col / cols;
        col %= cols;
        while (out.size() <= row) {
          out.back().flags |= row::kWrap;
          out.emplace_back();
          out.back().flags |= row::kWrapContinuation;
        }
      }
      new_pos[t] = {row, uint16_t(std::min<size_t>(col, cols - 1))};
    }
  }
  return out;
}

// Shrink: fits the rows to the new height. The active area keeps the cursor (`cursor_row`) on
// the row it was: rows below the cursor that no longer fit are dropped before rows above it
// move to the scrollback, as xterm does. Answers the first row of the active area.
size_t shrink(std::vector<Grid::NewRow>& out, uint16_t rows, size_t cursor_row) {
  while (out.size() > rows && out.size() - 1 > cursor_row)
    out.pop_back();
  size_t active_start = out.size() > rows ? out.size() - rows : 0;
  active_start = std::min(active_start, cursor_row);
  if (out.size() > active_start + rows)
    out.resize(active_start + rows);
  return active_start;
}

} // namespace

void Grid::resize(uint16_t cols, uint16_t rows, bool reflow, std::vector<Pos>& track,
                  std::unique_ptr<Page> active) {
  if (cols == 0 || rows == 0 || (cols == cols_ && rows == rows_))
    return;
  const uint64_t first = evicted_, end = end_abs();
  const bool rewrap = reflow && cols != cols_;
  Extras extras;
  std::vector<Line> lines = lift_lines(*this, first, end, cols, rewrap, extras);
  std::vector<LinePos> at_line = locate(track, lines, first, end);
  std::vector<RowPos> new_pos;
  std::vector<NewRow> out = lay_out(lines, cols, rewrap, at_line, new_pos);
  lines.clear();
  size_t cursor_row = track.empty() ? out.size() - 1 : new_pos[0].first;
  size_t active_start = shrink(out, rows, cursor_row);
  grow(cols, rows, out, active_start, extras, std::move(active));
  // Cursor tracking, after: rows that went to the scrollback count from where it began.
  for (size_t t = 0; t < track.size(); ++t) {
    size_t r = new_pos[t].first;
    track[t].abs = r >= active_start ? active_abs() + (r - active_start) : first + r;
    track[t].x = std::min<uint16_t>(new_pos[t].second, cols - 1);
  }
  for (auto& t : track)
    t.abs = std::max(t.abs, evicted_);
}

void Grid::write_row(Page& p, uint32_t y, const NewRow& nr, const Extras& extras) {
  Cell* c = p.cells(y);
  p.meta(y).flags = nr.flags;
  p.meta(y).gen = ++*gen_;
  for (size_t x = 0; x < nr.cells.size() && x < cols_; ++x) {
    const RichCell& rc = nr.cells[x];
    uint16_t id = p.styles().intern(rc.style);
    if (id == StyleTable::kMaxIds)
      id = 0;
    c[x] = cell::with_style(rc.cell, id);
    if (id)
      p.meta(y).flags |= row::kStyled;
    if (rc.grapheme)
      p.set_grapheme(y, uint16_t(x), extras.graphemes[rc.grapheme - 1]);
    if (rc.link)
      p.set_hyperlink(y, uint16_t(x), p.intern_uri(extras.links[rc.link - 1]));
  }
}

// Grow: builds the pages anew at the new size, the rows before `active_start` into the
// scrollback and the rest into the active area, which blank rows fill up.
void Grid::grow(uint16_t cols, uint16_t rows, const std::vector<NewRow>& out, size_t active_start,
                const Extras& extras, std::unique_ptr<Page> active) {
  cols_ = cols;
  rows_ = rows;
  history_.clear();
  history_first_.clear();
  history_rows_ = 0;
  history_bytes_ = 0;
  spare_.reset();
  active_ = std::move(active);
  for (uint16_t y = 0; y < rows; ++y)
    active_->push_row();
  if (max_bytes_ == 0)
    evicted_ += active_start;
  else
    fill_history(out, active_start, extras);
  for (size_t i = active_start; i < out.size(); ++i)
    write_row(*active_, uint32_t(i - active_start), out[i], extras);
  for (size_t y = out.size() - active_start; y < rows; ++y)
    touch(uint16_t(y));
  uint64_t abs = evicted_;
  for (size_t i = 0; i < history_.size(); ++i) {
    history_first_[i] = abs;
    abs += history_[i]->size();
  }
}

// Writes the first `count` rows of `out` into the scrollback, which begins empty, keeping it
// within its limit at every moment: laid out first and trimmed after, a wide grid would hold
// the whole old scrollback at the new width at once.
void Grid::fill_history(const std::vector<NewRow>& out, size_t count, const Extras& extras) {
  // Every page costs at least its cells and row headers, so at most `fit` pages can stay; the
  // older ones are counted as evicted without being laid out. Pages hold `cap` rows each from
  // the first row on, so the pages that stay are the ones eviction would have left.
  const uint32_t cap = page_capacity();
  const uint64_t least = sizeof(Page) + uint64_t(cap) * (cols_ * sizeof(Cell) + sizeof(RowMeta));
  const size_t pages = (count + cap - 1) / cap;
  const size_t fit = size_t(std::min<uint64_t>(max_bytes_ / least, pages));
  const size_t skip = std::min(count, (pages - fit) * size_t(cap));
  evicted_ += skip;
  for (size_t i = skip; i < count; ++i) {
    Page& tail = tail_page();
    history_bytes_ -= tail.bytes();
    tail.push_row();
    write_row(tail, tail.size() - 1, out[i], extras);
    history_bytes_ += tail.bytes();
    ++history_rows_;
    // Only whole pages go, so that the pages keep their rows.
    if (tail.size() == tail.capacity())
      evict();
  }
  evict();
}

} // namespace vtcore
