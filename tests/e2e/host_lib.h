// A test host: the real application, whose own pages may also call a few
// commands of the host. Shared by the end-to-end tests and the transport benchmark.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "platform/platform.h"

namespace oz {
class Core;
}

namespace oz::e2e {

using HostCommand = std::function<void(App&, CommandRequest)>;
using HostCommands = std::map<std::string, HostCommand, std::less<>>;

// Adds the commands every host has:
//   test_report {...}  prints "REPORT <compact json>" (the window's label added as "window")
//   test_scenario      answers {"name": $OZ_E2E_SCENARIO or null, "label": the caller's window}
//   test_windows       answers {"labels": the registered windows, "toplevels": shown GTK windows}
//   test_titles        answers the titles of the shown GTK windows, sorted
//   test_exit          answers null, then exits the application with code 0 without
//                      asking the pages
void add_common_commands(HostCommands& commands);

// Builds and runs the application. A command named in `commands` from a web
// view that shows the application's own origin is the host's; every other
// command goes to the application's handler unchanged. With
// OZ_E2E_LOG_COMMANDS=1 each command is printed as "COMMAND <name> <args>"
// before it is routed. With OZ_E2E_MOCK_CAPTURE=1 the web views get the
// engine's mock camera and microphone, so that a capture request reaches the
// permission handler.
[[noreturn]] void run_host(HostCommands commands);

// The core of the application `run_host` runs; only once it has been built.
Core& host_core();

// Applies the host's web-view settings (above) to every window's web view;
// call it again after building a window.
void configure_web_views(App& app);

// Writes one whole line to standard output and flushes it; any thread.
void print_line(const std::string& line);

// The raw body of a request, or nullptr when it carries JSON arguments.
const RawBody* raw_body(const CommandRequest& request);

// Byte i of the deterministic test pattern; the pages compute the same.
inline std::uint8_t pattern_byte(std::size_t i) {
  auto v = static_cast<std::uint32_t>(i);
  return static_cast<std::uint8_t>(v ^ (v >> 8) ^ (v >> 16) ^ (v >> 24));
}
Bytes pattern_bytes(std::size_t size);

}  // namespace oz::e2e
