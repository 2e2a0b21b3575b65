// Runs the real varo-cli binary with a fresh home, data folder and working folder per case.
#include "test_support/file_mode.h"
#include "test_support/temp_dir.h"
#include "text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;
using cli::test::c_strings;
using cli::test::env_entries;

// What one finished process left behind. The status is the exit code, or 128 plus the signal
// number if a signal ended it; -1 remains only when no process could be started.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

using cli::test::contains;
using cli::test::slurp;

// Each test gets its own fixture object and so its own folder tree, but the cases looped over
// inside one test share it. Those that depend on a fresh data folder remove it themselves at the
// top of the loop.
class CliE2e : public testing::Test {
protected:
  void SetUp() override {
    home_ = root_ / "home";
    // Only named here and not created, so that a test can tell from its existence whether the
    // program touched it.
    data_ = root_ / "data";
    // Two levels below "work", which gives the .env test parent folders to place files in.
    work_ = root_ / "work" / "a" / "b";
    fs::create_directories(home_);
    fs::create_directories(work_);
  }
  // HOME and VARO_HOME point into the test folder; `env` adds to or replaces them (an empty
  // mapped value of "<unset>" removes the variable).
  Env base_env(const Env& extra = {}) const {
    // This map becomes the child's whole environment; nothing is inherited from the process
    // running the tests. NO_COLOR keeps escape codes out of the lines that tests compare as text.
    Env env{{"HOME", home_.string()},
            {"VARO_HOME", data_.string()},
            {"PATH", "/usr/bin:/bin"},
            {"SHELL", "/bin/sh"},
            {"NO_COLOR", "1"}};
    for (const auto& [k, v] : extra) {
      // Removing a variable is not the same as setting it to "": the colour test needs both for
      // NO_COLOR.
      if (v == "<unset>") {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    return env;
  }

  // Runs the binary once and collects its result. Output goes to files instead of pipes, so the
  // child cannot block on a full pipe while this side only waits for it to end. The files are
  // truncated at each run, so an Outcome holds the text of its own run alone.
  Outcome run(const std::vector<std::string>& args, const Env& env,
              const std::string& input = {}) const {
    // Without input the child reads /dev/null and meets the end of input at once, instead of
    // waiting on the terminal of the test run.
    const fs::path in_path = input.empty() ? fs::path("/dev/null") : root_ / "stdin";
    if (!input.empty()) {
      // The temporary stream is closed at the end of this statement, so the input is completely
      // written before the child opens it.
      std::ofstream(in_path, std::ios::binary) << input;
    }
    const fs::path out = root_ / "stdout";
    const fs::path err = root_ / "stderr";
    // The argument and environment arrays are built before the fork. The child then only makes
    // system calls up to execve, since allocating after a fork can hang if another thread held the
    // allocator's lock.
    std::vector<std::string> argv_s{VARO_CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto env_s = env_entries(env);
    auto argv_p = c_strings(argv_s);
    auto env_p = c_strings(env_s);

    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open(in_path.c_str(), O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // A child that cannot be set up leaves with 127, as does one whose execve fails. That
      // differs from the 0, 1 and 2 the tests expect, so it shows up as a wrong status.
      if (in < 0 || o < 0 || e < 0 || ::chdir(work_.c_str()) != 0) {
        ::_exit(127);
      }
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv_p[0], argv_p.data(), env_p.data());
      ::_exit(127);
    }
    Outcome r;
    // Must come before the wait: waitpid with -1 would wait for any child, and kill with -1 would
    // signal every process it may reach.
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      return r;
    }
    // A safety net against a hang, not a speed check.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int wstatus = 0;
    // With WNOHANG, waitpid gives 0 while the child is still running, which lets the loop check
    // the time limit between polls.
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        // The blocking wait after the kill has already reaped the child and filled wstatus, so the
        // decoding below still works and gives 128 + 9 = 137.
        ADD_FAILURE() << "varo-cli did not finish";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A normal exit with 2 gives 2; an end by SIGTERM (15) gives 143, as a shell would report it.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // `serve` that passes the command line and logging set-up and then fails on its listen
  // address, so that no server is ever left running.
  Outcome failing_serve(const Env& env) const {
    return run({"serve", "--host", "not-an-address", "--port", "0"}, env);
  }

  // Has to stay above root_, whose initialiser reads it: members are initialised in the order of
  // their declaration.
  test_support::TempDir tmp_{"varo-cli-e2e"};
  // Resolved to a path without symbolic links, because tests compare paths under it as text with
  // what the program prints.
  fs::path root_ = fs::canonical(tmp_.path());
  fs::path home_, data_, work_;
};

// The parser's results seen from outside the process: exit status, and which stream the text
// arrives on.
TEST_F(CliE2e, ExitStatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    int status;
    std::string out_has; // "" = nothing on standard output
    std::string err_has; // "" = nothing on standard error
  };
  const std::vector<Case> cases = {
      {{}, {}, 2, "", "Usage: varo-cli"},
      {{"help"}, {}, 0, "Usage: varo-cli", ""},
      {{"--help"}, {}, 0, "demo-agent", ""},
      {{"help", "serve"}, {}, 0, "--parent-pid", ""},
      {{"serve", "--help"}, {{"VARO_PORT", "abc"}}, 0, "VARO_CONNECT_HOST", ""},
      {{"demo-agent", "-h"}, {}, 0, "Print help", ""},
      {{"serve"}, {{"VARO_PORT", "abc"}}, 2, "", "abc"},
      {{"serve", "--port", "70000"}, {}, 2, "", "70000"},
      {{"serve", "--port", "1", "--port", "2"}, {}, 2, "", "--port"},
      // To kill(2) these would mean a process group or every process, never one parent.
      {{"serve", "--parent-pid", "0"}, {}, 2, "", "--parent-pid"},
      {{"serve", "--parent-pid", "4294967295"}, {}, 2, "", "4294967295"},
      {{"demo-agent", "extra"}, {}, 2, "", "extra"},
      {{"bogus"}, {}, 2, "", "bogus"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args, base_env(c.env));
    const auto label = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
    // Compares two emptiness flags, so a case without expected text demands a silent stream and a
    // case with one demands some output.
    EXPECT_EQ(r.out.empty(), c.out_has.empty()) << label << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, c.out_has)) << label << "\n" << r.out;
    EXPECT_EQ(r.err.empty(), c.err_has.empty()) << label << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.err_has)) << label << "\n" << r.err;
    // Parsing ends the process before anything touches the data folder.
    EXPECT_FALSE(fs::exists(data_)) << label;
  }
}

