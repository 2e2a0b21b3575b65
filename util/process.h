// Starting a child process whose standard streams are pipes to this one.
//
//   auto child = util::spawn_piped({"npm", "install", spec});
//   if (!child) return child.error();
//   ::write(child->stdin_fd.get(), ...);   // ... read stdout_fd / stderr_fd, waitpid(child->pid)
//
// The child leads a process group of its own (so the whole program it starts can be signalled
// at once), starts with an empty signal mask and default dispositions (this process ignores
// SIGPIPE, which would otherwise survive exec), inherits none of our descriptors besides its
// three streams, and is killed (SIGKILL) when this process ends, however it ends. Reaping it is
// the caller's job.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "util/unique_fd.h"

namespace util {

struct PipedChild {
  pid_t pid = -1;
  UniqueFd stdin_fd;  // our writing end of its standard input
  UniqueFd stdout_fd; // our reading end of its standard output
  UniqueFd stderr_fd; // our reading end of its standard error
};

// This process's environment as "NAME=value" entries, with `overrides` applied in order: a name
// already present takes the new value in its place, a new name is added at the end.
[[nodiscard]] std::vector<std::string>
environment_with(const std::vector<std::pair<std::string, std::string>>& overrides);

// The program as a child started with it runs it: a name without a slash is looked up on this
// process's PATH, as the exec functions' "p" forms do; a name with one is taken as it is.
[[nodiscard]] std::expected<std::string, std::error_code> find_program(const std::string& name);

// argv[0] is looked up on PATH. `env` holds "NAME=value" entries; without it the child gets
// this process's environment.
[[nodiscard]] std::expected<PipedChild, std::error_code>
spawn_piped(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr);

} // namespace util
