// The platform layer: every service the shell takes from the operating system,
// the web engine and the window toolkit. One interface, two implementations:
// `gtk` (WebKitGTK, the real application) and `headless` (in-process, scripted
// by tests). Exactly one backend is linked into a program.
//
// Conventions:
//  - Window operations name the window by its label; a label with no window
//    makes the operation a no-op (queries answer nullopt).
//  - Operations that only show, focus, restore or title a window, or evaluate
//    a script, are fire-and-forget and may be called from any thread.
//  - Queries and `build_webview_window` may be called from any thread; off the
//    main thread they wait for the main thread's reply.
//
// One header per concept. What a backend owes (src/platform/gtk and
// src/platform/headless): app.h, windows.h, threads.h, environment.h,
// menu.h, print.h, dialogs.h, keychain.h, browser.h and `updater_install` of
// updater.h. Written once for every backend (src/platform/*.cpp): commands.h
// (the responder and the page-call decoder), the file bodies of scheme.h,
// http.h, loopback.h, single_instance.h, the check and download of
// updater.h, and `spawn_detached` and `run_on_thread_with_stack` of threads.h.
// events.h holds the types of what the backends report.
#pragma once

#include "platform/app.h"
#include "platform/browser.h"
#include "platform/commands.h"
#include "platform/dialogs.h"
#include "platform/environment.h"
#include "platform/events.h"
#include "platform/http.h"
#include "platform/keychain.h"
#include "platform/loopback.h"
#include "platform/menu.h"
#include "platform/print.h"
#include "platform/scheme.h"
#include "platform/threads.h"
#include "platform/updater.h"
#include "platform/windows.h"
