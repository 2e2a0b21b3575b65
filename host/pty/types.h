// Value types of the terminal engine: what to start, a terminal's exit, a copy of its state,
// the events it broadcasts and the errors its operations return.
//
//   TerminalSpec spec{.command = "/bin/sh", .args = {"-c", "echo hi"}};
//   auto id = manager->create("session-1", std::move(spec));   // "term_<uuid>"
//   if (!id) LOG_WARN("pty", "start failed", {{"error", id.error().to_string()}});
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"

namespace pty {

// The most bytes a terminal keeps; a smaller per-terminal limit may be asked for.
inline constexpr std::size_t MAX_OUTPUT_BYTES = 4 * 1024 * 1024;
inline constexpr std::uint16_t kDefaultRows = 24;
inline constexpr std::uint16_t kDefaultColumns = 80;
inline constexpr std::uint16_t kMinPtySide = 2;
inline constexpr std::size_t kReadChunkBytes = 8192;
inline constexpr std::size_t kEventCapacity = 256;
inline constexpr std::string_view kTerminalIdPrefix = "term_";

struct TerminalSpec {
  std::optional<std::size_t> output_byte_limit;
  std::string command;
  std::vector<std::string> args;
  // Applied in order: a later pair overrides an earlier one and any inherited variable.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
};

struct TerminalExit {
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> signal;

  friend bool operator==(const TerminalExit&, const TerminalExit&) = default;
};

// Columns then rows.
struct TerminalSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;

  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

struct TerminalSnapshot {
  std::string output; // raw bytes, escape sequences included
  std::optional<TerminalExit> exit;
  std::optional<TerminalSize> size;
  bool truncated = false;
  // The reader that answers the queries in the output after this snapshot (see
  // TerminalEvent::Answerer); 0: none named.
  std::uint64_t answerer = 0;

  // The output as readable text: escape sequences removed, invalid UTF-8 replaced with U+FFFD,
  // CR LF turned into LF.
  [[nodiscard]] std::string text() const;
};

// One broadcast item. Output chunks are shared immutable bytes, so every receiver's copy of an
// event is cheap however many subscribers there are.
struct TerminalEvent {
  struct Output {
    std::shared_ptr<const std::string> data;
    [[nodiscard]] std::string_view bytes() const { return data ? *data : std::string_view{}; }
  };
  struct Reset {};
  struct Exit {
    TerminalExit exit;
  };
  struct Resize {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
  };
  // From here on the reader with this number answers the queries in the output (a program's
  // request for the cursor position, say): every reader sees the same query, and the program
  // would take a second answer as typed input. The numbers are the terminal's owner's; the
  // terminal keeps the naming in order with its output. 0: none.
  struct Answerer {
    std::uint64_t reader = 0;
  };

  std::variant<Output, Reset, Exit, Resize, Answerer> value;
};

class TerminalError {
public:
  enum class Kind { NotFound, Released, Spawn, NotWritable };

  TerminalError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static TerminalError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
  static TerminalError released(std::string id) { return {Kind::Released, std::move(id)}; }
  static TerminalError spawn(std::string text) { return {Kind::Spawn, std::move(text)}; }
  static TerminalError not_writable(std::string text) {
    return {Kind::NotWritable, std::move(text)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried text: a terminal id, or the spawner's or the I/O error's text.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }

  friend bool operator==(const TerminalError&, const TerminalError&) = default;

private:
  Kind kind_;
  std::string text_;
};

static_assert(util::Error<TerminalError>);

// Turns every LF not preceded by CR within `bytes` into CR LF; a leading LF always gets a CR.
[[nodiscard]] std::string lf_to_crlf(std::string_view bytes);

// Removes ANSI escape sequences (CSI, OSC, DCS, SOS, PM, APC and the short ESC forms) and the C0
// control characters other than TAB, LF and CR. An unfinished sequence at the end is dropped.
[[nodiscard]] std::string strip_ansi_escapes(std::string_view bytes);

} // namespace pty
