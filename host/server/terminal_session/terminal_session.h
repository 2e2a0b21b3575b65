// The live side of the user's terminal sessions: each one an interactive login shell on a
// pseudo-terminal, keyed by its session id, with an exit watcher that records how it ended and a
// title watcher that stores the window titles its programs set.
//
//   auto terminals = TerminalSessionManager::create(ex, db, list_sender);
//   auto line = compose_command_line(preset, input);        // none: a plain login shell
//   if (auto started = terminals->spawn(id, line, cwd); !started) { /* started.error() */ }
//   terminals->terminals().write_input(id, "ls\r");
//   terminals->kill_all();                                   // at shutdown
//
// A "run" is one started terminal of a session. Every start gives the session a new run number,
// and the watchers of a run record nothing once a newer run, a removal or shutdown has come.
// The session's run lock (an async mutex) is held by whoever must not interleave with a
// watcher's record: the creation of a row, a restart and its row update, and the watchers
// themselves while they record.
#pragma once

#include "pty/terminal_manager.h"
#include "rt/broadcast.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/watch.h"
#include "server/db/db.h"
#include "util/error.h"
#include "varo/session/v1/session.pb.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace server::terminal_session {

using ListSender = rt::BroadcastSender<varo::session::v1::SessionListEvent>;

// The newest part of a session's output that is kept.
inline constexpr std::size_t kOutputByteLimit = 1024 * 1024;
inline constexpr std::uint16_t kStartColumns = 80;
inline constexpr std::uint16_t kStartRows = 24;
inline constexpr std::size_t kMaxTitleBytes = 512;

// Why a session's terminal did not start: the terminal engine refused it (its display text), or
// a restart found no stored way to start it.
class StartError {
public:
  enum class Kind { Engine, NoStoredCommand };
  static StartError engine(std::string text) { return StartError(Kind::Engine, std::move(text)); }
  static StartError no_stored_command(const std::string& session_id) {
    return StartError(Kind::NoStoredCommand, "no stored command for session `" + session_id + "`");
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const { return text_; }
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }

private:
  StartError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};
static_assert(util::Error<StartError>);

// How to start a session's terminal (again).
struct SpawnSpec {
  std::string working_directory;
  std::optional<std::string> command_line; // none: a plain interactive login shell

  bool operator==(const SpawnSpec&) const = default;
};

// The text as one single-quoted shell word.
[[nodiscard]] std::string sh_quote(std::string_view text);

// The line a preset's session runs with "-c", or none for a plain login shell. It holds the
// preset's environment values: store it, never log it.
[[nodiscard]] std::optional<std::string>
compose_command_line(const db::TerminalPresetRow& preset, const std::optional<std::string>& input);

// SHELL when it is valid UTF-8 and not blank, else the user's shell from the password database,
// else "/bin/sh".
[[nodiscard]] std::string login_shell();
// The same choice from given values (a SHELL value as raw bytes, the password database's shell).
[[nodiscard]] std::string choose_login_shell(std::optional<std::string_view> shell_env,
                                             std::optional<std::string_view> user_db_shell);

[[nodiscard]] pty::TerminalSpec terminal_spec(const SpawnSpec& spec);

// The largest terminal a client may ask for: 8192 pixels each way at an 8 by 16 pixel cell,
// beyond any screen. Every viewer mirrors the size, so one device's wish costs all of them.
inline constexpr std::uint16_t kMaxColumns = 1024;
inline constexpr std::uint16_t kMaxRows = 512;

// A size asked for by a client (32 bits on the wire) as terminal sides: values past the largest
// terminal are held at it instead of wrapping around.
[[nodiscard]] std::uint16_t clamp_columns(std::uint32_t value);
[[nodiscard]] std::uint16_t clamp_rows(std::uint32_t value);

// The bytes of a title as text (invalid UTF-8 replaced, white space trimmed); none when blank.
[[nodiscard]] std::optional<std::string> finish_title(std::string_view bytes);

// Finds the titles set by OSC 0 and OSC 2 sequences in a terminal's output; a sequence may be
// split across chunks.
class OscTitleScanner {
public:
  // The last complete title found in the chunk, if any.
  std::optional<std::string> push(std::string_view chunk);
  // Back to the ground state, dropping any partial sequence.
  void reset();

private:
  enum class State { Ground, Escape, Number, Title, Skip, TitleEscape, SkipEscape };

  State state_ = State::Ground;
  std::string buffer_; // the OSC number's digits, or the title's bytes
};

class TerminalSessionManager : public std::enable_shared_from_this<TerminalSessionManager> {
public:
  struct Options {
    // How long a killed shell's process group has to end before it is killed outright.
    std::chrono::milliseconds kill_grace = std::chrono::seconds(2);
  };

  // The watchers run on `executor`'s runtime.
  [[nodiscard]] static std::shared_ptr<TerminalSessionManager>
  create(rt::Executor executor, db::Db db, ListSender list_events, Options options);
  [[nodiscard]] static std::shared_ptr<TerminalSessionManager>
  create(rt::Executor executor, db::Db db, ListSender list_events) {
    return create(std::move(executor), std::move(db), std::move(list_events), Options{});
  }

  TerminalSessionManager(const TerminalSessionManager&) = delete;
  TerminalSessionManager& operator=(const TerminalSessionManager&) = delete;

  // The engine holding one terminal per live session, its id being the session id.
  [[nodiscard]] pty::TerminalManager& terminals() { return terminals_; }
  [[nodiscard]] const db::Db& db() const { return db_; }
  [[nodiscard]] const ListSender& list_events() const { return list_events_; }

