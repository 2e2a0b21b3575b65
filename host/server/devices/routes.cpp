/*
 * Adapts DeviceServer to the generic route table: each method pairs a request decoder with a
 * callback that starts a coroutine. The unary coroutine returns one encoded message, while the
 * streaming one wraps the watch receiver as a reply stream. The callbacks share one DeviceServer
 * through the pointer they capture.
 */
#include "server/devices/routes.h"

#include "server/proto/route.h"

namespace server::devices {

namespace {

using varo::pairing::v1::ListDevicesRequest;
using varo::pairing::v1::ListDevicesResponse;

// Arguments are taken by value so that the coroutine frame owns them; references could dangle once
// the callback that started it has returned.
rt::Task<proto::Outcome> list_devices(std::shared_ptr<const DeviceServer> devices,
                                      proto::CallInfo info) {
  co_return proto::Outcome(proto::detail::encode(devices->list_devices(info.metadata)));
}

rt::Task<proto::Outcome> watch_devices(std::shared_ptr<const DeviceServer> devices,
                                       proto::CallInfo info) {
  // The watch task is spawned on the same executor that runs this call.
  auto ex = co_await rt::this_executor;
  auto rx = devices->watch_devices(info.metadata, ex);
  std::unique_ptr<proto::ReplyStream> stream =
      std::make_unique<proto::detail::ReceiverStream<ListDevicesResponse>>(std::move(rx));
  co_return proto::Outcome(std::move(stream));
}

} // namespace

proto::ServiceRoute routes(std::shared_ptr<const DeviceServer> devices) {
  proto::ServiceRoute r{.name = "varo.pairing.v1.DeviceService", .guarded = true};
  proto::Method list{.name = "ListDevices", .kind = proto::Kind::Unary};
  list.decode = &proto::detail::decode_as<ListDevicesRequest>;
  list.call = [devices](proto::Decoded, proto::CallInfo info) {
    return list_devices(devices, std::move(info));
  };
  proto::Method watch{.name = "WatchDevices", .kind = proto::Kind::ServerStreaming};
  watch.decode = &proto::detail::decode_as<ListDevicesRequest>;
  watch.call = [devices](proto::Decoded, proto::CallInfo info) {
    return watch_devices(devices, std::move(info));
  };
  r.methods = {std::move(list), std::move(watch)};
  return r;
}

} // namespace server::devices
