/*
 * Hands each request to the shared bindings and unwraps the answer with `check`, which throws on
 * failure, so an empty result means nothing to send, not an error.
 */
#include "vtbind/impl/encoders.h"

namespace vtbind {

std::string encode(FocusEvent event) {
  return check(bindings().focusEncode(event));
}

std::string encode(SizeReportStyle style, std::uint16_t rows, std::uint16_t cols,
                   std::uint32_t cellWidth, std::uint32_t cellHeight) {
  return check(bindings().sizeReportEncode(style, rows, cols, cellWidth, cellHeight));
}

Bytes pasteEncode(std::string_view text, bool bracketed) {
  return check(bindings().pasteEncode(text, bracketed));
}

} // namespace vtbind
