// Updates: the worker thread and its auto-check timer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/channel.h"
#include "platform/platform.h"

namespace oz {

// Starts the auto-check timer and the update worker, which reads `actions`.
void start_update_threads(App& app, const Channel<std::string>& actions, const Json& settings);

}  // namespace oz
