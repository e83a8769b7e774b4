// Times the command channel with large raw bodies: page to system (a raw body
// to bench_sink) and system to page (bench_take answering bytes), each for
// several rounds, with the host's reference copy measured in every round.
const ipc = window.__OSTREL_IPC__;
const invoke = (command, args = {}, options) => ipc.invoke(command, args, options);

function pattern(size) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i ^ (i >>> 8) ^ (i >>> 16) ^ (i >>> 24)) & 255;
  return bytes;
}

// Sampled bytes match the pattern: the answer is what was sent.
function matches(buffer, size) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length !== size) return false;
  for (let i = 0; i < size; i += 4093) {
    if (bytes[i] !== ((i ^ (i >>> 8) ^ (i >>> 16) ^ (i >>> 24)) & 255)) return false;
  }
  return true;
}

// One round of a direction: the reference copy, then the timed transfer, with
// the peak memory of the transfer alone recorded for the direction.
async function round(results, direction, transfer) {
  results.reference.push(await invoke('bench_reference'));
  await invoke('bench_peaks', {phase: null});
  const start = performance.now();
  const value = await transfer();
  results[direction].push(performance.now() - start);
  await invoke('bench_peaks', {phase: direction});
  return value;
}

async function main() {
  const {size, rounds} = await invoke('bench_config');
  const results = {up: [], down: [], reference: []};
  let body = pattern(size);
  for (let i = 0; i < rounds; i++) {
    const r = await round(results, 'up', () => invoke('bench_sink', body));
    if (r.size !== size || !r.ok) throw new Error(`upload arrived wrong: ${JSON.stringify(r)}`);
  }
  body = null;
  for (let i = 0; i < rounds; i++) {
    await invoke('bench_prepare');
    const bytes = await round(results, 'down', () => invoke('bench_take'));
    if (!matches(bytes, size)) throw new Error('download arrived wrong');
  }
  await invoke('bench_done', results);
}

main().catch(
    (e) =>
        invoke('test_report', {step: 'error', error: String(e)}).then(() => invoke('test_exit')));
