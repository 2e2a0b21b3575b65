// What the relay client hands to the pairing state when it runs: the pairing URL then also
// tells a phone how to reach this host through the relay.
#pragma once

#include <string>

namespace server::relay_client {

struct RelayPairInfo {
  std::string relay;   // the relay's base URL
  std::string host_id; // this host's id at the relay

  bool operator==(const RelayPairInfo&) const = default;
};

} // namespace server::relay_client
