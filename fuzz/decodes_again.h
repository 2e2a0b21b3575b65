// The oracle of the fuzz targets that make wire messages: a message made from outside input
// encodes, and the strict decoder takes it back to the same bytes; abort otherwise.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "wire/decode.h"

inline void decodes_again(const google::protobuf::Message& msg) {
  std::string bytes;
  if (!msg.SerializeToString(&bytes))
    std::abort();
  std::unique_ptr<google::protobuf::Message> again(msg.New());
  std::string rewritten;
  if (!wire::decode(bytes, *again) || !again->SerializeToString(&rewritten) || rewritten != bytes)
    std::abort();
}
