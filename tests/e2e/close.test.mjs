// Closing, quitting, dropping files and printing in the real engine, with a
// window manager on the display: the test drives the windows from outside as
// a person and a file manager would, while the page reports what it saw.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {existsSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {describe, test} from 'node:test';
import {setTimeout as sleep} from 'node:timers/promises';

import {desktop, required, start, x11} from './harness.mjs';

const TITLE = '오스트렐 오피스';

// The test host under its own display and window manager, running `scenario`
// in its pages, with the sandbox folder as its working folder.
async function launch(t, scenario, env = {}) {
  const {box, env: desktopEnv, stops} = await desktop(t, {windowManager: true});
  const run = start(
      required('OZ_E2E_HOST'), [], {...desktopEnv, OZ_E2E_SCENARIO: scenario, ...env}, box.root);
  stops.push(run.kill);

  const fail = (why) => assert.fail(`${why}\n--- host output ---\n${run.output}`);
  const reports = () =>
      run.lines.filter((l) => l.startsWith('REPORT ')).map((l) => JSON.parse(l.slice(7)));
  const steps = (step, window) =>
      reports().filter((r) => r.step === step && (window === undefined || r.window === window));
  // Waits until `count` reports of the step arrived; returns them.
  const waitSteps = async (step, count = 1, ms = 30000) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) {
      const errors = steps('error');
      if (errors.length) fail(`the page failed: ${errors.map((r) => r.error).join('\n')}`);
      if (steps(step).length >= count) return steps(step);
      if (run.exit)
        fail(`the host ended before ${count} "${step}" reports: ${JSON.stringify(run.exit)}`);
    }
    fail(`fewer than ${count} "${step}" reports after ${ms} ms`);
  };
  const exited = async (ms = 15000) => {
    const exit = await Promise.race([run.exited, sleep(ms, null)]);
    if (!exit) fail(`the host did not end within ${ms} ms`);
    return exit;
  };
  const x = (...args) => x11('xdotool', args, desktopEnv);
  // The shown document windows of the host, by X window id.
  const windows = () => {
    const found = x(
        'search', '--all', '--onlyvisible', '--pid', String(run.child.pid), '--name', `^${TITLE}$`);
    return found.status === 0 ? found.stdout.split('\n') : [];
  };
  const helper = (...args) => {
    const r = x11(required('OZ_E2E_X_HELPER'), args, desktopEnv);
    if (r.status !== 0) fail(`x_helper ${args.join(' ')}: ${r.stderr}`);
    return r.stdout;
  };
  return {box, run, env: desktopEnv, steps, waitSteps, exited, x, windows, helper, fail};
}

const stripped = (reports) => reports.map(({step, window, ...rest}) => ({window, ...rest}));

