// Fuzz target for the `.env` reader: every entry read has a usable name and a value without NUL,
// and the entries written back in double quotes read as the same entries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/env.h"

namespace {

std::string in_double_quotes(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
    case '"':
    case '\\':
    case '$':
      out += '\\';
      out += c;
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += c;
    }
  }
  return out + "\"";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto entries =
      util::parse_dotenv(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string written;
  for (const auto& e : entries) {
    if (e.name.empty() || e.name.find_first_of("= \t\r\n#\"'") != std::string::npos ||
        e.value.find('\0') != std::string::npos)
      std::abort();
    written += e.name + "=" + in_double_quotes(e.value) + "\n";
  }
  if (util::parse_dotenv(written) != entries)
    std::abort();
  return 0;
}
