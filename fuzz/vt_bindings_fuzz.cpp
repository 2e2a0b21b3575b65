// Fuzz target for the terminal bindings as the client drives them: program output, resizes (down
// to one column and one row), viewport scrolling, grid references and selections kept across all
// of it, interleaved as the input's operation bytes say. Beyond never crashing: a cell inside the
// grid can always be referenced and one outside never; a kept reference or selection either
// answers or fails with a binding error; every text read is UTF-8; the scrollbar stays within the
// scrollback; a selection set reads back as itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.h"
#include "vtbind/impl/terminal/grid_ref.h"
#include "vtbind/impl/terminal/terminal.h"

namespace {

using vtbind::GridRef;
using vtbind::PointTag;
using vtbind::Position;
using vtbind::Selection;
using vtbind::Terminal;

class Input {
public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string_view out(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return out;
  }

private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void require(bool ok) {
  if (!ok)
    std::abort();
}

void text(const std::string& s) {
  require(util::is_valid_utf8(s));
}

// Everything a kept reference tells; a reference whose row has gone fails as a binding error.
void read_ref(const GridRef& ref) {
  try {
    text(ref.content());
    (void)ref.style();
    (void)ref.wide();
    (void)ref.rowWrap();
    if (auto uri = ref.hyperlinkUri())
      text(*uri);
  } catch (const vtbind::VtbindException&) {
  }
}

void read_selection(const Terminal& t, const Selection& sel, bool unwrap) {
  try {
    if (auto s = t.formatSelection(sel, unwrap))
      text(*s);
    read_ref(sel.start());
    read_ref(sel.end());
  } catch (const vtbind::VtbindException&) {
  }
}

struct Driver {
  std::uint16_t cols = 20;
  std::uint16_t rows = 5;
  Terminal t{cols, rows, 4096};
  std::vector<GridRef> refs;
  std::vector<Selection> selections;

  void check_scrollbar() const {
    const auto bar = t.scrollbar();
    require(bar.offset + bar.length <= bar.total);
    require(bar.length == rows);
  }

  void keep_ref(Input& in) {
    const bool viewport = in.byte() & 1;
    const Position pos{static_cast<std::int8_t>(in.byte()), static_cast<std::int8_t>(in.byte())};
    const bool inside = pos.row >= 0 && pos.row < rows && pos.col >= 0 && pos.col < cols;
    try {
      GridRef ref = GridRef::at(t, pos, viewport ? PointTag::viewport : PointTag::active);
      require(inside);
      read_ref(ref);
      if (refs.size() < 16)
        refs.push_back(std::move(ref));
    } catch (const vtbind::InvalidValueException&) {
      require(!inside);
    }
  }

  void select(Input& in) {
    std::optional<Selection> sel = t.selectAll();
    if (!sel)
      return;
    for (std::uint8_t steps = in.byte() % 8; steps > 0; --steps) {
      try {
        sel = sel->adjust(static_cast<vtbind::SelectionAdjust>(in.byte() % 4));
      } catch (const vtbind::VtbindException&) {
        return;
      }
    }
    t.selection(*sel);
    auto now = t.selection();
    require(now.has_value() && now->equal(*sel));
    read_selection(t, *sel, in.byte() & 1);
    if (selections.size() < 8)
      selections.push_back(*sel);
  }

  void step(Input& in) {
    switch (in.byte() % 8) {
    case 0:
      t.write(in.bytes(in.byte()));
      break;
    case 1:
      cols = static_cast<std::uint16_t>(1 + in.byte() % 120);
      rows = static_cast<std::uint16_t>(1 + in.byte() % 40);
      t.resize(cols, rows, 8, 16);
      break;
    case 2:
      t.scrollViewport(static_cast<std::int8_t>(in.byte()));
      break;
    case 3:
      t.scrollToBottom();
      require(t.isViewportActive());
      break;
    case 4:
      keep_ref(in);
      break;
    case 5:
      for (const auto& ref : refs)
        read_ref(ref);
      break;
    case 6:
      select(in);
      break;
    case 7:
      for (const auto& sel : selections)
        read_selection(t, sel, in.byte() & 1);
      if (in.byte() & 1)
        t.selection(std::nullopt);
      break;
    }
    check_scrollbar();
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Driver d;
  for (int ops = 0; !in.empty() && ops < 256; ++ops)
    d.step(in);
  return 0;
}
