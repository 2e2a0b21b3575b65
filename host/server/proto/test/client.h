// Clients for the frame's tests: a grpc++ channel pinned to the server's certificate, a call of
// any path with raw message bytes, and a plain HTTP/2 request over TLS for what grpc++ clients
// never send (bad frames, compressed flags, a GET).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

namespace server::proto::test {

std::shared_ptr<grpc::Channel> pinned_channel(int port, const std::string& pin,
                                              const std::string& any_root_pem,
                                              grpc::ChannelArguments args = {});

struct RawReply {
  grpc::Status status;
  std::vector<std::string> messages;
};

// Sends `messages` as the request on `path` (with "authorization" when given), half-closes, and
// reads every reply message.
RawReply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                  const std::vector<std::string>& messages,
                  const std::optional<std::string>& authorization);

// A message of exactly `size` bytes that decodes as any message type: one unknown
// length-delimited field.
std::string message_of_size(std::size_t size);

// One gRPC message frame: flag, big-endian length, bytes.
std::string frame(std::string_view bytes, unsigned char flag = 0);
std::string frame_header(std::uint32_t declared_length, unsigned char flag = 0);

struct HttpReply {
  long http_status = 0;
  // Every header and trailer in the order received, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error; // the transfer's failure, if any

  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "POST";
  std::string path;
  std::string body;
  std::vector<std::string> headers; // "name: value"
};

HttpReply http2(int port, const HttpRequest& request);

// A raw HTTP/2 connection over TLS (no certificate check), for what no grpc client does: streams
// opened and reset at once. Every wait gives up after 20 s.
class RawHttp2 {
public:
  explicit RawHttp2(int port);
  ~RawHttp2();
  RawHttp2(const RawHttp2&) = delete;
  RawHttp2& operator=(const RawHttp2&) = delete;

  // Opens `count` gRPC requests on `path` without a device token, resetting each at once (HEADERS,
  // then RST_STREAM); false once the connection refuses the writes.
  bool open_and_reset(const std::string& path, int count);
  // True once a PING was answered: the connection is still served.
  bool answers_ping();
  // True once the server closed the connection (GOAWAY or end of stream).
  bool closed_by_server();

private:
  bool write(const std::string& bytes);
  // Reads frames, answering the server's settings, until `done` holds for one (true), or the
  // connection ends or the wait runs out (false).
  bool read_until(const std::function<bool(unsigned char type, unsigned char flags)>& done);

  int fd_ = -1;
  void* ctx_ = nullptr; // SSL_CTX
  void* ssl_ = nullptr; // SSL
  std::uint32_t next_stream_ = 1;
  bool ended_ = false;
  bool timed_out_ = false;
};

} // namespace server::proto::test
