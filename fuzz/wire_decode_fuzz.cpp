// Fuzz target for the strict decoding of requests from peers: the first byte picks one of the
// request types of the services, the rest is the message. A decoded message must also be one the
// protobuf runtime accepts, and read the same after encoding; a refused one leaves its target
// untouched.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "varo/pairing/v1/pairing.pb.h"
#include "varo/registry/v1/registry.pb.h"
#include "varo/session/v1/session.pb.h"
#include "varo/workspace/v1/workspace.pb.h"
#include "wire/decode.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;

std::vector<const Message*> request_types() {
  std::vector<const Descriptor*> found;
  for (const auto* file : {varo::pairing::v1::PairRequest::descriptor()->file(),
                           varo::registry::v1::ListRequest::descriptor()->file(),
                           varo::session::v1::SendPromptRequest::descriptor()->file(),
                           varo::workspace::v1::ListWorkspacesRequest::descriptor()->file()}) {
    for (int s = 0; s < file->service_count(); ++s)
      for (int m = 0; m < file->service(s)->method_count(); ++m)
        found.push_back(file->service(s)->method(m)->input_type());
  }
  // A fixed order, so that a corpus file keeps meaning the same type.
  std::sort(found.begin(), found.end(), [](const Descriptor* a, const Descriptor* b) {
    return a->full_name() < b->full_name();
  });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<const Message*> out;
  for (const auto* d : found)
    out.push_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d));
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const Message*> types = request_types();
  if (size < 1 || types.empty())
    return 0;
  const Message& prototype = *types[data[0] % types.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::unique_ptr<Message> msg(prototype.New());
  auto decoded = wire::decode(bytes, *msg);
  if (!decoded) {
    (void)decoded.error().to_string();
    if (msg->ByteSizeLong() != 0)
      std::abort();
    return 0;
  }
  std::unique_ptr<Message> lenient(prototype.New());
  if (!lenient->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    std::abort();

  // Maps encode in no fixed order, so the messages are compared rather than their bytes.
  std::string encoded;
  if (!msg->SerializeToString(&encoded))
    std::abort();
  std::unique_ptr<Message> again(prototype.New());
  if (!wire::decode(encoded, *again) ||
      !google::protobuf::util::MessageDifferencer::Equals(*again, *msg))
    std::abort();
  return 0;
}
