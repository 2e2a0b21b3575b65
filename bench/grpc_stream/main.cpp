// Server-streaming items per second and unary round trips per second through the gRPC layer
// (generic routing, token check, strict decoding, queue-fed reply streams) over loopback TLS,
// next to a plain grpc++ callback service answering the same messages in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "rt/runtime.h"
#include "server/proto/grpc_server.h"
#include "server/proto/route.h"
#include "server/security/server_credentials.h"
#include "server/server.h"
#include "varo/pairing/v1/pairing.grpc.pb.h"
#include "varo/session/v1/session.grpc.pb.h"

namespace {

namespace sv = varo::session::v1;
// Items in one streaming call, the same for both servers.
constexpr int kItems = 1000;

// Called afresh for every item on both sides, so building the message weighs on each alike.
sv::SessionListEvent item() {
  sv::SessionListEvent event;
  event.mutable_session_updated()->set_id("session-0123456789");
  event.mutable_session_updated()->set_title("A session title of ordinary length");
  return event;
}

// The layer's side: the answers a real engine would give, fed through its queue of 64.
class Engine final {
public:
  server::Reply<sv::ListSessionsResponse> list_sessions(sv::ListSessionsRequest) {
    co_return sv::ListSessionsResponse{};
  }

  server::StreamReply<sv::SessionListEvent>
  subscribe_session_list(sv::SubscribeSessionListRequest) {
    // The sender moves into feed and the receiver is returned without waiting for the 1000 items,
    // so production and writing overlap.
    auto [tx, rx] =
        rt::BoundedQueue<std::expected<sv::SessionListEvent, server::ServerError>>::create(64);
    auto ex = co_await rt::this_executor;
    rt::spawn(ex, feed(std::move(tx)));
    co_return std::move(rx);
  }

private:
  static rt::Task<void>
  feed(rt::Sender<std::expected<sv::SessionListEvent, server::ServerError>> tx) {
    for (int i = 0; i < kItems; ++i) {
      auto sent = co_await tx.send(item());
      // A failed send ends the feed early. The sender lives in this coroutine's frame and is
      // released when it ends, on either path.
      if (!sent) {
        co_return;
      }
    }
  }
};

// The baseline: a plain callback service with the same two methods.
class Plain final : public sv::SessionService::CallbackService {
  // Looks at neither token nor request and leaves the response empty, like the layer's answer, so
  // the difference is the cost of the layer.
  grpc::ServerUnaryReactor* ListSessions(grpc::CallbackServerContext* ctx,
                                         const sv::ListSessionsRequest*,
                                         sv::ListSessionsResponse*) override {
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerWriteReactor<sv::SessionListEvent>*
  SubscribeSessionList(grpc::CallbackServerContext*,
                       const sv::SubscribeSessionListRequest*) override {
    // Keeps one write in flight: the constructor starts the first, and each completed write starts
    // the next through next().
    class Writer final : public grpc::ServerWriteReactor<sv::SessionListEvent> {
    public:
      Writer() { next(); }
      void OnWriteDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status::CANCELLED);
          return;
        }
        next();
      }
      // gRPC makes no further call on the reactor after OnDone, so the object made with new below
      // can free itself here.
      void OnDone() override { delete this; }

    private:
      void next() {
        // sent_ counts writes started, not finished. After the 1000th completes, OnWriteDone calls
        // next() once more, sent_ equals kItems, and the stream ends with OK.
        if (sent_ == kItems) {
          Finish(grpc::Status::OK);
          return;
        }
        ++sent_;
        // StartWrite keeps only a pointer, so the message must outlive this function. Overwriting
        // the member is fine because the previous write has completed by then.
        current_ = item();
        StartWrite(&current_);
      }
      int sent_ = 0;
      sv::SessionListEvent current_;
    };
    return new Writer;
  }
};

std::shared_ptr<grpc::Channel> channel_to(int port, const std::string& root_pem) {
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_provider(
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(root_pem));
  options.watch_root_certs();
  grpc::ChannelArguments args;
  // The servers are dialled by address; this supplies the host name used for TLS instead.
  args.SetSslTargetNameOverride("varo.local");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::experimental::TlsCredentials(options), args);
}

// Runs both servers in this process with one TLS configuration and a channel to each, so the two
// sides differ in their gRPC handling and not in their transport.
struct Servers {
  Servers() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/varo-bench-grpc-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("VARO_HOME", dir.c_str(), 1);
    // Blocks until the coroutine has finished. root is an optional because it can be built only
    // once the directory exists and VARO_HOME is set.
    root.emplace(
        *runtime.block_on(server::Server::prepare({.security = {.connect_host = "127.0.0.1"}})));
    const auto tls = root->security().tls_config();
    layer = std::move(*server::proto::GrpcServer::start(
        std::move(*server::proto::Listener::bind("127.0.0.1", 0)), {.tls = tls,
                                                                    .auth = root->auth(),
                                                                    .presence = root->presence(),
                                                                    .executor = runtime.executor(),
                                                                    .routes = routes()}));
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose. The chosen number reaches plain_port during BuildAndStart, so
    // the plain channel can be made only after that.
    builder.AddListeningPort("127.0.0.1:0", server::security::server_credentials(tls), &plain_port);
    builder.RegisterService(&plain_service);
    plain = builder.BuildAndStart();

