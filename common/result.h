#pragma once
// A value or the reason there is none: what a layer below the faces returns
// instead of throwing, so that a failure travels as data (its kind decides
// an exit status or a text) and only the faces' boundaries catch anything.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick {

// Marks the reason a Result holds: `return Failure{error};`.
template <class Error>
struct Failure {
  Error error;
};
template <class Error>
Failure(Error) -> Failure<Error>;

template <class Value, class Error>
class [[nodiscard]] Result {
 public:
  Result(Value value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<Error> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] Value& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  [[nodiscard]] const Value& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  [[nodiscard]] Value&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  [[nodiscard]] const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<Value, Error> state_;
};

// A Result of an operation that gives nothing back when it works.
template <class Error>
class [[nodiscard]] Result<void, Error> {
 public:
  Result() = default;
  Result(Failure<Error> failure) : error_(std::move(failure.error)), ok_(false) {}

  [[nodiscard]] bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  [[nodiscard]] const Error& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  Error error_{};
  bool ok_ = true;
};

}  // namespace tarnwick
