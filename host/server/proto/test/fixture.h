// A running gRPC layer over real TLS on loopback: the composition root's security state, pairing
// and device services, stand-ins for the others, and a pinned client with a device token.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "server/proto/grpc_server.h"
#include "server/proto/test/client.h"
#include "server/proto/test/fakes.h"
#include "server/security/test/fixtures.h"
#include "server/server.h"
#include "varo/pairing/v1/pairing.grpc.pb.h"

namespace server::proto::test {

class GrpcLayerTest : public ::testing::Test {
protected:
  void SetUp() override { start(); }
  void TearDown() override {
    if (grpc_) {
      grpc_->shutdown(std::chrono::milliseconds(0));
    }
  }

  void start(std::chrono::milliseconds min_ping = std::chrono::milliseconds(10'000),
             std::chrono::milliseconds handshake = std::chrono::milliseconds(120'000),
             std::size_t max_connections = kDefaultMaxConnections) {
    ::setenv("VARO_HOME", dir_.path().c_str(), 1);
    auto root =
        runtime_.block_on(server::Server::prepare({.security = {.connect_host = "127.0.0.1"}}));
    ASSERT_TRUE(root) << root.error().to_string();
    root_.emplace(std::move(*root));
    auto listener = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().to_string();
    auto grpc = GrpcServer::start(
        std::move(*listener),
        {.tls = root_->security().tls_config(),
         .auth = root_->auth(),
         .presence = root_->presence(),
         .executor = runtime_.executor(),
         .routes = routes(),
         .min_ping_interval = min_ping,
         .limits = {.handshake_deadline = handshake, .max_connections = max_connections},
         .idle_timeout = idle_timeout_,
         .unauthenticated_request_deadline = request_deadline_,
         .unauthenticated_request_grace = request_grace_,
         .unauthenticated_request_bytes = request_bytes_,
         .unauthenticated_decodes = decodes_,
         .unauthenticated_decodes_per_address = decodes_per_address_,
         .freed_memory_return_period = freed_memory_return_period_});
    ASSERT_TRUE(grpc) << grpc.error().to_string();
    grpc_ = std::move(*grpc);
    channel_ = channel();
    token_ = pair("first device");
  }

  std::shared_ptr<grpc::Channel> channel(grpc::ChannelArguments args = {}) const {
    return pinned_channel(grpc_->port(), root_->security().fingerprint(),
                          root_->security().identity().cert_pem, std::move(args));
  }

  // A channel on a connection of its own: grpc++ channels with equal arguments share one.
  std::shared_ptr<grpc::Channel> own_connection() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return channel(std::move(args));
  }

  // A new device token, paired over the wire.
  std::string pair(const std::string& device_name) {
    auto stub = varo::pairing::v1::PairingService::NewStub(channel_);
    varo::pairing::v1::PairRequest request;
    request.set_pairing_token(server::security::test::stored_pairing(dir_.path())->token);
    request.set_device_name(device_name);
    varo::pairing::v1::PairResponse reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto status = stub->Pair(&ctx, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.device_token();
  }

  std::string bearer() const { return "Bearer " + token_; }

  // The composition root's pairing and device services, then the stand-ins. Pairing requests are
  // counted as the server reads their message, which is after it has given them room.
  std::vector<ServiceRoute> routes() const {
    auto all = root_->routes();
    for (auto& service : all) {
      for (auto& method : service.methods) {
        if (service.name == "varo.pairing.v1.PairingService" && method.name == "Pair") {
          method.decode = [decode = std::move(method.decode),
                           read = pair_requests_read_](std::string_view bytes) {
            ++*read;
            return decode(bytes);
          };
        }
      }
    }
    for (auto& route : fake_routes(session_, registry_, workspace_)) {
      all.push_back(std::move(route));
    }
    all.insert(all.end(), extra_routes_.begin(), extra_routes_.end());
    return all;
  }

  // Routes of a test's own, served after the others; set before SetUp.
  std::vector<ServiceRoute> extra_routes_;

  // Pairing requests whose message the server has read, the fixture's own pairing included.
  std::shared_ptr<std::atomic<std::size_t>> pair_requests_read_ =
      std::make_shared<std::atomic<std::size_t>>(0);

  std::chrono::milliseconds idle_timeout_{300'000};
  // Long, so that open requests of tests about other things stay open.
  std::chrono::milliseconds request_deadline_{60'000};
  // Long as well: open requests are taken no room from unless a test is about that.
  std::chrono::milliseconds request_grace_{60'000};
  std::size_t request_bytes_ = kUnauthenticatedRequestBytes;
  std::size_t decodes_ = kUnauthenticatedDecodes;
  std::size_t decodes_per_address_ = kUnauthenticatedDecodesPerAddress;
  std::chrono::milliseconds freed_memory_return_period_ = kFreedMemoryReturnPeriod;
  server::security::test::TempDir dir_;
  rt::Runtime runtime_{{.workers = 2}};
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeWorkspace> workspace_ = std::make_shared<FakeWorkspace>();
  std::optional<server::Server> root_;
  std::unique_ptr<GrpcServer> grpc_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string token_;
};

} // namespace server::proto::test
