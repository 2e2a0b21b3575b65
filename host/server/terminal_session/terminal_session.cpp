/*
 * Runs login shells on pseudo-terminals for sessions, shares each terminal among its attached
 * viewers, and turns exits and window titles into database changes and list events. Both spawn and
 * restart create the terminal first, then begin_run numbers the run and start_watchers launches
 * the coroutines that follow it. A watcher takes the session's run lock and checks its run number
 * again before it writes, so a removal or restart makes it stale without cancelling it. Three
 * plain mutexes guard the specs, the viewers, and the runs with their lock table; none is held
 * while another is taken or across a co_await.
 */
#include "server/terminal_session/terminal_session.h"

#include "log/log.h"
#include "server/convert/proto.h"
#include "server/terminal_session/log_target.h"
#include "util/env.h"
#include "util/utf8.h"

#include <algorithm>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace server::terminal_session {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;
// Bounds the buffer while a number is read: four digits fit, a fifth makes the scanner skip the
// sequence.
constexpr std::size_t kMaxOscDigits = 4;

bool is_blank(std::string_view text) {
  return util::trim(text).empty();
}

// The password entry's strings lie in `buf`, so the shell is copied out before the buffer goes. A
// failed lookup and a user without an entry (return value 0, `found` null) both give none.
std::optional<std::string> user_db_shell() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_shell == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_shell);
}

} // namespace

// ---- command lines and specs --------------------------------------------------------------------

std::string sh_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Joins the environment assignments, the command with its arguments and the typed input into one
// shell line. With A=1, command vim, argument -n and input " a b " the result is A='1' 'vim' '-n'
// 'a b'.
std::optional<std::string> compose_command_line(const db::TerminalPresetRow& preset,
                                                const std::optional<std::string>& input) {
  // Blank input counts as no input. The view points into `input`, which outlives it.
  std::optional<std::string_view> typed;
  if (input) {
    if (auto trimmed = util::trim(*input); !trimmed.empty()) {
      typed = trimmed;
    }
  }
  std::vector<std::string> words;
  for (const auto& [name, value] : preset.env) {
    // Only the value is quoted: the shell would not take a word with a quoted name as an
    // assignment.
    words.push_back(name + "=" + sh_quote(value));
  }
  const std::string_view command = util::trim(preset.command);
  if (!command.empty()) {
    words.push_back(sh_quote(command));
    for (const auto& arg : preset.args) {
      words.push_back(sh_quote(arg));
    }
    if (typed) {
      // Behind a preset command the input is one argument, spaces and all, and the shell expands
      // nothing in it.
      words.push_back(sh_quote(*typed));
    }
  } else if (typed) {
    // A command line the user typed: the shell is to read it as written.
    words.emplace_back(*typed);
  } else if (words.empty()) {
    return std::nullopt;
  } else {
    // Only assignments so far. Without a command the shell would set them for itself and end; with
    // exec they reach the interactive shell that takes its place.
    words.emplace_back("exec \"$SHELL\"");
  }
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) {
      line += ' ';
    }
    line += word;
  }
  return line;
}

// The blank test only decides whether a value counts; the chosen one is returned untrimmed. A
// SHELL that is set but blank falls through to the password database just like a missing one.
std::string choose_login_shell(std::optional<std::string_view> shell_env,
                               std::optional<std::string_view> user_db_shell) {
  if (shell_env && util::is_valid_utf8(*shell_env) && !is_blank(*shell_env)) {
    return std::string(*shell_env);
  }
  if (user_db_shell && !is_blank(*user_db_shell)) {
    return std::string(*user_db_shell);
  }
  return "/bin/sh";
}

std::string login_shell() {
  const char* raw = std::getenv("SHELL");
  std::optional<std::string_view> shell_env;
  if (raw != nullptr) {
    shell_env = raw;
  }
  // Must stay a named local: the view passed on points into it until choose_login_shell has
  // returned its own copy.
  auto from_db = user_db_shell();
  return choose_login_shell(shell_env, from_db ? std::optional<std::string_view>(*from_db)
                                               : std::optional<std::string_view>());
}

pty::TerminalSpec terminal_spec(const SpawnSpec& spec) {
  pty::TerminalSpec out;
  out.output_byte_limit = kOutputByteLimit;
  out.command = login_shell();
  out.args = {"-i", "-l"};
  if (spec.command_line) {
    out.args.emplace_back("-c");
    // The whole line is a single argument after "-c", so the shell does the word splitting and
    // undoes the quoting of compose_command_line.
    out.args.push_back(*spec.command_line);
  }
  out.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  out.cwd = spec.working_directory;
  return out;
}

