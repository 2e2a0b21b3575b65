/*
 * Runs the logging path against real files, descriptors and threads. Most tests build a Pipeline
 * over temporary files, write events straight into it and read the bytes back, which checks line
 * integrity, output selection and rotation. The capture tests go through the LOG_ macros instead
 * and look at the recorded events, including spans and lazily evaluated fields. The last test
 * installs a pipeline for the whole process, which can succeed only once, and sends spdlog
 * messages through it.
 */
#include "log/log.h"
#include "log/pipeline.h"

#include "test_support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using logging::Level;

class TempDir : public test_support::TempDir {
public:
  TempDir() : test_support::TempDir("varo-log") {}
};

// "2025-03-04T05:06:07.080910Z" at the start of `line`.
bool starts_with_timestamp(std::string_view line) {
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (line.size() < kForm.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // A 'd' in the form accepts any digit; every other character must match exactly. Values are
    // not range-checked, so month 99 would pass.
    if (kForm[i] == 'd' ? !digit : line[i] != kForm[i]) {
      return false;
    }
  }
  return true;
}

// The line without its timestamp, or "<no timestamp>".
std::string after_timestamp(std::string_view line) {
  // The form is 27 characters long, so the rest begins with the separating space and the padded
  // level, as in "  INFO server: ...". The placeholder makes comparisons fail visibly when a line
  // starts in the middle of another.
  return starts_with_timestamp(line) ? std::string(line.substr(27)) : "<no timestamp>";
}

// A file that cannot be read gives a marker text instead of an empty string, so that it cannot
// pass for an empty log.
std::string read_all(const fs::path& p) {
  return util::read_file(p).value_or("<missing>");
}

// O_APPEND puts each write at the current end of the file, which lines from several threads rely
// on.
int open_out(const fs::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Calls write() directly, which takes events that already passed the filter. The filter given to
// these pipelines therefore drops nothing here, and the span prefixes are empty.
void write_event(const logging::Pipeline& p, Level level, std::string_view target,
                 std::string_view message, logging::Reach reach, logging::Fields fields = {}) {
  p.write(std::chrono::system_clock::now(), level, "", "", target, message, reach, fields);
}

TEST(LogPipeline, ConsoleAndFileOutputs) {
  struct Case {
    logging::ConsoleColor color;
    bool console_has_codes;
  };
  for (const auto& c :
       {Case{logging::ConsoleColor::Off, false}, Case{logging::ConsoleColor::On, true}}) {
    TempDir dir;
    const int console = open_out(dir.path() / "console");
    // The LogFile takes over its descriptor and closes it with the pipeline, while the console
    // descriptor is closed by the test itself after the last write.
    const logging::Pipeline p(logging::Filter(), c.color,
                              logging::LogFile(open_out(dir.path() / "file")), console);
    write_event(p, Level::Info, "server", "started", logging::Reach::Everywhere, {{"port", 50051}});
    write_event(p, Level::Info, "server", "pairing", logging::Reach::ConsoleOnly,
                {{"url", logging::display("varo://pair?token=secret")}});
    ::close(console);

    const std::string console_text = read_all(dir.path() / "console");
    const std::string file_text = read_all(dir.path() / "file");
    // Only the console follows the colour setting; the file must be free of escape codes in both
    // rows.
    EXPECT_EQ(console_text.find('\x1b') != std::string::npos, c.console_has_codes);
    EXPECT_NE(console_text.find("varo://pair?token=secret"), std::string::npos);
    // The file never sees console-only events, and never colour.
    EXPECT_EQ(file_text.find("secret"), std::string::npos);
    EXPECT_EQ(file_text.find('\x1b'), std::string::npos);
    // Comparing the whole text also proves that the file holds exactly one line, although two
    // events were written.
    EXPECT_EQ(after_timestamp(file_text), "  INFO server: started port=50051\n") << file_text;
  }
}

TEST(LogPipeline, ConcurrentLinesNeverMix) {
  TempDir dir;
  const int console = open_out(dir.path() / "console");
  const logging::Pipeline p(logging::Filter(), logging::ConsoleColor::Off,
                            logging::LogFile(open_out(dir.path() / "file")), console);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string payload(3000, 'x'); // long lines make torn writes likely if they happen
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still starting.
    // The rest is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        write_event(p, Level::Info, "t", "line", logging::Reach::Everywhere,
                    {{"thread", t}, {"i", i}, {"payload", payload}});
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  ::close(console);
  for (const char* name : {"console", "file"}) {
    std::ifstream in(dir.path() / name);
    std::string l;
    int count = 0;
    while (std::getline(in, l)) {
      const std::string rest = after_timestamp(l);
      // The start and end checks alone would accept a line with a piece of another one in its
      // middle, so the length is bounded too. The longest proper line has 22 characters up to
      // "thread=", 1 for the thread, 6 for " i=399" and 11 around the payload: 40 + 3000, which is
      // below 3050.
      ASSERT_TRUE(rest.starts_with("  INFO t: line thread=") &&
                  rest.ends_with(" payload=\"" + payload + "\"") &&
                  rest.size() < 50 + payload.size())
          << name << ": " << l.substr(0, 120);
      ++count;
    }
    // 8 threads with 400 lines each must leave 3200 lines in each output, so a lost line shows up
    // as well as a torn one.
    EXPECT_EQ(count, kThreads * kLines) << name;
  }
}

