// Text helpers of the tests that start the served binary.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace varo::test {

// The value of one query parameter of a URL, as written (not unescaped).
inline std::string query_value(const std::string& url, const std::string& key) {
  for (std::size_t at = url.find(key + "="); at != std::string::npos;
       at = url.find(key + "=", at + 1)) {
    if (at == 0 || url[at - 1] == '?' || url[at - 1] == '&') {
      const auto start = at + key.size() + 1;
      return url.substr(start, url.find('&', start) - start);
    }
  }
  return {};
}

// A whole file as text; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace varo::test
