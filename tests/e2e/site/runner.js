// The scenario runner: asks the host which scenario to run, runs it in this
// window and reports each finding with test_report; the driver checks them.
// A scenario ends with a {"done": true} report, after which the host exits.

const ipc = window.__OSTREL_IPC__;
const invoke = (command, args = {}, options) => ipc.invoke(command, args, options);
const report = (step, data) => invoke('test_report', {step, ...data});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const loaded = new Promise((resolve) => {
  if (document.readyState === 'complete')
    resolve();
  else
    window.addEventListener('load', resolve, {once: true});
});

function within(promise, ms, what) {
  return Promise.race(
      [promise, sleep(ms).then(() => Promise.reject(new Error(`${what}: no answer in ${ms} ms`)))]);
}

// Settles to {ok, value} or {ok: false, error}: the shape the driver compares.
const settle = (promise) =>
    promise.then((value) => ({ok: true, value}), (e) => ({ok: false, error: String(e)}));

// Byte i of the test pattern; the host computes the same.
function pattern(size) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i ^ (i >>> 8) ^ (i >>> 16) ^ (i >>> 24)) & 255;
  return bytes;
}

async function sha256(bytes) {
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// fn's value, or the name of what it threw.
function tryGet(fn) {
  try {
    return fn();
  } catch (e) {
    return e.name;
  }
}

function frame(src, attributes = {}) {
  const element = document.createElement('iframe');
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
  element.src = src;
  const ready = new Promise((resolve) => element.addEventListener('load', resolve, {once: true}));
  document.body.append(element);
  return {element, ready};
}

// Frames of a foreign origin: a sandbox without allow-same-origin makes one.
// The control frame keeps the origin and shows that a message would arrive.
async function hostileInPage() {
  const frames = {
    foreign: frame('sandboxed.html?foreign', {sandbox: 'allow-scripts'}),
    control: frame('sandboxed.html?control', {sandbox: 'allow-scripts allow-same-origin'}),
  };
  const messages = {};
  window.addEventListener('message', (e) => {
    for (const [name, f] of Object.entries(frames)) {
      if (e.source === f.element.contentWindow) messages[name] = e.data;
    }
  });
  await Promise.all(Object.values(frames).map((f) => f.ready));
  await sleep(1000);
  const foreign = frames.foreign.element.contentWindow;
  const fromParent = {
    ipc: tryGet(() => typeof foreign.__OSTREL_IPC__),
    desktop: tryGet(() => typeof foreign.ostrelDesktop),
  };
  await report('sandboxed', {messages, fromParent});

  // Navigations of frames: each frame of our origin is sent elsewhere; only
  // the last target is allowed, to show that a navigation would be seen.
  const targets = [
    'https://example.com/',
    'http://127.0.0.1:9/',
    'file:///etc/hostname',
    'data:text/html,<p>data</p>',
    'ostrel://localhost:8080/frame.html',
    'ostrel://example/frame.html',
    'ostrel://LOCALHOST/frame.html',  // passes the policy's 'self', not the origin check
    'ostrel://localhost/frame.html?moved',
  ];
  const navs = targets.map((target, i) => ({target, ...frame(`frame.html?n=${i}`)}));
  await Promise.all(navs.map((f) => f.ready));
  const control = navs[navs.length - 1];
  const moved = new Promise((resolve) => {
    control.element.addEventListener('load', resolve, {once: true});
  });
  for (const f of navs) f.element.contentWindow.location.assign(f.target);
  await within(moved, 5000, 'the allowed frame navigation').catch(() => {});
  await sleep(300);
  const outcomes = navs.map(({target, element}) => ({
                              target,
                              href: tryGet(() => element.contentWindow.location.href),
                            }));
  await report('frame-navigations', {outcomes});

  // New windows: window.open and a link with a target open nothing.
  const opened = window.open('index.html');
  const link = Object.assign(document.createElement('a'), {href: 'index.html', target: '_blank'});
  document.body.append(link);
  link.click();
  await sleep(800);
  await report('new-windows', {
    openReturned: opened === null ? null : typeof opened,
    windows: await invoke('test_windows'),
  });

  // Camera and microphone.
  const capture = [];
  for (const constraints of [{video: true}, {audio: true}, {audio: true, video: true}]) {
    const outcome = await settle(within(
        navigator.mediaDevices.getUserMedia(constraints).then((stream) => {
          stream.getTracks().forEach((t) => t.stop());
          return 'granted';
        }),
        5000, 'getUserMedia'));
    capture.push({constraints, ...outcome});
  }
  await report('capture', {capture});
}

const MiB = 1024 * 1024;

const scenarios = {
  async basics() {
    await report('version', {
      desktop: await ostrelDesktop.appVersion(),
      direct: await settle(invoke('shell_app_version')),
    });
    // Arguments nested far too deep are refused, and the application goes on:
    // the engine writes 10,000 levels as JSON for the shell to refuse, and
    // refuses 100,000 itself.
    const nested = (depth) => {
      let deep = [];
      for (let i = 1; i < depth; i++) deep = [deep];
      return deep;
    };
    const deepArgs = {};
    for (const depth of [10000, 100000]) {
      deepArgs[depth] = await settle(invoke('shell_set_language', {lang: nested(depth)}));
    }
    deepArgs.after = await settle(invoke('shell_app_version'));
    await report('deep-args', deepArgs);
  },

  // Large raw bodies both ways, byte-exact, with their headers; then empty ones.
  async bytes() {
    const size = 64 * MiB;
    const sent = pattern(size);
    const pageSha = await sha256(sent);
    const headers = {
      'x-token': '0123456789abcdef0123456789abcdef',
      'x-name': encodeURIComponent('보고서 1.docx')
    };
    let start = performance.now();
    const up = await invoke('test_sha256', sent, {headers});
    await report('upload', {pageSha, host: up, ms: Math.round(performance.now() - start)});

    // A view into the middle of a buffer sends only the bytes it shows.
    const view = sent.subarray(4097, 4097 + 100000);
    await report(
        'upload-view', {pageSha: await sha256(view), host: await invoke('test_sha256', view)});

    start = performance.now();
    const down = await invoke('test_bytes', {size});
    const ms = Math.round(performance.now() - start);
    await report('download', {
      arrayBuffer: down instanceof ArrayBuffer,
      size: down.byteLength,
      sha: await sha256(down),
      ms,
    });

    const emptyDown = await invoke('test_bytes', {size: 0});
    await report('empty', {
      up: await invoke('test_sha256', new Uint8Array(0), {headers: {'x-token': ''}}),
      downArrayBuffer: emptyDown instanceof ArrayBuffer,
      downSize: emptyDown.byteLength,
    });
  },

  // A command answered late holds up nothing else.
  async waiting() {
    const start = performance.now();
    let waitSettled = false;
    const waited = invoke('test_wait', {ms: 2000}).then((r) => {
      waitSettled = true;
      return {answer: r, at: Math.round(performance.now() - start)};
    });
    const versions = [];
    for (let i = 0; i < 5; i++) {
      versions.push({
        value: await ostrelDesktop.appVersion(),
        at: Math.round(performance.now() - start),
        waitSettled,
      });
    }
    await report('waiting', {versions, wait: await within(waited, 10000, 'test_wait')});
  },

  // Hostile content: foreign frames, navigations away, new windows, capture.
  // The blob: page in the top frame sends the runner back here with ?probe=.
  async hostile({label}) {
    const probe = new URLSearchParams(location.search).get('probe');
    if (probe === null) {
      await hostileInPage();
      const blob = new Blob(
          ['<!doctype html><script src="ostrel://localhost/blob-probe.js"></script>'],
          {type: 'text/html'});
      location.href = URL.createObjectURL(blob);
      return false;
    }
    await report('blob-top', {found: JSON.parse(probe)});

    // Navigations of the top frame. A refused one leaves this script running;
    // an allowed one would end it, and the done report would never come.
    const top = [];
    for (const target
             of ['https://example.com/', 'file:///etc/hostname', 'data:text/html,<p>data</p>',
                 'ostrel://localhost:8080/index.html', 'ostrel://LOCALHOST/index.html']) {
      location.href = target;
      await sleep(500);
      top.push({target, href: location.href});
    }
    await report('top-navigations', {top, label});
  },

  // The private scheme as the engine uses it.
  async scheme() {
    const wasm = await settle((async () => {
      const response = await fetch('add.wasm');
      const {instance} = await WebAssembly.instantiateStreaming(response);
      return instance.exports.add(2, 40);
    })());
    const worker = await settle(within(
        new Promise((resolve, reject) => {
          const w = new Worker('worker.mjs', {type: 'module'});
          w.onmessage = (e) => resolve(e.data);
          w.onerror = (e) => reject(new Error(e.message || 'worker error'));
        }),
        5000, 'module worker'));
    const ranges = [];
    for (const range of ['bytes=2-5', 'bytes=-3', 'bytes=10-']) {
      const r = await fetch('ten.bin', {headers: {Range: range}});
      ranges.push({
        range,
        status: r.status,
        contentRange: r.headers.get('content-range'),
        body: await r.text(),
      });
    }
    await report('scheme', {wasm, worker, ranges});
  },

  // Run with a previous version on record: one What's New, in the first window only.
  async whatsnew({label}) {
    const events = [];
    ostrelDesktop.onWhatsNew((e) => events.push(e));
    await loaded;
    // The first window waits for its event; then every window waits for one more.
    for (let i = 0; label === 'main' && i < 50 && !events.length; i++) await sleep(100);
    await sleep(1000);
    await report('whatsnew', {events});
    if (label === 'main') await report('created', {label: await invoke('test_new_window')});
    return label !== 'main';  // the second window ends the scenario
  },

  // Pushes from a worker thread of the host, with hostile texts.
  async push({label}) {
    const seen = [];
    const alerts = [];
    window.alert = (...args) => alerts.push(args.map(String));
    const shell = window.__ostrelShell;
    const original = shell.push;
    shell.push = (kind, payload) => {
      seen.push({kind, payload});
      return original.call(shell, kind, payload);
    };
    const whatsnew = [];
    const updates = [];
    const opened = [];
    ostrelDesktop.onWhatsNew((e) => whatsnew.push(e));
    ostrelDesktop.onUpdate((e) => updates.push(e));
    ostrelDesktop.onOpenFile((e) => opened.push(e.name));
    await loaded;
    const pushes = [
      ['open', {name: '");alert(1);//.docx', id: 7, token: 'ab'.repeat(16)}],
      ['whatsnew', {since: '\u2028");alert(2);//'}],
      [
        'update', {
          phase: 'available',
          version: '1.0"+alert(3)+"',
          notes: '노트 </script>\u2029',
          percent: 50,
          message: '${alert(4)}'
        }
      ],
    ];
    // One at a time: pushes from different threads may overtake each other.
    for (const [kind, payload] of pushes) {
      const before = seen.length;
      await invoke('test_push', {label, kind, payload});
      for (let i = 0; i < 50 && seen.length === before; i++) await sleep(50);
    }
    await sleep(300);  // let the open push's byte fetch settle
    await report('push', {seen, whatsnew, updates, opened, alerts});
  },

  // A waiting call whose page reloads before the answer: the answer goes
  // nowhere, and the new page's calls are answered as usual.
  async reload() {
    if (!location.search) {
      // Answered well after the reload, however busy the machine.
      invoke('test_wait', {ms: 3000}).then(() => report('stale', {}), () => {});
      await sleep(100);
      location.replace('index.html?reloaded');
      return false;
    }
    await sleep(3500);  // the old page's call is answered meanwhile
    const pending = invoke('test_wait', {ms: 100});
    await report('after-reload', {
      version: await invoke('shell_app_version'),
      wait: await within(pending, 5000, 'test_wait'),
    });
  },

  // The import of the earlier edition's export runs by itself in the first
  // load and reloads the page; the second load finds what it wrote.
  async import(scenario, documents = 0) {
    const navigation = performance.getEntriesByType('navigation')[0];
    if (!navigation || navigation.type !== 'reload') {
      // A document opened at launch waits for the import's reload.
      ostrelDesktop.onOpenFile((e) => report('early-open', {name: e.name}));
      await sleep(20000);
      throw new Error('the import did not reload the page');
    }
    const opened = [];
    ostrelDesktop.onOpenFile(async (e) => opened.push({name: e.name, sha: await sha256(e.bytes)}));
    const whatsnew = [];
    ostrelDesktop.onWhatsNew((e) => whatsnew.push(e));
    await loaded;
    const done = (request) => new Promise((resolve, reject) => {
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    async function read(name, recordStore) {
      const db = await done(indexedDB.open(name));
      const tx = db.transaction([recordStore, 'files'], 'readonly');
      const records = await done(tx.objectStore(recordStore).getAll());
      const files = tx.objectStore('files');
      const keys = await done(files.getAllKeys());
      const values = await done(files.getAll());
      db.close();
      const bytes = {};
      for (let i = 0; i < keys.length; i++) {
        bytes[keys[i]] = {
          arrayBuffer: values[i] instanceof ArrayBuffer,
          sha: await sha256(values[i]),
        };
      }
      return {records, bytes};
    }
    const settings = {};
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      settings[key] = localStorage.getItem(key);
    }
    for (let i = 0; i < 50 && (!whatsnew.length || opened.length < documents); i++) {
      await sleep(100);
    }
    await report('imported', {
      opened,
      recent: await read('ostrel-office-recent', 'items'),
      drafts: await read('ostrel-office', 'meta'),
      settings,
      whatsnew,
      manifestAgain: await invoke('shell_migration_manifest'),
    });
  },

  // Documents named at launch and by a later launch: each page reports what
  // it received; the page of "a.docx" saves it back with new bytes and then
  // runs the later launch, which names "c.hwp"; the
  // page that gets "c.hwp" ends the scenario once every title is set.
  async documents({label}) {
    const documents = [];
    ostrelDesktop.onOpenFile(async (e) => {
      const doc = {name: e.name, sha: await sha256(e.bytes), size: e.bytes.byteLength};
      documents.push(doc);
      ostrelDesktop.docState({hasDoc: true, name: e.name, token: e.token});
      await report('opened', {label, ...doc});
      if (e.name === 'a.docx') {
        const saved = await ostrelDesktop.saveFile(e.token, new TextEncoder().encode('saved'), e.name);
        await report('saved', {label, saved});
        await report('later', await invoke('test_launch'));
      }
    });
    await loaded;
    for (let i = 0; i < 1200 && !documents.some((d) => d.name === 'c.hwp'); i++) await sleep(50);
    if (!documents.length) return false;
    let titles = [];
    for (let i = 0; i < 100; i++) {
      titles = await invoke('test_titles');
      if (titles.filter((t) => t.includes(' - ')).length === 3) break;
      await sleep(50);
    }
    await report('titles', {titles});
  },

  // The same with a document named at launch.
  'import-open': (scenario) => scenarios.import(scenario, 1),

  // A save past the file-size limit, which the driver puts on the running
  // application once the document is open: the page reports the answer.
  async 'save-limit'() {
    const opened = new Promise((resolve) => ostrelDesktop.onOpenFile(resolve));
    await loaded;
    const e = await within(opened, 30000, 'the document');
    await report('opened', {name: e.name});
    let limit = null;
    for (let i = 0; i < 200 && limit === null; i++) {
      limit = await invoke('test_file_size_limit');
      if (limit === null) await sleep(50);
    }
    if (limit === null) throw new Error('no file-size limit came');
    const saved = await ostrelDesktop.saveFile(e.token, new Uint8Array(2 * limit).fill(1), e.name);
    await report('saved', {limit, saved});
  },

  // Updates, run from a copy of the application with an update server of
  // the test's own: check, download, a second window, restart with both
  // windows agreeing; the relaunched copy shows the new bundle's marker.
  async update({label}) {
    const bundle = await fetch('bundle-version.txt').then((r) => r.text(), () => '');
    if (bundle.trim() === '0.5.0') {
      await report('relaunched', {bundle: bundle.trim(), version: await ostrelDesktop.appVersion()});
      return;
    }
    ostrelDesktop.onCloseRequest(async () => {
      await report('asked', {});
      return true;
    });
    await loaded;
    if (label !== 'main') {
      localStorage.setItem('update-second-window', label);
      return false;
    }
    localStorage.removeItem('update-second-window');
    const seen = [];
    const shell = window.__ostrelShell;
    const push = shell.push;
    shell.push = (kind, payload) => {
      if (kind === 'update') seen.push(payload);
      return push.call(shell, kind, payload);
    };
    const waitFor = async (phase) => {
      for (let i = 0; i < 400 && !seen.some((s) => s.phase === phase); i++) await sleep(50);
    };
    ostrelDesktop.updateAction('check');
    await waitFor('available');
    ostrelDesktop.updateAction('download');
    await waitFor('ready');
    await report('pushes', {seen});
    await report('created', {label: await invoke('test_new_window')});
    for (let i = 0; i < 200 && !localStorage.getItem('update-second-window'); i++) await sleep(50);
    ostrelDesktop.updateAction('restart');
    return false;  // the relaunched application ends the scenario
  },

  async pagescripts() {
    const top = {
      desktop: typeof window.ostrelDesktop,
      frozen: Object.isFrozen(window.ostrelDesktop),
      writable: Object.getOwnPropertyDescriptor(window, 'ostrelDesktop').writable,
      shell: typeof window.__ostrelShell,
    };
    const f = frame('frame.html');
    await f.ready;
    await report(
        'frame', {top, found: await within(f.element.contentWindow.findings, 5000, 'frame')});

    // Only an id of exactly 16 lower-case hex digits is acknowledged and answered.
    for (const id of ['0123456789abcde', '0123456789abcdef0', '0123456789ABCDEF', 12345, null]) {
      window.__ostrelShell.closeCheck(id);
    }
    window.__ostrelShell.closeCheck('0123456789abcdef');
    await sleep(500);
    await report('close-check', {});
  },

  // The driver closes the window twice: the page refuses, then agrees.
  async closeguard() {
    const answers = [false, true];
    window.ostrelDesktop.onCloseRequest(async () => {
      const ok = answers.shift() ?? true;
      await report('asked', {ok});
      return ok;
    });
    await report('ready', {});
    return false;
  },

  // Three windows; the driver quits twice. w1 refuses the first time.
  async quitorder({label}) {
    let round = 0;
    window.ostrelDesktop.onCloseRequest(async () => {
      round += 1;
      const ok = !(label === 'w1' && round === 1);
      await report('asked', {round, ok});
      return ok;
    });
    if (label === 'main') {
      await invoke('test_new_window');
      await invoke('test_new_window');
    }
    await report('ready', {});
    return false;
  },

  // Two windows; the driver drops files on w1. The shell tells the page of the
  // drag and opens the documents there.
  async drop({label}) {
    for (const type of ['dragenter', 'dragend']) {
      document.documentElement.addEventListener(type, (e) => {
        if (!e.isTrusted) report('drag-state', {type});
      });
    }
    ostrelDesktop.onOpenFile((e) => {
      report('opened', {name: e.name, text: new TextDecoder().decode(e.bytes)});
    });
    if (label === 'main') await invoke('test_new_window');
    await report('ready', {});
    return false;
  },

  // The driver confirms the print dialog once the page saw the shell answer
  // other commands while the dialog is up.
  async print() {
    document.body.innerHTML = '<h1>Ostrel print probe 7F3A</h1><p>인쇄 시험 문장</p>';
    let settled = false;
    const printed = settle(invoke('shell_print')).finally(() => (settled = true));
    await sleep(500);
    await report('responsive', {version: await invoke('shell_app_version'), settled});
    await report('printed', await within(printed, 60000, 'shell_print'));
  },

  // w1 prints; the driver destroys w1 while its print dialog is up.
  async printgone({label}) {
    if (label !== 'main') {
      await report('printing', {});
      await report('printed', await settle(invoke('shell_print')));
      return false;
    }
    await invoke('test_new_window');
    let labels = [];
    for (let seen = false; !seen || labels.includes('w1'); await sleep(100)) {
      ({labels} = await invoke('test_windows'));
      seen = seen || labels.includes('w1');
    }
    await report('after', {labels, version: await invoke('shell_app_version')});
  },
};

// "auth:op,op,...": calls shell_auth with each op in turn ("start" with the
// provider "google") and reports each answer as step "auth-<i>".
async function authOps(ops) {
  for (const [i, op] of ops.entries()) {
    const args = op === 'start' ? {op, provider: 'google'} : {op};
    await report(`auth-${i}`, {op, answer: await invoke('shell_auth', args)});
  }
}

async function main() {
  let scenario = {name: null, label: null};
  try {
    scenario = await invoke('test_scenario');
    const name = scenario.name || '';
    const run =
        name.startsWith('auth:') ? () => authOps(name.slice(5).split(',')) : scenarios[name];
    if (!run) throw new Error(`no scenario ${scenario.name}`);
    const last = await run(scenario);
    if (last === false) return;
  } catch (e) {
    await report('error', {error: String(e && e.stack ? `${e}\n${e.stack}` : e)});
  }
  await report('end', {done: true});
  await invoke('test_exit');
}

main();
