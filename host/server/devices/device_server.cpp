/*
 * Builds the device list from pairing records joined with live presence, either once or as a
 * stream. Each watch runs its own coroutine, which sends the full list, waits for a presence
 * change and sends again. The task shares ownership of the pairing state and the tracker, so it
 * can outlive the DeviceServer that started it.
 */
#include "server/devices/device_server.h"

#include "server/presence/presence.h"

namespace server::devices {

namespace {

using varo::pairing::v1::ListDevicesResponse;

ListDevicesResponse build_list(const security::PairingState& pairing,
                               const presence::ConnectionTracker& tracker,
                               const security::Metadata& metadata) {
  ListDevicesResponse response;
  const auto is_online = [&tracker](std::string_view hash) { return tracker.is_online(hash); };
  for (const auto& entry : pairing.list_devices(metadata, is_online)) {
    *response.add_devices() = to_info(entry);
  }
  return response;
}

rt::Task<void> watch_task(std::shared_ptr<security::PairingState> pairing,
                          std::shared_ptr<presence::ConnectionTracker> tracker,
                          security::Metadata metadata, presence::ChangeReceiver changes,
                          rt::Sender<ListDevicesResponse> tx) {
  for (;;) {
    // Changes are marked as seen before the list is built, so one that arrives during the build or
    // the send still counts as new and leads to another list. Marking them afterwards could lose
    // it.
    changes.borrow_and_update();
    auto sent = co_await tx.send(build_list(*pairing, *tracker, metadata));
    if (!sent) {
      co_return; // the client is gone
    }
    if (!co_await changes.changed()) {
      co_return;
    }
  }
}

} // namespace

varo::pairing::v1::DeviceInfo to_info(const security::DeviceEntry& entry) {
  varo::pairing::v1::DeviceInfo info;
  info.set_device_name(entry.device_name);
  info.set_paired_at(entry.paired_at);
  // The message has a plain number here, so 0 stands for a device with no last-seen time.
  info.set_last_seen_at(entry.last_seen_at.value_or(0));
  info.set_current(entry.current);
  info.set_online(entry.online);
  return info;
}

DeviceServer::DeviceServer(std::shared_ptr<security::PairingState> pairing,
                           std::shared_ptr<presence::ConnectionTracker> tracker)
    : pairing_(std::move(pairing)), tracker_(std::move(tracker)) {}

ListDevicesResponse DeviceServer::list_devices(const security::Metadata& metadata) const {
  return build_list(*pairing_, *tracker_, metadata);
}

rt::Receiver<ListDevicesResponse> DeviceServer::watch_devices(const security::Metadata& metadata,
                                                              rt::Executor executor) const {
  auto changes = tracker_->subscribe();
  auto [tx, rx] = rt::BoundedQueue<ListDevicesResponse>::create(kWatchDevicesBuffer);
  // The coroutine takes its arguments by value, so the task has its own copy of metadata and does
  // not depend on the caller's reference.
  rt::spawn(executor, watch_task(pairing_, tracker_, metadata, std::move(changes), std::move(tx)));
  // rx is a structured binding, which a return statement does not move implicitly.
  return std::move(rx);
}

} // namespace server::devices
