// The terminal's answers to queries and its handling of strings (OSC, DCS, APC).
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "vtcore/kitty.h"
#include "vtcore/terminal.h"
#include "vtcore/utf8.h"

namespace vtcore {
namespace {

std::string num(long v) {
  return std::to_string(v);
}

// Returns -1 for a non-hex character, so callers test the sign before combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// One colour component of 1 to 4 hex digits, scaled to 8 bits.
std::optional<uint8_t> component(std::string_view s) {
  // An empty string would make max zero below and divide by it; the limit of four digits keeps v *
  // 255 within 32 bits.
  if (s.empty() || s.size() > 4)
    return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0)
      return std::nullopt;
    v = v * 16 + unsigned(d);
  }
  // Divides by the largest value the digit count can hold, rounded to nearest, so full scale is
  // 255 at any length: "f" gives 255, "8" gives (2040 + 7) / 15 = 136, and "80" stays 128.
  unsigned max = (1u << (4 * s.size())) - 1;
  return uint8_t((v * 255 + max / 2) / max);
}

// X11 colour specifications: rgb:r/g/b and #rgb forms.
std::optional<Rgb> parse_color(std::string_view s) {
  if (s.starts_with("rgb:")) {
    s.remove_prefix(4);
    size_t a = s.find('/');
    if (a == std::string_view::npos)
      return std::nullopt;
    size_t b = s.find('/', a + 1);
    if (b == std::string_view::npos)
      return std::nullopt;
    // The third component takes everything after the second slash, so an extra slash fails as a
    // non-hex digit.
    auto r = component(s.substr(0, a)), g = component(s.substr(a + 1, b - a - 1)),
         bl = component(s.substr(b + 1));
    if (!r || !g || !bl)
      return std::nullopt;
    return Rgb{*r, *g, *bl};
  }
  if (s.starts_with('#')) {
    s.remove_prefix(1);
    if (s.empty() || s.size() % 3 != 0 || s.size() > 12)
      return std::nullopt;
    // Digits per component, 1 to 4 after the length check. Unlike component(), this form shifts
    // instead of scaling, so #fff yields 240 per channel where rgb:f/f/f yields 255.
    size_t n = s.size() / 3;
    uint8_t out[3];
    for (int i = 0; i < 3; ++i) {
      unsigned v = 0;
      for (size_t k = 0; k < n; ++k) {
        int d = hex_digit(s[i * n + k]);
        if (d < 0)
          return std::nullopt;
        v = v * 16 + unsigned(d);
      }
      // #rgb means the high bits: shift to 8 bits.
      out[i] = n == 1 ? uint8_t(v << 4) : uint8_t(v >> (4 * n - 8));
    }
    return Rgb{out[0], out[1], out[2]};
  }
  return std::nullopt;
}

std::string color_spec(Rgb c) {
  char buf[32];
  // Multiplying by 257 repeats the byte in both halves of the 16-bit value (0x80 becomes 0x8080),
  // and component() maps it back to the same byte.
  std::snprintf(buf, sizeof buf, "rgb:%04x/%04x/%04x", c.r * 257, c.g * 257, c.b * 257);
  return buf;
}

// Empty fields are kept: "a;;b" gives three parts and an empty string gives one empty part, so the
// result is never empty. The parts are views into s and must not outlive its storage.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? i : i - start));
    if (i == std::string_view::npos)
      break;
    start = i + 1;
  }
  return out;
}

// The whole string must be a decimal number. Empty input, trailing characters and values that
// overflow int give nullopt, while a minus sign is accepted, so callers check the lower bound
// themselves.
std::optional<int> to_int(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return std::nullopt;
  return v;
}

std::string hex_encode(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// One bad digit or an odd length rejects the whole string; an empty one decodes to an empty
// string.
std::optional<std::string> hex_decode(std::string_view s) {
  if (s.size() % 2)
    return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int a = hex_digit(s[i]), b = hex_digit(s[i + 1]);
    if (a < 0 || b < 0)
      return std::nullopt;
    out += char(a * 16 + b);
  }
  return out;
}