// The same failure appears twice on standard error, first as a log line with the error and its
// causes joined by colons, then as the "Error:" report with the causes on lines of their own.
TEST_F(CliE2e, FailedServeIsLoggedThenReported) {
  const Outcome r = failing_serve(base_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string log_path = (data_ / "logs" / "server.log").string();
  EXPECT_TRUE(contains(r.err, " INFO varo: logging to file path=" + log_path + "\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "ERROR varo: exiting with error error=\"failed to run server: "))
      << r.err;
  // The final report comes last: the outermost context, then its causes.
  const auto report = r.err.find("Error: failed to run server\n\nCaused by:\n    ");
  // Stops here if the report is missing, as its position is the starting point of the next search;
  // from npos that search would find nothing and pass.
  ASSERT_NE(report, std::string::npos) << r.err;
  // Searching from the report onwards shows that the log line came before it and was not repeated
  // after it.
  EXPECT_EQ(r.err.find("exiting with error", report), std::string::npos);
  EXPECT_EQ(r.err.back(), '\n');

  const std::string file = slurp(log_path);
  EXPECT_TRUE(contains(file, "logging to file")) << file;
  EXPECT_TRUE(contains(file, "exiting with error")) << file;
  // The final report is for the console only and must not end up in the log file.
  EXPECT_FALSE(contains(file, "Error: failed")) << file;
  EXPECT_FALSE(contains(file, "\x1b"));
  // The data folder holds secrets later on: private from creation.
  EXPECT_EQ(test_support::file_mode(data_), 0700u);
  EXPECT_EQ(test_support::file_mode(data_ / "logs"), 0700u);
}

// The limit is 5 MiB, 5 * 1024 * 1024 = 5,242,880 bytes, and start-up rotates only a file larger
// than that. At exactly the limit the old file stays and receives the first line; one byte more
// and it is moved aside before anything is written.
TEST_F(CliE2e, LogRotationAtStart) {
  struct Case {
    std::size_t size;
    bool rotated;
  };
  for (const auto& c : {Case{5'242'880, false}, Case{5'242'881, true}}) {
    fs::remove_all(data_);
    fs::create_directories(data_ / "logs");
    const std::string old_log(c.size, 'o');
    std::ofstream(data_ / "logs" / "server.log") << old_log;
    // An earlier rotated file is present in both cases and has to be replaced, as only one old
    // generation is kept under this name.
    std::ofstream(data_ / "logs" / "server.log.1") << "older generation";

    const Outcome r = failing_serve(base_env());
    EXPECT_EQ(r.status, 1);
    const std::string current = slurp(data_ / "logs" / "server.log");
    const std::string previous = slurp(data_ / "logs" / "server.log.1");
    if (c.rotated) {
      // Exact equality shows both that the older generation is gone and that nothing was appended
      // before the move.
      EXPECT_EQ(previous, old_log);
      EXPECT_TRUE(contains(current, "logging to file"));
      EXPECT_LT(current.size(), 1000u);
    } else {
      // Kept at start and appended to, never truncated; the first line takes it past the size,
      // so the running server moves it aside then.
      ASSERT_TRUE(previous.starts_with(old_log));
      // What follows the old content is the line written at this start. The ASSERT above
      // guarantees that the text is long enough for substr, which throws when the position lies
      // past the end.
      EXPECT_TRUE(contains(previous.substr(old_log.size()), "logging to file"));
      EXPECT_FALSE(contains(current, "logging to file"));
    }
  }
}

TEST_F(CliE2e, DataFolderAndLogsMadeEarlierWithLooseModesAreMadePrivate) {
  struct Case {
    const char* name;
    bool old_log; // a server.log (and server.log.1) from an earlier start
  };
  for (const auto& c : {Case{"earlier logs", true}, Case{"first log in an old folder", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_ / "logs");
    if (c.old_log) {
      std::ofstream(data_ / "logs" / "server.log") << "earlier\n";
      std::ofstream(data_ / "logs" / "server.log.1") << "earlier still\n";
      // Modes are set explicitly because those of newly created files depend on the umask of the
      // test run.
      fs::permissions(data_ / "logs" / "server.log", fs::perms(0644));
      fs::permissions(data_ / "logs" / "server.log.1", fs::perms(0644));
    }
    fs::permissions(data_, fs::perms(0755));
    fs::permissions(data_ / "logs", fs::perms(0755));
    // The child inherits this mask. Under 022 a file created with the usual 0666 would become
    // 0644, so a private log file proves that the program asked for it; a stricter mask in the
    // test run could hide the difference. The mask belongs to the whole process, so it is put back
    // right after the run.
    const mode_t old_mask = ::umask(022);
    const Outcome r = failing_serve(base_env());
    ::umask(old_mask);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test_support::file_mode(data_), 0700u);
    EXPECT_EQ(test_support::file_mode(data_ / "logs"), 0700u);
    EXPECT_EQ(test_support::file_mode(data_ / "logs" / "server.log"), 0600u);
    if (c.old_log) {
      EXPECT_EQ(test_support::file_mode(data_ / "logs" / "server.log.1"), 0600u);
    }
    EXPECT_TRUE(contains(slurp(data_ / "logs" / "server.log"), "logging to file"));
  }
}

// The program must neither write through the link nor change the mode of its target. It reports
// the link, does without the log file, and still goes on to the listen failure.
TEST_F(CliE2e, ALinkInPlaceOfTheLogFileIsRefused) {
  const fs::path elsewhere = root_ / "elsewhere";
  std::ofstream(elsewhere) << "not a log\n";
  // Loose on purpose: if the program tightened the mode through the link, the check for 0644 below
  // would fail.
  fs::permissions(elsewhere, fs::perms(0644));
  fs::create_directories(data_ / "logs");
  fs::create_symlink(elsewhere, data_ / "logs" / "server.log");

  const Outcome r = failing_serve(base_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(elsewhere), "not a log\n");
  EXPECT_EQ(test_support::file_mode(elsewhere), 0644u);
  EXPECT_FALSE(contains(r.err, "logging to file")) << r.err;
  EXPECT_TRUE(contains(r.err, "symbolic link")) << r.err;
  EXPECT_TRUE(contains(r.err, "Error: failed to run server")) << r.err;
}

TEST_F(CliE2e, ConsoleColourAndFilter) {
  struct Case {
    Env env;
    bool colour;
    bool info_shown;
  };
  // Standard error is a regular file in these runs, so colour does not depend on a terminal; only
  // a non-empty NO_COLOR turns it off. "error" and "varo=warn" hide the info line, while text that
  // is no valid filter falls back to one that shows it.
  const std::vector<Case> cases = {
      {{{"NO_COLOR", "<unset>"}}, true, true},
      {{{"NO_COLOR", ""}}, true, true},
      {{{"NO_COLOR", "1"}}, false, true},
      {{{"VARO_LOG", "error"}}, false, false},
      {{{"VARO_LOG", "varo=warn"}}, false, false},
      {{{"VARO_LOG", "this is not a filter"}}, false, true},
      {{{"VARO_LOG", "server=trace,varo=info"}}, false, true},
  };
  for (const auto& c : cases) {
    // Makes the log file checked below hold lines from this case's run alone.
    fs::remove_all(data_);
    const Outcome r = failing_serve(base_env(c.env));
    const std::string label = testing::PrintToString(c.env);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(contains(r.err, "\x1b["), c.colour) << label;
    EXPECT_EQ(contains(r.err, "logging to file"), c.info_shown) << label << "\n" << r.err;
    // Holds for each row, since even the strictest filter in the table lets errors through.
    EXPECT_TRUE(contains(r.err, "exiting with error")) << label;
    // The file has to stay free of escape codes even in the rows where the console is coloured.
    EXPECT_FALSE(contains(slurp(data_ / "logs" / "server.log"), "\x1b")) << label;
  }
}

// The program starts in work/a/b and looks upwards: b has no .env, the one in a is a folder, so
// the file in work is used.
TEST_F(CliE2e, DotenvFromParentFolder) {
  const fs::path from_dotenv = root_ / "from-dotenv";
  std::ofstream(root_ / "work" / ".env")
      << "# settings\nVARO_HOME=" << from_dotenv.string() << "\nVARO_LOG=info\n";
  fs::create_directory(root_ / "work" / "a" / ".env"); // a folder: skipped on the way up

  // VARO_HOME only in the file: the file's value is used.
  Outcome r = failing_serve(base_env({{"VARO_HOME", "<unset>"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::exists(from_dotenv / "logs" / "server.log")) << r.err;

  // Set in the environment: the environment wins.
  fs::remove_all(from_dotenv);
  r = failing_serve(base_env());
  EXPECT_EQ(r.status, 1);
  // The folder was removed before this run, so its absence shows that the file's VARO_HOME was not
  // used.
  EXPECT_FALSE(fs::exists(from_dotenv));
  EXPECT_TRUE(fs::exists(data_ / "logs" / "server.log"));

  // Values from the file are validated like flags; garbage after them is ignored.
  std::ofstream(root_ / "work" / ".env") << "VARO_PORT=abc\nnot an entry\nVARO_HOST=::1\n";
  // Calling serve directly leaves no server behind here, because the bad port ends the process
  // during parsing.
  r = run({"serve"}, base_env());
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "abc")) << r.err;
}

// A regular file in the middle of the path makes creating the folder fail for root as well, which
// permission bits would not. Losing the log file must not stop start-up: the run still reaches the
// listen failure and reports it on the console.
TEST_F(CliE2e, UnwritableDataFolderLogsToConsoleOnly) {
  std::ofstream(root_ / "plain-file") << "in the way";
  const fs::path data = root_ / "plain-file" / "varo";
  const Outcome r = failing_serve(base_env({{"VARO_HOME", data.string()}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(contains(r.err, "logging to file")) << r.err;
  EXPECT_TRUE(contains(r.err, "ERROR varo: exiting with error")) << r.err;
  EXPECT_TRUE(contains(r.err, "Error: failed to run server")) << r.err;
}

// The end of input is a normal end for the agent, so it exits with 0.
TEST_F(CliE2e, DemoAgentKeepsOutOfTheDataFolder) {
  const Outcome r = run({"demo-agent"}, base_env());
  // Standard output belongs to the agent protocol alone; with no input there is nothing to say.
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(data_)) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
}

// One request line is followed by the end of input, so the agent has to answer what it has read
// before it exits. The reply carries the request's id, which is how a JSON-RPC client matches the
// two.
TEST_F(CliE2e, DemoAgentAnswersOverStandardInputAndOutput) {
  const Outcome r =
      run({"demo-agent"}, base_env(),
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})"
          "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, R"("id":1)")) << r.out;
  EXPECT_TRUE(contains(r.out, "protocolVersion")) << r.out;
  EXPECT_FALSE(fs::exists(data_));
}

} // namespace
