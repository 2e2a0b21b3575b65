// The device service: ListDevices answers the paired devices once; WatchDevices streams the
// whole list again each time a device goes online or offline. Both sit behind the
// authenticator, so only a paired device reaches them.
//
//   server::devices::DeviceServer devices(pairing_state, tracker);
//   auto rx = devices.watch_devices(metadata, ex);  // rt::Receiver<ListDevicesResponse>
//   while (auto list = co_await rx.recv()) { ... }  // up to 4 wait in the channel
#pragma once

#include <memory>

#include "rt/channel.h"
#include "rt/runtime.h"
#include "server/security/bearer.h"
#include "server/security/pairing_state.h"
#include "varo/pairing/v1/pairing.pb.h"

namespace server::presence {
class ConnectionTracker;
}

namespace server::devices {

inline constexpr std::size_t kWatchDevicesBuffer = 4;

[[nodiscard]] varo::pairing::v1::DeviceInfo to_info(const security::DeviceEntry& entry);

class DeviceServer {
public:
  DeviceServer(std::shared_ptr<security::PairingState> pairing,
               std::shared_ptr<presence::ConnectionTracker> tracker);

  [[nodiscard]] varo::pairing::v1::ListDevicesResponse
  list_devices(const security::Metadata& metadata) const;

  // Starts a detached task on `executor` that feeds the stream; it ends when a send finds the
  // receiver gone.
  [[nodiscard]] rt::Receiver<varo::pairing::v1::ListDevicesResponse>
  watch_devices(const security::Metadata& metadata, rt::Executor executor) const;

private:
  std::shared_ptr<security::PairingState> pairing_;
  std::shared_ptr<presence::ConnectionTracker> tracker_;
};

} // namespace server::devices
