/*
 * Turns a position into a native grid reference and answers questions about the cell there, asking
 * the native library on each call instead of caching. GridRef and Selection carry the shared
 * TerminalCore, which supplies the bindings and, for selection calls, the terminal handle.
 */
#include "vtbind/impl/terminal/grid_ref.h"

#include "util/utf8.h"
#include "vtbind/impl/terminal/terminal.h"

namespace vtbind {

GridRef GridRef::at(const Terminal& terminal, Position position, PointTag pointTag) {
  assertBindingsThread();
  auto raw =
      check(terminal.core()->bindings->terminalGridRef(terminal.handle(), pointTag, position));
  return GridRef(terminal.core(), raw);
}

NativeBindings& GridRef::b() const {
  assertBindingsThread();
  return *terminal_->bindings;
}

bool GridRef::belongsTo(const Terminal& terminal) const {
  return terminal_ == terminal.core();
}

std::uint64_t GridRef::cell() const {
  return check(b().gridRefCell(raw_));
}
std::uint64_t GridRef::row() const {
  return check(b().gridRefRow(raw_));
}
// Takes two native calls: the row value comes first, and the wrap flag is read out of that value.
bool GridRef::rowWrap() const {
  return check(b().rowGetWrap(row()));
}
CellWide GridRef::wide() const {
  return check(b().cellGetWide(cell()));
}
Style GridRef::style() const {
  return check(b().gridRefStyle(raw_));
}
std::vector<std::uint32_t> GridRef::graphemes() const {
  return check(b().gridRefGraphemes(raw_));
}

// Joins the cell's code points in order, so U+0065 followed by U+0301 gives one three-byte string;
// a cell without code points gives an empty one.
std::string GridRef::content() const {
  std::string text;
  for (std::uint32_t cp : graphemes()) {
    util::append_utf8(text, cp);
  }
  return text;
}

std::optional<std::string> GridRef::hyperlinkUri() const {
  auto answer = b().gridRefHyperlinkUri(raw_);
  // An absent link is an ordinary answer, so it is sorted out before check handles the rest.
  if (answer.first == Result::noValue) {
    return std::nullopt;
  }
  std::string uri = check(std::move(answer));
  if (uri.empty()) {
    return std::nullopt;
  }
  return uri;
}

Selection Selection::fromRaw(std::shared_ptr<detail::TerminalCore> terminal,
                             const RawSelection& raw) {
  return Selection(GridRef(terminal, raw.start), GridRef(terminal, raw.end), raw.rectangle);
}

bool Selection::equal(const Selection& other) const {
  // Both raw selections go to one terminal handle below, so the cores must be the same object.
  if (other.start_.terminalCore() != start_.terminalCore()) {
    throw ArgumentError("other", "must belong to this selection terminal", other.toString());
  }
  assertBindingsThread();
  const auto& core = *start_.terminalCore();
  return check(core.bindings->terminalSelectionEqual(core.handle, raw(), other.raw()));
}

Selection Selection::adjust(SelectionAdjust adjust) const {
  assertBindingsThread();
  const auto& core = start_.terminalCore();
  // The local raw hides the method of that name within its own initializer, hence this->.
  auto raw = check(core->bindings->terminalSelectionAdjust(core->handle, this->raw(), adjust));
  return fromRaw(core, *raw);
}

} // namespace vtbind
