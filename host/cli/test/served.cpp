/*
 * Runs the real server binary for tests that call it over gRPC, and follows processes through
 * /proc. Constructing a Served forks and execs the server, then blocks until its first output
 * line, which is kept as the ready record. Pairing and channels draw on that record for port,
 * token and fingerprint, and on the data folder for the certificate, so they need a start that
 * succeeded. Agents are offered by writing files below the same root. Processes are identified by
 * pid and start time together, since a pid can be reused.
 */
#include "served.h"

#include "server/proto/test/client.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "varo/pairing/v1/pairing.grpc.pb.h"

extern char** environ;

namespace fs = std::filesystem;

namespace cli::test {

namespace {

// The fields of /proc/<pid>/stat after the command name: state is [0], ppid [1], starttime [19].
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  // A process that has gone gives no text to split, and the result is then none.
  auto text = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  // The command name stands in parentheses and may itself hold spaces or ")". Only the last ")"
  // surely ends it: for "7 (a) b) S 1" the fields start at "S".
  const auto close = text.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream in(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;)
    fields.push_back(f);
  // Twenty fields make index 19, the start time, valid for callers without a check of their own.
  if (fields.size() < 20)
    return std::nullopt;
  return fields;
}

// The kernel ends each argument with a NUL. Trailing ones go first, so the result has no space at
// its end, and the rest become spaces.
std::string command_line(pid_t pid) {
  auto text = slurp(fs::path("/proc") / std::to_string(pid) / "cmdline");
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  for (auto& c : text)
    if (c == '\0')
      c = ' ';
  return text;
}

} // namespace

// A ClientContext serves one call only, so each call needs a new one. For a stream the caller must
// keep it in a variable until the stream is finished.
std::unique_ptr<grpc::ClientContext> context(const std::string& token,
                                             std::chrono::system_clock::duration patience) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + patience);
  if (!token.empty())
    ctx->AddMetadata("authorization", "Bearer " + token);
  return ctx;
}

