// Result<T>: a value or an Error. Errors are values in zv; nothing throws
// across a package boundary.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/errors/error.h"

namespace zv {

namespace result_detail {
// Reading the value of a Result that holds an error is a programming error:
// it prints the error to standard error and aborts, in every build.
[[noreturn]] void ValueOfError(const Error& err);
// A Result built from an empty Error would say ok() and hold no value; every
// later read would be undefined. That is a programming error too, caught at
// construction in every build, not only where assert is compiled in.
[[noreturn]] void EmptyError();
}  // namespace result_detail

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {  // NOLINT: implicit by design
    if (!err_) [[unlikely]] result_detail::EmptyError();
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    if (!ok()) [[unlikely]] result_detail::ValueOfError(err_);
    return *value_;
  }
  const T& value() const& {
    if (!ok()) [[unlikely]] result_detail::ValueOfError(err_);
    return *value_;
  }
  T&& value() && {
    if (!ok()) [[unlikely]] result_detail::ValueOfError(err_);
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

// A Status is an Error used as a return value: empty means success.
using Status = Error;

}  // namespace zv

// Propagates a failed Result or Status from the enclosing function.
#define ZV_TRY_STATUS(expr)                 \
  do {                                      \
    ::zv::Error zv_try_err_ = (expr);       \
    if (zv_try_err_) return zv_try_err_;    \
  } while (0)

#define ZV_CONCAT_INNER(a, b) a##b
#define ZV_CONCAT(a, b) ZV_CONCAT_INNER(a, b)
// ZV_ASSIGN_OR_RETURN(auto x, Fn()); assigns the value or returns the error.
#define ZV_ASSIGN_OR_RETURN(lhs, expr) \
  ZV_ASSIGN_OR_RETURN_IMPL(ZV_CONCAT(zv_res_, __LINE__), lhs, expr)
#define ZV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.error();             \
  lhs = std::move(tmp).value()
