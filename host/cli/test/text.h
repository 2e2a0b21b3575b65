// Text helpers of the tests that start the served binary: URL query values, whole files, and the
// argument and environment arrays that exec takes.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace cli::test {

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

inline bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Proxy settings that keep a server's outgoing requests (outside demo mode it refreshes the agent
// registry in the background) from leaving the machine: a dead proxy on loopback turns them away
// at once.
inline std::map<std::string, std::string> dead_proxy_env() {
  return {{"https_proxy", "http://127.0.0.1:9"},
          {"HTTPS_PROXY", "http://127.0.0.1:9"},
          {"http_proxy", "http://127.0.0.1:9"},
          {"no_proxy", ""}};
}

// "NAME=value" entries of an environment.
inline std::vector<std::string> env_entries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env)
    out.push_back(k + "=" + v);
  return out;
}

// Pointers into `items`, ended by a null one, as exec takes them; `items` must outlive them.
inline std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

} // namespace cli::test
