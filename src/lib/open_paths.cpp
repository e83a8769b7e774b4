#include <mutex>

#include "lib/open.h"

namespace oz {

namespace {

std::mutex routine_mutex;
OpenRoutine& testing_routine() {
  static OpenRoutine routine;
  return routine;
}

}  // namespace

void set_open_routine_for_testing(OpenRoutine routine) {
  std::lock_guard lock(routine_mutex);
  testing_routine() = std::move(routine);
}

// Documents are not opened yet: the routine that reads them into windows is
// still to come. Every path counts as failed, silently.
OpenOutcome open_paths(App& app, const std::vector<std::string>& paths,
                       const std::optional<std::string>& target, bool silent) {
  OpenRoutine routine;
  {
    std::lock_guard lock(routine_mutex);
    routine = testing_routine();
  }
  if (routine) return routine(app, paths, target, silent);
  OpenOutcome outcome;
  outcome.failed = static_cast<std::uint32_t>(paths.size());
  return outcome;
}

}  // namespace oz
