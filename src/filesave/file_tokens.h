// File tokens: the names a page uses for the files opened in its window.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/guarded.h"

namespace oz {

// One window's tokens (32 lower-case hex digits) and the canonical paths they stand for.
struct FileTokenMap {
  Guarded<std::map<std::string, std::filesystem::path>> paths;
};

}  // namespace oz
