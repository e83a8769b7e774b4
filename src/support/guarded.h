// Mutex-guarded values. A lock hold that is left by an exception ends the
// process: the guarded value may be half-changed, and nothing may go on with it.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "support/log.h"

namespace oz {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& owner)
        : lock_(owner.mutex_), value_(owner.value_), exceptions_(std::uncaught_exceptions()) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_)
        fatal("a lock was left in the middle of a change");
    }

    T& operator*() { return value_; }
    T* operator->() { return &value_; }
    // For waiting on a condition variable tied to this lock.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  T value_{};
};

// A mutex that guards no data, only a stretch of work.
struct Empty {};

}  // namespace oz
