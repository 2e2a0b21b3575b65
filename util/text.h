// Debug-style quoting: the text between double quotes with quotes, backslashes and control
// characters escaped, so the result reads back unambiguously and outside text can never start
// a line of its own. Other bytes pass through unchanged.
//
//   util::quoted_debug("say \"hi\"\n")   // "\"say \\\"hi\\\"\\n\""
//   util::quoted_debug("\x1b")            // "\"\\u{1b}\""
#pragma once

#include <string>
#include <string_view>

namespace util {

// How a NUL byte is written: "\0", or "\u{0}" like the other control characters.
enum class NulEscape { Short, Braced };

void append_quoted_debug(std::string& out, std::string_view text, NulEscape nul = NulEscape::Short);

[[nodiscard]] std::string quoted_debug(std::string_view text, NulEscape nul = NulEscape::Short);

} // namespace util
