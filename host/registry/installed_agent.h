#pragma once
// How to start an installed agent: the record the installer hands to the agent launcher.
// An owned value, copied freely.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace registry::install {

struct InstalledAgent {
  std::string agent_id;
  // Program path as text (invalid UTF-8 replaced by U+FFFD), or the bare word "uvx".
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::filesystem::path install_dir;

  bool operator==(const InstalledAgent&) const = default;
};

} // namespace registry::install
