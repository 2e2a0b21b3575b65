/*
 * Runs real shell programs on pseudo-terminals, and feeds process-less terminals by hand, to check
 * output, exits, input, sizes, kills and subscriptions. The fixture gives each test a scratch
 * folder and a runtime whose executor carries the terminals' reader tasks, while the test blocks
 * on a coroutine or polls snapshots. Output and exit arrive by separate paths, a reader task and a
 * waiting thread, so seeing one does not prove the other has come, and tests that need both wait
 * for both. Where order matters, a program is held by a gate file, a read or a long sleep.
 */
#include "pty/terminal_manager.h"

#include "log/log.h"
#include "rt/runtime.h"
#include "test_support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace pty {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::eventually;

// A generous bound for a real program to get somewhere; a passing test never waits for it.
constexpr auto kPatience = 20s;

// Tests create their manager as a local variable, so it is destroyed before the runtime here that
// its reader tasks run on. Keep it that way when adding a test.
class PtyTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep runs that happen side by side out of each other's
    // folders. The removal below clears what an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("varo-pty-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static TerminalSpec sh(std::string script) {
    return TerminalSpec{.command = "/bin/sh", .args = {"-c", std::move(script)}};
  }

  // A condition for polling: false while the terminal is unknown or its output has not got as far
  // as the tail. Output may come in several chunks, so a single look is not enough.
  static bool output_ends_with(const TerminalManager& m, const std::string& id,
                               std::string_view tail) {
    auto snap = m.snapshot(id);
    return snap && snap->output.ends_with(tail);
  }

  std::expected<TerminalExit, TerminalError> wait_exit(const TerminalManager& m,
                                                       const std::string& id) {
    // Two results are nested here: the outer one fails when the time runs out, the inner one
    // carries the terminal's own answer, such as a refusal after release.
    auto result = runtime_.block_on(rt::timeout(kPatience, m.wait_for_exit(id)));
    if (!result) {
      ADD_FAILURE() << "no exit within the patience";
      // The failure is recorded already; this empty exit only gives the caller something to go on
      // with, so a true result alone does not prove that the program ended.
      return TerminalExit{};
    }
    return std::move(*result);
  }

  fs::path dir_;
  rt::Runtime runtime_{rt::Runtime::Options{.workers = 2}};
};

// A process that is gone, or a zombie nobody reaped yet (orphans in containers may linger so).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled. It decides
    // when there is no stat file to read.
    return ::kill(pid, 0) != 0;
  }
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is searched for. The state letter comes two places after it: in "12 (sh) Z"
  // the parenthesis is at 6 and the Z at 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(PtyTest, ExitStatusOfFinishedPrograms) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::uint32_t> code;
  };
  const std::vector<Case> cases = {
      {"success", "exit 0", 0},
      {"failure code", "exit 3", 3},
      {"highest code", "exit 255", 255},
      // A death by signal shows exit code 1 and no signal name.
      {"killed by a signal", "kill -TERM $$", 1},
  };
  TerminalManager m(runtime_.executor());
  // The capture has to be in place before the kills below, and at debug level, because the line
  // looked for at the end is logged at that level.
  auto logs = logging::capture_for_tests("debug");
  for (const auto& c : cases) {
    auto id = m.create("s", sh(c.script));
    ASSERT_TRUE(id) << c.name << ": " << id.error().to_string();
    EXPECT_TRUE(id->starts_with("term_")) << *id;
    // Five characters for "term_" and 36 for the UUID with its hyphens.
    EXPECT_EQ(id->size(), 5u + 36u);
    auto exit = wait_exit(m, *id);
    ASSERT_TRUE(exit) << c.name;
    EXPECT_EQ(exit->exit_code, c.code) << c.name;
    EXPECT_EQ(exit->signal, std::nullopt) << c.name;
    // A second wait returns the stored exit; killing an ended program is no error.
    EXPECT_EQ(wait_exit(m, *id), exit) << c.name;
    EXPECT_TRUE(m.kill(*id)) << c.name;
    EXPECT_EQ(m.output(*id)->exit, *exit) << c.name;
  }
  // The program was gone already: the failed signal is only worth a debug line.
  EXPECT_TRUE(logs->contains("terminal kill failed (command likely already exited)"));
}

