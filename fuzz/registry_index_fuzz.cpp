// Fuzz target for the registry index reader: any bytes are read or refused without harm, and an
// index that was read, written out and read again is the same index.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = registry::RegistryIndex::from_json_slice(bytes);
  if (!index) {
    (void)index.error().to_string();
    return 0;
  }
  const auto text = index->to_json_pretty();
  auto again = registry::RegistryIndex::from_json_str(text);
  if (!again || !(*again == *index) || again->to_json_pretty() != text)
    std::abort();
  for (const auto& agent : index->agents)
    if (index->find_agent(agent.id) == nullptr)
      std::abort();
  return 0;
}
