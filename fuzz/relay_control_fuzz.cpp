// Fuzz target for the relay's control frames: a frame is decoded strictly and described for the
// log, and a decoded frame encodes back to one that decodes the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "varo/relay/v1/relay.pb.h"
#include "wire/decode.h"
#include "wire/relay_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  varo::relay::v1::ControlMessage msg;
  auto decoded = wire::decode(frame, msg);
  if (!decoded) {
    (void)decoded.error().to_string();
    return 0;
  }
  if (wire::kind_text(msg).empty())
    std::abort();
  std::string encoded;
  varo::relay::v1::ControlMessage again;
  std::string reencoded;
  if (!msg.SerializeToString(&encoded) || !wire::decode(encoded, again) ||
      !again.SerializeToString(&reencoded) || reencoded != encoded ||
      wire::kind_text(again) != wire::kind_text(msg))
    std::abort();
  return 0;
}
