#include "lib/open.h"

namespace oz {

// Documents are not opened yet: the routine that reads them into windows is
// still to come. Every path counts as failed, silently.
OpenOutcome open_paths(App&, const std::vector<std::string>& paths,
                       const std::optional<std::string>&, bool) {
  OpenOutcome outcome;
  outcome.failed = static_cast<std::uint32_t>(paths.size());
  return outcome;
}

}  // namespace oz
