/*
 * Tests the tunnels end to end over real sockets: a test relay announces connection ids, the
 * client opens a data connection for each, and bytes flow between a phone peer at the relay and a
 * listener playing the local server. The tests cover transfer and closing in both directions,
 * refused ids, the cap on simultaneous tunnels and a local port that refuses. Tunnels and log
 * lines come from background tasks, so the tests wait for a visible effect before they check or go
 * on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "support.h"
#include "test_support/eventually.h"

namespace server::relay_client::test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Tests that need a different cap replace `limit` before they call establish().
class Tunnel : public RelayTest {
protected:
  // A control connection to `relay` whose tunnels lead to `server`.
  void establish() {
    control = start_control(relay, server.port());
    ASSERT_TRUE(relay.wait_ready(1));
  }

  // Polls, because a permit is released when the client's task ends, which may be after the peers
  // have seen the close.
  bool limit_drops_to(std::size_t n) {
    return eventually([&] { return limit->in_use() == n; });
  }

  // Members are destroyed in reverse order, so the control handle goes before the relay and the
  // listener.
  LoopbackListener server;
  TestRelay relay;
  rt::JoinHandle<Result> control;
};

TEST_F(Tunnel, CarriesBytesBothWaysAndTheServersCloseReachesThePhone) {
  establish();
  relay.host(0)->send_incoming("c-1");
  auto phone = relay.phone("c-1");
  ASSERT_TRUE(phone);
  auto local = server.accept();
  ASSERT_TRUE(local);

  const std::string up = random_bytes(300000, 1);
  // 1 MiB is 16 times kBridgeChunk, so the server's bytes cannot pass in a single read of the
  // bridge.
  const std::string down = random_bytes(1 << 20, 2);
  // Writes on a thread of its own: a payload this large may fill the socket buffers, and a writer
  // would then block with nobody reading.
  auto phone_writes = std::async(std::launch::async, [&] { phone->write_all(up); });
  EXPECT_EQ(local->read_exact(up.size()), up);
  auto server_writes = std::async(std::launch::async, [&] { local->write_all(down); });
  EXPECT_EQ(phone->read_exact(down.size()), down);
  phone_writes.get();
  server_writes.get();

  local->close();
  // An empty rest shows that the close arrived and that no stray bytes followed the payload.
  EXPECT_EQ(phone->read_to_eof(), "");
  EXPECT_TRUE(limit_drops_to(0));
  EXPECT_EQ(count_lines(*logs, "relay data connection ended"), 0U);
}

// The relay's side ending, politely or not, ends the server's side too.
TEST_F(Tunnel, TheRelaysEndReachesTheServer) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> end;
  };
  const Case cases[] = {
      {"phone closes", [](Peer& phone) { phone.close(); }},
      {"relay drops the data connection", [this](Peer&) { relay.drop_data("c-1"); }},
  };
  establish();
  // Both rounds use the id "c-1" on the same control connection; waiting for the count to reach 0
  // keeps the first tunnel out of the second round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.host(0)->send_incoming("c-1");
    auto phone = relay.phone("c-1");
    ASSERT_TRUE(phone);
    auto local = server.accept();
    ASSERT_TRUE(local);
    phone->write_all("ping");
    EXPECT_EQ(local->read_exact(4), "ping");
    c.end(*phone);
    EXPECT_EQ(local->read_to_eof(), "");
    EXPECT_TRUE(limit_drops_to(0));
  }
  EXPECT_EQ(count_lines(*logs, "relay data connection ended"), 0U);
}

TEST_F(Tunnel, OutlivesTheControlConnectionThatAnnouncedIt) {
  establish();
  relay.host(0)->send_incoming("c-1");
  auto phone = relay.phone("c-1");
  ASSERT_TRUE(phone);
  auto local = server.accept();
  ASSERT_TRUE(local);
  relay.host(0)->close();
  // The relay's close counts as a normal end, so the result holds no error. The tunnel must then
  // still carry bytes both ways.
  EXPECT_TRUE(finish(control));

  phone->write_all("after");
  EXPECT_EQ(local->read_exact(5), "after");
  local->write_all("still here");
  EXPECT_EQ(phone->read_exact(10), "still here");
}

TEST_F(Tunnel, ConnIdsThatDoNotFitAnUrlNeverReachTheRelay) {
  establish();
  // The last one is a single character over the limit of 128.
  const std::string bad[] = {"", "../host", "a/b", "a?b=1", "a b", std::string(129, 'x')};
  for (const auto& id : bad)
    relay.host(0)->send_incoming(id);
  relay.host(0)->send_incoming("fine_1");
  ASSERT_TRUE(relay.phone("fine_1"));
  // Control messages are handled in order, so every bad id was seen before "fine_1".
  EXPECT_EQ(relay.accepted(), std::vector<std::string>{"fine_1"});
  EXPECT_EQ(relay.targets(), (std::vector<std::string>{"/v1/host", "/v1/accept/fine_1"}));
  EXPECT_EQ(count_lines(*logs, "relay sent an invalid connection id; ignored"), std::size(bad));
}

TEST_F(Tunnel, SimultaneousDataConnectionsAreCapped) {
  limit = std::make_shared<rc::DataConnectionLimit>(2);
  establish();
  for (const char* id : {"c1", "c2", "c3"})
    relay.host(0)->send_incoming(id);
  auto c1 = relay.phone("c1");
  auto c2 = relay.phone("c2");
  ASSERT_TRUE(c1 && c2);
  // The warning proves that "c3" has been refused. Closing "c1" any earlier could free a place for
  // it.
  ASSERT_TRUE(eventually([&] {
    return count_lines(*logs, "relay data connection limit reached; incoming connection ignored") ==
           1;
  }));

  c1->close();
  // "c4" may be announced only once the place is free, or it would be refused as well.
  ASSERT_TRUE(limit_drops_to(1));
  relay.host(0)->send_incoming("c4");
  ASSERT_TRUE(relay.phone("c4"));
  auto accepted = relay.accepted();
  // Each tunnel is opened by a task of its own, so the order of arrival at the relay is not fixed.
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(accepted, (std::vector<std::string>{"c1", "c2", "c4"}));
}

TEST_F(Tunnel, AFloodOfIncomingConnectionsStaysWithinTheCap) {
  limit = std::make_shared<rc::DataConnectionLimit>(8);
  establish();
  for (int i = 0; i < 1000; ++i)
    relay.host(0)->send_incoming("f" + std::to_string(i));
  EXPECT_TRUE(eventually([&] { return relay.accepted().size() == 8; }));
  // The control connection is still up and answers a close normally.
  relay.host(0)->close();
  auto ended = finish(control);
  EXPECT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(relay.accepted().size(), 8U);
  // No phone has closed, so the 8 tunnels keep their places after the control connection has
  // ended. The other 992 announcements form one run of refusals and hence one warning.
  EXPECT_EQ(limit->in_use(), 8U);
  EXPECT_EQ(count_lines(*logs, "relay data connection limit reached; incoming connection ignored"),
            1U);
}

TEST_F(Tunnel, AServerPortThatRefusesEndsTheDataConnectionWithOneDebugLine) {
  // Starts the control connection itself, because establish() would lead the tunnel to the
  // listening server.
  control = start_control(relay, unused_port());
  ASSERT_TRUE(relay.wait_ready(1));
  relay.host(0)->send_incoming("c-1");
  auto phone = relay.phone("c-1");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->read_to_eof(), "");
  // The permit is held until the bridge has finished, so whatever the bridge logs is there once
  // the count is 0.
  ASSERT_TRUE(limit_drops_to(0));
  std::vector<logging::CapturedEvent> events;
  auto* line = find_event(*logs, "relay data connection ended", events);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, logging::Level::Debug);
  EXPECT_EQ(line->field("conn_id"), "\"c-1\"");
  EXPECT_TRUE(line->field("err").starts_with("cannot connect to 127.0.0.1:")) << line->field("err");
}

} // namespace
} // namespace server::relay_client::test
