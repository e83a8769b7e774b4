/*
 * Implements the platform interface without any toolkit. Windows, menus, dialogs, prints and the
 * clock are plain records in App, which the headless functions drive and inspect. A dedicated main
 * thread runs posted pieces one at a time in FIFO order, and run_on_main either runs a piece
 * inline on that thread or waits for it. app.mutex guards the records, while runtime_mutex guards
 * the queue, the busy flag and the task and thread counts that wait_idle watches. Application
 * handlers are mostly called with app.mutex released, so they can call back into these functions.
 */
#include "platform/headless/headless.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "support/json_text.h"
#include "support/log.h"

namespace oz {

struct App {
  AppBuilder builder;
  headless::Options options;

  std::mutex mutex;  // guards everything below
  std::map<std::string, headless::WindowView> windows;
  std::vector<headless::DialogRecord> dialogs;
  // Answers queued by answer_dialog. Each dialog takes one in order, and an empty queue gives no
  // paths.
  std::deque<std::vector<std::filesystem::path>> dialog_answers;
  // A one-shot error for the next build_webview_window, cleared when it is used.
  std::optional<std::string> fail_build;
  std::vector<MenuItem> menu;
  // install_menu fails whenever the new menu holds a non-separator item with this label.
  std::optional<std::string> failing_menu_item;
  std::deque<bool> print_answers;
  bool hold_prints = false;
  // Print callbacks held open while hold_prints is set and no answer is queued. finish_print
  // finishes one, and destroy_window and the build deleter cancel them with false.
  std::multimap<std::string, std::function<void(bool)>> open_prints;  // by window label
  // The sum of every advance_clock step, added to both fixed origins.
  std::chrono::milliseconds clock_offset{0};
  // The first requested code sticks. Later exit requests only raise exits.
  std::optional<int> exit_code;
  int relaunches = 0;
  int exits = 0;
  std::condition_variable exited;
  RunEventHandler on_run_event;

  // The main thread: runs what is posted to it, one piece at a time, in order.
  std::thread main;
  std::thread::id main_id;

