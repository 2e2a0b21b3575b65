/*
 * Keeps terminals by id, some with a program behind them and some fed with output by callers. For
 * a program, a task on the executor appends what the master delivers to the entry, while a
 * detached thread waits for the exit; fed terminals go through the same append and set_exit. The
 * entry's buffer lock covers output, exit and their events together, so a subscriber's snapshot
 * joins its event stream without a gap. release ends the program but leaves the entry readable
 * through snapshot and subscribe until remove takes it out of the map. The map lock is not held
 * while programs are started or killed.
 */
#include "pty/terminal_manager.h"

#include "log/log.h"
#include "rt/runtime.h"
#include "util/ids.h"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>
#include <utility>

namespace pty {

namespace {

constexpr std::string_view kTarget = "pty";

// A spec can lower the limit but not raise it above MAX_OUTPUT_BYTES.
std::size_t byte_limit(const TerminalSpec& spec) {
  if (spec.output_byte_limit && *spec.output_byte_limit < MAX_OUTPUT_BYTES) {
    return *spec.output_byte_limit;
  }
  return MAX_OUTPUT_BYTES;
}

Command to_command(const TerminalSpec& spec) {
  return Command{.program = spec.command, .args = spec.args, .env = spec.env, .cwd = spec.cwd};
}

// as_tuple returns the error as a value instead of throwing, so the read loop can treat a closed
// terminal as a normal end.
constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

// Read as the reactor reports output, so that a chunk reaches the subscribers on the runtime
// without a hand-over from a thread of its own.
rt::Task<void> read_until_end(Fd fd, std::shared_ptr<TerminalEntry> entry,
                              std::optional<Master> keep_master) {
  // The stream descriptor takes over the fd and closes it when the coroutine ends.
  boost::asio::posix::stream_descriptor master(co_await rt::this_executor, fd.release());
  std::array<char, kReadChunkBytes> buf;
  for (;;) {
    // The slave side closing shows as an error (EIO on Linux): the end, like end of file.
    auto [error, n] = co_await master.async_read_some(boost::asio::buffer(buf), kAwait);
    if (error || n == 0) {
      break;
    }
    entry->append(std::string_view(buf.data(), n));
  }
  // The master of a non-interactive terminal lives exactly as long as its output is read.
  keep_master.reset();
}

// Has a thread of its own because Child::wait blocks until the program ends.
void wait_for_child(Child child, std::shared_ptr<TerminalEntry> entry, std::string id) {
  ::pthread_setname_np(::pthread_self(), "varo-pty-wait");
  TerminalExit exit;
  if (auto status = child.wait()) {
    // A death by signal shows as exit code 1 without the signal's name.
    exit.exit_code = status->exit_code;
  } else {
    LOG_WARN(kTarget, "terminal wait failed",
             {{"terminal_id", id}, {"error", status.error().to_string()}});
  }
  // Also runs after a failed wait, with the default exit values, so that those waiting for the
  // exit wake up and the writer and master are closed.
  entry->set_exit(exit);
}

} // namespace

TerminalEntry::TerminalEntry(std::string session_id, std::size_t limit)
    : session_id_(std::move(session_id)),
      events_(rt::Broadcast<TerminalEvent>::create(kEventCapacity)),
      exit_watch_(rt::Watch<std::optional<TerminalExit>>::create(std::nullopt).first) {
  buffer_.limit = limit;
}

// The chunk is copied once, before the lock, and shared by all receivers. Buffer, tap and event
// are updated under one lock, so they agree on the order of the output. The tap runs with that
// lock held, so a slow one delays further output and snapshots.
void TerminalEntry::append(std::string_view bytes) {
  auto chunk = std::make_shared<const std::string>(bytes);
  std::lock_guard lock(buffer_mutex_);
  if (buffer_.output.append(bytes, buffer_.limit)) {
    buffer_.truncated = true;
  }
  if (buffer_.tap) {
    buffer_.tap(bytes);
  }
  events_.send(TerminalEvent{TerminalEvent::Output{std::move(chunk)}});
}

// The first exit wins and a later call changes nothing. Once the writer and master are reset,
// input and resize report the terminal as not writable. The locks are taken one after another,
// never nested.
void TerminalEntry::set_exit(const TerminalExit& exit) {
  // Declared first so that it is destroyed last, after the master lock taken at the end is
  // released.
  OutputTap tap; // destroyed outside the lock
  {
    std::lock_guard lock(buffer_mutex_);
    if (buffer_.exit) {
      return;
    }
    buffer_.exit = exit;
    tap = std::exchange(buffer_.tap, nullptr);
    events_.send(TerminalEvent{TerminalEvent::Exit{exit}});
    exit_watch_.send(exit);
  }
  {
    // Waits for a write that is still in progress, so the descriptor is not closed under it.
    std::lock_guard lock(writer_mutex_);
    writer_.reset();
  }
  std::lock_guard lock(master_mutex_);
  master_.reset();
}

// Does nothing for a terminal that has no program. The killer stays in place, so calling this
// again is allowed; once the group has ended the failure is only logged.
void TerminalEntry::kill() {
  std::lock_guard lock(killer_mutex_);
  if (!killer_) {
    return;
  }
  if (auto killed = killer_->kill(); !killed) {
    LOG_DEBUG(kTarget, "terminal kill failed (command likely already exited)",
              {{"error", killed.error().to_string()}});
  }
}

TerminalSnapshot TerminalEntry::snapshot() const {
  TerminalSnapshot snap;
  std::lock_guard lock(buffer_mutex_);
  snap.output = buffer_.output.copy();
  snap.truncated = buffer_.truncated;
  snap.exit = buffer_.exit;
  snap.answerer = answerer_;
  // Where both locks are held, buffer_mutex_ is taken before size_mutex_; keep that order in new
  // code to avoid a deadlock.
  std::lock_guard size_lock(size_mutex_);
  snap.size = size_;
  return snap;
}

// Both values are read under one lock, so an exited terminal is reported with the size it had at
// that same moment.
TerminalEntry::OutputState TerminalEntry::output_state() const {
  std::lock_guard lock(buffer_mutex_);
  return {.size = buffer_.output.size(), .exited = buffer_.exit.has_value()};
}

TerminalManager::TerminalManager(rt::Executor executor)
    : TerminalManager(std::move(executor), Options{}) {}

TerminalManager::TerminalManager(rt::Executor executor, Options options)
    : executor_(std::move(executor)), options_(options) {}

// Only sends the signals and does not wait for the programs to end. The read tasks and waiter
// threads hold their own pointers to the entries, so those outlive the manager where needed.
TerminalManager::~TerminalManager() {
  for (const auto& entry : all_entries()) {
    entry->kill();
  }
}

// Hands out copies of the pointers so that callers can kill or lock entries without holding
// map_mutex_.
std::vector<std::shared_ptr<TerminalEntry>> TerminalManager::all_entries() const {
  std::lock_guard lock(map_mutex_);
  std::vector<std::shared_ptr<TerminalEntry>> entries;
  entries.reserve(map_.size());
  for (const auto& [id, entry] : map_) {
    entries.push_back(entry);
  }
  return entries;
}

// The shared pointer keeps the entry valid for the caller even if remove runs right afterwards.
std::shared_ptr<TerminalEntry> TerminalManager::entry(const std::string& id) const {
  std::lock_guard lock(map_mutex_);
  const auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

// Tells an unknown id from one that was released but is still in the map. The answer holds only
// for the moment of the check, since the lock is gone on return.
std::expected<std::shared_ptr<TerminalEntry>, TerminalError>
TerminalManager::live_entry(const std::string& id) const {
  auto found = entry(id);
  if (!found) {
    return std::unexpected(TerminalError::not_found(id));
  }
  std::lock_guard lock(found->buffer_mutex_);
  if (found->buffer_.released) {
    return std::unexpected(TerminalError::released(id));
  }
  return found;
}

// The callers put the entry into the map only after this succeeds, so nobody can find it by id
// while it is being filled. A failure after the program has started must kill and reap it before
// returning.
std::expected<void, TerminalError>
TerminalManager::spawn_command(const std::shared_ptr<TerminalEntry>& entry,
                               const TerminalSpec& spec, PtySize size, PtyMode mode,
                               const std::string& id) const {
  auto spawned = spawn(to_command(spec), size);
  if (!spawned) {
    return std::unexpected(TerminalError::spawn(spawned.error().to_string()));
  }
  {
    std::lock_guard lock(entry->killer_mutex_);
    // The killer shares the group flag with the Child copied into the waiter thread below, so the
    // wait there also stops later kills through this entry.
    entry->killer_ = spawned->child.killer(options_.kill_grace);
  }
  std::optional<Master> reader_master;
  if (mode == PtyMode::Interactive) {
    {
      std::lock_guard lock(entry->writer_mutex_);
      entry->writer_ = std::move(spawned->writer);
    }
    std::lock_guard lock(entry->master_mutex_);
    entry->master_ = std::move(spawned->master);
  } else {
    // A batch terminal stores neither writer nor master, so it takes no input or resize. Its
    // writer closes when spawned goes out of scope, and its master moves into the read task.
    reader_master = std::move(spawned->master);
  }
  auto reader_fd = std::move(spawned->reader).into_nonblocking();
  if (!reader_fd) {
    // The forced kill comes before the wait, which could otherwise block for as long as the
    // program runs.
    spawned->child.killer(options_.kill_grace).kill_now();
    (void)spawned->child.wait();
    return std::unexpected(TerminalError::spawn(reader_fd.error().to_string()));
  }
  rt::spawn(executor_, read_until_end(std::move(*reader_fd), entry, std::move(reader_master)));
  try {
    // The thread gets copies of the child, entry and id, so it does not depend on this call or on
    // the manager.
    std::thread(wait_for_child, spawned->child, entry, id).detach();
  } catch (const std::system_error& e) {
    spawned->child.killer(options_.kill_grace).kill_now();
    (void)spawned->child.wait();
    return std::unexpected(TerminalError::spawn(std::string("cannot start waiter: ") + e.what()));
  }
  return {};
}

std::expected<std::string, TerminalError> TerminalManager::create(std::string session_id,
                                                                  TerminalSpec spec) {
  std::string id = std::string(kTerminalIdPrefix) + util::uuid_v4();
  auto entry = std::make_shared<TerminalEntry>(std::move(session_id), byte_limit(spec));
  if (auto started = spawn_command(entry, spec, {.rows = kDefaultRows, .columns = kDefaultColumns},
                                   PtyMode::Batch, id);
      !started) {
    return std::unexpected(started.error());
  }
  // Inserted only once the program runs, so a failed start leaves no entry. A program that has
  // already ended by now is no problem: its output and exit are kept in the entry.
  std::lock_guard lock(map_mutex_);
  map_.insert_or_assign(id, std::move(entry));
  return id;
}

std::expected<void, TerminalError>
TerminalManager::create_interactive(std::string session_id, std::string terminal_id,
                                    TerminalSpec spec, std::uint16_t columns, std::uint16_t rows) {
  // Raised before the start, so the terminal and the recorded size both get the adjusted values.
  columns = std::max(columns, kMinPtySide);
  rows = std::max(rows, kMinPtySide);
  auto entry = std::make_shared<TerminalEntry>(std::move(session_id), byte_limit(spec));
  if (auto started = spawn_command(entry, spec, {.rows = rows, .columns = columns},
                                   PtyMode::Interactive, terminal_id);
      !started) {
    return std::unexpected(started.error());
  }
  {
    std::lock_guard lock(entry->size_mutex_);
    entry->size_ = TerminalSize{.columns = columns, .rows = rows};
  }
  std::lock_guard lock(map_mutex_);
  map_.insert_or_assign(std::move(terminal_id), std::move(entry));
  return {};
}

std::expected<void, TerminalError> TerminalManager::kill(const std::string& id) {
  auto found = live_entry(id);
  if (!found) {
    return std::unexpected(found.error());
  }
  (*found)->kill();
  return {};
}

// Refuses a released terminal, unlike snapshot, which still returns its last output.
std::expected<TerminalSnapshot, TerminalError>
TerminalManager::output(const std::string& id) const {
  auto found = live_entry(id);
  if (!found) {
    return std::unexpected(found.error());
  }
  return (*found)->snapshot();
}

std::optional<TerminalSnapshot> TerminalManager::snapshot(const std::string& id) const {
  auto found = entry(id);
  if (!found) {
    return std::nullopt;
  }
  return found->snapshot();
}

std::optional<TerminalSubscription> TerminalManager::subscribe(const std::string& id) const {
  auto found = entry(id);
  if (!found) {
    return std::nullopt;
  }
  std::lock_guard lock(found->buffer_mutex_);
  // Subscribing and copying under the lock that append and set_exit also take means a chunk is
  // either in the snapshot or arrives as an event, not both and not neither.
  auto receiver = found->events_.subscribe();
  TerminalSnapshot snap;
  snap.output = found->buffer_.output.copy();
  snap.truncated = found->buffer_.truncated;
  snap.exit = found->buffer_.exit;
  snap.answerer = found->answerer_;
  {
    // resize sends its event without buffer_mutex_. Because the subscription already exists when
    // the size is read, a concurrent resize is not missed, though it may show up both here and as
    // an event.
    std::lock_guard size_lock(found->size_mutex_);
    snap.size = found->size_;
  }
  return TerminalSubscription{std::move(snap), std::move(receiver)};
}

// The tap first gets everything retained so far in one call, then each later chunk from append.
// Holding the lock across both steps keeps output from slipping in between. Returns false only for
// an unknown id.
bool TerminalManager::tap_output(const std::string& id, OutputTap tap) const {
  auto found = entry(id);
  if (!found) {
    return false;
  }
  std::lock_guard lock(found->buffer_mutex_);
  tap(found->buffer_.output.copy());
  // A terminal that has ended keeps no tap: the argument is destroyed after the lock is gone.
  if (!found->buffer_.exit) {
    found->buffer_.tap = std::move(tap);
  }
  return true;
}

// Holds the writer lock for the whole write so that two inputs do not mix, and may block while the
// terminal's input queue is full. Terminals without a writer, such as batch, fed or ended ones,
// are reported as not writable.
std::expected<void, TerminalError> TerminalManager::write_input(const std::string& id,
                                                                std::string_view bytes) {
  auto found = entry(id);
  if (!found) {
    return std::unexpected(TerminalError::not_found(id));
  }
  std::lock_guard lock(found->writer_mutex_);
  if (!found->writer_) {
    return std::unexpected(TerminalError::not_writable(id));
  }
  if (auto written = found->writer_->write_all(bytes); !written) {
    return std::unexpected(TerminalError::not_writable(id + ": " + written.error().to_string()));
  }
  return {};
}

// Does not wait, neither for the lock nor for room. The caller keeps what was not taken: if 4 of
// 10 bytes are written, the last 6 must be offered again, and 0 means that none were.
std::expected<std::size_t, TerminalError> TerminalManager::write_input_now(const std::string& id,
                                                                           std::string_view bytes) {
  auto found = entry(id);
  if (!found) {
    return std::unexpected(TerminalError::not_found(id));
  }
  std::unique_lock lock(found->writer_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return 0; // another write waits for room: these bytes queue behind it
  }
  if (!found->writer_) {
    return std::unexpected(TerminalError::not_writable(id));
  }
  auto written = found->writer_->write_now(bytes);
  if (!written) {
    return std::unexpected(TerminalError::not_writable(id + ": " + written.error().to_string()));
  }
  return *written;
}

std::expected<void, TerminalError>
TerminalManager::resize(const std::string& id, std::uint16_t columns, std::uint16_t rows) {
  auto found = entry(id);
  if (!found) {
    return std::unexpected(TerminalError::not_found(id));
  }
  columns = std::max(columns, kMinPtySide);
  rows = std::max(rows, kMinPtySide);
  const TerminalSize wanted{.columns = columns, .rows = rows};
  {
    std::lock_guard lock(found->size_mutex_);
    // Compared after the sides are raised to the minimum. An unchanged size succeeds without
    // touching the terminal or sending an event, even if the program has ended.
    if (found->size_ == wanted) {
      return {};
    }
  }
  {
    std::lock_guard lock(found->master_mutex_);
    if (!found->master_) {
      return std::unexpected(TerminalError::not_writable(id));
    }
    if (auto resized = found->master_->resize({.rows = rows, .columns = columns}); !resized) {
      return std::unexpected(TerminalError::not_writable(id + ": " + resized.error().to_string()));
    }
  }
  {
    // Recorded only after the terminal accepted it, so a failed resize can be tried again with the
    // same size.
    std::lock_guard lock(found->size_mutex_);
    found->size_ = wanted;
  }
  found->events_.send(TerminalEvent{TerminalEvent::Resize{.columns = columns, .rows = rows}});
  return {};
}

// The answerer is guarded by buffer_mutex_ like the output. Setting the same reader again returns
// true but sends no event.
bool TerminalManager::set_answerer(const std::string& id, std::uint64_t reader) {
  auto found = entry(id);
  if (!found) {
    return false;
  }
  std::lock_guard lock(found->buffer_mutex_);
  if (found->answerer_ != reader) {
    found->answerer_ = reader;
    found->events_.send(TerminalEvent{TerminalEvent::Answerer{reader}});
  }
  return true;
}

// Kills first, then marks the entry, which stays in the map. From then on kill, output,
// wait_for_exit and a second release fail with the released error.
std::expected<void, TerminalError> TerminalManager::release(const std::string& id) {
  auto found = live_entry(id);
  if (!found) {
    return std::unexpected(found.error());
  }
  (*found)->kill();
  std::lock_guard lock((*found)->buffer_mutex_);
  (*found)->buffer_.released = true;
  return {};
}

void TerminalManager::remove(const std::string& id) {
  std::shared_ptr<TerminalEntry> taken;
  {
    std::lock_guard lock(map_mutex_);
    // Taken out under the map lock but killed after it, so other lookups do not wait for the kill.
    // The entry itself lives on until its read task and waiter thread are done with it.
    if (auto node = map_.extract(id)) {
      taken = std::move(node.mapped());
    }
  }
  if (taken) {
    taken->kill();
  }
}

void TerminalManager::release_all() {
  for (const auto& entry : all_entries()) {
    bool already_released = false;
    {
      std::lock_guard lock(entry->buffer_mutex_);
      // Tests and sets the flag in one step under the lock, so two overlapping calls do not both
      // kill the same entry.
      already_released = std::exchange(entry->buffer_.released, true);
    }
    // A released terminal's program was killed when it was released.
    if (!already_released) {
      entry->kill();
    }
  }
}

namespace {

// Takes its arguments by value because they must live in the coroutine frame across suspensions.
// The watch is empty only when found holds an error, and that case returns before the watch is
// used.
rt::Task<std::expected<TerminalExit, TerminalError>>
await_exit(std::expected<std::shared_ptr<TerminalEntry>, TerminalError> found,
           std::optional<rt::WatchReceiver<std::optional<TerminalExit>>> watch) {
  if (!found) {
    co_return std::unexpected(found.error());
  }
  for (;;) {
    // Checked before waiting, so a terminal that has already ended answers at once.
    if (std::optional<TerminalExit> exit = watch->borrow()) {
      co_return *exit;
    }
    // The entry (and with it the sender) is kept alive by `found`, so the watch cannot end.
    co_await watch->changed();
  }
}

} // namespace

// Not a coroutine itself: the lookup happens at the call, and id is not needed once the task is
// returned, so the caller's string may go away before the task is awaited.
rt::Task<std::expected<TerminalExit, TerminalError>>
TerminalManager::wait_for_exit(const std::string& id) const {
  auto found = live_entry(id);
  if (!found) {
    return await_exit(std::move(found), std::nullopt);
  }
  auto watch = (*found)->exit_watch_.subscribe();
  return await_exit(std::move(found), std::move(watch));
}

// Check and insertion share one lock, so two first feeds cannot create two entries. An existing
// entry is left as it is, including its session. A new one has no killer, writer or master, so
// kill does nothing and input or resize is refused.
void TerminalManager::ensure_virtual(const std::string& session_id, const std::string& id) {
  std::lock_guard lock(map_mutex_);
  if (!map_.contains(id)) {
    map_.emplace(id, std::make_shared<TerminalEntry>(session_id, MAX_OUTPUT_BYTES));
  }
}

void TerminalManager::feed_delta(const std::string& session_id, const std::string& id,
                                 std::string_view bytes) {
  ensure_virtual(session_id, id);
  // Looked up again because remove may have run since ensure_virtual released the lock; the bytes
  // are then dropped.
  if (auto found = entry(id)) {
    found->append(lf_to_crlf(bytes));
  }
}

// Replaces the whole output, converting it before the lock to keep the locked part short. The new
// text may be longer than the limit until the next append cuts it.
void TerminalManager::feed_snapshot(const std::string& session_id, const std::string& id,
                                    std::string bytes) {
  ensure_virtual(session_id, id);
  auto found = entry(id);
  if (!found) {
    return;
  }
  std::string converted = lf_to_crlf(bytes);
  std::lock_guard lock(found->buffer_mutex_);
  found->buffer_.output.replace(std::move(converted));
  found->buffer_.truncated = false;
  // The event carries no output, so receivers have to fetch the new content themselves.
  found->events_.send(TerminalEvent{TerminalEvent::Reset{}});
}

// For an unknown id this creates an empty terminal that has already ended. A repeated exit is
// ignored by set_exit, so the first one stands.
void TerminalManager::feed_exit(const std::string& session_id, const std::string& id,
                                const TerminalExit& exit) {
  ensure_virtual(session_id, id);
  if (auto found = entry(id)) {
    found->set_exit(exit);
  }
}

} // namespace pty
