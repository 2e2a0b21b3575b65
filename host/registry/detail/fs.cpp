#include "registry/detail/fs.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "util/utf8.h"

namespace registry::install::detail {

std::string path_text(const std::filesystem::path& p) {
  return util::utf8_lossy(p.native());
}

InstallError io_error(std::error_code code, std::string_view what, const std::filesystem::path& p) {
  return InstallError::io(code, fmt::format("{} {}: {}", what, path_text(p), code.message()));
}

std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::nullopt;
  return data;
}

std::error_code write_file(const std::filesystem::path& p, std::string_view contents) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out)
    return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  if (!out)
    return std::make_error_code(std::errc::io_error);
  return {};
}

bool is_within(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto [root_end, p_it] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  // A trailing separator of `root` shows up as an empty last component.
  return root_end == root.end() || (std::next(root_end) == root.end() && root_end->empty());
}

bool looks_like_option(std::string_view package_spec) {
  return !package_spec.empty() && package_spec.front() == '-';
}

} // namespace registry::install::detail
