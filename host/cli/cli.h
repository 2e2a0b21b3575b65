// The command line of varo-cli: `serve` with its options (each with an environment fallback
// where it has one) and `demo-agent`.
//
//   auto parsed = varo::Cli::parse(args);          // args[0] is the program path
//   if (!parsed) { print parsed.error().out/err; exit(parsed.error().status); }
//   if (auto* serve = std::get_if<varo::ServeArgs>(&parsed->command)) { ... }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace varo {

struct ServeArgs {
  std::string host = "0.0.0.0";
  std::uint16_t port = 50051;
  std::optional<std::string> connect_host;
  bool ready_json = false;
  std::string started_by = "cli";
  std::optional<std::uint32_t> parent_pid;

  bool operator==(const ServeArgs&) const = default;
};

struct DemoAgentArgs {
  bool operator==(const DemoAgentArgs&) const = default;
};

using Commands = std::variant<ServeArgs, DemoAgentArgs>;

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

} // namespace varo
