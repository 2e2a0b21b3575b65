#pragma once
// Test helpers: a private temporary folder, a tiny loopback HTTP/1.1 server, archives built in
// memory, executable scripts and a PATH override.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/temp_dir.h"

namespace registry::test {

class TempDir : public test_support::TempDir {
public:
  TempDir() : test_support::TempDir("varo-registry") {}
};

struct HttpReply {
  enum class Mode {
    Normal,
    NoResponse,     // accepts the request and never answers
    StallAfterHead, // sends the head and half the body, then nothing more
    Truncated,      // announces more body than it sends, then closes
  };
  int status = 200;
  std::string body;
  Mode mode = Mode::Normal;
  std::string location; // sent as a Location header when not empty
};

// Serves fixed replies by path on 127.0.0.1 at a port the system picks. Connections that
// stall are released when the server is destroyed.
class HttpServer {
public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(const std::string& path, HttpReply reply);
  std::string url(std::string_view path) const;
  int hits(const std::string& path) const;

private:
  void accept_loop();
  void serve(int fd);
  bool wait_readable(int fd) const; // false once the server stops

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, HttpReply> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

struct ArchiveEntry {
  enum class Type { File, Dir, Symlink, Hardlink };
  std::string name;
  Type type = Type::File;
  std::string data;
  int mode = 0644;
  std::string link; // target of a symlink or hard link
};

enum class ArchiveKind { TarGz, TarBz2, Zip };

std::string build_archive(ArchiveKind kind, const std::vector<ArchiveEntry>& entries);

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);

// Puts `folder` first on PATH for the life of the object.
class PathPrefix {
public:
  explicit PathPrefix(const std::filesystem::path& folder);
  ~PathPrefix();

private:
  std::string old_;
  bool had_ = false;
};

// Mode bits of a file (not following a final link).
int file_mode(const std::filesystem::path& path);

} // namespace registry::test
