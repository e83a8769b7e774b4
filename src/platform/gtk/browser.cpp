// The browser: the desktop's default handler for the URL's scheme, through
// GIO. The URL travels as one argument of the handler's command line.
#include <gio/gio.h>

#include "platform/gtk/gobject_ptr.h"
#include "platform/platform.h"

namespace oz {

Result<void> open_in_browser(const std::string& url) {
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) {
    return unexpected(error_of("no browser took the address", error));
  }
  return {};
}

}  // namespace oz