// Each case differs only in the spec, and its printed text shows which environment, folder or
// program the child really got.
TEST_F(PtyTest, CapturesOutputAndSeesCommandEnvironment) {
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "bin");
  const fs::path tool = dir_ / "bin" / "greet";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before anything tries to run it.
  std::ofstream(tool) << "#!/bin/sh\necho greet-from-path\n";
  fs::permissions(tool, fs::perms::owner_all);

  struct Case {
    std::string name;
    TerminalSpec spec;
    std::string expected_text;
  };
  std::vector<Case> cases;
  cases.push_back({"plain output", sh("printf 'hello\\nworld\\n'"), "hello\nworld\n"});
  cases.push_back({"later env pair wins",
                   TerminalSpec{.command = "/bin/sh",
                                .args = {"-c", "echo $VARO_T"},
                                .env = {{"VARO_T", "first"}, {"VARO_T", "second"}}},
                   "second\n"});
  cases.push_back({"working folder",
                   TerminalSpec{.command = "/bin/sh", .args = {"-c", "pwd"}, .cwd = dir_.string()},
                   dir_.string() + "\n"});
  cases.push_back({"home when no working folder",
                   TerminalSpec{.command = "/bin/sh",
                                .args = {"-c", "pwd"},
                                .env = {{"HOME", (dir_ / "home").string()}}},
                   (dir_ / "home").string() + "\n"});
  // The tool exists only in the scratch folder, so it can be found only through the PATH given in
  // the spec, not through the one this test runs with.
  cases.push_back({"program found through the command's PATH",
                   TerminalSpec{.command = "greet",
                                .env = {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}}},
                   "greet-from-path\n"});
  cases.push_back({"colours stripped from text", sh("printf '\\033[32mok\\033[0m\\n'"), "ok\n"});

  TerminalManager m(runtime_.executor());
  for (auto& c : cases) {
    auto id = m.create("s", std::move(c.spec));
    ASSERT_TRUE(id) << c.name << ": " << id.error().to_string();
    ASSERT_TRUE(wait_exit(m, *id)) << c.name;
    // The terminal turns each newline into "\r\n" and the raw output keeps that, while text()
    // shows a plain "\n". The cases therefore compare text and check the raw ending separately.
    const std::string want_raw = c.expected_text.empty() ? "" : "\r\n";
    // The exit may be recorded before the reader has taken in the last output, so the text is
    // polled even though the program has ended.
    ASSERT_TRUE(eventually([&] { return m.snapshot(*id)->text() == c.expected_text; }))
        << c.name << ": got " << m.snapshot(*id)->text();
    const auto snap = m.output(*id);
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->output.ends_with(want_raw)) << c.name;
    EXPECT_FALSE(snap->truncated) << c.name;
    // A non-interactive terminal reports no size, although its program runs on 24 rows by 80
    // columns.
    EXPECT_EQ(snap->size, std::nullopt) << c.name;
  }
}

// A program that cannot start is reported by the create call itself, with an error that names what
// was missing, rather than by a terminal that exits at once.
TEST_F(PtyTest, StartFailuresReportTheSpawnError) {
  struct Case {
    std::string name;
    TerminalSpec spec;
    std::string in_text;
  };
  std::vector<Case> cases;
  cases.push_back({"missing program", TerminalSpec{.command = "/nonexistent/varo-prog"},
                   "/nonexistent/varo-prog"});
  cases.push_back({"program not on PATH",
                   TerminalSpec{.command = "varo-no-such-program", .env = {{"PATH", "/bin"}}},
                   "varo-no-such-program"});
  // The script would create a file under a relative name. Had the program been started in the
  // test's own folder instead of failing, the file would turn up there, which the last check of
  // this test rules out.
  cases.push_back({"missing working folder",
                   TerminalSpec{.command = "/bin/sh",
                                .args = {"-c", "touch created-here"},
                                .cwd = (dir_ / "missing").string()},
                   (dir_ / "missing").string()});
  cases.push_back({"not executable", TerminalSpec{.command = "/etc/hostname"}, "/etc/hostname"});

  TerminalManager m(runtime_.executor());
  for (auto& c : cases) {
    auto id = m.create("s", std::move(c.spec));
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().kind(), TerminalError::Kind::Spawn) << c.name;
    EXPECT_NE(id.error().to_string().find(c.in_text), std::string::npos)
        << c.name << ": " << id.error().to_string();
    EXPECT_TRUE(id.error().to_string().starts_with("failed to spawn command: ")) << c.name;
  }
  auto interactive =
      m.create_interactive("s", "t1", TerminalSpec{.command = "/nonexistent"}, 80, 24);
  ASSERT_FALSE(interactive);
  // The caller chose this id, so it can check that a failed start leaves no entry behind under it.
  EXPECT_EQ(m.entry("t1"), nullptr);
  EXPECT_FALSE(fs::exists(fs::current_path() / "created-here"));
}

