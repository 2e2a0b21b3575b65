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

#include "server/security/auth.h"
#include "server/security/device_server.h"
#include "server/security/fingerprint.h"
#include "server/security/pairing_server.h"
#include "server/security/presence.h"
#include "server/security/security_state.h"
#include "server/security/server_credentials.h"
#include "support.h"
#include "varo/pairing/v1/pairing.grpc.pb.h"

namespace {

namespace pb = varo::pairing::v1;
using server::security::Metadata;

// Accepts exactly the certificate whose DER digest is the pin, as a client holding a pairing URL
// does.
class PinVerifier : public grpc::experimental::ExternalCertificateVerifier {
public:
  explicit PinVerifier(std::string pin) : pin_(std::move(pin)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    // The certificate arrives as a pointer and a length without a promised terminating zero, so
    // both are passed on.
    const auto cert = request->peer_cert();
    // A certificate that cannot be parsed has no fingerprint and gets the same refusal as a wrong
    // one.
    auto fp = server::security::certificate_fingerprint(std::string_view(cert.data(), cert.size()));
    *sync_status = fp && *fp == pin_ ? grpc::Status::OK
                                     : grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                                    "certificate pin mismatch");
    return true; // answered synchronously
  }
  // Nothing to cancel, since Verify has finished by the time it returns.
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

private:
  std::string pin_;
};

// Opens a channel to loopback that accepts a server by its fingerprint.
std::shared_ptr<grpc::Channel> pinned_channel(int port, const std::string& pin,
                                              const std::string& any_root_pem) {
  grpc::experimental::TlsChannelCredentialsOptions options;
  // The library's own chain check is off because the server's certificate is self-signed. The
  // custom verifier still runs and makes the decision.
  options.set_verify_server_certs(false);
  // The host name check for single calls is off too, as the pin identifies the server.
  options.set_check_call_host(false);
  options.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<PinVerifier>(pin));
  // Some root is needed for the handshake to start on machines without a CA bundle; trust comes
  // from the pin alone.
  options.set_certificate_provider(
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(any_root_pem));
  // Without this the credentials would not ask the provider for its root certificate.
  options.watch_root_certs();
  grpc::ChannelArguments args;
  // The handshake uses this name in place of the IP address that the channel dials.
  args.SetSslTargetNameOverride("varo.local");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::experimental::TlsCredentials(options), args);
}

// Connects the generated service to the pairing code. No device token is asked for, since a device
// that is pairing has none yet.
class PairingService final : public pb::PairingService::Service {
public:
  PairingService(std::shared_ptr<server::security::PairingState> state,
                 std::shared_ptr<server::presence::ConnectionTracker> tracker)
      : pairing_(std::move(state)), presence_(std::move(tracker)) {}

  grpc::Status Pair(grpc::ServerContext* ctx, const pb::PairRequest* request,
                    pb::PairResponse* response) override {
    // The guard lives until the method returns, so it spans the whole pairing step.
    auto guard = presence_.enter(Metadata::from(ctx->client_metadata()));
    auto r = pairing_.pair_blocking(*request);
    if (!r) {
      // The error is already a gRPC status and goes to the client as it is.
      return r.error();
    }
    *response = std::move(*r);
    return grpc::Status::OK;
  }

private:
  server::pairing::PairingServer pairing_;
  server::presence::PresenceLayer presence_;
};

class DeviceService final : public pb::DeviceService::Service {
public:
  // State and tracker are each used more than once here, so they are passed as copies; moving them
  // early would leave later members with null pointers.
  DeviceService(std::shared_ptr<server::security::PairingState> state,
                std::shared_ptr<server::presence::ConnectionTracker> tracker)
      : auth_(state), presence_(tracker), devices_(state, tracker) {}

  grpc::Status ListDevices(grpc::ServerContext* ctx, const pb::ListDevicesRequest*,
                           pb::ListDevicesResponse* response) override {
    const auto md = Metadata::from(ctx->client_metadata());
    // Entered before the list is built, so the calling device already shows as online in its own
    // answer.
    auto guard = presence_.enter(md);
    // The token check comes before the list, so a refused caller gets the status and no device
    // data.
    if (auto ok = auth_.call(md); !ok) {
      return ok.error();
    }
    *response = devices_.list_devices(md);
    return grpc::Status::OK;
  }

private:
  server::security::AuthInterceptor auth_;
  server::presence::PresenceLayer presence_;
  server::devices::DeviceServer devices_;
};

