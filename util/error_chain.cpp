/*
 * Builds and prints error chains kept outermost first, so adding context inserts at the front and
 * both printers walk the list forwards.
 */
#include "util/error_chain.h"

#include <fmt/format.h>

namespace util {

ErrorChain ErrorChain::context(std::string message) && {
  messages_.insert(messages_.begin(), std::move(message));
  return std::move(*this);
}

ErrorChain ErrorChain::context(std::string message) const& {
  ErrorChain copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string ErrorChain::to_string() const {
  std::string out;
  for (const auto& m : messages_) {
    if (!out.empty()) {
      out += ": ";
    }
    out += m;
  }
  return out;
}

std::string ErrorChain::report() const {
  // front() needs a message: the constructor supplies one, but a moved-from chain may have none.
  std::string out = messages_.front();
  if (messages_.size() == 1) {
    return out;
  }
  out += "\n\nCaused by:";
  const bool numbered = messages_.size() > 2;
  for (std::size_t i = 1; i < messages_.size(); ++i) {
    if (numbered) {
      // Numbers start at 0 because messages_[0] is the headline.
      out += fmt::format("\n    {}: {}", i - 1, messages_[i]);
    } else {
      out += "\n    " + messages_[i];
    }
  }
  return out;
}

} // namespace util
