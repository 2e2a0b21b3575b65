// The method tables of the five services, in the order of their service definitions.
#include <grpcpp/impl/codegen/proto_utils.h>

#include "log/log.h"
#include "server/proto/frame.h"
#include "wire/decode.h"

namespace server::proto {

namespace {

constexpr const char* kTarget = "server::proto";
// With one client message waiting for the terminal body, the push of a second suspends until the
// body takes the first, so a slow body holds back its input instead of letting it pile up.
constexpr std::size_t kInputBuffer = 1;

grpc::ByteBuffer encode(const google::protobuf::Message& message) {
  grpc::ByteBuffer buffer;
  // GenericSerialize demands this out-parameter; its value is not needed, since the returned
  // ByteBuffer keeps its own hold on the bytes.
  bool own = false;
  // Serializing a message we built cannot fail.
  (void)grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(message, &buffer,
                                                                                   &own);
  return buffer;
}

// Parses into a concrete Req and drops the type on return, so methods with different requests
// share one decoder signature. Whoever takes the Decoded must cast it back to this same Req: the
// cast is not checked at run time. Bytes that do not parse give INTERNAL with the decoder's text.
template <class Req> std::expected<Decoded, grpc::Status> decode_as(std::string_view bytes) {
  auto message = std::make_shared<Req>();
  if (auto r = wire::decode(bytes, *message); !r) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, r.error().to_string()));
  }
  return message;
}

template <class T> class ItemReplyStream final : public ReplyStream {
public:
  explicit ItemReplyStream(ItemStream<T> rx) : rx_(std::move(rx)) {}
  // Two results are nested here: an empty optional means the queue has ended, while an error
  // inside a present item is the failure of the call. Reading does not stop by itself after an
  // error; that is left to the caller.
  rt::Task<std::optional<EncodedItem>> next() override {
    auto item = co_await rx_.recv();
    if (!item) {
      co_return std::nullopt;
    }
    if (!*item) {
      co_return EncodedItem(std::unexpected(std::move(item->error())));
    }
    co_return EncodedItem(encode(**item));
  }

private:
  ItemStream<T> rx_;
};

// For queues of bare messages, such as the device watch: an item cannot carry an error, so this
// stream yields encoded messages and then nullopt.
template <class T> class PlainReplyStream final : public ReplyStream {
public:
  explicit PlainReplyStream(rt::Receiver<T> rx) : rx_(std::move(rx)) {}
  rt::Task<std::optional<EncodedItem>> next() override {
    auto item = co_await rx_.recv();
    if (!item) {
      co_return std::nullopt;
    }
    co_return EncodedItem(encode(*item));
  }

private:
  rt::Receiver<T> rx_;
};

template <class T> class QueueSink final : public InputSink {
public:
  explicit QueueSink(rt::Sender<T> tx) : tx_(std::move(tx)) {}
  // False means either that the bytes did not parse or that the queue no longer takes messages;
  // only the first is logged, and the caller cannot tell them apart. The viewed bytes must stay
  // valid until decoding is over.
  rt::Task<bool> push(std::string_view bytes) override {
    T message;
    if (auto r = wire::decode(bytes, message); !r) {
      LOG_WARN(kTarget, "undecodable message in request stream; ending input",
               {{"error", r.error().to_string()}});
      co_return false;
    }
    auto sent = co_await tx_.send(std::move(message));
    co_return sent.has_value();
  }

private:
  rt::Sender<T> tx_;
};

// The service pointer is taken by value so that the coroutine's frame keeps the service alive
// while the body is suspended.
template <class Svc, class Req, class Resp>
rt::Task<Outcome> call_unary(std::shared_ptr<Svc> svc, Unary<Resp> (Svc::*op)(Req), Decoded req) {
  auto typed = std::static_pointer_cast<Req>(std::move(req));
  // The request is moved out of the shared message, not copied, so a Decoded is good for one call.
  Reply<Resp> reply = co_await ((*svc).*op)(std::move(*typed));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return Outcome(encode(*reply));
}

// An error caught here is one the body answers instead of a stream. Once the stream exists, errors
// travel as its items and come out of ItemReplyStream::next.
template <class Svc, class Req, class Item>
rt::Task<Outcome> call_streaming(std::shared_ptr<Svc> svc, Streaming<Item> (Svc::*op)(Req),
                                 Decoded req) {
  auto typed = std::static_pointer_cast<Req>(std::move(req));
  Reply<ItemStream<Item>> reply = co_await ((*svc).*op)(std::move(*typed));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  std::unique_ptr<ReplyStream> stream = std::make_unique<ItemReplyStream<Item>>(std::move(*reply));
  co_return Outcome(std::move(stream));
}

