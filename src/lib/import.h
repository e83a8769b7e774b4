// The page's import commands: the work of shell_migration_manifest,
// shell_migration_blob and shell_migration_done after the dispatcher's sender
// check; `label` is the calling window.
#pragma once

#include <string>

#include "platform/platform.h"

namespace oz {

class Core;

Answer migration_manifest(Core& core, const std::string& label);
Answer migration_blob(Core& core, const std::string& label, const std::string& name);
Answer migration_done(Core& core, const std::string& label, bool ok);

}  // namespace oz
