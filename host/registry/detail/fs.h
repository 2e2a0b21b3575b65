#pragma once
// File helpers shared by the installers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "registry/install.h"

namespace registry::install::detail {

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// "io error" payload naming the operation and the path.
InstallError io_error(std::error_code code, std::string_view what, const std::filesystem::path& p);

std::optional<std::string> read_text_file(const std::filesystem::path& p);
// Creates or replaces `p` with exactly `contents`.
std::error_code write_file(const std::filesystem::path& p, std::string_view contents);

// True when `p` (followed through links) exists and its metadata can be read.
bool metadata_readable(const std::filesystem::path& p);

// True when `p` is `root` or below it, compared component by component.
bool is_within(const std::filesystem::path& p, const std::filesystem::path& root);

// The refusal of a package specification that npm or uvx would read as an option.
bool looks_like_option(std::string_view package_spec);

} // namespace registry::install::detail
