// The browser
#pragma once

#include <string>

#include "support/result.h"

namespace oz {

// Hands a URL to the user's default browser, as one argument and never
// through a shell; any thread. Fails when nothing takes it.
Result<void> open_in_browser(const std::string& url);

}  // namespace oz
