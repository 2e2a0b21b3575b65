/*
 * Path and file helpers that report failure through their return value: an error code, an empty
 * optional or false. Writing goes through a raw descriptor so that the errno of each step can be
 * returned, while reading goes through a stream and gives no cause.
 */
#include "registry/detail/fs.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/files.h"
#include "util/utf8.h"

namespace registry::install::detail {

std::string path_text(const std::filesystem::path& p) {
  return util::utf8_lossy(p.native());
}

InstallError io_error(std::error_code code, std::string_view what, const std::filesystem::path& p) {
  return InstallError::io(code, fmt::format("{} {}: {}", what, path_text(p), code.message()));
}

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in)
    return std::nullopt;
  // Reading through the stream buffer in binary mode keeps every byte as stored. An empty file
  // gives an empty string, not nullopt.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::nullopt;
  return data;
}

std::error_code write_file(const std::filesystem::path& p, std::string_view contents) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::error_code(errno, std::generic_category());
  std::error_code result;
  if (auto written = util::write_all(fd, contents); !written)
    result = written.error();
  // A write error can surface as late as close, so its result counts too, but an earlier write
  // error is kept as the first cause.
  if (::close(fd) != 0 && !result)
    result = std::error_code(errno, std::generic_category());
  return result;
}

bool is_within(const std::filesystem::path& p, const std::filesystem::path& root) {
  // The comparison is lexical. With root /a/b, /a/b/c matches all of root, while /a/bc differs at
  // the component b and is outside.
  auto [root_end, p_it] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  // A trailing separator of `root` shows up as an empty last component.
  return root_end == root.end() || (std::next(root_end) == root.end() && root_end->empty());
}

bool looks_like_option(std::string_view package_spec) {
  return !package_spec.empty() && package_spec.front() == '-';
}

} // namespace registry::install::detail
