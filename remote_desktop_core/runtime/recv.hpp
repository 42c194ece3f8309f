#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "remote_desktop_core/runtime/wait_status.hpp"

namespace remote_desktop_core::runtime {

// The result of a receive: a value (`ok`), or why there is none (`closed`, `stopped`).
// `value()` and `take()` on a result without a value throw std::bad_optional_access.
template <class T>
class Recv {
 public:
  explicit Recv(T value) : status_(WaitStatus::ok), value_(std::move(value)) {}
  // `closed` or `stopped`.
  explicit Recv(WaitStatus status) : status_(status) {}
  // Moves the value only when there is one: the defaulted move would copy the bytes of an empty
  // optional's payload, which GCC 12 at -O2 reports as maybe-uninitialized for trivial T
  // (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=80635).
  Recv(Recv&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : status_(other.status_) {
    if (other.value_)
      value_.emplace(std::move(*other.value_));
  }
  Recv& operator=(Recv&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    status_ = other.status_;
    value_.reset();
    if (other.value_)
      value_.emplace(std::move(*other.value_));
    return *this;
  }

  WaitStatus status() const { return status_; }
  bool ok() const { return status_ == WaitStatus::ok; }
  bool closed() const { return status_ == WaitStatus::closed; }
  bool stopped() const { return status_ == WaitStatus::stopped; }

  T& value() { return value_.value(); }
  const T& value() const { return value_.value(); }
  T take() { return std::move(value_.value()); }

 private:
  WaitStatus status_;
  std::optional<T> value_;
};

}  // namespace remote_desktop_core::runtime
