// A fake page for the page scripts: a vm context with the few browser globals they touch, a
// controllable clock and a recording stand-in for the engine's invoke function.
import {readFileSync} from 'node:fs';
import {ReadableStream} from 'node:stream/web';
import vm from 'node:vm';

const scriptsDir = new URL('../../page-scripts/', import.meta.url);
export const polyfillText = readFileSync(new URL('polyfill.js', scriptsDir), 'utf8');
export const bridgeSource = readFileSync(new URL('bridge.js', scriptsDir), 'utf8');
// As the shell injects it.
export const bridgeText = bridgeSource.replaceAll('__OO_STORE_MANAGED__', 'no');

// Lets every pending promise callback and chained reaction run.
export const flush = () => new Promise(setImmediate);

// Objects made in the page's realm carry its prototypes; a structured clone gives plain local
// ones that assert.deepStrictEqual can compare.
export const plain = (v) => structuredClone(v);

export const kindOf = (v) => Object.prototype.toString.call(v).slice(8, -1);

// A ReadableStream class whose prototype lacks async iteration, as in an engine that needs the
// polyfill. Fresh per call, so that one test's polyfill does not leak into another.
export function bareReadableStream() {
  class Bare extends ReadableStream {}
  for (const key of ['values', Symbol.asyncIterator]) {
    Object.defineProperty(
        Bare.prototype, key, {value: undefined, writable: true, configurable: true});
  }
  return Bare;
}

function makeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  const add = (fn, ms, every) => {
    const id = nextId++;
    timers.set(id, {id, fn, at: now + Math.max(0, ms || 0), every});
    return id;
  };
  return {
    now: () => now,
    pending: () => timers.size,
    setTimeout: (fn, ms) => add(fn, ms, 0),
    setInterval: (fn, ms) => add(fn, ms, Math.max(1, ms || 0)),
    clear: (id) => timers.delete(id),
    // Runs every timer due within ms, in time order, letting promises settle in between.
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        await flush();
        let next = null;
        for (const t of timers.values()) {
          if (t.at <= end && (!next || t.at < next.at)) next = t;
        }
        if (!next) break;
        now = next.at;
        if (next.every) {
          next.at += next.every;
        } else {
          timers.delete(next.id);
        }
        next.fn();
      }
      now = end;
      await flush();
    },
  };
}

// answers: command -> value, or a function (args, options) that returns a value or a promise, or
// throws to reject. A command without an entry is rejected like an unknown command.
export function makePage({
  answers = {},
  ipc = true,
  framed = false,
  platform = 'Linux x86_64',
  ReadableStream: streamClass
} = {}) {
  const calls = [];
  const clock = makeClock();
  const listeners = {};
  const dispatched = [];
  const page = {
    calls,
    clock,
    answers,
    focused: true,
    dispatched,
    listenerCount: (type) => (listeners[type] || new Set()).size,
    fire: (type) => [...(listeners[type] || [])].forEach((fn) => fn({type})),
    commands: () => calls.map((c) => c.command),
  };

  class DataTransfer {
    constructor() {
      this.files = [];
      this.items = {add: (f) => this.files.push(f)};
    }
  }
  class File {
    constructor(parts, name) {
      this.name = name;
      this.size = parts.reduce((n, p) => n + p.length, 0);
    }
  }
  class DragEvent {
    constructor(type, init) {
      Object.assign(this, init, {type});
    }
  }

  const sandbox = {
    navigator: {platform},
    document: {
      hasFocus: () => page.focused,
      documentElement: {dispatchEvent: (e) => dispatched.push(e)},
    },
    DataTransfer,
    File,
    DragEvent,
    ReadableStream: streamClass,
    Date: class extends Date{
      static now() {
        return clock.now();
      }
    },
                        setTimeout: clock.setTimeout,
                        setInterval: clock.setInterval,
                        clearTimeout: clock.clear,
                        clearInterval: clock.clear,
                        addEventListener: (type, fn) => (listeners[type] ||= new Set()).add(fn),
                        removeEventListener: (type, fn) => listeners[type]?.delete(fn),
  };
  if (ipc) {
    sandbox.__OSTREL_IPC__ = {
      invoke(command, args, options) {
        calls.push({command, args, options});
        if (!(command in answers)) return Promise.reject(`unknown command ${command}`);
        const a = answers[command];
        try {
          return Promise.resolve(typeof a === 'function' ? a(args, options) : a);
        } catch (e) {
          return Promise.reject(e);
        }
      },
    };
  }
  const ctx = vm.createContext(sandbox);
  vm.runInContext(`window = globalThis; top = ${framed ? '{}' : 'globalThis'};`, ctx);

  page.ctx = ctx;
  page.eval = (code) => vm.runInContext(code, ctx);
  page.run = (text) => vm.runInContext(text, ctx);
  page.runBridge = () => page.run(bridgeText);
  page.global = (name) => vm.runInContext(`window.${name}`, ctx);
  return page;
}

// A page with the bridge already run; returns the page with its two APIs at hand.
export function bridgePage(options) {
  const page = makePage(options);
  page.runBridge();
  page.desktop = page.global('ostrelDesktop');
  page.auth = page.global('OstrelAuth');
  page.shell = page.global('__ostrelShell');
  return page;
}

// A promise with its resolve and reject at hand, for answers that arrive when a test says so.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return {promise, resolve, reject};
}

// Collects unhandled rejections while fn runs.
export async function unhandledDuring(fn) {
  const seen = [];
  const onReject = (reason) => seen.push(reason);
  process.on('unhandledRejection', onReject);
  try {
    await fn();
    await flush();
    await flush();
  } finally {
    process.off('unhandledRejection', onReject);
  }
  return seen;
}
