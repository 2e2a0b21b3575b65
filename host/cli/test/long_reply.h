// One prompt answered by an agent at a length no client or store takes whole, against the served
// binary: the scripted test agent sends `mib` MiB of text in chunks (1 MiB by default) as fast as
// the server reads it, a client follows the prompt's stream, the stored reply is read back and
// the session deleted, and the server's memory is taken at each step. The same in several
// sessions, which then stay idle until they are deleted. The end-to-end test asserts on it and
// the turn_memory benchmark prints it.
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

} // namespace cli::test
