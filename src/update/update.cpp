/*
 * Runs the update cycle on two detached threads: a timer that posts "auto" into a string channel,
 * and a worker that reads actions from that channel one at a time. The worker moves through idle,
 * available and ready phases: a check stores the found update as pending and publishes an offer, a
 * download holds the package and publishes "ready", and a restart checks again, asks every window
 * to close and installs. When publishing returns false, the worker sends itself the next action,
 * so the cycle goes on without a page. start_updates checks update.json and the off switches
 * before any thread starts.
 */
#include "update/update.h"

#include <set>
#include <thread>

#include "lib/close.h"
#include "lib/startup.h"
#include "lib/state.h"
#include "lib/windows.h"
#include "support/json_text.h"

namespace oz {

namespace {

// The first automatic check comes 10 s after the timer starts, then every 21600 s, which is 6
// hours.
constexpr auto kFirstCheck = std::chrono::seconds(10);
constexpr auto kCheckInterval = std::chrono::seconds(21600);
constexpr auto kRestartCheckTimeout = std::chrono::seconds(5);

// Page-facing messages for the error states; kNewerDownloadFailed is used only when the newer
// build found at restart cannot be downloaded.
constexpr const char* kCheckFailed = "업데이트를 확인하지 못했습니다. 인터넷 연결을 확인해 주세요.";
constexpr const char* kDownloadFailed = "업데이트 파일을 받지 못했습니다. 잠시 뒤 다시 시도합니다.";
constexpr const char* kNewerDownloadFailed =
    "업데이트 파일을 받지 못했습니다. 잠시 뒤 다시 시도해 주세요.";
constexpr const char* kInstallFailed = "업데이트를 적용하지 못했습니다.";

// A function-local static; when it is non-empty, start_update_threads calls it instead of spawning
// the threads.
std::function<void(Core&, const UpdateChannel&, const Json&)>& thread_start_for_testing() {
  static std::function<void(Core&, const UpdateChannel&, const Json&)> start;
  return start;
}

Json error_state(const char* message) { return Json{{"phase", "error"}, {"message", message}}; }

// The worker's own state, held on its thread only.
class UpdateWorker {
 public:
  // A missing "url" or "pubkey" becomes an empty string; allowHttpForTest counts only when it is
  // the JSON value true, so the string "true" leaves it off.
  UpdateWorker(Core& core, UpdateChannel::Sender self, const Json& settings,
               UpdatePublisher publish)
      : core_(core),
        app_(core.app()),
        self_(std::move(self)),
        url_(string_member(settings, "url").value_or("")),
        pubkey_(string_member(settings, "pubkey").value_or("")),
        allow_http_for_test_(settings.is_object() &&
                             settings.value("allowHttpForTest", Json()) == true),
        publish_(std::move(publish)) {}

  // "auto" and "check" both run a check, but only "check" counts as manual; "download" and
  // "restart" are ignored unless the phase allows them, and unknown actions are dropped without a
  // reply.
  void handle(const std::string& action) {
    log("action " + action);
    if (action == "auto" || action == "check") {
      check(action == "check");
    } else if (action == "later") {
      // Remembers the current offer so that automatic checks finding this same version stay quiet.
      deferred_ = offered_;
    } else if (action == "download" && phase_ == Phase::available && pending_) {
      download();
    } else if (action == "restart" && phase_ == Phase::ready) {
      restart();
    }
  }

 private:
  enum class Phase { idle, available, ready };

  void log(std::string_view message) { append_update_log(app_, message); }
  bool publish(Json state) { return publish_(std::move(state)); }
  Json ready_state() const { return Json{{"phase", "ready"}, {"version", offered_}}; }

  // A null timeout leaves the UpdateCheck's own default timeout in place.
  Result<std::optional<FoundUpdate>> check_endpoint(std::optional<std::chrono::seconds> timeout) {
    return check_for_update_blocking(core_, url_, pubkey_, timeout, allow_http_for_test_);
  }

