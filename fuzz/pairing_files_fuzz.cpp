// Fuzz target for the pairing files: the first byte picks pairing.json or device_tokens.json,
// the rest is the file. What is read, written and read again is unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/security/pairing_files.h"

namespace {

template <class Parse> void round_trip(Parse parse, std::string_view text) {
  auto read = parse(text);
  if (!read)
    return;
  const auto written = server::security::to_json(*read);
  auto again = parse(written);
  if (!again || !(*again == *read) || server::security::to_json(*again) != written)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    round_trip(server::security::parse_stored_pairing, text);
  else
    round_trip(server::security::parse_stored_device_tokens, text);
  return 0;
}
