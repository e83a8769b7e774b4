/*
 * Implements the shared state's small operations: close questions, registry lookup, and the
 * once-only slots for the web root, the Shell and the App. Each slot keeps its first value and
 * ignores later ones. The Shell slot uses a mutex, while the web root and App pointer use
 * compare-and-swap.
 */
#include "lib/state.h"

#include "lib/app_context.h"
#include "support/crypto.h"
#include "support/log.h"

namespace oz {

CloseCheck::CloseCheck() : id(random_hex(8)) {}

WindowEntry* find_entry(WindowRegistry& windows, const std::string& label) {
  auto found = windows.find(label);
  return found == windows.end() ? nullptr : &found->second;
}

void answer_close_check(CloseCheck& check, bool may_close) {
  {
    auto answer = check.answer.lock();
    // Only a question still pending takes the answer, so the first call wins. Waiters are notified
    // after the lock is released.
    if (*answer == CloseCheck::Answer::Pending)
      *answer = may_close ? CloseCheck::Answer::MayClose : CloseCheck::Answer::KeepOpen;
  }
  check.answered.notify_all();
}

Shell::Shell(std::optional<std::string> whats_new, std::optional<PendingImport> import)
    : whats_new_since(std::move(whats_new)), pending_import(std::move(import)) {}

void WebRoot::set(std::filesystem::path path) {
  auto* fresh = new std::filesystem::path(std::move(path));
  const std::filesystem::path* expected = nullptr;
  // A thread that loses the exchange frees its own copy. The winner's pointer is freed by
  // WebRoot's destructor.
  if (!value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

void Core::manage_state(std::shared_ptr<Shell> shell) {
  std::lock_guard lock(shell_mutex_);
  if (!shell_) shell_ = std::move(shell);
}

std::shared_ptr<Shell> Core::shell_state() {
  std::lock_guard lock(shell_mutex_);
  return shell_;
}

Shell& Core::shell() {
  auto state = shell_state();
  if (!state) fatal("the application state is used before it exists");
  return *state;  // registered once and kept for the life of the process
}

void Core::set_app(App& app) {
  App* expected = nullptr;
  // The exchange's result is ignored, so a second App leaves the first in place.
  app_.compare_exchange_strong(expected, &app, std::memory_order_acq_rel);
}

App& Core::app() {
  App* app = app_.load(std::memory_order_acquire);
  if (!app) fatal("the application is used before it is built");
  return *app;
}

}  // namespace oz