// The minimum is taken in 32 bits, before the narrowing: 70000 gives 1024, where a bare cast would
// give 4464. Zero stays zero, which viewers use for "no wish".
std::uint16_t clamp_columns(std::uint32_t value) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(value, kMaxColumns));
}

// Works as clamp_columns does: 65536 gives 512, where a bare cast would give 0 and so read as no
// wish.
std::uint16_t clamp_rows(std::uint32_t value) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(value, kMaxRows));
}

// ---- titles -------------------------------------------------------------------------------------

std::optional<std::string> finish_title(std::string_view bytes) {
  std::string text = util::utf8_lossy(bytes);
  // A view into `text`, hence the copy on return.
  std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

void OscTitleScanner::reset() {
  state_ = State::Ground;
  buffer_.clear();
}

// Feeds the chunk through the state machine one byte at a time; `state_` and `buffer_` survive the
// call, so a title may begin in one chunk and end in a later one. ESC ] 0 ; a b BEL goes through
// Escape, Number and Title and yields "ab". When a chunk completes several titles, the last one
// that is not blank is returned.
std::optional<std::string> OscTitleScanner::push(std::string_view chunk) {
  std::optional<std::string> found;
  // A blank title sets nothing, so one found earlier in the same chunk stands.
  auto end_title = [&] {
    if (auto title = finish_title(buffer_)) {
      found = std::move(title);
    }
    buffer_.clear();
    state_ = State::Ground;
  };
  // Gives up on the sequence but keeps reading to its terminator, so that its payload is not
  // scanned as ordinary output.
  auto skip = [&] {
    buffer_.clear();
    state_ = State::Skip;
  };
  for (char byte : chunk) {
    switch (state_) {
    case State::Ground:
      if (byte == kEsc) {
        state_ = State::Escape;
      }
      break;
    case State::Escape:
      if (byte == ']') {
        buffer_.clear();
        state_ = State::Number;
      } else {
        // Not an OSC sequence: what follows is read as plain output again.
        state_ = State::Ground;
      }
      break;
    case State::Number:
      if (byte >= '0' && byte <= '9' && buffer_.size() < kMaxOscDigits) {
        buffer_ += byte;
      } else if (byte == kBel) {
        // The sequence ended before any text came, so there is no title to report.
        buffer_.clear();
        state_ = State::Ground;
      } else if (byte == ';' && (buffer_ == "0" || buffer_ == "2")) {
        buffer_.clear();
        state_ = State::Title;
      } else {
        skip();
      }
      break;
    case State::Title:
      if (byte == kBel) {
        end_title();
      } else if (byte == kEsc) {
        state_ = State::TitleEscape;
      } else if (buffer_.size() < kMaxTitleBytes) {
        buffer_ += byte;
      } else {
        // An overlong title is dropped whole rather than cut: 512 bytes still fit, the next one
        // discards them all.
        skip();
      }
      break;
    case State::TitleEscape:
      if (byte == '\\') {
        end_title();
      } else {
        skip();
      }
      break;
    case State::Skip:
      if (byte == kBel) {
        state_ = State::Ground;
      } else if (byte == kEsc) {
        state_ = State::SkipEscape;
      }
      break;
    case State::SkipEscape:
      state_ = byte == '\\' ? State::Ground : State::Skip;
      break;
    }
  }
  return found;
}

// ---- the manager --------------------------------------------------------------------------------

std::shared_ptr<TerminalSessionManager> TerminalSessionManager::create(rt::Executor executor,
                                                                       db::Db db,
                                                                       ListSender list_events,
                                                                       Options options) {
  // The manager has to be owned by a shared_ptr, because start_watchers calls shared_from_this.
  return std::make_shared<TerminalSessionManager>(Private{}, std::move(executor), std::move(db),
                                                  std::move(list_events), options);
}

// `terminals_` is built from the member `executor_`, as the parameter has been moved from by then.
// This relies on `executor_` being declared before `terminals_`.
TerminalSessionManager::TerminalSessionManager(Private, rt::Executor executor, db::Db db,
                                               ListSender list_events, Options options)
    : executor_(std::move(executor)), db_(std::move(db)), list_events_(std::move(list_events)),
      terminals_(executor_, pty::TerminalManager::Options{.kill_grace = options.kill_grace}) {}

// The part of a restart that follows the removal of the old terminal. On failure no run begins,
// and the spec stays stored for another try.
std::expected<void, StartError> TerminalSessionManager::start(const std::string& session_id,
                                                              const SpawnSpec& spec,
                                                              std::uint16_t columns,
                                                              std::uint16_t rows) {
  auto created =
      terminals_.create_interactive(session_id, session_id, terminal_spec(spec), columns, rows);
  if (!created) {
    return std::unexpected(StartError::engine(created.error().to_string()));
  }
  begin_run(session_id);
  // The viewers of the terminal this one replaces stay counted until their streams end.
  std::lock_guard lock(viewers_mutex_);
  // Names the answerer again for the new terminal. It is read and sent under the viewers' lock, so
  // it cannot undo a naming made meanwhile by an attach or resize.
  if (auto it = viewers_.find(session_id); it != viewers_.end()) {
    (void)terminals_.set_answerer(session_id, it->second.answerer);
  }
  return {};
}

std::expected<void, StartError>
TerminalSessionManager::spawn(const std::string& session_id,
                              std::optional<std::string> command_line,
                              std::string working_directory) {
  SpawnSpec spec{.working_directory = std::move(working_directory),
                 .command_line = std::move(command_line)};
  auto created = terminals_.create_interactive(session_id, session_id, terminal_spec(spec),
                                               kStartColumns, kStartRows);
  if (!created) {
    return std::unexpected(StartError::engine(created.error().to_string()));
  }
  {
    // Stored only once the terminal exists, so a failed spawn leaves no new spec. It comes before
    // begin_run because the exit watcher may call remove, and a spec stored after that would
    // outlive its session.
    std::lock_guard lock(specs_mutex_);
    specs_.insert_or_assign(session_id, std::move(spec));
  }
  begin_run(session_id);
  return {};
}

std::expected<void, StartError> TerminalSessionManager::restart(const std::string& session_id,
                                                                std::uint16_t columns,
                                                                std::uint16_t rows) {
  // Works on a copy, so the specs' lock is not held while terminals are removed and created.
  std::optional<SpawnSpec> stored = spec(session_id);
  if (!stored) {
    return std::unexpected(StartError::no_stored_command(session_id));
  }
  // One zero side discards both: a request for 120 by 0 on a terminal of 100 by 30 gives 100 by
  // 30. The snapshot has to be read before the old terminal is removed below.
  if (columns == 0 || rows == 0) {
    columns = kStartColumns;
    rows = kStartRows;
    if (auto snap = terminals_.snapshot(session_id); snap && snap->size) {
      columns = snap->size->columns;
      rows = snap->size->rows;
    }
  }
  // The old run's watchers must not record the end of the terminal this removal kills.
  end_run(session_id);
  terminals_.remove(session_id);
  return start(session_id, *stored, columns, rows);
}

// The new spec replaces the stored one before the restart is tried and stays even if that fails,
// so a later restart uses it.
std::expected<void, StartError> TerminalSessionManager::restart_from_row(
    const std::string& session_id, std::optional<std::string> command_line,
    std::string working_directory, std::uint16_t columns, std::uint16_t rows) {
  {
    std::lock_guard lock(specs_mutex_);
    specs_.insert_or_assign(session_id, SpawnSpec{.working_directory = std::move(working_directory),
                                                  .command_line = std::move(command_line)});
  }
  return restart(session_id, columns, rows);
}

// The run ends before the terminal is removed, so the exit this causes finds its run no longer
// current. Viewers are not touched; their entries go as each one unregisters.
void TerminalSessionManager::remove(const std::string& session_id) {
  end_run(session_id);
  terminals_.remove(session_id);
  {
    std::lock_guard lock(specs_mutex_);
    specs_.erase(session_id);
  }
  // The session is gone: a holder of its lock keeps the lock alive until it lets go.
  std::lock_guard lock(runs_mutex_);
  run_locks_.erase(session_id);
}

void TerminalSessionManager::kill_all() {
  // Set before any kill, so that every exit the kills cause is seen after it.
  stopping_.store(true);
  // The ids are copied first, so no kill happens under the specs' lock. The specs themselves are
  // kept.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(specs_mutex_);
    ids.reserve(specs_.size());
    for (const auto& [id, spec] : specs_) {
      ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    (void)terminals_.kill(id);
  }
}

namespace {

// A size counts only with both sides set; 80 by 0 is no wish at all.
std::optional<pty::TerminalSize> viewer_wish(std::uint16_t columns, std::uint16_t rows) {
  if (columns == 0 || rows == 0) {
    return std::nullopt;
  }
  return pty::TerminalSize{.columns = columns, .rows = rows};
}

} // namespace

void TerminalSessionManager::apply_locked(const std::string& session_id,
                                          const std::optional<pty::TerminalSize>& size,
                                          std::uint64_t answerer) {
  // Without a size the terminal keeps the one it has and only the naming is sent.
  if (size) {
    (void)terminals_.resize(session_id, size->columns, size->rows);
  }
  // After the size: the answerer's queries come at the grid it shows.
  (void)terminals_.set_answerer(session_id, answerer);
}

TerminalSessionManager::Registration
TerminalSessionManager::register_attach(const std::string& session_id, std::uint16_t columns,
                                        std::uint16_t rows) {
  std::lock_guard lock(viewers_mutex_);
  auto& viewers = viewers_[session_id];
  // Numbers start at 1 and are shared by all sessions, which leaves 0 to mean "nobody". `first`
  // has to be worked out before the new viewer is added below.
  const Registration made{.viewer = ++next_viewer_, .first = viewers.attached.empty()};
  viewers.attached.push_back({.id = made.viewer, .wanted = viewer_wish(columns, rows)});
  // Later viewers are only recorded: if viewer 1 attached with 100 by 30, viewer 2 asking for 80
  // by 24 changes neither size nor answerer. A first viewer without a wish still becomes the
  // answerer.
  if (made.first) {
    viewers.answerer = made.viewer;
    apply_locked(session_id, viewers.attached.back().wanted, made.viewer);
  }
  return made;
}

bool TerminalSessionManager::resize_viewer(const std::string& session_id, std::uint64_t viewer,
                                           std::uint16_t columns, std::uint16_t rows, bool force) {
  const auto wanted = viewer_wish(columns, rows);
  // A resize without a usable size is dropped and leaves the viewer's earlier wish in place.
  if (!wanted) {
    return false;
  }
  std::lock_guard lock(viewers_mutex_);
  auto it = viewers_.find(session_id);
  if (it == viewers_.end()) {
    return false;
  }
  auto& attached = it->second.attached;
  auto self = std::ranges::find(attached, viewer, &Viewer::id);
  if (self == attached.end()) {
    return false;
  }
  // Recorded before the refusal below, since unregister_attach applies this wish once the viewer
  // is alone.
  self->wanted = wanted;
  if (!force && attached.size() > 1) {
    return false;
  }
  it->second.answerer = viewer;
  apply_locked(session_id, wanted, viewer);
  return true;
}

void TerminalSessionManager::unregister_attach(const std::string& session_id,
                                               std::uint64_t viewer) {
  std::lock_guard lock(viewers_mutex_);
  auto it = viewers_.find(session_id);
  if (it == viewers_.end()) {
    return;
  }
  auto& viewers = it->second;
  // Nothing erased means the viewer had already gone, so a repeated call changes nothing.
  if (std::erase_if(viewers.attached, [&](const Viewer& v) { return v.id == viewer; }) == 0) {
    return;
  }
  if (viewers.attached.empty()) {
    // With the entry gone the next viewer to attach counts as first again. Number 0 tells the
    // terminal that nobody answers.
    viewers_.erase(it);
    apply_locked(session_id, std::nullopt, 0);
    return;
  }
  // New viewers are appended, so the front one has been attached longest.
  if (viewers.answerer == viewer) {
    viewers.answerer = viewers.attached.front().id;
  }
  // Alone now: the size it asked for while another viewer held the terminal's size applies.
  const bool alone = viewers.attached.size() == 1;
  // If viewer 1 (100 by 30) leaves viewer 2 (80 by 24) behind, the terminal goes to 80 by 24 and
  // viewer 2 answers. With two or more left the size stays as it is.
  apply_locked(session_id, alone ? viewers.attached.front().wanted : std::nullopt,
               viewers.answerer);
}

// Also true when no viewer is attached.
bool TerminalSessionManager::is_sole_viewer(const std::string& session_id) const {
  return viewer_count(session_id) < 2;
}

std::size_t TerminalSessionManager::viewer_count(const std::string& session_id) const {
  std::lock_guard lock(viewers_mutex_);
  auto it = viewers_.find(session_id);
  return it == viewers_.end() ? 0 : it->second.attached.size();
}

std::uint64_t TerminalSessionManager::answerer(const std::string& session_id) const {
  std::lock_guard lock(viewers_mutex_);
  auto it = viewers_.find(session_id);
  return it == viewers_.end() ? 0 : it->second.answerer;
}

std::optional<SpawnSpec> TerminalSessionManager::spec(const std::string& session_id) const {
  std::lock_guard lock(specs_mutex_);
  auto it = specs_.find(session_id);
  if (it == specs_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// `runs_mutex_` guards only the table; the returned mutex is awaited after it is released. Callers
// keep the pointer for as long as they hold the lock, since remove may drop the table's reference
// meanwhile.
std::shared_ptr<rt::AsyncMutex> TerminalSessionManager::run_lock(const std::string& session_id) {
  std::lock_guard lock(runs_mutex_);
  auto& slot = run_locks_[session_id];
  if (!slot) {
    slot = std::make_shared<rt::AsyncMutex>();
  }
  return slot;
}

std::size_t TerminalSessionManager::run_lock_count() const {
  std::lock_guard lock(runs_mutex_);
  return run_locks_.size();
}

// False as well once end_run has erased the entry. Run numbers are never handed out twice, so an
// old watcher cannot match a later run.
bool TerminalSessionManager::is_current_run(const std::string& session_id,
                                            std::uint64_t run) const {
  std::lock_guard lock(runs_mutex_);
  auto it = runs_.find(session_id);
  return it != runs_.end() && it->second == run;
}

void TerminalSessionManager::end_run(const std::string& session_id) {
  std::lock_guard lock(runs_mutex_);
  runs_.erase(session_id);
}

// ---- watchers -----------------------------------------------------------------------------------

void TerminalSessionManager::begin_run(const std::string& session_id) {
  std::uint64_t run = 0;
  {
    // The number is recorded before the watchers start; otherwise the exit of a very short run
    // could look superseded and go unrecorded.
    std::lock_guard lock(runs_mutex_);
    run = ++next_run_;
    runs_[session_id] = run;
  }
  start_watchers(session_id, run);
}

void TerminalSessionManager::start_watchers(const std::string& session_id, std::uint64_t run) {
  // Both bind to the terminal just started, not to whatever holds the id later.
  auto exit = terminals_.wait_for_exit(session_id);
  // The watcher owns a reference to the manager, which therefore lives at least until the
  // terminal's exit has been dealt with.
  auto exit_watcher = watch_exit(shared_from_this(), session_id, run, std::move(exit));
  rt::spawn(executor_, std::move(exit_watcher));
  // Titles are looked for in the reader's own pass over each chunk: a task following the output
  // would be woken for every chunk, keystroke echoes included, only to find nothing.
  auto [found, titles] = rt::Watch<std::optional<std::string>>::create(std::nullopt);
  // The scanner and the last title live in the closure, one set per run. A program that sets the
  // same title at every prompt thus causes one store, not one for each prompt.
  auto tap = [scanner = OscTitleScanner{}, last = std::optional<std::string>{},
              found = std::move(found)](std::string_view bytes) mutable {
    auto title = scanner.push(bytes);
    if (title && title != last) {
      last = title;
      found.send(std::move(title));
    }
  };
  if (terminals_.tap_output(session_id, std::move(tap))) {
    auto title_watcher = store_titles(shared_from_this(), session_id, run, std::move(titles));
    rt::spawn(executor_, std::move(title_watcher));
  }
}

// Waits for the run to end, then either removes the session (exit code 0) or stores the reason and
// keeps spec and terminal entry, so that it can be restarted.
rt::Task<void> TerminalSessionManager::watch_exit(
    std::shared_ptr<TerminalSessionManager> self, std::string session_id, std::uint64_t run,
    rt::Task<std::expected<pty::TerminalExit, pty::TerminalError>> exit_wait) {
  auto exit = co_await std::move(exit_wait);
  if (!exit) {
    co_return;
  }
  auto lock = self->run_lock(session_id);
  auto guard = co_await lock->lock();
  // Checked only with the run lock held: checked earlier, a restart could slip in between and have
  // its fresh row marked as ended.
  if (self->stopping_.load() || !self->is_current_run(session_id, run)) {
    LOG_DEBUG(kTarget, "terminal exit not recorded",
              {{"session_id", session_id},
               {"cause", self->stopping_.load() ? "shutdown" : "superseded"}});
    co_return;
  }
  if (exit->exit_code && *exit->exit_code == 0) {
    LOG_INFO(kTarget, "terminal session exited cleanly; removing", {{"session_id", session_id}});
    auto remove_row = [id = session_id](db::SyncDb& s) { return s.delete_session(id); };
    auto deleted = co_await self->db_.run(std::move(remove_row));
    // A failed delete is only logged; the live session is still removed and clients are still
    // told.
    if (!deleted) {
      LOG_WARN(
          kTarget, "failed to delete cleanly exited terminal session",
          {{"session_id", session_id}, {"error", logging::display(deleted.error().to_string())}});
    }
    self->remove(session_id);
    varo::session::v1::SessionListEvent event;
    event.mutable_session_removed()->set_session_id(session_id);
    self->list_events_.send(std::move(event));
    co_return;
  }
  // The code is stored as text, 130 as "130"; an exit without a code becomes "unknown".
  std::string reason = exit->exit_code ? std::to_string(*exit->exit_code) : "unknown";
  LOG_INFO(kTarget, "terminal session ended abnormally",
           {{"session_id", session_id}, {"reason", reason}});
  auto store = [id = session_id, reason](db::SyncDb& s) {
    return s.set_terminal_exit_reason(id, reason);
  };
  auto stored = co_await self->db_.run(std::move(store));
  if (!stored) {
    LOG_WARN(kTarget, "failed to persist terminal exit reason",
             {{"session_id", session_id}, {"error", logging::display(stored.error().to_string())}});
  }
  // Awaited while the run lock is still held, so this row update goes out before a waiting restart
  // can change the row.
  auto publish = publish_session_row_updated(self->db_, self->list_events_, session_id);
  co_await std::move(publish);
}

rt::Task<void>
TerminalSessionManager::store_titles(std::shared_ptr<TerminalSessionManager> self,
                                     std::string session_id, std::uint64_t run,
                                     rt::WatchReceiver<std::optional<std::string>> titles) {
  // Ends once the terminal has exited (the tap, and with it the sender, is dropped then) and
  // the last title found before is stored.
  while (co_await titles.changed()) {
    // Takes the newest value and marks it seen; titles replaced while the previous store was
    // running are never written.
    std::optional<std::string> title = titles.borrow_and_update();
    if (title) {
      auto persist = self->persist_title(session_id, run, std::move(*title));
      co_await std::move(persist);
    }
  }
}

// A member coroutine without its own reference to the manager: store_titles holds one in `self`
// while it awaits this.
rt::Task<void> TerminalSessionManager::persist_title(std::string session_id, std::uint64_t run,
                                                     std::string title) {
  LOG_DEBUG(kTarget, "terminal title update",
            {{"session_id", session_id}, {"title", logging::outside(title)}});
  auto lock = run_lock(session_id);
  auto guard = co_await lock->lock();
  // Drops a title that was found before a removal or restart but got the lock only afterwards.
  if (!is_current_run(session_id, run)) {
    co_return;
  }
  auto store = [id = session_id, title](db::SyncDb& s) {
    return s.update_session_title(id, title);
  };
  auto stored = co_await db_.run(std::move(store));
  if (!stored) {
    LOG_WARN(kTarget, "failed to persist terminal title",
             {{"session_id", session_id}, {"error", logging::display(stored.error().to_string())}});
    // The row did not change, so there is nothing to publish.
    co_return;
  }
  auto publish = publish_session_row_updated(db_, list_events_, session_id);
  co_await std::move(publish);
}

// Arguments are taken by value because the coroutine suspends during the read and may outlive the
// caller's variables. Reading the whole row again puts its current state in the event, not just
// the changed column.
rt::Task<void> publish_session_row_updated(db::Db db, ListSender list_events,
                                           std::string session_id) {
  auto read_row = [id = session_id](db::SyncDb& s) { return s.get_session(id); };
  auto row = co_await db.run(std::move(read_row));
  if (!row) {
    LOG_WARN(kTarget, "failed to load session row for list update",
             {{"session_id", session_id}, {"error", logging::display(row.error().to_string())}});
    co_return;
  }
  // The outer result says whether the read worked, the inner one whether the row exists; it may
  // have been deleted since the caller's write.
  if (!*row) {
    co_return;
  }
  varo::session::v1::SessionListEvent event;
  *event.mutable_session_updated() = convert::session_row_to_proto(**row);
  list_events.send(std::move(event));
}

} // namespace server::terminal_session
