#include "lib/print.h"

#include <future>
#include <memory>

#include "lib/state.h"

namespace oz {

CommandWork prepare_print(Core& core, const CommandRequest& request, ArgReader&) {
  return [&app = core.app(), label = request.webview]() -> Answer {
    // One boolean from the main thread. The print operation owns the sending
    // end; when it is dropped unrun, the wait ends as cancelled.
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> printed = result->get_future();
    print_webview(app, label, [result](bool ok) { result->set_value(ok); });
    result.reset();
    bool ok = false;
    try {
      ok = printed.get();
    } catch (const std::future_error&) {
      ok = false;
    }
    if (ok) return Json{{"ok", true}, {"reason", ""}};
    return Json{{"ok", false}, {"reason", "cancelled"}};
  };
}

}  // namespace oz
