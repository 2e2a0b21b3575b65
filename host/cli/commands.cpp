/*
 * Runs the parsed command as a coroutine and brings the different error types of the two bodies
 * into one ErrorChain. run_command picks the body by the variant's alternative and moves the
 * options into it.
 */
#include "cli/commands.h"

#include "demo_agent/demo_agent.h"
#include "server/startup/serve.h"
#include "util/error.h"

namespace cli {

rt::Task<CommandResult> run_serve(RunOptions options) {
  auto r = co_await server::startup::run_with_options(std::move(options));
  if (!r) {
    co_return std::unexpected(util::chain_of(r.error()));
  }
  co_return CommandResult{};
}

rt::Task<CommandResult> run_demo_agent() {
  auto r = co_await demo_agent::run_stdio();
  if (!r) {
    co_return std::unexpected(util::ErrorChain(r.error().to_string()));
  }
  co_return CommandResult{};
}

rt::Task<CommandResult> run_command(Commands command) {
  if (auto* serve = std::get_if<RunOptions>(&command)) {
    auto r = co_await run_serve(std::move(*serve));
    if (!r) {
      co_return std::unexpected(std::move(r.error()).context("failed to run server"));
    }
    co_return r;
  }
  // With two alternatives, whatever is not RunOptions is the demo agent; a third would land here
  // too.
  auto r = co_await run_demo_agent();
  if (!r) {
    co_return std::unexpected(std::move(r.error()).context("failed to run demo agent"));
  }
  co_return r;
}

} // namespace cli
