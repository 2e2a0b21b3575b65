#include "support.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

namespace registry::test {

namespace fs = std::filesystem;

// ---- HTTP server ----

namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR)
        continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace

HttpServer::HttpServer() {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  (void)::write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  for (auto& t : connections_)
    t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void HttpServer::route(const std::string& path, HttpReply reply) {
  std::lock_guard lk(mu_);
  routes_[path] = std::move(reply);
}

std::string HttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

int HttpServer::hits(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

bool HttpServer::wait_readable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  while (true) {
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR)
      continue;
    return r > 0 && (fds[1].revents == 0);
  }
}

void HttpServer::accept_loop() {
  while (wait_readable(listen_fd_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    std::lock_guard lk(mu_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!wait_readable(fd)) {
      ::close(fd);
      return;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // "GET /path?query HTTP/1.1"
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  std::string path = request.substr(first_space + 1, second_space - first_space - 1);
  path = path.substr(0, path.find('?'));

  HttpReply reply{404, "<html><body>not found</body></html>", HttpReply::Mode::Normal};
  {
    std::lock_guard lk(mu_);
    ++hits_[path];
    if (auto it = routes_.find(path); it != routes_.end())
      reply = it->second;
  }
  auto head = [&](std::size_t length) {
    const std::string location =
        reply.location.empty() ? "" : fmt::format("Location: {}\r\n", reply.location);
    return fmt::format("HTTP/1.1 {} Status\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n",
                       reply.status, location, length);
  };
  switch (reply.mode) {
  case HttpReply::Mode::Normal:
    write_all(fd, head(reply.body.size()) + reply.body);
    break;
  case HttpReply::Mode::NoResponse:
    while (wait_readable(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    break;
  case HttpReply::Mode::StallAfterHead:
    write_all(fd, head(reply.body.size()) + reply.body.substr(0, reply.body.size() / 2));
    while (wait_readable(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    break;
  case HttpReply::Mode::Truncated:
    write_all(fd, head(reply.body.size() + 1000) + reply.body);
    break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// ---- archives ----

namespace {

la_ssize_t append_to_string(archive*, void* user, const void* data, std::size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

} // namespace

std::string build_archive(ArchiveKind kind, const std::vector<ArchiveEntry>& entries) {
  // Names are UTF-8, as archive tools on most systems write them; the process itself stays in
  // the C locale like the server.
  const std::string old_locale = std::setlocale(LC_CTYPE, nullptr);
  std::setlocale(LC_CTYPE, "C.UTF-8");
  struct Restore {
    std::string locale;
    ~Restore() { std::setlocale(LC_CTYPE, locale.c_str()); }
  } restore{old_locale};
  std::string out;
  archive* a = archive_write_new();
  switch (kind) {
  case ArchiveKind::TarGz:
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    break;
  case ArchiveKind::TarBz2:
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_bzip2(a);
    break;
  case ArchiveKind::Zip:
    archive_write_set_format_zip(a);
    break;
  }
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, &append_to_string, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.type) {
    case ArchiveEntry::Type::File:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
      break;
    case ArchiveEntry::Type::Dir:
      archive_entry_set_filetype(entry, AE_IFDIR);
      break;
    case ArchiveEntry::Type::Symlink:
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      break;
    case ArchiveEntry::Type::Hardlink:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
      break;
    }
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (archive_write_header(a, entry) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a));
    if (e.type == ArchiveEntry::Type::File && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// ---- processes and files ----

void write_script(const fs::path& path, const std::string& body) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  fs::permissions(path, fs::perms(0755));
}

PathPrefix::PathPrefix(const fs::path& folder) {
  if (const char* old = std::getenv("PATH")) {
    old_ = old;
    had_ = true;
  }
  const std::string value = had_ ? folder.string() + ":" + old_ : folder.string();
  ::setenv("PATH", value.c_str(), 1);
}

PathPrefix::~PathPrefix() {
  if (had_)
    ::setenv("PATH", old_.c_str(), 1);
  else
    ::unsetenv("PATH");
}

int file_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return -1;
  return static_cast<int>(st.st_mode & 07777);
}

} // namespace registry::test
