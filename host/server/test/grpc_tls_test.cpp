// One real TLS gRPC exchange on loopback: the server presents the identity from its data folder,
// the client pins it by fingerprint, pairs, and then calls a guarded method with its device token.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "server/error/status.h"
#include "server/security/fingerprint.h"
#include "server/security/server_credentials.h"
#include "server/security/test/fixtures.h"
#include "server/server.h"
#include "varo/pairing/v1/pairing.grpc.pb.h"

namespace {

namespace pb = varo::pairing::v1;
using server::security::Metadata;

// Accepts exactly the certificate whose DER digest is the pin, as a client holding a pairing URL
// does.
class PinVerifier : public grpc::experimental::ExternalCertificateVerifier {
public:
  explicit PinVerifier(std::string pin) : pin_(std::move(pin)) {}

  // The status is filled in before returning and the callback goes unused, which is how gRPC is
  // told that the check finished synchronously. A certificate that yields no fingerprint is
  // refused just like one with another fingerprint.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    const auto cert = request->peer_cert();
    // The view borrows the bytes of the request, so it is good for the duration of this call and
    // must not be stored.
    auto fp = server::security::certificate_fingerprint(std::string_view(cert.data(), cert.size()));
    *sync_status = fp && *fp == pin_ ? grpc::Status::OK
                                     : grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                                    "certificate pin mismatch");
    return true; // answered synchronously
  }
  // Nothing is ever pending here, since Verify has its answer before it returns.
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

private:
  std::string pin_;
};

// Builds a channel whose TLS handshake succeeds when PinVerifier accepts the server's certificate.
// The root certificate passed in only has to be loadable; the second test hands over an unrelated
// one.
std::shared_ptr<grpc::Channel> pinned_channel(int port, const std::string& pin,
                                              const std::string& any_root_pem) {
  grpc::experimental::TlsChannelCredentialsOptions options;
  // The built-in chain check and the host check below are switched off because the pin replaces
  // them; the custom verifier still runs.
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<PinVerifier>(pin));
  // Some root is needed for the handshake to start on machines without a CA bundle; trust comes
  // from the pin alone.
  options.set_certificate_provider(
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(any_root_pem));
  // Without this the credentials would not ask the provider set above for its root certificates.
  options.watch_root_certs();
  grpc::ChannelArguments args;
  // The target is a bare IP address, so the TLS layer is given a host name to use in its place.
  args.SetSslTargetNameOverride("varo.local");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::experimental::TlsCredentials(options), args);
}

// Sync gRPC services over the composition root's services and layers, as serving will wire them.
class PairingService final : public pb::PairingService::Service {
public:
  PairingService(const server::Server& root, rt::Runtime& runtime)
      : root_(root), runtime_(runtime) {}

  grpc::Status Pair(grpc::ServerContext* ctx, const pb::PairRequest* request,
                    pb::PairResponse* response) override {
    // Held until the method returns, so the caller counts as present for the whole call.
    auto guard = root_.presence().enter(Metadata::from(ctx->client_metadata()));
    // Parks the gRPC thread until the coroutine is done, which turns the asynchronous pair into
    // the plain return value a sync service needs.
    auto r = runtime_.block_on(root_.pairing().pair(*request));
    if (!r) {
      return server::to_status(r.error());
    }
    *response = std::move(*r);
    return grpc::Status::OK;
  }

private:
  const server::Server& root_;
  rt::Runtime& runtime_;
};

// Combines presence, token check and device list for one guarded method. The AuthInterceptor is
// taken from the root once and reused for each call.
class DeviceService final : public pb::DeviceService::Service {
public:
  explicit DeviceService(const server::Server& root) : root_(root), auth_(root.auth()) {}

  grpc::Status ListDevices(grpc::ServerContext* ctx, const pb::ListDevicesRequest*,
                           pb::ListDevicesResponse* response) override {
    const auto md = Metadata::from(ctx->client_metadata());
    // Entered before the list is built, so that the calling device already shows as online in its
    // own answer.
    auto guard = root_.presence().enter(md);
    // Returning here leaves the response untouched, so a refused caller learns nothing about the
    // paired devices.
    if (auto ok = auth_.call(md); !ok) {
      return {grpc::StatusCode::UNAUTHENTICATED, ok.error().to_string()};
    }
    *response = root_.devices().list_devices(md);
    return grpc::Status::OK;
  }

private:
  const server::Server& root_;
  server::security::AuthInterceptor auth_;
};

