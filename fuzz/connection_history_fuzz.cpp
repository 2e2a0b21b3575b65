// Fuzz target for the connection-history reader: whatever the preferences hold, reading it never
// crashes, and a history it accepts is written back as text that reads as the same history (a
// history that could not be read again would be put aside, losing every remembered server).
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "client/core/connection_history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace client::core;
  auto list = parseConnectionHistory(
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  if (!list) {
    return 0;
  }
  // The written form holds no secrets: they come back from the credential store.
  for (auto& e : *list) {
    e.pairingUrl.clear();
    e.pairingToken.clear();
    e.deviceToken.reset();
  }
  const auto again = parseConnectionHistory(connectionHistoryText(*list));
  if (!again || *again != *list)
    std::abort();
  return 0;
}
