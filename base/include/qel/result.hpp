#pragma once
// Errors are values inside the plug-ins: a Result holds either a value or
// its error, by default a plain-English text.
//
// Where an exception may still be thrown, and where it becomes a code: the
// SDK's three fault policies (qel/sdk/guard.hpp) catch it at every function
// handed to the host, so nothing unwinds into the host.
#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qel {

struct Error {
  std::string message;
};

inline Error fail(std::string message) {
  return Error{std::move(message)};
}

// The one form in which an error gains context as it travels up: the step
// that failed, ": ", then its cause ("invalid runtime response: unexpected
// end of input").
inline std::string step_cause(std::string_view step, std::string_view cause) {
  std::string text;
  text.reserve(step.size() + 2 + cause.size());
  text.append(step).append(": ").append(cause);
  return text;
}
inline Error fail(std::string_view step, std::string_view cause) {
  return Error{step_cause(step, cause)};
}

// Ignoring a Result drops its error unseen, so the compiler reports it; a
// caller that means to ignore one says so with a (void) cast.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error as it was given (a json::ReadFault for the JSON reads).
  const E& fault() const { return std::get<1>(state_); }
  E take_error() && { return std::get<1>(std::move(state_)); }

  // The error text, for the results whose error is one.
  const std::string& error() const requires std::same_as<E, Error> { return fault().message; }
  // The error with the failed step in front of it, as step_cause words it.
  Error error_in(std::string_view step) const requires std::same_as<E, Error> {
    return fail(step, error());
  }

 private:
  std::variant<T, E> state_;
};

// A result that carries no value on success.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() {
  return Unit{};
}

}  // namespace qel
