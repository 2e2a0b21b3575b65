// A separate process for the store tests that need one: a writer that can be killed mid-burst,
// and an opener that can run as another user.
//
//   db_test_helper burst <db> <session_id> <count>   prints each stored message id on a line
//   db_test_helper open <db>                          prints "ok" or the error text

#include "server/db/sync_db.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Unbuffered, so that a line the parent reads is a line this process finished writing.
bool write_line(const std::string& text) {
  std::string line = text + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) {
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

int burst(const char* path, const char* session_id, long count) {
  auto db = server::db::SyncDb::open(path);
  if (!db) {
    write_line("ERR " + db.error().to_string());
    return 1;
  }
  for (long i = 0; i < count; ++i) {
    std::string id = fmt::format("m{:07}", i);
    auto stored = (*db)->insert_message(id, session_id, 1, R"([{"type":"text","text":"hello"}])");
    if (!stored) {
      write_line("ERR " + stored.error().to_string());
      return 1;
    }
    if (!write_line(id)) {
      return 1;
    }
  }
  return 0;
}

int open_db(const char* path) {
  auto db = server::db::SyncDb::open(path);
  if (!db) {
    write_line(db.error().to_string());
    return 1;
  }
  auto created = (*db)->create_session("s", "demo", "/w", "/w", "[]");
  if (!created) {
    write_line(created.error().to_string());
    return 1;
  }
  write_line("ok");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "burst" && argc == 5) {
    return burst(argv[2], argv[3], std::strtol(argv[4], nullptr, 10));
  }
  if (mode == "open" && argc == 3) {
    return open_db(argv[2]);
  }
  std::fputs("usage: db_test_helper burst <db> <session> <count> | open <db>\n", stderr);
  return 2;
}