  void check(bool manual) {
    // Taken before the check so that a failed or empty check keeps showing "ready" while a package
    // is still held, instead of an error or "latest".
    const bool was_ready = phase_ == Phase::ready;
    auto found = check_endpoint(std::nullopt);
    if (!found) {
      log("check failed " + found.error().message());
      if (manual) publish(was_ready ? ready_state() : error_state(kCheckFailed));
      return;
    }
    if (!*found) {
      log("update-not-available");
      if (manual)
        publish(was_ready ? ready_state()
                          : Json{{"phase", "latest"}, {"version", running_version(core_)}});
      return;
    }
    FoundUpdate update = std::move(**found);
    log("update-available " + update.version);
    // A found version that is not newer than the downloaded one keeps the held package: held
    // 1.2.0, found 1.2.0 or 1.1.0, and the worker stays ready.
    if (was_ready && !offered_.empty() && !is_newer_version(update.version, offered_)) {
      if (manual) publish(ready_state());
      return;
    }
    // A newer release makes the held package stale, and the phase drops back to available, so
    // "restart" is refused until the new build is downloaded.
    if (was_ready) {
      log("newer than downloaded " + offered_ + "; dropping stale");
      held_.reset();
    }
    offered_ = update.version;
    notes_ = release_notes_text(update.notes.value_or(""));
    pending_ = std::move(update);
    phase_ = Phase::available;
    // An automatic check of the version the user put off stays silent, although the phase is still
    // set to available; a manual check always publishes.
    if (deferred_ && *deferred_ == offered_ && !manual) return;
    // With no window to show the offer, the download is queued; it runs after the current action,
    // because the worker reads the channel in order.
    if (!publish(Json{{"phase", "available"}, {"version", offered_}, {"notes", notes_}}))
      self_.send("download");
  }

  void download() {
    const FoundUpdate update = *pending_;
    log("download started");
    auto package = download_update_blocking(update, publish_);
    if (!package) {
      log("download failed " + package.error().message());
      // The phase stays available and pending_ stays set, so a later "download" retries.
      publish(error_state(kDownloadFailed));
      return;
    }
    held_ = std::move(*package);
    log("update-downloaded");
    phase_ = Phase::ready;
    // With no window, the restart is queued; every_window_agrees then finds no labels and agrees
    // at once.
    if (!publish(ready_state())) self_.send("restart");
  }

  void restart() {
    // The short timeout keeps a slow server from holding up the restart; if the check fails, the
    // held package is installed as it is.
    auto found = check_endpoint(kRestartCheckTimeout);
    if (!found) {
      log("restart check failed " + found.error().message() + "; installing held");
    } else if (*found && is_newer_version((*found)->version, offered_)) {
      FoundUpdate newer = std::move(**found);
      log("newer " + newer.version + " found at restart (held " + offered_ +
          "); downloading first");
      publish(
          Json{{"phase", "progress"}, {"percent", 0}, {"newer", true}, {"version", newer.version}});
      auto package = download_update_blocking(newer, publish_);
      // The phase stays ready and the older package stays held, so a later "restart" tries again.
      if (!package) {
        log("newer download failed " + package.error().message() +
            "; not installing the held version");
        publish(error_state(kNewerDownloadFailed));
        return;
      }
      offered_ = newer.version;
      notes_ = release_notes_text(newer.notes.value_or(""));
      pending_ = std::move(newer);
      held_ = std::move(*package);
    }
    ask_and_install();
  }

  // Every window is asked, in label order, until one refuses. A window that
  // opened while the questions ran is asked too before anything is installed:
  // the relaunch would otherwise close it without a word.
  bool every_window_agrees() {
    std::set<std::string> asked;
    for (;;) {
      bool fresh = false;
      for (const std::string& label : window_labels(core_)) {
        if (!asked.insert(label).second) continue;
        fresh = true;
        // The first refusal ends the questions; windows not yet asked are left alone.
        if (!ask_close(core_, label)) return false;
      }
      if (!fresh) return true;
    }
  }

