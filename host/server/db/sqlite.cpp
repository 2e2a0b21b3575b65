#include "server/db/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace server::db::sqlite {

Error error_of(sqlite3* db) {
  if (db == nullptr) {
    return Error{SQLITE_NOMEM, "out of memory"};
  }
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// ---- Statement ----

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Result<void> Statement::bind(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(Error{SQLITE_TOOBIG, "string or blob too big"});
  }
  // SQLite binds a null pointer as NULL, and an empty string_view may have one: empty text is
  // still text. SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer may go away
  // before step().
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return std::unexpected(error_of(db_));
  }
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    return std::unexpected(error_of(db_));
  }
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
    return std::unexpected(error_of(db_));
  }
  return {};
}

Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
  case SQLITE_ROW:
    return true;
  case SQLITE_DONE:
    return false;
  default: {
    // The message of the failed step is the connection's until the next call on it.
    Error error = error_of(db_);
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(error));
  }
  }
}

Result<std::int64_t> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      return sqlite3_changes64(db_);
    }
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::optional<int> Statement::column_index(std::string_view name) const {
  if (names_.empty()) {
    int count = sqlite3_column_count(stmt_);
    names_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const char* column = sqlite3_column_name(stmt_, i);
      names_.emplace_back(column != nullptr ? column : "");
    }
  }
  if (next_name_ < names_.size() && names_[next_name_] == name) {
    return static_cast<int>(next_name_++);
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) {
      next_name_ = i + 1;
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

int Statement::column_type(int index) const {
  return sqlite3_column_type(stmt_, index);
}

std::string_view Statement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  return text == nullptr ? std::string_view()
                         : std::string_view(text, static_cast<std::size_t>(size));
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (mode == OpenMode::ReadWriteCreate) {
    flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = error_of(db);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  cache_.clear(); // statements must be finalized before the handle closes
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Error Connection::last_error() const {
  return error_of(db_);
}

Result<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<Statement*> Connection::cached(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    return it->second.get();
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  auto owned = std::make_unique<Statement>(db_, stmt);
  Statement* raw = owned.get();
  cache_.emplace(std::string(sql), std::move(owned));
  return raw;
}

void set_busy_timeout(sqlite3* db, std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  sqlite3_busy_timeout(db, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

bool Connection::is_idle() const {
  if (db_ == nullptr || sqlite3_get_autocommit(db_) == 0) {
    return false;
  }
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(db_, stmt)) {
    if (sqlite3_stmt_busy(stmt) != 0) {
      return false;
    }
  }
  return true;
}

bool Connection::is_read_only() const {
  return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1;
}

} // namespace server::db::sqlite
