// The test host (the real application plus a few test commands) runs one
// scenario of site/runner.js per test, each under its own Xvfb.
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {availableParallelism} from 'node:os';
import {join} from 'node:path';
import {describe, test} from 'node:test';

import {runScenario} from './harness.mjs';

const MiB = 1024 * 1024;
const EMPTY_SHA = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

// The test pattern of the host and the page, computed a third time here.
function patternSha(from, to) {
  const bytes = Buffer.alloc(to - from);
  for (let i = from; i < to; i++) bytes[i - from] = (i ^ (i >>> 8) ^ (i >>> 16) ^ (i >>> 24)) & 255;
  return createHash('sha256').update(bytes).digest('hex');
}

const argsOf = (commands, name) => commands.filter((c) => c.command === name).map((c) => c.args);

// Each scenario has an Xvfb and an application of its own: they run side by side.
const concurrency = Math.max(2, availableParallelism());

describe('the application in the engine', {concurrency}, () => {
  test('appVersion answers the package version', async () => {
    const {step} = await runScenario('basics');
    assert.deepEqual(step('version'), {
      step: 'version',
      window: 'main',
      desktop: '0.4.7',
      direct: {ok: true, value: '0.4.7'},
    });
    const deep = step('deep-args');
    for (const depth of ['10000', '100000']) {
      assert.equal(deep[depth].ok, false);
      assert.match(deep[depth].error, /^invalid args/, `${depth} deep`);
    }
    assert.match(deep['10000'].error, /depth up to 256/);  // refused by the shell itself
    assert.deepEqual(deep.after, {ok: true, value: '0.4.7'});
  });

  test('raw bodies of 64 MiB and of none travel byte-exact both ways', async () => {
    const {step} = await runScenario('bytes');
    const sha = patternSha(0, 64 * MiB);

    const up = step('upload');
    assert.equal(up.pageSha, sha);
    assert.deepEqual(up.host, {
      sha256: sha,
      size: 64 * MiB,
      headers: {
        'x-token': '0123456789abcdef0123456789abcdef',
        'x-name': encodeURIComponent('보고서 1.docx'),
      },
    });

    const view = step('upload-view');
    assert.equal(view.pageSha, patternSha(4097, 4097 + 100000));
    assert.deepEqual(view.host, {sha256: view.pageSha, size: 100000, headers: {}});

    const down = step('download');
    assert.deepEqual([down.arrayBuffer, down.size, down.sha], [true, 64 * MiB, sha]);

    const empty = step('empty');
    assert.deepEqual(empty.up, {sha256: EMPTY_SHA, size: 0, headers: {'x-token': ''}});
    assert.deepEqual([empty.downArrayBuffer, empty.downSize], [true, 0]);
  });

  test('a command answered after 2 s holds up no other command', async () => {
    const {step} = await runScenario('waiting');
    const {versions, wait} = step('waiting');
    assert.equal(versions.length, 5);
    for (const v of versions) {
      assert.equal(v.value, '0.4.7');
      assert.equal(v.waitSettled, false, 'test_wait answered before the version calls');
      assert.ok(v.at < 1000, `a version call ended ${v.at} ms after test_wait started`);
    }
    assert.deepEqual(wait.answer, {waited: 2000});
    assert.ok(wait.at >= 1950, `test_wait answered after ${wait.at} ms`);
  });

  test('an answer to a page that reloaded meanwhile is dropped', async () => {
    const {reports, step, commands} = await runScenario('reload', {env: {OZ_E2E_LOG_COMMANDS: '1'}});
    assert.equal(argsOf(commands, 'test_wait').length, 2);
    assert.deepEqual(step('after-reload'), {
      step: 'after-reload',
      window: 'main',
      version: '0.4.7',
      wait: {waited: 100},
    });
    assert.ok(!reports.some((r) => r.step === 'stale'), 'the old page heard its answer');
  });

  test('hostile content reaches no command, goes nowhere and opens nothing', async () => {
    const {step} = await runScenario('hostile', {env: {OZ_E2E_MOCK_CAPTURE: '1'}});

    // The policy lets no script run in an opaque origin. Should that change, the
    // frame must still find no channel and no way into its parent.
    const {messages, fromParent} = step('sandboxed');
    assert.deepEqual(fromParent, {ipc: 'SecurityError', desktop: 'SecurityError'});
    assert.equal(messages.control.ipc, 'undefined', 'a frame of our origin has no channel');
    assert.equal(messages.control.parentDesktop, 'reached', 'the control frame did not report');
    if (messages.foreign) {
      assert.deepEqual(messages.foreign, {
        origin: 'null',
        ipc: 'undefined',
        desktop: 'undefined',
        shell: 'undefined',
        parentDesktop: 'SecurityError',
        parentIpc: 'SecurityError',
      });
    }

    // Frames stay where they are, but for the last, allowed, target.
    const {outcomes} = step('frame-navigations');
    outcomes.forEach(({target, href}, i) => {
      const expected = i === outcomes.length - 1 ? target : `ostrel://localhost/frame.html?n=${i}`;
      assert.equal(href, expected, `frame sent to ${target}`);
    });

    assert.deepEqual(step('new-windows'), {
      step: 'new-windows',
      window: 'main',
      openReturned: null,
      windows: {labels: ['main'], toplevels: 1},
    });

    for (const c of step('capture').capture) {
      assert.equal(c.ok, false, `getUserMedia(${JSON.stringify(c.constraints)}) was granted`);
      assert.match(c.error, /^NotAllowedError/);
    }

    // A blob: document in the top frame gets no channel: the bridge's calls fail.
    const {found} = step('blob-top');
    assert.equal(found.protocol, 'blob:');
    assert.equal(found.ipc, 'undefined');
    if (found.desktop === 'object') assert.equal(found.version, null);

    for (const {target, href} of step('top-navigations').top) {
      assert.match(
          href, /^ostrel:\/\/localhost\/index\.html\?probe=/, `top frame sent to ${target}`);
    }
  });

  test('the private scheme serves WebAssembly, module workers and byte ranges', async () => {
    const {step} = await runScenario('scheme');
    const {wasm, worker, ranges} = step('scheme');
    assert.deepEqual(wasm, {ok: true, value: 42});
    assert.equal(worker.ok, true, worker.error);
    assert.equal(worker.value.sum, 42);
    assert.deepEqual(ranges, [
      {range: 'bytes=2-5', status: 206, contentRange: 'bytes 2-5/10', body: '2345'},
      {range: 'bytes=-3', status: 206, contentRange: 'bytes 7-9/10', body: '789'},
      {range: 'bytes=10-', status: 416, contentRange: 'bytes */10', body: ''},
    ]);
  });

  test('What\'s New reaches the first window once and not a second window', async () => {
    const {step, inspected} = await runScenario('whatsnew', {
      prepare(box) {
        mkdirSync(box.appData, {recursive: true});
        writeFileSync(join(box.appData, 'last-run-version.json'), '{"version":"0.4.6"}');
      },
      inspect: (box) => readFileSync(join(box.appData, 'last-run-version.json'), 'utf8'),
    });
    assert.deepEqual(step('whatsnew').events, [{all: false, since: '0.4.6'}]);
    assert.equal(step('created').label, 'w1');
    assert.deepEqual(step('whatsnew', 'w1').events, []);
    assert.deepEqual(JSON.parse(inspected), {version: '0.4.7'});
  });

  test('pushes from a worker thread arrive with their texts untouched', async () => {
    const {step, commands} = await runScenario('push');
    const {seen, whatsnew, updates, opened, alerts} = step('push');
    const sent = argsOf(commands, 'test_push');
    assert.equal(sent.length, 3);
    assert.deepEqual(seen, sent.map(({kind, payload}) => ({kind, payload})));
    assert.equal(seen[0].payload.name, '");alert(1);//.docx');
    assert.deepEqual(alerts, []);
    // The bridge asks for the document's bytes, which the shell has none of yet.
    assert.deepEqual(argsOf(commands, 'shell_open_bytes'), [{id: 7}]);
    assert.deepEqual(opened, []);
    assert.deepEqual(whatsnew, [{all: false, since: sent[1].payload.since}]);
    assert.deepEqual(updates, [sent[2].payload]);
  });

  test('page scripts in frames; close checks for exact ids only', async () => {
    const {step, commands} = await runScenario('pagescripts');
    const {top, found} = step('frame');
    assert.deepEqual(top, {desktop: 'object', frozen: true, writable: false, shell: 'object'});
    assert.deepEqual(
        [found.desktop, found.auth, found.shell, found.ipc],
        ['undefined', 'undefined', 'undefined', 'undefined']);
    assert.deepEqual([found.values, found.asyncIterator], ['function', 'function']);
    assert.deepEqual([found.chunks, found.cancelled, found.locked], [['a', 'b'], true, false]);

    const id = '0123456789abcdef';
    assert.deepEqual(argsOf(commands, 'shell_close_ack'), [{id}]);
    assert.deepEqual(argsOf(commands, 'shell_close_answer'), [{id, ok: true}]);
  });
});
