#include "lib/close.h"

#include <chrono>

#include "lib/state.h"
#include "lib/windows.h"
#include "support/json_text.h"

namespace oz {

namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(300);
constexpr auto kUnacknowledgedLimit = std::chrono::seconds(3);

}  // namespace

bool ask_close(App& app, const std::string& label) {
  Shell& state = shell(app);
  std::shared_ptr<CloseCheck> question;
  std::uint64_t generation = 0;
  bool created = false;
  {
    auto windows = state.windows.lock();
    auto found = windows->find(label);
    if (found == windows->end()) return true;
    WindowEntry& entry = found->second;
    if (entry.close_check) {
      question = entry.close_check;
    } else {
      if (!entry.loaded) return true;
      question = std::make_shared<CloseCheck>();
      entry.close_check = question;
      created = true;
    }
    generation = entry.load_generation;
  }
  if (created) {
    focus_window(app, label);
    if (find_window(app, label)) {
      eval_in_page(
          app, label,
          "try{window.__ostrelShell.closeCheck(" + json_text(Json(question->id)) + ")}catch(e){}");
    } else {
      answer_close_check(*question, true);
    }
  }

  const auto started = monotonic_now(app);
  bool may_close = true;
  for (;;) {
    {
      auto answer = question->answer.lock();
      question->answered.wait_for(answer.native(), kWaitStep,
                                  [&] { return *answer != CloseCheck::Answer::Pending; });
      if (*answer != CloseCheck::Answer::Pending) {
        may_close = *answer == CloseCheck::Answer::MayClose;
        break;
      }
    }
    {
      auto windows = state.windows.lock();
      auto found = windows->find(label);
      if (found == windows->end()) break;
      if (found->second.load_generation != generation) {
        may_close = false;
        break;
      }
    }
    if (!question->acknowledged && monotonic_now(app) - started > kUnacknowledgedLimit) break;
  }
  if (created) {
    auto windows = state.windows.lock();
    auto found = windows->find(label);
    if (found != windows->end() && found->second.close_check == question)
      found->second.close_check.reset();
  }
  return may_close;
}

void set_all_windows_flag(App& app, bool allowed) {
  auto windows = shell(app).windows.lock();
  for (auto& [label, entry] : *windows) entry.close_allowed = allowed;
}

}  // namespace oz
