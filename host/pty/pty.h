// The platform layer under the terminal engine: a program started on the slave side of a new
// pseudo-terminal, with the master side split into a reader, a writer and a resizable handle.
//
//   auto spawned = pty::spawn(command, {.rows = 24, .columns = 80});
//   if (!spawned) return TerminalError::spawn(spawned.error().to_string());
//   auto n = spawned->reader.read(buf);           // blocks; 0 at end of output
//   auto fd = std::move(spawned->reader).into_nonblocking();  // or: handed to a reactor
//   auto status = spawned->child.wait();          // blocks until the program ends
//
// The program runs in a session and process group of its own, so its killer reaches every
// process of the group, not only the first one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "util/error.h"
#include "util/unique_fd.h"

namespace pty {

using Fd = util::UniqueFd;

// Why a pseudo-terminal operation failed; the display text is the whole message.
class PtyError {
public:
  enum class Kind {
    // The command cannot be run as given: a NUL byte, a bad environment variable, an empty or
    // unknown program, a missing working folder.
    InvalidCommand,
    // A system call failed; the text is the system's description, after the call's name where
    // one is given.
    System,
    // The program could not be started on the terminal after the fork.
    Start,
    // The program's process group has already ended, so there is nothing left to signal.
    GroupEnded,
  };

  PtyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& to_string() const { return text_; }
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }

  friend bool operator==(const PtyError&, const PtyError&) = default;

private:
  Kind kind_;
  std::string text_;
};

static_assert(util::Error<PtyError>);

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t columns = 80;
};

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env; // over the server's own environment
  std::optional<std::string> cwd;
};

class Master {
public:
  explicit Master(Fd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] std::expected<void, PtyError> resize(PtySize size) const;

private:
  Fd fd_;
};

class Reader {
public:
  explicit Reader(Fd fd) : fd_(std::move(fd)) {}
  // Blocks for the next bytes; 0 at end of output. The slave side closing shows as an error on
  // some systems, which callers treat like the end.
  [[nodiscard]] std::expected<std::size_t, PtyError> read(std::span<char> buf) const;
  // The descriptor in non-blocking mode, for a reactor to wait on. The mode belongs to the
  // master itself, so the writer's copy is then non-blocking too (its writes allow for that).
  [[nodiscard]] std::expected<Fd, PtyError> into_nonblocking() &&;

private:
  Fd fd_;
};

class Writer {
public:
  explicit Writer(Fd fd) : fd_(std::move(fd)) {}
  // Writes every byte, waiting for room while the terminal's input queue is full.
  [[nodiscard]] std::expected<void, PtyError> write_all(std::string_view bytes) const;
  // Writes what the terminal takes at once, for a master in non-blocking mode: the number of
  // leading bytes written, 0 when its input queue is full.
  [[nodiscard]] std::expected<std::size_t, PtyError> write_now(std::string_view bytes) const;

private:
  Fd fd_;
};

// Ends a program's whole process group: the hang-up signal first, then, for whatever is still
// there after the grace period, a forced kill.
//
// Once the program has been reaped and its group found empty, the group's id may be handed to an
// unrelated program, so from then on the killer signals nothing.
class Killer {
public:
  Killer(pid_t group, std::shared_ptr<const std::atomic<bool>> group_gone,
         std::chrono::milliseconds grace)
      : group_(group), group_gone_(std::move(group_gone)), grace_(grace) {}
  [[nodiscard]] std::expected<void, PtyError> kill() const;
  // The forced kill at once, for a program whose start could not be completed.
  void kill_now() const;

private:
  pid_t group_;
  std::shared_ptr<const std::atomic<bool>> group_gone_;
  std::chrono::milliseconds grace_;
};

struct ExitStatus {
  std::uint32_t exit_code = 0;
  std::optional<std::string> signal; // the system's description, for a death by signal
};

class Child {
public:
  explicit Child(pid_t pid) : pid_(pid), group_gone_(std::make_shared<std::atomic<bool>>(false)) {}
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] Killer killer(std::chrono::milliseconds grace) const {
    return {pid_, group_gone_, grace};
  }
  // Blocks until the program ends and reaps it. A death by signal reports exit code 1.
  [[nodiscard]] std::expected<ExitStatus, PtyError> wait() const;

private:
  pid_t pid_;
  std::shared_ptr<std::atomic<bool>> group_gone_;
};

struct Spawned {
  Child child;
  Master master;
  Reader reader;
  Writer writer;
};

// Opens a pseudo-terminal of `size` and starts the command on it. A program name without a slash
// is looked up through the PATH of the command's environment. A working folder that is given must
// exist; without one the program starts in the HOME folder of its environment. Nothing is left
// running when this fails.
[[nodiscard]] std::expected<Spawned, PtyError> spawn(const Command& command, PtySize size);

} // namespace pty
