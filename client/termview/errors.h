// The errors of the terminal view: values, never exceptions out of this module.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace client::termview {

// An argument that breaks a rule: the argument's name, the rule and the rejected value.
struct ArgumentError {
  enum class Kind { invalidArgument };
  std::string name;
  std::string message;
  std::string invalidValue;

  [[nodiscard]] Kind kind() const { return Kind::invalidArgument; }
  [[nodiscard]] std::string to_string() const {
    return "Invalid argument (" + name + "): " + message + ": " + invalidValue;
  }
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
  bool operator==(const ArgumentError&) const = default;
};
static_assert(util::Error<ArgumentError>);

} // namespace client::termview
