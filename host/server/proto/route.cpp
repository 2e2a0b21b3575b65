/*
 * Holds the helpers of the route templates that do not depend on a request or item type: one turns
 * a message into a gRPC byte buffer, the other logs client input that fails to decode.
 */
#include "server/proto/route.h"

#include <grpcpp/impl/codegen/proto_utils.h>

#include "log/log.h"

namespace server::proto::detail {

grpc::ByteBuffer encode(const google::protobuf::Message& message) {
  grpc::ByteBuffer buffer;
  bool own = false;
  // Serializing a message we built cannot fail.
  (void)grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(message, &buffer,
                                                                                   &own);
  return buffer;
}

void log_undecodable_input(const wire::DecodeError& error) {
  LOG_WARN("server::proto", "undecodable message in request stream; ending input",
           {{"error", error.to_string()}});
}

} // namespace server::proto::detail
