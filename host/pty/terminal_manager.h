// Terminals on pseudo-terminals, each with a bounded buffer of what its program printed, its exit,
// its size and a live event feed; plus process-less ("virtual") terminals whose output is fed in
// from outside.
//
//   auto terminals = std::make_shared<pty::TerminalManager>(runtime.executor());
//   auto id = terminals->create("session-1", {.command = "make", .args = {"test"}});
//   auto sub = terminals->subscribe(*id);           // snapshot + every event after it
//   auto exit = co_await terminals->wait_for_exit(*id);
//
// Every operation but wait_for_exit and write_input is synchronous and returns at once. Each
// terminal that runs a program has a task on the given executor that reads the pseudo-terminal
// as its output arrives, and a detached thread that waits for the exit.
#pragma once

#include "pty/output_buffer.h"
#include "pty/pty.h"
#include "pty/types.h"
#include "rt/broadcast.h"
#include "rt/task.h"
#include "rt/watch.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pty {

// Sees a terminal's output synchronously, chunk by chunk (see TerminalManager::tap_output).
using OutputTap = std::move_only_function<void(std::string_view bytes)>;

struct BufferState {
  OutputBuffer output;
  std::optional<TerminalExit> exit;
  std::size_t limit = MAX_OUTPUT_BYTES;
  bool truncated = false; // an append had to cut; cleared only by a full replacement
  bool released = false;
  OutputTap tap; // dropped once the exit is recorded
};

// One terminal, shared by its manager's map, its threads and callers that looked it up.
class TerminalEntry {
public:
  TerminalEntry(std::string session_id, std::size_t limit);

  [[nodiscard]] const std::string& session_id() const { return session_id_; }

  // Appends a chunk under the byte limit and broadcasts it whole, in buffer order.
  void append(std::string_view bytes);
  // Records the exit once; later exits are ignored. Input, resizing and the tap end with it.
  void set_exit(const TerminalExit& exit);
  // Asks the program's process group to end; a failure (typically: already gone) is only logged.
  void kill();
  [[nodiscard]] TerminalSnapshot snapshot() const;

  // The buffered length and whether an exit is recorded, without copying the output.
  struct OutputState {
    std::size_t size = 0;
    bool exited = false;
  };
  [[nodiscard]] OutputState output_state() const;

private:
  friend class TerminalManager;

  std::string session_id_;
  rt::BroadcastSender<TerminalEvent> events_;
  rt::WatchSender<std::optional<TerminalExit>> exit_watch_;

  // Lock order: buffer_mutex_ may be held while taking size_mutex_; no other nesting.
  mutable std::mutex buffer_mutex_;
  BufferState buffer_;
  std::mutex killer_mutex_;
  std::optional<Killer> killer_;
  std::mutex writer_mutex_;
  std::optional<Writer> writer_;
  std::mutex master_mutex_;
  std::optional<Master> master_;
  mutable std::mutex size_mutex_;
  std::optional<TerminalSize> size_;
  std::uint64_t answerer_ = 0; // under buffer_mutex_, so it is ordered with the output
};

// A snapshot and a receiver of every event after it, taken together so that no byte is lost or
// seen twice between the two.
struct TerminalSubscription {
  TerminalSnapshot snapshot;
  rt::BroadcastReceiver<TerminalEvent> events;
};

class TerminalManager {
public:
  struct Options {
    // How long a killed program's process group has to end after the hang-up signal before it
    // is killed outright.
    std::chrono::milliseconds kill_grace = std::chrono::seconds(2);
  };

  // Programs' output is read by tasks on `executor`'s runtime.
  explicit TerminalManager(rt::Executor executor);
  TerminalManager(rt::Executor executor, Options options);
  // Ends the programs of terminals still in the map: nobody can reach them any more.
  ~TerminalManager();
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  [[nodiscard]] std::shared_ptr<TerminalEntry> entry(const std::string& id) const;
  // The entry unless unknown (NotFound) or released (Released).
  [[nodiscard]] std::expected<std::shared_ptr<TerminalEntry>, TerminalError>
  live_entry(const std::string& id) const;

