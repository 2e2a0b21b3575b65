// The outcome of a native call, and its conversion into a value or a typed exception.
//
//   Answer<bool> a = b.terminalModeGet(handle, 25);   // never throws for a failed call
//   bool on = check(a);                                // the value, or the kind's exception
//
// `check` is the only place where a failed Result becomes an exception. Each failure kind has
// exactly one exception object; `check` throws that object itself (not a copy), so a caller that
// catches by reference sees the same instance every time.
//
// Enumerations read from the native side convert with fromValue<E>(n), which rejects a number the
// enumeration does not know with std::invalid_argument("Unknown value for E: n").
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vtbind {

enum class Result : std::int32_t {
  success = 0,
  outOfMemory = -1,
  invalidValue = -2,
  outOfSpace = -3,
  noValue = -4,
};

// A binding operation's pair: the Result of the native call and the value read back (a
// placeholder when the call failed).
template <class T> using Answer = std::pair<Result, T>;

// The base of the binding errors; `message` is the fixed text of the kind.
class VtbindException : public std::exception {
public:
  explicit VtbindException(std::string text) : message(std::move(text)) {}
  [[nodiscard]] const char* what() const noexcept override { return message.c_str(); }

  const std::string message;
};

class OutOfMemoryException final : public VtbindException {
public:
  OutOfMemoryException() : VtbindException("Memory allocation failed.") {}
};
class InvalidValueException final : public VtbindException {
public:
  InvalidValueException() : VtbindException("Invalid value provided.") {}
};
class OutOfSpaceException final : public VtbindException {
public:
  OutOfSpaceException() : VtbindException("Output buffer too small.") {}
};
class NoValueException final : public VtbindException {
public:
  NoValueException() : VtbindException("Requested value is not set.") {}
};

// Output that is not valid UTF-8 where text was expected (a formatter's output, an encoding, a
// working directory, a hyperlink target). Not a binding error: the call itself succeeded.
class FormatException final : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An argument that breaks a rule of the object layer: `name` is the argument, `message` the rule
// and `value` the text form of the rejected value.
class ArgumentError final : public std::invalid_argument {
public:
  ArgumentError(std::string name, std::string message, std::string value);
  const std::string name;
  const std::string message;
  const std::string value;
};

// Throws the one exception object of a failed `result`; does nothing for success.
void throwIfFailed(Result result);

template <class T> T check(Answer<T> answer) {
  throwIfFailed(answer.first);
  return std::move(answer.second);
}
inline void check(Result result) {
  throwIfFailed(result);
}

// ---- enumerations from native numbers ----

// Specialised for every enumeration that the native side hands back: its name and its values.
template <class E> struct EnumInfo;

template <class E> [[noreturn]] void throwUnknownValue(std::int64_t value) {
  throw std::invalid_argument("Unknown value for " + std::string(EnumInfo<E>::name) + ": " +
                              std::to_string(value));
}

template <class E> E fromValue(std::int64_t value) {
  for (E e : EnumInfo<E>::values) {
    if (static_cast<std::int64_t>(e) == value) {
      return e;
    }
  }
  throwUnknownValue<E>(value);
}

// The native number that a value carries.
template <class E> constexpr auto nativeValue(E e) {
  return static_cast<std::underlying_type_t<E>>(e);
}

template <> struct EnumInfo<Result> {
  static constexpr std::string_view name = "Result";
  static constexpr std::array values = {Result::success, Result::outOfMemory, Result::invalidValue,
                                        Result::outOfSpace, Result::noValue};
};

} // namespace vtbind
