// Reading the device token of a call: the first "authorization" metadata value, which must be
// visible ASCII and read "Bearer <token>" (that exact case) once trimmed.
//
//   auto md = server::security::Metadata::from(context->client_metadata());
//   if (auto token = server::security::bearer_token(md)) { ... }
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server::security {

// What the security checks read of a call's metadata. A copied value, so a stream's task can
// keep it for the life of the stream.
struct Metadata {
  std::optional<std::string> authorization; // the first "authorization" value, if any

  // From any multimap-like metadata whose keys and values have data() and size(): gRPC's
  // client metadata or a std::multimap<std::string, std::string>.
  template <class Map> static Metadata from(const Map& map) {
    Metadata md;
    auto it = map.lower_bound("authorization");
    if (it != map.end() &&
        std::string_view(it->first.data(), it->first.size()) == "authorization") {
      md.authorization = std::string(it->second.data(), it->second.size());
    }
    return md;
  }
};

[[nodiscard]] std::optional<std::string> bearer_token(const Metadata& metadata);

} // namespace server::security
