#pragma once
// The agent registry index: the list of agents the host can offer and install, its strict
// JSON reader (errors carry the line and column where reading stopped), the indented writer
// used for the cache file, and the lookup of an agent by id.
//
//   auto index = registry::RegistryIndex::from_json_str(body);
//   if (!index) return registry::RegistryError::parse(index.error());
//   if (const registry::Agent* a = index->find_agent("my-agent")) { ... }
//
// All records are plain values that own their data.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace registry {

struct BinaryTarget {
  std::string archive;
  std::string cmd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Hex SHA-256 of the archive as the registry publishes it; the installer refuses a download
  // that does not match.
  std::optional<std::string> sha256;

  bool operator==(const BinaryTarget&) const = default;
};

struct PackageDistribution {
  std::string package;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  bool operator==(const PackageDistribution&) const = default;
};

struct Distribution {
  std::map<std::string, BinaryTarget> binary;
  std::optional<PackageDistribution> npx;
  std::optional<PackageDistribution> uvx;

  bool operator==(const Distribution&) const = default;
};

struct Agent {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::optional<std::string> repository;
  std::optional<std::string> website;
  std::vector<std::string> authors;
  std::optional<std::string> license;
  std::optional<std::string> icon;
  Distribution distribution;

  bool operator==(const Agent&) const = default;
};

// A failed read: the message and where reading stopped (line from 1, column = bytes read on
// that line).
struct JsonError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

struct RegistryIndex {
  std::string version;
  std::vector<Agent> agents;

  bool operator==(const RegistryIndex&) const = default;

  // The index that the whole text holds; anything but whitespace after it is an error.
  static std::expected<RegistryIndex, JsonError> from_json_str(std::string_view text);
  // The same for raw bytes; a text of the index that is not UTF-8 fails the read.
  static std::expected<RegistryIndex, JsonError> from_json_slice(std::string_view bytes);

  // Indented form (two spaces per level), no newline after the closing brace.
  std::string to_json_pretty() const;

  // First entry whose id equals `id` byte for byte; borrows from the index.
  const Agent* find_agent(std::string_view id) const;
};

// The failure of obtaining an index from the network.
class RegistryError {
public:
  struct FetchFailure {
    std::string message; // the HTTP client's error text
    bool operator==(const FetchFailure&) const = default;
  };

  static RegistryError fetch(std::string http_error) {
    return RegistryError(FetchFailure{std::move(http_error)});
  }
  static RegistryError parse(JsonError error) { return RegistryError(std::move(error)); }

  enum class Kind { Fetch, Parse };
  [[nodiscard]] Kind kind() const { return static_cast<Kind>(cause_.index()); }
  // The held error; valid only for the matching kind.
  const FetchFailure& fetch_error() const { return std::get<FetchFailure>(cause_); }
  const JsonError& parse_error() const { return std::get<JsonError>(cause_); }
  // Display text of the held error alone.
  std::string source_text() const;
  // The held error's text, as the one cause beneath this error.
  [[nodiscard]] std::vector<std::string> causes() const { return {source_text()}; }

  // "failed to fetch registry: {}" / "failed to parse registry: {}"
  std::string to_string() const;
  // The variant name with the held error in parentheses: "Fetch(...)", "Parse(...)".
  std::string debug_string() const;

  bool operator==(const RegistryError&) const = default;

private:
  explicit RegistryError(std::variant<FetchFailure, JsonError> cause) : cause_(std::move(cause)) {}
  std::variant<FetchFailure, JsonError> cause_;
};

} // namespace registry
