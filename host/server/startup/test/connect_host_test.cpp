/*
 * Checks how the host that clients connect to is derived from the listen host, an optional
 * requested value and the machine's interfaces. The address choice runs on hand-built interface
 * lists, and the listen host rules run with stub detectors, so neither depends on the network of
 * the machine. The last test does use the real interfaces and therefore accepts two outcomes.
 */
#include "server/startup/connect_host.h"

#include <gtest/gtest.h>

#include <net/if.h>

namespace {

using server::startup::InterfaceAddress;

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The flags default to a usable interface, so a case passes them only when they are what it tests.
InterfaceAddress v4(std::string name, std::uint32_t index, std::uint32_t address,
                    unsigned flags = IFF_UP | IFF_RUNNING) {
  return {.name = std::move(name), .flags = flags, .index = index, .ipv4 = address};
}

TEST(LanAddress, ChoosesByRankThenIndexThenAddress) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    std::optional<std::uint32_t> expected;
  };
  // Each case that expects an address gives the loser some advantage, so one rule decides. The
  // tunnel and bridge have lower indexes than en0, wlan0 wins at index 9 against bond0 at 1, and
  // eth0 without an index loses to eth1 at 40 despite its lower address. In four cases the winner
  // is listed second, so taking the first entry would fail.
  const std::vector<Case> cases = {
      {"excluded names",
       {v4("en0", 6, ip(192, 168, 1, 20)), v4("utun3", 1, ip(10, 8, 0, 2)),
        v4("bridge100", 2, ip(192, 168, 64, 1))},
       ip(192, 168, 1, 20)},
      {"lower index first",
       {v4("en1", 7, ip(10, 0, 0, 5)), v4("en0", 6, ip(192, 168, 1, 20))},
       ip(192, 168, 1, 20)},
      {"lower address on one interface",
       {v4("en0", 6, ip(192, 168, 1, 30)), v4("en0", 6, ip(192, 168, 1, 20))},
       ip(192, 168, 1, 20)},
      {"public never, rank 50 still",
       {v4("bond0", 3, ip(10, 1, 2, 3)), v4("en0", 2, ip(203, 0, 113, 4))},
       ip(10, 1, 2, 3)},
      {"rank beats index",
       {v4("bond0", 1, ip(10, 1, 2, 3)), v4("wlan0", 9, ip(10, 9, 9, 9))},
       ip(10, 9, 9, 9)},
      {"no index loses",
       {{.name = "eth0", .flags = IFF_RUNNING, .ipv4 = ip(10, 0, 0, 1)},
        v4("eth1", 40, ip(10, 0, 0, 2))},
       ip(10, 0, 0, 2)},
      {"not running", {v4("en0", 1, ip(192, 168, 1, 2), IFF_UP)}, std::nullopt},
      {"point to point",
       {v4("ppp0", 1, ip(10, 0, 0, 1), IFF_RUNNING | IFF_POINTOPOINT)},
       std::nullopt},
      {"excluded anywhere in the name",
       {v4("wg0", 1, ip(10, 0, 0, 1)), v4("Docker0", 2, ip(172, 17, 0, 1)),
        v4("vnic-bridge1", 3, ip(10, 0, 0, 3))},
       std::nullopt},
      {"link-local and loopback",
       {v4("en0", 1, ip(169, 254, 1, 1)), v4("lo", 1, ip(127, 0, 0, 1))},
       std::nullopt},
      {"IPv6 only",
       {{.name = "en0", .flags = IFF_RUNNING, .index = 1, .family = AF_INET6}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::startup::choose_lan_address(c.addresses), c.expected) << c.name;
  }
}

TEST(LanAddress, PrivateRanges) {
  EXPECT_TRUE(server::startup::is_private_ipv4(ip(172, 31, 255, 255)));
  EXPECT_TRUE(server::startup::is_private_ipv4(ip(172, 16, 0, 0)));
  EXPECT_FALSE(server::startup::is_private_ipv4(ip(172, 32, 0, 1)));
  EXPECT_FALSE(server::startup::is_private_ipv4(ip(172, 15, 0, 1)));
  EXPECT_FALSE(server::startup::is_private_ipv4(ip(169, 254, 3, 4)));
  EXPECT_TRUE(server::startup::is_private_ipv4(ip(10, 255, 0, 1)));
  EXPECT_FALSE(server::startup::is_private_ipv4(ip(192, 169, 0, 1)));
}

// Stands in for interface detection. It and nothing() need the same signature, because the test
// picks between their pointers in one conditional expression.
std::optional<std::uint32_t> detected() {
  return ip(192, 168, 1, 20);
}
std::optional<std::uint32_t> nothing() {
  return std::nullopt;
}

TEST(ConnectHost, ListenHostRules) {
  struct Case {
    const char* listen;
    bool detects;
    const char* expected;
  };
  const Case cases[] = {
      {"0.0.0.0", true, "192.168.1.20"},
      {"0.0.0.0", false, "<set VARO_CONNECT_HOST>"},
      {"::", true, "192.168.1.20"},
      {"[::]", true, "192.168.1.20"}, // brackets as the command line gives them
      {"[::]", false, "<set VARO_CONNECT_HOST>"},
      {" 0.0.0.0 ", true, "192.168.1.20"},
      {"127.0.0.1", true, "localhost"},
      {"::1", false, "localhost"},
      {"[::1]", true, "localhost"},
      {"192.168.1.5", true, "192.168.1.5"},
      {"0:0:0:0:0:0:0:0", true, "0:0:0:0:0:0:0:0"},
      {"127.0.0.2", true, "127.0.0.2"},
      {"localhost", true, "localhost"},
      {"  ", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::startup::connect_host_for(c.listen, c.detects ? &detected : &nothing),
              c.expected)
        << "'" << c.listen << "'";
  }
}

TEST(ConnectHost, RequestedValueWinsUnlessBlankOrAuto) {
  // Loopback listen hosts never need detection, so these hold on any machine.
  EXPECT_EQ(server::startup::connect_host("127.0.0.1", std::string(" AUTO ")), "localhost");
  EXPECT_EQ(server::startup::connect_host("[::1]", std::string("Auto")), "localhost");
  // A no-break space counts as blank too, so this value is treated like no request.
  EXPECT_EQ(server::startup::connect_host("127.0.0.1", std::string("\u00a0 \t")), "localhost");
  EXPECT_EQ(server::startup::connect_host("127.0.0.1", std::nullopt), "localhost");
  EXPECT_EQ(server::startup::connect_host("0.0.0.0", std::string("  10.0.0.9\n")), "10.0.0.9");
  EXPECT_EQ(server::startup::connect_host("0.0.0.0", std::string("my-mac.local")), "my-mac.local");
  // Only the whole word auto asks for detection; a name that merely begins with it is used as
  // given.
  EXPECT_EQ(server::startup::connect_host("0.0.0.0", std::string("autox")), "autox");
}

TEST(ConnectHost, WildcardOnThisMachineGivesAPrivateAddressOrThePlaceholder) {
  const auto host = server::startup::connect_host("0.0.0.0", std::nullopt);
  if (host != server::startup::kConnectHostPlaceholder) {
    unsigned a, b, c, d;
    // The assertion must come first: a, b, c and d are uninitialised until sscanf has filled all
    // four.
    ASSERT_EQ(std::sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << host;
    EXPECT_TRUE(server::startup::is_private_ipv4(ip(a, b, c, d))) << host;
  }
}

} // namespace
