// The bodies of the two commands, run on the runtime by the process entry. Each failure comes
// back with the context that names the command ("failed to run server", "failed to run demo
// agent").
#pragma once

#include "cli/cli.h"
#include "rt/task.h"
#include "util/error_chain.h"

#include <expected>

namespace cli {

using CommandResult = std::expected<void, util::ErrorChain>;

// The host server, until the process is told to stop.
rt::Task<CommandResult> run_serve(RunOptions args);

// The demo agent over standard input and output, until its input ends.
rt::Task<CommandResult> run_demo_agent();

// Runs the parsed command and adds its context to a failure.
rt::Task<CommandResult> run_command(Commands command);

} // namespace cli
