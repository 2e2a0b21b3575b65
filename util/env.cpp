/*
 * Reads environment variables, works out the home and data folders, and fills the environment from
 * a `.env` file. load_dotenv runs that last job as a chain: find_dotenv picks the file, read_file
 * loads it, parse_dotenv turns the text into entries and apply_dotenv sets them. A failure before
 * parsing leaves the environment as it was. The parser is one cursor, i_, that only moves forward
 * over a view of the text, and each helper leaves it where the next one starts. Entries own copies
 * of their names and values, so they outlive that text.
 */
#include "util/env.h"

#include "util/files.h"
#include "util/utf8.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) {
    return std::nullopt;
  }
  // Copied because a later setenv, such as the one in apply_dotenv, may invalidate the pointer
  // getenv returned.
  return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_var(name);
  if (v && v->empty()) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, hence the fallback size. The strings
  // getpwuid_r finds live in buf, so pw_dir has to be copied into the returned path before buf
  // goes away.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
  if (const char* v = std::getenv("VARO_HOME"); v != nullptr && *v != '\0') {
    return std::filesystem::path(v);
  }
  auto home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  return *home / ".varo";
}

namespace {

class DotenvParser {
public:
  explicit DotenvParser(std::string_view text) : s_(text) {
    // Left in place, the mark would fail is_name_start and make the very first entry malformed,
    // which ends the parse with no entries.
    if (s_.starts_with("\xEF\xBB\xBF")) {
      s_.remove_prefix(3);
    }
  }

  std::vector<DotenvEntry> parse() {
    std::vector<DotenvEntry> out;
    for (;;) {
      skip_blank();
      if (i_ >= s_.size()) {
        return out;
      }
      if (s_[i_] == '#') {
        skip_to_eol();
        continue;
      }
      auto entry = parse_entry();
      if (!entry) {
        return out;
      }
      out.push_back(std::move(*entry));
    }
  }

private:
  static bool is_space(char c) { return c == ' ' || c == '\t'; }
  static bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  static bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '.';
  }

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool at_eol() const { return i_ >= s_.size() || s_[i_] == '\n' || s_.substr(i_, 2) == "\r\n"; }

  void skip_spaces() {
    while (i_ < s_.size() && is_space(s_[i_])) {
      ++i_;
    }
  }
  void skip_blank() {
    while (i_ < s_.size() && (is_space(s_[i_]) || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  void skip_to_eol() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      ++i_;
    }
  }

  // After a quoted value only blanks and a comment may follow on the line.
  bool finish_line() {
    skip_spaces();
    if (at('#')) {
      skip_to_eol();
    }
    // In `A="x" B=2` the cursor stops at B, so this is false and A itself is rejected.
    return at_eol();
  }

  std::optional<DotenvEntry> parse_entry() {
    // The blank after the word is required: `export A=1` defines A, while `export=1` defines a
    // variable called export.
    if (s_.substr(i_).starts_with("export") && i_ + 6 < s_.size() && is_space(s_[i_ + 6])) {
      i_ += 6;
      skip_spaces();
    }
    if (i_ >= s_.size() || !is_name_start(s_[i_])) {
      return std::nullopt;
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && is_name_char(s_[i_])) {
      ++i_;
    }
    DotenvEntry entry{std::string(s_.substr(start, i_ - start)), {}};
    skip_spaces();
    if (!at('=')) {
      return std::nullopt;
    }
    ++i_;
    // Stops at a line break, so `A=` followed by a line `B=2` gives an empty A and leaves B for
    // the next entry.
    skip_spaces();
    std::optional<std::string> value;
    if (at('\'')) {
      value = single_quoted();
    } else if (at('"')) {
      value = double_quoted();
    } else {
      value = unquoted();
    }
    // setenv takes C strings, so a value with a NUL inside would be cut short there.
    if (!value || value->find('\0') != std::string::npos) {
      return std::nullopt;
    }
    entry.value = std::move(*value);
    return entry;
  }

  std::optional<std::string> single_quoted() {
    // The first quote after the opening one closes the value, so it may span lines but cannot hold
    // a single quote.
    const std::size_t close = s_.find('\'', i_ + 1);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    std::string v(s_.substr(i_ + 1, close - i_ - 1));
    i_ = close + 1;
    if (!finish_line()) {
      return std::nullopt;
    }
    return v;
  }

  std::optional<std::string> double_quoted() {
    std::string v;
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') {
        if (!finish_line()) {
          return std::nullopt;
        }
        return v;
      }
      if (c != '\\') {
        v.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) {
        return std::nullopt;
      }
      const char e = s_[i_++];
      switch (e) {
      case 'n':
        v.push_back('\n');
        break;
      case 'r':
        v.push_back('\r');
        break;
      case 't':
        v.push_back('\t');
        break;
      case '\\':
      case '"':
      case '$':
        v.push_back(e);
        break;
      default:
        // An unknown escape keeps its backslash: `\d` stays `\d`.
        v.push_back('\\');
        v.push_back(e);
      }
    }
    return std::nullopt; // unterminated
  }

  std::string unquoted() {
    const std::size_t start = i_;
    std::size_t end = start;
    while (i_ < s_.size() && s_[i_] != '\n') {
      // A '#' inside a word is part of the value: `A=b#c # d` gives "b#c". skip_to_eol moves i_
      // but not end, so the comment stays out of the value.
      if (s_[i_] == '#' && i_ > start && is_space(s_[i_ - 1])) {
        skip_to_eol();
        break;
      }
      ++i_;
      end = i_;
    }
    while (end > start && (is_space(s_[end - 1]) || s_[end - 1] == '\r')) {
      --end;
    }
    return std::string(s_.substr(start, end - start));
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

} // namespace

std::vector<DotenvEntry> parse_dotenv(std::string_view text) {
  return DotenvParser(text).parse();
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::filesystem::path dir = start;
  for (;;) {
    const std::filesystem::path candidate = dir / ".env";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      const bool trusted_owner = st.st_uid == ::geteuid() || st.st_uid == 0;
      if (S_ISREG(st.st_mode) && trusted_owner && (st.st_mode & S_IWOTH) == 0) {
        return candidate;
      }
    } else if (errno != ENOENT) {
      return std::nullopt;
    }
    // The root is its own parent, which ends an absolute walk. A relative start such as "a/b"
    // tries "a/b" and "a", then has no parent left.
    if (!dir.has_parent_path() || dir.parent_path() == dir) {
      return std::nullopt;
    }
    dir = dir.parent_path();
  }
}

void apply_dotenv(const std::vector<DotenvEntry>& entries) {
  for (const auto& e : entries) {
    // Asked afresh for each entry, so it also sees what earlier entries set: with A=1 and then
    // A=2, the first wins. A variable set to empty text counts as held.
    if (env_var(e.name.c_str())) {
      continue;
    }
    ::setenv(e.name.c_str(), e.value.c_str(), 1);
  }
}

void load_dotenv() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    return;
  }
  const auto path = find_dotenv(cwd);
  if (!path) {
    return;
  }
  const auto text = read_file(*path);
  if (!text || !is_valid_utf8(*text)) {
    return; // not readable as text: as if there were no file
  }
  apply_dotenv(parse_dotenv(*text));
}

} // namespace util
