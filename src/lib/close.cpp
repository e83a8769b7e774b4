#include "lib/close.h"

#include <chrono>

#include "lib/state.h"
#include "lib/windows.h"
#include "support/json_text.h"

namespace oz {

namespace {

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
      question.answered.wait_for(answer.native(), kStep);
      if (auto result = decided(*answer)) return *result;
    }
    {
      auto windows = state.windows.lock();
      WindowEntry* entry = find_entry(*windows, label);
      if (!entry) return true;
      if (entry->load_generation != generation) return false;
    }
    if (question.acknowledged.load()) continue;  // the page takes the time it needs
    if (monotonic_now(app) - start > kUnacknowledgedLimit) return true;
  }
}

}  // namespace

bool ask_close(App& app, const std::string& label) {
  Shell& state = shell(app);
  std::shared_ptr<CloseCheck> question;
  std::uint64_t generation = 0;
  bool asking = false;  // this thread asks; others join its question
  {
    auto windows = state.windows.lock();
    WindowEntry* found = find_entry(*windows, label);
    if (!found) return true;
    WindowEntry& entry = *found;
    if (entry.close_check) {
      question = entry.close_check;
    } else {
      if (!entry.loaded) return true;
      question = std::make_shared<CloseCheck>();
      entry.close_check = question;
      asking = true;
    }
    generation = entry.load_generation;
  }

  // The wait counts from before the page is asked: its answer may come at once.
  const auto start = monotonic_now(app);
  if (asking) {
    focus_window(app, label);
    if (find_window(app, label)) {
      eval_in_page(app, label, page_call_script("closeCheck", question->id));
    } else {
      answer_close_check(*question, true);
    }
  }

  const bool may_close = wait_for_answer(app, state, label, *question, generation, start);

  if (asking) {
    auto windows = state.windows.lock();
    WindowEntry* entry = find_entry(*windows, label);
    if (entry && entry->close_check == question) entry->close_check.reset();
  }
  return may_close;
}

std::shared_ptr<CloseCheck> find_close_check(Shell& state, const std::string& label,
                                             const std::string& id) {
  auto windows = state.windows.lock();
  WindowEntry* entry = find_entry(*windows, label);
  if (!entry || !entry->close_check || entry->close_check->id != id) return nullptr;
  return entry->close_check;
}

void set_all_windows_flag(App& app, bool allowed) {
  auto windows = shell(app).windows.lock();
  for (auto& [label, entry] : *windows) entry.close_allowed = allowed;
}

void close_after_asking(App& app, const std::string& label) {
  if (!ask_close(app, label)) return;
  {
    auto windows = shell(app).windows.lock();
    if (WindowEntry* entry = find_entry(*windows, label)) entry->close_allowed = true;
  }
  window_close(app, label);
}

void quit_flow(App& app, const std::vector<std::string>& labels) {
  for (const std::string& label : labels)
    if (!ask_close(app, label)) return;
  set_all_windows_flag(app, true);
  shell(app).quitting.store(true);
  exit_app(app, 0);
}

CommandWork prepare_close_ack(App& app, const CommandRequest& request, ArgReader& args) {
  std::string id = args.text("id");
  return [&app, label = request.webview, id]() -> Answer {
    if (auto question = find_close_check(shell(app), label, id)) question->acknowledged.store(true);
    return Json(nullptr);
  };
}

CommandWork prepare_close_answer(App& app, const CommandRequest& request, ArgReader& args) {
  std::string id = args.text("id");
  bool ok = args.boolean("ok");
  return [&app, label = request.webview, id, ok]() -> Answer {
    if (auto question = find_close_check(shell(app), label, id)) {
      question->acknowledged.store(true);
      answer_close_check(*question, ok);
    }
    return Json(nullptr);
  };
}

}  // namespace oz
