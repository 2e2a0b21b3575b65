#include "wire/relay_text.h"

#include "varo/relay/v1/relay.pb.h"

#include <fmt/format.h>

namespace wire {
namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
      else
        out += c;
    }
  }
  out += '"';
  return out;
}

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
                                         quoted(msg.host_hello().host_id()),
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
                                            quoted(msg.incoming_conn().conn_id())));
  case M::MSG_NOT_SET:
    break;
  }
  return "None";
}

} // namespace wire
