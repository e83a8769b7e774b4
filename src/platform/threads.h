// Threads and the task runtime
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>

namespace oz {

struct App;  // the running application, defined by the backend

// Runs `fn` on the main thread later; never waits.
void post_to_main(App&, std::function<void()> fn);
// Runs `fn` on the main thread and waits for it (runs it at once on the main thread).
void run_on_main(App&, const std::function<void()>& fn);
// What `run_on_main` does off the main thread: posts `fn` and waits for it;
// an exception it throws is thrown again here.
inline void post_and_wait(App& app, const std::function<void()>& fn) {
  std::promise<void> done;
  post_to_main(app, [&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}
void spawn_task(App&, std::function<void()> fn);
void spawn_blocking_task(App&, std::function<void()> fn);
// Starts a detached thread; a thread that cannot be started ends the process.
void spawn_detached(const char* name, std::function<void()> fn);
// A detached thread of the application's own work (an open request, a close
// question, a message box). The headless backend counts it as a task, so a
// test can wait for it before the application goes.
void spawn_thread(App&, const char* name, std::function<void()> fn);
// Runs `fn` on a new thread with the given stack size and waits for it.
// Returns false when the thread could not be created.
bool run_on_thread_with_stack(const char* name, std::size_t stack_size,
                              const std::function<void()>& fn);

}  // namespace oz
