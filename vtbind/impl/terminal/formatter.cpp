/*
 * Owns one native formatter made for a terminal's handle: construction creates it, format asks it
 * for the text afresh on each call, and the release callback frees it.
 */
#include "vtbind/impl/terminal/formatter.h"

#include "vtbind/impl/terminal/terminal.h"

namespace vtbind {

Formatter::Formatter(const Terminal& terminal, FormatterFormat format, const FormatterExtra& extra,
                     bool trim)
    : bindings_(&bindings()),
      handle_(check(bindings_->formatterTerminalNew(terminal.handle(), format, extra, trim,
                                                    /*unwrap=*/false))),
      release_([b = bindings_, h = handle_] { b->formatterFree(h); }) {}

std::string Formatter::format() const {
  assertBindingsThread();
  return check(bindings_->formatterFormat(handle_));
}

} // namespace vtbind
