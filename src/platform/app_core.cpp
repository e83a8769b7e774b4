// The state registry and the context, the same in every backend; compiled
// into each backend's library.
#include "platform/app_core.h"

namespace oz {

void manage_state(App& app, std::shared_ptr<Shell> shell) {
  AppCore& core = app_core(app);
  std::lock_guard lock(core.shell_mutex);
  if (!core.shell) core.shell = std::move(shell);
}

std::shared_ptr<Shell> shell_state(App& app) {
  AppCore& core = app_core(app);
  std::lock_guard lock(core.shell_mutex);
  return core.shell;
}

const AppContext& app_context(App& app) { return *app_core(app).context; }
EarlyState& early_state(App& app) { return app_core(app).early; }

}  // namespace oz
