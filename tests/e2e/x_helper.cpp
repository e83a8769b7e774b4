// What a window manager and a file manager do to a window, for the end-to-end
// tests. Exits 0 when done, 1 on failure (with a line on standard error).
//   close <window>             the close button: a WM_DELETE_WINDOW request
//   destroy <window>           the window vanishes under the application
//   parent <window>            prints the window a dialog is transient for
//   wait-wm                    waits up to 10 s for a window manager to announce itself
//   drop <window> <x> <y> <path>...
//                              drags the files from outside over the point (x, y)
//                              of the window and drops them there (XDND)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Opened once in main and used by every helper; each command runs to its end on this one
// connection.
Display* display = nullptr;

// Exit status 1 and the line on standard error are the failure signal the tests read; [[noreturn]]
// lets callers such as drop end without a return.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "x_helper: %s\n", why.c_str());
  std::exit(1);
}

// With only_if_exists False the server creates an atom it does not yet know, so these names always
// yield a usable atom.
Atom atom(const char* name) { return XInternAtom(display, name, False); }

Window window_arg(const char* text) {
  char* end = nullptr;
  // Base 0 accepts decimal, 0x hex and leading-0 octal, so "0x1c00003" and "29360131" name the
  // same window; trailing text and id 0 are refused.
  unsigned long id = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0' || id == 0) fail(std::string("not a window id: ") + text);
  return static_cast<Window>(id);
}

// With propagate False and an empty event mask, the message goes to the clients that selected
// events on the window itself, which is where the close and XDND messages are meant to land;
// format 32 makes data.l the five longs.
void send_message(Window to, Atom type, std::array<long, 5> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = to;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
  if (!XSendEvent(display, to, False, NoEventMask, &event)) fail("a message could not be sent");
  XFlush(display);
}

int close_window(Window window) {
  // The first long names the protocol, WM_DELETE_WINDOW, and the second carries the time; the
  // helper does not wait to see whether the application actually closes.
  send_message(window, atom("WM_PROTOCOLS"),
               {static_cast<long>(atom("WM_DELETE_WINDOW")), CurrentTime, 0, 0, 0});
  // XSync waits until the server has processed the request, so returning from main cannot lose it.
  XSync(display, False);
  return 0;
}

int destroy_window(Window window) {
  // Any client may destroy any window, so the application sees its window disappear without having
  // asked for it.
  XDestroyWindow(display, window);
  XSync(display, False);
  return 0;
}

int print_parent(Window window) {
  Window parent = 0;
  // A window without the hint and a window whose hint names window 0 both count as having no
  // parent.
  if (!XGetTransientForHint(display, window, &parent) || parent == 0)
    fail("the window is transient for none");
  // Printed in decimal, a form window_arg accepts back.
  std::printf("%lu\n", static_cast<unsigned long>(parent));
  return 0;
}

