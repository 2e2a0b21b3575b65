// One prompt answered by an agent at a length no client or store takes whole, against the served
// binary: the scripted test agent sends `mib` MiB of text in chunks (1 MiB by default) as fast as
// the server reads it, a client follows the prompt's stream, the stored reply is read back and
// the session deleted, and the server's memory is taken at each step. The same in several
// sessions, which then stay idle until they are deleted. The end-to-end test asserts on it and
// the turn_memory benchmark prints it.
//
// The same server and agent for what an agent's session updates make the server keep
// (run_kept_updates): the agent sends one update many times before it answers a prompt or a
// load, and the server's memory is taken after the updates and after the sessions' deletion.
//
//   auto run = cli::test::run_long_reply({.root = tmp, .agent = fake_agent_path, .mib = 256});
//   EXPECT_TRUE(run.failure.empty()) << run.failure;
//   EXPECT_LT(run.peak, bound);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace cli::test {

struct LongReplySetup {
  std::filesystem::path root;  // the served binary's folder (Served's root)
  std::filesystem::path agent; // the scripted test agent's executable
  // Another build of the served binary to run (a baseline); the one under test by default.
  std::optional<std::filesystem::path> binary;
  std::size_t mib = 256;     // the reply's length
  std::size_t chunk_mib = 1; // the length of each of the agent's chunks
  // Sessions that each get such a reply, one after another, each with a client reading its
  // stream; the run's stream and stored fields are the first session's.
  std::size_t sessions = 1;
  // The server's address space (see ServeOptions); none for no limit.
  std::optional<std::size_t> address_space_limit;
  // The server is killed once its resident memory passes this, a fault that fails the run.
  std::size_t kill_above_bytes = std::size_t{8} << 30;
  // How long to wait after the turn and after the deletion before memory is taken: the server
  // hands freed memory back to the system a few seconds after.
  std::chrono::milliseconds settle{4'000};
  // After each of those readings, has gdb make the server hand its free memory back
  // (malloc_trim) and reads again: what stays then is held, not merely free. For benchmarks.
  bool probe_trim = false;
};

struct LongReplyRun {
  std::string failure;                  // what went wrong; empty when every step worked
  bool killed = false;                  // the server passed kill_above_bytes
  std::size_t before = 0;               // resident bytes with the session created
  std::size_t peak = 0;                 // the most the server was resident with, up to the delete
  std::size_t after_turn = 0;           // resident bytes once the reply was stored and settled
  std::size_t after_delete = 0;         // resident bytes once the session was deleted and settled
  std::size_t after_turn_trimmed = 0;   // the same after a malloc_trim (with probe_trim)
  std::size_t after_delete_trimmed = 0; // the same after a malloc_trim (with probe_trim)
  std::size_t streamed_bytes = 0;       // agent text the prompt's stream carried
  std::size_t stream_events = 0;        // events it carried
  bool stream_done = false;             // it ended with the turn's closing event
  std::size_t stream_skipped = 0;       // events it said it missed (it fell behind the turn)
  std::string stored;                   // the stored reply's text
  std::chrono::milliseconds turn{};     // from the prompt to the reply in the store
};

[[nodiscard]] LongReplyRun run_long_reply(const LongReplySetup& setup);

class MemoryCgroup;

struct KeptSetup {
  std::filesystem::path root;  // the served binary's folder (Served's root)
  std::filesystem::path agent; // the scripted test agent's executable
  // Another build of the served binary to run (a baseline); the one under test by default.
  std::optional<std::filesystem::path> binary;
  // What the agent sends `times` times before it answers `method`: "session/prompt" (each
  // session created, then prompted, a client reading the prompt's stream to its end) or
  // "session/load" (each session created, its agent made to exit by a prompt, then the session
  // opened again, which has the server load it from a fresh agent process).
  nlohmann::json update;
  std::size_t times = 1;
  std::string method = "session/prompt";
  std::size_t sessions = 1;
  // Each session followed from its creation by a client's SubscribeSession stream that reads
  // nothing, kept open until after the deletion.
  bool subscribe = false;
  // Bounds on the server: its address space, the cgroup it joins (whose charge is then read at
  // each step), and a kill past this resident size.
  std::optional<std::size_t> address_space_limit;
  const MemoryCgroup* cgroup = nullptr;
  std::size_t kill_above_bytes = std::size_t{8} << 30;
  std::chrono::milliseconds settle{4'000};
  // A last reading this long after the one before: what is still held once the server has had
  // time to finish whatever the deletion left it to do.
  std::chrono::milliseconds late{30'000};
  // After the reading after the updates and the last one, has gdb make the server tell what
  // malloc holds for it and hand its free memory back (malloc_trim), then reads its RSS again:
  // what stays then is held, not merely free. Later readings are taken after that trim.
  bool probe_trim = false;
};

// The server's resident bytes, its agents', and what its cgroup is charged with (the server, its
// agents and the pages they wrote), at one step.
struct MemoryReading {
  std::size_t rss = 0;
  std::size_t agents_rss = 0;
  std::optional<std::size_t> charged;
};

// What malloc had handed out and not had back, and the resident bytes once its free memory was
// handed back (malloc_trim).
struct HeapProbe {
  std::size_t in_use = 0;
  std::size_t trimmed_rss = 0;
};

struct KeptRun {
  std::string failure; // a step that could not be taken; empty when every step was
  std::string ended;   // how the server ended when it did ("killed by signal 9, ..."), else empty
  std::string refused; // what the server answered when a session could not be opened or loaded
  std::size_t sessions_opened = 0;
  std::size_t loads_asked = 0;  // session/load requests the agent processes were sent
  MemoryReading start;          // the server ready and paired, no agent started yet
  MemoryReading after_updates;  // the updates over and settled, the sessions alive
  MemoryReading after_delete;   // the sessions deleted and settled (the subscribers still open)
  MemoryReading after_readers;  // the subscribers gone and settled (with subscribe)
  MemoryReading late;           // `late` after that
  HeapProbe after_updates_heap; // with probe_trim
  HeapProbe late_heap;          // with probe_trim
  std::size_t peak_rss = 0;
  std::optional<std::size_t> peak_charged; // the cgroup's peak over its life
  std::chrono::milliseconds took{};        // from the first session to the last update's answer
};

[[nodiscard]] KeptRun run_kept_updates(const KeptSetup& setup);

} // namespace cli::test
