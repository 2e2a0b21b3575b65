// The running server's description, in two forms: the status file server.json in the data folder
// (read by local programs such as the desktop client) and the one-line ready line on standard
// output (read by a supervising parent).
//
//   server::startup::ServerStatus status{.pid = ::getpid(), .host = "0.0.0.0", ...};
//   TRY(server::startup::write_server_status(status));     // private from its first byte, replaced
//   whole TRY(server::startup::write_ready_json(status, false));  //
//   {"event":"ready","existing":false,...} auto other = server::startup::read_server_status(); //
//   none when there is no file
#pragma once

#include "server/error/error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace server::startup {

struct ServerStatus {
  std::uint32_t pid = 0;
  std::string host; // listen IP without brackets or port
  std::string connect_host;
  std::uint16_t port = 0; // the port actually bound
  std::string pairing_url;
  std::uint64_t pair_expires_at = 0; // Unix seconds
  std::string started_by;
  std::uint64_t started_at = 0; // Unix seconds
  bool demo = false;

  bool operator==(const ServerStatus&) const = default;
};

// Whole seconds since the Unix epoch; 0 for a time before it.
[[nodiscard]] std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// The file's text: the nine keys in order, two spaces of indentation, a final newline.
[[nodiscard]] std::expected<std::string, ServerError> status_file_text(const ServerStatus& status);
// The ready line: compact JSON with "event" and "existing" first, a final newline.
[[nodiscard]] std::expected<std::string, ServerError> ready_line(const ServerStatus& status,
                                                                 bool existing);
// Reads a status file's text: any key order, unknown keys skipped, pair_expires_at optional;
// a repeated key, a missing key, a wrong type or an out-of-range number is a Json error.
[[nodiscard]] std::expected<ServerStatus, ServerError> parse_server_status(std::string_view text);

// Writes server.json with mode 0600 from creation, through a temporary file renamed over the
// old one, so that a reader sees the old file or the whole new one and never anything readable
// by others. The data folder must exist.
[[nodiscard]] std::expected<void, ServerError> write_server_status(const ServerStatus& status);

// None when server.json does not exist (or its folder cannot be searched).
[[nodiscard]] std::expected<std::optional<ServerStatus>, ServerError> read_server_status();

// Prints the ready line on `fd` (standard output) in one write, under a process-wide lock so no
// other output of this module lands inside it.
[[nodiscard]] std::expected<void, ServerError> write_ready_json(const ServerStatus& status,
                                                                bool existing, int fd = 1);

} // namespace server::startup
