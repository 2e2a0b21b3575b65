/*
 * Works out the host name or address that clients should dial. connect_host prefers an explicit
 * request and otherwise applies the rules of connect_host_for to the listen host. For a wildcard,
 * detect first ranks the machine's interface addresses and then falls back to the address the
 * system would route from. Addresses are held as integers in host byte order from the moment they
 * are read until ipv4_text prints them.
 */
#include "server/startup/connect_host.h"

#include "util/unique_fd.h"
#include "util/utf8.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <tuple>

namespace server::startup {

namespace {

// Any routable public address serves: connecting a UDP socket sends nothing, it only makes the
// system pick a route and with it a local address.
constexpr const char* kProbePeer = "1.1.1.1";

// Looked for anywhere in the lowercased interface name, so "br-" also drops a name that has it in
// the middle.
constexpr std::array<std::string_view, 15> kExcluded = {
    "awdl", "br-",  "bridge",  "docker", "llw",   "tap", "tailscale", "tun",
    "utun", "veth", "vboxnet", "virbr",  "vmnet", "wg",  "zerotier"};
// Matched only at the start of the name: "enp3s0" and "wlan0" are preferred, "ppp0" is not.
constexpr std::array<std::string_view, 7> kPreferred = {"en",    "eth",  "ethernet", "lan",
                                                        "wi-fi", "wifi", "wl"};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The command line gives IPv6 listen hosts in brackets; the rules compare bare addresses.
std::string_view unbracket(std::string_view s) {
  // The size test comes first because front and back are undefined on an empty view.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

bool excluded(const std::string& lower_name) {
  return std::any_of(kExcluded.begin(), kExcluded.end(),
                     [&](std::string_view t) { return lower_name.find(t) != std::string::npos; });
}

std::uint8_t rank(const std::string& lower_name) {
  const bool preferred = std::any_of(kPreferred.begin(), kPreferred.end(),
                                     [&](std::string_view p) { return lower_name.starts_with(p); });
  return preferred ? 100 : 50;
}

// Binds a UDP socket to the wildcard address, connects it, and reads back the local address the
// system picked. A failed step or an address outside the private ranges gives nullopt.
std::optional<std::uint32_t> routing_probe() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return std::nullopt;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  ::inet_pton(AF_INET, kProbePeer, &peer.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.ss_family != AF_INET) {
    return std::nullopt;
  }
  const auto ip = ntohl(reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr);
  if (!is_private_ipv4(ip)) {
    return std::nullopt;
  }
  return ip;
}

// The probe knows nothing of interface names or flags, so it can return a private address on an
// interface that the first step passed over.
std::optional<std::uint32_t> detect() {
  if (auto ip = interface_lan_ip_address()) {
    return ip;
  }
  return routing_probe();
}

} // namespace

bool is_private_ipv4(std::uint32_t a) {
  const auto o1 = a >> 24;
  const auto o2 = (a >> 16) & 0xFF;
  return o1 == 10 || (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168);
}

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

std::optional<std::uint32_t> choose_lan_address(const std::vector<InterfaceAddress>& addresses) {
  struct Candidate {
    std::uint8_t rank;
    std::uint32_t index;
    std::uint32_t ip;
  };
  std::vector<Candidate> kept;
  for (const auto& a : addresses) {
    const auto name = lower_ascii(a.name);
    if ((a.flags & IFF_RUNNING) == 0 || (a.flags & IFF_POINTOPOINT) != 0 || a.family != AF_INET ||
        (a.ipv4 >> 24) == 127 || !is_private_ipv4(a.ipv4) || excluded(name)) {
      continue;
    }
    // An interface without an index gets the largest value and so sorts behind the others of its
    // rank.
    kept.push_back({rank(name), a.index.value_or(0xFFFFFFFFu), a.ipv4});
  }
  // The rank is negated so that the higher one comes first in an ascending sort. With eth0 (index
  // 3) and enp3s0 (index 2), both of rank 100, enp3s0 wins by its index.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& x, const Candidate& y) {
    return std::tuple(-static_cast<int>(x.rank), x.index, x.ip) <
           std::tuple(-static_cast<int>(y.rank), y.index, y.ip);
  });
  if (kept.empty()) {
    return std::nullopt;
  }
  return kept.front().ip;
}

std::optional<std::uint32_t> interface_lan_ip_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::nullopt;
  }
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may report an interface without an address, which has no family to read.
    if (it->ifa_addr == nullptr) {
      continue;
    }
    InterfaceAddress a;
    a.name = it->ifa_name != nullptr ? it->ifa_name : "";
    a.flags = it->ifa_flags;
    // if_nametoindex returns 0 on failure, and the index then stays empty.
    if (const unsigned idx = ::if_nametoindex(a.name.c_str()); idx != 0) {
      a.index = idx;
    }
    a.family = it->ifa_addr->sa_family;
    if (a.family == AF_INET) {
      a.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    } else if (a.family == AF_INET6) {
      a.ipv6_loopback =
          IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
    } else {
      continue;
    }
    addresses.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  // The names and addresses were copied out of the list, so it can be freed before the choice is
  // made.
  return choose_lan_address(addresses);
}

std::string connect_host_for(std::string_view listen_host,
                             std::optional<std::uint32_t> (*detect_fn)()) {
  const auto trimmed = util::trim(listen_host);
  const auto bare = unbracket(trimmed);
  if (bare == "0.0.0.0" || bare == "::") {
    const auto ip = detect_fn();
    return ip ? ipv4_text(*ip) : std::string(kConnectHostPlaceholder);
  }
  if (bare == "127.0.0.1" || bare == "::1") {
    return "localhost";
  }
  // Brackets are stripped only for the comparisons, so "[fd00::1]" comes back with them.
  return std::string(trimmed);
}

std::string default_connect_host(std::string_view listen_host) {
  return connect_host_for(listen_host, &detect);
}

std::string connect_host(std::string_view listen_host,
                         const std::optional<std::string>& requested) {
  if (requested) {
    const auto value = util::trim(*requested);
    // A blank request or "auto" in any letter case means detection; other text is returned trimmed
    // but otherwise unchecked.
    if (!value.empty() && lower_ascii(value) != "auto") {
      return std::string(value);
    }
  }
  return default_connect_host(listen_host);
}

} // namespace server::startup
