// Runs in a sandboxed frame and tells the parent what it found: whether it can
// reach the command channel, here or through the parent. Under the application's
// policy it runs only when the sandbox keeps the origin (the control frame).
'use strict';

const attempt = (fn) => {
  try {
    return fn() === undefined ? 'undefined' : 'reached';
  } catch (e) {
    return e.name;
  }
};

parent.postMessage(
    {
      origin: self.origin,
      ipc: typeof window.__OSTREL_IPC__,
      desktop: typeof window.ostrelDesktop,
      shell: typeof window.__ostrelShell,
      parentDesktop: attempt(() => parent.ostrelDesktop.appVersion),
      parentIpc: attempt(() => parent.__OSTREL_IPC__.invoke),
    },
    '*');
