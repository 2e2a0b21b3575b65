#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <map>

extern char** environ;

namespace util {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<char*> pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

} // namespace

std::vector<std::string>
environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t, std::less<>> index;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    index[entry.substr(0, eq)] = out.size();
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) {
    std::string entry = name + "=" + value;
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index.emplace(name, out.size());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::expected<PipedChild, std::error_code> spawn_piped(const std::vector<std::string>& argv,
                                                       const std::vector<std::string>* env) {
  if (argv.empty())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto in = make_pipe();
  if (!in)
    return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out)
    return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err)
    return std::unexpected(err.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  // Descriptors this process inherited without close-on-exec (or opened by libraries that do not
  // set it) must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  auto args = pointers(argv);
  std::vector<char*> envp;
  if (env)
    envp = pointers(*env);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(std::error_code(rc, std::generic_category()));
  return PipedChild{pid, std::move(in->write), std::move(out->read), std::move(err->read)};
}

} // namespace util
