// Runs programs of the application, each on an Xvfb display and with data folders of its own,
// and collects what they print. Every process started here ends with its run.
import {spawn, spawnSync} from 'node:child_process';
import {mkdirSync, mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';

export const APP_ID = 'com.ostrel.zorada';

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

// Ends a run and waits until no process of its group is left.
async function stop(run) {
  const pid = run.child.pid;
  if (run.exit === null) {
    signal(pid, 'SIGKILL');
    await within(run.exited, 5000);
  }
  for (let i = 0; i < 100 && signal(-pid, 0); i++) await pause(50);
  signal(-pid, 'SIGKILL');
}

// Starts `command` in a process group of its own; `lines` gets every line of
// its standard output, `output` keeps both streams for failure messages.
export function start(command, args, env, cwd = undefined) {
  const child = spawn(command, args, {env, cwd, detached: true, stdio: ['ignore', 'pipe', 'pipe']});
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
// reports {"done": true} and the host exits. `args(box)` gives the host's
// arguments (documents to open at launch), `cwd(box)` the folder it starts
// in (the test's own when undefined). `prepare(box)` may lay files into
// the fresh folders first, `inspect(box)` may read them after the run; `host`
// is another copy of the host program (or a function of the box giving one).
// `onReport(report, pid)` sees each report as it comes, with the host's pid.
// Returns the reports, the routed commands, the exit and what `inspect` returned.
export async function runScenario(name, {
  env = {},
  args = () => [],
  cwd = () => undefined,
  prepare,
  inspect,
  onReport,
  timeout = 40000,
  host = required('OZ_E2E_HOST'),
} = {}) {
  const box = sandbox();
  const display = await startDisplay(box);
  try {
    if (prepare) prepare(box);
    const run = start(
        typeof host === 'function' ? host(box) : host, args(box),
        {...display.env, OZ_E2E_SCENARIO: name, OZ_E2E_LOG_COMMANDS: '1', ...env}, cwd(box));
    const done = new Promise((resolve) => {
      run.onLine = (line) => {
        if (!line.startsWith('REPORT ')) return;
        if (onReport) onReport(JSON.parse(line.slice(7)), run.child.pid);
        if (line.includes('"done":true')) resolve(true);
      };
    });
    const finished = await within(Promise.race([done, run.exited]), timeout);
    // The host ends once the page's exit command reached it and its settings
    // are on disk; a busy machine may hold either up for a while.
    const exit = finished ? await within(run.exited, 60000) : null;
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
    await display.stop();
    box.remove();
  }
}

// An X display of its own: {env, stop}. Xvfb picks a free display number
// itself (-displayfd), so displays started side by side never collide.
export async function startDisplay(box) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
                     {env: box.env, detached: true, stdio: ['ignore', 'ignore', 'pipe', 'pipe']});
  let errors = '';
  xvfb.stderr.setEncoding('utf8');
  xvfb.stderr.on('data', (chunk) => (errors += chunk));
  const closed = new Promise((resolve) => xvfb.on('close', () => resolve(true)));
  let text = '';
  xvfb.stdio[3].setEncoding('utf8');
  const number = await within(new Promise((resolve) => {
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    closed.then(() => resolve(null));
  }), 15000);
  // SIGTERM lets Xvfb remove its lock file and socket.
  const stop = async () => {
    signal(xvfb.pid, 'SIGTERM');
    if (!(await within(closed, 5000))) signal(xvfb.pid, 'SIGKILL');
  };
  if (!number) {
    await stop();
    throw new Error(`Xvfb did not start\n${errors}`);
  }
  const env = {...box.env, DISPLAY: `:${number}`};
  delete env.XAUTHORITY;
  return {env, stop};
}

// Fresh folders and a display of their own for one test, with a window
// manager when asked; `stops` gets what the test starts, and everything ends
// with the test, last started first: {box, env, stops}.
export async function desktop(t, {windowManager = false} = {}) {
  const box = sandbox();
  const stops = [];
  t.after(async () => {
    for (const stop of stops.reverse()) await stop();
    box.remove();
  });
  const display = await startDisplay(box);
  stops.push(display.stop);
  if (windowManager) stops.push(await startWindowManager(display.env));
  return {box, env: display.env, stops};
}

// A window manager on the display, as on a desktop: frames, focus, and the
// activation of a window when asked. Returns its stop function.
export async function startWindowManager(env) {
  const wm = spawn('openbox', ['--sm-disable'], {env, detached: true, stdio: 'ignore'});
  const closed = new Promise((resolve) => wm.on('close', () => resolve(true)));
  const stop = async () => {
    signal(wm.pid, 'SIGTERM');
    if (!(await within(closed, 5000))) signal(wm.pid, 'SIGKILL');
  };
  if (x11(required('OZ_E2E_X_HELPER'), ['wait-wm'], env).status === 0) return stop;
  await stop();
  throw new Error('the window manager did not start');
}

// Runs a short X client to its end: {status, stdout}.
export function x11(command, args, env, timeout = 15000) {
  const r = spawnSync(command, args, {env, encoding: 'utf8', timeout});
  return {status: r.status, stdout: (r.stdout || '').trim(), stderr: r.stderr || ''};
}