// The caller must rule out Color::None, since every tag other than Palette is written as RGB. For
// a palette colour c.r is the index: with base 38, index 1 becomes 31 and index 9 becomes 91,
// while 208 becomes 38:5:208. Base 58 has no short codes, so it always takes the indexed form.
void append_color(std::string& out, const Color& c, int base) {
  if (c.tag == Color::Palette) {
    if (base != 58 && c.r < 8)
      out += num(base - 8 + c.r);
    else if (base != 58 && c.r < 16)
      out += num((base == 38 ? 90 : 100) + c.r - 8);
    else
      out += num(base) + ":5:" + num(c.r);
  } else {
    // The empty field between the two colons is the colour space, which the colon form has ahead
    // of the components: 38:2::255:128:0.
    out += num(base) + ":2::" + num(c.r) + ":" + num(c.g) + ":" + num(c.b);
  }
}

} // namespace

// The leading 0 resets the pen first, so the result does not depend on attributes set earlier.
// That also lets each later parameter be added with a separator in front.
std::string sgr_params(const Style& s) {
  std::string out = "0";
  auto add = [&](const std::string& p) { out += ";" + p; };
  if (s.flags & Style::Bold)
    add("1");
  if (s.flags & Style::Faint)
    add("2");
  if (s.flags & Style::Italic)
    add("3");
  if (s.underline == 1)
    add("4");
  else if (s.underline > 1)
    add("4:" + num(s.underline));
  if (s.flags & Style::Blink)
    add("5");
  if (s.flags & Style::Inverse)
    add("7");
  if (s.flags & Style::Invisible)
    add("8");
  if (s.flags & Style::Strikethrough)
    add("9");
  if (s.flags & Style::Overline)
    add("53");
  if (s.fg.tag != Color::None) {
    out += ';';
    append_color(out, s.fg, 38);
  }
  if (s.bg.tag != Color::None) {
    out += ';';
    append_color(out, s.bg, 48);
  }
  if (s.underline_color.tag != Color::None) {
    out += ';';
    append_color(out, s.underline_color, 58);
  }
  return out;
}

// ---- Queries --------------------------------------------------------------------------------

void Terminal::device_status(const Params& p, bool dec) {
  const Screen& sc = screen();
  const Cursor& c = sc.cursor;
  // Reports are one-based, and under origin mode they count from the scroll region's corner: row
  // index 9 with top 4 is reported as 10 - 4 = 6.
  int y = c.y + 1, x = c.x + 1;
  if (mode(kModeOrigin)) {
    y -= sc.top;
    x -= sc.left;
  }
  switch (p.get(0)) {
  case 5:
    if (!dec)
      reply("\x1b[0n");
    break;
  case 6:
    reply(dec ? "\x1b[?" + num(y) + ";" + num(x) + ";1R" : "\x1b[" + num(y) + ";" + num(x) + "R");
    break;
  case 15:
    if (dec)
      reply("\x1b[?13n");
    break;
  case 25:
    if (dec)
      reply("\x1b[?20n");
    break;
  case 26:
    if (dec)
      reply("\x1b[?27;1;0;0n");
    break;
  case 996:
    // There is no built-in scheme to fall back on, so without a callback, or when it gives no
    // value, the query stays unanswered.
    if (dec && callbacks.color_scheme) {
      if (std::optional<ColorScheme> scheme = callbacks.color_scheme())
        reply(*scheme == ColorScheme::dark ? "\x1b[?997;1n" : "\x1b[?997;2n");
    }
    break;
  default:
    break;
  }
}

