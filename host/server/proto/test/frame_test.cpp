// The frame's request handling over the wire: size limits per service, strict decoding, the
// request body's shape, and what plain HTTP/2 requests with bad frames get.
#include <fmt/format.h>

#include "server/pairing/routes.h"
#include "server/proto/test/fixture.h"
#include "varo/registry/v1/registry.grpc.pb.h"

namespace server::proto::test {
namespace {

using GrpcFrame = GrpcLayerTest;

constexpr std::size_t k4MiB = 4'194'304;
constexpr std::size_t k64MiB = 67'108'864;

TEST_F(GrpcFrame, EachServiceTakesRequestsUpToItsLimit) {
  struct Case {
    const char* path;
    std::size_t size;
    grpc::StatusCode code;
    std::size_t limit = k4MiB;
  };
  constexpr std::size_t kPair = server::pairing::kPairDecodeLimit;
  const Case cases[] = {
      {"/varo.registry.v1.RegistryService/List", k4MiB, grpc::StatusCode::OK},
      {"/varo.registry.v1.RegistryService/List", k4MiB + 1, grpc::StatusCode::OUT_OF_RANGE},
      {"/varo.workspace.v1.WorkspaceService/ListWorkspaces", k4MiB + 1,
       grpc::StatusCode::OUT_OF_RANGE},
      {"/varo.pairing.v1.DeviceService/ListDevices", k4MiB + 1, grpc::StatusCode::OUT_OF_RANGE},
      // A pairing request is a few hundred bytes.
      {"/varo.pairing.v1.PairingService/Pair", kPair, grpc::StatusCode::INVALID_ARGUMENT, kPair},
      {"/varo.pairing.v1.PairingService/Pair", kPair + 1, grpc::StatusCode::OUT_OF_RANGE, kPair},
      {"/varo.pairing.v1.PairingService/Pair", k4MiB + 1, grpc::StatusCode::OUT_OF_RANGE, kPair},
      {"/varo.session.v1.SessionService/ListSessions", 5 * 1024 * 1024, grpc::StatusCode::OK},
      {"/varo.session.v1.SessionService/ListSessions", k64MiB, grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    auto reply = raw_call(channel_, c.path, {message_of_size(c.size)},
                          std::string_view(c.path).starts_with("/varo.pairing.v1.Pairing")
                              ? std::nullopt
                              : std::optional(bearer()));
    EXPECT_EQ(reply.status.error_code(), c.code)
        << c.path << " " << c.size << ": " << reply.status.error_message();
    if (c.code == grpc::StatusCode::OUT_OF_RANGE) {
      EXPECT_EQ(reply.status.error_message(),
                fmt::format("Error, decoded message length too large: found {} bytes, the limit "
                            "is: {} bytes",
                            c.size, c.limit));
    }
  }
  EXPECT_EQ(registry_->calls().size(), 1U);
  EXPECT_EQ(session_->calls().size(), 2U);
}

TEST_F(GrpcFrame, SessionRequestOverItsLimitIsRefused) {
  auto reply = raw_call(channel_, "/varo.session.v1.SessionService/ListSessions",
                        {message_of_size(k64MiB + 1)}, bearer());
  EXPECT_FALSE(reply.status.ok());
  EXPECT_NE(reply.status.error_message().find("67108864"), std::string::npos)
      << reply.status.error_code() << " " << reply.status.error_message();
  EXPECT_TRUE(session_->calls().empty());
}

TEST_F(GrpcFrame, RequestBodiesThatAreNotOneGoodMessage) {
  const std::string path = "/varo.session.v1.SessionService/DeleteSession";
  varo::session::v1::DeleteSessionRequest good;
  good.set_session_id("s1");
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    grpc::StatusCode code;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"no message", {}, grpc::StatusCode::INTERNAL, "Missing request message."},
      {"wrong wire type",
       {std::string("\x08\x01", 2)},
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: "},
      {"truncated",
       {std::string("\x0a\x05"
                    "ab",
                    4)},
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: "},
      {"not UTF-8",
       {std::string("\x0a\x02\xff\xfe", 4)},
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: "},
      {"bad second message",
       {good.SerializeAsString(), std::string("\x08\x01", 2)},
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: "},
      {"two good messages",
       {good.SerializeAsString(), good.SerializeAsString()},
       grpc::StatusCode::OK,
       ""},
  };
  for (const auto& c : cases) {
    auto reply = raw_call(channel_, path, c.messages, bearer());
    EXPECT_EQ(reply.status.error_code(), c.code) << c.name << ": " << reply.status.error_message();
    EXPECT_TRUE(reply.status.error_message().starts_with(c.message_prefix))
        << c.name << ": " << reply.status.error_message();
  }
  // Only the request of two good messages was answered, once.
  EXPECT_EQ(session_->calls(), std::vector<std::string>{"delete_session"});
}

// What grpc++ clients never send, as plain HTTP/2 over TLS.
TEST_F(GrpcFrame, PlainHttp2RequestsWithBadFrames) {
  const std::string path = "/varo.registry.v1.RegistryService/List";
  const std::string auth = "authorization: " + bearer();
  struct Case {
    const char* name;
    HttpRequest request;
    std::string status; // grpc-status
  };
  const Case cases[] = {
      {"body ends inside the length",
       {.path = path, .body = std::string("\0\0\0", 3), .headers = {auth}},
       "13"},
      {"body ends inside the message",
       {.path = path, .body = frame_header(10) + "abc", .headers = {auth}},
       "13"},
      {"huge length prefix",
       {.path = path, .body = frame_header(0xFFFFFFFFU) + "abc", .headers = {auth}},
       "13"},
      {"query after the path", {.path = path + "?x=1", .body = frame(""), .headers = {auth}}, "0"},
  };
  for (const auto& c : cases) {
    auto reply = http2(grpc_->port(), c.request);
    ASSERT_TRUE(reply.error.empty()) << c.name << ": " << reply.error;
    EXPECT_EQ(reply.http_status, 200) << c.name;
    EXPECT_EQ(reply.header("grpc-status"), c.status)
        << c.name << ": " << reply.header("grpc-message").value_or("");
    if (c.status != "0") {
      EXPECT_TRUE(reply.body.empty()) << c.name;
    }
    EXPECT_FALSE(reply.header("grpc-encoding")) << c.name;
  }
  EXPECT_EQ(registry_->calls().size(), 1U); // only the call with a query
}

TEST_F(GrpcFrame, CompressedRequestsAreRefused) {
  auto stub = varo::registry::v1::RegistryService::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", bearer());
  ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  varo::registry::v1::ListResponse reply;
  auto status = stub->List(&ctx, {}, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
  EXPECT_TRUE(registry_->calls().empty());
}

TEST_F(GrpcFrame, RepliesAreNeverCompressed) {
  auto reply = http2(grpc_->port(),
                     {.path = "/varo.registry.v1.RegistryService/List",
                      .body = frame(""),
                      .headers = {"authorization: " + bearer(), "grpc-accept-encoding: gzip"}});
  ASSERT_TRUE(reply.error.empty()) << reply.error;
  EXPECT_EQ(reply.header("grpc-status"), "0");
  EXPECT_FALSE(reply.header("grpc-encoding"));
  ASSERT_GE(reply.body.size(), 5U);
  EXPECT_EQ(reply.body[0], '\0');
}

} // namespace
} // namespace server::proto::test
