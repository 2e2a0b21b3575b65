// Blocking loopback sockets for the relay tests: the server's gRPC port as a listener the test
// accepts on, and the peers on either end of a tunnel, read with a patience instead of sleeps.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace server::relay_client::test {

using namespace std::chrono_literals;

class Peer {
public:
  explicit Peer(util::UniqueFd fd) : fd_(std::move(fd)) {}

  void write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        throw std::runtime_error("peer write failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Up to `n` bytes: fewer when the stream ends or the patience runs out first.
  std::string read_exact(std::size_t n, std::chrono::milliseconds patience = 20s) {
    std::string out;
    read_until([&] { return out.size() >= n; }, out, n, patience);
    return out;
  }

  // Everything up to the end of the stream; none when it did not end within the patience.
  std::optional<std::string> read_to_eof(std::chrono::milliseconds patience = 20s) {
    std::string out;
    if (!read_until([] { return false; }, out, SIZE_MAX, patience))
      return std::nullopt;
    return out;
  }

  void close() { fd_.reset(); }
  [[nodiscard]] int fd() const { return fd_.get(); }

private:
  // True when the stream ended.
  template <class Done>
  bool read_until(Done done, std::string& out, std::size_t limit,
                  std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    char buf[65536];
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms)
        return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        continue;
      std::size_t want = std::min(sizeof buf, limit - out.size());
      ssize_t n = ::recv(fd_.get(), buf, want, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return true;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  util::UniqueFd fd_;
};

class LoopbackListener {
public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), 128) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

  std::optional<Peer> accept(std::chrono::milliseconds patience = 20s) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0)
      return std::nullopt;
    return Peer(util::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  }

private:
  util::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A loopback port that nothing listens on (bound once, then released).
inline std::uint16_t unused_port() {
  LoopbackListener l;
  return l.port();
}

} // namespace server::relay_client::test
