// Result<T>: a value or one error text. Every operation below the command boundary answers
// through it; nothing throws across that boundary.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace morvane {

struct Error {
  std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).text;
  }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : ok_(false), err_(std::move(e.text)) {}  // NOLINT
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return err_; }
  Error take_error() && { return Error{std::move(err_)}; }

 private:
  bool ok_ = true;
  std::string err_;
};

using Status = Result<void>;

}  // namespace morvane

// Propagates the error of an expression that yields a Result; evaluates to nothing.
#define MV_TRY_STATUS(expr)                               \
  do {                                                    \
    auto mv_try_r_ = (expr);                              \
    if (!mv_try_r_.ok()) return std::move(mv_try_r_).take_error(); \
  } while (0)

// Binds the value of a Result expression to `var`, or returns its error.
#define MV_CONCAT_INNER(a, b) a##b
#define MV_CONCAT(a, b) MV_CONCAT_INNER(a, b)
#define MV_TRY(var, expr) MV_TRY_IMPL(MV_CONCAT(mv_try_, __LINE__), var, expr)
#define MV_TRY_IMPL(tmp, var, expr)                  \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).take_error(); \
  var = std::move(tmp).value()