// A failing log file must not take the console line with it, and the failure is reported on
// descriptor 2, not on the console descriptor the pipeline was given. That is why descriptor 2
// itself is redirected.
TEST(LogPipeline, WriteFailureIsNoticedOnStderr) {
  TempDir dir;
  // Redirect our stderr into a file for the duration of the test.
  const int saved = ::dup(2);
  const int err_fd = open_out(dir.path() / "stderr");
  ::dup2(err_fd, 2);
  {
    const int console = open_out(dir.path() / "console");
    // Opened after the console file, since without O_CREAT the file has to exist already. Writing
    // to a descriptor opened read-only always fails, which gives a write error that does not
    // depend on disk space or permissions.
    const int readonly = ::open((dir.path() / "console").c_str(), O_RDONLY | O_CLOEXEC);
    const logging::Pipeline p(logging::Filter(), logging::ConsoleColor::Off,
                              logging::LogFile(readonly), console);
    write_event(p, Level::Warn, "server", "still written to the console",
                logging::Reach::Everywhere);
    ::close(console);
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(err_fd);
  EXPECT_NE(read_all(dir.path() / "console").find("still written to the console"),
            std::string::npos);
  const std::string notice = read_all(dir.path() / "stderr");
  EXPECT_NE(notice.find("could not write a log line to the log file"), std::string::npos) << notice;
}

TEST(LogFile, RotationAtStart) {
  constexpr std::uint64_t kLimit = 100;
  struct Case {
    std::optional<std::size_t> existing; // size of server.log before, none = absent
    bool old_generation;                 // a server.log.1 exists before
    bool rotated;
  };
  // The limit itself is still allowed: 100 bytes stay in place, 101 are moved aside. The last row
  // also has an older generation, which the moved file replaces because only one is kept by
  // default.
  const std::vector<Case> cases = {
      {std::nullopt, false, false}, {0, false, false},        {kLimit, true, false},
      {kLimit + 1, false, true},    {kLimit + 1, true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto logs = dir.path() / "data" / "logs";
    if (c.existing || c.old_generation) {
      fs::create_directories(logs);
    }
    if (c.existing) {
      std::ofstream(logs / "server.log") << std::string(*c.existing, 'a');
    }
    if (c.old_generation) {
      std::ofstream(logs / "server.log.1") << "older";
    }
    // Only the size is set, so kept stays at its default of one.
    auto file = logging::LogFile::open_rotated(logs, {.above_bytes = kLimit});
    ASSERT_TRUE(file.has_value());
    // Writes to the descriptor directly, past any pipeline, so that only the rotation done at
    // opening can have an effect. The text must land after the existing content, which shows that
    // the file was opened for appending.
    ASSERT_EQ(::write(file->fd(), "new\n", 4), 4);
    const std::string before = c.existing ? std::string(*c.existing, 'a') : "";
    if (c.rotated) {
      EXPECT_EQ(read_all(logs / "server.log"), "new\n");
      EXPECT_EQ(read_all(logs / "server.log.1"), before);
    } else {
      EXPECT_EQ(read_all(logs / "server.log"), before + "new\n");
      EXPECT_EQ(fs::exists(logs / "server.log.1"), c.old_generation);
    }
    // Only in this row did open_rotated create the folders itself; in the others the test made
    // them with its own permissions. The missing parent "data" has to be private as well, not just
    // "logs".
    if (!c.existing && !c.old_generation) {
      struct stat st {};
      ASSERT_EQ(::stat(logs.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      ASSERT_EQ(::stat((dir.path() / "data").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

// A server that runs for weeks, or an agent that makes it log as fast as it can, fills no more
// than the kept files: the file is moved aside whenever a line takes it past the size, with
// threads writing at once, and no line is torn or lost in the files that are kept.
TEST(LogFile, RotationWhileRunning) {
  constexpr std::uint64_t kLimit = 4000;
  // Runs once with a single older file and once with three, so that the shifting of the numbered
  // files is covered too.
  for (const std::size_t kept : {1u, 3u}) {
    SCOPED_TRACE(kept);
    TempDir dir;
    const auto logs = dir.path() / "logs";
    auto file = logging::LogFile::open_rotated(logs, {.above_bytes = kLimit, .kept = kept});
    ASSERT_TRUE(file.has_value());
    const int console = open_out(dir.path() / "console");
    const logging::Pipeline p(logging::Filter(), logging::ConsoleColor::Off, std::move(file),
                              console);
    constexpr int kThreads = 4;
    // A line takes up to 124 bytes, so about 33 of them pass the limit of 4000. The 2000 lines
    // then cause about 60 rotations, far more than the files kept, and the oldest lines are really
    // dropped.
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&p, t] {
        for (int i = 0; i < kLines; ++i) {
          write_event(p, Level::Info, "t", "line", logging::Reach::Everywhere,
                      {{"thread", t}, {"i", i}, {"pad", std::string(60, 'p')}});
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    ::close(console);

    std::size_t kept_lines = 0;
    // n = 0 is the file in use, and 1 to kept are the older ones, all of which must exist after
    // that many rotations.
    for (std::size_t n = 0; n <= kept; ++n) {
      const auto path = n == 0 ? logs / "server.log" : logs / ("server.log." + std::to_string(n));
      ASSERT_TRUE(fs::exists(path)) << path;
      const std::string text = read_all(path);
      // Past the size by at most the line that took it there.
      EXPECT_LE(text.size(), kLimit + 200) << path;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line); ++kept_lines) {
        EXPECT_NE(after_timestamp(line).find(" INFO t: line thread="), std::string::npos) << line;
      }
      if (n > 0) {
        // Two threads that both see a full file must not rotate twice, or a nearly empty file
        // would be moved aside. The current file is exempt because it may have just been started.
        EXPECT_GT(text.size(), kLimit) << "a file moved aside before it was full: " << path;
      }
    }
    EXPECT_FALSE(fs::exists(logs / ("server.log." + std::to_string(kept + 1))));
    // Lines are shorter than 200 bytes, so each full file holds more than 4000 / 200 = 20 of them.
    // With three kept, more than 60 lines must be left.
    EXPECT_GT(kept_lines, kept * (kLimit / 200));
  }
}

// Another process (a second start) moved the file aside: this one's lines went on into the moved
// file, and once that is full a new "server.log" is opened without moving the other one's file.
TEST(LogFile, RotationLeavesAFileMovedByAnotherProcess) {
  TempDir dir;
  const auto logs = dir.path() / "logs";
  auto file = logging::LogFile::open_rotated(logs, {.above_bytes = 1000});
  ASSERT_TRUE(file.has_value());
  const int console = open_out(dir.path() / "console");
  const logging::Pipeline p(logging::Filter(), logging::ConsoleColor::Off, std::move(file),
                            console);
  write_event(p, Level::Info, "t", "first", logging::Reach::Everywhere);
  // An open descriptor follows the file and not its name, so the pipeline's next lines go into
  // "server.log.1".
  fs::rename(logs / "server.log", logs / "server.log.1");
  std::ofstream(logs / "server.log") << "the other process\n";
  // About 140 bytes a line: the seventh fills the moved file, the last three do not fill the
  // new one.
  for (int i = 0; i < 10; ++i) {
    // The first line has 43 bytes and each of these 149. After six the moved file holds 937 bytes,
    // and the seventh takes it to 1086, past 1000. The remaining three add 447 bytes to the new
    // file, which is too little for another rotation.
    write_event(p, Level::Info, "t", "more", logging::Reach::Everywhere,
                {{"pad", std::string(100, 'p')}});
  }
  ::close(console);
  const std::string moved = read_all(logs / "server.log.1");
  // If the pipeline had moved the other process's file, that file would have replaced
  // "server.log.1" and this line would be gone.
  EXPECT_NE(moved.find("first"), std::string::npos);
  const std::string current = read_all(logs / "server.log");
  // The foreign line must still be at the very start: the new file is opened for appending,
  // neither emptied nor overwritten.
  EXPECT_EQ(current.rfind("the other process\n", 0), 0u) << current;
  EXPECT_NE(current.find("more"), std::string::npos);
}

// "server.log" replaced while the server runs, so that it cannot be moved aside: the file the
// server still holds is cut whenever it is full instead of growing for the server's life, and
// says why in its first line. Rotation fails the same way in a read-only folder; a folder where
// "server.log.1" should go makes the rename fail as root too.
TEST(LogFile, AFileThatCannotBeRotatedIsCutInstead) {
  constexpr std::uint64_t kLimit = 2000;
  struct Case {
    const char* name;
    // Puts the folder into the state under test while the pipeline has the file open. Where
    // rotation is to fail, it also leaves `held` as a name for the open file, so that its size can
    // be checked from outside the log folder.
    void (*change)(const fs::path& logs, const fs::path& held);
    bool rotates;
  };
  const std::vector<Case> cases = {
      {"rotation as usual", [](const fs::path&, const fs::path&) {}, true},
      {"replaced by a link",
       [](const fs::path& logs, const fs::path& held) {
         fs::rename(logs / "server.log", held); // the file the server holds, still measurable
         std::ofstream(logs / "elsewhere");
         fs::create_symlink(logs / "elsewhere", logs / "server.log");
       },
       false},
      {"the rename refused",
       [](const fs::path& logs, const fs::path& held) {
         // A second name for the same file, since "server.log" itself stays in place in this case.
         fs::create_hard_link(logs / "server.log", held);
         fs::create_directories(logs / "server.log.1" / "in-the-way");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto logs = dir.path() / "logs";
    const auto held = dir.path() / "held";
    auto file = logging::LogFile::open_rotated(logs, {.above_bytes = kLimit});
    ASSERT_TRUE(file.has_value());
    const int console = open_out(dir.path() / "console");
    const logging::Pipeline p(logging::Filter(), logging::ConsoleColor::Off, std::move(file),
                              console);
    write_event(p, Level::Info, "t", "first", logging::Reach::Everywhere);
    // Comes after the first event, so the descriptor is already in use when the folder changes
    // under it.
    c.change(logs, held);
    // About 150 bytes a line: 100 KB in all, fifty times the size.
    for (int i = 0; i < 700; ++i) {
      write_event(p, Level::Info, "t", "line", logging::Reach::Everywhere,
                  {{"i", i}, {"pad", std::string(100, 'p')}});
    }
    ::close(console);
    // When rotation works the newest lines are in "server.log"; otherwise they are in the file the
    // pipeline never let go of.
    const auto current = c.rotates ? logs / "server.log" : held;
    const std::string text = read_all(current);
    // The allowance of 400 covers the line that passes the limit, about 155 bytes, and the notice
    // at the start.
    EXPECT_LE(text.size(), kLimit + 400) << "the file grew past its size";
    EXPECT_NE(text.find("i=699"), std::string::npos) << "the last line is kept";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Cutting must leave whole lines only, and the notice has to be an ordinary line with its
      // own timestamp.
      EXPECT_TRUE(starts_with_timestamp(line)) << line;
    }
    const std::string_view notice = "its earlier lines were dropped";
    // The notice must appear exactly when lines were cut, so an ordinary rotation must not claim
    // that any were dropped.
    EXPECT_EQ(text.find(notice) != std::string::npos, !c.rotates) << text.substr(0, 300);
    if (c.rotates) {
      EXPECT_GT(read_all(logs / "server.log.1").size(), kLimit);
    }
    if (fs::exists(logs / "elsewhere")) {
      EXPECT_EQ(fs::file_size(logs / "elsewhere"), 0u) << "a link is never followed";
    }
  }
}

// Two different failures: the parent of the folder is a plain file, so the folder cannot be
// created, and "server.log" is a directory, which cannot be opened for writing. Both give nullopt
// instead of an exception.
TEST(LogFile, UnusableFolderMeansNoFile) {
  TempDir dir;
  std::ofstream(dir.path() / "plain-file") << "x";
  EXPECT_FALSE(logging::LogFile::open_rotated(dir.path() / "plain-file" / "logs").has_value());
  fs::create_directories(dir.path() / "logs" / "server.log");
  EXPECT_FALSE(logging::LogFile::open_rotated(dir.path() / "logs").has_value());
}

int g_evaluations = 0;
// Has a visible side effect, so that a test can tell whether the field expressions of a log call
// were evaluated at all.
int counted() {
  ++g_evaluations;
  return 1;
}

TEST(LogCapture, FilterSpansAndLazyFields) {
  auto capture = logging::capture_for_tests("info,acp=debug");
  g_evaluations = 0;
  // The macro asks the filter before it builds the fields, so a filtered call costs no field
  // evaluation. Expressions with needed side effects therefore do not belong in a log call.
  LOG_DEBUG("server", "filtered out", {{"n", counted()}});
  EXPECT_EQ(g_evaluations, 0);
  LOG_DEBUG("acp::manager", "kept", {{"n", counted()}});
  EXPECT_EQ(g_evaluations, 1);
  LOG_INFO("server", "no fields");
  {
    logging::Span outer("outer", {{"session_id", "s1"}});
    logging::Span inner("inner");
    LOG_WARN("server", "in spans", {{"k", "v"}});
    // Joined at once, so its event comes before "after" and is emitted while both spans of this
    // thread are still open.
    std::thread([] { LOG_INFO("server", "other thread"); }).join();
  }
  LOG_INFO("server", "after");
  LOG_CONSOLE_INFO("server", "pairing url", {{"url", logging::display("varo://pair")}});

  const auto events = capture->events();
  // Seven calls were made and the filtered one leaves no event. The indexes below follow the order
  // of the calls, so this must be an ASSERT.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].message, "kept");
  EXPECT_EQ(events[0].field("n"), "1");
  EXPECT_NE(events[1].line.find(" INFO server: no fields"), std::string::npos);
  // Spans are joined from the outermost inwards, each followed by a colon, and stand before the
  // target.
  EXPECT_NE(events[2].line.find(" WARN outer{session_id=\"s1\"}:inner: server: in spans k=\"v\""),
            std::string::npos)
      << events[2].line;
  EXPECT_NE(events[3].line.find(" INFO server: other thread"), std::string::npos)
      << events[3].line; // spans belong to their own thread
  // Both spans ended with their block, so the prefix is empty again.
  EXPECT_NE(events[4].line.find(" INFO server: after"), std::string::npos) << events[4].line;
  // A capture also records console-only events and keeps their reach, which lets tests check that
  // an event is marked to stay out of the file.
  EXPECT_EQ(events[5].reach, logging::Reach::ConsoleOnly);
  EXPECT_EQ(events[5].field("url"), "varo://pair");
}

TEST(LogCapture, ConcurrentEmittersAndCaptures) {
  auto capture = logging::capture_for_tests("info");
  std::atomic<bool> done{false};
  // Captures come and go while events are emitted.
  std::thread churn([&] {
    while (!done.load()) {
      // Lives for one turn of the loop, so captures are added and removed constantly. Its debug
      // level must not widen what the outer "info" capture records.
      auto other = logging::capture_for_tests("debug");
      LOG_DEBUG("churn", "short-lived");
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      logging::Span span("worker", {{"t", t}});
      for (int i = 0; i < 200; ++i) {
        LOG_INFO("server", "tick", {{"i", i}});
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // Set only after the emitting threads have ended, so that captures keep changing for as long as
  // events are emitted.
  done = true;
  churn.join();
  const auto events = capture->events();
  // Exactly 1600: nothing is lost while captures change, and none of the debug events from "churn"
  // get in.
  EXPECT_EQ(events.size(), 8u * 200u);
  for (const auto& e : events) {
    const std::string rest = after_timestamp(e.line);
    // "  INFO worker{t=" has 16 characters and the thread number one digit, so the closing brace
    // is at 17. A span from another thread in the prefix would move it.
    ASSERT_TRUE(rest.starts_with("  INFO worker{t=") && rest.find("}: server: tick i=") == 17)
        << e.line;
  }
}

// The only test that installs the process-wide pipeline (each case runs in its own process).
TEST(LogInstall, InstallOnceAndForwardSpdlog) {
  TempDir dir;
  const int console = open_out(dir.path() / "console");
  ASSERT_TRUE(logging::install(logging::Pipeline(*logging::Filter::parse("info,deep=trace"),
                                                 logging::ConsoleColor::Off, std::nullopt, console))
                  .has_value());
  // The second pipeline is refused and the first stays in force, as the checks below show: "deep"
  // is still at trace, which the default filter would not allow.
  EXPECT_FALSE(logging::install(logging::Pipeline(logging::Filter(), logging::ConsoleColor::Off,
                                                  std::nullopt, console))
                   .has_value());
  EXPECT_TRUE(logging::enabled(Level::Info, "server"));
  EXPECT_FALSE(logging::enabled(Level::Debug, "server"));
  EXPECT_TRUE(logging::enabled(Level::Trace, "deep::x"));

  LOG_INFO("varo", "direct", {{"n", 1}});
  spdlog::info("from {}", "spdlog");
  // The forwarding logger is set to trace because of "deep", so this message does reach the sink
  // and is stopped there by the level for "spdlog".
  spdlog::debug("debug from spdlog is below the filter");
  spdlog::error("an error");
  // The console descriptor is left open, since the installed pipeline goes on using it after the
  // test body. Each line is already in the file when its log call returns, so it can be read right
  // away.
  const std::string text = read_all(dir.path() / "console");
  EXPECT_NE(text.find(" INFO varo: direct n=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO spdlog: from spdlog\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR spdlog: an error\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("below the filter"), std::string::npos) << text;
}

} // namespace
