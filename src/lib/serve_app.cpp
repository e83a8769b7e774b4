// The registered scheme handler, kept apart from the file serving, which is
// linked without a platform backend.
#include "lib/serve_app.h"

#include "lib/state.h"
#include "serve/serve.h"

namespace oz {

void serve_app_request(App& app, const WebRoot& web_root, const SchemeRequest& request,
                       SchemeResponder responder) {
  // Resolving and opening the file may wait for the disk: not on the main thread.
  spawn_blocking_task(app, [&web_root, request, responder = std::move(responder)] {
    responder(serve_from_root(web_root.get(), request));
  });
}

}  // namespace oz