  std::mutex runtime_mutex;  // guards everything below
  std::deque<std::function<void()>> posted;
  // True while a posted piece runs, so an empty queue alone does not count as idle.
  bool main_busy = false;
  bool stopping = false;
  std::condition_variable work;     // something was posted, or the main thread is to stop
  std::condition_variable settled;  // a piece of work or a task ended
  // The number of spawn_task threads that have not yet finished.
  int tasks = 0;
  std::map<std::string, int> threads;  // the application's own threads running, by name
};

namespace {

// A fixed origin keeps the clock deterministic.
const auto kSteadyOrigin = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
// Both clocks start from fixed points and move only through advance_clock.
const auto kWallOrigin = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

// A function-local static. set_default_options changes it, and build_app copies it, so a change
// affects only apps built afterwards.
headless::Options& default_options() {
  static headless::Options options;
  return options;
}

bool on_main_thread(const App& app) { return std::this_thread::get_id() == app.main_id; }

// Runs `fn` at once on the main thread, or posts it there from any other thread.
void run_or_post(App& app, std::function<void()> fn) {
  // On the main thread fn runs before this returns. From any other thread it only queues fn and
  // returns at once.
  if (on_main_thread(app)) {
    fn();
  } else {
    post_to_main(app, std::move(fn));
  }
}

// Runs `fn` on the main thread and waits for its answer.
template <class T, class F>
T on_main(App& app, F fn) {
  // The optional lets T lack a default constructor. It holds a value once run_on_main has
  // returned.
  std::optional<T> answer;
  run_on_main(app, [&] { answer.emplace(fn()); });
  return std::move(*answer);
}

// Reads a window on the main thread, as a toolkit's window is read.
template <class T, class F>
std::optional<T> query(App& app, const std::string& label, F read) {
  std::optional<T> answer;
  // read runs on the main thread with app.mutex held, so it must not call anything that locks
  // app.mutex again.
  run_on_main(app, [&] {
    std::lock_guard lock(app.mutex);
    auto found = app.windows.find(label);
    if (found != app.windows.end()) answer = read(found->second);
  });
  return answer;
}

// Changes a window on the main thread, now or later; never waits.
void change(App& app, const std::string& label, std::function<void(headless::WindowView&)> write) {
  // The label is copied and write is moved in because the piece may run after change returns. A
  // label that is gone by then is skipped.
  run_or_post(app, [&app, label, write = std::move(write)] {
    std::lock_guard lock(app.mutex);
    auto found = app.windows.find(label);
    if (found != app.windows.end()) write(found->second);
  });
}

// All three must hold: no task running, nothing queued and nothing running. Callers hold
// runtime_mutex.
bool idle(const App& app) { return app.tasks == 0 && app.posted.empty() && !app.main_busy; }

void run_main_thread(App& app) {
  std::unique_lock lock(app.runtime_mutex);
  for (;;) {
    // The thread returns only when the queue is empty, so a stop still runs every piece already
    // posted.
    app.work.wait(lock, [&] { return app.stopping || !app.posted.empty(); });
    if (app.posted.empty()) return;  // stopping, with nothing left to run
    std::function<void()> fn = std::move(app.posted.front());
    app.posted.pop_front();
    app.main_busy = true;
    // The lock is released while fn runs so that fn can post more work or spawn tasks without
    // deadlock.
    lock.unlock();
    fn();
    fn = nullptr;  // what it holds goes on this thread, before the work counts as done
    lock.lock();
    app.main_busy = false;
    // settled is notified only when everything is quiet. A piece that posts another leaves the
    // queue non-empty, so it is not notified.
    if (idle(app)) app.settled.notify_all();
  }
}

void stop_main_thread(App& app) {
  {
    std::lock_guard lock(app.runtime_mutex);
    // stopping is set under the lock so the wait predicate in run_main_thread sees it. join then
    // waits until the queue has been drained.
    app.stopping = true;
  }
  app.work.notify_all();
  app.main.join();
}

void request_exit(App& app, std::optional<int> code) {
  RunEvent event;
  event.kind = RunEvent::Kind::exit_requested;
  event.exit_code = code;
  // The run event goes out first. A handler that prevents it cancels the exit before before_exit
  // runs.
  event = headless::raise_run_event(app, event);
  if (event.prevented) return;
  if (app.builder.before_exit) app.builder.before_exit(app);
  std::lock_guard lock(app.mutex);
  // For example, exit_app(3) followed by the last window closing keeps exit code 3 and raises
  // exits to 2. The notify wakes run_event_loop.
  if (!app.exit_code) app.exit_code = code.value_or(0);
  ++app.exits;
  app.exited.notify_all();
}

// The first item with that label, depth first.
const MenuItem* find_menu_item(const std::vector<MenuItem>& items, const std::string& label) {
  // Separators never match even when their label does, and a submenu is searched before later
  // siblings.
  for (const MenuItem& item : items) {
    if (!item.separator && item.label == label) return &item;
    if (const MenuItem* found = find_menu_item(item.submenu, label)) return found;
  }
  return nullptr;
}

// Shows a dialog on the main thread and takes the next answer.
std::vector<std::filesystem::path> next_dialog_answer(App& app, headless::DialogRecord record) {
  // The record is kept even when no answer is queued. That case returns an empty list, which
  // first_of turns into nullopt.
  return on_main<std::vector<std::filesystem::path>>(app, [&] {
    std::lock_guard lock(app.mutex);
    app.dialogs.push_back(std::move(record));
    if (app.dialog_answers.empty()) return std::vector<std::filesystem::path>{};
    auto answer = std::move(app.dialog_answers.front());
    app.dialog_answers.pop_front();
    return answer;
  });
}

std::optional<std::filesystem::path> first_of(std::vector<std::filesystem::path> paths) {
  if (paths.empty()) return std::nullopt;
  return std::move(paths.front());
}

}  // namespace

// --- the platform interface

Result<App*> build_app(AppBuilder builder) {
  // main_id is taken from the thread object right after the thread starts. headless::build's
  // deleter is what deletes the App.
  auto* app = new App;  // lives for the process, like the real application
  app->builder = std::move(builder);
  app->options = default_options();
  app->main = std::thread([app] { run_main_thread(*app); });
  app->main_id = app->main.get_id();
  return app;
}

void run_event_loop(App& app, RunEventHandler on_run_event) {
  // If setup fails, the failure is logged and the process exits with 1. Otherwise this blocks
  // until an exit code is set and exits the process with it, so it never returns.
  if (auto setup = headless::start(app, std::move(on_run_event)); !setup) {
    log_line("setup failed: " + setup.error().message());
    std::exit(1);
  }
  std::unique_lock lock(app.mutex);
  app.exited.wait(lock, [&] { return app.exit_code.has_value(); });
  std::exit(*app.exit_code);
}

void exit_app(App& app, int code) {
  // From a thread other than the main thread, this returns before the exit has been requested.
  run_or_post(app, [&app, code] { request_exit(app, code); });
}

void restart_app(App& app) {
  // The relaunch is counted and the exit requested on the main thread. pthread_exit then ends the
  // calling thread, so restart_app never returns.
  run_on_main(app, [&app] {
    {
      std::lock_guard lock(app.mutex);
      ++app.relaunches;
    }
    request_exit(app, kRestartCode);
  });
  // The process would be replaced here: only the calling thread ends (never
  // the main thread: a relaunch comes from a task).
  pthread_exit(nullptr);
}

Result<void> updater_install(App& app, const FoundUpdate& update, const UpdatePackage& package) {
  // Without the options' app_dir the install fails. Otherwise the bundle goes to that folder with
  // the options' executable.
  if (!app.options.app_dir) return unexpected("the application has no folder of its own");
  return install_update_bundle(update, package, *app.options.app_dir, app.options.executable);
}

Result<void> build_webview_window(App& app, const WindowSpec& spec) {
  return on_main<Result<void>>(app, [&]() -> Result<void> {
    std::lock_guard lock(app.mutex);
    // std::exchange consumes the stored failure, so only one build fails.
    if (auto error = std::exchange(app.fail_build, std::nullopt)) return unexpected(*error);
    headless::WindowView view;
    view.spec = spec;
    view.url = spec.url;
    view.title = spec.title;
    // The casts truncate, so 800.7 becomes 800. A build with an existing label replaces that
    // label's record through operator[].
    view.size = {static_cast<std::uint32_t>(spec.width), static_cast<std::uint32_t>(spec.height)};
    if (spec.position)
      view.position = {static_cast<std::int32_t>(spec.position->x),
                       static_cast<std::int32_t>(spec.position->y)};
    app.windows[spec.label] = std::move(view);
    return {};
  });
}

bool find_window(App& app, const std::string& label) {
  return query<bool>(app, label, [](auto&) { return true; }).has_value();
}

void eval_in_page(App& app, const std::string& label, std::string script) {
  change(app, label, [script = std::move(script)](auto& w) { w.evaluated.push_back(script); });
}

void window_unminimize(App& app, const std::string& label) {
  change(app, label, [](auto& w) { w.minimized = false; });
}
void window_show(App& app, const std::string& label) {
  change(app, label, [](auto& w) { w.visible = true; });
}
void window_set_focus(App& app, const std::string& label) {
  // headless::focus raises focused and unfocused events, which a plain change would not.
  run_or_post(app, [&app, label] { headless::focus(app, label); });
}
void window_set_title(App& app, const std::string& label, std::string title) {
  change(app, label, [title = std::move(title)](auto& w) { w.title = title; });
}

void window_close(App& app, const std::string& label) {
  run_or_post(app, [&app, label] {
    // close_requested is raised first. A handler that sets prevented keeps the window, and
    // otherwise destroy_window runs.
    if (!find_window(app, label)) return;
    WindowEvent event;
    event.kind = WindowEvent::Kind::close_requested;
    event.label = label;
    if (headless::raise_window_event(app, event).prevented) return;
    headless::destroy_window(app, label);
  });
}

std::optional<bool> window_is_focused(App& app, const std::string& label) {
  return query<bool>(app, label, [](auto& w) { return w.focused; });
}
std::optional<bool> window_is_maximized(App& app, const std::string& label) {
  return query<bool>(app, label, [](auto& w) { return w.maximized; });
}
std::optional<bool> window_is_fullscreen(App& app, const std::string& label) {
  return query<bool>(app, label, [](auto& w) { return w.fullscreen; });
}
std::optional<PhysicalPosition> window_outer_position(App& app, const std::string& label) {
  return query<PhysicalPosition>(app, label, [](auto& w) { return w.position; });
}
std::optional<PhysicalSize> window_inner_size(App& app, const std::string& label) {
  return query<PhysicalSize>(app, label, [](auto& w) { return w.size; });
}
std::optional<double> window_scale_factor(App& app, const std::string& label) {
  return query<double>(app, label, [](auto& w) { return w.scale; });
}
std::optional<Monitor> window_current_monitor(App& app, const std::string& label) {
  // The query yields optional<optional<Monitor>>. value_or flattens both a missing window and a
  // window with no monitor to nullopt.
  return query<std::optional<Monitor>>(app, label, [](auto& w) { return w.monitor; })
      .value_or(std::nullopt);
}
std::optional<std::string> webview_url(App& app, const std::string& label) {
  return query<std::string>(app, label, [](auto& w) { return w.url; });
}

// The piece is appended under the lock, and one waiter is woken after the lock is released.
void post_to_main(App& app, std::function<void()> fn) {
  {
    std::lock_guard lock(app.runtime_mutex);
    app.posted.push_back(std::move(fn));
  }
  app.work.notify_one();
}

void run_on_main(App& app, const std::function<void()>& fn) {
  // On the main thread the piece runs inline, since waiting for itself would never finish.
  if (on_main_thread(app)) {
    fn();
    return;
  }
  post_and_wait(app, fn);
}

void spawn_task(App& app, std::function<void()> fn) {
  {
    // The task is counted before its thread starts, so wait_idle cannot see idle between the spawn
    // and the start.
    std::lock_guard lock(app.runtime_mutex);
    ++app.tasks;
  }
  std::thread([&app, fn = std::move(fn)] {
    // Counted down however the thread ends: also when restart_app ends it.
    struct Done {
      App& app;
      ~Done() {
        std::lock_guard lock(app.runtime_mutex);
        --app.tasks;
        if (idle(app)) app.settled.notify_all();
      }
    } done{app};
    fn();
  }).detach();
}

void spawn_blocking_task(App& app, std::function<void()> fn) { spawn_task(app, std::move(fn)); }

void spawn_thread(App& app, const char* name, std::function<void()> fn) {
  std::string key(name);
  {
    std::lock_guard lock(app.runtime_mutex);
    ++app.threads[key];
  }
  // The named count is raised before the thread starts and lowered after fn returns. The entry
  // then stays in the map at zero.
  spawn_task(app, [&app, key, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(app.runtime_mutex);
    --app.threads[key];
  });
}

std::optional<std::filesystem::path> resource_dir(App& app) { return app.options.resource_dir; }
std::optional<std::filesystem::path> app_data_dir(App& app) { return app.options.app_data_dir; }
std::optional<std::filesystem::path> app_log_dir(App& app) { return app.options.app_log_dir; }
std::optional<std::filesystem::path> app_cache_dir(App& app) { return app.options.app_cache_dir; }
std::optional<std::filesystem::path> user_data_dir(App& app) { return app.options.user_data_dir; }
std::optional<std::filesystem::path> documents_dir(App& app) { return app.options.documents_dir; }

std::vector<std::string> program_args(App& app) { return app.options.args; }
std::optional<std::string> env_var(App& app, const char* name) {
  // Looks only in options.env, never in the process environment.
  auto found = app.options.env.find(name);
  if (found == app.options.env.end()) return std::nullopt;
  return found->second;
}

std::chrono::steady_clock::time_point monotonic_now(App& app) {
  std::lock_guard lock(app.mutex);
  // Both clocks add the same offset, so advance_clock moves them together.
  return kSteadyOrigin + app.clock_offset;
}
std::chrono::system_clock::time_point wall_now(App& app) {
  std::lock_guard lock(app.mutex);
  return kWallOrigin + app.clock_offset;
}

std::optional<std::filesystem::path> native_save_dialog(App& app, const DialogOptions& options) {
  // Records a save dialog and returns the first path of the next answer, or nullopt.
  return first_of(next_dialog_answer(app, {"save", options, {}, {}}));
}
std::optional<std::filesystem::path> native_open_dialog(App& app, const DialogOptions& options) {
  return first_of(next_dialog_answer(app, {"open", options, {}, {}}));
}
std::vector<std::filesystem::path> native_open_many_dialog(App& app, const DialogOptions& options) {
  return next_dialog_answer(app, {"open-many", options, {}, {}});
}
Result<void> install_menu(App& app, const std::vector<MenuItem>& menu) {
  return on_main<Result<void>>(app, [&]() -> Result<void> {
    std::lock_guard lock(app.mutex);
    // The check runs against the new menu. On failure, the previous menu stays installed.
    if (app.failing_menu_item && find_menu_item(menu, *app.failing_menu_item))
      return unexpected("the menu item " + *app.failing_menu_item + " could not be created");
    app.menu = menu;
    return {};
  });
}

void print_webview(App& app, const std::string& label, std::function<void(bool)> done) {
  // The window lookup is made when the piece runs. A queued answer is used first; otherwise, when
  // holding, done is parked; otherwise done(false) runs at once. Each existing window gets a
  // dialog record.
  run_or_post(app, [&app, label, done = std::move(done)]() mutable {
    std::optional<bool> answer;
    {
      std::lock_guard lock(app.mutex);
      if (!app.windows.count(label)) return;  // `done` goes unrun
      DialogOptions options;
      options.parent = label;
      app.dialogs.push_back({"print", options, {}, {}});
      if (!app.print_answers.empty()) {
        answer = app.print_answers.front();
        app.print_answers.pop_front();
      } else if (app.hold_prints) {
        app.open_prints.emplace(label, std::move(done));
        return;
      }
    }
    done(answer.value_or(false));
  });
}

void native_alert(App& app, const std::string& title, const std::string& message,
                  AlertLevel level) {
  // Only records the alert. It returns once the record is stored.
  run_on_main(app, [&] {
    std::lock_guard lock(app.mutex);
    app.dialogs.push_back({"alert", {}, title, message, level});
  });
}

// --- the test's side

namespace headless {

std::unique_ptr<oz::App, void (*)(oz::App*)> build(AppBuilder builder, Options options) {
  // The test's options replace the defaults that build_app copied.
  auto* app = *build_app(std::move(builder));
  app->options = std::move(options);
  // The deleter cancels held prints with false on the main thread, waits until idle, stops the
  // main thread, and only then deletes the App.
  return {app, [](oz::App* a) {
            run_on_main(*a, [a] {
              std::multimap<std::string, std::function<void(bool)>> prints;
              {
                std::lock_guard lock(a->mutex);
                prints.swap(a->open_prints);
              }
              for (auto& [label, done] : prints) done(false);
            });
            wait_idle(*a);
            stop_main_thread(*a);
            delete a;
          }};
}

void set_default_options(Options options) { default_options() = std::move(options); }

Result<void> start(oz::App& app, RunEventHandler on_run_event) {
  return on_main<Result<void>>(app, [&]() -> Result<void> {
    {
      std::lock_guard lock(app.mutex);
      // The run-event handler is stored before setup runs, so setup can already raise run events.
      app.on_run_event = std::move(on_run_event);
    }
    if (!app.builder.setup) return {};
    return app.builder.setup(app);
  });
}

void load_page(oz::App& app, const std::string& label, const std::string& url) {
  // The url is stored under the lock. The handler is copied so it runs without the lock and gets
  // started then finished with the same url.
  run_on_main(app, [&] {
    std::function<void(oz::App&, const std::string&, const PageLoadEvent&)> handler;
    {
      std::lock_guard lock(app.mutex);
      auto found = app.windows.find(label);
      if (found == app.windows.end()) return;
      found->second.url = url;
      handler = found->second.spec.on_page_load;
    }
    if (!handler) return;
    handler(app, label, {PageLoadEvent::Kind::started, url});
    handler(app, label, {PageLoadEvent::Kind::finished, url});
  });
}

void set_page_url(oz::App& app, const std::string& label, const std::string& url) {
  // Changes only the url and raises no load events.
  set_window(app, label, [&](WindowView& w) { w.url = url; });
}

void focus(oz::App& app, const std::string& label) {
  // Every other window loses focus, and each that had it gets unfocused. Then focused is raised
  // for the label, even when it was already focused.
  run_on_main(app, [&] {
    std::vector<std::string> lost;
    {
      std::lock_guard lock(app.mutex);
      if (!app.windows.count(label)) return;
      for (auto& [other, view] : app.windows) {
        if (other != label && view.focused) lost.push_back(other);
        view.focused = other == label;
      }
    }
    for (const std::string& other : lost)
      raise_window_event(app, {WindowEvent::Kind::unfocused, other});
    raise_window_event(app, {WindowEvent::Kind::focused, label});
  });
}

void set_window(oz::App& app, const std::string& label, const std::function<void(WindowView&)>& f) {
  // query is used for its main-thread lookup, and its result is ignored. A missing label changes
  // nothing.
  query<bool>(app, label, [&](WindowView& w) {
    f(w);
    return true;
  });
}

void destroy_window(oz::App& app, const std::string& label) {
  // A missing label does nothing. Otherwise the record is erased, its held prints are cancelled,
  // destroyed is raised, and the last window requests an exit.
  run_on_main(app, [&] {
    bool last = false;
    std::vector<std::function<void(bool)>> prints;
    {
      std::lock_guard lock(app.mutex);
      if (!app.windows.erase(label)) return;
      last = app.windows.empty();
      auto [from, to] = app.open_prints.equal_range(label);
      for (auto it = from; it != to; ++it) prints.push_back(std::move(it->second));
      app.open_prints.erase(from, to);
    }
    // A print dialog goes with its window, as cancelled.
    for (auto& done : prints) done(false);
    raise_window_event(app, {WindowEvent::Kind::destroyed, label});
    if (last) request_exit(app, std::nullopt);
  });
}

bool choose_menu_item(oz::App& app, const std::string& label) {
  // Unknown or disabled items, and items that open a submenu, give false. The item is copied so
  // the handler runs without the lock.
  return on_main<bool>(app, [&] {
    MenuItem chosen;
    {
      std::lock_guard lock(app.mutex);
      const MenuItem* found = find_menu_item(app.menu, label);
      if (!found || !found->enabled || !found->submenu.empty()) return false;
      chosen = *found;
    }
    // A quit item requests an exit. Roles other than quit and none do nothing but still return
    // true.
    if (chosen.role == MenuRole::quit) {
      request_exit(app, std::nullopt);
    } else if (chosen.role == MenuRole::none && app.builder.on_menu_event) {
      app.builder.on_menu_event(app, chosen.id);
    }
    return true;
  });
}

void fail_menu_item(oz::App& app, std::string label) {
  std::lock_guard lock(app.mutex);
  app.failing_menu_item = std::move(label);
}

void answer_print(oz::App& app, bool printed) {
  std::lock_guard lock(app.mutex);
  app.print_answers.push_back(printed);
}

void hold_print_dialogs(oz::App& app) {
  std::lock_guard lock(app.mutex);
  app.hold_prints = true;
}

bool finish_print(oz::App& app, const std::string& label, bool printed) {
  // Finishes the first held print for the label. If none is held, it returns false.
  return on_main<bool>(app, [&] {
    std::function<void(bool)> done;
    {
      std::lock_guard lock(app.mutex);
      auto found = app.open_prints.find(label);
      if (found == app.open_prints.end()) return false;
      done = std::move(found->second);
      app.open_prints.erase(found);
    }
    done(printed);
    return true;
  });
}

std::size_t open_print_dialogs(oz::App& app) {
  return on_main<std::size_t>(app, [&] {
    std::lock_guard lock(app.mutex);
    return app.open_prints.size();
  });
}

WindowEvent raise_window_event(oz::App& app, WindowEvent event) {
  // The event is captured by reference, so a handler's changes, such as prevented, come back in
  // the returned copy.
  run_on_main(app, [&] {
    if (app.builder.on_window_event) app.builder.on_window_event(app, event);
  });
  return event;
}

RunEvent raise_run_event(oz::App& app, RunEvent event) {
  run_on_main(app, [&] {
    // The handler is copied under the lock and called without it.
    RunEventHandler handler;
    {
      std::lock_guard lock(app.mutex);
      handler = app.on_run_event;
    }
    if (handler) handler(app, event);
  });
  return event;
}

void fail_next_build(oz::App& app, std::string error) {
  std::lock_guard lock(app.mutex);
  app.fail_build = std::move(error);
}

void answer_dialog(oz::App& app, std::vector<std::filesystem::path> paths) {
  std::lock_guard lock(app.mutex);
  app.dialog_answers.push_back(std::move(paths));
}

void advance_clock(oz::App& app, std::chrono::milliseconds by) {
  std::lock_guard lock(app.mutex);
  app.clock_offset += by;
}

void second_launch(oz::App& app, std::vector<std::string> args, std::string cwd) {
  // With no handler this does nothing. Otherwise the handler runs on a counted task, so wait_idle
  // waits for it.
  if (!app.builder.on_second_instance) return;
  spawn_task(app, [&app, args = std::move(args), cwd = std::move(cwd)]() mutable {
    app.builder.on_second_instance(app, std::move(args), std::move(cwd));
  });
}

void call_async(oz::App& app, CommandRequest request) {
  // command_handler runs later on the main thread, and this call never waits.
  post_to_main(app, [&app, request = std::move(request)]() mutable {
    app.builder.command_handler(app, std::move(request));
  });
}

namespace {
Answer call_and_wait(oz::App& app, CommandRequest request) {
  // The promise is shared so that a responder answering after the timeout still has a live
  // promise.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  request.responder = Responder([promise](Answer a) { promise->set_value(std::move(a)); });
  call_async(app, std::move(request));
  // Generous: a call that reads hundreds of mebibytes may wait long for a
  // busy machine; the wait only keeps a call that never answers from hanging.
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return Rejection{"no answer"};
  return answer.get();
}
}  // namespace

// A call travels as the web process sends it: its arguments and headers as
// JSON texts, decoded by the backends' one decoder.
Answer call(oz::App& app, const std::string& label, const std::string& name, Json args) {
  // The arguments go through json_text and decode_invoke with empty headers and no raw body, as a
  // page call would.
  const std::string text = json_text(args);
  auto request = decode_invoke({name, "{}", text, false, {}}, label);
  if (!request) return Rejection{request.error().text};
  return call_and_wait(app, std::move(*request));
}

Answer call_with_body(oz::App& app, const std::string& label, const std::string& name, Bytes body,
                      Headers headers) {
  // Headers become a JSON object text, and the body is handed to the decoder through a loader that
  // returns the shared bytes.
  Json header_object = Json::object();
  for (auto& [key, value] : headers) header_object[key] = value;
  const std::string text = json_text(header_object);
  auto shared = SharedBytes::from(std::move(body));
  auto request = decode_invoke({name, text, "", true, [&] { return Result<SharedBytes>(shared); }},
                               label);
  if (!request) return Rejection{request.error().text};
  return call_and_wait(app, std::move(*request));
}

std::optional<WindowView> window(oz::App& app, const std::string& label) {
  // Returns a copy of the record, or nullopt for an unknown label.
  return query<WindowView>(app, label, [](auto& w) { return w; });
}

namespace {
// Reads what the main thread keeps, between two pieces of its work.
template <class T, class F>
T read_main(oz::App& app, F fn) {
  // Runs fn on the main thread with app.mutex held, so it sees state only between two pieces of
  // work.
  return on_main<T>(app, [&] {
    std::lock_guard lock(app.mutex);
    return fn();
  });
}
}  // namespace

std::vector<std::string> labels(oz::App& app) {
  return read_main<std::vector<std::string>>(app, [&] {
    std::vector<std::string> out;
    for (const auto& [label, view] : app.windows) out.push_back(label);
    return out;
  });
}

std::vector<MenuItem> menu(oz::App& app) {
  return read_main<std::vector<MenuItem>>(app, [&] { return app.menu; });
}

std::vector<DialogRecord> dialogs(oz::App& app) {
  return read_main<std::vector<DialogRecord>>(app, [&] { return app.dialogs; });
}

std::optional<int> exit_code(oz::App& app) {
  return read_main<std::optional<int>>(app, [&] { return app.exit_code; });
}

int relaunches(oz::App& app) {
  return read_main<int>(app, [&] { return app.relaunches; });
}

int exit_count(oz::App& app) {
  return read_main<int>(app, [&] { return app.exits; });
}

int threads_running(oz::App& app, const std::string& name) {
  // Read directly under runtime_mutex, without the main thread. An unknown name counts as 0.
  std::lock_guard lock(app.runtime_mutex);
  auto found = app.threads.find(name);
  return found == app.threads.end() ? 0 : found->second;
}

void wait_idle(oz::App& app) {
  // Waits until no tasks run, nothing is queued and nothing is running. Work that keeps posting
  // more keeps it waiting.
  std::unique_lock lock(app.runtime_mutex);
  app.settled.wait(lock, [&] { return idle(app); });
}

}  // namespace headless
}  // namespace oz
