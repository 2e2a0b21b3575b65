// The transport: our own listener, connections that never send, strangers whose requests stay
// open, and clients that ping often.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "server/pairing/routes.h"
#include "server/proto/frame.h"
#include "server/proto/test/fixture.h"
#include "test_support/eventually.h"
#include "test_support/raw_socket.h"

// Connections that never send are still hand-shaking when a test's server stops; OpenSSL's
// objects of those hand-shakes are then reported as leaked at exit, with stacks that end inside
// libcrypto. Our own use of libcrypto is checked by the security module's tests.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}

namespace server::proto::test {
namespace {

namespace pr = varo::pairing::v1;
using test_support::closed_by_peer;
using test_support::connect_loopback;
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

class GrpcQuietConnections : public GrpcLayerTest {
protected:
  void SetUp() override {
    // Long enough for the fixture's own TLS handshake (its pairing) on a loaded machine.
    start(std::chrono::milliseconds(10'000), std::chrono::milliseconds(1'500));
  }
};

TEST_F(GrpcQuietConnections, ConnectionsThatNeverSendAreClosedAndHoldUpNobody) {
  std::vector<int> quiet;
  for (int i = 0; i < 8; ++i) {
    const int fd = connect_loopback(grpc_->port());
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

// The server's end of every open connection on `port` (the listening socket not counted): the
// server runs in this process, so its descriptors are ours to see.
int server_side_connections(int port, int listener_fd) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  while (auto* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == ::dirfd(dir) || fd == listener_fd) {
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.ss_family != AF_INET ||
        ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    ++count;
  }
  ::closedir(dir);
  return count;
}

int listening_fd(int port) {
  // The listener is the one socket on the port without a peer.
  DIR* dir = ::opendir("/proc/self/fd");
  int found = -1;
  while (auto* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (entry->d_name[0] != '.' && fd != ::dirfd(dir) &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.ss_family == AF_INET &&
        ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == port &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      found = fd;
    }
  }
  ::closedir(dir);
  return found;
}

constexpr std::size_t kSmallCap = 32;

class GrpcConnectionLimits : public GrpcLayerTest {
protected:
  void SetUp() override {
    idle_timeout_ = std::chrono::milliseconds(1500);
    // A deadline longer than the flood takes, so that only the cap bounds it.
    start(std::chrono::milliseconds(10'000), std::chrono::milliseconds(60'000), kSmallCap);
  }
};

TEST_F(GrpcConnectionLimits, HalfOpenConnectionsAreCappedAndPairedClientsAreStillServed) {
  // A paired client holds a stream open from before.
  auto stub = pr::DeviceService::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", bearer());
  auto watch = stub->WatchDevices(&ctx, {});
  pr::ListDevicesResponse list;
  ASSERT_TRUE(watch->Read(&list));

  const int listener = listening_fd(grpc_->port());
  ASSERT_GE(listener, 0);
  std::vector<int> flood;
  for (int i = 0; i < 2000; ++i) {
    const int fd = connect_loopback(grpc_->port());
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
  }
  // Every flood connection is still open on our side, yet the server holds no more than the cap.
  EXPECT_TRUE(eventually([&] {
    return server_side_connections(grpc_->port(), listener) <= static_cast<int>(kSmallCap);
  })) << server_side_connections(grpc_->port(), listener)
      << " connections open";

  // A paired client on a new connection is served, and the old stream still delivers.
  const std::string second = pair("second device");
  auto reply =
      raw_call(channel(), "/varo.pairing.v1.DeviceService/ListDevices", {""}, "Bearer " + second);
  EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
  ASSERT_TRUE(watch->Read(&list)) << "the paired client's stream was cut";

  for (int fd : flood) {
    ::close(fd);
  }
  ctx.TryCancel();
  while (watch->Read(&list)) {
  }
}

class GrpcHandshakeDeadline : public GrpcLayerTest {
protected:
  void SetUp() override {
    start(std::chrono::milliseconds(10'000), std::chrono::milliseconds(800));
  }
};

TEST_F(GrpcHandshakeDeadline, ConnectionsWithoutAnAuthenticatedCallAreClosedAtTheDeadline) {
  // Finishes TLS and the HTTP/2 preface, then makes no call.
  auto silent = channel();
  ASSERT_TRUE(
      silent->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));
  // Only a refused call: no device token.
  auto refused = channel();
  auto answer = raw_call(refused, "/varo.registry.v1.RegistryService/List", {""}, std::nullopt);
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // A paired client that made its call keeps its connection.
  auto paired = channel();
  auto stub = pr::DeviceService::NewStub(paired);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", bearer());
  auto watch = stub->WatchDevices(&ctx, {});
  pr::ListDevicesResponse list;
  ASSERT_TRUE(watch->Read(&list));

  EXPECT_TRUE(eventually([&] { return silent->GetState(false) != GRPC_CHANNEL_READY; }));
  EXPECT_TRUE(eventually([&] { return refused->GetState(false) != GRPC_CHANNEL_READY; }));
  EXPECT_EQ(paired->GetState(false), GRPC_CHANNEL_READY);
  // A second device comes online; the open stream must still deliver that.
  auto pairing = pr::PairingService::NewStub(paired);
  pr::PairRequest request;
  request.set_pairing_token(server::security::test::stored_pairing(dir_.path())->token);
  pr::PairResponse second;
  grpc::ClientContext pair_ctx;
  ASSERT_TRUE(pairing->Pair(&pair_ctx, request, &second).ok());
  auto other = raw_call(paired, "/varo.pairing.v1.DeviceService/ListDevices", {""},
                        "Bearer " + second.device_token());
  ASSERT_TRUE(other.status.ok());
  ASSERT_TRUE(watch->Read(&list)) << "the paired client's stream was cut";
  ctx.TryCancel();
  while (watch->Read(&list)) {
  }
}

TEST_F(GrpcConnectionLimits, APairedConnectionWithoutCallsIsClosedWhenIdle) {
  auto idle = channel();
  auto reply = raw_call(idle, "/varo.registry.v1.RegistryService/List", {""}, bearer());
  ASSERT_TRUE(reply.status.ok());
  EXPECT_EQ(idle->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(eventually([&] { return idle->GetState(false) != GRPC_CHANNEL_READY; }));
}

using Stream = grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

// A call whose request stays open: it has sent one message and not half-closed.
struct OpenRequest {
  grpc::ClientContext ctx;
  std::unique_ptr<Stream> stream;

  OpenRequest(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
              const std::optional<std::string>& authorization = std::nullopt) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    if (authorization) {
      ctx.AddMetadata("authorization", *authorization);
    }
    const grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
    stream.reset(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            channel.get(), method, &ctx));
    grpc::Slice slice(std::string{});
    grpc::ByteBuffer buffer(&slice, 1);
    (void)stream->Write(buffer);
  }

  grpc::Status finish() {
    stream->WritesDone();
    grpc::ByteBuffer in;
    while (stream->Read(&in)) {
    }
    return stream->Finish();
  }

  // The server's end of the call, without half-closing first.
  grpc::Status ended() {
    grpc::ByteBuffer in;
    while (stream->Read(&in)) {
    }
    return stream->Finish();
  }
};

// Every connection from one place shares one share: the port does not count, an IPv6 address
// counts as its /64 network, and an IPv4 address in IPv6 form as the IPv4 address.
TEST(PeerAddress, NamesWhereAConnectionComesFrom) {
  const std::pair<const char*, const char*> cases[] = {
      {"ipv4:127.0.0.1:5555", "127.0.0.1"},
      {"ipv4:127.0.0.1:6666", "127.0.0.1"},
      {"ipv4:192.168.1.20:5555", "192.168.1.20"},
      {"ipv6:[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:5555", "2001:db8:1:2::/64"},
      {"ipv6:[2001:db8:1:2::1]:6666", "2001:db8:1:2::/64"},
      {"ipv6:[2001:db8:1:3::1]:5555", "2001:db8:1:3::/64"},
      {"ipv6:[::ffff:10.0.0.7]:5555", "10.0.0.7"},
      {"ipv6:[fe80::1%25eth0]:5555", "fe80::/64"},
      {"unix:/tmp/socket", "unix:/tmp/socket"},
  };
  for (const auto& [peer, address] : cases) {
    EXPECT_EQ(peer_address(peer), address) << peer;
  }
}

// Pairing requests that may be on their way in at once from one peer address.
constexpr std::size_t kRequestsPerAddress =
    kUnauthenticatedRequestBytesPerAddress / server::pairing::kPairDecodeLimit;
const std::string kPair = "/varo.pairing.v1.PairingService/Pair";

// Pairing calls from strangers that have sent their message but not ended their request, as many
// as there are decode slots, leave every decode slot free: others still pair, and a paired device
// is served.
TEST_F(GrpcLayerTest, OpenRequestsWithoutADeviceTokenHoldUpNobody) {
  std::vector<std::unique_ptr<OpenRequest>> open;
  while (open.size() < kUnauthenticatedDecodes) {
    auto connection = own_connection();
    for (std::size_t i = 0; i < kUnauthenticatedDecodesPerAddress; ++i) {
      open.push_back(std::make_unique<OpenRequest>(connection, kPair));
    }
  }
  auto other = own_connection();
  for (int i = 0; i < 30; ++i) {
    // An empty token: served (and refused as invalid), not turned away.
    EXPECT_EQ(raw_call(other, kPair, {""}, std::nullopt).status.error_code(),
              grpc::StatusCode::INVALID_ARGUMENT)
        << "attempt " << i;
  }
  auto listed = raw_call(channel(), "/varo.pairing.v1.DeviceService/ListDevices", {""}, bearer());
  EXPECT_TRUE(listed.status.ok()) << listed.status.error_message();
  for (auto& request : open) {
    EXPECT_EQ(request->finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
}

// `count` pairing requests that stay open, spread over the given connections.
class StrangerRequests {
public:
  StrangerRequests(std::vector<std::shared_ptr<grpc::Channel>> connections, std::size_t count)
      : connections_(std::move(connections)) {
    for (std::size_t i = 0; i < count; ++i) {
      open_.push_back(std::make_unique<OpenRequest>(connections_[i % connections_.size()], kPair));
    }
  }
  const std::vector<std::shared_ptr<grpc::Channel>>& connections() const { return connections_; }
  std::vector<std::unique_ptr<OpenRequest>>& open() { return open_; }

private:
  std::vector<std::shared_ptr<grpc::Channel>> connections_;
  std::vector<std::unique_ptr<OpenRequest>> open_;
};

// The request bytes strangers may have on their way in are bounded per peer address, whatever
// the number of connections they come on: a call past the share finds no room and is refused
// before its request is read, a paired device is still served, and once the open requests end
// their room is free again. The newcomer is sent once the server has read every open request:
// calls reach the frame in no set order.
// Their messages arrive together from one address, and a loaded machine can hold a decode past
// the next message's arrival, which would turn that one away for want of a decode slot: these
// tests are about the room for request bytes, so decode slots are plenty here.
class GrpcLayerRoomTest : public GrpcLayerTest {
public:
  void SetUp() override {
    decodes_ = decodes_per_address_ = 64;
    GrpcLayerTest::SetUp();
  }
};

TEST_F(GrpcLayerRoomTest, RequestsWithoutADeviceTokenHaveBoundedRoomPerAddress) {
  struct Case {
    const char* what;
    std::size_t connections; // each holding requests that stay open
    std::size_t open;        // open requests in all
    bool newcomer_alone;     // the next request on a connection of its own, or on the last
    grpc::StatusCode newcomer;
  };
  const Case cases[] = {
      {"room at the address", 2, kRequestsPerAddress - 1, false,
       grpc::StatusCode::INVALID_ARGUMENT},
      {"the address's share held", 2, kRequestsPerAddress, false,
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"the address's share held on several connections", 4, kRequestsPerAddress, true,
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"four connections with two requests each", 4, 8, true, grpc::StatusCode::INVALID_ARGUMENT},
  };
  const auto refused = unauthenticated_requests_full();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t read_before = pair_requests_read_->load();
    std::vector<std::shared_ptr<grpc::Channel>> connections;
    for (std::size_t i = 0; i < c.connections; ++i) {
      connections.push_back(own_connection());
    }
    StrangerRequests strangers(std::move(connections), c.open);
    ASSERT_TRUE(eventually([&] {
      return pair_requests_read_->load() == read_before + strangers.open().size();
    })) << pair_requests_read_->load() - read_before
        << " of " << strangers.open().size() << " requests read";
    const auto status =
        raw_call(c.newcomer_alone ? own_connection() : strangers.connections().back(), kPair, {""},
                 std::nullopt)
            .status;
    EXPECT_EQ(status.error_code(), c.newcomer) << status.error_message();
    if (c.newcomer == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      EXPECT_EQ(status.error_message(), refused.error_message());
    }
    auto listed = raw_call(channel(), "/varo.pairing.v1.DeviceService/ListDevices", {""}, bearer());
    EXPECT_TRUE(listed.status.ok()) << listed.status.error_message();
    for (auto& request : strangers.open()) {
      EXPECT_EQ(request->finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
    EXPECT_EQ(raw_call(own_connection(), kPair, {""}, std::nullopt).status.error_code(),
              grpc::StatusCode::INVALID_ARGUMENT)
        << "the room of ended requests is free again";
  }
}

// Everyone on a LAN may come from one address (an IPv6 /64): when the address's share is held,
// a newcomer takes the room of its oldest call whose request has been on its way in past the
// grace, which is ended; the others go on and are served. Within the grace the newcomer is
// refused (the table above, whose grace is long).
class GrpcLayerSlowRoomTest : public GrpcLayerRoomTest {
public:
  void SetUp() override {
    request_grace_ = std::chrono::milliseconds(50);
    GrpcLayerRoomTest::SetUp();
  }
};

TEST_F(GrpcLayerSlowRoomTest, ANewcomerTakesTheRoomOfTheOldestSlowRequestAtItsAddress) {
  const std::size_t read_before = pair_requests_read_->load();
  StrangerRequests strangers({own_connection(), own_connection()}, kRequestsPerAddress);
  ASSERT_TRUE(eventually(
      [&] { return pair_requests_read_->load() == read_before + strangers.open().size(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) {
    const auto status = raw_call(own_connection(), kPair, {""}, std::nullopt).status;
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT)
        << "newcomer " << i << ": " << status.error_message();
  }
  std::size_t taken = 0;
  for (auto& request : strangers.open()) {
    const auto status = request->finish();
    if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      EXPECT_EQ(status.error_message(), request_room_taken().error_message());
      ++taken;
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
    }
  }
  // The first newcomer's room is free again once it is served: the next ones need none taken.
  EXPECT_EQ(taken, 1U);
}

// What all addresses together may have on their way in is bounded too (here below one address's
// share, since every test connection comes from loopback).
class GrpcLayerSmallRoomTest : public GrpcLayerRoomTest {
public:
  void SetUp() override {
    request_bytes_ = 3 * server::pairing::kPairDecodeLimit;
    GrpcLayerRoomTest::SetUp();
  }
};

TEST_F(GrpcLayerSmallRoomTest, RequestsWithoutADeviceTokenHaveBoundedRoomInAll) {
  const std::size_t read_before = pair_requests_read_->load();
  StrangerRequests strangers({own_connection(), own_connection(), own_connection()}, 3);
  ASSERT_TRUE(eventually(
      [&] { return pair_requests_read_->load() == read_before + strangers.open().size(); }));
  const auto status = raw_call(own_connection(), kPair, {""}, std::nullopt).status;
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  for (auto& request : strangers.open()) {
    EXPECT_EQ(request->finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  EXPECT_EQ(raw_call(own_connection(), kPair, {""}, std::nullopt).status.error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

// Every call a connection opens without a valid device token costs the server, also one reset
// at once: past its share the connection is closed. A paired device's calls never count, and a
// new connection starts afresh.
TEST_F(GrpcLayerTest, AConnectionWithTooManyCallsWithoutADeviceTokenIsClosed) {
  struct Case {
    std::string path;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"/varo.pairing.v1.PairingService/Pair", grpc::StatusCode::INVALID_ARGUMENT},
      {"/varo.pairing.v1.DeviceService/ListDevices", grpc::StatusCode::UNAUTHENTICATED},
      {"/varo.other.v1.Other/List", grpc::StatusCode::UNIMPLEMENTED},
  };
  auto stranger = own_connection();
  for (std::size_t i = 0; i < kStrangerCallsPerConnection; ++i) {
    const auto& c = cases[i % std::size(cases)];
    ASSERT_EQ(raw_call(stranger, c.path, {""}, std::nullopt).status.error_code(), c.code)
        << c.path << ", call " << i;
  }
  // Refused, or cut with its connection when the close comes first.
  const auto refused = raw_call(stranger, cases[0].path, {""}, std::nullopt).status.error_code();
  EXPECT_TRUE(refused == grpc::StatusCode::RESOURCE_EXHAUSTED ||
              refused == grpc::StatusCode::UNAVAILABLE)
      << refused;
  EXPECT_TRUE(eventually([&] { return stranger->GetState(false) != GRPC_CHANNEL_READY; }));

  auto device = own_connection();
  for (std::size_t i = 0; i < 2 * kStrangerCallsPerConnection; ++i) {
    ASSERT_TRUE(raw_call(device, cases[1].path, {""}, bearer()).status.ok()) << "call " << i;
  }
  EXPECT_EQ(raw_call(own_connection(), cases[0].path, {""}, std::nullopt).status.error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

// Streams opened and reset at once are calls too: a connection that resets past its share is
// closed, one within it is still served.
TEST_F(GrpcLayerTest, AConnectionThatResetsTooManyStreamsIsClosed) {
  RawHttp2 flood(grpc_->port());
  ASSERT_TRUE(flood.open_and_reset(kPair, static_cast<int>(kStrangerCallsPerConnection) - 1));
  EXPECT_TRUE(flood.answers_ping());
  (void)flood.open_and_reset(kPair, 1000);
  EXPECT_TRUE(flood.closed_by_server());
}

class GrpcRequestDeadline : public GrpcLayerTest {
protected:
  GrpcRequestDeadline() { request_deadline_ = std::chrono::milliseconds(100); }
};

// A stranger that does not end its request in time is ended; a paired device's open request is
// not, and a stranger's whole request in time is served.
TEST_F(GrpcRequestDeadline, RequestsWithoutADeviceTokenMustArriveInTime) {
  OpenRequest device(channel(), "/varo.pairing.v1.DeviceService/ListDevices", bearer());
  OpenRequest stranger(channel(), kPair);
  EXPECT_EQ(stranger.ended().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(device.finish().ok());
  EXPECT_EQ(raw_call(channel(), kPair, {""}, std::nullopt).status.error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

class GrpcFreedMemory : public GrpcLayerTest {
protected:
  GrpcFreedMemory() { freed_memory_return_period_ = std::chrono::milliseconds(50); }
};

// What this process holds in memory (resident pages).
std::size_t resident_bytes() {
  std::size_t pages = 0;
  std::size_t resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Strangers that send large bodies at once, all refused for size, leave the process holding no
// more than a little above what it held before, once their calls are gone: grpc took each body off
// the wire whole, and what it freed is handed back to the system.
TEST_F(GrpcFreedMemory, LargeRequestsWithoutADeviceTokenLeaveNoMemoryHeldOnceGone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by design";
#endif
  constexpr std::size_t kCalls = 8;
  const std::string body(32 * 1024 * 1024, 'x');
  const auto before = resident_bytes();
  std::size_t peak = before;
  std::atomic<bool> sent = false;
  std::thread sampler([&] {
    while (!sent) {
      peak = std::max(peak, resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> strangers;
  for (std::size_t i = 0; i < kCalls; ++i) {
    strangers.emplace_back([&] {
      const auto status = raw_call(own_connection(), kPair, {body}, std::nullopt).status;
      // Past the transport's limit or the pairing service's.
      EXPECT_TRUE(status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ||
                  status.error_code() == grpc::StatusCode::OUT_OF_RANGE)
          << status.error_message();
    });
  }
  for (auto& t : strangers) {
    t.join();
  }
  sent = true;
  sampler.join();
  const auto grown = peak - before;
  ASSERT_GT(grown, 4 * body.size()) << "the bodies were not held at once; nothing to give back";
  EXPECT_TRUE(eventually([&] { return resident_bytes() < before + body.size(); }))
      << "held " << (resident_bytes() - before) / 1024 / 1024 << " MiB of " << grown / 1024 / 1024
      << " MiB grown";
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
