/*
 * Runs one control connection at a time against a relay whose side the test plays, and checks how
 * it ends: normally, or with an error of a given kind and text. In the handshake the host sends
 * its hello, the relay a challenge, the host its answer and the relay a ready. Most tests start
 * the connection, act through the relay's end of it and collect the result with finish(); the last
 * two call control_connection directly, as they need no working relay. Log lines are counted over
 * a whole test, so an expected count sums up all its cases.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "server/security/tls_identity.h"
#include "support.h"
#include "varo/relay/v1/relay.pb.h"

namespace server::relay_client::test {
namespace {

using namespace std::chrono_literals;
using varo::relay::v1::ControlMessage;
using Kind = rc::RelayError::Kind;

std::string encoded(const std::function<void(ControlMessage&)>& fill) {
  ControlMessage msg;
  fill(msg);
  return msg.SerializeAsString();
}

std::string challenge(const std::string& nonce) {
  return encoded([&](ControlMessage& m) { m.mutable_challenge()->set_nonce(nonce); });
}

// Touching the field is enough to mark it present. Without that call the message would serialize
// to no bytes, which the host reports as an empty control frame.
std::string ready() {
  return encoded([](ControlMessage& m) { m.mutable_host_ready(); });
}

// The host's first frame, which must be its HostHello.
void expect_hello(HostConn& conn, const rc::SigningKey& key) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller still goes
  // on to its next step.
  auto frame = conn.recv();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->kind, Frame::Kind::Binary);
  ControlMessage hello;
  ASSERT_TRUE(hello.ParseFromString(frame->payload));
  ASSERT_TRUE(hello.has_host_hello());
  EXPECT_EQ(hello.host_hello().pubkey(), key.public_key());
  EXPECT_EQ(hello.host_hello().host_id(), rc::host_id_for_pubkey(key.public_key()));
}

// Plays the relay's part after the hello, which expect_hello must already have taken off the
// connection; otherwise recv() would return the hello instead of the answer to the challenge. The
// answer's contents are not checked here.
void play_handshake(HostConn& conn) {
  conn.send_binary(challenge("n"));
  auto auth = conn.recv();
  ASSERT_TRUE(auth);
  conn.send_binary(ready());
}

using ControlConnection = RelayTest;

TEST_F(ControlConnection, HandshakeSignsLabelAndNonceForAnyNonce) {
  // Five bytes, none at all and 100000 bytes: the length of the nonce must not matter to the
  // signature, and an empty one is still a valid challenge.
  for (const std::string& nonce : {std::string("nonce"), std::string(), random_bytes(100000)}) {
    TestRelay relay({.auto_handshake = true, .nonce = nonce});
    auto control = start_control(relay);
    ASSERT_TRUE(relay.wait_ready(1)) << "nonce of " << nonce.size() << " bytes";
    EXPECT_EQ(relay.auth_failures(), 0U);
    ASSERT_EQ(relay.hellos().size(), 1U);
    EXPECT_EQ(relay.hellos()[0].pubkey, key.public_key());
    EXPECT_EQ(relay.hellos()[0].host_id, rc::host_id_for_pubkey(key.public_key()));
    EXPECT_EQ(relay.targets(), std::vector<std::string>{"/v1/host"});
    relay.host(0)->close();
    auto ended = finish(control);
    EXPECT_TRUE(ended) << ended.error().to_string();
  }
  // One line for each of the three nonces, as the captured log spans the whole loop.
  EXPECT_EQ(count_lines(*logs, "relay control connection established"), 3U);
}

// Every way a relay can get the handshake wrong ends the attempt with its own error.
TEST_F(ControlConnection, HandshakeFailures) {
  struct Case {
    const char* name;
    std::function<void(HostConn&)> relay_plays;
    Kind kind;
    std::string error; // the whole text, or its start when `prefix`
    bool prefix = false;
    std::chrono::milliseconds handshake_limit = 20s;
  };
  // The expected texts include how a frame is printed, so "hi\n" appears with its newline escaped
  // and a nonce as a list of byte values. Only errors with a less predictable tail are compared by
  // their start. The 2 MiB challenge counts as a read failure (Io), not as a wrong message
  // (Protocol).
  const Case cases[] = {
      {"ready instead of challenge", [](HostConn& c) { c.send_binary(ready()); }, Kind::Protocol,
       "expected challenge, got HostReady(HostReady)"},
      {"incoming before challenge", [](HostConn& c) { c.send_incoming("c-1"); }, Kind::Protocol,
       "expected challenge, got IncomingConn(IncomingConn { conn_id: \"c-1\" })"},
      {"text frame", [](HostConn& c) { c.send_text("hi\n"); }, Kind::Protocol,
       "unexpected frame during handshake: Text(\"hi\\n\")"},
      {"close frame", [](HostConn& c) { c.close(4000, "bye"); }, Kind::Protocol,
       "unexpected frame during handshake: Close(4000, \"bye\")"},
      {"connection dropped", [](HostConn& c) { c.drop(); }, Kind::Protocol,
       "relay closed during handshake"},
      {"undecodable frame", [](HostConn& c) { c.send_binary("\xff\xff"); }, Kind::Protocol,
       "failed to decode Protobuf message", true},
      {"empty control frame", [](HostConn& c) { c.send_binary(""); }, Kind::Protocol,
       "empty control frame"},
      {"challenge instead of ready",
       [](HostConn& c) {
         c.send_binary(challenge("n"));
         // Wait for the answer to the first challenge, so that the second one arrives where the
         // host expects ready.
         ASSERT_TRUE(c.recv());
         c.send_binary(challenge("\x01"));
       },
       Kind::Protocol, "expected ready, got Challenge(Challenge { nonce: [1] })"},
      {"oversized challenge", [](HostConn& c) { c.send_binary(challenge(random_bytes(2 << 20))); },
       Kind::Io, "reading from relay", true},
      {"silent relay", [](HostConn&) {}, Kind::TimedOut, "reading from relay: timed out", false,
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The options outlive a single case, so the limit is set anew each time. Only the silent relay
    // gets 300 ms; the others keep 20 s, so a slow machine does not turn their error into a
    // timeout.
    options.handshake_limit = c.handshake_limit;
    TestRelay relay({.auto_handshake = false});
    auto control = start_control(relay);
    auto conn = relay.host(0);
    ASSERT_TRUE(conn);
    // Taking the hello first leaves the host waiting for a challenge, the state every case starts
    // from.
    expect_hello(*conn, key);
    c.relay_plays(*conn);
    auto ended = finish(control);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), c.kind);
    if (c.prefix)
      EXPECT_TRUE(ended.error().to_string().starts_with(c.error)) << ended.error().to_string();
    else
      EXPECT_EQ(ended.error().to_string(), c.error);
  }
  // The line may appear only once ready has been accepted, and none of these cases gets that far.
  EXPECT_EQ(count_lines(*logs, "relay control connection established"), 0U);
}

TEST_F(ControlConnection, EstablishedConnectionEnds) {
  struct Case {
    const char* name;
    std::function<void(HostConn&)> relay_plays;
    std::optional<std::string> error; // none: a normal end
  };
  // The established connection is more lenient than the handshake: a close or a drop is a normal
  // end, and text, empty or out-of-place control frames are skipped. Bytes that do not decode
  // still end it with an error, and so does silence.
  const Case cases[] = {
      {"close frame", [](HostConn& c) { c.close(); }, std::nullopt},
      {"dropped connection", [](HostConn& c) { c.drop(); }, std::nullopt},
      {"undecodable frame", [](HostConn& c) { c.send_binary("\x0a\x05zz"); },
       "undecodable control frame from relay"},
      {"frames it ignores, then close",
       [](HostConn& c) {
         c.send_text("hello");
         c.send_binary("");
         c.send_binary(challenge("again"));
         c.send_binary(ready());
         c.send_binary(
             encoded([](ControlMessage& m) { m.mutable_host_hello()->set_host_id("x"); }));
         c.ping();
         c.close();
       },
       std::nullopt},
      {"silence", [](HostConn&) {}, "reading from relay: timed out"},
  };
  // Short enough for the silence case to finish quickly; the other cases act at once and do not
  // wait for it.
  options.frame_limit = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay({.auto_handshake = false});
    auto control = start_control(relay);
    auto conn = relay.host(0);
    ASSERT_TRUE(conn);
    expect_hello(*conn, key);
    play_handshake(*conn);
    c.relay_plays(*conn);
    auto ended = finish(control);
    if (c.error) {
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(ended) << ended.error().to_string();
    }
  }
  // Every case completes the handshake before it misbehaves, so even those that end in an error
  // have logged the line.
  EXPECT_EQ(count_lines(*logs, "relay control connection established"), std::size(cases));
}

TEST_F(ControlConnection, PingsKeepAQuietConnectionAlive) {
  options.frame_limit = 400ms;
  TestRelay relay;
  auto control = start_control(relay);
  ASSERT_TRUE(relay.wait_ready(1));
  // The quiet time is more than three times the 400 ms limit, with a ping about every 100 ms. If
  // pings did not restart the limit, the connection would time out well before the close below.
  const auto quiet_until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < quiet_until) {
    relay.host(0)->ping();
    std::this_thread::sleep_for(100ms);
  }
  relay.host(0)->close();
  auto ended = finish(control);
  EXPECT_TRUE(ended) << ended.error().to_string();
}

TEST_F(ControlConnection, UnreachableRelayFailsAtOpening) {
  const auto port = unused_port();
  auto ended = runtime.block_on(
      rc::control_connection("ws://127.0.0.1:" + std::to_string(port), 9, key, options, limit));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), Kind::Io);
  // Only the start is compared, as the rest holds the port picked for this run and the reason for
  // the failure.
  EXPECT_TRUE(ended.error().to_string().starts_with("cannot connect to 127.0.0.1:"))
      << ended.error().to_string();
}

// The server half of one TLS handshake, with a self-signed certificate no root vouches for.
class UntrustedTlsServer {
public:
  // Loads a fresh certificate and key into the context, then starts the thread that serves one
  // client. Everything that can throw on bad key material comes before the thread starts, since
  // destroying a std::thread that is still joinable would end the process.
  UntrustedTlsServer() {
    auto pair = server::security::generate_self_signed();
    if (!pair)
      throw std::runtime_error("cannot make a certificate");
    // A memory BIO reads straight from the PEM text without copying it, so `pair` has to stay
    // alive until both objects have been parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(pair->cert_pem.data(), static_cast<int>(pair->cert_pem.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(pair->key_pem.data(), static_cast<int>(pair->key_pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // The context takes its own references to the certificate and key, so the local pointers may
    // free theirs when the constructor ends.
    if (!cert || !pkey || SSL_CTX_use_certificate(ctx_.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), pkey.get()) != 1)
      throw std::runtime_error("cannot load the certificate");
    thread_ = std::thread([this] {
      auto peer = listener_.accept();
      if (!peer)
        return;
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
      // SSL_set_fd does not take over the descriptor: `peer` still closes it, after `ssl`,
      // declared later, is already gone.
      SSL_set_fd(ssl.get(), peer->fd());
      handshake_done_ = SSL_accept(ssl.get()) == 1;
    });
  }
  // The thread uses the members, so it must end before they do. If no client ever connects,
  // accept() gives up after its 20 s patience and the join returns.
  ~UntrustedTlsServer() { thread_.join(); }

  [[nodiscard]] std::uint16_t port() const { return listener_.port(); }
  [[nodiscard]] bool handshake_done() const { return handshake_done_; }

private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_server_method()),
                                                         SSL_CTX_free};
  LoopbackListener listener_;
  // Written by the server thread while the test's own thread may read it.
  std::atomic<bool> handshake_done_{false};
  std::thread thread_;
};

TEST_F(ControlConnection, WssRefusesARelayWhoseCertificateNoRootVouchesFor) {
  UntrustedTlsServer tls;
  auto ended = runtime.block_on(rc::control_connection(
      "wss://127.0.0.1:" + std::to_string(tls.port()), 9, key, options, limit));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), Kind::Io);
  // The prefix shows that the TCP connection was made and TLS failed; a refused connection would
  // start with "cannot connect to". The second check pins the cause to the certificate.
  EXPECT_TRUE(ended.error().to_string().starts_with("TLS with 127.0.0.1: "))
      << ended.error().to_string();
  EXPECT_NE(ended.error().to_string().find("certificate verify failed"), std::string::npos)
      << ended.error().to_string();
}

} // namespace
} // namespace server::relay_client::test
