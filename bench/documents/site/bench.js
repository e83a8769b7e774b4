// Times opening a large document until this page holds its bytes, and saving
// it from this page until it is on disk, each round against the host's
// reference on the same bytes (a read and one copy; a write and a sync).
const ipc = window.__OSTREL_IPC__;
const invoke = (command, args = {}, options) => ipc.invoke(command, args, options);

async function main() {
  const {rounds, size} = await invoke('bench_config');
  const results = {open: [], openReference: [], save: [], saveReference: []};
  let arrived = null;
  ostrelDesktop.onOpenFile((e) => arrived && arrived(e));
  for (let i = 0; i < rounds; i++) {
    results.openReference.push(await invoke('bench_reference_open'));
    await invoke('bench_peaks', {phase: null});
    const start = performance.now();
    const doc = await new Promise((resolve) => {
      arrived = resolve;
      invoke('bench_open');
    });
    results.open.push(performance.now() - start);
    await invoke('bench_peaks', {phase: 'open'});
    if (doc.bytes.byteLength !== size) throw new Error(`opened ${doc.bytes.byteLength} bytes`);
    // The page shows it, then lets it go, so that the next round opens it anew.
    ostrelDesktop.docState({hasDoc: true, name: doc.name, token: doc.token});

    results.saveReference.push(await invoke('bench_reference_save'));
    await invoke('bench_peaks', {phase: null});
    const saveStart = performance.now();
    const saved = await ostrelDesktop.saveFile(doc.token, doc.bytes, doc.name);
    results.save.push(performance.now() - saveStart);
    await invoke('bench_peaks', {phase: 'save'});
    if (!saved.ok) throw new Error(`save: ${saved.reason}`);
    ostrelDesktop.docState({hasDoc: false, name: ''});
  }
  await invoke('bench_done', results);
}

main().catch(
    (e) =>
        invoke('test_report', {step: 'error', error: String(e)}).then(() => invoke('test_exit')));
