// The line format shared by every output:
//   2025-03-04T05:06:07.080910Z  INFO span{a=1}:inner: server::session: message key="text" n=5
// Colour codes, when asked for, decorate the time, the level, span names, the target and field
// names; the text is otherwise the same.
#pragma once

#include "log/log.h"

#include <chrono>
#include <string>
#include <string_view>

namespace logging::detail {

enum class Color : bool { Off, On };

// The five-character label: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
[[nodiscard]] std::string_view level_label(Level level);

// A field value as it appears in a line: text in double quotes with escapes, numbers and
// booleans bare, display values as they are.
void append_value(std::string& out, const Value& value);

// " name=value" per field; the first one without the leading space when `out` is empty.
void append_fields(std::string& out, Fields fields, Color color);

// One span as it appears in the prefix, without the trailing colon.
[[nodiscard]] std::string format_span(std::string_view name, Fields fields, Color color);

// A whole line including the newline. `spans` is the already-joined span prefix ("a:b{x=1}:"
// style, each span followed by its colon) or empty.
void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view spans, std::string_view target, std::string_view message,
                 Fields fields, Color color);

} // namespace logging::detail
