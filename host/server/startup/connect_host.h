// The address clients are told to dial: the requested one when given, else one detected from
// the machine's private LAN interfaces for a wildcard listen host, "localhost" for a loopback
// one, and the listen host itself otherwise. Computed once per run; never fails, never logs.
//
//   server::startup::connect_host("0.0.0.0", std::nullopt);   // "192.168.1.20", or the placeholder
//   server::startup::connect_host("[::1]", "auto");           // "localhost"
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::startup {

// What a wildcard listen host gives when nothing was detected.
inline constexpr std::string_view kConnectHostPlaceholder = "<set VARO_CONNECT_HOST>";

[[nodiscard]] std::string connect_host(std::string_view listen_host,
                                       const std::optional<std::string>& requested);

[[nodiscard]] std::string default_connect_host(std::string_view listen_host);

// One address of one interface, as the enumeration reports it.
struct InterfaceAddress {
  std::string name;
  unsigned flags = 0;                 // IFF_*
  std::optional<std::uint32_t> index; // none when the system reports none
  int family = AF_INET;
  std::uint32_t ipv4 = 0; // host byte order; only for AF_INET
  bool ipv6_loopback = false;
};

// The chosen private IPv4 address among `addresses` (host byte order), by rank, then interface
// index, then address.
[[nodiscard]] std::optional<std::uint32_t>
choose_lan_address(const std::vector<InterfaceAddress>& addresses);

// choose_lan_address over the machine's interfaces (getifaddrs).
[[nodiscard]] std::optional<std::uint32_t> interface_lan_ip_address();

[[nodiscard]] bool is_private_ipv4(std::uint32_t address);
[[nodiscard]] std::string ipv4_text(std::uint32_t address);

// The rules behind default_connect_host, with the detection handed in (called only for a
// wildcard listen host).
[[nodiscard]] std::string connect_host_for(std::string_view listen_host,
                                           std::optional<std::uint32_t> (*detect)());

} // namespace server::startup
