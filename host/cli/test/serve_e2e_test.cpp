// Starts the real varo-cli serve with a fresh data folder per case, port 0 and the ready line,
// and looks at it from outside: its standard streams, its files, its exit.
#include "running.h"
#include "test_support/eventually.h"
#include "test_support/file_mode.h"
#include "test_support/temp_dir.h"
#include "text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Json = nlohmann::ordered_json;
using cli::test::Running;

// The order counts: the tests compare this list as a vector with the keys as printed. The first
// two keys belong to the ready line alone, so the check of server.json skips them with begin() + 2
// and expects the other nine.
const std::vector<std::string> kReadyKeys = {
    "event",       "existing",        "pid",        "host",       "connect_host", "port",
    "pairing_url", "pair_expires_at", "started_by", "started_at", "demo"};

using cli::test::contains;
using cli::test::slurp;

// Json is ordered_json, which keeps keys in the order of the parsed text, so a reordered record
// fails the comparison just as a missing key does.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) {
    out.push_back(k);
  }
  return out;
}

// A process that lives until released: a stand-in for a desktop client.
struct StandInParent {
  // The child blocks in read() on a pipe that nobody writes to. It ends when the last write end
  // closes, so closing release_fd is the whole release signal.
  StandInParent() {
    int fds[2];
    // Close-on-exec: a server started later must not hold the parent's lifeline open.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid = ::fork();
    // The child drops its own copy of the write end first; while it held one, its read would never
    // see end of file.
    if (pid == 0) {
      ::close(fds[1]);
      char c;
      (void)!::read(fds[0], &c, 1);
      ::_exit(0);
    }
    ::close(fds[0]);
    release_fd = fds[1];
  }
  // Waits for the child as well as letting it go: an exited child that nobody has reaped still
  // keeps its pid. Setting release_fd to -1 makes the later call from the destructor do nothing.
  void release() {
    if (release_fd >= 0) {
      ::close(release_fd);
      release_fd = -1;
      ::waitpid(pid, nullptr, 0);
    }
  }
  ~StandInParent() { release(); }
  pid_t pid = -1;
  int release_fd = -1;
};

