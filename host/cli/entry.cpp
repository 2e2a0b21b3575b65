#include "cli/entry.h"

#include "cli/cli.h"
#include "cli/commands.h"
#include "log/log.h"
#include "log/pipeline.h"
#include "rt/runtime.h"
#include "server/paths/paths.h"
#include "util/env.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace varo {
namespace {

constexpr const char* kTarget = "varo";

[[noreturn]] void exit_for_parse(const ParseExit& e) {
  std::fputs(e.out.c_str(), stdout);
  std::fputs(e.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(e.status);
}

// For `serve` only: the log file, rotated at start. Every failure just means console-only.
std::optional<logging::LogFile> prepare_log_file(const Commands& command) {
  if (!std::holds_alternative<ServeArgs>(command)) {
    return std::nullopt;
  }
  return logging::LogFile::open_rotated(server::varo_dir() / "logs");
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
  const char* const body_context = std::holds_alternative<ServeArgs>(command)
                                       ? "failed to run server"
                                       : "failed to run demo agent";

  install_logging(prepare_log_file(command));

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

} // namespace varo
