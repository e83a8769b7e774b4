// Runs in a frame of the application's own origin: what the page scripts left here.
'use strict';

window.findings = (async () => {
                    const proto = ReadableStream.prototype;
                    const found = {
                      desktop: typeof window.ostrelDesktop,
                      auth: typeof window.OstrelAuth,
                      shell: typeof window.__ostrelShell,
                      ipc: typeof window.__OSTREL_IPC__,
                      values: typeof proto.values,
                      asyncIterator: typeof proto[Symbol.asyncIterator],
                      native: String(proto[Symbol.asyncIterator]).includes('[native code]'),
                    };
                    // Leaving a for-await loop early cancels the stream.
                    let cancelled = null;
                    const stream = new ReadableStream({
                      start(c) {
                        for (const chunk of ['a', 'b', 'c']) c.enqueue(chunk);
                        c.close();
                      },
                      cancel(reason) {
                        cancelled = String(reason);
                      },
                    });
                    const chunks = [];
                    for await (const chunk of stream) {
                      chunks.push(chunk);
                      if (chunks.length === 2) break;
                    }
                    found.chunks = chunks;
                    found.cancelled = cancelled !== null;
                    found.locked = stream.locked;
                    return found;
                  })().catch((e) => ({error: String(e)}));
