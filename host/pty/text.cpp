/*
 * Turns terminal bytes into plain text and terminal errors into messages. Stripping is a state
 * machine fed one byte at a time: outside a sequence, text and kept controls are copied, while the
 * bytes of a sequence mainly just move the state along. Snapshot text builds on it by stripping,
 * then repairing UTF-8, then joining line ends. No state outlives a call, so each call starts as
 * if outside a sequence.
 */
#include "pty/types.h"

#include "util/utf8.h"

#include <fmt/format.h>

namespace pty {

std::string TerminalError::to_string() const {
  switch (kind_) {
  case Kind::NotFound:
    return fmt::format("terminal not found: {}", text_);
  case Kind::Released:
    return fmt::format("terminal was released: {}", text_);
  case Kind::Spawn:
    return fmt::format("failed to spawn command: {}", text_);
  case Kind::NotWritable:
    return fmt::format("terminal is not writable: {}", text_);
  }
  // Reached only if kind_ holds a value outside the enumerators; without a default case, compilers
  // can warn when a new enumerator is not handled above.
  return text_;
}

std::string lf_to_crlf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Looks back at the input, not at out, so two LFs in a row each get their own CR.
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) {
      out.push_back('\r');
    }
    out.push_back(bytes[i]);
  }
  return out;
}

namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1a;

bool kept_control(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\r';
}
// The parameter must be unsigned: as negative signed chars, UTF-8 bytes from 0x80 up would pass
// the < 0x20 test and be dropped.
bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

enum class State { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };

void keep_if_text(unsigned char c, std::string& out) {
  if (!is_control(c) || kept_control(c)) {
    out.push_back(static_cast<char>(c));
  }
}

// The state after the byte that follows an ESC.
State after_escape(unsigned char c, std::string& out) {
  if (c == '[') {
    return State::Csi;
  }
  // These bytes also lie in 0x30 to 0x7e, so they must be tested before that range below, which
  // would end the sequence at once and let the string's content through as text.
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
    return State::String;
  }
  if (c >= 0x20 && c <= 0x2f) {
    return State::EscapeIntermediate;
  }
  if (c == kEsc) {
    return State::Escape;
  }
  if (c >= 0x30 && c <= 0x7e) {
    return State::Ground;
  }
  // Not a sequence after all: the lone ESC goes, the byte is ordinary text or control.
  keep_if_text(c, out);
  return State::Ground;
}

} // namespace

std::string strip_ansi_escapes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  State state = State::Ground;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (state) {
    case State::Ground:
      if (c == kEsc) {
        state = State::Escape;
      } else {
        keep_if_text(c, out);
      }
      break;
    case State::Escape:
      state = after_escape(c, out);
      break;
    case State::EscapeIntermediate:
      if (c >= 0x30 && c <= 0x7e) {
        state = State::Ground;
      } else if (c == kEsc) {
        state = State::Escape;
      } else if (c == kCan || c == kSub) {
        state = State::Ground;
      } else if (!(c >= 0x20 && c <= 0x2f)) {
        state = State::Ground;
        keep_if_text(c, out);
      }
      break;
    case State::Csi:
      if (c >= 0x40 && c <= 0x7e) {
        state = State::Ground;
      } else if (c >= 0x20 && c <= 0x3f) {
        // parameter and intermediate bytes
      } else if (c == kEsc) {
        state = State::Escape;
      } else if (c == kCan || c == kSub) {
        state = State::Ground;
      } else if (is_control(c)) {
        // Controls inside a sequence take effect as if they stood outside it.
        if (kept_control(c)) {
          // The state stays Csi, so ESC [ 3 LF 1 m x gives LF x.
          out.push_back(ch);
        }
      } else {
        // Only bytes from 0x80 up get here; they abandon the sequence and count as text.
        state = State::Ground;
        out.push_back(ch);
      }
      break;
    case State::String:
      if (c == kBel || c == kCan || c == kSub) {
        state = State::Ground;
      } else if (c == kEsc) {
        state = State::StringEscape;
      }
      break;
    case State::StringEscape:
      // ESC \ terminates the string; any other ESC ends it and starts a new sequence.
      state = c == '\\' ? State::Ground : after_escape(c, out);
      break;
    }
  }
  return out;
}

std::string TerminalSnapshot::text() const {
  const std::string decoded = util::utf8_lossy(strip_ansi_escapes(output));
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // Only a CR directly before LF is skipped: CR CR LF becomes CR LF.
    if (decoded[i] == '\r' && i + 1 < decoded.size() && decoded[i + 1] == '\n') {
      continue;
    }
    out.push_back(decoded[i]);
  }
  return out;
}

} // namespace pty
