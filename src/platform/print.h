// Printing
#pragma once

#include <functional>
#include <string>

namespace oz {

struct App;  // the running application, defined by the backend

// Prints the page of the window with the print dialog, on the main thread,
// without blocking it. `done` gets whether something was printed, once the
// dialog closed and the print operation finished or failed; it is dropped
// without a call when the window is gone before the dialog could be shown.
void print_webview(App&, const std::string& label, std::function<void(bool printed)> done);

}  // namespace oz