TEST_F(PtyTest, OutputLimitCutsOnCharacterBoundary) {
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string name;
    std::optional<std::size_t> limit;
    std::string printed;
    std::string kept;
    bool truncated;
  };
  // In the third case the last 5 of 7 bytes are 82 ac e2 82 ac; the two leading continuation bytes
  // go as well, which leaves one whole euro sign, 3 bytes, under a limit of 5.
  const std::vector<Case> cases = {
      {"limit zero keeps nothing", 0, "abc", "", true},
      {"exactly at the limit", 7, "a" + euro + euro, "a" + euro + euro, false},
      {"cut inside a character", 5, "a" + euro + euro, euro, true},
      {"only continuation bytes left", 2, euro, "", true},
  };
  TerminalManager m(runtime_.executor());
  for (const auto& c : cases) {
    // The loop variable is a reference into the vector, so its distance from the start is the
    // case's index; iterating by value would break this. Each case needs its own gate, since one
    // left open by an earlier case would let the program print too soon.
    const fs::path gate = dir_ / ("gate-" + std::to_string(&c - cases.data()));
    const fs::path data = dir_ / ("data-" + std::to_string(&c - cases.data()));
    std::ofstream(data) << c.printed;
    // The program loops until the gate file appears, which gives the test time to subscribe first.
    // Printing with cat from a file spares the bytes any quoting in the script.
    auto spec = sh("until [ -e '" + gate.string() + "' ]; do sleep 0.01; done; cat '" +
                   data.string() + "'");
    spec.output_byte_limit = c.limit;
    auto id = m.create("s", std::move(spec));
    ASSERT_TRUE(id) << c.name;
    // Subscribed before the program prints, so the events carry every byte it printed.
    auto sub = m.subscribe(*id);
    ASSERT_TRUE(sub);
    std::ofstream(gate) << "";
    std::string seen;
    ASSERT_TRUE(eventually([&] {
      while (auto ev = sub->events.try_recv()) {
        if (auto* out = std::get_if<TerminalEvent::Output>(&ev->value)) {
          seen += out->bytes();
        }
      }
      // Counts against what was printed, not what is kept: events carry whole chunks whatever the
      // limit. The data holds no newline, so the terminal adds no "\r" and the lengths agree.
      return seen.size() >= c.printed.size();
    })) << c.name;
    EXPECT_EQ(seen, c.printed) << c.name;
    const auto snap = m.snapshot(*id);
    EXPECT_EQ(snap->output, c.kept) << c.name;
    EXPECT_EQ(snap->truncated, c.truncated) << c.name;
  }
}

TEST_F(PtyTest, FourMebibyteCapOnLargeMultiByteOutput) {
  // A one-byte lead shifts the three-byte characters so the cut falls inside one.
  std::string content = "a";
  while (content.size() < MAX_OUTPUT_BYTES + 100'000) {
    content += "\xe2\x82\xac";
  }
  content += "END";
  std::ofstream(dir_ / "big") << content;
  TerminalManager m(runtime_.executor());
  auto spec = sh("cat '" + (dir_ / "big").string() + "'");
  spec.output_byte_limit = MAX_OUTPUT_BYTES * 2; // above the cap: the cap holds
  auto id = m.create("s", std::move(spec));
  ASSERT_TRUE(id);
  // Waits for the end mark instead of the exit, because the exit may be recorded while output is
  // still being read.
  ASSERT_TRUE(eventually([&] { return output_ends_with(m, *id, "END"); }));
  const auto snap = m.snapshot(*id);
  EXPECT_TRUE(snap->truncated);
  EXPECT_LE(snap->output.size(), MAX_OUTPUT_BYTES);
  // A cut inside a three-byte character leaves at most two continuation bytes to drop, so the
  // result is never more than two bytes short of the cap. The next check sees that it starts with
  // a character's first byte.
  EXPECT_GT(snap->output.size(), MAX_OUTPUT_BYTES - 3);
  EXPECT_EQ(static_cast<unsigned char>(snap->output.front()), 0xe2);
  EXPECT_TRUE(content.ends_with(snap->output));
}

TEST_F(PtyTest, InteractiveInputIsEchoedAndRead) {
  TerminalManager m(runtime_.executor());
  ASSERT_TRUE(m.create_interactive("s", "t1", TerminalSpec{.command = "cat"}, 80, 24));
  ASSERT_TRUE(m.write_input("t1", "ping\n"));
  // The line discipline echoes the input, then cat prints it back.
  ASSERT_TRUE(eventually([&] { return m.snapshot("t1")->output == "ping\r\nping\r\n"; }))
      << m.snapshot("t1")->output;
  // This byte ends the input only at the start of a line; after a partial line it would merely
  // hand that part to cat. The newline after "ping" makes sure of that.
  ASSERT_TRUE(m.write_input("t1", "\x04")); // end of input
  auto exit = wait_exit(m, "t1");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0u);
  // Input ends with the exit (the writer goes right after the exit is published).
  std::expected<void, TerminalError> late;
  // The empty write probes the terminal without adding input, and the assignment keeps the last
  // result so that its error can be looked at once the poll succeeds.
  ASSERT_TRUE(eventually([&] { return !(late = m.write_input("t1", "")); }));
  EXPECT_EQ(late.error().to_string(), "terminal is not writable: t1");
}

