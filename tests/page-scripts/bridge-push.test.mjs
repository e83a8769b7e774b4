import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {bridgePage, deferred, flush, kindOf, plain} from './fake-page.mjs';

const TOKEN = '0123456789abcdef0123456789abcdef';
const CLOSE_ID = '0123456789abcdef';
const throwing = () => {
  throw new Error('not now');
};

// A page whose shell_open_bytes answers are held until the test releases them, by document id.
function openPage() {
  const held = new Map();
  const page = bridgePage({
    answers: {
      shell_open_bytes: ({id}) => {
        if (id === 'gone') throw 'none';
        const d = deferred();
        held.set(id, d);
        return d.promise;
      },
    },
  });
  page.release = async (id) => {
    held.get(id).resolve(new TextEncoder().encode(`doc ${id}`).buffer);
    await flush();
  };
  return page;
}

const doc = (id, token = TOKEN) => ({name: `n${id}.hwp`, bytes: `doc ${id}`, token});
const received = (events) =>
    events.map((e) => ({...plain(e), bytes: new TextDecoder().decode(e.bytes)}));

describe('push "open"', () => {
  test(
      'queues until the page listens, in the order the bytes arrived, then goes direct',
      async () => {
        const page = openPage();
        for (const id of [1, 2, 3]) page.shell.push('open', {id, name: `n${id}.hwp`, token: TOKEN});
        assert.deepEqual(page.calls.map((c) => plain(c.args)), [{id: 1}, {id: 2}, {id: 3}]);
        for (const id of [2, 1, 3]) await page.release(id);

        const first = [];
        page.desktop.onOpenFile((e) => first.push(e));
        assert.deepEqual(received(first), [2, 1, 3].map((id) => doc(id)));

        page.shell.push('open', {id: 4, name: 'n4.hwp', token: 'ABC'});
        await page.release(4);
        assert.equal(first.length, 4);
        assert.deepEqual(received(first.slice(3)), [doc(4, null)]);

        // A later registration replaces the handler and finds nothing left queued.
        const second = [];
        page.desktop.onOpenFile((e) => second.push(e));
        page.shell.push('open', {id: 5, name: 'n5.hwp'});
        await page.release(5);
        assert.deepEqual([first.length, second.length], [4, 1]);
        assert.equal(kindOf(second[0].bytes), 'ArrayBuffer');
      });

  test('ignores payloads without a text name, drops documents it cannot fetch', async () => {
    const page = openPage();
    const events = [];
    page.desktop.onOpenFile((e) => events.push(e));
    page.desktop.onOpenFile('not a function');
    for (const m of [undefined, null, {id: 1}, {id: 1, name: 7}]) page.shell.push('open', m);
    assert.deepEqual(page.calls, []);
    page.shell.push('open', {id: 'gone', name: 'x.hwp'});
    await flush();
    assert.deepEqual(events, []);
  });
});

describe('push "whatsnew" and "update"', () => {
  const long = (n) => 'v'.repeat(n);
  const cases = [
    {kind: 'whatsnew', m: {all: true}, want: {all: true, since: null}},
    {kind: 'whatsnew', m: {since: '0.4.6'}, want: {all: false, since: '0.4.6'}},
    {kind: 'whatsnew', m: {all: 1, since: long(40)}, want: {all: true, since: long(32)}},
    {kind: 'whatsnew', m: {since: 46}, want: {all: false, since: null}},
    {kind: 'whatsnew', m: undefined, want: {all: false, since: null}},
    {
      kind: 'update',
      m: {phase: 'downloading', version: '0.5.0', notes: 'n', percent: 42.5, message: 'm'},
      want: {phase: 'downloading', version: '0.5.0', notes: 'n', percent: 42.5, message: 'm'},
    },
    {
      kind: 'update',
      m: {
        phase: 'available',
        version: long(40),
        notes: long(2100),
        percent: NaN,
        message: long(300)
      },
      want: {
        phase: 'available',
        version: long(32),
        notes: long(2000),
        percent: 0,
        message: long(200)
      },
    },
    {
      kind: 'update',
      m: {phase: 'error', version: 5, percent: '50'},
      want: {phase: 'error', version: '', notes: '', percent: 0, message: ''},
    },
    {
      kind: 'update',
      m: {phase: 'x', percent: -Infinity},
      want: {phase: 'x', version: '', notes: '', percent: 0, message: ''},
    },
    {kind: 'update', m: {version: '1.0.0'}, want: 'ignored'},
    {kind: 'update', m: {phase: 1}, want: 'ignored'},
    {kind: 'update', m: null, want: 'ignored'},
  ];
  for (const c of cases) {
    test(`${c.kind} ${JSON.stringify(c.m)}`, () => {
      const page = bridgePage();
      const events = [];
      const register = c.kind === 'whatsnew' ? page.desktop.onWhatsNew : page.desktop.onUpdate;
      page.shell.push(c.kind, c.m);  // Queued first, then flushed on registration.
      register((e) => events.push(plain(e)));
      if (c.want === 'ignored') {
        assert.deepEqual(events, []);
      } else {
        assert.equal(events.length, 1);
        assert.deepEqual(events[0], c.want);
      }
    });
  }

  test('other kinds are ignored', () => {
    const page = bridgePage();
    const events = [];
    for (const on of ['onOpenFile', 'onWhatsNew', 'onUpdate']) {
      page.desktop[on]((e) => events.push(e));
    }
    for (const kind of ['Open', 'close', '', undefined]) {
      page.shell.push(kind, {name: 'a', phase: 'a'});
    }
    assert.deepEqual([events, page.calls], [[], []]);
  });
});

