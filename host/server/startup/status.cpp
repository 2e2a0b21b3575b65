/*
 * Converts a ServerStatus to JSON text and back, and carries that text to the status file, from
 * it, and to the ready line's descriptor. Both outputs are filled by one helper, so they hold the
 * same nine fields. Reading is strict: small helpers throw on a bad field, and the parsing
 * function turns that, like the JSON library's own exceptions, into an error value. Text is built
 * completely before a file or descriptor is touched, so a failed conversion writes nothing.
 */
#include "server/startup/status.h"

#include "server/paths/paths.h"
#include "util/files.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <set>
#include <vector>

namespace server::startup {

namespace {

using ordered = nlohmann::ordered_json;

// ordered_json prints keys in insertion order, so the order of these lines is the order in the
// output; a plain json object would sort them. A field added here must also be read in
// parse_server_status, or a round trip loses it.
void put_fields(ordered& j, const ServerStatus& s) {
  j["pid"] = s.pid;
  j["host"] = s.host;
  j["connect_host"] = s.connect_host;
  j["port"] = s.port;
  j["pairing_url"] = s.pairing_url;
  j["pair_expires_at"] = s.pair_expires_at;
  j["started_by"] = s.started_by;
  j["started_at"] = s.started_at;
  j["demo"] = s.demo;
}

// The library throws when a string is not valid UTF-8, so a bad byte in a field becomes a Json
// error here. An indent of 2 puts each field on its own line, and -1 puts everything on one.
std::expected<std::string, ServerError> dump(const ordered& j, int indent) {
  try {
    return j.dump(indent);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ServerError::json(e.what()));
  }
}

struct ParseFailure {
  std::string message;
};

// The returned reference points into j, so j must outlive it.
const nlohmann::json& member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) {
    throw ParseFailure{std::string("missing field `") + key + "`"};
  }
  return *it;
}

// The parser stores 50051 as unsigned, -1 as signed and 1.0 as a float, which is refused as a
// wrong type. With the port's max of 65535, 50051 is returned, while 70000 and -1 both reach the
// out-of-range throw at the end.
std::uint64_t unsigned_member(const nlohmann::json& j, const char* key, std::uint64_t max) {
  const auto& v = member(j, key);
  if (!v.is_number_integer() || v.is_number_float()) {
    throw ParseFailure{std::string("invalid type for `") + key + "`: expected an unsigned integer"};
  }
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= max) {
      return n;
    }
  } else if (v.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  throw ParseFailure{std::string("invalid value for `") + key + "`: out of range"};
}

std::string string_member(const nlohmann::json& j, const char* key) {
  const auto& v = member(j, key);
  if (!v.is_string()) {
    throw ParseFailure{std::string("invalid type for `") + key + "`: expected a string"};
  }
  return v.get<std::string>();
}

bool bool_member(const nlohmann::json& j, const char* key) {
  const auto& v = member(j, key);
  if (!v.is_boolean()) {
    throw ParseFailure{std::string("invalid type for `") + key + "`: expected a boolean"};
  }
  return v.get<bool>();
}

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

} // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A negative count has to stop here, because the cast to unsigned would turn it into a huge
  // number. From zero up the fraction is dropped: 1.9 seconds gives 1.
  if (since.count() < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<std::string, ServerError> status_file_text(const ServerStatus& status) {
  ordered j = ordered::object();
  put_fields(j, status);
  auto text = dump(j, 2);
  if (!text) {
    return text;
  }
  return *text + "\n";
}

std::expected<std::string, ServerError> ready_line(const ServerStatus& status, bool existing) {
  ordered j = ordered::object();
  j["event"] = "ready";
  j["existing"] = existing;
  put_fields(j, status);
  // JSON escapes a line break inside a string, so the newline added below is the only one and a
  // reader can take the text up to it as the whole message.
  auto text = dump(j, -1);
  if (!text) {
    return text;
  }
  return *text + "\n";
}

std::expected<ServerStatus, ServerError> parse_server_status(std::string_view text) {
  // Repeated keys are refused at any depth: the parser would otherwise keep the last one.
  std::vector<std::set<std::string>> open;
  // Keeps one key set per object still open, so the same key in two different objects is no clash:
  // {"a":{"pid":1},"pid":2} passes, {"pid":1,"pid":2} throws. Key events come only inside an
  // object, so open.back() exists then.
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open.emplace_back();
    } else if (event == Event::object_end) {
      open.pop_back();
    } else if (event == Event::key) {
      auto key = value.get<std::string>();
      if (!open.back().insert(key).second) {
        throw ParseFailure{"duplicate field `" + key + "`"};
      }
    }
    // Returning true keeps the value; false would make the parser discard it.
    return true;
  };
  try {
    const auto j = nlohmann::json::parse(text, callback);
    if (!j.is_object()) {
      throw ParseFailure{"invalid type: expected struct ServerStatus"};
    }
    ServerStatus s;
    s.pid = static_cast<std::uint32_t>(
        unsigned_member(j, "pid", std::numeric_limits<std::uint32_t>::max()));
    s.host = string_member(j, "host");
    s.connect_host = string_member(j, "connect_host");
    s.port = static_cast<std::uint16_t>(
        unsigned_member(j, "port", std::numeric_limits<std::uint16_t>::max()));
    s.pairing_url = string_member(j, "pairing_url");
    // Absence gives 0, but a value that is present must still be an unsigned integer, so null is
    // an error.
    s.pair_expires_at =
        j.contains("pair_expires_at")
            ? unsigned_member(j, "pair_expires_at", std::numeric_limits<std::uint64_t>::max())
            : 0;
    s.started_by = string_member(j, "started_by");
    s.started_at = unsigned_member(j, "started_at", std::numeric_limits<std::uint64_t>::max());
    s.demo = bool_member(j, "demo");
    return s;
  } catch (const ParseFailure& e) {
    return std::unexpected(ServerError::json(e.message));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ServerError::json(e.what()));
  }
}

std::expected<void, ServerError> write_server_status(const ServerStatus& status) {
  auto text = status_file_text(status);
  if (!text) {
    return std::unexpected(text.error());
  }
  if (auto r = util::write_private_file_atomic(server_status_path(), *text); !r) {
    return std::unexpected(ServerError::io(r.error(), "write " + server_status_path().string()));
  }
  return {};
}

std::expected<std::optional<ServerStatus>, ServerError> read_server_status() {
  const auto path = server_status_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::optional<ServerStatus>();
  }
  auto bytes = util::read_file(path);
  if (!bytes) {
    return std::unexpected(ServerError::io(bytes.error(), "read " + path.string()));
  }
  auto parsed = parse_server_status(*bytes);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  return std::optional<ServerStatus>(std::move(*parsed));
}

std::expected<void, ServerError> write_ready_json(const ServerStatus& status, bool existing,
                                                  int fd) {
  auto line = ready_line(status, existing);
  if (!line) {
    return std::unexpected(line.error());
  }
  // Held across both the flush and the write, so a second caller cannot get in between them.
  std::lock_guard lock(stdout_lock());
  // Anything stdio still buffers for this descriptor goes first, so the line stays whole.
  if (fd == 1) {
    std::fflush(stdout);
  }
  if (auto r = util::write_all(fd, *line); !r) {
    return std::unexpected(ServerError::io(r.error()));
  }
  return {};
}

} // namespace server::startup