// A program that reads nothing: input past what the terminal holds is taken in part without
// waiting, then waits for room; once the program is gone, a waiting write fails instead of
// hanging, and the terminal still records the exit.
TEST_F(PtyTest, InputPastWhatTheTerminalHoldsWaitsForRoom) {
  TerminalManager m(runtime_.executor(), TerminalManager::Options{.kill_grace = 50ms});
  ASSERT_TRUE(
      m.create_interactive("s", "t1", sh("stty raw -echo; printf R; exec sleep 30"), 80, 24));
  // The letter is printed after stty, so seeing it means that raw mode without echo is in force.
  // Input sent earlier could still be echoed and handled line by line.
  ASSERT_TRUE(eventually([&] { return output_ends_with(m, "t1", "R"); }));

  const std::string flood(std::size_t{1} << 20, 'x');
  auto now = m.write_input_now("t1", flood);
  ASSERT_TRUE(now) << now.error().to_string();
  EXPECT_GT(*now, 0u);
  EXPECT_LT(*now, flood.size());
  // The kernel moves what was written on into the line discipline's buffer in the background,
  // so a few more writes may still find room before the terminal is full.
  EXPECT_TRUE(eventually([&] {
    // A full terminal is not an error for this call: it succeeds with a count of 0, and that is
    // the state the blocking write below needs to start from.
    auto more = m.write_input_now("t1", flood);
    return more && *more == 0u;
  }));

  std::expected<void, TerminalError> waited;
  // Nothing makes sure the thread is already blocked when the kill comes. Either order must end in
  // the same error, as a write that starts late finds the terminal no longer writable. The result
  // is read only after the join, so it needs no lock.
  std::thread writer([&] { waited = m.write_input("t1", flood); });
  ASSERT_TRUE(m.kill("t1"));
  writer.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), TerminalError::Kind::NotWritable);
  EXPECT_TRUE(wait_exit(m, "t1"));
}

TEST_F(PtyTest, InputAndResizeRefusals) {
  TerminalManager m(runtime_.executor());
  // The long sleep keeps the program running, so the refusal comes from the terminal being
  // non-interactive and not from an exit that has ended its input.
  auto batch = m.create("s", sh("sleep 30"));
  ASSERT_TRUE(batch);
  m.ensure_virtual("s", "mirror");
  struct Case {
    std::string name;
    std::string id;
    TerminalError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"non-interactive", *batch, TerminalError::Kind::NotWritable},
      {"virtual", "mirror", TerminalError::Kind::NotWritable},
      {"unknown", "nope", TerminalError::Kind::NotFound},
  };
  for (const auto& c : cases) {
    auto written = m.write_input(c.id, "x");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().kind(), c.kind) << c.name;
    EXPECT_EQ(written.error().text(), c.id) << c.name;
    auto written_now = m.write_input_now(c.id, "x");
    ASSERT_FALSE(written_now) << c.name;
    // Compares the whole error, so both ways of writing have to refuse with the same kind and the
    // same id.
    EXPECT_EQ(written_now.error(), written.error()) << c.name;
    auto resized = m.resize(c.id, 100, 30);
    ASSERT_FALSE(resized) << c.name;
    EXPECT_EQ(resized.error().kind(), c.kind) << c.name;
    EXPECT_EQ(resized.error().text(), c.id) << c.name;
  }
  m.remove(*batch);
}

TEST_F(PtyTest, ResizeReachesTheProgram) {
  TerminalManager m(runtime_.executor());
  // Each read holds the script until the test sends a newline, so a resize is in place before the
  // next stty runs. stty prints rows first: 100 columns by 30 rows shows as "30 100".
  ASSERT_TRUE(m.create_interactive("s", "t1", sh("stty size; read x; stty size; read x; stty size"),
                                   100, 30));
  auto sub = m.subscribe("t1");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->snapshot.size, (TerminalSize{.columns = 100, .rows = 30}));
  ASSERT_TRUE(
      eventually([&] { return m.snapshot("t1")->text().find("30 100\n") != std::string::npos; }));

  ASSERT_TRUE(m.resize("t1", 120, 40));
  EXPECT_TRUE(m.resize("t1", 120, 40)); // same size: no second event
  ASSERT_TRUE(m.write_input("t1", "\n"));
  // Searches instead of comparing the whole text, since the newline that was sent is echoed into
  // the output too.
  ASSERT_TRUE(
      eventually([&] { return m.snapshot("t1")->text().find("40 120\n") != std::string::npos; }));

  ASSERT_TRUE(m.resize("t1", 0, 1)); // each side at least 2
  EXPECT_EQ(m.snapshot("t1")->size, (TerminalSize{.columns = 2, .rows = 2}));
  ASSERT_TRUE(m.write_input("t1", "\n"));
  ASSERT_TRUE(
      eventually([&] { return m.snapshot("t1")->text().find("2 2\n") != std::string::npos; }));

  // Only changes made after the subscription count: the starting size came with the snapshot, and
  // the repeated 120 by 40 sends nothing. The last one is reported as 2 by 2, the size applied,
  // not the 0 by 1 asked for.
  std::vector<std::pair<int, int>> resizes;
  while (auto ev = sub->events.try_recv()) {
    if (auto* r = std::get_if<TerminalEvent::Resize>(&ev->value)) {
      resizes.emplace_back(r->columns, r->rows);
    }
  }
  EXPECT_EQ(resizes, (std::vector<std::pair<int, int>>{{120, 40}, {2, 2}}));
}

