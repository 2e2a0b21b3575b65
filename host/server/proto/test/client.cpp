#include "server/proto/test/client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <curl/curl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>
#include <openssl/ssl.h>

#include "server/security/fingerprint.h"
#include "test_support/raw_socket.h"

namespace server::proto::test {

namespace {

class PinVerifier : public grpc::experimental::ExternalCertificateVerifier {
public:
  explicit PinVerifier(std::string pin) : pin_(std::move(pin)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    const auto cert = request->peer_cert();
    auto fp = server::security::certificate_fingerprint(std::string_view(cert.data(), cert.size()));
    *sync_status = fp && *fp == pin_ ? grpc::Status::OK
                                     : grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                                    "certificate pin mismatch");
    return true;
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

private:
  std::string pin_;
};

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  (void)buffer.Dump(&slices);
  for (const auto& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

} // namespace

std::shared_ptr<grpc::Channel> pinned_channel(int port, const std::string& pin,
                                              const std::string& any_root_pem,
                                              grpc::ChannelArguments args) {
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<PinVerifier>(pin));
  options.set_certificate_provider(
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(any_root_pem));
  options.watch_root_certs();
  args.SetSslTargetNameOverride("varo.local");
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::experimental::TlsCredentials(options), args);
}

RawReply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                  const std::vector<std::string>& messages,
                  const std::optional<std::string>& authorization) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  if (authorization) {
    ctx.AddMetadata("authorization", *authorization);
  }
  const grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(), method, &ctx));
  for (const auto& m : messages) {
    grpc::Slice slice(m);
    grpc::ByteBuffer buffer(&slice, 1);
    if (!stream->Write(buffer)) {
      break;
    }
  }
  stream->WritesDone();
  RawReply reply;
  grpc::ByteBuffer in;
  while (stream->Read(&in)) {
    reply.messages.push_back(flatten(in));
  }
  reply.status = stream->Finish();
  return reply;
}

std::string message_of_size(std::size_t size) {
  // tag of field 1000, wire type 2, takes two bytes
  const std::string tag = varint((1000 << 3) | 2);
  for (std::size_t len_bytes = 1; len_bytes <= 5; ++len_bytes) {
    if (size < tag.size() + len_bytes) {
      break;
    }
    const std::size_t payload = size - tag.size() - len_bytes;
    const std::string len = varint(payload);
    if (len.size() == len_bytes) {
      return tag + len + std::string(payload, 'x');
    }
  }
  return std::string(size, '\0'); // not reachable for the sizes the tests use
}

std::string frame_header(std::uint32_t declared_length, unsigned char flag) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  out[1] = static_cast<char>((declared_length >> 24) & 0xFF);
  out[2] = static_cast<char>((declared_length >> 16) & 0xFF);
  out[3] = static_cast<char>((declared_length >> 8) & 0xFF);
  out[4] = static_cast<char>(declared_length & 0xFF);
  return out;
}

std::string frame(std::string_view bytes, unsigned char flag) {
  return frame_header(static_cast<std::uint32_t>(bytes.size()), flag) + std::string(bytes);
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) {
      return v;
    }
  }
  return std::nullopt;
}

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  if (auto colon = line.find(':'); colon != std::string::npos && !line.starts_with("HTTP/")) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.erase(0, 1);
    }
    reply->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<HttpReply*>(user)->body.append(data, size * n);
  return size * n;
}

} // namespace