void Terminal::device_attributes(uint8_t marker, const Params&) {
  // Starts from the struct's defaults, which the host's answer replaces as a whole rather than
  // field by field. With the defaults, the primary reply is ESC [ ? 62 ; 22 c.
  DeviceAttributes da;
  if (callbacks.device_attributes) {
    if (std::optional<DeviceAttributes> asked = callbacks.device_attributes())
      da = *asked;
  }
  if (marker == 0) {
    std::string r = "\x1b[?" + num(da.conformance_level);
    // The count comes from the host and may exceed the array, so it is capped before indexing: 100
    // would read 67 entries.
    uint64_t n = std::min<uint64_t>(da.num_features, DeviceAttributes::kMaxFeatures);
    for (uint64_t i = 0; i < n; ++i)
      r += ";" + num(da.features[i]);
    reply(r + "c");
  } else if (marker == '>') {
    reply("\x1b[>" + num(da.device_type) + ";" + num(da.firmware_version) + ";" +
          num(da.rom_cartridge) + "c");
  } else if (marker == '=') {
    char buf[32];
    std::snprintf(buf, sizeof buf, "\x1bP!|%08X\x1b\\", da.unit_id);
    reply(buf);
  }
}

void Terminal::request_mode(uint16_t m) {
  // 0 means unknown, 1 set and 2 reset. Only the bare number goes on the wire and the ANSI bit
  // just decides whether '?' precedes it, so kModeInsert while off answers ESC [ 4 ; 2 $ y.
  int state = 0;
  if (mode_known(m))
    state = mode(m) ? 1 : 2;
  bool ansi = m & kModeAnsi;
  uint16_t n = m & ~kModeAnsi;
  reply(std::string(ansi ? "\x1b[" : "\x1b[?") + num(n) + ";" + num(state) + "$y");
}

namespace {
// The host's answer when it gives one, else the terminal's own size.
SizeReport size_of(const Terminal& t) {
  if (t.callbacks.size) {
    if (std::optional<SizeReport> asked = t.callbacks.size())
      return *asked;
  }
  return {t.rows(), t.cols(), t.cell_width(), t.cell_height()};
}
} // namespace

void Terminal::send_size_report() {
  // Cells come first, then pixels, with height before width in both: 24 rows by 80 columns of 8 by
  // 16 pixel cells give 48;24;80;384;640.
  SizeReport s = size_of(*this);
  reply("\x1b[48;" + num(s.rows) + ";" + num(s.columns) + ";" + num(long(s.rows) * s.cell_height) +
        ";" + num(long(s.columns) * s.cell_width) + "t");
}

void Terminal::window_op(const Params& p) {
  int op = p.get(0);
  if (op == 14 || op == 16 || op == 18) {
    SizeReport s = size_of(*this);
    if (op == 14)
      reply("\x1b[4;" + num(long(s.rows) * s.cell_height) + ";" +
            num(long(s.columns) * s.cell_width) + "t");
    else if (op == 16)
      reply("\x1b[6;" + num(s.cell_height) + ";" + num(s.cell_width) + "t");
    else
      reply("\x1b[8;" + num(s.rows) + ";" + num(s.columns) + "t");
  } else if (op == 22) {
    // At ten saved titles the oldest is dropped, so repeated pushes cannot grow the stack without
    // limit.
    if (title_stack_.size() >= 10)
      title_stack_.erase(title_stack_.begin());
    title_stack_.push_back(title_);
  } else if (op == 23) {
    // A pop without a matching push changes nothing and does not notify. Otherwise the title is
    // restored before the callback runs, so the host reads the new one.
    if (!title_stack_.empty()) {
      title_ = title_stack_.back();
      title_stack_.pop_back();
      notify(callbacks.title_changed);
    }
  }
}