// What numbered_lines_script(lines) prints, as the terminal shows it.
std::string numbered_lines(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    // A line takes 8 of these bytes: five digits, "\r\n" and the closing zero. Seven of them are
    // output, so 4000 lines make 28000 bytes.
    char line[16];
    std::snprintf(line, sizeof line, "%05d\r\n", i);
    out += line;
  }
  return out;
}

// A shell loop printing the numbers from 0 on, one per line, five digits each.
std::string numbered_lines_script(int lines) {
  // The script prints plain newlines; the "\r" in the expected lines is added by the terminal.
  return "i=0; while [ $i -lt " + std::to_string(lines) +
         " ]; do printf '%05d\\n' $i; i=$((i+1)); done";
}

// Subscribers that join at different points of a running stream each see the snapshot plus the
// following events add up to exactly the whole output.
TEST_F(PtyTest, SubscribeWhileOutputFlowsLosesAndRepeatsNothing) {
  constexpr int kLines = 4000;
  const std::string expected = numbered_lines(kLines);
  // What one subscriber saw; none when it fell behind the broadcast's capacity, which a loaded
  // machine can cause and which proves nothing either way.
  auto collect = [](TerminalSubscription sub,
                    std::size_t want) -> rt::Task<std::optional<std::string>> {
    // The task outlives the statement that starts it. It can, because the subscription and the
    // count come in by value and the lambda captures nothing.
    std::string seen = std::move(sub.snapshot.output);
    // The byte count ends the loop. A repeated chunk would reach it early with wrong content, and
    // a lost one would leave the task waiting until the timeout reports it.
    while (seen.size() < want) {
      auto ev = co_await sub.events.recv();
      if (!ev) {
        co_return std::nullopt;
      }
      if (auto* out = std::get_if<TerminalEvent::Output>(&ev->value)) {
        seen += out->bytes();
      }
    }
    co_return seen;
  };

  constexpr int kSubscribers = 8;
  int conclusive = 0;
  // Conclusive subscribers add up over the attempts, each with a fresh manager and program. Four
  // are enough, and after five attempts the check at the end fails.
  for (int attempt = 0; attempt < 5 && conclusive < kSubscribers / 2; ++attempt) {
    TerminalManager m(runtime_.executor());
    auto id = m.create("s", sh(numbered_lines_script(kLines)));
    ASSERT_TRUE(id);
    std::vector<rt::JoinHandle<std::optional<std::string>>> subscribers;
    for (int k = 0; k < kSubscribers; ++k) {
      // Spreads the joins over the stream: with 28000 bytes and eight subscribers, number k joins
      // once at least 3500 * k bytes are there, so number 0 joins at once.
      const std::size_t at = expected.size() * k / kSubscribers;
      ASSERT_TRUE(eventually([&] { return m.snapshot(*id)->output.size() >= at; }));
      auto sub = m.subscribe(*id);
      ASSERT_TRUE(sub);
      subscribers.push_back(
          rt::spawn(runtime_.executor(), collect(std::move(*sub), expected.size())));
    }
    for (int k = 0; k < kSubscribers; ++k) {
      auto seen = runtime_.block_on(rt::timeout(kPatience, subscribers[k].join()));
      ASSERT_TRUE(seen) << "subscriber " << k << " never saw the whole output";
      ASSERT_TRUE(*seen);
      // The layers, from the outside in, are the timeout, the join of the task and the collected
      // text. An empty innermost one is a subscriber that could not follow, and it is not counted.
      if (**seen) {
        ++conclusive;
        ASSERT_EQ(***seen, expected) << "subscriber " << k;
      }
    }
  }
  EXPECT_GE(conclusive, kSubscribers / 2);
}