  void ask_and_install() {
    if (!every_window_agrees()) {
      log("restart cancelled by user (unsaved changes)");
      publish(ready_state());
      return;
    }
    // With nothing pending or held, it returns without publishing anything.
    if (!pending_ || !held_) return;
    log("user chose restart; installing");
    // The flag is set on every window before installing and reset to false when the install fails.
    set_all_windows_flag(core_, true);
    auto installed = updater_install(app_, *pending_, *held_);
    if (installed) {
      log("installed; restarting");
      restart_app(app_);
    }
    log("install failed " + installed.error().message());
    set_all_windows_flag(core_, false);
    publish(error_state(kInstallFailed));
  }

  Core& core_;
  App& app_;
  const UpdateChannel::Sender self_;
  const std::string url_;
  const std::string pubkey_;
  const bool allow_http_for_test_;
  const UpdatePublisher publish_;

  Phase phase_ = Phase::idle;
  // The update record for offered_, the version last offered.
  std::optional<FoundUpdate> pending_;
  // The downloaded package; it is set only together with the ready phase.
  std::optional<UpdatePackage> held_;
  std::string offered_;
  std::string notes_;
  // The version the user answered "later" to; automatic checks of that version publish nothing.
  std::optional<std::string> deferred_;
};

}  // namespace

// It sleeps before the first send, and it stops when a send fails because the channel was closed.
void auto_check_timer(const UpdateChannel::Sender& actions,
                      const std::function<void(std::chrono::seconds)>& sleep) {
  sleep(kFirstCheck);
  while (actions.send("auto")) sleep(kCheckInterval);
}

// The worker is built on the calling thread, and recv returns empty once the channel closes, which
// ends the loop.
void update_worker(const UpdateChannel::Receiver& actions, Core& core, UpdateChannel::Sender self,
                   const Json& settings, UpdatePublisher publish) {
  UpdateWorker worker(core, std::move(self), settings, std::move(publish));
  while (auto action = actions.recv()) worker.handle(*action);
}

void start_update_threads(Core& core, const UpdateChannel& actions, const Json& settings) {
  // The test start replaces both threads.
  if (auto& start = thread_start_for_testing()) return start(core, actions, settings);
  // Captures core by reference, so core must outlive the detached threads.
  UpdatePublisher publish = [&core](Json state) {
    return publish_update_state(core, std::move(state));
  };
  spawn_detached("update-timer", [timer = actions.sender()] {
    auto_check_timer(timer, [](std::chrono::seconds time) { std::this_thread::sleep_for(time); });
  });
  // The worker captures copies of the channel, the settings and the publisher; the timer holds
  // only a sender.
  spawn_detached("update-worker", [&core, actions, settings, publish] {
    update_worker(actions.receiver(), core, actions.sender(), settings, publish);
  });
}

void set_update_threads_for_testing(
    std::function<void(Core&, const UpdateChannel&, const Json&)> start) {
  thread_start_for_testing() = std::move(start);
}

std::vector<Command> update_commands() {
  return {{"shell_update_action", false, true, shell_update_action, null_answer}};
}

// The switch must match "--no-update-check" exactly; the variable switches updates off only when
// it is exactly "1", so "true" or an unset variable does not.
bool updates_switched_off(const std::vector<std::string>& args,
                          const std::optional<std::string>& disable_variable) {
  for (const std::string& arg : args)
    if (arg == "--no-update-check") return true;
  return disable_variable == "1";
}

void start_updates(Core& core) {
  App& app = core.app();
  auto text = read_json_setting(app, "update.json");
  auto settings = text ? parse_json(*text) : std::nullopt;
  // Returns silently unless update.json parses and has string members "url" and "pubkey".
  if (!settings || !string_member(*settings, "url") || !string_member(*settings, "pubkey")) return;
  if (updates_switched_off(program_args(app), env_var(app, "OSTREL_ZORADA_DISABLE_UPDATE"))) return;
  Channel<std::string> actions;
  *core.shell().update_tx.lock() = actions.sender();
  start_update_threads(core, actions, *settings);
}

}  // namespace oz
