// Adopting the PATH of the user's login shell, so that agents, package tools and terminal shells
// started later are found as they are in the user's own terminal. Run once for `serve`, while
// the process has a single thread (it changes the environment). Never fails: every problem keeps
// the inherited PATH and is logged as a warning.
//
//   server::startup::adopt_login_shell_path();
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace server::startup {

// The user's shell: SHELL when it holds a non-blank character, else the password database's
// shell for this user, else /bin/sh.
[[nodiscard]] std::string login_shell();

// The login shell's PATH merged into this process's PATH (login entries first, empty and repeated
// entries dropped), set when it differs.
void adopt_login_shell_path();

struct ShellProbe {
  std::string shell;
  std::chrono::milliseconds limit{5000};
  std::chrono::milliseconds poll{20};
};

// The text between the markers in the shell's output, or none (the warning is logged here).
[[nodiscard]] std::optional<std::string> probe_login_shell_path(const ShellProbe& probe);

// The PATH text between the first start marker and the next end marker; none when either is
// missing or nothing lies between them.
[[nodiscard]] std::optional<std::string> extract_marked_path(std::string_view output);

// Login entries first, then current ones; empty and repeated entries skipped.
[[nodiscard]] std::string merge_paths(std::string_view login, std::string_view current);

} // namespace server::startup
