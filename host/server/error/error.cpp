/*
 * Turns a ServerError into text: its own display message, and the list of messages beneath it.
 * Both visit the variant with a set of lambdas, where kinds that need their own wording or causes
 * are named and a generic lambda takes the rest. The shared helpers flatten a wrapped error into a
 * list and put a context before a message.
 */
#include "server/error/error.h"

namespace server {
namespace {

// Inherits from each lambda and brings their call operators into one overload set, where a lambda
// naming the exact type wins over the generic one.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };
// clang 16 does not deduce an aggregate's template arguments by itself.
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

// The wrapped error's own text goes first: text "a" with causes "b" and "c" gives a, b, c.
std::vector<std::string> wrapped_chain(const WrappedError& wrapped) {
  std::vector<std::string> chain{wrapped.text};
  chain.insert(chain.end(), wrapped.causes.begin(), wrapped.causes.end());
  return chain;
}

} // namespace

std::string ServerError::to_string() const {
  // The lambdas must all return std::string, which is why a bare literal is wrapped. A new kind
  // without a lambda here falls to the generic one and compiles only if it has a message member.
  return std::visit(
      Overloaded{
          [](const InvalidAddress& e) { return "invalid server address: " + e.error; },
          [](const Transport& e) { return "server transport failed: " + e.error; },
          [](const RegistryFetch& e) { return "failed to fetch registry: " + e.error.text; },
          [](const Security& e) { return "security setup failed: " + e.error.text; },
          [](const Database& e) { return "database error: " + e.error; },
          [](const Io& e) {
            // With what as "open store" the text is "io error: open store: " and the system's
            // message; when what is empty, its colon goes too.
            return "io error: " + (e.what.empty() ? std::string() : e.what + ": ") +
                   e.error.message();
          },
          [](const Json& e) { return "failed to serialize server status: " + e.error; },
          [](const AlreadyRunning&) { return std::string("varo server is already running"); },
          [](const auto& refusal) { return refusal.message; },
      },
      value_);
}

std::vector<std::string> ServerError::causes() const {
  using Texts = std::vector<std::string>;
  // A new kind without a lambda here still compiles but reports no causes.
  return std::visit(Overloaded{
                        [](const InvalidAddress& e) { return Texts{e.error}; },
                        [](const Transport& e) { return Texts{e.error}; },
                        [](const RegistryFetch& e) { return wrapped_chain(e.error); },
                        [](const Security& e) { return wrapped_chain(e.error); },
                        [](const Database&) { return Texts{}; },
                        [](const Io&) { return Texts{}; },
                        [](const Json& e) { return Texts{e.error}; },
                        [](const AlreadyRunning&) { return Texts{}; },
                        [](const auto&) { return Texts{}; },
                    },
                    value_);
}

std::string ServerError::with_context(std::string_view context, std::string text) {
  if (context.empty()) {
    return text;
  }
  std::string message(context);
  message += ": ";
  message += text;
  return message;
}

} // namespace server
