// The readable form of a relay control message's kind, for log lines and error texts:
//
//   wire::kind_text(msg)  // HostReady(HostReady)
//                         // Challenge(Challenge { nonce: [1, 2, 3] })
//                         // IncomingConn(IncomingConn { conn_id: "c-1" })
//
// Strings are quoted with escapes, bytes are listed as decimal values; a message with no kind
// set reads "None".
#pragma once

#include <string>

namespace varo::relay::v1 {
class ControlMessage;
}

namespace wire {

[[nodiscard]] std::string kind_text(const varo::relay::v1::ControlMessage& msg);

} // namespace wire
