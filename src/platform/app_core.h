// What every backend's application object holds for the core: the context,
// the values that exist from the start, and the state once setup registers it.
#pragma once

#include <memory>
#include <mutex>

#include "lib/state.h"
#include "platform/platform.h"

namespace oz {

struct AppCore {
  const AppContext* context = nullptr;
  EarlyState early;
  std::mutex shell_mutex;  // any thread
  std::shared_ptr<Shell> shell;
};

// Implemented by each backend.
AppCore& app_core(App& app);

}  // namespace oz
