// The application state: one `Shell` per process, one `WindowEntry` per
// document window, and the two values that exist before the `Shell` does.
//
// Lock order, outer first (everywhere else one lock is held at a time):
//   open_lock > windows > a window's token map
//   open_lock > documents
//   open_lock > last_focused
//   windows > a close question's mutex
//   windows > import_window > pending_import
//   last_focused > update_target
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "filesave/file_tokens.h"
#include "migrate/pending_import.h"
#include "platform/platform.h"
#include "support/background_writer.h"
#include "support/channel.h"
#include "support/guarded.h"

namespace oz {

using Json = nlohmann::json;

// The document most recently sent to a window and not yet confirmed by its page.
struct PendingOpen {
  std::string path_key;  // the canonical path sent
  std::string token;
  std::chrono::steady_clock::time_point sent_at;
};

// An opened document waiting for its page to fetch it.
struct DocumentEntry {
  std::string label;
  std::string name;
  SealedBytes bytes;
};

// One question to a page: may this window close?
struct CloseCheck {
  enum class Answer { Pending, KeepOpen, MayClose };

  CloseCheck();  // a fresh id from 8 random bytes

  const std::string id;  // 16 lower-case hex digits
  Guarded<Answer> answer{Answer::Pending};
  std::condition_variable answered;
  std::atomic<bool> acknowledged{false};
};

// Sets the answer once (true: may close) and wakes every waiter.
void answer_close_check(CloseCheck& check, bool may_close);

struct WindowEntry {
  std::shared_ptr<FileTokenMap> tokens = std::make_shared<FileTokenMap>();
  std::vector<Json> queued_opens;
  std::optional<PendingOpen> pending_open;
  std::optional<std::string> doc_token;
  std::uint64_t load_generation = 0;
  std::shared_ptr<CloseCheck> close_check;
  bool loaded = false;
  bool has_document = false;
  bool close_allowed = false;
};

// The window registry: window label to its entry.
using WindowRegistry = std::map<std::string, WindowEntry>;

// The entry of a window in the (locked) registry, or nullptr.
WindowEntry* find_entry(WindowRegistry& windows, const std::string& label);

using UpdateSender = Channel<std::string>::Sender;

struct Shell {
  Shell(std::optional<std::string> whats_new, std::optional<PendingImport> import);

  Guarded<WindowRegistry> windows;
  std::atomic<std::uint64_t> window_counter{0};
  Guarded<std::optional<std::string>> last_focused;
  Guarded<Empty> open_lock;
  Guarded<std::map<std::uint64_t, DocumentEntry>> documents;
  std::atomic<std::uint64_t> next_document_id{1};
  Guarded<std::optional<Json>> update_state;
  Guarded<std::optional<std::string>> update_target;
  Guarded<std::optional<std::string>> whats_new_since;
  Guarded<std::optional<UpdateSender>> update_tx;
  Guarded<std::optional<PendingImport>> pending_import;
  Guarded<std::optional<std::string>> import_window;
  std::atomic<bool> quitting{false};
};

// A cell written once and read without a lock afterwards.
class WebRoot {
 public:
  WebRoot() = default;
  WebRoot(const WebRoot&) = delete;
  WebRoot& operator=(const WebRoot&) = delete;
  ~WebRoot() { delete value_.load(); }

  // Keeps the first value; later sets are ignored.
  void set(std::filesystem::path path);
  const std::filesystem::path* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<const std::filesystem::path*> value_{nullptr};
};

// The values that exist from the start of the process, before the `Shell`.
struct EarlyState {
  WebRoot web_root;
  Guarded<std::vector<std::string>> pending_open_paths;
};

// Runs `fn` on the window's entry with the registry locked. Without an
// entry nothing runs: a `fn` that returns nothing makes it return false, any
// other gives its result, or nullopt.
template <class Fn>
auto with_entry(Shell& shell, const std::string& label, Fn&& fn) {
  using R = std::invoke_result_t<Fn, WindowEntry&>;
  auto windows = shell.windows.lock();
  WindowEntry* entry = find_entry(*windows, label);
  if constexpr (std::is_void_v<R>) {
    if (entry) fn(*entry);
    return entry != nullptr;
  } else {
    return entry ? std::optional<R>(fn(*entry)) : std::nullopt;
  }
}

struct AppContext;
class BackgroundWriter;

// The core's handle on one application: the context, the values that exist
// from the start, the state once setup registers it, and the platform's
// application once it is built. Every handler the core registers holds it.
class Core {
 public:
  explicit Core(const AppContext& context) : context_(context) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const AppContext& context() const { return context_; }
  EarlyState& early() { return early_; }
  // Writes the settings and state files of the data folder, off the caller's thread.
  BackgroundWriter& settings_writer() { return settings_; }

  // Registers the state once; later calls are ignored.
  void manage_state(std::shared_ptr<Shell> shell);
  // The registered state, or nullptr before setup registered it.
  std::shared_ptr<Shell> shell_state();
  // The registered state; its absence is a programming error.
  Shell& shell();

  // Set once the platform has built the application; later sets are ignored.
  void set_app(App& app);
  // The application; asking before it is built is a programming error.
  App& app();

 private:
  const AppContext& context_;
  EarlyState early_;
  std::mutex shell_mutex_;  // any thread
  std::shared_ptr<Shell> shell_;
  std::atomic<App*> app_{nullptr};
  BackgroundWriter settings_;
};

}  // namespace oz
