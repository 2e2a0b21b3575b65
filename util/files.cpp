/*
 * Reads files whole, creates private folders and replaces files by way of a temporary one.
 * write_file_atomic depends on its order: create the temporary file, write, sync, close, rename,
 * then sync the folder. Until the rename succeeds, a TempFile owns the descriptor and the name, so
 * each early return cleans both up. System call failures are returned as error codes built from
 * errno, which has to be read before another call can change it.
 */
#include "util/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "util/encoding.h"
#include "util/ids.h"

namespace util {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::expected<void, std::error_code> close() {
    const int fd = fd_;
    // Cleared before the call so that the destructor does not close the same number again, even
    // when this close fails; by then the number could belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) {
      return std::unexpected(last_error());
    }
    return {};
  }
  // With an empty path the destructor skips its unlink. Call it once the rename has moved the file
  // away from the temporary name.
  void release() { path_.clear(); }

private:
  int fd_;
  std::string path_;
};

} // namespace

std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    // A short write just shrinks the view: if 4 of 10 bytes were taken, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code>
write_file_atomic(const std::filesystem::path& path, std::string_view contents, FileAccess access) {
  // A path ending in a slash, such as "a/b/", has no file name to replace.
  if (path.filename().empty()) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  // O_EXCL on a fresh random name: the file is ours alone from creation, with its final mode.
  std::string tmp_path;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    // Built in the target's own folder because rename cannot move a file across file systems.
    tmp_path =
        (dir / ("." + path.filename().string() + ".tmp." + hex_lower(random_bytes(6)))).string();
    fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name that is already taken is worth another try. If all 16 are taken, the loop ends
    // with errno still EEXIST, which is what gets reported.
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(last_error());
    }
  }
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  TempFile tmp(fd, std::move(tmp_path));
  // The umask must not take the owner's own access away from a private file.
  if (access == FileAccess::OwnerOnly && ::fchmod(tmp.fd(), 0600) != 0) {
    return std::unexpected(last_error());
  }
  if (auto r = write_all(tmp.fd(), contents); !r) {
    return r;
  }
  // Synced before the rename; otherwise a crash could leave the final name pointing at data that
  // never reached the disk.
  if (::fsync(tmp.fd()) != 0) {
    return std::unexpected(last_error());
  }
  // Closed explicitly because some file systems report a failed write only at close, and the
  // destructor would drop that error.
  if (auto r = tmp.close(); !r) {
    return r;
  }
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  tmp.release();
  // The rename is durable only once the folder itself is synced.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    const int rc = ::fsync(dfd);
    // Saved now, since close may overwrite errno.
    const int err = errno;
    ::close(dfd);
    if (rc != 0 && err != EINVAL) {
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
  }
  return {};
}

std::expected<void, std::error_code> write_private_file_atomic(const std::filesystem::path& path,
                                                               std::string_view contents) {
  return write_file_atomic(path, contents, FileAccess::OwnerOnly);
}

std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path current;
  for (const auto& part : path.lexically_normal()) {
    current /= part;
    // These parts extend current but are not folders to create. The empty one comes from a
    // trailing slash: "a/b/" yields "a", "b" and "".
    if (part.empty() || part == "/" || part == "." || part == "..") {
      continue;
    }
    if (::mkdir(current.c_str(), 0700) == 0) {
      continue;
    }
    // Kept from mkdir because the stat below may replace it.
    const int err = errno;
    struct stat st {};
    // Some file systems report other errors before EEXIST; an existing folder is always fine.
    if (::stat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        continue;
      }
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    // Zero means end of file, so the size is never asked for in advance and an empty file gives an
    // empty string.
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

} // namespace util
