#include "update/update_state.h"

#include <algorithm>
#include <array>

#include "lib/state.h"
#include "lib/windows.h"

namespace oz {

namespace {

// What the page may ask of the worker; "auto" is the timer's alone.
constexpr std::array<std::string_view, 4> kPageActions = {"download", "later", "restart", "check"};

}  // namespace

bool publish_update_state(Core& core, Json state) {
  Shell& s = core.shell();
  const Json* phase_value =
      state.is_object() && state.contains("phase") ? &state["phase"] : nullptr;
  const std::string phase =
      phase_value && phase_value->is_string() ? phase_value->get<std::string>() : "";
  const std::vector<std::string> labels = window_labels(core);
  std::optional<std::string> kept;
  {
    auto target = s.update_target.lock();
    if (*target && std::find(labels.begin(), labels.end(), **target) != labels.end())
      kept = *target;
  }
  // Offers and "ready" go to the window in use; the rest follow the last target.
  std::optional<std::string> target;
  if (phase == "available" || phase == "ready" || !kept) {
    target = target_window_label(core);
  } else {
    target = kept;
  }
  if (!target) return false;
  *s.update_target.lock() = *target;
  *s.update_state.lock() = state;
  const bool loaded =
      with_entry(s, *target, [](WindowEntry& entry) { return entry.loaded; }).value_or(false);
  // A page still loading gets the remembered state when it has loaded.
  if (loaded) push_to_page(core.app(), *target, "update", state);
  return true;
}

CommandWork shell_update_action(Core& core, const CommandRequest& request, ArgReader& args) {
  std::string action = args.text("action");
  return [&core, label = request.webview, action = std::move(action)]() -> Answer {
    if (std::find(kPageActions.begin(), kPageActions.end(), action) == kPageActions.end())
      return Json(nullptr);
    Shell& s = core.shell();
    *s.update_target.lock() = label;
    // The offer or "ready" state is over: no window gets it replayed.
    if (action == "later" || action == "restart") s.update_state.lock()->reset();
    bool updates_off = false;
    {
      auto sender = s.update_tx.lock();
      if (*sender) {
        (*sender)->send(action);
      } else {
        updates_off = true;
      }
    }
    if (updates_off && action == "check") push_update_disabled_error(core.app(), label);
    return Json(nullptr);
  };
}

void push_update_disabled_error(App& app, const std::string& label) {
  eval_in_page(app, label,
               "window.__ostrelShell.push('update',{phase:'error',message:'이 설치본에서는 "
               "업데이트 확인을 쓸 수 없습니다.'})");
}

}  // namespace oz
