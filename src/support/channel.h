// A multi-producer, single-consumer channel.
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
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void send(T item) const {
      {
        std::lock_guard lock(core_->mutex);
        core_->items.push_back(std::move(item));
      }
      core_->ready.notify_one();
    }

   private:
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    T recv() const {
      std::unique_lock lock(core_->mutex);
      core_->ready.wait(lock, [&] { return !core_->items.empty(); });
      return take(lock);
    }
    std::optional<T> recv_for(std::chrono::milliseconds limit) const {
      std::unique_lock lock(core_->mutex);
      if (!core_->ready.wait_for(lock, limit, [&] { return !core_->items.empty(); }))
        return std::nullopt;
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

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace oz
