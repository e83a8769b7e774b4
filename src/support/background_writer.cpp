/*
 * Queues bytes per path in a map guarded by one mutex and hands them to one thread, started by the
 * first write_later. That thread takes entries in path order and moves each into writing while the
 * write function runs unlocked. pending reads the queue first, then the entry being written, so
 * callers see the newest bytes. flush waits for the queue to drain; the destructor sets stopping
 * and joins.
 */
#include "support/background_writer.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

#include "support/files.h"
#include "support/log.h"

namespace oz {

struct BackgroundWriter::State {
  WriteFn write;
  mutable std::mutex mutex;  // guards everything below
  std::condition_variable queued_more;
  std::condition_variable all_written;
  // One entry per path: insert_or_assign replaces bytes that are still queued.
  std::map<std::filesystem::path, std::string> queued;
  // The file being written, whose bytes are on their way to the disk.
  std::optional<std::pair<std::filesystem::path, std::string>> writing;
  bool stopping = false;
};

void BackgroundWriter::write_durably(const std::filesystem::path& path, const std::string& bytes) {
  auto written = create_folders(path.parent_path());
  if (written) written = write_file_atomically(path, bytes);
  if (!written)
    log_line(path.filename().string() + " was not written: " + written.error().message());
}

namespace {

// Writes until nothing is queued and the writer is to stop.
void run(BackgroundWriter::State& state) {
  pthread_setname_np(pthread_self(), "oz-writer");
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.queued_more.wait(lock, [&] { return state.stopping || !state.queued.empty(); });
    // Woken with stopping but entries left, the thread keeps writing, so the destructor's join
    // comes after all pending files.
    if (state.queued.empty()) return;
    auto next = state.queued.extract(state.queued.begin());
    state.writing.emplace(std::move(next.key()), std::move(next.mapped()));
    // Unlocked while writing, so write_later and pending never wait for the disk.
    lock.unlock();
    state.write(state.writing->first, state.writing->second);
    lock.lock();
    state.writing.reset();
    // Notified only once the queue is empty and writing is reset, which is the exact condition
    // flush waits for.
    if (state.queued.empty()) state.all_written.notify_all();
  }
}

}  // namespace

BackgroundWriter::BackgroundWriter(WriteFn write) : state_(std::make_unique<State>()) {
  state_->write = std::move(write);
}

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->queued_more.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundWriter::write_later(std::filesystem::path path, std::string bytes) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queued.insert_or_assign(std::move(path), std::move(bytes));
    if (!thread_.joinable()) {
      try {
        // Started under the lock, so two first callers cannot both start a thread.
        thread_ = std::thread(run, std::ref(*state_));
      } catch (const std::system_error&) {
        fatal("the file writer's thread could not be started");
      }
    }
  }
  state_->queued_more.notify_one();
}

std::optional<std::string> BackgroundWriter::pending(const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mutex);
  // A queued entry is newer than the one being written, so it is checked first.
  if (auto found = state_->queued.find(path); found != state_->queued.end()) return found->second;
  if (state_->writing && state_->writing->first == path) return state_->writing->second;
  return std::nullopt;
}

void BackgroundWriter::flush() {
  std::unique_lock lock(state_->mutex);
  // Returns at once when nothing was ever queued.
  state_->all_written.wait(lock, [&] { return state_->queued.empty() && !state_->writing; });
}

}  // namespace oz
