// The registered handler of the private scheme.
#pragma once

#include "platform/platform.h"

namespace oz {

// Answers one request from the files under the web root, off the main
// thread; a file's bytes are read while they are sent.
void serve_app_request(App& app, const SchemeRequest& request, SchemeResponder responder);

}  // namespace oz