// A tap taken while output flows sees all of it exactly once (what came before as one piece,
// then every chunk) and is dropped once the program has ended; a terminal that has ended
// already hands over its output and keeps no tap.
TEST_F(PtyTest, TapSeesTheWholeOutputOnceAndEndsWithTheProgram) {
  constexpr int kLines = 4000;
  const std::string expected = numbered_lines(kLines);
  // The tap runs on the terminal's reader while the test polls from its own thread, hence the lock
  // around the bytes.
  struct Seen {
    std::mutex mutex;
    std::string bytes;
    int calls = 0;
  };
  // Dropping the tap drops its hold on `seen`.
  auto tap_into = [](const std::shared_ptr<Seen>& seen) {
    // The copied pointer is what makes the tap's lifetime visible: the use count stays one higher
    // for as long as the terminal keeps the tap.
    return [seen](std::string_view bytes) {
      std::lock_guard lock(seen->mutex);
      seen->bytes += bytes;
      ++seen->calls;
    };
  };
  auto bytes_of = [](const std::shared_ptr<Seen>& seen) {
    std::lock_guard lock(seen->mutex);
    return seen->bytes;
  };

  TerminalManager m(runtime_.executor());
  EXPECT_FALSE(m.tap_output("unknown", [](std::string_view) {}));
  // The sleep after the last number keeps the program alive. Without it the exit could drop the
  // tap before the test checks that the terminal still holds it.
  auto id = m.create("s", sh(numbered_lines_script(kLines) + "; exec sleep 30"));
  ASSERT_TRUE(id);
  // A quarter of the output, 7000 bytes, has to be there first, so the tap gets both an earlier
  // piece and later chunks.
  ASSERT_TRUE(eventually([&] { return m.snapshot(*id)->output.size() >= expected.size() / 4; }));
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(m.tap_output(*id, tap_into(seen)));
  ASSERT_TRUE(eventually([&] { return bytes_of(seen).size() >= expected.size(); }, kPatience));
  EXPECT_EQ(bytes_of(seen), expected);
  EXPECT_EQ(seen.use_count(), 2); // held by the tap while the program runs

  ASSERT_TRUE(m.kill(*id));
  (void)wait_exit(m, *id);
  // Polled, because being told of the exit does not promise that the tap has been let go yet.
  EXPECT_TRUE(eventually([&] { return seen.use_count() == 1; }));

  auto late = std::make_shared<Seen>();
  ASSERT_TRUE(m.tap_output(*id, tap_into(late)));
  // One call carries everything kept so far, made before tap_output returns. The count of 1
  // checked below shows that no copy of the tap stays behind.
  EXPECT_EQ(late->calls, 1);
  EXPECT_EQ(bytes_of(late), m.snapshot(*id)->output);
  EXPECT_EQ(late.use_count(), 1);
}

TEST_F(PtyTest, KillEndsTheWholeProcessGroup) {
  // The four ways to end a program through the manager; each must reach the background job as
  // well, not just the shell.
  enum class How { Kill, Release, Remove, ReleaseAll };
  struct Case {
    std::string name;
    How how;
    std::string script;
    std::uint32_t exit_code;
  };
  // Each script prints the process id of its background sleep. An ignored signal stays ignored in
  // child processes, so after the trap the hang-up does not end that sleep and only the outright
  // kill after the grace time does.
  const std::vector<Case> cases = {
      {"kill with a background grandchild", How::Kill, "sleep 30 & echo pid=$!; wait", 1},
      {"release", How::Release, "sleep 30 & echo pid=$!; wait", 1},
      {"remove", How::Remove, "sleep 30 & echo pid=$!; wait", 1},
      {"release of every terminal", How::ReleaseAll, "sleep 30 & echo pid=$!; wait", 1},
      {"grandchild ignoring the hang-up", How::Kill, "trap '' HUP; sleep 30 & echo pid=$!; wait",
       1},
      // The first process is gone (and reaped) but its group lives on in the background job.
      {"group outliving its first process", How::Kill, "trap '' HUP; sleep 30 & echo pid=$!", 0},
  };
  // Shortens the default grace of two seconds for the cases that sit out the hang-up. One manager
  // serves all cases, so the ones after release_all also show that new terminals can still be
  // created.
  TerminalManager m(runtime_.executor(), TerminalManager::Options{.kill_grace = 50ms});
  for (const auto& c : cases) {
    auto id = m.create("s", sh(c.script));
    ASSERT_TRUE(id) << c.name;
    // Held across the ending, because after remove the manager no longer finds the terminal while
    // this pointer still shows its exit.
    auto entry = m.entry(*id);
    ASSERT_TRUE(eventually([&] { return output_ends_with(m, *id, "\r\n"); })) << c.name;
    const std::string text = m.snapshot(*id)->text();
    // The line break was awaited above, so the number is complete; atoi stops at it.
    const pid_t grandchild = std::atoi(text.substr(text.find("pid=") + 4).c_str());
    ASSERT_GT(grandchild, 0) << c.name;
    // The job has to be alive here, or finding it gone later would prove nothing.
    ASSERT_FALSE(process_gone(grandchild)) << c.name;
    // This shell must end by itself first. If the kill came earlier, the exit code would be 1, and
    // the case of a group without its first process would not be reached.
    if (c.exit_code == 0) {
      ASSERT_TRUE(eventually([&] { return entry->snapshot().exit.has_value(); })) << c.name;
    }

    switch (c.how) {
    case How::Kill:
      ASSERT_TRUE(m.kill(*id));
      break;
    case How::Release:
      ASSERT_TRUE(m.release(*id));
      break;
    case How::Remove:
      m.remove(*id);
      EXPECT_EQ(m.entry(*id), nullptr);
      break;
    case How::ReleaseAll:
      m.release_all();
      EXPECT_EQ(m.output(*id).error().kind(), TerminalError::Kind::Released);
      break;
    }
    ASSERT_TRUE(eventually([&] { return entry->snapshot().exit.has_value(); })) << c.name;
    EXPECT_EQ(entry->snapshot().exit->exit_code, c.exit_code) << c.name;
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); })) << c.name;
  }
}