class ServerGrpcTls : public ::testing::Test {
protected:
  // The order matters: VARO_HOME has to be set before prepare picks its data folder, and root_ has
  // to be in place before the services, which keep references to it. A failed ASSERT ends the
  // setup early and skips the test body, but TearDown still runs.
  void SetUp() override {
    ::setenv("VARO_HOME", dir_.path().c_str(), 1);
    auto root =
        runtime_.block_on(server::Server::prepare({.security = {.connect_host = "127.0.0.1"}}));
    ASSERT_TRUE(root) << root.error().to_string();
    root_.emplace(std::move(*root));
    pairing_service_ = std::make_unique<PairingService>(*root_, runtime_);
    device_service_ = std::make_unique<DeviceService>(*root_);

    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The chosen
    // number is written to port_ during BuildAndStart and is not valid earlier.
    builder.AddListeningPort("127.0.0.1:0",
                             server::security::server_credentials(root_->security().tls_config()),
                             &port_);
    builder.RegisterService(pairing_service_.get());
    builder.RegisterService(device_service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // Null when SetUp stopped before the server was built.
    if (server_) {
      // Calls still open after one second are cancelled, so a stuck call cannot hang the run.
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    }
  }

  // Reads the stored pairing state, so it needs a SetUp that got past prepare.
  std::string pairing_token() const {
    return server::security::test::stored_pairing(dir_.path())->token;
  }
  const server::security::SecurityState& security() const { return root_->security(); }

  // Members are destroyed in reverse order: the gRPC server goes first, then the services it
  // points to, then the root they refer to, then the runtime and last the folder. Keep this order
  // when adding members.
  server::security::test::TempDir dir_;
  rt::Runtime runtime_{{.workers = 1}};
  std::optional<server::Server> root_;
  std::unique_ptr<PairingService> pairing_service_;
  std::unique_ptr<DeviceService> device_service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(ServerGrpcTls, PinnedClientPairsAndCallsWithItsDeviceToken) {
  auto channel = pinned_channel(port_, security().fingerprint(), security().identity().cert_pem);
  auto pairing = pb::PairingService::NewStub(channel);
  auto devices = pb::DeviceService::NewStub(channel);
  // A function rather than a fixed time, so each call gets its own ten seconds.
  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(10); };

  pb::PairRequest request;
  request.set_pairing_token(pairing_token());
  request.set_device_name("test phone");
  pb::PairResponse paired;
  {
    // A ClientContext serves a single call, hence the small scope here and a new one in the loop
    // below.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    auto status = pairing->Pair(&ctx, request, &paired);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  // Fatal, because the token is used to build the table that follows.
  ASSERT_EQ(paired.device_token().size(), 64U);

  struct Case {
    const char* name;
    // With nullopt no authorization entry is sent, which differs from sending a wrong one.
    std::optional<std::string> authorization;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"device token", "Bearer " + paired.device_token(), grpc::StatusCode::OK},
      {"no token", std::nullopt, grpc::StatusCode::UNAUTHENTICATED},
      {"pairing token instead", "Bearer " + pairing_token(), grpc::StatusCode::UNAUTHENTICATED},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    if (c.authorization) {
      // gRPC requires metadata keys in lower case.
      ctx.AddMetadata("authorization", *c.authorization);
    }
    pb::ListDevicesResponse list;
    auto status = devices->ListDevices(&ctx, {}, &list);
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    if (c.code == grpc::StatusCode::OK) {
      // Exactly one, since Pair has succeeded once so far.
      ASSERT_EQ(list.devices_size(), 1) << c.name;
      EXPECT_EQ(list.devices(0).device_name(), "test phone");
      EXPECT_TRUE(list.devices(0).current());
      EXPECT_TRUE(list.devices(0).online()); // its own call is open
      EXPECT_GT(list.devices(0).last_seen_at(), 0U);
    } else {
      // A missing token and a wrong one get the same text, so the answer does not tell them apart.
      EXPECT_EQ(status.error_message(), "missing or invalid device token") << c.name;
    }
  }
  // The wrong pairing token is refused over the wire as well.
  auto wrong = pairing_token();
  // Changes one character and keeps the length: "0ab" becomes "1ab" and "7ab" becomes "0ab", so
  // the result differs from the real token whatever it starts with.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  request.set_pairing_token(wrong);
  grpc::ClientContext ctx;
  ctx.set_deadline(deadline());
  auto status = pairing->Pair(&ctx, request, &paired);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.error_message(), "invalid pairing token");
}

// Pins the fingerprint of a freshly made certificate, which the server does not present. The
// handshake fails on the client, so the call ends as UNAVAILABLE and not with a status from the
// service.
TEST_F(ServerGrpcTls, ClientWithAnotherPinNeverReachesTheServer) {
  auto other = server::security::generate_self_signed();
  ASSERT_TRUE(other);
  auto other_fp = server::security::certificate_fingerprint(other->cert_pem);
  ASSERT_TRUE(other_fp);
  auto channel = pinned_channel(port_, *other_fp, other->cert_pem);
  auto pairing = pb::PairingService::NewStub(channel);
  pb::PairRequest request;
  // The token is the right one, so if the request did get through, pairing would succeed and the
  // checks below would notice.
  request.set_pairing_token(pairing_token());
  pb::PairResponse paired;
  grpc::ClientContext ctx;
  // Only a bound on the wait: running into it would give DEADLINE_EXCEEDED and fail the check.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto status = pairing->Pair(&ctx, request, &paired);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_TRUE(paired.device_token().empty());
  // Nothing was paired.
  EXPECT_TRUE(
      security().pairing()->list_devices({}, server::security::test::nobody_online).empty());
}

} // namespace
