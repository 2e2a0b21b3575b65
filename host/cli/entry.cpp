#include "cli/entry.h"

#include "cli/cli.h"
#include "cli/commands.h"
#include "log/log.h"
#include "log/pipeline.h"
#include "rt/runtime.h"
#include "server/paths/paths.h"
#include "server/paths/private_mode.h"
#include "server/startup/login_path.h"
#include "util/env.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli {
namespace {

constexpr const char* kTarget = "varo";

[[noreturn]] void exit_for_parse(const ParseExit& e) {
  std::fputs(e.out.c_str(), stdout);
  std::fputs(e.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(e.status);
}

// The log file, and what could not be made private on the way, to be warned about once
// logging runs.
struct LogSetup {
  std::optional<logging::LogFile> file;
  std::vector<std::pair<std::filesystem::path, std::string>> not_private; // path, why
  std::optional<std::string> refused;                                     // why no log file
};

// For `serve` only: the log file, rotated at start. Every failure just means console-only.
// The data folder holds secrets and the log holds what clients did: a folder or file left with
// a loose mode by an earlier version, or by hand, is made private first, and a new log file is
// private from creation.
LogSetup prepare_log_file(const Commands& command) {
  LogSetup setup;
  if (!std::holds_alternative<RunOptions>(command)) {
    return setup;
  }
  const auto logs = server::varo_dir() / "logs";
  const auto log_path = logs / "server.log";
  for (const auto& path : {server::varo_dir(), logs, log_path, logs / "server.log.1"}) {
    auto made = server::make_private(path);
    if (!made) {
      setup.not_private.emplace_back(path, made.error().message());
    } else if (*made != server::PrivateMode::Private && *made != server::PrivateMode::Missing) {
      setup.not_private.emplace_back(path, server::describe(*made));
      // Opening would follow a link to wherever it points, or wait on a FIFO for a reader.
      if (path == log_path &&
          (*made == server::PrivateMode::Link || *made == server::PrivateMode::NotPlain)) {
        setup.refused = server::describe(*made);
      }
    }
  }
  if (setup.refused) {
    return setup;
  }
  // Only the main thread runs yet, so the process-wide mask can change for this one call.
  const mode_t old_mask = ::umask(077);
  setup.file = logging::LogFile::open_rotated(logs);
  ::umask(old_mask);
  return setup;
}

void warn_about_setup(const LogSetup& setup) {
  for (const auto& [path, why] : setup.not_private) {
    LOG_WARN(kTarget, "could not make a file or folder of the data folder private",
             {{"path", logging::display(path)}, {"reason", logging::display(why)}});
  }
  if (setup.refused) {
    LOG_WARN(kTarget, "log file refused; logging to the console only",
             {{"path", logging::display(server::varo_dir() / "logs" / "server.log")},
              {"reason", logging::display(*setup.refused)}});
  }
}

void install_logging(std::optional<logging::LogFile> file) {
  const bool to_file = file.has_value();
  auto installed = logging::install(logging::Pipeline(
      logging::Filter::from_env("VARO_LOG"), logging::console_color_from_env(), std::move(file)));
  if (!installed) {
    std::fprintf(stderr, "fatal: %s\n", installed.error().c_str());
    std::abort();
  }
  if (to_file) {
    LOG_INFO(kTarget, "logging to file",
             {{"path", logging::display(server::varo_dir() / "logs" / "server.log")}});
  }
}

} // namespace

std::expected<void, util::ErrorChain> main(int argc, char** argv) {
  util::load_dotenv();

  auto parsed = Cli::parse(std::vector<std::string>(argv, argv + argc));
  if (!parsed) {
    exit_for_parse(parsed.error());
  }
  Commands command = std::move(parsed->command);
  const char* const body_context = std::holds_alternative<RunOptions>(command)
                                       ? "failed to run server"
                                       : "failed to run demo agent";

  auto log_setup = prepare_log_file(command);
  install_logging(std::move(log_setup.file));
  warn_about_setup(log_setup);
  if (std::holds_alternative<RunOptions>(command)) {
    server::startup::adopt_login_shell_path();
  }

  // Everything above runs on the main thread alone, which is what changes to the process
  // environment need; from here on other threads exist.
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return std::unexpected(
        util::ErrorChain(e.what()).context("failed to start the asynchronous runtime"));
  }

  std::expected<void, util::ErrorChain> result;
  try {
    result = runtime->block_on(run_command(std::move(command)));
  } catch (const std::exception& e) {
    result = std::unexpected(
        util::ErrorChain(fmt::format("unexpected failure: {}", e.what())).context(body_context));
  }
  if (!result) {
    LOG_ERROR(kTarget, "exiting with error", {{"error", result.error().to_string()}});
  }
  runtime->shutdown();
  return result;
}

int exit_status(const std::expected<void, util::ErrorChain>& result) {
  std::fflush(stdout);
  if (result) {
    return 0;
  }
  const std::string text = "Error: " + result.error().report() + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

} // namespace cli
