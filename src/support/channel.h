// A multi-producer, single-consumer channel. It stays open until `close`:
// then sends are dropped, and the receiver gets what was already sent and
// after that nullopt.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace oz {

template <class T>
class Channel {
  struct Core {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // False when the channel is closed.
    bool send(T item) const {
      {
        std::lock_guard lock(core_->mutex);
        if (core_->closed) return false;
        core_->items.push_back(std::move(item));
      }
      core_->ready.notify_one();
      return true;
    }

   private:
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // The next item; nullopt once the channel is closed and empty.
    std::optional<T> recv() const {
      std::unique_lock lock(core_->mutex);
      core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->closed; });
      if (core_->items.empty()) return std::nullopt;
      return take(lock);
    }
    std::optional<T> recv_for(std::chrono::milliseconds limit) const {
      std::unique_lock lock(core_->mutex);
      if (!core_->ready.wait_for(lock, limit,
                                 [&] { return !core_->items.empty() || core_->closed; }))
        return std::nullopt;
      if (core_->items.empty()) return std::nullopt;
      return take(lock);
    }

   private:
    T take(std::unique_lock<std::mutex>&) const {
      T item = std::move(core_->items.front());
      core_->items.pop_front();
      return item;
    }
    std::shared_ptr<Core> core_;
  };

  Channel() : core_(std::make_shared<Core>()) {}
  Sender sender() const { return Sender(core_); }
  Receiver receiver() const { return Receiver(core_); }
  void close() const {
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
    }
    core_->ready.notify_all();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace oz
