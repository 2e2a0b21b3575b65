// The stateless encoders: focus changes, pasted text and size reports.
//
//   std::string in = encode(FocusEvent::gained);                       // "\x1b[I" when asked for
//   Bytes paste = pasteEncode("a\nb", terminal.modeGet(2004));
//   std::string report = encode(SizeReportStyle::mode2048, 24, 80, 9, 18);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vtbind/bindings/native_bindings.h"

namespace vtbind {

// The stateless encoders. Each returns what to send, empty when nothing is to be sent.
std::string encode(FocusEvent event);
std::string encode(SizeReportStyle style, std::uint16_t rows, std::uint16_t cols,
                   std::uint32_t cellWidth, std::uint32_t cellHeight);
// Bytes, not text: the pasted data is passed on as the encoder produced it.
Bytes pasteEncode(std::string_view text, bool bracketed);

} // namespace vtbind