// Req is deduced from the member function and used for both the decoder and the call, which keeps
// the cast in call_unary matched to what decode_as built.
template <class Svc, class Req, class Resp>
Method unary(std::string name, std::shared_ptr<Svc> svc, Unary<Resp> (Svc::*op)(Req)) {
  Method m;
  m.name = std::move(name);
  m.kind = Kind::Unary;
  m.decode = &decode_as<Req>;
  // A plain lambda that hands copies to a coroutine. Were the lambda itself the coroutine, its
  // captures would stay in the lambda object and could be gone when the body resumes.
  m.call = [svc, op](Decoded req, CallInfo) { return call_unary(svc, op, std::move(req)); };
  return m;
}

template <class Svc, class Req, class Item>
Method streaming(std::string name, std::shared_ptr<Svc> svc, Streaming<Item> (Svc::*op)(Req)) {
  Method m;
  m.name = std::move(name);
  m.kind = Kind::ServerStreaming;
  m.decode = &decode_as<Req>;
  m.call = [svc, op](Decoded req, CallInfo) { return call_streaming(svc, op, std::move(req)); };
  return m;
}

// Differs from call_streaming in its argument: the body gets the receiving end of the input queue,
// and no decoded request comes before it.
rt::Task<Outcome> call_attach_terminal(std::shared_ptr<SessionService> svc,
                                       rt::Receiver<sv::TerminalClientEvent> input) {
  Reply<ItemStream<sv::TerminalEvent>> reply = co_await svc->attach_terminal(std::move(input));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  std::unique_ptr<ReplyStream> stream =
      std::make_unique<ItemReplyStream<sv::TerminalEvent>>(std::move(*reply));
  co_return Outcome(std::move(stream));
}

Method attach_terminal(std::shared_ptr<SessionService> svc) {
  Method m;
  m.name = "AttachTerminal";
  m.kind = Kind::Bidi;
  // Sets open rather than decode and call, since the input is a stream. Each call gets its own
  // queue: the sink decodes client messages into one end while the body reads from the other.
  m.open = [svc](CallInfo) {
    auto [tx, rx] = rt::BoundedQueue<sv::TerminalClientEvent>::create(kInputBuffer);
    std::unique_ptr<InputSink> sink =
        std::make_unique<QueueSink<sv::TerminalClientEvent>>(std::move(tx));
    return std::make_pair(std::move(sink), call_attach_terminal(svc, std::move(rx)));
  };
  return m;
}

ServiceRoute session_routes(std::shared_ptr<SessionService> s) {
  using S = SessionService;
  // The one table here that sets a decode limit; the others leave ServiceRoute's default.
  ServiceRoute r{.name = "varo.session.v1.SessionService",
                 .guarded = true,
                 .decode_limit = kSessionDecodeLimit,
                 .methods = {}};
  // Nothing but these lines ties a name to its member function. Using the wrong helper for a
  // member's answer type does not compile, but a misspelled name, or two swapped members, does.
  r.methods = {
      unary("ListAuthMethods", s, &S::list_auth_methods),
      unary("Authenticate", s, &S::authenticate),
      unary("CreateSession", s, &S::create_session),
      unary("GetNewSessionDefaults", s, &S::get_new_session_defaults),
      unary("OpenSession", s, &S::open_session),
      unary("GetSessionChanges", s, &S::get_session_changes),
      unary("ListSessions", s, &S::list_sessions),
      unary("DeleteSession", s, &S::delete_session),
      streaming("SendPrompt", s, &S::send_prompt),
      streaming("AttachPrompt", s, &S::attach_prompt),
      unary("CancelPrompt", s, &S::cancel_prompt),
      streaming("SubscribeSession", s, &S::subscribe_session),
      streaming("SubscribeSessionList", s, &S::subscribe_session_list),
      unary("RespondPermission", s, &S::respond_permission),
      unary("SetConfigOption", s, &S::set_config_option),
      unary("SetMode", s, &S::set_mode),
      streaming("StreamTerminal", s, &S::stream_terminal),
      unary("CreateTerminalSession", s, &S::create_terminal_session),
      attach_terminal(s),
      unary("RestartTerminal", s, &S::restart_terminal),
      unary("KillTerminal", s, &S::kill_terminal),
  };
  return r;
}

