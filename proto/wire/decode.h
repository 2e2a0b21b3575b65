// Strict decoding of wire messages from untrusted peers.
//
// The protobuf runtime files a known field that arrives with the wrong wire type under unknown
// fields and accepts it; our peers must see such input refused, with the place it went wrong:
//
//   varo::session::v1::SendPromptRequest req;
//   if (auto r = wire::decode(bytes, req); !r)
//     return grpc::Status(grpc::StatusCode::INTERNAL, r.error().to_string());
//   // "failed to decode Protobuf message: TextContent.text: ContentBlock.content:
//   //  SendPromptRequest.prompt: invalid string value: data is not UTF-8 encoded"
//
// On success `out` holds the decoded message with unknown fields dropped; on failure `out` is
// left as it was.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace wire {

// Nesting of messages and unknown groups beyond this many levels below the top is refused.
inline constexpr int kRecursionLimit = 100;

struct DecodeError {
  // One step of the place where decoding failed: a message type's name and the field (or, for a
  // oneof arm, the oneof) being read in it.
  struct Step {
    std::string message;
    std::string field;
    bool operator==(const Step&) const = default;
  };

  // Innermost first.
  std::vector<Step> path;
  std::string reason;

  // "failed to decode Protobuf message: " then each step as "Message.field: ", then the reason.
  [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] std::expected<void, DecodeError> decode(std::string_view bytes,
                                                      google::protobuf::Message& out);

} // namespace wire
