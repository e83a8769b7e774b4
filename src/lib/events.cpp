#include "lib/events.h"

#include "lib/state.h"
#include "lib/windows.h"

namespace oz {

// The close question, drops and the quit flow are still to come; a window
// closes at once and an exit request passes.
void on_window_event(App& app, WindowEvent& event) {
  auto state = shell_state(app);
  if (!state) return;
  switch (event.kind) {
    case WindowEvent::Kind::focused:
      *state->last_focused.lock() = event.label;
      break;
    case WindowEvent::Kind::destroyed: {
      std::shared_ptr<CloseCheck> question;
      {
        auto windows = state->windows.lock();
        auto found = windows->find(event.label);
        if (found != windows->end()) {
          question = std::move(found->second.close_check);
          windows->erase(found);
        }
      }
      if (question) answer_close_check(*question, true);
      std::erase_if(*state->documents.lock(),
                    [&](const auto& item) { return item.second.label == event.label; });
      auto last = state->last_focused.lock();
      auto target = state->update_target.lock();
      if (*last == event.label) last->reset();
      if (*target == event.label) target->reset();
      break;
    }
    default:
      break;
  }
}

void on_run_event(App&, RunEvent&) {}

void on_menu_event(App&, const std::string&) {}

// The application menu is still to come.
Result<void> install_app_menu(App&) { return {}; }

}  // namespace oz
