#include "migrate/pending_import.h"

namespace oz {

// The importer of the earlier edition's export is not built yet: no import is offered.
std::optional<PendingImport> check_pending_import(const std::filesystem::path&,
                                                  const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace oz
