#pragma once

#include <optional>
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