TEST_F(PtyTest, ReleaseRefusesLaterRequestsButKeepsTheOutput) {
  TerminalManager m(runtime_.executor());
  auto id = m.create("s", sh("echo done"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(wait_exit(m, *id));
  // Released terminals keep their output, so it has to be complete before the release for the text
  // check below to mean something.
  ASSERT_TRUE(eventually([&] { return output_ends_with(m, *id, "done\r\n"); }));
  ASSERT_TRUE(m.release(*id));

  const std::string released = "terminal was released: " + *id;
  EXPECT_EQ(m.release(*id).error().to_string(), released);
  EXPECT_EQ(m.kill(*id).error().to_string(), released);
  EXPECT_EQ(m.output(*id).error().to_string(), released);
  // The exit is already recorded, yet a released terminal refuses to hand it out this way;
  // snapshot remains the way to read it.
  EXPECT_EQ(runtime_.block_on(m.wait_for_exit(*id)).error().to_string(), released);
  EXPECT_EQ(m.snapshot(*id)->text(), "done\n");
  EXPECT_TRUE(m.subscribe(*id));

  const std::string unknown = "terminal not found: term_x";
  EXPECT_EQ(m.release("term_x").error().to_string(), unknown);
  EXPECT_EQ(m.kill("term_x").error().to_string(), unknown);
  EXPECT_EQ(m.output("term_x").error().to_string(), unknown);
  EXPECT_EQ(runtime_.block_on(m.wait_for_exit("term_x")).error().to_string(), unknown);
  EXPECT_FALSE(m.snapshot("term_x"));
  EXPECT_FALSE(m.subscribe("term_x"));
  m.remove("term_x"); // ignored
}

TEST_F(PtyTest, MirroredTerminals) {
  TerminalManager m(runtime_.executor());
  auto sub_before = m.subscribe("tool-1");
  EXPECT_FALSE(sub_before);

  // Fed text gets terminal line ends: the lone "\n" becomes "\r\n", and the "\r\n" that is already
  // there is left as it is.
  m.feed_delta("s", "tool-1", "line one\nline two\r\n");
  auto sub = m.subscribe("tool-1");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->snapshot.output, "line one\r\nline two\r\n");
  EXPECT_EQ(m.entry("tool-1")->session_id(), "s");

  // An empty chunk changes no content but is still broadcast, which accounts for the bare
  // "output:" among the events below.
  m.feed_delta("s", "tool-1", "");
  // The chunk before ended in "\n", and this leading one counts as a line end of its own, so the
  // output shows an empty line.
  m.feed_delta("s", "tool-1", "\nthree");
  EXPECT_EQ(m.snapshot("tool-1")->output, "line one\r\nline two\r\n\r\nthree");
  m.feed_snapshot("s", "tool-1", "whole\noutput");
  EXPECT_EQ(m.snapshot("tool-1")->output, "whole\r\noutput");
  EXPECT_FALSE(m.snapshot("tool-1")->truncated);

  // A waiter started before the exit is fed gets it.
  auto waiter = rt::spawn(runtime_.executor(), m.wait_for_exit("tool-1"));
  m.feed_exit("s", "tool-1", TerminalExit{.exit_code = 2});
  m.feed_exit("s", "tool-1", TerminalExit{.exit_code = 9}); // first exit wins
  auto waited = runtime_.block_on(rt::timeout(kPatience, waiter.join()));
  // Three layers are checked in turn, the timeout, the join of the task and the terminal's answer,
  // before the exit itself is read.
  ASSERT_TRUE(waited && *waited && **waited);
  EXPECT_EQ((**waited)->exit_code, 2u);

  std::vector<std::string> kinds;
  while (auto ev = sub->events.try_recv()) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, TerminalEvent::Output>) {
            kinds.push_back("output:" + std::string(e.bytes()));
          } else if constexpr (std::is_same_v<E, TerminalEvent::Reset>) {
            kinds.push_back("reset");
          } else if constexpr (std::is_same_v<E, TerminalEvent::Exit>) {
            kinds.push_back("exit:" + std::to_string(*e.exit.exit_code));
          } else {
            kinds.push_back("resize");
          }
        },
        ev->value);
  }
  // The first delta is missing because the subscription's snapshot already held it. The fed
  // snapshot shows as a reset, and the ignored second exit leaves no event.
  EXPECT_EQ(kinds, (std::vector<std::string>{"output:", "output:\r\nthree", "reset", "exit:2"}));

  // No process: kill and release succeed without effect; the content stays.
  EXPECT_TRUE(m.kill("tool-1"));
  EXPECT_TRUE(m.release("tool-1"));
  EXPECT_EQ(m.snapshot("tool-1")->output, "whole\r\noutput");

  // An existing terminal is not replaced by ensure_virtual.
  m.ensure_virtual("other", "tool-1");
  EXPECT_EQ(m.entry("tool-1")->session_id(), "s");

  // feed_exit on an unknown id creates the terminal with the exit.
  m.feed_exit("s", "tool-2", TerminalExit{.signal = "SIGTERM"});
  EXPECT_EQ(m.snapshot("tool-2")->exit, (TerminalExit{.signal = "SIGTERM"}));
  EXPECT_EQ(m.snapshot("tool-2")->output, "");
}

