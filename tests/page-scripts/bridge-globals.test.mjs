import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {bareReadableStream, bridgePage, bridgeSource, makePage, plain, polyfillText, unhandledDuring} from './fake-page.mjs';

const GLOBALS = ['ostrelDesktop', 'OstrelAuth', '__ostrelShell'];

describe('bridge globals', () => {
  test('an embedded frame gets no bridge, but still the polyfill', () => {
    const Stream = bareReadableStream();
    const page = makePage({framed: true, ReadableStream: Stream});
    page.run(polyfillText);
    page.runBridge();
    for (const name of GLOBALS) assert.equal(page.global(name), undefined, name);
    assert.equal(typeof Stream.prototype[Symbol.asyncIterator], 'function');
  });

  test('a second run in the same document changes nothing', () => {
    const page = bridgePage();
    page.runBridge();
    assert.equal(page.global('ostrelDesktop'), page.desktop);
    assert.equal(page.global('OstrelAuth'), page.auth);
    assert.equal(page.global('__ostrelShell'), page.shell);
  });

  test('the page cannot replace or change the two APIs; the shell hook stays writable', () => {
    const page = bridgePage();
    for (const name of ['ostrelDesktop', 'OstrelAuth']) {
      const d = Object.getOwnPropertyDescriptor(page.ctx, name);
      assert.deepEqual([d.writable, d.configurable], [false, false], name);
      assert.ok(Object.isFrozen(d.value), name);
    }
    page.eval(
        'ostrelDesktop = 1; OstrelAuth = 1; ostrelDesktop.print = 1; delete OstrelAuth.start;');
    assert.equal(page.global('ostrelDesktop'), page.desktop);
    assert.equal(typeof page.desktop.print, 'function');
    assert.equal(typeof page.auth.start, 'function');
    assert.equal(Object.getOwnPropertyDescriptor(page.ctx, '__ostrelShell').writable, true);
  });

  test('members, constants and the store placeholder', () => {
    const page = bridgePage();
    assert.deepEqual(Object.keys(page.desktop), [
      'storeManaged',
      'onOpenFile',
      'onWhatsNew',
      'onUpdate',
      'updateAction',
      'print',
      'pickFile',
      'logOpenFailure',
      'saveFile',
      'saveAs',
      'pickFiles',
      'openFiles',
      'docState',
      'appVersion',
      'setLanguage',
      'shell',
      'onCloseRequest',
      'fileToken',
    ]);
    assert.deepEqual(Object.keys(page.auth), ['session', 'start', 'logout']);
    assert.deepEqual(Object.keys(page.shell), ['push', 'closeCheck', 'dragState']);
    assert.equal(page.desktop.storeManaged, false);
    assert.equal(page.desktop.shell, 'ostrel-webkitgtk');
    // The shell substitutes the placeholder in the text, so it must be there verbatim.
    assert.ok(bridgeSource.includes('\'__OO_STORE_MANAGED__\' === \'yes\''));
    const managed = makePage();
    managed.run(bridgeSource.replaceAll('__OO_STORE_MANAGED__', 'yes'));
    assert.equal(managed.global('ostrelDesktop').storeManaged, true);
  });

  test('the channel is the one present when the bridge ran', async () => {
    const page = bridgePage({answers: {shell_app_version: '1.2.3'}});
    page.eval('__OSTREL_IPC__.invoke = () => Promise.resolve("9.9.9"); __OSTREL_IPC__ = null;');
    assert.equal(await page.desktop.appVersion(), '1.2.3');
    assert.deepEqual(page.commands(), ['shell_app_version']);
  });

  // Without the engine's channel every call fails: each member must still answer as it
  // promises, and nothing may surface as an unhandled rejection.
  describe('without the engine channel', () => {
    const bytes = new Uint8Array([1]);
    const bridgeFail = {ok: false, name: '', reason: 'bridge', token: null};
    const cases = [
      {call: (d) => d.appVersion(), want: null},
      {call: (d) => d.pickFile(), want: {ok: false, reason: 'bridge'}},
      {
        call: (d) => d.pickFiles(),
        want: {ok: false, opened: 0, focused: 0, failed: 0, reason: 'bridge'}
      },
      {call: (d) => d.saveFile('a'.repeat(32), bytes, 'a.hwp'), want: bridgeFail},
      {call: (d) => d.saveAs(bytes, 'a.hwp'), want: bridgeFail},
      {call: (d) => d.logOpenFailure({}), want: undefined},
      {
        call: (d) => d.openFiles(),
        want: {ok: false, opened: 0, focused: 0, failed: 0, reason: 'no-path'}
      },
      {call: (d) => d.fileToken(), want: null},
      {call: (d) => d.print(), rejects: true},
      {call: (d, a) => a.session(), rejects: true},
      {call: (d, a) => a.start('google'), rejects: true},
      {call: (d, a) => a.logout(), rejects: true},
    ];
    for (const c of cases) {
      test(c.call.toString().replace(/^.*=> /, ''), async () => {
        const page = bridgePage({ipc: false});
        const result = c.call(page.desktop, page.auth);
        if (c.rejects) {
          await assert.rejects(result);
        } else {
          assert.deepEqual(plain(await result), c.want);
        }
      });
    }

    test('fire-and-forget calls swallow the failure', async () => {
      const page = bridgePage({ipc: false});
      const seen = await unhandledDuring(() => {
        page.desktop.onCloseRequest(() => false);
        page.shell.closeCheck('0123456789abcdef');
        page.desktop.updateAction('check');
        page.desktop.docState({hasDoc: true});
        page.desktop.setLanguage('ko');
        page.shell.push('open', {id: 1, name: 'a.hwp'});
      });
      assert.deepEqual(seen, []);
    });
  });
});
