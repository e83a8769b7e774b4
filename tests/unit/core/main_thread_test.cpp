// The headless backend's main thread: handlers, window work and the test's
// own actions run there, in order, as the real backend's event loop runs them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/headless/headless.h"

namespace oz {
namespace {

// The threads things ran on, by what ran.
struct Seen {
  // Guards threads, because note runs on the main thread while the test thread calls names.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> threads;

  void note(std::string what) {
    std::lock_guard lock(mutex);
    threads.emplace_back(std::move(what), std::this_thread::get_id());
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [what, id] : threads) out.push_back(what);
    return out;
  }
};

// Builds a window whose page-load handler notes only finished loads, so one load adds one entry.
// The handler holds seen by reference, so seen must outlive the window.
WindowSpec window_spec(Seen& seen, std::string label) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = "ostrel://localhost/index.html";
  spec.on_page_load = [&seen](App&, const std::string&, const PageLoadEvent& event) {
    if (event.kind == PageLoadEvent::Kind::finished) seen.note("page load");
  };
  return spec;
}

TEST(HeadlessMainThread, HandlersAndWindowWorkRunOnOneThreadThatIsNotTheCallers) {
  Seen seen;
  AppBuilder builder;
  builder.setup = [&seen](App& app) -> Result<void> {
    seen.note("setup");
    return build_webview_window(app, window_spec(seen, "main"));
  };
  builder.on_window_event = [&seen](App&, WindowEvent&) { seen.note("window event"); };
  builder.command_handler = [&seen](App&, CommandRequest request) {
    seen.note("command");
    request.responder.resolve(nullptr);
  };
  auto app = headless::build(std::move(builder), {});
  ASSERT_TRUE(headless::start(*app));
  headless::load_page(*app, "main", "ostrel://localhost/index.html");
  headless::focus(*app, "main");
  // The command handler resolves with null, so the call gets an answer rather than waiting.
  headless::call(*app, "main", "anything");
  // A worker's window query and change hop to the main thread too.
  spawn_task(*app, [&] {
    run_on_main(*app, [&] { seen.note("run on main"); });
    window_set_title(*app, "main", "a title");
  });
  // Returns only once the spawned task and the main-thread work it hands off have finished, so the
  // checks below see every entry.
  headless::wait_idle(*app);

  EXPECT_EQ(seen.names(), (std::vector<std::string>{"setup", "page load", "window event",
                                                    "command", "run on main"}));
  // The first entry comes from setup, which gives the main thread's id for comparing every other
  // entry.
  const std::thread::id main = seen.threads.front().second;
  EXPECT_NE(main, std::this_thread::get_id());
  for (const auto& [what, id] : seen.threads) EXPECT_EQ(id, main) << what;
  EXPECT_EQ(headless::window(*app, "main")->title, "a title");
}

TEST(HeadlessMainThread, PostedWorkRunsInOrderAndWaitIdleDrainsWhatItStarts) {
  auto app = headless::build(AppBuilder{}, {});
  // Needs no lock: every push runs on the main thread and the read follows wait_idle.
  std::vector<int> ran;  // touched on the main thread only
  for (int i = 0; i < 50; ++i) post_to_main(*app, [&ran, i] { ran.push_back(i); });
  // Work that starts a task, which posts again, which starts another task.
  post_to_main(*app, [&] {
    spawn_task(*app, [&] {
      post_to_main(*app, [&] {
        spawn_task(*app, [&] { post_to_main(*app, [&ran] { ran.push_back(-1); }); });
      });
    });
  });
  headless::wait_idle(*app);
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  expected.push_back(-1);
  EXPECT_EQ(ran, expected);
}

TEST(HeadlessMainThread, RunOnMainRunsAtOnceOnTheMainThreadAndCarriesExceptions) {
  auto app = headless::build(AppBuilder{}, {});
  std::vector<std::string> order;
  // The inner call is made from the main thread itself and runs inline, so inner comes before
  // after rather than being queued behind the outer work.
  run_on_main(*app, [&] {
    order.push_back("outer");
    run_on_main(*app, [&] { order.push_back("inner"); });
    order.push_back("after");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "after"}));
  // An exception thrown on the main thread reaches the caller of run_on_main.
  EXPECT_THROW(run_on_main(*app, [] { throw std::runtime_error("thrown on main"); }),
               std::runtime_error);
}

TEST(HeadlessMainThread, TheExitHookRunsOnTheMainThreadWhenAnExitPasses) {
  Seen seen;
  AppBuilder builder;
  builder.before_exit = [&seen](App&) { seen.note("before exit"); };
  auto app = headless::build(std::move(builder), {});
  // Atomic because the run-event handler reads it on the main thread while the test thread writes
  // it.
  std::atomic<bool> hold{true};
  ASSERT_TRUE(headless::start(*app, [&](App&, RunEvent& event) {
    if (event.kind == RunEvent::Kind::exit_requested && hold) prevent_exit(event);
  }));
  ASSERT_TRUE(build_webview_window(*app, window_spec(seen, "main")));

  // A held exit request must not run before_exit or count as an exit.
  headless::destroy_window(*app, "main");  // the last window: an exit request, held back
  EXPECT_TRUE(seen.names().empty());
  EXPECT_EQ(headless::exit_count(*app), 0);

  hold = false;
  // Called from a worker with code 3; with hold cleared, nothing prevents it.
  spawn_task(*app, [&] { exit_app(*app, 3); });
  headless::wait_idle(*app);
  EXPECT_EQ(seen.names(), std::vector<std::string>{"before exit"});
  EXPECT_NE(seen.threads.front().second, std::this_thread::get_id());
  EXPECT_EQ(headless::exit_code(*app), 3);

  // A relaunch runs it too, on the main thread, before the exit is counted.
  spawn_task(*app, [&] { restart_app(*app); });
  headless::wait_idle(*app);
  EXPECT_EQ(headless::relaunches(*app), 1);
  EXPECT_EQ(seen.names(), (std::vector<std::string>{"before exit", "before exit"}));
  // Both exit-hook runs share one thread, the one checked against the test's thread above.
  EXPECT_EQ(seen.threads.back().second, seen.threads.front().second);
  EXPECT_EQ(headless::exit_count(*app), 2);
}

}  // namespace
}  // namespace oz
