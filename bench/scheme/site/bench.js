// Times fetches of the web office's files from the private scheme: the time
// to the response headers of a large file against that of a small one, the
// time to read the large file's body, and the peak memory while it is read.
const ipc = window.__OSTREL_IPC__;
const invoke = (command, args = {}) => ipc.invoke(command, args);

async function timed(name) {
  const start = performance.now();
  const response = await fetch(name, {cache: 'no-store'});
  const headers = performance.now() - start;
  let size = 0;
  const reader = response.body.getReader();
  for (;;) {
    const {done, value} = await reader.read();
    if (done) break;
    size += value.byteLength;
  }
  return {headers, body: performance.now() - start, size};
}

async function main() {
  const {rounds, size} = await invoke('bench_config');
  const results = {small: [], large: [], body: [], gaps: [], smallGaps: []};
  for (let i = 0; i < rounds; i++) {
    await invoke('bench_peaks', {phase: null});
    await invoke('bench_gaps', {reset: true});
    results.small.push((await timed('small.bin')).headers);
    results.smallGaps.push(await invoke('bench_gaps', {reset: false}));
    await invoke('bench_peaks', {phase: 'small'});
    await invoke('bench_gaps', {reset: true});
    const large = await timed('large.bin');
    if (large.size !== size) throw new Error(`large.bin arrived with ${large.size} bytes`);
    results.gaps.push(await invoke('bench_gaps', {reset: false}));
    await invoke('bench_peaks', {phase: 'large'});
    results.large.push(large.headers);
    results.body.push(large.body);
  }
  await invoke('bench_done', results);
}

main().catch(
    (e) =>
        invoke('test_report', {step: 'error', error: String(e)}).then(() => invoke('test_exit')));
