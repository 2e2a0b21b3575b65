#include "server/proto/test/client.h"

#include <algorithm>
#include <cctype>

#include <curl/curl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "server/security/fingerprint.h"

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

} // namespace server::proto::test
