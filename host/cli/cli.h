// The command line of varo-cli: `serve` with its options (each with an environment fallback
// where it has one) and `demo-agent`.
//
//   auto parsed = cli::Cli::parse(args);          // args[0] is the program path
//   if (!parsed) { print parsed.error().out/err; exit(parsed.error().status); }
//   if (auto* serve = std::get_if<cli::RunOptions>(&parsed->command)) { ... }
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "server/startup/run_options.h"

namespace cli {

// `serve` parses into start-up's own options.
using server::startup::RunOptions;

struct DemoAgentArgs {
  bool operator==(const DemoAgentArgs&) const = default;
};

using Commands = std::variant<RunOptions, DemoAgentArgs>;

// What the process prints and its exit status when parsing ends it: help (0) or a usage error (2).
struct ParseExit {
  int status;
  std::string out; // for standard output
  std::string err; // for standard error
};

struct Cli {
  Commands command;

  // Parses `args` (the program path first) against the command definition; environment
  // fallbacks are read at this point and validated like command-line values.
  [[nodiscard]] static std::expected<Cli, ParseExit> parse(const std::vector<std::string>& args);
};

} // namespace cli
