/*
 * Turns the configured relay URL into the parts a connection needs, and supplies the ID check and
 * the random jitter used around it. A raw setting is first trimmed by base_url_from(), paths are
 * then appended to it, and parse_ws_url() splits the result into host, port, target and a TLS
 * flag. Bad URLs come back as config errors, not exceptions. The functions share no state.
 */
#include "server/relay_client/config.h"

#include <algorithm>
#include <charconv>

#include <openssl/rand.h>

namespace server::relay_client {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The prefix must be given in lower case, since only s is folded. Folding covers ASCII letters and
// ignores the locale.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i])
      return false;
  }
  return true;
}

} // namespace

std::optional<std::string> base_url_from(const std::optional<std::string>& value) {
  if (!value)
    return std::nullopt;
  std::string_view v = *value;
  auto first = v.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos)
    return std::nullopt;
  v = v.substr(first, v.find_last_not_of(kWhiteSpace) - first + 1);
  while (!v.empty() && v.back() == '/')
    v.remove_suffix(1);
  if (v.empty())
    return std::nullopt;
  return std::string(v);
}

std::expected<WsUrl, RelayError> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (starts_with_nocase(url, "ws://")) {
    rest = url.substr(5);
  } else if (starts_with_nocase(url, "wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return std::unexpected(RelayError::config("relay URL must begin with ws:// or wss://"));
  }
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // A fragment is never sent to a server, so it is cut off.
  if (auto hash = target.find('#'); hash != std::string_view::npos)
    target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(RelayError::config("relay URL must not carry user information"));

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(RelayError::config("relay URL has an unclosed IPv6 address"));
    // Inside brackets colons belong to the address, so a port is looked for only after the closing
    // one.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return std::unexpected(RelayError::config("relay URL has a malformed host"));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty())
    return std::unexpected(RelayError::config("relay URL has no host"));
  if (port.empty()) {
    port = out.tls ? "443" : "80";
  } else {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // Comparing p with the end rejects trailing characters: "80x" parses as 80 but stops early.
    if (ec != std::errc{} || p != port.data() + port.size() || n == 0 || n > 65535)
      return std::unexpected(RelayError::config("relay URL has an invalid port"));
  }
  out.host = std::string(host);
  out.port = std::string(port);
  out.target = target.empty() ? "/" : std::string(target);
  if (out.target.front() != '/')
    out.target.insert(out.target.begin(), '/');
  return out;
}

// The ID becomes a path segment of the relay URL, so characters such as '/', '?' and '#' must not
// get through.
bool valid_conn_id(std::string_view conn_id) {
  if (conn_id.empty() || conn_id.size() > 128)
    return false;
  return std::all_of(conn_id.begin(), conn_id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Maps r linearly onto a factor from 0.8 to 1.2: a delay of 10 s becomes 8 s for r = 0, 12 s for
// the largest r, and about 10 s for the fallback value of secure_random_u32().
Duration jittered(Duration delay, std::uint32_t r) {
  const double factor = 0.8 + 0.4 * static_cast<double>(r) / 4294967295.0;
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, Duration::period>(static_cast<double>(delay.count()) * factor));
}

std::uint32_t secure_random_u32() {
  std::uint32_t r = 0;
  // Without randomness the jitter falls back to the plain delay rather than failing the loop.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
    return 0x7fffffffU;
  return r;
}

} // namespace server::relay_client
