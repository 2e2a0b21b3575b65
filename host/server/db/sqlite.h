#pragma once
// A thin RAII layer over the SQLite C API: a connection that owns its prepared statements and
// keeps them for reuse, and statements whose parameters are always bound, never spliced into
// the SQL text. Failures come back as values carrying SQLite's own message.
//
//   auto stmt = conn.cached("SELECT name FROM projects WHERE path = ?");
//   if (!stmt) return ...;
//   (*stmt)->bind(1, path);
//   while (auto has_row = (*stmt)->step()) { if (!*has_row) break; ... }

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace server::db::sqlite {

struct Error {
  int code = 0; // extended result code; 0 for failures that are not SQLite's own
  std::string message;

  [[nodiscard]] const std::string& to_string() const { return message; }
};

template <class T> using Result = std::expected<T, Error>;

class Statement {
public:
  // Takes ownership of a statement prepared on `db`.
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL.
  [[nodiscard]] Result<void> bind(int index, std::string_view text);
  [[nodiscard]] Result<void> bind(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind_null(int index);
  [[nodiscard]] Result<void> bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
  }

  // Binds every argument in order, starting at parameter 1.
  template <class... Args> [[nodiscard]] Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> result;
    (void)(((result = bind_one(++index, args)).has_value()) && ...);
    return result;
  }

  // Advances one row: true while a row is available, false once the statement is done.
  [[nodiscard]] Result<bool> step();
  // Runs the statement to its end and returns the number of rows it changed.
  [[nodiscard]] Result<std::int64_t> execute();
  // Clears bindings and rewinds; releases any lock a half-read query holds.
  void reset();

  [[nodiscard]] int column_count() const;
  // Column position of a result column name; none when the statement has no such column.
  // Readers usually ask in select order, so the search starts right after the last hit.
  [[nodiscard]] std::optional<int> column_index(std::string_view name) const;
  [[nodiscard]] int column_type(int index) const; // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
  [[nodiscard]] std::string_view column_text(int index) const;
  [[nodiscard]] std::int64_t column_int64(int index) const;

private:
  [[nodiscard]] Result<void> bind_one(int index, std::string_view text) {
    return bind(index, text);
  }
  [[nodiscard]] Result<void> bind_one(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  [[nodiscard]] Result<void> bind_one(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  [[nodiscard]] Result<void> bind_one(int index, std::int64_t value) { return bind(index, value); }
  [[nodiscard]] Result<void> bind_one(int index, int value) {
    return bind(index, std::int64_t{value});
  }
  [[nodiscard]] Result<void> bind_one(int index, const std::optional<std::string>& text) {
    return bind(index, text);
  }
  [[nodiscard]] Result<void> bind_one(int index, std::nullopt_t) { return bind_null(index); }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  mutable std::vector<std::string> names_; // filled on first by-name lookup
  mutable std::size_t next_name_ = 0;
};

// Resets its statement when it goes out of scope, so a statement left half-read on an early
// return never holds SQLite's read lock.
class StatementUse {
public:
  explicit StatementUse(Statement* stmt) : stmt_(stmt) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() { stmt_->reset(); }
  Statement* operator->() const { return stmt_; }
  Statement& operator*() const { return *stmt_; }

private:
  Statement* stmt_;
};

enum class OpenMode { ReadWriteCreate, ReadWrite };

// How long a statement on `db` waits for another connection's lock on the file.
void set_busy_timeout(sqlite3* db, std::chrono::milliseconds timeout);

class Connection {
public:
  // Opens the file; a file that is missing is created only in ReadWriteCreate mode.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, OpenMode mode);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or several statements that take no parameters (schema script, pragmas).
  [[nodiscard]] Result<void> exec(const char* sql);
  // A prepared statement owned by this connection and kept for the next call with the same
  // text. Wrap it in StatementUse: it must be reset before the next use.
  [[nodiscard]] Result<Statement*> cached(std::string_view sql);

  void set_busy_timeout(std::chrono::milliseconds timeout) {
    sqlite::set_busy_timeout(db_, timeout);
  }
  // True when no transaction is open and no statement is mid-way, the state in which a pooled
  // connection can safely be handed to the next user.
  [[nodiscard]] bool is_idle() const;
  // SQLite quietly opens a write-protected file for reading only, and such a handle stays so
  // after the file can be written again.
  [[nodiscard]] bool is_read_only() const;
  [[nodiscard]] sqlite3* handle() const { return db_; }

private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();
  [[nodiscard]] Error last_error() const;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>, Hash, std::equal_to<>> cache_;
};

// Error text of a failed call on `db` (or of opening, when db is the handle open returned).
Error error_of(sqlite3* db);

} // namespace server::db::sqlite
