/*
 * Connects an agent's terminals to a terminal manager shared by reference counting, along two
 * paths. On the request path each handler parses its parameters, calls the manager and turns the
 * result, or the manager's error, into a JSON-RPC answer. On the mirroring path, output and exits
 * that the agent reports inside tool-call updates are fed into the same manager, so both kinds of
 * terminal are kept in one place. The JSON helpers at the top give back null or none on a missing
 * or wrongly shaped member, which lets the mirroring path skip it without failing the update.
 */
#include "acp/connection/agent_terminals.h"

#include "acp/connection/log_target.h"
#include "log/log.h"
#include "util/try.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace acp::connection {

namespace {

using protocol::Json;
using protocol::Result;

protocol::RpcError to_rpc_error(const pty::TerminalError& error) {
  return protocol::RpcError::internal_error(Json(error.to_string()));
}

Json empty_result() {
  return Json::object();
}

// The string member `key` of `object`, when `object` is an object and the member a string.
const std::string* string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  // The pointer aims into `object` itself, so it is valid only while that JSON value lives
  // unchanged.
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Absent metadata, a missing key and a value of another type all give null, so callers need a
// single test. The result points into `meta` and must not outlive it.
const Json* object_member(const protocol::Meta& meta, std::string_view key) {
  if (!meta || !meta->is_object()) {
    return nullptr;
  }
  const auto it = meta->find(key);
  return it != meta->end() && it->is_object() ? &*it : nullptr;
}

// The low 32 bits of a non-negative JSON integer; none for anything else.
std::optional<std::uint32_t> exit_code_of(const Json& value) {
  // The unsigned case comes first because is_number_integer is also true for unsigned values, and
  // one above the signed 64-bit range would turn negative in the second branch. Only the low 32
  // bits are kept: 4294967298 becomes 2, while -1 and 1.5 give none.
  if (value.is_number_unsigned()) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

} // namespace

protocol::TerminalExitStatus terminal_exit_to_status(const pty::TerminalExit& exit) {
  return protocol::TerminalExitStatus{.exit_code = exit.exit_code, .signal = exit.signal};
}

rt::Task<Result<Json>> handle_terminal_create(Json params, TerminalManagerPtr terminals) {
  CO_TRY_ASSIGN(auto request, protocol::parse<protocol::CreateTerminalRequest>(params));
  pty::TerminalSpec spec;
  if (request.output_byte_limit) {
    // The minimum is taken in 64 bits before narrowing, so a huge limit ends at the cap and cannot
    // wrap where size_t is smaller. Without a limit in the request the spec keeps its default.
    spec.output_byte_limit = static_cast<std::size_t>(
        std::min<std::uint64_t>(*request.output_byte_limit, pty::MAX_OUTPUT_BYTES));
  }
  spec.command = std::move(request.command);
  spec.args = std::move(request.args);
  for (auto& variable : request.env) {
    spec.env.emplace_back(std::move(variable.name), std::move(variable.value));
  }
  spec.cwd = std::move(request.cwd);
  auto id = terminals->create(std::move(request.session_id), std::move(spec));
  if (!id) {
    co_return std::unexpected(to_rpc_error(id.error()));
  }
  co_return protocol::to_value(protocol::CreateTerminalResponse{.terminal_id = std::move(*id)});
}

rt::Task<Result<Json>> handle_terminal_output(Json params, TerminalManagerPtr terminals) {
  CO_TRY_ASSIGN(auto request, protocol::parse<protocol::TerminalIdParams>(params));
  auto snapshot = terminals->output(request.terminal_id);
  if (!snapshot) {
    co_return std::unexpected(to_rpc_error(snapshot.error()));
  }
  protocol::TerminalOutputResponse response{.output = snapshot->text(),
                                            .truncated = snapshot->truncated};
  // The exit status is filled in only when the snapshot has an exit, so its absence tells a
  // polling agent that none has been recorded yet.
  if (snapshot->exit) {
    response.exit_status = terminal_exit_to_status(*snapshot->exit);
  }
  co_return protocol::to_value(response);
}

rt::Task<Result<Json>> handle_terminal_wait_for_exit(Json params, TerminalManagerPtr terminals) {
  CO_TRY_ASSIGN(auto request, protocol::parse<protocol::TerminalIdParams>(params));
  // This may suspend for as long as the program runs. The parameters are taken by value, so the
  // coroutine holds its own reference to the manager across the wait.
  auto exit = co_await terminals->wait_for_exit(request.terminal_id);
  if (!exit) {
    co_return std::unexpected(to_rpc_error(exit.error()));
  }
  co_return protocol::to_value(terminal_exit_to_status(*exit));
}

rt::Task<Result<Json>> handle_terminal_kill(Json params, TerminalManagerPtr terminals) {
  CO_TRY_ASSIGN(auto request, protocol::parse<protocol::TerminalIdParams>(params));
  if (auto killed = terminals->kill(request.terminal_id); !killed) {
    co_return std::unexpected(to_rpc_error(killed.error()));
  }
  co_return empty_result();
}

rt::Task<Result<Json>> handle_terminal_release(Json params, TerminalManagerPtr terminals) {
  CO_TRY_ASSIGN(auto request, protocol::parse<protocol::TerminalIdParams>(params));
  if (auto released = terminals->release(request.terminal_id); !released) {
    co_return std::unexpected(to_rpc_error(released.error()));
  }
  co_return empty_result();
}

void register_terminal_handlers(protocol::Handlers& handlers, TerminalManagerPtr terminals) {
  using Handler = rt::Task<Result<Json>> (*)(Json, TerminalManagerPtr);
  const std::pair<const char*, Handler> table[] = {
      {"terminal/create", &handle_terminal_create},
      {"terminal/output", &handle_terminal_output},
      {"terminal/wait_for_exit", &handle_terminal_wait_for_exit},
      {"terminal/kill", &handle_terminal_kill},
      {"terminal/release", &handle_terminal_release},
  };
  for (const auto& [method, handler] : table) {
    // The captures are copies because the table is gone once this function returns. The lambda is
    // a plain function that passes the shared pointer by value into the handler's coroutine, so a
    // waiting task does not depend on the lambda's own lifetime.
    handlers.on_request(method, [handler, terminals](Json params, protocol::Connection) {
      return handler(std::move(params), terminals);
    });
  }
}

void feed_terminal_update(pty::TerminalManager& terminals, const std::string& session_id,
                          const protocol::ToolCallUpdate& update) {
  if (const Json* delta = object_member(update.meta, "terminal_output_delta")) {
    const std::string* id = string_member(*delta, "terminal_id");
    const std::string* data = string_member(*delta, "data");
    if (id != nullptr && data != nullptr) {
      LOG_DEBUG(kTarget, "terminal output delta", {{"terminal_id", *id}, {"len", data->size()}});
      terminals.feed_delta(session_id, *id, *data);
    }
  }
  if (const Json* full = object_member(update.meta, "terminal_output")) {
    const std::string* id = string_member(*full, "terminal_id");
    const std::string* data = string_member(*full, "data");
    if (id != nullptr && data != nullptr) {
      terminals.feed_snapshot(session_id, *id, *data);
    }
  }
  // This runs after the deltas and full output of the same update, so the size check below already
  // counts them, and before its exit, because an exited terminal no longer takes the aggregate.
  if (update.raw_output) {
    if (const std::string* aggregate = string_member(*update.raw_output, "formatted_output")) {
      // The aggregate names no terminal, so the tool call id serves as the terminal id. With no
      // terminal under that id the text is dropped; none is created here.
      const auto entry = terminals.entry(update.tool_call_id);
      if (entry) {
        const auto state = entry->output_state();
        const std::string converted = pty::lf_to_crlf(*aggregate);
        // Sizes are compared after line-end conversion. For "a\nb\n", 4 bytes become 6, so a
        // buffer of 5 bytes is replaced although the raw text is shorter, and one of 6 or more is
        // kept.
        if (!state.exited && state.size < converted.size()) {
          LOG_DEBUG(kTarget, "replacing lossy terminal delta buffer with aggregate output",
                    {{"terminal_id", update.tool_call_id},
                     {"buffered", state.size},
                     {"aggregate", converted.size()}});
          terminals.feed_snapshot(session_id, update.tool_call_id, *aggregate);
        }
      }
    }
  }
  if (const Json* exit = object_member(update.meta, "terminal_exit")) {
    if (const std::string* id = string_member(*exit, "terminal_id")) {
      pty::TerminalExit status;
      // A missing or unusable code leaves exit_code unset, but the exit is still fed below, since
      // a signal alone, or neither, also reports an end.
      if (const auto code = exit->find("exit_code"); code != exit->end()) {
        status.exit_code = exit_code_of(*code);
      }
      if (const std::string* signal = string_member(*exit, "signal")) {
        status.signal = *signal;
      }
      terminals.feed_exit(session_id, *id, status);
    }
  }
}

void register_content_terminals(pty::TerminalManager& terminals, const std::string& session_id,
                                const std::vector<protocol::ToolCallContent>& content) {
  for (const auto& item : content) {
    if (const auto* term = std::get_if<protocol::ToolCallTerminal>(&item)) {
      terminals.ensure_virtual(session_id, term->terminal_id);
    }
  }
}

rt::Task<void> release_terminals_when_closed(protocol::Connection connection,
                                             TerminalManagerPtr terminals) {
  // Terminals must stay usable until the connection ends, so the release waits for that. The
  // task's own reference keeps the manager alive up to then.
  co_await connection.closed();
  terminals->release_all();
}

} // namespace acp::connection