class ServeE2e : public testing::Test {
protected:
  // This is the whole environment of the server, since Running hands it to execve as it is.
  // Nothing leaks in from the shell that runs the tests, and both HOME and VARO_HOME stay below
  // the temporary folder.
  std::map<std::string, std::string> env() const {
    return {{"HOME", (root_ / "home").string()},
            {"VARO_HOME", data_.string()},
            {"PATH", "/usr/bin:/bin"},
            {"SHELL", "/bin/sh"},
            {"NO_COLOR", "1"}};
  }
  // Servers started within one case share data_, so a second one meets the lock and status file of
  // the first. The name picks the stderr file, which Running truncates on opening; servers alive
  // at the same time need different names.
  std::unique_ptr<Running> start(std::vector<std::string> extra = {}, const char* name = "a") {
    std::vector<std::string> args{"serve", "--host", "127.0.0.1", "--port", "0", "--ready-json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Running>(args, env(), root_ / (std::string(name) + ".err"));
  }
  // Starts a server and parses its ready line.
  std::pair<std::unique_ptr<Running>, Json> start_ready(std::vector<std::string> extra = {}) {
    auto server = start(std::move(extra));
    // No line comes back when the server closes its output early or stays silent for 60 s; its
    // stderr then explains the failure.
    auto line = server->read_line();
    EXPECT_TRUE(line) << server->err();
    if (!line) {
      // A null Json makes the caller's ASSERT_TRUE(ready.is_object()) stop the test there. The
      // expectation above cannot do that, as it is not fatal.
      return {std::move(server), Json()};
    }
    return {std::move(server), Json::parse(*line)};
  }

  test_support::TempDir tmp_{"varo-serve-e2e"};
  // The initialisers run in declaration order: tmp_ must exist before root_ resolves its path, and
  // data_ builds on root_. The data folder itself is not created here.
  fs::path root_ = fs::canonical(tmp_.path());
  fs::path data_ = root_ / "data";
};

TEST_F(ServeE2e, ReadyLineStatusFileModesAndOrderlyStop) {
  auto [server, ready] = start_ready({"--started-by", "desktop"});
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(keys(ready), kReadyKeys);
  EXPECT_EQ(ready["event"], "ready");
  EXPECT_EQ(ready["existing"], false);
  // execve keeps the pid, so the number fork() gave to Running is the server's own.
  EXPECT_EQ(ready["pid"], server->pid());
  EXPECT_EQ(ready["host"], "127.0.0.1");
  EXPECT_EQ(ready["connect_host"], "localhost");
  // Port 0 lets the kernel choose, so the line must report the port really bound and not the one
  // asked for.
  EXPECT_NE(ready["port"], 0);
  EXPECT_EQ(ready["started_by"], "desktop");
  EXPECT_EQ(ready["demo"], false);
  const std::string url = ready["pairing_url"];
  EXPECT_TRUE(url.starts_with(
      "varo://pair?host=localhost&port=" + std::to_string(ready["port"].get<int>()) + "&"))
      << url;
  EXPECT_TRUE(contains(url, "&expires=" + std::to_string(ready["pair_expires_at"].get<long>())));

  // server.json holds the same record, key for key.
  const auto file = Json::parse(slurp(data_ / "server.json"));
  // Without its two leading keys the ready line must equal the file, values included.
  Json expected = ready;
  expected.erase("event");
  expected.erase("existing");
  EXPECT_EQ(file, expected);
  EXPECT_EQ(keys(file), std::vector<std::string>(kReadyKeys.begin() + 2, kReadyKeys.end()));

  // Secrets and the store are private; so is the folder.
  EXPECT_EQ(test_support::file_mode(data_), 0700u);
  for (const char* f :
       {"server.json", "varo.db", "pairing.json", "tls/server.key", "logs/server.log"}) {
    EXPECT_EQ(test_support::file_mode(data_ / f), 0600u) << f;
  }

  // The banner is out: the pairing URL on the console, never in the log file.
  ASSERT_TRUE(test_support::eventually([&] { return contains(server->err(), "Cert SHA :"); }));
  const auto err = server->err();
  EXPECT_TRUE(contains(err, "  Varo server ready")) << err;
  EXPECT_TRUE(contains(err, "  Pair URL : " + url)) << err;
  EXPECT_TRUE(contains(err, "Scan with the Varo app to pair:")) << err;
  const auto log = slurp(data_ / "logs" / "server.log");
  EXPECT_TRUE(contains(log, "  Varo server ready")) << log;
  EXPECT_FALSE(contains(log, "Pair URL")) << log;
  // The 6 skips "token=" itself. Looking for the bare token also catches a log line that prints it
  // without the "Pair URL" label.
  const auto token = url.substr(url.find("token=") + 6, 64);
  EXPECT_FALSE(contains(log, token));

  // SIGTERM: the status file is gone by the time the stop line is out, and the exit is clean.
  const auto sent = std::chrono::steady_clock::now();
  server->signal(SIGTERM);
  ASSERT_TRUE(test_support::eventually(
      [&] { return contains(server->err(), "server stopped; terminating terminal sessions"); }));
  EXPECT_FALSE(fs::exists(data_ / "server.json"));
  // The exit is awaited before rest_of_output() below, which reads until end of file and has no
  // time limit of its own.
  const auto status = server->wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << server->err();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  EXPECT_TRUE(contains(server->err(), "received SIGTERM; shutting down server"));
  // Only the ready line was ever written to standard output.
  EXPECT_EQ(server->rest_of_output(), "");
}

TEST_F(ServeE2e, SecondInstanceFailsOrEchoesTheRunningOne) {
  auto [first, ready] = start_ready();
  ASSERT_TRUE(ready.is_object());

  // Without --ready-json a second start is an error, and standard output stays empty.
  Running plain({"serve", "--port", "0"}, env(), root_ / "b.err");
  EXPECT_EQ(plain.wait_exit(60s), 1);
  EXPECT_EQ(plain.rest_of_output(), "");
  EXPECT_TRUE(contains(plain.err(), "varo server is already running")) << plain.err();

  // The port and starter asked for here differ from the first server's, so the comparison below
  // shows that the echo carries the running server's values and not these arguments.
  Running echo({"serve", "--port", "1234", "--started-by", "other", "--ready-json"}, env(),
               root_ / "c.err");
  EXPECT_EQ(echo.wait_exit(60s), 0) << echo.err();
  const auto line = echo.rest_of_output();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  auto echoed = Json::parse(line);
  EXPECT_EQ(echoed["existing"], true);
  // Only this flag may differ. With it set back, one comparison covers all the other fields, pid
  // and port among them.
  echoed["existing"] = false;
  EXPECT_EQ(echoed, ready);

  // The first server is untouched. A hang-up (a closed ssh session) stops it in order.
  EXPECT_TRUE(fs::exists(data_ / "server.json"));
  // Left to its default action, SIGHUP would kill the process and wait_exit() would give 128 + 1 =
  // 129. A status of 0 means the server handled it.
  first->signal(SIGHUP);
  EXPECT_EQ(first->wait_exit(30s), 0) << first->err();
  EXPECT_FALSE(fs::exists(data_ / "server.json"));
  EXPECT_TRUE(contains(first->err(), "received SIGHUP; shutting down server"));
}

TEST_F(ServeE2e, ReadyJsonWithTheLockHeldChecksTheRecordedPid) {
  fs::create_directories(data_);
  // This process holds the lock, as a server that is still starting would.
  const int lock = ::open((data_ / "server.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // flock() locks belong to the open file, so the server's own open of server.lock conflicts with
  // this one. LOCK_NB turns a lock that is already taken into a failed assertion instead of a
  // hang.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  // A child that has exited and been reaped leaves a pid that no longer names a process.
  const pid_t dead = ::fork();
  if (dead == 0) {
    ::_exit(0);
  }
  ::waitpid(dead, nullptr, 0);
  // The record leaves out pair_expires_at on purpose of the check below, where the echoed line
  // must still have that key, with the value 0.
  auto record = [&](long pid) {
    return "{\"pid\": " + std::to_string(pid) +
           ", \"host\": \"0.0.0.0\", \"connect_host\": \"h\", \"port\": 5, \"pairing_url\": \"u\", "
           "\"started_by\": \"cli\", \"started_at\": 1, \"demo\": false}\n";
  };
  struct Case {
    const char* name;
    std::optional<std::string> file;
    int status;
    const char* err_has;
  };
  // The live case uses this test process's own pid, which surely exists while the server looks.
  // The malformed case has to give its own message, not the one about a running server.
  const std::vector<Case> cases = {
      {"no status file", std::nullopt, 1, "varo server is already running"},
      {"a dead server's file", record(dead), 1, "varo server is already running"},
      {"a live server's file", record(::getpid()), 0, ""},
      {"malformed", "{", 1, "failed to serialize server status"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so that "no status file" and the others start alike.
    // Removing a file that is not there is no error.
    fs::remove(data_ / "server.json");
    if (c.file) {
      std::ofstream(data_ / "server.json") << *c.file;
    }
    Running r({"serve", "--ready-json"}, env(), root_ / "r.err");
    EXPECT_EQ(r.wait_exit(60s), c.status) << c.name << "\n" << r.err();
    EXPECT_TRUE(contains(r.err(), c.err_has)) << c.name << "\n" << r.err();
    const auto out = r.rest_of_output();
    if (c.status == 0) {
      const auto j = Json::parse(out);
      EXPECT_EQ(j["existing"], true);
      EXPECT_EQ(j["pid"], ::getpid());
      EXPECT_EQ(j["pair_expires_at"], 0);
    } else {
      EXPECT_EQ(out, "") << c.name;
    }
  }
  ::close(lock);
}

// Takes a port first, then asks the server for the same one.
TEST_F(ServeE2e, BusyPortFailsBeforeTheStoreIsTouched) {
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening matters: on Linux a bound port that is listened on refuses a second bind even to a
  // socket with SO_REUSEADDR.
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);

  Running r(
      {"serve", "--host", "127.0.0.1", "--port", std::to_string(ntohs(a.sin_port)), "--ready-json"},
      env(), root_ / "busy.err");
  EXPECT_EQ(r.wait_exit(60s), 1);
  EXPECT_EQ(r.rest_of_output(), "");
  EXPECT_TRUE(contains(r.err(), "Error: failed to run server")) << r.err();
  // Named once: the address and the reason, not the reason again as a cause of its own.
  const std::string reason = std::make_error_code(std::errc::address_in_use).message();
  EXPECT_TRUE(contains(r.err(), "io error: bind 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                                    ": " + reason))
      << r.err();
  // Only the part from the final error on is searched, as log lines before it may name the reason
  // too. Equal first and last positions mean that it occurs once.
  const std::string printed = r.err().substr(r.err().find("Error: failed to run server"));
  EXPECT_EQ(printed.find(reason), printed.rfind(reason)) << r.err();
  EXPECT_FALSE(fs::exists(data_ / "varo.db"));
  EXPECT_FALSE(fs::exists(data_ / "server.json"));
  ::close(busy);
}

TEST_F(ServeE2e, ASecondCtrlCDuringShutdownIsAbsorbed) {
  auto [server, ready] = start_ready();
  ASSERT_TRUE(ready.is_object());
  // Two equal signals sent back to back may merge into one pending signal. The ones sent after the
  // log line are sure to arrive once shutdown has begun.
  server->signal(SIGINT);
  server->signal(SIGINT);
  ASSERT_TRUE(test_support::eventually(
      [&] { return contains(server->err(), "received Ctrl-C; shutting down server"); }));
  server->signal(SIGINT);
  server->signal(SIGTERM);
  // An unhandled second signal would show here as 130 for SIGINT or 143 for SIGTERM.
  EXPECT_EQ(server->wait_exit(30s), 0) << server->err();
  EXPECT_FALSE(fs::exists(data_ / "server.json"));
}

TEST_F(ServeE2e, AParentThatExitsStopsTheServer) {
  // Declared before the server, so it is destroyed after it, and an early return cannot end the
  // parent first.
  StandInParent parent;
  auto [server, ready] = start_ready({"--parent-pid", std::to_string(parent.pid)});
  ASSERT_TRUE(ready.is_object());
  // No status after 100 ms means the server goes on running while the parent lives; otherwise the
  // stop below would prove nothing.
  EXPECT_FALSE(server->wait_exit(100ms));
  const auto released = std::chrono::steady_clock::now();
  parent.release();
  const auto status = server->wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << server->err();
  // The clock started before release(), so the limit covers the parent's exit, the server noticing
  // it and the whole shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - released, 2500ms);
  EXPECT_TRUE(contains(server->err(), "parent process exited; shutting down server parent_pid=" +
                                          std::to_string(parent.pid)))
      << server->err();
  EXPECT_FALSE(fs::exists(data_ / "server.json"));
}

TEST_F(ServeE2e, AParentAlreadyGoneStopsRightAfterTheBanner) {
  const pid_t dead = ::fork();
  if (dead == 0) {
    ::_exit(0);
  }
  ::waitpid(dead, nullptr, 0);
  // The pid is gone before the server starts, yet the ready line must still come out.
  auto [server, ready] = start_ready({"--parent-pid", std::to_string(dead)});
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(server->wait_exit(30s), 0);
  const auto err = server->err();
  // Compares where the two messages first appear in stderr: the banner has to come before the
  // stop.
  EXPECT_LT(err.find("Varo server ready"), err.find("parent process exited")) << err;
}

TEST_F(ServeE2e, BracketedIpv6ListenHost) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port stays 0, so this bind tests only whether ::1 exists on the machine, and the case is
  // skipped where it does not.
  const bool ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) {
    ::close(probe);
  }
  if (!ipv6) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  Running server({"serve", "--host", "[::1]", "--port", "0", "--ready-json"}, env(),
                 root_ / "v6.err");
  auto line = server.read_line();
  ASSERT_TRUE(line) << server.err();
  const auto ready = Json::parse(*line);
  // The brackets belong to the command line only; the record holds the bare address.
  EXPECT_EQ(ready["host"], "::1");
  EXPECT_EQ(ready["connect_host"], "localhost");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(30s), 0);
}

} // namespace
