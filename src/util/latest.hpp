#pragma once
// A value one thread leaves for another: the last one put is what is read.
#include <mutex>
#include <optional>
#include <utility>

namespace tovimar {

template <class T>
class Latest {
 public:
  void put(T value) {
    std::lock_guard l(mutex_);
    value_ = std::move(value);
  }
  // The value left, or nothing; it stays.
  std::optional<T> get() const {
    std::lock_guard l(mutex_);
    return value_;
  }
  // The value left, or nothing; the slot is empty afterwards.
  std::optional<T> take() {
    std::lock_guard l(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace tovimar