HttpReply http2(int port, const HttpRequest& request) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + request.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // Loopback only, to a server the test started itself.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/grpc");
  headers = curl_slist_append(headers, "te: trailers");
  for (const auto& h : request.headers) {
    headers = curl_slist_append(headers, h.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (auto rc = curl_easy_perform(curl); rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.http_status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

namespace {

std::string frame_bytes(unsigned char type, unsigned char flags, std::uint32_t stream,
                        std::string_view payload) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) {
    out.push_back(static_cast<char>(stream >> shift));
  }
  out.append(payload);
  return out;
}

// A header field as a literal without indexing, the name given by its static table index
// (`name_index` > 0) or spelled out; every length here fits the 7-bit prefix.
std::string literal(int name_index, std::string_view name, std::string_view value) {
  std::string out;
  out.push_back(static_cast<char>(name_index));
  if (name_index == 0) {
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
  }
  out.push_back(static_cast<char>(value.size()));
  out.append(value);
  return out;
}

} // namespace

RawHttp2::RawHttp2(int port) {
  fd_ = test_support::connect_loopback(port);
  timeval patience{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  auto* ctx = SSL_CTX_new(TLS_client_method());
  ctx_ = ctx;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  static const unsigned char kH2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kH2, sizeof(kH2));
  auto* ssl = SSL_new(ctx);
  ssl_ = ssl;
  SSL_set_tlsext_host_name(ssl, "varo.local");
  SSL_set_fd(ssl, fd_);
  if (fd_ < 0 || SSL_connect(ssl) != 1) {
    ended_ = true;
    return;
  }
  (void)write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame_bytes(4, 0, 0, {}));
}

RawHttp2::~RawHttp2() {
  SSL_free(static_cast<SSL*>(ssl_));
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool RawHttp2::write(const std::string& bytes) {
  if (ended_) {
    return false;
  }
  if (SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size())) <= 0) {
    ended_ = true;
  }
  return !ended_;
}

bool RawHttp2::open_and_reset(const std::string& path, int count) {
  // :method POST, :scheme https (static table entries 3 and 7), then the rest as literals.
  std::string block = "\x83\x87";
  block += literal(4, {}, path);
  block += literal(1, {}, "varo.local");
  block += literal(0, "content-type", "application/grpc");
  block += literal(0, "te", "trailers");
  const std::string cancel("\0\0\0\x08", 4);
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes += frame_bytes(1, 0x4, next_stream_, block); // END_HEADERS
    bytes += frame_bytes(3, 0, next_stream_, cancel);
    next_stream_ += 2;
  }
  return write(bytes);
}

bool RawHttp2::read_until(const std::function<bool(unsigned char, unsigned char)>& done) {
  auto* ssl = static_cast<SSL*>(ssl_);
  const auto read_exactly = [&](char* into, int size) {
    for (int got = 0; got < size;) {
      errno = 0;
      const int n = SSL_read(ssl, into + got, size - got);
      if (n <= 0) {
        timed_out_ = errno == EAGAIN || errno == EWOULDBLOCK;
        return false;
      }
      got += n;
    }
    return true;
  };
  while (!ended_) {
    unsigned char header[9];
    if (!read_exactly(reinterpret_cast<char*>(header), 9)) {
      ended_ = true;
      return false;
    }
    const int length = (header[0] << 16) | (header[1] << 8) | header[2];
    std::string payload(static_cast<std::size_t>(length), '\0');
    if (length > 0 && !read_exactly(payload.data(), length)) {
      ended_ = true;
      return false;
    }
    const unsigned char type = header[3];
    const unsigned char flags = header[4];
    if (type == 4 && (flags & 1) == 0) {
      (void)write(frame_bytes(4, 1, 0, {})); // SETTINGS ACK
    }
    if (done(type, flags)) {
      return true;
    }
  }
  return false;
}

bool RawHttp2::answers_ping() {
  if (!write(frame_bytes(6, 0, 0, std::string(8, 'p')))) {
    return false;
  }
  return read_until([](unsigned char type, unsigned char flags) { return type == 6 && flags & 1; });
}

bool RawHttp2::closed_by_server() {
  // A GOAWAY, or the end of the stream, which read_until reports as false with `ended_` set.
  const bool goaway = read_until([](unsigned char type, unsigned char) { return type == 7; });
  if (goaway) {
    return true;
  }
  return ended_ && !timed_out_;
}

} // namespace server::proto::test
