#include "auth/auth.h"

#include <future>

#include "auth/auth_state.h"
#include "lib/state.h"

namespace oz {

std::function<Answer()> prepare_shell_auth(App& app, const CommandRequest& request,
                                           ArgReader& args) {
  std::string op = args.text("op");
  std::optional<std::string> provider = args.optional_text("provider");
  return [&app, label = request.webview, op = std::move(op),
          provider = std::move(provider)]() -> Answer {
    std::shared_ptr<AuthState> state = shell_state(app)->auth;
    const bool start = op == "start";
    auto done = std::make_shared<std::promise<Json>>();
    auto result = done->get_future();
    spawn_blocking_task(app, [&app, state, op, provider, done] {
      try {
        done->set_value(auth_worker(app, state, op, provider));
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    Json answer;
    try {
      answer = result.get();
    } catch (...) {
      // What failed may carry anything the worker held: the page gets a fixed text.
      return Rejection{"the sign-in task failed"};
    }
    if (start) {
      window_unminimize(app, label);
      window_set_focus(app, label);
    }
    return answer;
  };
}

}  // namespace oz
