/*
 * Builds the text of log lines by appending pieces to a caller's string, with or without terminal
 * colour codes. A line is put together from time, level label, span prefix, target, message and
 * fields, and the same field code also fills the braces of a span. Functions that take an output
 * string add to what it already holds, so callers pass an empty one to start a fresh line.
 */
#include "log/format.h"

#include "util/text.h"
#include "util/time.h"
#include "util/utf8.h"

#include <fmt/format.h>

namespace logging::detail {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_color(Level level) {
  switch (level) {
  case Level::Trace:
    return "\x1b[35m";
  case Level::Debug:
    return "\x1b[34m";
  case Level::Info:
    return "\x1b[32m";
  case Level::Warn:
    return "\x1b[33m";
  case Level::Error:
    return "\x1b[31m";
  }
  return "";
}

// Control characters are escaped so that outside text can never forge a line of its own.
void append_quoted(std::string& out, std::string_view raw) {
  if (util::is_valid_utf8(raw)) {
    // Valid text is quoted directly; other bytes go through utf8_lossy first, at the price of an
    // extra string.
    util::append_quoted_debug(out, raw);
  } else {
    util::append_quoted_debug(out, util::utf8_lossy(raw));
  }
}

void append_double(std::string& out, double d) {
  std::string s = fmt::format("{}", d);
  // fmt prints 1.0 as "1", which gets ".0" appended. Results such as "0.5", "1e+20", "nan" and
  // "inf" contain one of these characters and stay unchanged.
  if (s.find_first_of(".eEn") == std::string::npos) {
    s += ".0"; // keep floats recognisable as such: 1.0, not 1
  }
  out += s;
}

} // namespace

std::string_view level_label(Level level) {
  switch (level) {
  case Level::Trace:
    return "TRACE";
  case Level::Debug:
    return "DEBUG";
  case Level::Info:
    return " INFO";
  case Level::Warn:
    return " WARN";
  case Level::Error:
    return "ERROR";
  }
  // Reached only by a value outside the enumeration; it has the width of the other labels, so
  // columns stay aligned.
  return "?????";
}

void append_value(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<T, Display>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, v);
        } else {
          out += fmt::format("{}", v);
        }
      },
      value.get());
}

void append_fields(std::string& out, Fields fields, Color color) {
  for (const auto& f : fields) {
    // The separator depends on the whole string, not on the field's position, so a caller whose
    // string already has content gets a space before the first field too.
    if (!out.empty()) {
      out.push_back(' ');
    }
    if (color == Color::On) {
      out += kItalic;
      out += f.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += f.name;
      out += '=';
    }
    append_value(out, f.value);
  }
}

std::string format_span(std::string_view name, Fields fields, Color color) {
  std::string out;
  if (color == Color::On) {
    out += kBold;
    out += name;
    out += kReset;
  } else {
    out += name;
  }
  if (fields.size() != 0) {
    // A separate empty string keeps the first field free of a leading space: name "a" with field
    // x=1 gives "a{x=1}", not "a{ x=1}".
    std::string inner;
    append_fields(inner, fields, color);
    // In the fmt pattern "{{" and "}}" stand for literal braces. Each brace gets its own bold and
    // reset, because the resets inside the fields would end a bold that spanned them.
    out += color == Color::On ? fmt::format("{}{{{}{}{}}}{}", kBold, kReset, inner, kBold, kReset)
                              : "{" + inner + "}";
  }
  return out;
}

void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view spans, std::string_view target, std::string_view message,
                 Fields fields, Color color) {
  const bool c = color == Color::On;
  if (c) {
    out += kDim;
  }
  out += util::format_utc_micros(time);
  if (c) {
    out += kReset;
  }
  out.push_back(' ');
  if (c) {
    out += level_color(level);
  }
  out += level_label(level);
  if (c) {
    out += kReset;
  }
  out.push_back(' ');
  if (!spans.empty()) {
    out += spans;
    out.push_back(' ');
  }
  if (c) {
    out += kDim;
  }
  out += target;
  out += ':';
  if (c) {
    out += kReset;
  }
  out.push_back(' ');
  // Fields are joined to the message here rather than in the output, which is never empty at this
  // point. An empty message thus gives "target: n=5" with one space instead of two.
  std::string body(message);
  append_fields(body, fields, color);
  out += body;
  out.push_back('\n');
}

} // namespace logging::detail
