#include "wire/relay_text.h"

#include "util/text.h"
#include "varo/relay/v1/relay.pb.h"

#include <fmt/format.h>

namespace wire {
namespace {

std::string byte_list(std::string_view b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0)
      out += ", ";
    out += std::to_string(static_cast<unsigned char>(b[i]));
  }
  out += ']';
  return out;
}

std::string kind(std::string_view name, const std::string& message) {
  return fmt::format("{}({})", name, message);
}

} // namespace

std::string kind_text(const varo::relay::v1::ControlMessage& msg) {
  using M = varo::relay::v1::ControlMessage;
  switch (msg.msg_case()) {
  case M::kHostHello:
    return kind("HostHello", fmt::format("HostHello {{ host_id: {}, pubkey: {} }}",
                                         util::quoted_debug(msg.host_hello().host_id()),
                                         byte_list(msg.host_hello().pubkey())));
  case M::kChallenge:
    return kind("Challenge",
                fmt::format("Challenge {{ nonce: {} }}", byte_list(msg.challenge().nonce())));
  case M::kHostAuth:
    return kind("HostAuth", fmt::format("HostAuth {{ signature: {} }}",
                                        byte_list(msg.host_auth().signature())));
  case M::kHostReady:
    return kind("HostReady", "HostReady");
  case M::kIncomingConn:
    return kind("IncomingConn", fmt::format("IncomingConn {{ conn_id: {} }}",
                                            util::quoted_debug(msg.incoming_conn().conn_id())));
  case M::MSG_NOT_SET:
    break;
  }
  return "None";
}

} // namespace wire