// Runs a real server for each test on its own data folder. Both services share one pairing state
// and one tracker, so a device paired through the first is known to the second.
class SecurityGrpcTls : public ::testing::Test {
protected:
  void SetUp() override {
    // The real port is known only once the server has started, so 0 is passed here; these tests
    // connect through port_ and do not use the pairing URL.
    auto state = server::security::SecurityState::prepare(dir_.path(),
                                                          {.connect_host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(state) << state.error().to_string();
    // SecurityState has no default constructor, so the optional stays empty until prepare has
    // succeeded.
    state_.emplace(std::move(*state));
    tracker_ = server::presence::ConnectionTracker::create();
    pairing_service_ = std::make_unique<PairingService>(state_->pairing(), tracker_);
    device_service_ = std::make_unique<DeviceService>(state_->pairing(), tracker_);

    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, which BuildAndStart writes to port_. Parallel runs
    // therefore do not compete for a fixed one.
    builder.AddListeningPort("127.0.0.1:0",
                             server::security::server_credentials(state_->tls_config()), &port_);
    builder.RegisterService(pairing_service_.get());
    builder.RegisterService(device_service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    // port_ stays 0 when the address could not be bound.
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no server. Calls still open after
    // one second are cancelled.
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    }
  }

  // Reads the stored token at each call, which works only after SetUp has prepared the data
  // folder.
  std::string pairing_token() const { return security_test::stored_pairing(dir_.path())->token; }

  security_test::TempDir dir_;
  std::optional<server::security::SecurityState> state_;
  std::shared_ptr<server::presence::ConnectionTracker> tracker_;
  std::unique_ptr<PairingService> pairing_service_;
  std::unique_ptr<DeviceService> device_service_;
  // Declared after the services because members are destroyed in reverse order: the server holds
  // plain pointers to them and must go first.
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(SecurityGrpcTls, PinnedClientPairsAndCallsWithItsDeviceToken) {
  auto channel = pinned_channel(port_, state_->fingerprint(), state_->identity().cert_pem);
  auto pairing = pb::PairingService::NewStub(channel);
  auto devices = pb::DeviceService::NewStub(channel);
  // Computed anew for each call, so the time spent on earlier calls does not count against later
  // ones.
  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(10); };

  pb::PairRequest request;
  request.set_pairing_token(pairing_token());
  request.set_device_name("test phone");
  pb::PairResponse paired;
  {
    // A ClientContext serves a single call, which is why each call here makes its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    auto status = pairing->Pair(&ctx, request, &paired);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  ASSERT_EQ(paired.device_token().size(), 64U);

  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    grpc::StatusCode code;
  };
  // The pairing token is good for Pair but must not open a guarded method.
  const Case cases[] = {
      {"device token", "Bearer " + paired.device_token(), grpc::StatusCode::OK},
      {"no token", std::nullopt, grpc::StatusCode::UNAUTHENTICATED},
      {"pairing token instead", "Bearer " + pairing_token(), grpc::StatusCode::UNAUTHENTICATED},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    // The missing case sends no header at all, which is not the same as an empty one.
    if (c.authorization) {
      ctx.AddMetadata("authorization", *c.authorization);
    }
    pb::ListDevicesResponse list;
    auto status = devices->ListDevices(&ctx, {}, &list);
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_EQ(list.devices_size(), 1) << c.name;
      EXPECT_EQ(list.devices(0).device_name(), "test phone");
      EXPECT_TRUE(list.devices(0).current());
      EXPECT_TRUE(list.devices(0).online()); // its own call is open
      // This very call set the value, as the token check runs before the list is built.
      EXPECT_GT(list.devices(0).last_seen_at(), 0U);
    } else {
      EXPECT_EQ(status.error_message(), "missing or invalid device token") << c.name;
    }
  }
  // The wrong pairing token is refused over the wire as well.
  auto wrong = pairing_token();
  // Changes the first digit but keeps the length and the hex form: a leading '0' becomes '1', and
  // any other digit becomes '0'. The result always differs from the real token.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  request.set_pairing_token(wrong);
  grpc::ClientContext ctx;
  ctx.set_deadline(deadline());
  auto status = pairing->Pair(&ctx, request, &paired);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.error_message(), "invalid pairing token");
}

// The client pins a second, unrelated certificate, so the handshake has to fail before a request
// is sent.
TEST_F(SecurityGrpcTls, ClientWithAnotherPinNeverReachesTheServer) {
  auto other = server::security::generate_self_signed();
  ASSERT_TRUE(other);
  auto other_fp = server::security::certificate_fingerprint(other->cert_pem);
  ASSERT_TRUE(other_fp);
  auto channel = pinned_channel(port_, *other_fp, other->cert_pem);
  auto pairing = pb::PairingService::NewStub(channel);
  pb::PairRequest request;
  // The pairing token is the right one, so a failure can only come from the connection.
  request.set_pairing_token(pairing_token());
  pb::PairResponse paired;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto status = pairing->Pair(&ctx, request, &paired);
  // A failed handshake reaches the caller as UNAVAILABLE. The verifier's own UNAUTHENTICATED
  // status is not the code of the call.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_TRUE(paired.device_token().empty());
  // Nothing was paired.
  EXPECT_TRUE(state_->pairing()->list_devices({}, *tracker_).empty());
}

} // namespace
