// An in-process TLS gRPC server on loopback for the client core's tests: answers List (optionally
// only with an issued device token), Pair (token "good" issues "device-N") and an OpenSession
// that never answers; records the authorization metadata of every call.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "client/core/grpc_channel.h"
#include "client/core/services.h"
#include "client/core/test/test_cert.h"

namespace client::core::test {

// Answers List and Pair; records the authorization metadata of every call.
class FakeServer {
public:
  FakeServer() {
    registry_.owner = this;
    pairing_.owner = this;
    auto pair = test::makeTestCert();
    cert_ = pair.certPem;
    fingerprint_ = *certificateFingerprint(cert_);
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({pair.keyPem, pair.certPem});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
    builder.RegisterService(&registry_);
    builder.RegisterService(&pairing_);
    builder.RegisterService(&session_);
    server_ = builder.BuildAndStart();
  }
  ~FakeServer() { server_->Shutdown(std::chrono::system_clock::now()); }

  struct Registry : rpb::RegistryService::Service {
    FakeServer* owner = nullptr;
    grpc::Status List(grpc::ServerContext* ctx, const rpb::ListRequest*,
                      rpb::ListResponse* resp) override {
      owner->record(ctx);
      if (owner->listStatus.error_code() != grpc::StatusCode::OK) {
        return owner->listStatus;
      }
      if (owner->requireAuth && !owner->tokenAccepted(ctx)) {
        return {grpc::StatusCode::UNAUTHENTICATED, "missing or invalid device token"};
      }
      resp->add_agents()->set_id("demo");
      return grpc::Status::OK;
    }
  };
  struct Pairing : ppb::PairingService::Service {
    FakeServer* owner = nullptr;
    grpc::Status Pair(grpc::ServerContext* ctx, const ppb::PairRequest* req,
                      ppb::PairResponse* resp) override {
      owner->record(ctx);
      if (req->pairing_token() != "good") {
        return {grpc::StatusCode::UNAUTHENTICATED, "invalid pairing token"};
      }
      resp->set_device_token("device-" + std::to_string(++owner->issued));
      return grpc::Status::OK;
    }
  };
  struct Sessions : spb::SessionService::Service {
    grpc::Status OpenSession(grpc::ServerContext* ctx, const spb::OpenSessionRequest*,
                             spb::OpenSessionResponse*) override {
      while (!ctx->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return grpc::Status::CANCELLED;
    }
  };

  void record(grpc::ServerContext* ctx) {
    std::lock_guard lock(mutex_);
    auto it = ctx->client_metadata().find("authorization");
    authorizations_.push_back(it == ctx->client_metadata().end()
                                  ? std::string("<none>")
                                  : std::string(it->second.data(), it->second.size()));
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

  ServerConnectionConfig config(QString pin = {}) const {
    ServerConnectionConfig c;
    c.host = QStringLiteral("127.0.0.1");
    c.port = port_;
    c.authority = QStringLiteral("varo.local");
    c.certificateFingerprint = pin.isEmpty() ? fingerprint_ : pin;
    c.pairingToken = QStringLiteral("good");
    return c;
  }

  bool tokenAccepted(grpc::ServerContext* ctx) {
    auto it = ctx->client_metadata().find("authorization");
    if (it == ctx->client_metadata().end()) {
      return false;
    }
    const std::string value(it->second.data(), it->second.size());
    for (int i = 1; i <= issued; ++i) {
      if (value == "Bearer device-" + std::to_string(i) && i > revokedUpTo) {
        return true;
      }
    }
    return false;
  }

  grpc::Status listStatus = grpc::Status::OK;
  bool requireAuth = false;
  std::atomic<int> issued{0};
  std::atomic<int> revokedUpTo{0};
  QString fingerprint_;
  int port_ = 0;

private:
  std::string cert_;
  Registry registry_;
  Pairing pairing_;
  Sessions session_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::vector<std::string> authorizations_;
};

} // namespace client::core::test
