// What `varo-cli serve` is told: the listen address, how clients reach it, who started it. The
// command line parses into this (with environment fallbacks), and start-up runs from it.
//
//   server::startup::RunOptions options{.port = 0, .ready_json = true};
//   auto r = co_await server::startup::run_with_options(std::move(options));   // serve.h
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace server::startup {

struct RunOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 50051;
  std::optional<std::string> connect_host;
  bool ready_json = false;
  std::string started_by = "cli";
  std::optional<std::uint32_t> parent_pid;

  bool operator==(const RunOptions&) const = default;
};

} // namespace server::startup
