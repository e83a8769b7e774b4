// A headless application on a temporary resource and data folder.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "lib/app_context.h"
#include "lib/events.h"
#include "lib/open.h"
#include "lib/open_paths.h"
#include "lib/startup.h"
#include "lib/state.h"
#include "platform/headless/headless.h"
#include "support/json_text.h"
#include "update/update.h"

namespace oz::test {

namespace fs = std::filesystem;

inline const AppContext& context() {
  static const AppContext built = generate_context();
  return built;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The paths handed to the open routine, which the fixture replaces.
struct OpenedPaths {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> calls;

  static OpenedPaths& get() {
    static auto* opened = new OpenedPaths;  // outlives the detached open threads
    return *opened;
  }
  void clear() {
    std::lock_guard lock(mutex);
    calls.clear();
  }
  // Waits until `count` calls arrived (or a second passed) and returns them.
  std::vector<std::vector<std::string>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= count; });
    return calls;
  }
};

// How often setup started the update threads, which the fixture does not
// start: they would outlive the test's application.
inline int& update_thread_starts() {
  static int starts = 0;
  return starts;
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("oz-core-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(root);
    spit(root / "resources/site/index.html", "<!doctype html>");
    options.resource_dir = root / "resources";
    options.app_data_dir = root / "data";
    options.app_log_dir = root / "logs";
    options.app_cache_dir = root / "cache";
    options.user_data_dir = root / "user";
    OpenedPaths::get().clear();
    update_thread_starts() = 0;
    set_update_threads_for_testing(
        [](Core&, const UpdateChannel&, const Json&) { ++update_thread_starts(); });
    set_open_routine_for_testing(
        [](Core&, const std::vector<std::string>& paths, const std::optional<std::string>&, bool) {
          auto& opened = OpenedPaths::get();
          {
            std::lock_guard lock(opened.mutex);
            opened.calls.push_back(paths);
          }
          opened.changed.notify_all();
          return OpenOutcome{};
        });
  }
  void TearDown() override {
    app.reset();
    core_.reset();
    set_open_routine_for_testing({});
    set_update_threads_for_testing({});
    fs::remove_all(root);
  }

  // Builds the application as start-up does, without running setup, on a
  // core of its own.
  oz::App& build() {
    app.reset();
    core_ = std::make_unique<Core>(context());
    app.emplace(headless::build(assemble_app(*core_), options));
    core_->set_app(**app);
    return **app;
  }

  // A new application on new folders, for the next case of a table.
  void fresh() {
    TearDown();
    SetUp();
  }

  // Builds the application as start-up does and runs setup.
  oz::App& start(bool expect_success = true) {
    build();
    auto setup = headless::start(**app, run_event_handler(*core_));
    if (expect_success) {
      EXPECT_TRUE(setup) << (setup ? "" : setup.error().message());
    }
    if (!setup) setup_error = setup.error().message();
    return **app;
  }
  oz::App& a() { return **app; }
  Core& core() { return *core_; }
  Shell& shell() { return core_->shell(); }

  static int& counter() {
    static int n = 0;
    return n;
  }

  fs::path root;
  headless::Options options;
  std::unique_ptr<Core> core_;  // outlives the application, whose handlers hold it
  std::optional<std::unique_ptr<oz::App, void (*)(oz::App*)>> app;
  std::optional<std::string> setup_error;
};

// Polls `done` every few milliseconds until it holds or five seconds passed;
// returns its last value.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string text_of(const Answer& answer) {
  if (auto* json = std::get_if<Json>(&answer)) return "json:" + json->dump();
  if (auto* rejection = std::get_if<Rejection>(&answer)) return "rejected:" + rejection->text;
  return "bytes:" + std::to_string(std::get<SealedBytes>(answer).size());
}

}  // namespace oz::test
