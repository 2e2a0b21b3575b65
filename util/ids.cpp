/*
 * Draws random bytes from OpenSSL and shapes 16 of them into a UUID.
 */
#include "util/ids.h"

#include "util/encoding.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace util {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so larger requests are split.
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) !=
        1) {
      std::fputs("fatal: the random number generator failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // The high four bits become version 4: 0xAB turns into 0x4B.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  // The top two bits become the variant, binary 10: 0xFF turns into 0xBF.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string h = hex_lower(b);
  std::string out;
  out.reserve(36);
  out.append(h, 0, 8).push_back('-');
  out.append(h, 8, 4).push_back('-');
  out.append(h, 12, 4).push_back('-');
  out.append(h, 16, 4).push_back('-');
  out.append(h, 20, 12);
  return out;
}

} // namespace util