describe('closeCheck', () => {
  test('ignores ids that are not 16 lower-case hex digits', () => {
    const page = bridgePage({answers: {shell_close_ack: null, shell_close_answer: null}});
    const ids = ['0123456789abcde', '0123456789abcdef0', '0123456789ABCDEF', '0123456789abcdeg'];
    for (const id of [...ids, `${CLOSE_ID}\n`, 123, undefined]) {
      page.shell.closeCheck(id);
    }
    assert.deepEqual(page.calls, []);
  });

  const cases = [
    {name: 'no handler', handler: null, ok: true},
    {name: 'true', handler: () => true, ok: true},
    {name: 'false', handler: () => false, ok: false},
    {name: 'truthy, not true', handler: () => 1, ok: false},
    {name: 'nothing', handler: () => {}, ok: false},
    {name: 'throws', handler: throwing, ok: false},
    {name: 'resolves true', handler: async () => true, ok: true},
    {name: 'resolves "yes"', handler: async () => 'yes', ok: false},
    {name: 'rejects', handler: () => Promise.reject(new Error('x')), ok: false},
    {name: 'non-function registration is ignored', handler: 'x', ok: true},
  ];
  for (const c of cases) {
    test(`handler: ${c.name} answers ${c.ok}, after the acknowledgement`, async () => {
      const page = bridgePage({answers: {shell_close_ack: null, shell_close_answer: null}});
      let acked = null;
      if (c.handler) {
        page.desktop.onCloseRequest(typeof c.handler === 'function' ? () => {
          acked = page.commands().includes('shell_close_ack');
          return c.handler();
        } : c.handler);
      }
      page.shell.closeCheck(CLOSE_ID);
      await flush();
      assert.deepEqual(page.calls.map((x) => [x.command, plain(x.args)]), [
        ['shell_close_ack', {id: CLOSE_ID}],
        ['shell_close_answer', {id: CLOSE_ID, ok: c.ok}],
      ]);
      if (typeof c.handler === 'function') assert.equal(acked, true);
    });
  }

  test('a slow handler is awaited; the latest registration counts', async () => {
    const page = bridgePage({answers: {shell_close_ack: null, shell_close_answer: null}});
    const answer = deferred();
    page.desktop.onCloseRequest(() => true);
    page.desktop.onCloseRequest(() => answer.promise);
    page.shell.closeCheck(CLOSE_ID);
    await flush();
    assert.deepEqual(page.commands(), ['shell_close_ack']);
    answer.resolve(false);
    await flush();
    assert.deepEqual(plain(page.calls[1].args), {id: CLOSE_ID, ok: false});
  });
});

describe('dragState', () => {
  for (const [on, type] of [[true, 'dragenter'], [false, 'dragend']]) {
    test(`${on} dispatches ${type} with one empty file`, () => {
      const page = bridgePage();
      page.shell.dragState(on);
      assert.equal(page.dispatched.length, 1);
      const e = page.dispatched[0];
      assert.deepEqual([e.type, e.bubbles, e.cancelable], [type, true, true]);
      assert.deepEqual(e.dataTransfer.files.map((f) => [f.name, f.size]), [['x', 0]]);
    });
  }

  test('an engine without drag events is not an error', () => {
    const page = bridgePage();
    page.eval('delete globalThis.DragEvent');
    assert.doesNotThrow(() => page.shell.dragState(true));
  });
});