// The reader that answers the queries in the output is named in order with that output, and a
// subscriber learns the naming at its snapshot.
TEST_F(PtyTest, TheAnswererIsNamedInOrderWithTheOutput) {
  TerminalManager m(runtime_.executor());
  EXPECT_FALSE(m.set_answerer("t", 1));
  m.ensure_virtual("s", "t");
  auto sub = m.subscribe("t");
  ASSERT_TRUE(sub);
  // Zero stands for no reader named yet.
  EXPECT_EQ(sub->snapshot.answerer, 0u);
  m.feed_delta("s", "t", "a");
  EXPECT_TRUE(m.set_answerer("t", 7));
  EXPECT_TRUE(m.set_answerer("t", 7)); // already named: nothing to tell
  m.feed_delta("s", "t", "b");
  // Going back to zero is a change like any other and is broadcast, while repeating 7 above was
  // not.
  EXPECT_TRUE(m.set_answerer("t", 0));
  std::string seen;
  while (auto ev = sub->events.try_recv()) {
    if (const auto* output = std::get_if<TerminalEvent::Output>(&ev->value)) {
      seen += output->bytes();
    } else if (const auto* named = std::get_if<TerminalEvent::Answerer>(&ev->value)) {
      seen += "<" + std::to_string(named->reader) + ">";
    }
  }
  // The events alone show the order: "a" came before reader 7 was named, "b" after it.
  EXPECT_EQ(seen, "a<7>b<0>");
  m.set_answerer("t", 9);
  EXPECT_EQ(m.subscribe("t")->snapshot.answerer, 9u);
  EXPECT_EQ(m.snapshot("t")->answerer, 9u);
}

TEST_F(PtyTest, VirtualTerminalKeepsTheCapAndFullOutputLiftsIt) {
  TerminalManager m(runtime_.executor());
  const std::string chunk(1024 * 1024, 'x');
  // Five chunks of one mebibyte go past the cap, so the buffer is cut to exactly the cap; with
  // one-byte characters nothing further is dropped.
  for (int i = 0; i < 5; ++i) {
    m.feed_delta("s", "big", chunk);
  }
  auto snap = m.snapshot("big");
  EXPECT_EQ(snap->output.size(), MAX_OUTPUT_BYTES);
  EXPECT_TRUE(snap->truncated);
  // A full output is taken whole even past the cap, until the next append cuts it.
  m.feed_snapshot("s", "big", std::string(MAX_OUTPUT_BYTES + 10, 'y'));
  snap = m.snapshot("big");
  EXPECT_EQ(snap->output.size(), MAX_OUTPUT_BYTES + 10);
  EXPECT_FALSE(snap->truncated);
  // This one byte pushes out eleven: the ten that the full output had over the cap and one to make
  // room for itself. It also sets the truncated mark again, which the full output had cleared.
  m.feed_delta("s", "big", "z");
  snap = m.snapshot("big");
  EXPECT_EQ(snap->output.size(), MAX_OUTPUT_BYTES);
  EXPECT_TRUE(snap->output.ends_with("yz"));
  EXPECT_TRUE(snap->truncated);
}

TEST_F(PtyTest, DroppedManagerEndsItsPrograms) {
  // Kept outside the block, because the process is looked at after the manager and its terminal
  // map are gone.
  pid_t child = 0;
  {
    TerminalManager m(runtime_.executor(), TerminalManager::Options{.kill_grace = 50ms});
    // The shell prints its own process id. The id stays right even if the shell replaces itself
    // with the sleep.
    auto id = m.create("s", sh("echo pid=$$; sleep 30"));
    ASSERT_TRUE(id);
    ASSERT_TRUE(eventually([&] { return output_ends_with(m, *id, "\r\n"); }));
    const std::string text = m.snapshot(*id)->text();
    child = std::atoi(text.substr(text.find("pid=") + 4).c_str());
    ASSERT_GT(child, 0);
  }
  // No terminal is left to ask by now, so the process itself is polled. The sleep would last
  // longer than this test should, so an early end points to the manager's destructor.
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
}

} // namespace
} // namespace pty
