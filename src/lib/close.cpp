/*
 * Runs the close question between a worker thread and a window's page. ask_close puts a shared
 * CloseCheck on the window's entry, or joins one already there. It asks the page through a script,
 * then waits in wait_for_answer. The page's shell_close_ack and shell_close_answer commands find
 * the same CloseCheck by window and id, then mark it acknowledged or answer it. Only the asking
 * thread removes the question afterwards, and only if it is still the one on the entry.
 * close_after_asking and quit_flow build on ask_close to close one window or to quit.
 */
#include "lib/close.h"

#include <chrono>

#include "lib/state.h"
#include "lib/windows.h"
#include "support/json_text.h"

namespace oz {

namespace {

// Between steps the wait re-reads the window entry, so a closed or reloaded window is noticed
// within about 300 ms.
constexpr auto kStep = std::chrono::milliseconds(300);
constexpr auto kUnacknowledgedLimit = std::chrono::seconds(3);

std::optional<bool> decided(CloseCheck::Answer answer) {
  if (answer == CloseCheck::Answer::Pending) return std::nullopt;
  return answer == CloseCheck::Answer::MayClose;
}

// Waits for the question's answer in steps, looking at the window between
// them: gone means it may close, a new page load means it stays.
bool wait_for_answer(App& app, Shell& state, const std::string& label, CloseCheck& question,
                     std::uint64_t generation, std::chrono::steady_clock::time_point start) {
  for (;;) {
    {
      auto answer = question.answer.lock();
      if (auto result = decided(*answer)) return *result;
      // The answer's lock is held through its native handle while waiting. The answer is checked
      // again afterwards because the wait can end on a timeout with no answer.
      question.answered.wait_for(answer.native(), kStep);
      if (auto result = decided(*answer)) return *result;
    }
    auto now = with_entry(state, label, [](WindowEntry& entry) { return entry.load_generation; });
    // No entry means the window is gone, so closing goes ahead.
    if (!now) return true;
    if (*now != generation) return false;
    // An acknowledged page has no time limit. Before acknowledgement, more than 3 s since start
    // decides for closing.
    if (question.acknowledged.load()) continue;  // the page takes the time it needs
    if (monotonic_now(app) - start > kUnacknowledgedLimit) return true;
  }
}

}  // namespace

bool ask_close(Core& core, const std::string& label) {
  App& app = core.app();
  Shell& state = core.shell();
  std::shared_ptr<CloseCheck> question;
  std::uint64_t generation = 0;
  bool asking = false;  // this thread asks; others join its question
  // Joins the window's open question or puts a new one; none when it may close at once.
  auto waits = with_entry(state, label, [&](WindowEntry& entry) {
    if (entry.close_check) {
      question = entry.close_check;
    } else {
      // A page that never finished loading is not asked; the window may close at once.
      if (!entry.loaded) return false;
      question = std::make_shared<CloseCheck>();
      entry.close_check = question;
      asking = true;
    }
    // Askers and joiners both record the current load generation, so a reload after this point
    // ends their wait with a refusal.
    generation = entry.load_generation;
    return true;
  });
  // An empty result means the window is not registered. It closes without a question, just as a
  // window with an unloaded page does.
  if (!waits.value_or(false)) return true;

  // The wait counts from before the page is asked: its answer may come at once.
  const auto start = monotonic_now(app);
  if (asking) {
    focus_window(app, label);
    // A window that cannot be found gets the question answered yes at once, so joiners are not
    // held up to the limit.
    if (find_window(app, label)) {
      eval_in_page(app, label, page_call_script("closeCheck", question->id));
    } else {
      answer_close_check(*question, true);
    }
  }

  const bool may_close = wait_for_answer(app, state, label, *question, generation, start);

  if (asking) {
    with_entry(state, label, [&](WindowEntry& entry) {
      // A later question may already have replaced this one, so the entry is cleared only if it
      // still holds this question.
      if (entry.close_check == question) entry.close_check.reset();
    });
  }
  return may_close;
}

std::shared_ptr<CloseCheck> find_close_check(Shell& state, const std::string& label,
                                             const std::string& id) {
  auto found = with_entry(state, label, [&](WindowEntry& entry) {
    return entry.close_check && entry.close_check->id == id ? entry.close_check : nullptr;
  });
  return found.value_or(nullptr);
}

void set_all_windows_flag(Core& core, bool allowed) {
  auto windows = core.shell().windows.lock();
  for (auto& [label, entry] : *windows) entry.close_allowed = allowed;
}

void close_after_asking(Core& core, const std::string& label) {
  if (!ask_close(core, label)) return;
  // close_allowed is set on the entry before the window is closed again, after the page agreed.
  with_entry(core.shell(), label, [](WindowEntry& entry) { entry.close_allowed = true; });
  window_close(core.app(), label);
}

void quit_flow(Core& core, const std::vector<std::string>& labels) {
  for (const std::string& label : labels)
    if (!ask_close(core, label)) return;
  set_all_windows_flag(core, true);
  core.shell().quitting.store(true);
  exit_app(core.app(), 0);
}

CommandWork prepare_close_ack(Core& core, const CommandRequest& request, ArgReader& args) {
  std::string id = args.text("id");
  return [&core, label = request.webview, id]() -> Answer {
    if (auto question = find_close_check(core.shell(), label, id))
      question->acknowledged.store(true);
    return Json(nullptr);
  };
}

CommandWork prepare_close_answer(Core& core, const CommandRequest& request, ArgReader& args) {
  std::string id = args.text("id");
  bool ok = args.boolean("ok");
  return [&core, label = request.webview, id, ok]() -> Answer {
    if (auto question = find_close_check(core.shell(), label, id)) {
      question->acknowledged.store(true);
      // An id that matches no open question of this window finds nothing. The command then does
      // nothing and still answers null.
      answer_close_check(*question, ok);
    }
    return Json(nullptr);
  };
}

}  // namespace oz