    layer_channel = channel_to(layer->port(), tls.cert_pem);
    plain_channel = channel_to(plain_port, tls.cert_pem);
    // Pair once for a device token.
    const auto url = root->security().pair_url();
    // Skips the 6 characters of "token=". For "p?token=abc&n=1" the match is at 2, at becomes 8,
    // the '&' is at 11, and the 3 characters "abc" are taken. With no '&' the rest of the string
    // is taken.
    const auto at = url.find("token=") + 6;
    varo::pairing::v1::PairRequest request;
    request.set_pairing_token(url.substr(at, url.find('&', at) - at));
    request.set_device_name("bench");
    varo::pairing::v1::PairResponse reply;
    grpc::ClientContext ctx;
    (void)varo::pairing::v1::PairingService::NewStub(layer_channel)->Pair(&ctx, request, &reply);
    // Sent to both servers, though only the layer checks it, so the requests carry the same
    // metadata.
    bearer = "Bearer " + reply.device_token();
  }
  // Both servers stop before the directory is removed, and before the members they use are
  // destroyed.
  ~Servers() {
    layer->shutdown(std::chrono::milliseconds(0));
    plain->Shutdown();
    std::filesystem::remove_all(dir);
  }

  // Declaration order matters, since destruction runs backwards: plain goes before the
  // plain_service registered with it, and layer and root go before the runtime whose executor
  // layer was given.
  std::string dir;
  rt::Runtime runtime;
  std::optional<server::Server> root;

  // The composition root's pairing service (and devices), and the engine's two methods.
  std::vector<server::proto::ServiceRoute> routes() const {
    // One engine is shared by both method routes.
    auto engine = std::make_shared<Engine>();
    server::proto::ServiceRoute session{.name = "varo.session.v1.SessionService",
                                        .guarded = true,
                                        .decode_limit = server::proto::kSessionDecodeLimit,
                                        .methods = {}};
    session.methods = {
        server::proto::unary("ListSessions", engine, &Engine::list_sessions),
        server::proto::streaming("SubscribeSessionList", engine, &Engine::subscribe_session_list),
    };
    // The root's routes must be kept, since the constructor pairs through this same server to get
    // its token.
    auto all = root->routes();
    all.push_back(std::move(session));
    return all;
  }
  std::unique_ptr<server::proto::GrpcServer> layer;
  Plain plain_service;
  std::unique_ptr<grpc::Server> plain;
  int plain_port = 0;
  std::shared_ptr<grpc::Channel> layer_channel;
  std::shared_ptr<grpc::Channel> plain_channel;
  std::string bearer;
};

// Started by the first benchmark to run, outside its timed loop, and reused by the rest, so
// pairing happens once per process.
Servers& servers() {
  static Servers s;
  return s;
}

// The flag picks only the channel; stub, metadata and request are identical for both servers.
void unary(benchmark::State& state, bool through_layer) {
  auto& s = servers();
  auto stub = sv::SessionService::NewStub(through_layer ? s.layer_channel : s.plain_channel);
  for (auto _ : state) {
    // A ClientContext serves a single call, so each iteration makes its own and the cost falls on
    // both sides.
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", s.bearer);
    sv::ListSessionsResponse reply;
    if (!stub->ListSessions(&ctx, {}, &reply).ok()) {
      // SkipWithError marks the run as failed but does not leave the loop, hence the break.
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void streaming(benchmark::State& state, bool through_layer) {
  auto& s = servers();
  auto stub = sv::SessionService::NewStub(through_layer ? s.layer_channel : s.plain_channel);
  std::int64_t items = 0;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", s.bearer);
    auto reader = stub->SubscribeSessionList(&ctx, {});
    sv::SessionListEvent event;
    // Read returns false both at the normal end and on failure; the status from Finish tells them
    // apart.
    while (reader->Read(&event)) {
      ++items;
    }
    if (!reader->Finish().ok()) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  // Counts messages received, about 1000 per iteration, whereas unary counts calls.
  state.SetItemsProcessed(items);
}

// Wall time is used because the calling thread mostly waits while server threads work, so its CPU
// time would understate the cost.
BENCHMARK_CAPTURE(unary, layer, true)->UseRealTime();
BENCHMARK_CAPTURE(unary, plain, false)->UseRealTime();
BENCHMARK_CAPTURE(streaming, layer, true)->UseRealTime();
BENCHMARK_CAPTURE(streaming, plain, false)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