  // Starts the session's terminal at 80 by 24, remembers how and starts its watchers.
  [[nodiscard]] std::expected<void, StartError> spawn(const std::string& session_id,
                                                      std::optional<std::string> command_line,
                                                      std::string working_directory);
  // Replaces the session's terminal by a fresh one from its stored spec; a side of 0 keeps the
  // current size (80 by 24 when there is no terminal).
  [[nodiscard]] std::expected<void, StartError> restart(const std::string& session_id,
                                                        std::uint16_t columns, std::uint16_t rows);
  // Stores a spec made of the arguments, then restarts.
  [[nodiscard]] std::expected<void, StartError>
  restart_from_row(const std::string& session_id, std::optional<std::string> command_line,
                   std::string working_directory, std::uint16_t columns, std::uint16_t rows);
  // Kills and drops the terminal and forgets the spec; its watchers record nothing any more.
  void remove(const std::string& session_id);
  // At shutdown: kills every terminal with a stored spec. The rows of these sessions are left
  // as they are (running), so the next start-up marks them ended by "restart".
  void kill_all();

  // The clients attached to a session's terminal ("viewers"). Each one sees every query the
  // program prints, and the program takes any answer after the first as typed input, so exactly
  // one of them answers: the one whose size the terminal took last (the first to attach, one
  // that resized it alone or forced its size), and when it goes, the one attached longest. A
  // viewer left alone gets the size it last asked for. The terminal carries the naming in order
  // with its output (pty::TerminalEvent::Answerer), by the viewer's number.
  struct Registration {
    std::uint64_t viewer = 0;
    bool first = false; // no other viewer was attached
  };
  // A new viewer that would like `columns` by `rows` (0: no wish); the first one gets that size.
  Registration register_attach(const std::string& session_id, std::uint16_t columns,
                               std::uint16_t rows);
  // The viewer's resize: applied when forced or when it is the sole viewer, and it then answers.
  // Either way it is the size the viewer gets once it is left alone. False when not applied.
  bool resize_viewer(const std::string& session_id, std::uint64_t viewer, std::uint16_t columns,
                     std::uint16_t rows, bool force);
  void unregister_attach(const std::string& session_id, std::uint64_t viewer);
  [[nodiscard]] bool is_sole_viewer(const std::string& session_id) const;
  [[nodiscard]] std::size_t viewer_count(const std::string& session_id) const;
  // The viewer that answers now; 0 when none is attached.
  [[nodiscard]] std::uint64_t answerer(const std::string& session_id) const;

  [[nodiscard]] std::optional<SpawnSpec> spec(const std::string& session_id) const;
  // The session's run lock, made on first use and kept until the session is removed. Only for
  // ids of stored sessions: every id asked for stays in the table until then.
  [[nodiscard]] std::shared_ptr<rt::AsyncMutex> run_lock(const std::string& session_id);
  // How many sessions have a run lock.
  [[nodiscard]] std::size_t run_lock_count() const;

  struct Private {};
  TerminalSessionManager(Private, rt::Executor executor, db::Db db, ListSender list_events,
                         Options options);

private:
  [[nodiscard]] std::expected<void, StartError> start(const std::string& session_id,
                                                      const SpawnSpec& spec, std::uint16_t columns,
                                                      std::uint16_t rows);
  // Gives the terminal just started under the id a new run number and starts its watchers.
  void begin_run(const std::string& session_id);
  // Starts both watchers of the run that was just started under the session id.
  void start_watchers(const std::string& session_id, std::uint64_t run);
  [[nodiscard]] bool is_current_run(const std::string& session_id, std::uint64_t run) const;
  void end_run(const std::string& session_id);

  static rt::Task<void>
  watch_exit(std::shared_ptr<TerminalSessionManager> self, std::string session_id,
             std::uint64_t run,
             rt::Task<std::expected<pty::TerminalExit, pty::TerminalError>> exit);
  // Stores each title the run's terminal sets, as its output tap finds them; when titles come
  // faster than the store takes them, the newest one wins.
  static rt::Task<void> store_titles(std::shared_ptr<TerminalSessionManager> self,
                                     std::string session_id, std::uint64_t run,
                                     rt::WatchReceiver<std::optional<std::string>> titles);
  // Stores the title of the run (unless it is no longer current) and publishes the row.
  rt::Task<void> persist_title(std::string session_id, std::uint64_t run, std::string title);

  rt::Executor executor_;
  db::Db db_;
  ListSender list_events_;
  pty::TerminalManager terminals_;

  mutable std::mutex specs_mutex_;
  std::unordered_map<std::string, SpawnSpec> specs_;
  struct Viewer {
    std::uint64_t id = 0;
    std::optional<pty::TerminalSize> wanted;
  };
  struct Viewers {
    std::vector<Viewer> attached; // in attach order
    std::uint64_t answerer = 0;
  };
  // Applies a viewer's size and names the answerer on the session's terminal. Called with the
  // viewers' lock held: the namings reach the terminal in the order they were made here. The
  // terminal's calls are quick and never come back here.
  void apply_locked(const std::string& session_id, const std::optional<pty::TerminalSize>& size,
                    std::uint64_t answerer);

  mutable std::mutex viewers_mutex_;
  std::unordered_map<std::string, Viewers> viewers_;
  std::uint64_t next_viewer_ = 0;
  mutable std::mutex runs_mutex_;
  std::unordered_map<std::string, std::uint64_t> runs_;
  std::uint64_t next_run_ = 0;
  std::unordered_map<std::string, std::shared_ptr<rt::AsyncMutex>> run_locks_;
  std::atomic<bool> stopping_{false};
};

// Re-reads the session's row and publishes it as session_updated; a missing row publishes
// nothing, a store failure is logged.
rt::Task<void> publish_session_row_updated(db::Db db, ListSender list_events,
                                           std::string session_id);

} // namespace server::terminal_session
