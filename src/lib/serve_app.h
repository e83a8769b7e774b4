// The registered handler of the private scheme.
#pragma once

#include "platform/platform.h"

namespace oz {

class WebRoot;

// Answers one request from the files under the web root, off the main
// thread; a file's bytes are read while they are sent.
void serve_app_request(App& app, const WebRoot& web_root, const SchemeRequest& request,
                       SchemeResponder responder);

}  // namespace oz
