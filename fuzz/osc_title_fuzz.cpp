// Fuzz target for the scanner that finds window titles in a terminal's output: the same bytes in
// two chunks find the same last title as in one, and every title is trimmed, non-empty UTF-8.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "server/terminal_session/terminal_session.h"
#include "util/utf8.h"

namespace {

void check(const std::optional<std::string>& title) {
  if (title && (title->empty() || !util::is_valid_utf8(*title) || util::trim(*title) != *title))
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = data[0] % (bytes.size() + 1);

  server::terminal_session::OscTitleScanner whole;
  const auto one = whole.push(bytes);
  check(one);

  server::terminal_session::OscTitleScanner parts;
  const auto first = parts.push(bytes.substr(0, cut));
  const auto second = parts.push(bytes.substr(cut));
  check(first);
  check(second);
  if ((second ? second : first) != one)
    std::abort();

  // After a reset the scanner starts over as a fresh one would.
  parts.reset();
  if (parts.push(bytes) != one)
    std::abort();
  return 0;
}
