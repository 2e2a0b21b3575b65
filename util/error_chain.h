// An error value that carries a chain of context messages, outermost first.
//
//   return std::unexpected(util::ErrorChain("varo server is already running"));
//   ...
//   if (!r) return std::unexpected(std::move(r.error()).context("failed to run server"));
//   r.error().to_string()   // "failed to run server: varo server is already running"
//   r.error().report()      // "failed to run server\n\nCaused by:\n    varo server is already
//   running"
#pragma once

#include <string>
#include <vector>

namespace util {

class ErrorChain {
public:
  explicit ErrorChain(std::string message) { messages_.push_back(std::move(message)); }

  // Wraps this error: `message` becomes the outermost text and the previous chain its causes.
  [[nodiscard]] ErrorChain context(std::string message) &&;
  [[nodiscard]] ErrorChain context(std::string message) const&;

  // The outermost message.
  [[nodiscard]] const std::string& message() const { return messages_.front(); }
  // Outermost first; the first entry is message().
  [[nodiscard]] const std::vector<std::string>& chain() const { return messages_; }

  // Every message joined by ": ".
  [[nodiscard]] std::string to_string() const;

  // The outermost message, then, when there are causes, an empty line, "Caused by:" and one
  // indented line per cause (numbered from 0 when there are several). No trailing newline.
  [[nodiscard]] std::string report() const;

private:
  std::vector<std::string> messages_;
};

} // namespace util
