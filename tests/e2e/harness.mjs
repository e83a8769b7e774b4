// Runs programs of the application under Xvfb, each with its own data folders,
// and collects what they print. Every process started here ends with its run.
import {spawn, spawnSync} from 'node:child_process';
import {mkdirSync, mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';

export const APP_ID = 'com.ostrel.zorada';
export const XVFB = ['-a', '-s', '-screen 0 1280x800x24'];

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the end-to-end tests through ctest`);
  return value;
}

// Fresh XDG folders; `env` is the environment to run the application with.
export function sandbox() {
  const root = mkdtempSync(join(tmpdir(), 'oz-e2e-'));
  const dirs = {};
  for (const name of ['data', 'state', 'runtime', 'cache']) {
    dirs[name] = join(root, name);
    mkdirSync(dirs[name], {mode: 0o700});
  }
  const env = {
    ...process.env,
    XDG_DATA_HOME: dirs.data,
    XDG_STATE_HOME: dirs.state,
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_CACHE_HOME: dirs.cache,
    NO_AT_BRIDGE: '1',
  };
  // Without a session bus, as on a machine that has none.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return {
    root,
    dirs,
    env,
    appData: join(dirs.data, APP_ID),
    remove: () => rmSync(root, {recursive: true, force: true, maxRetries: 5}),
  };
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function signal(pid, name) {
  try {
    process.kill(pid, name);
    return true;
  } catch {
    return false;  // gone
  }
}

function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean);
  } catch {
    return [];
  }
}

function programOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
  } catch {
    return '';
  }
}

// Ends a run and waits until no process of its group is left. Under xvfb-run
// only the program is killed, so that xvfb-run stops its Xvfb and removes its
// files; Xvfb killed outright would leave its display's lock behind.
async function stop(run) {
  const pid = run.child.pid;
  if (run.exit === null) {
    const xvfbRun = run.command === 'xvfb-run';
    for (const target of xvfbRun ? childrenOf(pid) : [pid]) {
      if (!programOf(target).endsWith('Xvfb')) signal(Number(target), 'SIGKILL');
    }
    await within(run.exited, 5000);
  }
  for (let i = 0; i < 100 && signal(-pid, 0); i++) await pause(50);
  signal(-pid, 'SIGKILL');
}

// Starts `command` in a process group of its own; `lines` gets every line of
// its standard output, `output` keeps both streams for failure messages.
export function start(command, args, env) {
  const child = spawn(command, args, {env, detached: true, stdio: ['ignore', 'pipe', 'pipe']});
  const run = {command, child, output: '', lines: [], exit: null, onLine: null};
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    run.output += chunk;
    partial += chunk;
    const parts = partial.split('\n');
    partial = parts.pop();
    for (const line of parts) {
      run.lines.push(line);
      if (run.onLine) run.onLine(line);
    }
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (run.output += chunk));
  run.exited = new Promise((resolve) => {
    child.on('close', (code, signal) => {
      run.exit = {code, signal};
      resolve(run.exit);
    });
  });
  run.kill = () => stop(run);
  return run;
}

// `promise`'s value, or null after `ms`; the timer keeps no process alive.
const within = (promise, ms) =>
    Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve(null), ms).unref())]);

// Runs the test host under its own Xvfb with the scenario `name` until a page
// reports {"done": true} and the host exits. `prepare(box)` may lay files into
// the fresh folders first, `inspect(box)` may read them after the run. Returns
// the reports, the routed commands, the exit and what `inspect` returned.
export async function runScenario(name, {env = {}, prepare, inspect, timeout = 40000} = {}) {
  const box = sandbox();
  try {
    if (prepare) prepare(box);
    const run = start(
        'xvfb-run', [...XVFB, required('OZ_E2E_HOST')],
        {...box.env, OZ_E2E_SCENARIO: name, OZ_E2E_LOG_COMMANDS: '1', ...env});
    const done = new Promise((resolve) => {
      run.onLine = (line) => {
        if (line.startsWith('REPORT ') && line.includes('"done":true')) resolve(true);
      };
    });
    const finished = await within(Promise.race([done, run.exited]), timeout);
    const exit = finished ? await within(run.exited, 10000) : null;
    await run.kill();
    const fail = (why) => {
      throw new Error(`scenario ${name}: ${why}\n--- output ---\n${run.output}`);
    };
    if (!finished) fail(`no done report within ${timeout} ms`);
    if (!exit) fail('the host did not exit after the done report');
    const reports =
        run.lines.filter((l) => l.startsWith('REPORT ')).map((l) => JSON.parse(l.slice(7)));
    const commands = run.lines.filter((l) => l.startsWith('COMMAND ')).map((l) => {
      const [, command, args] = l.match(/^COMMAND (\S+) (.*)$/s);
      return {command, args: args.startsWith('<') ? args : JSON.parse(args)};
    });
    const errors = reports.filter((r) => r.step === 'error');
    if (errors.length) fail(`the page failed: ${errors.map((r) => r.error).join('\n')}`);
    if (!reports.some((r) => r.done === true))
      fail(`the host exited early: ${JSON.stringify(exit)}`);
    const step = (s, window = 'main') => {
      const found = reports.filter((r) => r.step === s && r.window === window);
      if (found.length !== 1)
        fail(`expected one "${s}" report from ${window}, got ${found.length}`);
      return found[0];
    };
    return {reports, commands, exit, step, inspected: inspect && inspect(box)};
  } finally {
    box.remove();
  }
}

// An X display of its own for several programs: {env, stop}.
export async function startDisplay(box) {
  const run = start(
      'xvfb-run', [...XVFB, 'sh', '-c', 'echo "$DISPLAY $XAUTHORITY"; exec sleep 600'], box.env);
  const line = await within(
      new Promise((resolve) => {
        if (run.lines.length) resolve(run.lines[0]);
        run.onLine = resolve;
      }),
      15000);
  if (!line) {
    await run.kill();
    throw new Error(`Xvfb did not start\n${run.output}`);
  }
  const [display, xauthority] = line.split(' ');
  return {env: {...box.env, DISPLAY: display, XAUTHORITY: xauthority}, stop: run.kill};
}

// Runs a short X client to its end: {status, stdout}.
export function x11(command, args, env, timeout = 15000) {
  const r = spawnSync(command, args, {env, encoding: 'utf8', timeout});
  return {status: r.status, stdout: (r.stdout || '').trim(), stderr: r.stderr || ''};
}