void Terminal::kitty_keyboard(const Params& p, const Intermediates& in) {
  // Each screen has its own stack, so changes made on the alternate screen leave the primary's
  // flags alone. It must hold at least one entry, because back() is read here and in
  // kitty_keyboard_flags() without a check.
  auto& stack = screen().kitty_keyboard_stack;
  switch (in.marker) {
  case '?':
    reply("\x1b[?" + num(stack.back()) + "u");
    break;
  case '>':
    // At 16 entries the bottom one is discarded to make room, so the depth stays at 16.
    if (stack.size() >= 16)
      stack.erase(stack.begin());
    stack.push_back(uint8_t(p.get(0) & 0x1F));
    break;
  case '<': {
    int n = p.get(0, 1);
    // Stops at the last entry whatever count the program sends, which keeps back() valid.
    for (int i = 0; i < n && stack.size() > 1; ++i)
      stack.pop_back();
    if (n >= int(stack.size()) && stack.size() == 1)
      stack.back() = 0;
    break;
  }
  case '=': {
    auto flags = uint8_t(p.get(0) & 0x1F);
    // 1 replaces the current flags, 2 adds bits and 3 removes them; other values do nothing. With
    // current flags 5 and an argument of 4, way 3 leaves 1.
    int how = p.get(1, 1);
    if (how == 1)
      stack.back() = flags;
    else if (how == 2)
      stack.back() |= flags;
    else if (how == 3)
      stack.back() &= uint8_t(~flags);
    break;
  }
  default:
    break;
  }
}

// ---- OSC ------------------------------------------------------------------------------------

void Terminal::osc_dispatch(std::string_view data, bool bel) {
  size_t semi = data.find(';');
  auto code = to_int(data.substr(0, semi));
  if (!code)
    return;
  // A code without a semicolon gets an empty rest, which is how a bare 104 comes to reset the
  // whole palette in osc_color().
  std::string_view rest = semi == std::string_view::npos ? "" : data.substr(semi + 1);
  switch (*code) {
  case 0:
  case 2: {
    // Sanitising comes before the length test, so the limit applies to the bytes that are stored.
    std::string t = utf8::sanitize(rest);
    if (t.size() > 4096)
      t.resize(utf8::floor(t, 4096));
    title_ = std::move(t);
    notify(callbacks.title_changed);
    break;
  }
  case 7:
    // A working directory that is not valid UTF-8 is ignored: readers decode it strictly.
    if (utf8::valid(rest)) {
      pwd_ = std::string(rest);
      notify(callbacks.pwd_changed);
    }
    break;
  case 8:
    osc_hyperlink(rest);
    break;
  case 4:
  case 10:
  case 11:
  case 12:
  case 104:
  case 110:
  case 111:
  case 112:
    osc_color(*code, rest, bel);
    break;
  default:
    break;
  }
}

void Terminal::osc_color(int code, std::string_view rest, bool bel) {
  // A reply ends with the same terminator the query used.
  const char* st = bel ? "\x07" : "\x1b\\";
  auto parts = split(rest, ';');
  if (code == 4) {
    // Parts are read as index and value pairs. A bad pair is skipped without stopping the rest,
    // and a trailing index with no value is ignored: "1;?;300;?;2;#ff0000" answers for 1, skips
    // 300 and sets 2.
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
      auto idx = to_int(parts[i]);
      if (!idx || *idx < 0 || *idx > 255)
        continue;
      if (parts[i + 1] == "?") {
        reply("\x1b]4;" + num(*idx) + ";" + color_spec(palette_[*idx]) + st);
      } else if (auto c = parse_color(parts[i + 1])) {
        palette_[*idx] = *c;
        ++colors_gen_;
      }
    }
    return;
  }
  if (code == 104) {
    if (rest.empty()) {
      palette_ = palette_default_;
    } else {
      for (auto part : parts)
        if (auto idx = to_int(part); idx && *idx >= 0 && *idx < 256)
          palette_[*idx] = palette_default_[*idx];
    }
    ++colors_gen_;
    return;
  }
  // Drops only the override set through 10 to 12; colours set by the host as options are kept.
  if (code >= 110) {
    (code == 110 ? osc_fg_ : code == 111 ? osc_bg_ : osc_cursor_).reset();
    ++colors_gen_;
    return;
  }
  // 10, 11, 12, and further values continue with the next number.
  int target = code;
  // The target advances even past a part that does not parse, so an empty part skips one colour:
  // code 10 with ";#000000" changes only the background. Code 10 with "?;?" answers for both 10
  // and 11.
  for (auto part : parts) {
    if (target > 12)
      break;
    if (part == "?") {
      std::optional<Rgb> c = target == 10   ? foreground()
                             : target == 11 ? background()
                                            : cursor_color();
      // The cursor may have no colour of its own; the foreground stands in, so c has a value when
      // it is dereferenced below.
      if (target == 12 && !c)
        c = foreground();
      reply("\x1b]" + num(target) + ";" + color_spec(*c) + st);
    } else if (auto c = parse_color(part)) {
      (target == 10 ? osc_fg_ : target == 11 ? osc_bg_ : osc_cursor_) = *c;
      ++colors_gen_;
    }
    ++target;
  }
}

