/*
 * Copies a terminal's visible state into a native render state and walks it row by row and cell by
 * cell. Control runs downwards: RenderState::update comes first, RowIterator::reset binds to that
 * state, and CellIterator::reset binds to the row iterator's current row. Each next then advances
 * one step, and the cell iterator loads the basic facts of the cell into fields, so that its plain
 * getters need no native call.
 */
#include "vtbind/impl/terminal/render_state.h"

#include "util/utf8.h"
#include "vtbind/impl/terminal/terminal.h"

namespace vtbind {

namespace {
NativeBindings& use(NativeBindings* b) {
  assertBindingsThread();
  return *b;
}

// A value that matches no case also comes out as clean.
DirtyState toDirtyState(RenderStateDirty d) {
  switch (d) {
  case RenderStateDirty::partial:
    return DirtyState::partial;
  case RenderStateDirty::full:
    return DirtyState::full;
  case RenderStateDirty::false_:
    break;
  }
  return DirtyState::clean;
}

RenderStateDirty toNative(DirtyState d) {
  switch (d) {
  case DirtyState::partial:
    return RenderStateDirty::partial;
  case DirtyState::full:
    return RenderStateDirty::full;
  case DirtyState::clean:
    break;
  }
  return RenderStateDirty::false_;
}
} // namespace

// ---- RenderState ----

RenderState::RenderState()
    : bindings_(&bindings()), handle_(check(bindings_->renderStateNew())),
      release_([b = bindings_, h = handle_] { b->renderStateFree(h); }) {}

DirtyState RenderState::update(const Terminal& terminal) {
  NativeBindings& b = use(bindings_);
  check(b.renderStateUpdate(handle_, terminal.handle()));
  // These reads describe the state just refreshed, so they must follow the update call. They are
  // kept in fields, which lets dirty, cols and rows answer without a native call.
  dirty_ = toDirtyState(check(b.renderStateGetDirty(handle_)));
  cols_ = check(b.renderStateGetCols(handle_));
  rows_ = check(b.renderStateGetRows(handle_));
  return dirty_;
}

void RenderState::dirty(DirtyState value) {
  // The native flag goes first: if it fails, the exception leaves the kept value as it was.
  check(use(bindings_).renderStateSetDirty(handle_, toNative(value)));
  dirty_ = value;
}

Cursor RenderState::cursor() const {
  NativeBindings& b = use(bindings_);
  Cursor c;
  bool inViewport = check(b.renderStateGetCursorInViewport(handle_));
  c.visible = check(b.renderStateGetCursorVisible(handle_));
  c.blinking = check(b.renderStateGetCursorBlinking(handle_));
  c.passwordInput = check(b.renderStateGetCursorPasswordInput(handle_));
  c.shape = check(b.renderStateGetCursorVisualStyle(handle_));
  // The viewport coordinates are asked for only when the cursor is inside it; otherwise position
  // and wideTail keep their defaults. Position takes the row first, so x 5 and y 2 become row 2,
  // column 5.
  if (inViewport) {
    std::uint16_t x = check(b.renderStateGetCursorViewportX(handle_));
    std::uint16_t y = check(b.renderStateGetCursorViewportY(handle_));
    c.wideTail = check(b.renderStateGetCursorViewportWideTail(handle_));
    c.position = Position{y, x};
  }
  return c;
}

TerminalColors RenderState::colors() const {
  return check(use(bindings_).renderStateGetColors(handle_));
}

// ---- RowIterator ----

RowIterator::RowIterator()
    : bindings_(&bindings()), handle_(check(bindings_->rowIteratorNew())),
      release_([b = bindings_, h = handle_] { b->rowIteratorFree(h); }) {}

void RowIterator::reset(const RenderState& state) {
  check(use(bindings_).rowIteratorInit(handle_, state.handle()));
  // Stands before the first row, so the first successful next makes the index 0.
  index_ = -1;
}

bool RowIterator::next() {
  // The index does not move at the end: with three rows it goes 0, 1, 2 and stays at 2 when next
  // returns false.
  if (!use(bindings_).rowIteratorNext(handle_)) {
    return false;
  }
  ++index_;
  return true;
}

bool RowIterator::dirty() const {
  return check(use(bindings_).rowIteratorGetDirty(handle_));
}
void RowIterator::dirty(bool value) {
  check(use(bindings_).rowIteratorSetDirty(handle_, value));
}

// ---- CellIterator ----

CellIterator::CellIterator()
    : bindings_(&bindings()), handle_(check(bindings_->rowCellsNew())),
      release_([b = bindings_, h = handle_] { b->rowCellsFree(h); }) {}

void CellIterator::reset(const RowIterator& rows) {
  check(use(bindings_).rowCellsInit(handle_, rows.handle()));
  column_ = -1;
  // A style id left from the previous row, say 4, no longer matches, so the next style call
  // fetches again.
  cachedStyleId_ = -1;
}

bool CellIterator::next() {
  NativeBindings& b = use(bindings_);
  if (!b.rowCellsNext(handle_)) {
    return false;
  }
  ++column_;
  rawCell_ = check(b.rowCellsGetRawCell(handle_));
  graphemeLength_ = check(b.rowCellsGetGraphemeLen(handle_));
  styleId_ = check(b.cellGetStyleId(rawCell_));
  // An empty cell gets code point 0 without a native call.
  codepoint_ = graphemeLength_ >= 1 ? check(b.cellGetCodepoint(rawCell_)) : 0;
  // A single code point below U+1100 is narrow: one native call saved per ordinary cell.
  if (graphemeLength_ == 1 && codepoint_ < 0x1100) {
    wide_ = CellWide::narrow;
  } else {
    // Reached by a lone U+4E00, by a cluster of two or more code points and by an empty cell
    // alike.
    wide_ = b.cellGetWide(rawCell_).second;
  }
  return true;
}

std::string CellIterator::content() const {
  std::string text;
  if (graphemeLength_ == 0) {
    return text;
  }
  // The code point loaded by next is enough here; only longer clusters need the native call for
  // the full list.
  if (graphemeLength_ == 1) {
    util::append_utf8(text, codepoint_);
    return text;
  }
  for (std::uint32_t cp : check(use(bindings_).rowCellsGetGraphemes(handle_, graphemeLength_))) {
    util::append_utf8(text, cp);
  }
  return text;
}

std::shared_ptr<const Style> CellIterator::style() {
  // Only the latest style is remembered: ids 3, 3, 5, 3 cause three fetches. A new object is made
  // each time, so pointers handed out earlier keep their old style.
  if (styleId_ != cachedStyleId_) {
    cachedStyleId_ = styleId_;
    cachedStyle_ = std::make_shared<const Style>(check(use(bindings_).rowCellsGetStyle(handle_)));
  }
  return cachedStyle_;
}

bool CellIterator::hasStyling() const {
  return check(use(bindings_).rowCellsGetHasStyling(handle_));
}
bool CellIterator::isSelected() const {
  return check(use(bindings_).rowCellsGetSelected(handle_));
}

std::optional<std::uint32_t> CellIterator::backgroundArgb() const {
  auto [result, argb] = use(bindings_).rowCellsGetBgColorArgb(handle_);
  // Any result other than success reads as no background, so a failed answer does not throw here.
  if (result != Result::success) {
    return std::nullopt;
  }
  return argb;
}

} // namespace vtbind
