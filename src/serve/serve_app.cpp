// The registered scheme handler. Kept apart from serve.cpp so that the file serving can be linked
// without a platform backend.
#include "lib/state.h"
#include "serve/serve.h"
#include "serve/serve_app.h"

namespace oz {

void serve_app_request(App& app, const SchemeRequest& request, SchemeResponder responder) {
  // Resolving and opening the file may wait for the disk: not on the main thread.
  spawn_blocking_task(app, [&app, request, responder = std::move(responder)] {
    responder(serve_from_root(early_state(app).web_root.get(), request));
  });
}

}  // namespace oz