describe('windows, quitting, drops and printing', {concurrency: 2}, () => {
  test(
      'a page that refuses keeps its window; agreeing closes the last one and ends the app',
      async (t) => {
        const app = await launch(t, 'closeguard');
        await app.waitSteps('ready');
        const [main] = app.windows();
        assert.ok(main, 'a window is shown');

        app.helper('close', main);
        assert.deepEqual(stripped(await app.waitSteps('asked')), [{window: 'main', ok: false}]);
        await sleep(1000);
        assert.equal(app.run.exit, null, 'the host ended after a refusal');
        assert.deepEqual(app.windows(), [main]);

        app.helper('close', main);
        assert.deepEqual(stripped(await app.waitSteps('asked', 2))[1], {window: 'main', ok: true});
        assert.deepEqual(await app.exited(), {code: 0, signal: null});
      });

  test('Ctrl+Q asks every page in label order and stops at a refusal', async (t) => {
    const app = await launch(t, 'quitorder');
    await app.waitSteps('ready', 3);
    const quit = () => {
      const [any] = app.windows();
      app.x('windowactivate', '--sync', any, 'key', '--clearmodifiers', 'ctrl+q');
    };

    quit();
    await app.waitSteps('asked', 2);
    await sleep(1500);
    assert.deepEqual(stripped(app.steps('asked')), [
      {window: 'main', round: 1, ok: true},
      {window: 'w1', round: 1, ok: false},
    ]);
    assert.equal(app.run.exit, null, 'the host ended after a refusal');
    assert.equal(app.windows().length, 3);

    quit();
    await app.waitSteps('asked', 5);
    assert.deepEqual(stripped(app.steps('asked')).slice(2), [
      {window: 'main', round: 2, ok: true},
      {window: 'w1', round: 2, ok: true},
      {window: 'w2', round: 1, ok: true},
    ]);
    assert.deepEqual(await app.exited(), {code: 0, signal: null});
  });

  test('files dropped from outside open in the window they were dropped on', async (t) => {
    const app = await launch(t, 'drop');
    await app.waitSteps('ready', 2);
    const file = join(app.box.root, '보고서 1.docx');
    writeFileSync(file, 'dropped bytes');
    // Window ids grow in the order the windows were made: main, then w1.
    const [, w1] = app.windows().sort((a, b) => Number(a) - Number(b));
    app.helper('drop', w1, '300', '400', file);
    const [opened] = await app.waitSteps('opened');
    assert.deepEqual(
        opened, {step: 'opened', window: 'w1', name: '보고서 1.docx', text: 'dropped bytes'});
    await sleep(300);
    assert.deepEqual(app.steps('opened').length, 1);
    assert.deepEqual(app.steps('drag-state').map(({window, type}) => ({window, type})), [
      {window: 'w1', type: 'dragenter'},
      {window: 'w1', type: 'dragend'},
    ]);
  });

  test('printing to a file writes the page; the shell answers meanwhile and after', async (t) => {
    const app = await launch(t, 'print');
    const [responsive] = await app.waitSteps('responsive');
    assert.deepEqual(
        responsive, {step: 'responsive', window: 'main', version: '0.4.7', settled: false});

    const dialog = app.x(
        'search', '--all', '--sync', '--onlyvisible', '--pid', String(app.run.child.pid), '--name',
        '^Print$');
    if (dialog.status !== 0) app.fail('no print dialog');
    // The only printer, "Print to File", is chosen and the dialog confirmed;
    // again until it took, as the dialog lists its printers as they come.
    for (let i = 0; i < 40 && !app.steps('printed').length; i++) {
      app.x('windowactivate', '--sync', dialog.stdout.split('\n')[0], 'key', 'Down', 'Return');
      await sleep(500);
    }
    const [printed] = await app.waitSteps('printed');
    assert.deepEqual(printed.value, {ok: true, reason: ''});
    assert.deepEqual(await app.exited(), {code: 0, signal: null});

    const pdf = join(app.box.root, 'output.pdf');
    assert.ok(existsSync(pdf), 'no output.pdf');
    const text = execFileSync('pdftotext', [pdf, '-'], {encoding: 'utf8'});
    assert.match(text, /Ostrel print probe 7F3A/);
    assert.match(text.replace(/\s/g, ''), /인쇄시험문장/);
  });

  test('a window destroyed while its print dialog is up leaves the app running', async (t) => {
    const app = await launch(t, 'printgone');
    await app.waitSteps('printing');
    const dialog = app.x(
        'search', '--all', '--sync', '--onlyvisible', '--pid', String(app.run.child.pid), '--name',
        '^Print$');
    if (dialog.status !== 0) app.fail('no print dialog');
    const parent = app.helper('parent', dialog.stdout.split('\n')[0]).trim();
    app.helper('destroy', parent);
    const [after] = await app.waitSteps('after');
    assert.deepEqual(after, {step: 'after', window: 'main', labels: ['main'], version: '0.4.7'});
    assert.deepEqual(await app.exited(), {code: 0, signal: null});
    assert.deepEqual(app.steps('printed'), []);
  });
});
