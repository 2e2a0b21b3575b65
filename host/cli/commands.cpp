#include "cli/commands.h"

#include "demo_agent/demo_agent.h"

namespace varo {

rt::Task<CommandResult> run_serve(ServeArgs /*args*/) {
  co_return std::unexpected(util::ErrorChain(
      "serving is not built yet: this build has the command line and logging only"));
}

rt::Task<CommandResult> run_demo_agent() {
  auto r = co_await demo_agent::run_stdio();
  if (!r) {
    co_return std::unexpected(util::ErrorChain(r.error().to_string()));
  }
  co_return CommandResult{};
}

rt::Task<CommandResult> run_command(Commands command) {
  if (auto* serve = std::get_if<ServeArgs>(&command)) {
    auto r = co_await run_serve(std::move(*serve));
    if (!r) {
      co_return std::unexpected(std::move(r.error()).context("failed to run server"));
    }
    co_return r;
  }
  auto r = co_await run_demo_agent();
  if (!r) {
    co_return std::unexpected(std::move(r.error()).context("failed to run demo agent"));
  }
  co_return r;
}

} // namespace varo
