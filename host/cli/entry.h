// The process entry of varo-cli: .env, command line, logging, runtime, command body.
//
//   int main(int argc, char** argv) { return cli::exit_status(cli::main(argc, argv)); }
#pragma once

#include "util/error_chain.h"

#include <expected>

namespace cli {

// Runs the program. A help request or a command-line problem ends the process in here (status 0
// or 2, with the parser's text); otherwise the command body's outcome comes back. A failure has
// already been logged as "exiting with error" by then.
[[nodiscard]] std::expected<void, util::ErrorChain> main(int argc, char** argv);

// 0 for success; for a failure, prints "Error: " and the error with its causes on standard error
// and gives 1.
[[nodiscard]] int exit_status(const std::expected<void, util::ErrorChain>& result);

} // namespace cli
