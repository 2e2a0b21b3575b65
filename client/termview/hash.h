// Hash mixing shared by the values of this module that key caches.
#pragma once

#include <cstddef>

namespace client::termview {

// Combined in the order given.
inline std::size_t hashCombine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

} // namespace client::termview
