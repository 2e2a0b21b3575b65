// The route list of varo.pairing.v1.DeviceService: both methods answer for the device whose
// token the call carries, so they take the call's metadata rather than the request.
//
//   auto route = server::devices::routes(std::make_shared<const DeviceServer>(root.devices()));
#pragma once

#include <memory>

#include "server/devices/device_server.h"
#include "server/proto/frame.h"

namespace server::devices {

[[nodiscard]] proto::ServiceRoute routes(std::shared_ptr<const DeviceServer> devices);

} // namespace server::devices
