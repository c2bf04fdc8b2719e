#pragma once
// A value that worker threads and the main thread read and write whole. The
// window's plain fields written by workers (texts such as BancoCliente) use it
// so that a read never sees half of a write.

#include <mutex>
#include <utility>

namespace syncora {

template <typename T>
class SharedValue {
 public:
  SharedValue() = default;
  explicit SharedValue(T v) : value_(std::move(v)) {}

  T Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Set(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  operator T() const { return Get(); }
  SharedValue& operator=(T v) {
    Set(std::move(v));
    return *this;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace syncora
