// The shape every module's error follows, so that any of them can be logged, reported with its
// causes, or turned into a wire status by one piece of code.
//
//   kind()       what went wrong, to branch on (an enum or a variant of kind records)
//   to_string()  the fixed display text of this error alone
//   causes()     the display texts of the errors beneath it, outermost first
//
//   util::chain_of(install_error).report()   // "download failed: ...\n\nCaused by:\n    ..."
#pragma once

#include <concepts>
#include <string>
#include <vector>

#include "util/error_chain.h"

namespace util {

template <class E>
concept Error = requires(const E& e) {
  e.kind();
  { e.to_string() } -> std::convertible_to<std::string>;
  { e.causes() } -> std::convertible_to<std::vector<std::string>>;
};

// The error and its causes as one chain, outermost first.
template <Error E> [[nodiscard]] ErrorChain chain_of(const E& e) {
  std::vector<std::string> causes = e.causes();
  ErrorChain chain(causes.empty() ? e.to_string() : causes.back());
  for (auto it = causes.rbegin(); it != causes.rend(); ++it) {
    if (it != causes.rbegin()) {
      chain = std::move(chain).context(*it);
    }
  }
  return causes.empty() ? chain : std::move(chain).context(e.to_string());
}

} // namespace util