ServiceRoute registry_routes(std::shared_ptr<RegistryService> s) {
  using S = RegistryService;
  ServiceRoute r{.name = "varo.registry.v1.RegistryService", .guarded = true};
  r.methods = {
      unary("List", s, &S::list),
      unary("Sync", s, &S::sync),
      unary("Install", s, &S::install),
      unary("Uninstall", s, &S::uninstall),
      unary("ListTerminalPresets", s, &S::list_terminal_presets),
      unary("SaveTerminalPreset", s, &S::save_terminal_preset),
      unary("DeleteTerminalPreset", s, &S::delete_terminal_preset),
  };
  return r;
}

ServiceRoute workspace_routes(std::shared_ptr<WorkspaceService> s) {
  using S = WorkspaceService;
  ServiceRoute r{.name = "varo.workspace.v1.WorkspaceService", .guarded = true};
  r.methods = {
      unary("ListWorkspaces", s, &S::list_workspaces),
      unary("ListWorktrees", s, &S::list_worktrees),
      unary("AddWorkspace", s, &S::add_workspace),
      unary("RemoveWorkspace", s, &S::remove_workspace),
  };
  return r;
}

using varo::pairing::v1::ListDevicesRequest;
using varo::pairing::v1::ListDevicesResponse;
using varo::pairing::v1::PairRequest;

// Needs the call's metadata rather than the request, and has no error path: the answer is encoded
// as it comes.
rt::Task<Outcome> list_devices(std::shared_ptr<const devices::DeviceServer> devices,
                               CallInfo info) {
  co_return Outcome(encode(devices->list_devices(info.metadata)));
}

rt::Task<Outcome> watch_devices(std::shared_ptr<const devices::DeviceServer> devices,
                                CallInfo info) {
  // The watch is given the executor this coroutine runs on, which is why this is asked for inside
  // the coroutine and not in the lambda that starts it.
  auto ex = co_await rt::this_executor;
  auto rx = devices->watch_devices(info.metadata, ex);
  std::unique_ptr<ReplyStream> stream =
      std::make_unique<PlainReplyStream<ListDevicesResponse>>(std::move(rx));
  co_return Outcome(std::move(stream));
}

rt::Task<Outcome> pair(std::shared_ptr<const pairing::PairingServer> pairing, Decoded req) {
  auto typed = std::static_pointer_cast<PairRequest>(std::move(req));
  auto reply = co_await pairing->pair(std::move(*typed));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return Outcome(encode(*reply));
}

ServiceRoute device_routes(std::shared_ptr<const devices::DeviceServer> d) {
  ServiceRoute r{.name = "varo.pairing.v1.DeviceService", .guarded = true};
  Method list{.name = "ListDevices", .kind = Kind::Unary};
  list.decode = &decode_as<ListDevicesRequest>;
  list.call = [d](Decoded, CallInfo info) { return list_devices(d, std::move(info)); };
  Method watch{.name = "WatchDevices", .kind = Kind::ServerStreaming};
  // The decoded request goes unused by the call, yet a decoder is still set, so malformed bytes
  // yield an error here as they do for other methods.
  watch.decode = &decode_as<ListDevicesRequest>;
  watch.call = [d](Decoded, CallInfo info) { return watch_devices(d, std::move(info)); };
  r.methods = {std::move(list), std::move(watch)};
  return r;
}

ServiceRoute pairing_routes(std::shared_ptr<const pairing::PairingServer> p) {
  // The only service in this table that is not guarded; a method added here is unguarded too.
  ServiceRoute r{.name = "varo.pairing.v1.PairingService", .guarded = false};
  Method m{.name = "Pair", .kind = Kind::Unary};
  m.decode = &decode_as<PairRequest>;
  m.call = [p](Decoded req, CallInfo) { return pair(p, std::move(req)); };
  r.methods = {std::move(m)};
  return r;
}

} // namespace

// Builds the table in a fixed order, whatever is left out: with only session and pairing given, it
// holds pairing, then session. The methods hold their own shared pointers, so the table may
// outlive the Services it was built from.
std::vector<ServiceRoute> route_table(const Services& services) {
  // A service not given is not served: its paths name no service.
  std::vector<ServiceRoute> routes;
  if (services.pairing) {
    routes.push_back(pairing_routes(services.pairing));
  }
  if (services.devices) {
    routes.push_back(device_routes(services.devices));
  }
  if (services.registry) {
    routes.push_back(registry_routes(services.registry));
  }
  if (services.session) {
    routes.push_back(session_routes(services.session));
  }
  if (services.workspace) {
    routes.push_back(workspace_routes(services.workspace));
  }
  return routes;
}

} // namespace server::proto
