// Runs in a blob: document shown in the top frame, which is not the application's
// origin: the command channel must be missing and the bridge's calls must fail.
// Goes back to the runner with what it found.
'use strict';

(async () => {
  const found = {
    protocol: location.protocol,
    ipc: typeof window.__OSTREL_IPC__,
    desktop: typeof window.ostrelDesktop,
  };
  if (window.ostrelDesktop) found.version = await window.ostrelDesktop.appVersion();
  location.replace(
      `ostrel://localhost/index.html?probe=${encodeURIComponent(JSON.stringify(found))}`);
})();
