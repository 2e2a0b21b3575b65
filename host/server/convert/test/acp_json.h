// ACP records for tests, written in the protocol's own JSON.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "acp/protocol/schema.h"

namespace server::convert::test {

template <class T> T acp(std::string_view json) {
  auto parsed = acp::protocol::parse<T>(acp::protocol::Json::parse(json));
  if (!parsed) {
    ADD_FAILURE() << "not an ACP record: " << json;
    return T{};
  }
  return std::move(*parsed);
}

} // namespace server::convert::test
