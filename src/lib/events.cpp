/*
 * Routes window and run events to the shell state. Drags only tell the page to show or hide its
 * drop state. Drops, close questions and quitting run on their own threads, so the event callback
 * returns at once. Window events that arrive before the shell state exists are ignored, while
 * system opens go to open_paths_in_thread, which keeps them until setup.
 */
#include "lib/events.h"

#include "lib/close.h"
#include "lib/open.h"
#include "lib/open_paths.h"
#include "lib/state.h"
#include "lib/windows.h"

namespace oz {

namespace {

// A window with no entry, or whose entry allows closing, closes normally. Otherwise the close is
// stopped and the question is asked on a thread. That thread captures core by reference, so core
// must outlive it.
void on_close_requested(Core& core, Shell& state, WindowEvent& event) {
  auto allowed =
      with_entry(state, event.label, [](WindowEntry& entry) { return entry.close_allowed; });
  if (!allowed || *allowed) return;
  prevent_close(event);
  spawn_thread(core.app(), "close_request",
               [&core, label = event.label] { close_after_asking(core, label); });
}

// Drops everything the window held; a thread waiting on its close question
// is told that it may close.
void on_destroyed(Shell& state, const std::string& label) {
  // The close check is taken out under the registry lock but answered only after that lock is
  // released. Documents registered for the window are then erased, since no page will fetch them.
  std::shared_ptr<CloseCheck> question;
  {
    auto windows = state.windows.lock();
    auto found = windows->find(label);
    if (found != windows->end()) {
      question = std::move(found->second.close_check);
      windows->erase(found);
    }
  }
  if (question) answer_close_check(*question, true);
  std::erase_if(*state.documents.lock(),
                [&](const auto& item) { return item.second.label == label; });
  // A label recorded as last focused or as update target is cleared, so nothing later is aimed at
  // the destroyed window.
  auto last = state.last_focused.lock();
  auto target = state.update_target.lock();
  if (*last == label) last->reset();
  if (*target == label) target->reset();
}

}  // namespace

void push_drag_state(App& app, const std::string& label, bool inside) {
  // A late drag event for a window that no longer exists is dropped.
  if (!find_window(app, label)) return;
  eval_in_page(app, label, page_call_script("dragState", inside));
}

void open_dropped_paths(Core& core, const std::vector<std::filesystem::path>& paths,
                        const std::string& label) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths) texts.push_back(path.string());
  open_paths(core, texts, label, false);
}

void on_window_event(Core& core, WindowEvent& event) {
  auto state = core.shell_state();
  if (!state) return;
  App& app = core.app();
  switch (event.kind) {
    case WindowEvent::Kind::focused:
      *state->last_focused.lock() = event.label;
      break;
    case WindowEvent::Kind::drag_enter:
      push_drag_state(app, event.label, true);
      break;
    case WindowEvent::Kind::drag_leave:
      push_drag_state(app, event.label, false);
      break;
    case WindowEvent::Kind::drag_drop:
      // A drop also ends the drag state. The paths and label are copied by value into the thread
      // that opens them.
      push_drag_state(app, event.label, false);
      spawn_thread(app, "dropped_files", [&core, paths = event.paths, label = event.label] {
        open_dropped_paths(core, paths, label);
      });
      break;
    case WindowEvent::Kind::close_requested:
      on_close_requested(core, *state, event);
      break;
    case WindowEvent::Kind::destroyed:
      on_destroyed(*state, event.label);
      break;
    case WindowEvent::Kind::unfocused:
    case WindowEvent::Kind::drag_over:
    case WindowEvent::Kind::other:
      break;
  }
}

// System opens are handed on before the state check. An exit is stopped only when the state
// exists, no quit is under way, the code is not kRestartCode and some window is open; quit_flow
// then asks those windows on its own thread. A restart or a request during quitting passes
// through.
void on_run_event(Core& core, RunEvent& event) {
  if (event.kind == RunEvent::Kind::opened) {
    open_paths_in_thread(core, opened_document_paths(event.urls));
    return;
  }
  if (event.kind != RunEvent::Kind::exit_requested) return;
  auto state = core.shell_state();
  if (!state || state->quitting.load() || event.exit_code == kRestartCode) return;
  std::vector<std::string> labels = window_labels(core);
  if (labels.empty()) return;
  prevent_exit(event);
  spawn_thread(core.app(), "quit_flow",
               [&core, labels = std::move(labels)] { quit_flow(core, labels); });
}

}  // namespace oz
