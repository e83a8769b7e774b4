// Updates: the setup step that starts the worker thread and its auto-check
// timer, the published update state and the page's update command. The state
// lives in the core's `Shell` as plain values (the last state, the target
// window and the action sender).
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

// The page's update command, shell_update_action.
std::vector<Command> update_commands();

// The setup step: starts the update machinery when update.json names an
// endpoint and a key and nothing switched updates off.
void start_updates(Core& core);
// The switch and the variable that turn updates off.
bool updates_switched_off(const std::vector<std::string>& args,
                          const std::optional<std::string>& disable_variable);

// Starts the auto-check timer and then the update worker, which reads
// `actions`; `settings` is the parsed update.json.
void start_update_threads(Core& core, const UpdateChannel& actions, const Json& settings);
// Replaces the thread start for tests (empty: the real one again).
void set_update_threads_for_testing(
    std::function<void(Core&, const UpdateChannel&, const Json&)> start);

// Sends "auto" ten seconds after it starts and then every six hours, until
// the channel is closed. `sleep` waits for the given time.
void auto_check_timer(const UpdateChannel::Sender& actions,
                      const std::function<void(std::chrono::seconds)>& sleep);

// Handles the actions one after the other until the channel is closed.
// `self` sends to the same channel.
void update_worker(const UpdateChannel::Receiver& actions, Core& core, UpdateChannel::Sender self,
                   const Json& settings, UpdatePublisher publish);

}  // namespace oz
