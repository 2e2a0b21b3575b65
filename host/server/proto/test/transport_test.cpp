// The transport: our own listener, connections that never send, and clients that ping often.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <grpcpp/client_context.h>

#include "server/proto/test/fixture.h"
#include "test_support/eventually.h"

namespace server::proto::test {
namespace {

namespace pr = varo::pairing::v1;
using test_support::eventually;

TEST(GrpcListener, BindsAFreePortAndRefusesABusyOneOrABadAddress) {
  auto first = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_GT(first->port(), 0);

  auto busy = Listener::bind("127.0.0.1", first->port());
  ASSERT_FALSE(busy);
  ASSERT_EQ(busy.error().kind(), ServerError::Kind::Io);
  EXPECT_EQ(std::get<ServerError::Io>(busy.error().value()).error,
            std::error_code(EADDRINUSE, std::system_category()));

  auto bad = Listener::bind("not an address", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ServerError::Kind::InvalidAddress);

  auto v6 = Listener::bind("::1", 0);
  if (v6) { // loopback IPv6 may be off on the test machine
    EXPECT_GT(v6->port(), 0);
  }
}

int connect_raw(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the peer has closed the connection.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) {
    return false;
  }
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

class GrpcQuietConnections : public GrpcLayerTest {
protected:
  void SetUp() override {
    start(std::chrono::milliseconds(10'000), std::chrono::milliseconds(300));
  }
};

TEST_F(GrpcQuietConnections, ConnectionsThatNeverSendAreClosedAndHoldUpNobody) {
  std::vector<int> quiet;
  for (int i = 0; i < 8; ++i) {
    const int fd = connect_raw(grpc_->port());
    ASSERT_GE(fd, 0);
    quiet.push_back(fd);
  }
  // Others are served meanwhile.
  auto reply = raw_call(channel(), "/varo.registry.v1.RegistryService/List", {""}, bearer());
  EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
  for (int fd : quiet) {
    EXPECT_TRUE(eventually([&] { return closed_by_peer(fd); })) << "connection left open";
    ::close(fd);
  }
}

class GrpcKeepalive : public GrpcLayerTest {
protected:
  void SetUp() override {
    // The production values scaled down: the client pings twice as often as the server's
    // threshold, as the real client's 20 s pings are against 10 s.
    start(std::chrono::milliseconds(50));
  }
};

TEST_F(GrpcKeepalive, FrequentClientPingsDoNotCutAnOpenStream) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 100);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto pinging = channel(args);
  auto stub = pr::DeviceService::NewStub(pinging);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", bearer());
  auto watch = stub->WatchDevices(&ctx, {});
  pr::ListDevicesResponse list;
  ASSERT_TRUE(watch->Read(&list));
  // Let a dozen pings go by on an idle stream; a server that counted them as abuse would have
  // sent GOAWAY and failed the stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // A new device call changes presence, which the open stream must still deliver.
  const std::string second = pair("second device");
  auto other =
      raw_call(channel(), "/varo.pairing.v1.DeviceService/ListDevices", {""}, "Bearer " + second);
  ASSERT_TRUE(other.status.ok());
  ASSERT_TRUE(watch->Read(&list)) << "the stream was cut";
  ctx.TryCancel();
  while (watch->Read(&list)) {
  }
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

} // namespace
} // namespace server::proto::test
