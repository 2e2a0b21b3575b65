// A TLS HTTP/2 server on loopback that answers every call with a reply message whose length
// prefix announces more than it sends, written frame by frame so a test controls what a real grpc
// server would never send. It sends as much of the body as the client's flow control lets it, up
// to `bodyBytes`, then holds the call open; it counts what the client took.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace client::core::test {

// One background thread does the socket work: acceptLoop() takes one connection at a time and
// serve() speaks HTTP/2 on it until the client leaves or the object is destroyed. Within serve(),
// sending and reading alternate, since a frame from the client is what reopens a spent flow
// control window. The thread and its owner share four atomics: stop_ and connection_ carry the
// shutdown, dataSent_ and refused_ carry the results that bodySent() and refused() return while
// the call is still open.
class HostileH2Server {
public:
  // The server's certificate and key (PEM); `announced` is the reply's length prefix.
  HostileH2Server(const std::string& certPem, const std::string& keyPem, std::uint32_t announced,
                  std::uint64_t bodyBytes)
      : announced_(announced), bodyBytes_(bodyBytes) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    // The BIO reads the caller's string in place, so the PEM text has to live until it is parsed
    // below.
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // The context takes its own reference to the certificate and the key, so the local owners may
    // free theirs when the constructor ends.
    SSL_CTX_use_certificate(ctx_.get(), cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), key.get());
    // grpc's client refuses a TLS peer that does not agree on HTTP/2.
    SSL_CTX_set_alpn_select_cb(
        ctx_.get(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned inlen, void*) {
          // ALPN names carry a length byte in front. The array is static because the selected name
          // points into it and must outlive this callback.
          static const unsigned char h2[] = {2, 'h', '2'};
          unsigned char* chosen = nullptr;
          if (SSL_select_next_proto(&chosen, outlen, h2, sizeof h2, in, inlen) !=
              OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;
          }
          *out = chosen;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);

    // The port is left at zero, so the kernel picks a free one and getsockname reads it back
    // below.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last because it uses ctx_ and listener_ at once. A client may connect
    // before the first accept, as the listening socket already queues connections.
    thread_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters: stop_ is set first, then the shutdowns wake a thread blocked in accept or
  // SSL_read, which join would otherwise wait on. The listener is closed after the join, so its
  // descriptor number cannot be reused while the thread still holds it.
  ~HostileH2Server() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (const int fd = connection_.load(); fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
  }
  HostileH2Server(const HostileH2Server&) = delete;
  HostileH2Server& operator=(const HostileH2Server&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Body bytes of the reply that the client's flow control has let through so far.
  [[nodiscard]] std::uint64_t bodySent() const {
    // dataSent_ also counts the five-byte message prefix. A client that lets through 65535 bytes
    // of DATA has therefore taken 65530 bytes of body.
    const std::uint64_t sent = dataSent_;
    return sent > 5 ? sent - 5 : 0;
  }
  // Whether the client has cancelled the call (RST_STREAM) or left the connection.
  [[nodiscard]] bool refused() const { return refused_; }

private:
  enum : std::uint8_t {
    kData = 0,
    kHeaders = 1,
    kRstStream = 3,
    kSettings = 4,
    kPing = 6,
    kGoAway = 7,
    kWindowUpdate = 8
  };
  enum : std::uint8_t { kAck = 1, kEndHeaders = 4 };

  struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::vector<unsigned char> payload;
  };

  // Each byte is widened before its shift, so a first byte of 0x80 or more does not land in the
  // sign bit of an int.
  static std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
  }

  void acceptLoop() {
    while (!stop_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        return;
      }
      // The descriptor is published before stop_ is read again, while the destructor sets stop_
      // before it reads the descriptor. Whichever runs first, either this thread skips serve() or
      // the destructor shuts the connection down.
      connection_ = fd;
      if (!stop_) {
        serve(fd);
      }
      connection_ = -1;
      ::close(fd);
    }
  }

  // SSL_read may return fewer bytes than asked for, so this loops until n bytes have arrived.
  // False means that the connection ended or failed first, possibly with part of the buffer
  // filled.
  static bool readAll(SSL* ssl, unsigned char* out, std::size_t n) {
    while (n > 0) {
      const int got = SSL_read(ssl, out, static_cast<int>(n));
      if (got <= 0) {
        return false;
      }
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  static bool readFrame(SSL* ssl, Frame& f) {
    unsigned char head[9];
    if (!readAll(ssl, head, sizeof head)) {
      return false;
    }
    // The length is 24 bits, big endian, and excludes the nine header bytes: 00 40 00 is a payload
    // of 16384.
    const std::size_t len = (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
    f.type = head[3];
    f.flags = head[4];
    // The top bit of the stream field is reserved and not part of the id.
    f.stream = be32(head + 5) & 0x7fffffffU;
    f.payload.resize(len);
    return len == 0 || readAll(ssl, f.payload.data(), len);
  }

  // Header and payload go out in a single SSL_write. A null payload is fine when len is 0, as the
  // inserted range is then empty.
  static bool writeFrame(SSL* ssl, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         const unsigned char* payload, std::size_t len) {
    std::vector<unsigned char> out{static_cast<unsigned char>(len >> 16),
                                   static_cast<unsigned char>(len >> 8),
                                   static_cast<unsigned char>(len),
                                   type,
                                   flags,
                                   static_cast<unsigned char>(stream >> 24),
                                   static_cast<unsigned char>(stream >> 16),
                                   static_cast<unsigned char>(stream >> 8),
                                   static_cast<unsigned char>(stream)};
    out.insert(out.end(), payload, payload + len);
    return SSL_write(ssl, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
  }

  // Returning ends the connection: the SSL object is freed here, but the descriptor stays open for
  // acceptLoop() to close.
  void serve(int fd) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    std::array<unsigned char, 24> preface{};
    if (SSL_accept(ssl.get()) != 1 || !readAll(ssl.get(), preface.data(), preface.size()) ||
        !writeFrame(ssl.get(), kSettings, 0, 0, nullptr, 0)) {
      return;
    }
    // Both windows start at HTTP/2's default of 65535. They are signed because a smaller initial
    // window announced later can push a stream's window below zero.
    std::int64_t connectionWindow = 65535;
    std::int64_t initialWindow = 65535;
    std::map<std::uint32_t, std::int64_t> windows;
    std::uint32_t replying = 0;
    std::uint64_t left = 0; // of the reply's DATA: the prefix, then the body
    bool prefixSent = false;
    // 16384 is the largest frame payload a peer must accept by default, so it caps each DATA
    // frame.
    const std::vector<unsigned char> zeros(16384, 0);
    Frame f;
    while (!stop_) {
      // Sends until the body or a window runs out. With both windows at 65535 and a larger body,
      // that is three frames of 16384 and one of 16383, then a wait in readFrame.
      while (replying != 0 && left > 0 && connectionWindow > 0 && windows[replying] > 0) {
        std::size_t n = std::min<std::uint64_t>({left, zeros.size(),
                                                 static_cast<std::uint64_t>(connectionWindow),
                                                 static_cast<std::uint64_t>(windows[replying])});
        std::vector<unsigned char> chunk(zeros.begin(), zeros.begin() + static_cast<long>(n));
        if (!prefixSent) {
          // The prefix must fit in the first frame whole. With less window than that, nothing is
          // sent until the client grants more.
          if (n < 5) {
            break;
          }
          // Byte 0 stays zero, which marks the message as uncompressed. The four length bytes
          // carry announced_, whatever bodyBytes_ is.
          chunk[1] = static_cast<unsigned char>(announced_ >> 24);
          chunk[2] = static_cast<unsigned char>(announced_ >> 16);
          chunk[3] = static_cast<unsigned char>(announced_ >> 8);
          chunk[4] = static_cast<unsigned char>(announced_);
          prefixSent = true;
        }
        // No frame sets END_STREAM, so once left reaches 0 the call stays open and the loop just
        // answers the client's frames.
        if (!writeFrame(ssl.get(), kData, 0, replying, chunk.data(), n)) {
          refused_ = true;
          return;
        }
        left -= n;
        connectionWindow -= static_cast<std::int64_t>(n);
        windows[replying] -= static_cast<std::int64_t>(n);
        dataSent_ += n;
      }
      if (!readFrame(ssl.get(), f)) {
        refused_ = true;
        return;
      }
      switch (f.type) {
      case kSettings:
        if ((f.flags & kAck) == 0) {
          for (std::size_t i = 0; i + 6 <= f.payload.size(); i += 6) {
            if (((f.payload[i] << 8) | f.payload[i + 1]) == 4) { // initial window size
              const std::int64_t now = be32(&f.payload[i + 2]);
              // A new initial window moves open streams by the difference, keeping what they have
              // spent: a stream at 0 after 65535 bytes gets 34465 when the setting becomes 100000.
              // The connection window is not affected by this setting.
              for (auto& [id, window] : windows) {
                window += now - initialWindow;
              }
              initialWindow = now;
            }
          }
          writeFrame(ssl.get(), kSettings, kAck, 0, nullptr, 0);
        }
        break;
      case kPing:
        // An acknowledgement must repeat the PING's payload. Acknowledgements from the client get
        // no answer, or the two sides would reply to each other forever.
        if ((f.flags & kAck) == 0) {
          writeFrame(ssl.get(), kPing, kAck, 0, f.payload.data(), f.payload.size());
        }
        break;
      case kWindowUpdate:
        // Stream 0 stands for the whole connection. Sending resumes once both windows are
        // positive, so credit for just one of them may not be enough.
        if (f.payload.size() == 4) {
          (f.stream == 0 ? connectionWindow : windows[f.stream]) += be32(f.payload.data());
        }
        break;
      case kHeaders:
        // The first complete header block starts the reply, without its contents or the request
        // body being read. Later calls on the same connection get no answer.
        if (replying == 0 && (f.flags & kEndHeaders) != 0) {
          // :status 200 (static index 8), content-type (static name 31) application/grpc.
          static const std::string block = std::string("\x88\x0f\x10\x10", 4) + "application/grpc";
          windows[f.stream] += initialWindow;
          replying = f.stream;
          left = 5 + bodyBytes_;
          writeFrame(ssl.get(), kHeaders, kEndHeaders, replying,
                     reinterpret_cast<const unsigned char*>(block.data()), block.size());
        }
        break;
      case kRstStream:
      case kGoAway:
        // GOAWAY concerns the whole connection, whereas a reset counts only for the stream being
        // answered.
        if (f.type == kGoAway || f.stream == replying) {
          refused_ = true;
          return;
        }
        break;
      default:
        break;
      }
    }
  }

  std::uint32_t announced_;
  std::uint64_t bodyBytes_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  int listener_ = -1;
  int port_ = 0;
  // -1 while no connection is being served.
  std::atomic<int> connection_{-1};
  std::atomic<bool> stop_{false};
  // Neither this count nor refused_ is reset between connections, so a client that reconnects adds
  // to the earlier results.
  std::atomic<std::uint64_t> dataSent_{0};
  std::atomic<bool> refused_{false};
  std::thread thread_;
};

} // namespace client::core::test
