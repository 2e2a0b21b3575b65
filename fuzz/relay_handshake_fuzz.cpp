// Fuzz target for the relay client's hand-shake reader: the first byte picks the frame's kind
// (binary, text, close) and the next two its close code, the rest is its payload. A frame is
// either a binary one holding a control message of a known kind, which encodes back to one that
// reads the same, or a protocol error whose text is one log line (no control characters, UTF-8
// when the frame's payload is) whatever the relay sent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/relay_client/relay_client.h"
#include "util/utf8.h"
#include "wire/relay_text.h"

namespace {

namespace rc = server::relay_client;

// The WebSocket layer hands on text frames and close reasons only as UTF-8; bytes it did not
// check are quoted as they came, but never break the line.
bool one_clean_line(std::string_view text, bool utf8_in = true) {
  if (text.empty() || (utf8_in && !util::is_valid_utf8(text)))
    return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3)
    return 0;
  rc::WsFrame frame;
  frame.kind = static_cast<rc::WsFrame::Kind>(data[0] % 3);
  frame.close_code = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  frame.payload.assign(reinterpret_cast<const char*>(data) + 3, size - 3);

  auto read = rc::read_handshake_frame(frame);
  if (!read) {
    if (read.error().kind() != rc::RelayError::Kind::Protocol ||
        !one_clean_line(read.error().to_string(), util::is_valid_utf8(frame.payload)))
      std::abort();
    return 0;
  }
  if (frame.kind != rc::WsFrame::Kind::Binary ||
      read->msg_case() == varo::relay::v1::ControlMessage::MSG_NOT_SET ||
      !one_clean_line(wire::kind_text(*read)))
    std::abort();
  rc::WsFrame again;
  if (!read->SerializeToString(&again.payload))
    std::abort();
  auto reread = rc::read_handshake_frame(again);
  std::string rewritten;
  if (!reread || !reread->SerializeToString(&rewritten) || rewritten != again.payload ||
      wire::kind_text(*reread) != wire::kind_text(*read))
    std::abort();
  return 0;
}