  // Starts a non-interactive program (24 rows by 80 columns, no input, no resizing) and returns
  // its new id, "term_" and a random UUID.
  [[nodiscard]] std::expected<std::string, TerminalError> create(std::string session_id,
                                                                 TerminalSpec spec);
  // Starts an interactive program under the given id; each side is at least 2.
  [[nodiscard]] std::expected<void, TerminalError>
  create_interactive(std::string session_id, std::string terminal_id, TerminalSpec spec,
                     std::uint16_t columns, std::uint16_t rows);

  [[nodiscard]] std::expected<void, TerminalError> kill(const std::string& id);
  [[nodiscard]] std::expected<TerminalSnapshot, TerminalError> output(const std::string& id) const;
  // Released terminals included; none when unknown.
  [[nodiscard]] std::optional<TerminalSnapshot> snapshot(const std::string& id) const;
  [[nodiscard]] std::optional<TerminalSubscription> subscribe(const std::string& id) const;
  // Hands `tap` the output kept so far, then every chunk appended after it, in order, on the
  // thread that appends it (the terminal's reader) and under the terminal's lock: it must be
  // quick and must not call into the terminal. Unlike a subscriber it never falls behind and
  // costs no task wake-up per chunk. It is dropped once the terminal has an exit (at once when it
  // has one already). False for an unknown terminal.
  bool tap_output(const std::string& id, OutputTap tap) const;
  // Writes all bytes to an interactive terminal. Blocks while the pseudo-terminal is full.
  [[nodiscard]] std::expected<void, TerminalError> write_input(const std::string& id,
                                                               std::string_view bytes);
  // Writes what the terminal takes at once without ever blocking (also not behind another
  // writer of the same terminal): the number of leading bytes written.
  [[nodiscard]] std::expected<std::size_t, TerminalError> write_input_now(const std::string& id,
                                                                          std::string_view bytes);
  [[nodiscard]] std::expected<void, TerminalError>
  resize(const std::string& id, std::uint16_t columns, std::uint16_t rows);
  // Names the reader that answers the queries in the output from here on (an Answerer event,
  // none when it is named already). False for an unknown terminal.
  bool set_answerer(const std::string& id, std::uint64_t reader);
  // Kills the program and refuses kill, output, release and wait_for_exit from then on; the
  // terminal stays readable through snapshot and subscribe.
  [[nodiscard]] std::expected<void, TerminalError> release(const std::string& id);
  // Takes the terminal out of the map and kills its program. Unknown ids are ignored.
  void remove(const std::string& id);
  // Kills and releases every terminal of this manager, for an owner that is going away.
  void release_all();
  // Waits until the terminal has an exit (its program ended, or a fed exit arrived).
  [[nodiscard]] rt::Task<std::expected<TerminalExit, TerminalError>>
  wait_for_exit(const std::string& id) const;

  // Process-less terminals fed from outside; each feed creates the terminal when unknown.
  void ensure_virtual(const std::string& session_id, const std::string& id);
  void feed_delta(const std::string& session_id, const std::string& id, std::string_view bytes);
  void feed_snapshot(const std::string& session_id, const std::string& id, std::string bytes);
  void feed_exit(const std::string& session_id, const std::string& id, const TerminalExit& exit);

private:
  enum class PtyMode { Batch, Interactive };

  [[nodiscard]] std::expected<void, TerminalError>
  spawn_command(const std::shared_ptr<TerminalEntry>& entry, const TerminalSpec& spec, PtySize size,
                PtyMode mode, const std::string& id) const;
  [[nodiscard]] std::vector<std::shared_ptr<TerminalEntry>> all_entries() const;

  rt::Executor executor_;
  Options options_;
  mutable std::mutex map_mutex_;
  std::unordered_map<std::string, std::shared_ptr<TerminalEntry>> map_;
};

} // namespace pty