// Setup that fails returns before the fork and leaves no ready record, so callers check ready()
// before relying on the server.
Served::Served(const fs::path& root, ServeOptions options) : data_(root / "data") {
  fs::path home = root;
  if (options.uid) {
    // The other user reaches its folders through ours and owns everything it writes.
    home = root / "home";
    // Execute permission lets the other user pass through root without being able to list it.
    fs::permissions(root, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    for (const auto& dir : {home, data_}) {
      fs::create_directories(dir);
      if (::chown(dir.c_str(), *options.uid, options.gid.value_or(*options.uid)) != 0)
        return;
    }
  }
  // A map, so that a setting below replaces an inherited variable instead of adding a second entry
  // of the same name.
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  env["VARO_HOME"] = data_.string();
  env["HOME"] = home.string();
  env["SHELL"] = "/bin/sh";
  env["VARO_DEMO"] = "1";
  env["NO_COLOR"] = "1";
  // Applied last, so the caller wins even over the fixed settings: the VARO_DEMO=0 of
  // offer_agent() replaces the 1 above.
  for (const auto& [k, v] : options.env)
    env[k] = v;
  auto env_s = env_entries(env);
  const std::string binary = options.binary ? options.binary->string() : VARO_CLI_PATH;
  std::vector<std::string> args_s{binary,   "serve", "--host",      "127.0.0.1",
                                  "--port", "0",     "--ready-json"};
  // Built before the fork: another thread may hold the heap lock at that moment, so the child
  // should not allocate.
  auto envp = c_strings(env_s);
  auto argv = c_strings(args_s);
  const std::string err_path = (root / "serve.err").string();

  // A value of -1 means either that no cgroup was asked for or that the open failed; the next
  // check tells them apart.
  const int cgroup_fd =
      options.cgroup_procs ? ::open(options.cgroup_procs->c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (options.cgroup_procs && cgroup_fd < 0)
    return;
  int out[2];
  // dup2() in the child clears close-on-exec on the copy, so the server keeps descriptor 1 while
  // both original ends close at exec.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    if (cgroup_fd >= 0)
      ::close(cgroup_fd);
    return;
  }
  // Appending keeps the output of an earlier server started on the same root.
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const auto address_space = options.address_space_limit;
  pid_ = ::fork();
  // Privileged steps come before the change of user. Exit code 126 means that setup failed, 127
  // that the binary could not be run.
  if (pid_ == 0) {
    // Joined before exec, so everything the server takes is charged there.
    if (cgroup_fd >= 0 && ::write(cgroup_fd, "0", 1) != 1)
      ::_exit(126);
    if (address_space) {
      // The limit outlives exec, and with the hard limit lowered too, an unprivileged server
      // cannot raise it again.
      const rlimit limit{.rlim_cur = *address_space, .rlim_max = *address_space};
      if (::setrlimit(RLIMIT_AS, &limit) != 0)
        ::_exit(126);
    }
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    if (err_fd >= 0)
      ::dup2(err_fd, 2);
    // Groups go before the user: once setuid() has given up root, the process may no longer change
    // them.
    if (options.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0))
      ::_exit(126);
    if (options.uid && ::setuid(*options.uid) != 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (cgroup_fd >= 0)
    ::close(cgroup_fd);
  if (err_fd >= 0)
    ::close(err_fd);
  if (null_fd >= 0)
    ::close(null_fd);
  std::string line;
  char c = 0;
  // Waits without a time limit for a newline or end of file. The parent has closed its write end,
  // so a server that dies early ends the loop.
  while (::read(out[0], &c, 1) == 1 && c != '\n')
    line.push_back(c);
  ::close(out[0]);
  // With exceptions off, text that is not JSON gives a discarded value, for which is_object() is
  // false.
  if (!line.empty())
    ready_ = nlohmann::json::parse(line, nullptr, false);
}

Served::~Served() {
  stop(SIGTERM);
}

std::optional<int> Served::ended() {
  int status = 0;
  // A child can be reaped only once, so the raw wait status is kept for later calls. While the
  // server runs, waitpid() returns 0 and the result is none.
  if (!ended_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_)
    ended_ = status;
  return ended_;
}

// Blocks until the server is gone. Nothing is sent once ended() has reaped it, as its pid may then
// belong to another process; pid_ = -1 does the same for a second stop().
void Served::stop(int signal) {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::shared_ptr<grpc::Channel> pinned_channel(const nlohmann::json& ready, const fs::path& data,
                                              grpc::ChannelArguments args) {
  // The record must be a JSON object: value() falls back for a missing key but throws on any other
  // kind of JSON.
  const std::string url = ready.value("pairing_url", "");
  return server::proto::test::pinned_channel(ready.value("port", 0),
                                             query_value(url, "fingerprint"),
                                             slurp(data / "tls" / "server.crt"), std::move(args));
}

std::pair<std::string, grpc::Status> pair(const std::shared_ptr<grpc::Channel>& channel,
                                          const nlohmann::json& ready,
                                          const std::string& device_name) {
  auto pairing = varo::pairing::v1::PairingService::NewStub(channel);
  varo::pairing::v1::PairRequest request;
  request.set_pairing_token(query_value(ready.value("pairing_url", ""), "token"));
  request.set_device_name(device_name);
  varo::pairing::v1::PairResponse reply;
  // Sent without a token, because the device gets its token from this very call. If it fails, the
  // token returned is empty.
  auto status = pairing->Pair(context().get(), request, &reply);
  return {reply.device_token(), std::move(status)};
}

std::shared_ptr<grpc::Channel> Served::channel(grpc::ChannelArguments args) const {
  return pinned_channel(ready_, data_, std::move(args));
}

std::string Served::pair(const std::string& device_name) const {
  // The qualified name is needed, as the member pair() hides the free function.
  auto [token, status] = cli::test::pair(channel(), ready_, device_name);
  return status.ok() ? token : std::string();
}

std::map<std::string, std::string> offer_agent(const fs::path& root, const std::string& id,
                                               const fs::path& binary,
                                               const nlohmann::json& script) {
  const fs::path data = root / "data";
  const fs::path agent_dir = data / "agents" / id;
  fs::create_directories(agent_dir);
  fs::create_directories(data / "registry");
  const fs::path script_path = root / (id + ".json");
  std::ofstream(script_path) << script.dump();
  // Throws if the link exists, so an id can be offered once per root.
  fs::create_symlink(binary, agent_dir / "agent");
  // The command names the link made above, and its one argument is the script file.
  const nlohmann::json target = {
      {"archive", "https://127.0.0.1:9/" + id + ".tar.gz"},
      {"cmd", "./agent"},
      {"args", {script_path.string()}},
  };
  // Each call overwrites registry.json, so only the agent offered last is listed. Both
  // architectures share one target, so the test runs on either.
  const nlohmann::json index = {
      {"version", "1"},
      {"agents",
       {{{"id", id},
         {"name", id},
         {"version", "1.0.0"},
         {"description", "an agent of the test's own"},
         {"distribution", {{"binary", {{"linux-x86_64", target}, {"linux-aarch64", target}}}}}}}},
  };
  std::ofstream(data / "registry" / "registry.json") << index.dump();
  auto env = dead_proxy_env();
  env["VARO_DEMO"] = "0";
  return env;
}

std::optional<std::size_t> process_status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) {
      // For "VmRSS:   1024 kB" the stream skips the blanks, reads 1024 and stops at the unit,
      // which gives 1048576 bytes.
      std::istringstream value(line.substr(field.size() + 1));
      std::size_t kib = 0;
      if (value >> kib)
        return kib * 1024;
    }
  }
  return std::nullopt;
}

// Reads /proc once into a parent-to-children map, then walks it from root, which is not in the
// result itself. Each process is listed before its own descendants.
std::vector<ProcessInfo> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, unsigned long long> start;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t pid = std::stoi(name);
    auto fields = stat_fields(pid);
    // A process may end between the listing and this read, and zombies no longer run; both are
    // passed over.
    if (!fields || (*fields)[0] == "Z")
      continue;
    children[std::stoi((*fields)[1])].push_back(pid);
    start[pid] = std::stoull((*fields)[19]);
  }
  std::vector<ProcessInfo> out;
  std::vector<pid_t> todo{root};
  std::set<pid_t> seen{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (pid_t child : children[parent]) {
      // The scan is no single snapshot, and a pid reused meanwhile could form a loop; visiting
      // each pid once makes the walk end.
      if (!seen.insert(child).second)
        continue;
      out.push_back({child, start[child], command_line(child)});
      todo.push_back(child);
    }
  }
  return out;
}

// Reaps the process first if it is a child of ours, which has no effect on others. A different
// start time means that the pid now names a newer process.
bool ended(const ProcessInfo& process) {
  ::waitpid(process.pid, nullptr, WNOHANG);
  auto fields = stat_fields(process.pid);
  return !fields || (*fields)[0] == "Z" || std::stoull((*fields)[19]) != process.start_time;
}

} // namespace cli::test
