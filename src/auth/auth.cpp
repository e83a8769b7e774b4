/*
 * Connects the shared AuthState to the page command shell_auth. auth_commands wraps
 * prepare_shell_auth in a lambda that owns the state. prepare_shell_auth reads the arguments and
 * returns work that hands the op to auth_worker on the blocking pool. The work then waits on a
 * promise that the pool task fills, so the answer or the failure crosses threads through one
 * future. load_sign_in_settings runs at setup and leaves state.config empty when login.json is
 * absent or invalid.
 */
#include "auth/auth.h"

#include <future>

#include "auth/login_settings.h"
#include "lib/app_context.h"
#include "lib/startup.h"
#include "lib/state.h"

namespace oz {

void load_sign_in_settings(Core& core, AuthState& state) {
  if (auto text = read_json_setting(core.app(), "login.json"))
    state.config = parse_login_settings(*text);
}

std::vector<Command> auth_commands(std::shared_ptr<AuthState> state) {
  auto prepare = [state = std::move(state)](Core& core, const CommandRequest& request,
                                            ArgReader& args) {
    return prepare_shell_auth(core, state, request, args);
  };
  return {{"shell_auth", true, true, std::move(prepare), null_answer}};
}

CommandWork prepare_shell_auth(Core& core, std::shared_ptr<AuthState> state,
                               const CommandRequest& request, ArgReader& args) {
  std::string op = args.text("op");
  std::optional<std::string> provider = args.optional_text("provider");
  return [&core, state = std::move(state), label = request.webview, op = std::move(op),
          provider = std::move(provider)]() -> Answer {
    App& app = core.app();
    const bool start = op == "start";
    // Shared so the promise stays alive while both the pool task and this waiting thread still use
    // it.
    auto done = std::make_shared<std::promise<Json>>();
    auto result = done->get_future();
    spawn_blocking_task(app, [&app, &identifier = core.context().identifier, state, op, provider,
                              done] {
      try {
        done->set_value(auth_worker(app, identifier, state, op, provider));
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    Json answer;
    try {
      // Blocks until the pool task sets either the worker's value or its exception.
      answer = result.get();
    } catch (...) {
      // What failed may carry anything the worker held: the page gets a fixed text.
      return Rejection{"the sign-in task failed"};
    }
    // Only "start" sends the user away to the browser, so only that op brings the calling window
    // back and focuses it.
    if (start) {
      window_unminimize(app, label);
      window_set_focus(app, label);
    }
    return answer;
  };
}

}  // namespace oz
