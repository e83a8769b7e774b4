// Asking a page before its window closes or the application quits: the close
// question, the page's acknowledgement and answer, and the quit flow.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/commands.h"
#include "platform/platform.h"

namespace oz {

struct CloseCheck;
struct Shell;
class Core;

// Asks the page of the window whether the window may close and waits for the
// answer (true: it may). Worker threads only: the answer arrives as a page
// command on the main thread. A window that is not registered, whose page
// never finished loading or that cannot be asked may close; a reload meanwhile
// keeps it open; a page that does not acknowledge within 3 s lets it close.
bool ask_close(Core& core, const std::string& label);

// The open question of that window when its id is `id`.
std::shared_ptr<CloseCheck> find_close_check(Shell& shell, const std::string& label,
                                             const std::string& id);

// Sets `close_allowed` on every registered window.
void set_all_windows_flag(Core& core, bool allowed);

// The close-request thread: asks the page, and on agreement lets the window
// close and closes it again.
void close_after_asking(Core& core, const std::string& label);

// The quit thread: asks each window in order and stops at the first refusal;
// when all agree, lets every window close, marks the application as quitting
// and exits with code 0.
void quit_flow(Core& core, const std::vector<std::string>& labels);

// shell_close_ack {id} and shell_close_answer {id, ok}: they act on the
// calling window's open question only.
CommandWork prepare_close_ack(Core& core, const CommandRequest& request, ArgReader& args);
CommandWork prepare_close_answer(Core& core, const CommandRequest& request, ArgReader& args);

}  // namespace oz
