// Platform pieces shared by every backend.
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "support/fd_io.h"
#include "support/guarded.h"

namespace oz {

Result<std::size_t> read_file_body(FileBody& body, void* out, std::size_t count) {
  // Clamps to the bytes still owed: count 4096 with length 100 reads at most 100. A spent body
  // returns 0 before the file is checked.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, body.length));
  if (want == 0) return std::size_t{0};
  if (!body.file || !*body.file) return unexpected("the file is closed", EBADF);
  auto read = pread_up_to(body.file->get(), out, want, static_cast<off_t>(body.offset));
  if (!read) return read;
  // A zero read while bytes are still owed means the file shrank, so it is an error rather than a
  // silent end.
  if (*read == 0) return unexpected("the file ended before its bytes were sent", EIO);
  // Moving on keeps the next call reading where this one stopped.
  body.offset += *read;
  body.length -= *read;
  return read;
}

namespace {

struct ThreadStart {
  std::function<void()> fn;
};

void* thread_main(void* arg) {
  // The thread owns its start record and frees it when fn returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->fn();
  return nullptr;
}

// Starts a thread; nullopt when it could not be created.
std::optional<pthread_t> start_thread(const char* name, std::size_t stack_size,
                                      std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  if (stack_size != 0 && pthread_attr_setstacksize(&attr, stack_size) != 0) {
    pthread_attr_destroy(&attr);
    return std::nullopt;
  }
  // Heap-held so it outlives this call; it is freed here only when pthread_create fails.
  auto* start = new ThreadStart{std::move(fn)};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return std::nullopt;
  }
  std::string short_name(name);
  // Linux thread names hold 15 characters plus the terminator; a longer name makes
  // pthread_setname_np fail.
  short_name.resize(std::min<std::size_t>(short_name.size(), 15));
  pthread_setname_np(thread, short_name.c_str());
  return thread;
}

}  // namespace

void spawn_detached(const char* name, std::function<void()> fn) {
  auto thread = start_thread(name, 0, std::move(fn));
  if (!thread) fatal("failed to spawn thread");
  pthread_detach(*thread);
}

// Blocks until fn returns; a stack size of 0 keeps the default. False only when the thread could
// not start.
bool run_on_thread_with_stack(const char* name, std::size_t stack_size,
                              const std::function<void()>& fn) {
  auto thread = start_thread(name, stack_size, fn);
  if (!thread) return false;
  pthread_join(*thread, nullptr);
  return true;
}

}  // namespace oz
