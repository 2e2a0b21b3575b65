/*
 * Turns a failed native result into a thrown exception by picking a prebuilt object for its kind,
 * and builds the text of argument errors.
 */
#include "vtbind/bindings/result.h"

namespace vtbind {

// The base class is initialised first, so the text is joined from the parameters before they are
// moved into the fields.
ArgumentError::ArgumentError(std::string name_, std::string message_, std::string value_)
    : std::invalid_argument("Invalid argument (" + name_ + "): " + message_ + ": " + value_),
      name(std::move(name_)), message(std::move(message_)), value(std::move(value_)) {}

namespace {

// One object per kind, made once; rethrowing an exception_ptr throws that very object.
const std::exception_ptr& instanceOf(Result result) {
  static const std::exception_ptr outOfMemory = std::make_exception_ptr(OutOfMemoryException());
  static const std::exception_ptr invalidValue = std::make_exception_ptr(InvalidValueException());
  static const std::exception_ptr outOfSpace = std::make_exception_ptr(OutOfSpaceException());
  static const std::exception_ptr noValue = std::make_exception_ptr(NoValueException());
  switch (result) {
  case Result::outOfMemory:
    return outOfMemory;
  case Result::invalidValue:
    return invalidValue;
  case Result::outOfSpace:
    return outOfSpace;
  case Result::noValue:
  // Not reached through throwIfFailed, which filters success out first.
  case Result::success:
    break;
  }
  // A number outside the enumeration also lands here, so -9 would throw NoValueException.
  return noValue;
}

} // namespace

void throwIfFailed(Result result) {
  if (result != Result::success) {
    std::rethrow_exception(instanceOf(result));
  }
}

} // namespace vtbind
