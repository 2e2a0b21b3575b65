// Environment access and the `.env` file.
//
//   util::load_dotenv();                              // first thing in main, before threads exist
//   auto home = util::env_nonempty("VARO_HOME");      // set, valid UTF-8 and not empty
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The variable's value when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> env_var(const char* name);

// Like env_var, but an empty value counts as unset.
[[nodiscard]] std::optional<std::string> env_nonempty(const char* name);

// The user's home folder: HOME when set and not empty (its bytes as they are, since a path need
// not be valid UTF-8), else the folder the user database gives; none when neither has one.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// The data folder: VARO_HOME when set and not empty (its bytes as they are), else ".varo" in the
// home folder; none when there is neither. The only place that decides where our data lives.
[[nodiscard]] std::optional<std::filesystem::path> data_dir();

// Finds ".env" in the working folder or the nearest parent that has one and sets each of its
// variables that the environment does not already hold. Never fails and never logs: a missing,
// unreadable or partly malformed file just contributes less. Must run while the process has a
// single thread, since it changes the environment.
void load_dotenv();

struct DotenvEntry {
  std::string name;
  std::string value;
  bool operator==(const DotenvEntry&) const = default;
};

// The entries of a `.env` text in file order, up to (not including) the first malformed one.
// Syntax: NAME=value per line, optional "export " prefix, '#' comments (whole-line, or after
// whitespace in an unquoted value), 'single' quotes taken literally, "double" quotes with
// backslash escapes (\n \r \t \\ \" \$) and line breaks. A leading byte-order mark is skipped.
[[nodiscard]] std::vector<DotenvEntry> parse_dotenv(std::string_view text);

// The `.env` to use when starting from `start`: the first usable one walking up to the root.
// A folder named ".env" or a file that another user could have planted (owned by someone other
// than this user or root, or writable by everyone) is passed over; any lookup error other than
// "not found" ends the search.
[[nodiscard]] std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Applies `entries` without overriding variables the environment already holds as valid text.
void apply_dotenv(const std::vector<DotenvEntry>& entries);

} // namespace util
