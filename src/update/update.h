// Updates: the worker thread and its auto-check timer, the published update
// state and the page's update command.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/commands.h"
#include "platform/platform.h"
#include "support/channel.h"
#include "update/update_state.h"
#include "update/updater_calls.h"

namespace oz {

using UpdateChannel = Channel<std::string>;

// Starts the auto-check timer and then the update worker, which reads
// `actions`; `settings` is the parsed update.json.
void start_update_threads(App& app, const UpdateChannel& actions, const Json& settings);
// Replaces the thread start for tests (empty: the real one again).
void set_update_threads_for_testing(
    std::function<void(App&, const UpdateChannel&, const Json&)> start);

// Sends "auto" ten seconds after it starts and then every six hours, until
// the channel is closed. `sleep` waits for the given time.
void auto_check_timer(const UpdateChannel::Sender& actions,
                      const std::function<void(std::chrono::seconds)>& sleep);

// Handles the actions one after the other until the channel is closed.
// `self` sends to the same channel.
void update_worker(const UpdateChannel::Receiver& actions, App& app, UpdateChannel::Sender self,
                   const Json& settings, UpdatePublisher publish);

}  // namespace oz
