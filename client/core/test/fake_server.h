// An in-process TLS gRPC server on loopback for the client core's tests: answers List (optionally
// only with an issued device token, optionally after a delay), Pair (token "good" issues
// "device-N"), an OpenSession that never answers, a SubscribeSession scripted by its session id
// and an AttachTerminal that records what the client sent; records the authorization metadata of
// every call.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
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
  // A server restarted with the port and certificate of an earlier one is the same server to the
  // client.
  explicit FakeServer(int port = 0, std::optional<TestCert> identity = std::nullopt) {
    registry_.owner = this;
    pairing_.owner = this;
    session_.owner = this;
    auto pair = identity ? *identity : test::makeTestCert();
    identity_ = pair;
    cert_ = pair.certPem;
    fingerprint_ = *certificateFingerprint(cert_);
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({pair.keyPem, pair.certPem});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(tls),
                             &port_);
    builder.RegisterService(&registry_);
    builder.RegisterService(&pairing_);
    builder.RegisterService(&session_);
    server_ = builder.BuildAndStart();
  }
  ~FakeServer() { stop(); }
  // Ends every call and stops listening, as a server that goes away.
  void stop() {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now());
      server_.reset();
    }
  }

  struct Registry : rpb::RegistryService::Service {
    FakeServer* owner = nullptr;
    grpc::Status List(grpc::ServerContext* ctx, const rpb::ListRequest*,
                      rpb::ListResponse* resp) override {
      owner->record(ctx);
      const auto until = std::chrono::steady_clock::now() + owner->listDelay.load();
      while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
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
    FakeServer* owner = nullptr;
    // Session "ok": events 1 to 3, then the end. "fail": events 1 and 2, then NOT_FOUND "gone".
    // "lost": event 1, then UNAVAILABLE. Anything else: event 1, then open until cancelled.
    grpc::Status SubscribeSession(grpc::ServerContext* ctx, const spb::SubscribeSessionRequest* req,
                                  grpc::ServerWriter<spb::SessionEvent>* writer) override {
      ++owner->subscribeRequests;
      const std::string& id = req->session_id();
      const int count = id == "ok" ? 3 : id == "fail" ? 2 : 1;
      for (int i = 1; i <= count; ++i) {
        spb::SessionEvent e;
        e.set_seq(req->from_seq() + static_cast<std::uint64_t>(i));
        writer->Write(e);
      }
      if (id == "ok") {
        return grpc::Status::OK;
      }
      if (id == "fail") {
        return {grpc::StatusCode::NOT_FOUND, "gone"};
      }
      if (id == "lost") {
        return {grpc::StatusCode::UNAVAILABLE, "server going away"};
      }
      while (!ctx->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      owner->subscribeCancelled = true;
      return grpc::Status::CANCELLED;
    }
    grpc::Status ListSessions(grpc::ServerContext*, const spb::ListSessionsRequest* req,
                              spb::ListSessionsResponse*) override {
      std::lock_guard lock(owner->mutex_);
      owner->listSessionsRequests_.push_back(*req);
      return grpc::Status::OK;
    }
    grpc::Status CreateTerminalSession(grpc::ServerContext*,
                                       const spb::CreateTerminalSessionRequest* req,
                                       spb::CreateTerminalSessionResponse* resp) override {
      std::lock_guard lock(owner->mutex_);
      owner->terminalCreates_.push_back(*req);
      resp->mutable_session()->set_id("term-1");
      return grpc::Status::OK;
    }
    grpc::Status AttachTerminal(
        grpc::ServerContext*,
        grpc::ServerReaderWriter<spb::TerminalEvent, spb::TerminalClientEvent>* stream) override {
      spb::TerminalClientEvent in;
      while (stream->Read(&in)) {
        {
          std::lock_guard lock(owner->mutex_);
          owner->terminalEvents_.push_back(in);
        }
        if (in.has_input()) {
          spb::TerminalEvent out;
          out.set_delta(in.input());
          stream->Write(out);
        }
      }
      owner->terminalInputEnded = true;
      return grpc::Status::OK;
    }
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
  std::vector<spb::ListSessionsRequest> listSessionsRequests() {
    std::lock_guard lock(mutex_);
    return listSessionsRequests_;
  }
  std::vector<spb::CreateTerminalSessionRequest> terminalCreates() {
    std::lock_guard lock(mutex_);
    return terminalCreates_;
  }
  std::vector<spb::TerminalClientEvent> terminalEvents() {
    std::lock_guard lock(mutex_);
    return terminalEvents_;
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
  std::atomic<std::chrono::milliseconds> listDelay{std::chrono::milliseconds(0)};
  std::atomic<int> subscribeRequests{0};
  std::atomic<bool> subscribeCancelled{false};
  std::atomic<bool> terminalInputEnded{false};
  bool requireAuth = false;
  std::atomic<int> issued{0};
  std::atomic<int> revokedUpTo{0};
  QString fingerprint_;
  int port_ = 0;
  TestCert identity_;

private:
  std::string cert_;
  Registry registry_;
  Pairing pairing_;
  Sessions session_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::vector<std::string> authorizations_;
  std::vector<spb::TerminalClientEvent> terminalEvents_;
  std::vector<spb::ListSessionsRequest> listSessionsRequests_;
  std::vector<spb::CreateTerminalSessionRequest> terminalCreates_;
};

} // namespace client::core::test
