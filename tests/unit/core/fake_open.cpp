// This test program replaces the open routine to see what reaches it.
#include "fixture.h"
#include "lib/open.h"

namespace oz {

OpenOutcome open_paths(App&, const std::vector<std::string>& paths,
                       const std::optional<std::string>&, bool) {
  auto& opened = test::OpenedPaths::get();
  {
    std::lock_guard lock(opened.mutex);
    opened.calls.push_back(paths);
  }
  opened.changed.notify_all();
  return {};
}

}  // namespace oz