void Terminal::osc_hyperlink(std::string_view rest) {
  size_t semi = rest.find(';');
  // Without the separator the sequence is malformed and the current link stays in effect.
  if (semi == std::string_view::npos)
    return;
  std::string_view uri = rest.substr(semi + 1);
  // An empty URI ends the link. One that is too long or not UTF-8 ends it too, so following text
  // does not keep the previous target. Parameters before the first semicolon are ignored, and
  // later semicolons belong to the URI.
  if (uri.empty() || uri.size() > 8192 || !utf8::valid(uri))
    link_uri_.reset();
  else
    link_uri_ = std::string(uri);
}

// ---- DCS and APC ----------------------------------------------------------------------------

void Terminal::dcs_dispatch(const Params&, const Intermediates& in, uint8_t final,
                            std::string_view data) {
  if (in.marker == 0 && in.key() == '$' && final == 'q')
    request_status_string(data);
  else if (in.marker == 0 && in.key() == '+' && final == 'q')
    xt_get_tcap(data);
}

void Terminal::request_status_string(std::string_view what) {
  const Screen& sc = screen();
  // Stays empty for an unrecognised request, which selects the failure reply at the end. Region
  // and margins are stored zero-based and inclusive, so top 0 and bottom 23 read "1;24r". A
  // default cursor style is reported as 1 or 2 depending on the blink mode.
  std::string body;
  if (what == "m")
    body = sgr_params(pen_) + "m";
  else if (what == "r")
    body = num(sc.top + 1) + ";" + num(sc.bottom + 1) + "r";
  else if (what == "s")
    body = num(sc.left + 1) + ";" + num(sc.right + 1) + "s";
  else if (what == " q")
    body = num(cursor_style_ps_ == 0 ? (mode(kModeCursorBlink) ? 1 : 2) : cursor_style_ps_) + " q";
  else if (what == "\"q")
    body = std::string(protect_ ? "1" : "0") + "\"q";
  if (body.empty())
    reply("\x1bP0$r\x1b\\");
  else
    reply("\x1bP1$r" + body + "\x1b\\");
}

void Terminal::xt_get_tcap(std::string_view what) {
  // Each name gets its own reply, echoing the hex exactly as received so the program can match it:
  // 436F ("Co") answers 436F=323536. A name that does not decode equals none of those known and
  // gets the failure form.
  for (auto name_hex : split(what, ';')) {
    auto name = hex_decode(name_hex);
    std::optional<std::string> value;
    if (name == "TN" || name == "name")
      value = "xterm-256color";
    else if (name == "Co" || name == "colors")
      value = "256";
    else if (name == "RGB")
      value = "8/8/8";
    if (value)
      reply("\x1bP1+r" + std::string(name_hex) + "=" + hex_encode(*value) + "\x1b\\");
    else
      reply("\x1bP0+r" + std::string(name_hex) + "\x1b\\");
  }
}

void Terminal::apc_dispatch(std::string_view data) {
  // Only strings starting with G are handled, and the store receives the command without that
  // letter; other APC strings are dropped.
  if (!data.empty() && data[0] == 'G')
    kitty_->command(data.substr(1));
}

} // namespace vtcore