// "file:///..." for an absolute path, its bytes percent-encoded where needed.
std::string file_uri(const std::string& path) {
  std::string uri = "file://";
  for (unsigned char c : path) {
    // Letters, digits and "/-._~" pass unchanged; every other byte, including each byte of a
    // multibyte UTF-8 character, becomes %XX in upper-case hex, so a space becomes %20.
    if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
      uri += static_cast<char>(c);
    } else {
      // "%" plus two hex digits plus the terminator fill the four bytes exactly.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

// The drag source's side of XDND: enter, positions until the target accepts,
// drop, and the dropped data for whoever asks, until the target finishes.
int drop(Window target, int x, int y, const std::vector<std::string>& paths) {
  const Atom aware = atom("XdndAware"), enter = atom("XdndEnter"), position = atom("XdndPosition"),
             status = atom("XdndStatus"), drop_message = atom("XdndDrop"),
             finished = atom("XdndFinished"), leave = atom("XdndLeave"),
             selection = atom("XdndSelection"), copy = atom("XdndActionCopy"),
             uri_list = atom("text/uri-list");

  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // XdndAware holds a single atom-typed value, the highest protocol version the target speaks;
  // without it the window takes no drops.
  if (XGetWindowProperty(display, target, aware, 0, 1, False, XA_ATOM, &type, &format, &count,
                         &after, &data) != Success ||
      count != 1) {
    fail("the window takes no drops");
  }
  // This source speaks up to version 5, so the lower of the two versions is announced.
  const long version = std::min<long>(5, *reinterpret_cast<Atom*>(data));
  XFree(data);

  std::string list;
  // Each text/uri-list line ends in CR LF, the last one included.
  for (const auto& path : paths) list += file_uri(path) + "\r\n";

  // An off-screen 1×1 window acts as the drag source: the XDND messages name it, and because it
  // owns XdndSelection the target's request for the data comes to this connection.
  Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display, source, PropertyChangeMask);
  XSetSelectionOwner(display, selection, source, CurrentTime);

  int root_x = 0, root_y = 0;
  Window child = 0;
  // XdndPosition carries root-window coordinates, so the point, given relative to the target, is
  // translated first.
  XTranslateCoordinates(display, target, DefaultRootWindow(display), x, y, &root_x, &root_y,
                        &child);
  // x goes in the high 16 bits and y in the low 16: (300, 200) gives 300 << 16 | 200 = 19660800 +
  // 200 = 19661000.
  const long point = (static_cast<long>(root_x) << 16) | (root_y & 0xffff);

  // XdndEnter puts the version in bits 24 to 31 and leaves bit 0 clear, which means the types are
  // listed inline, here only text/uri-list.
  send_message(target, enter,
               {static_cast<long>(source), version << 24, static_cast<long>(uri_list), 0, 0});
  // The fifth long is the action asked for, copy.
  send_message(target, position,
               {static_cast<long>(source), 0, point, CurrentTime, static_cast<long>(copy)});

  enum class Stage { positioning, dropped } stage = Stage::positioning;
  // The whole exchange gets 15 s; while no event waits and no drop has been sent, a position is
  // sent again every 200 ms, so a target that ignored the earlier ones is asked once more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  auto next_position = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < deadline) {
    // Polling with a 5 ms sleep lets one thread serve both the resend timer and the event queue.
    if (XPending(display) == 0) {
      if (stage == Stage::positioning && std::chrono::steady_clock::now() > next_position) {
        send_message(target, position,
                     {static_cast<long>(source), 0, point, CurrentTime, static_cast<long>(copy)});
        next_position = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      }
      struct timespec pause {
        0, 5'000'000
      };
      nanosleep(&pause, nullptr);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    // The target fetches the data by converting XdndSelection; the reply names the property that
    // was written, or None for any other target type, which tells the requestor that the
    // conversion failed.
    if (event.type == SelectionRequest) {
      XSelectionRequestEvent& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      reply.xselection.property = None;
      if (request.target == uri_list) {
        // A requestor that passes property None gets the data under the target atom instead.
        Atom property = request.property != None ? request.property : request.target;
        XChangeProperty(display, request.requestor, property, uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        reply.xselection.property = property;
      }
      XSendEvent(display, request.requestor, False, NoEventMask, &reply);
      XFlush(display);
    } else if (event.type == ClientMessage && event.xclient.message_type == status &&
               stage == Stage::positioning) {
      // Bit 0 of XdndStatus's second long means the target would accept a drop here; without it
      // the positions keep going until the deadline.
      if ((event.xclient.data.l[1] & 1) != 0) {
        send_message(target, drop_message, {static_cast<long>(source), 0, CurrentTime, 0, 0});
        stage = Stage::dropped;
      }
    } else if (event.type == ClientMessage && event.xclient.message_type == finished) {
      // XdndFinished is taken in either stage and ends the helper with success.
      return 0;
    }
  }
  // On time-out the target is sent XdndLeave so it can drop its drag state before the helper fails
  // with a message that names the stage reached.
  send_message(target, leave, {static_cast<long>(source), 0, 0, 0, 0});
  fail(stage == Stage::positioning ? "the window did not accept the drag"
                                   : "the window did not finish the drop");
}

// A window manager that follows the desktop conventions names its check
// window on the root window.
int wait_for_window_manager() {
  // One window id in the root window's property is enough; the property on that window itself is
  // not checked.
  const Atom check = atom("_NET_SUPPORTING_WM_CHECK");
  // 200 tries, 50 ms apart, make the 10 s limit.
  for (int i = 0; i < 200; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success) {
      if (data != nullptr) XFree(data);
      if (count == 1) return 0;
    }
    struct timespec pause {
      0, 50'000'000
    };
    nanosleep(&pause, nullptr);
  }
  fail("no window manager");
}

}  // namespace

int main(int argc, char** argv) {
  display = XOpenDisplay(nullptr);
  if (display == nullptr) fail("no display");
  // wait-wm is the only command without a window argument, so it is matched before the argc check.
  if (argc == 2 && std::string(argv[1]) == "wait-wm") return wait_for_window_manager();
  if (argc < 3) fail("usage: x_helper wait-wm | close|destroy|parent|drop <window> ...");
  const std::string command = argv[1];
  const Window window = window_arg(argv[2]);
  if (command == "close") return close_window(window);
  if (command == "destroy") return destroy_window(window);
  if (command == "parent") return print_parent(window);
  // drop needs the window, x, y and at least one path, so argc must be at least 6; with fewer
  // arguments it falls through to the unknown-command failure.
  if (command == "drop" && argc >= 6) {
    std::vector<std::string> paths(argv + 5, argv + argc);
    // atoi turns a coordinate that is not a number into 0 instead of failing.
    return drop(window, std::atoi(argv[3]), std::atoi(argv[4]), paths);
  }
  fail("unknown command " + command);
}
