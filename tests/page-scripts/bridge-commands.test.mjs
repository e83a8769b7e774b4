import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {bridgePage, flush, kindOf, plain} from './fake-page.mjs';

const TOKEN = '0123456789abcdef0123456789abcdef';
const fail = (text) => () => {
  throw text;
};

describe('saveFile and saveAs', () => {
  const saved = {ok: true, name: 'a.hwp', token: TOKEN};
  const answers = {shell_save_file: saved, shell_save_as: saved};
  const bytes = new Uint8Array([1, 2, 3]);

  const headerCases = [
    {
      call: (d) => d.saveFile(TOKEN, bytes, 'a.hwp'),
      command: 'shell_save_file',
      headers: {'x-token': TOKEN, 'x-name': 'a.hwp', 'x-copy-only': ''},
    },
    {
      call: (d) => d.saveFile(TOKEN.toUpperCase(), bytes, '보고서 초안.hwp'),
      command: 'shell_save_file',
      headers: {
        'x-token': '',
        'x-name': '%EB%B3%B4%EA%B3%A0%EC%84%9C%20%EC%B4%88%EC%95%88.hwp',
        'x-copy-only': '',
      },
    },
    {
      call: (d) => d.saveFile(`${TOKEN}0`, bytes, null),
      command: 'shell_save_file',
      headers: {'x-token': '', 'x-name': '', 'x-copy-only': ''},
    },
    {
      call: (d) => d.saveAs(bytes, 'a b&c#.hwp', TOKEN, true),
      command: 'shell_save_as',
      headers: {'x-token': TOKEN, 'x-name': 'a%20b%26c%23.hwp', 'x-copy-only': '1'},
    },
    {
      call: (d) => d.saveAs(bytes, 0, undefined, 'true'),
      command: 'shell_save_as',
      headers: {'x-token': '', 'x-name': '', 'x-copy-only': ''},
    },
    {
      call: (d) => d.saveAs(bytes, 42, null, 1),
      command: 'shell_save_as',
      headers: {'x-token': '', 'x-name': '42', 'x-copy-only': ''},
    },
  ];
  for (const c of headerCases) {
    test(`headers: ${c.call.toString().replace(/^.*=> /, '')}`, async () => {
      const page = bridgePage({answers});
      assert.deepEqual(plain(await c.call(page.desktop)), {...saved, reason: ''});
      assert.equal(page.calls.length, 1);
      assert.equal(page.calls[0].command, c.command);
      assert.deepEqual(plain(page.calls[0].options), {headers: c.headers});
    });
  }

  // The body must be the caller's own bytes, viewed as a Uint8Array, never a copy.
  const bodyCases = [
    {name: 'Uint8Array of the page', make: (p) => p.eval('new Uint8Array([9, 8, 7])'), same: true},
    {name: 'Uint16Array slice', make: () => new Uint16Array([1, 2, 3, 4]).subarray(1, 3)},
    {name: 'DataView with offset', make: () => new DataView(new ArrayBuffer(10), 3, 5)},
    {name: 'Float64Array', make: () => new Float64Array([1.5, 2.5])},
  ];
  for (const c of bodyCases) {
    test(`body: ${c.name}`, async () => {
      const page = bridgePage({answers});
      const input = c.make(page);
      await page.desktop.saveFile(TOKEN, input, 'a.hwp');
      const body = page.calls[0].args;
      assert.equal(kindOf(body), 'Uint8Array');
      if (c.same) assert.equal(body, input);
      assert.deepEqual(
          [body.buffer, body.byteOffset, body.byteLength],
          [input.buffer, input.byteOffset, input.byteLength]);
    });
  }

  test('body: an ArrayBuffer is viewed whole, an array of numbers is copied', async () => {
    const page = bridgePage({answers});
    const buffer = new Uint8Array([5, 6]).buffer;
    await page.desktop.saveAs(buffer, 'a.hwp');
    await page.desktop.saveAs([1, 2, 300], 'a.hwp');
    const [a, b] = page.calls.map((c) => c.args);
    assert.deepEqual([kindOf(a), a.buffer, a.byteLength], ['Uint8Array', buffer, 2]);
    assert.deepEqual([kindOf(b), [...b]], ['Uint8Array', [1, 2, 44]]);
  });

  const resultCases = [
    {
      name: 'copy: no token',
      answer: {ok: true, name: 'b.hwp'},
      want: {ok: true, name: 'b.hwp', reason: '', token: null}
    },
    {
      name: 'failure code',
      answer: {ok: false, reason: 'ext-mismatch'},
      want: {ok: false, name: '', reason: 'ext-mismatch', token: null}
    },
    {
      name: 'cuts and checks',
      answer: {ok: 1, name: 'n'.repeat(300), reason: 'r'.repeat(50), token: 'x'},
      want: {ok: true, name: 'n'.repeat(260), reason: 'r'.repeat(40), token: null}
    },
    {name: 'null answer', answer: null, want: {ok: false, name: '', reason: 'bridge', token: null}},
    {
      name: 'rejected call',
      answer: fail('sender'),
      want: {ok: false, name: '', reason: 'bridge', token: null}
    },
  ];
  for (const c of resultCases) {
    test(`result: ${c.name}`, async () => {
      const page = bridgePage({answers: {shell_save_file: c.answer}});
      assert.deepEqual(plain(await page.desktop.saveFile(TOKEN, bytes, 'a.hwp')), c.want);
    });
  }

  test('a name that cannot be encoded fails as a result, not a rejection', async () => {
    const page = bridgePage({answers});
    const result = await page.desktop.saveAs(bytes, 'a\ud800.hwp', TOKEN);
    assert.deepEqual(plain(result), {ok: false, name: '', reason: 'bridge', token: null});
    assert.deepEqual(page.calls, []);
  });
});

describe('pickFile and pickFiles', () => {
  const pickFileCases = [
    {
      name: 'picked',
      answers: {
        shell_pick_file: {ok: true, name: 'a.hwp', id: 7, token: TOKEN},
        shell_open_bytes: ({id}) => new Uint8Array([id]),
      },
      want: {ok: true, name: 'a.hwp', bytes: [7], token: TOKEN},
      commands: ['shell_pick_file', 'shell_open_bytes'],
    },
    {
      name: 'picked, odd token',
      answers: {
        shell_pick_file: {ok: true, name: 'a.hwp', id: 1, token: 5},
        shell_open_bytes: new Uint8Array([1, 2]).buffer,
      },
      want: {ok: true, name: 'a.hwp', bytes: [1, 2], token: null},
      commands: ['shell_pick_file', 'shell_open_bytes'],
    },
    {
      name: 'cancelled',
      answers: {shell_pick_file: {ok: false, reason: 'cancelled'}},
      want: {ok: false, reason: 'cancelled'},
      commands: ['shell_pick_file']
    },
    {
      name: 'long reason',
      answers: {shell_pick_file: {ok: false, reason: 'r'.repeat(50)}},
      want: {ok: false, reason: 'r'.repeat(40)},
      commands: ['shell_pick_file']
    },
    {
      name: 'no reason',
      answers: {shell_pick_file: {ok: false}},
      want: {ok: false, reason: 'bridge'},
      commands: ['shell_pick_file']
    },
    {
      name: 'null',
      answers: {shell_pick_file: null},
      want: {ok: false, reason: 'bridge'},
      commands: ['shell_pick_file']
    },
    {
      name: 'ok without a text name',
      answers: {shell_pick_file: {ok: true, name: 1, id: 1}},
      want: {ok: false, reason: 'bridge'},
      commands: ['shell_pick_file']
    },
    {
      name: 'bytes refused',
      answers: {shell_pick_file: {ok: true, name: 'a.hwp', id: 1}, shell_open_bytes: fail('none')},
      want: {ok: false, reason: 'bridge'},
      commands: ['shell_pick_file', 'shell_open_bytes'],
    },
  ];
  for (const c of pickFileCases) {
    test(`pickFile: ${c.name}`, async () => {
      const page = bridgePage({answers: c.answers});
      const result = plain(await page.desktop.pickFile());
      if (result.bytes) result.bytes = [...new Uint8Array(result.bytes)];
      assert.deepEqual(result, c.want);
      assert.deepEqual(page.commands(), c.commands);
    });
  }

  const zero = {ok: false, opened: 0, focused: 0, failed: 0};
  const pickFilesCases = [
    {
      answer: {ok: true, opened: 2.7, focused: 1, failed: -1, reason: ''},
      want: {ok: true, opened: 2, focused: 1, failed: 0, reason: ''}
    },
    {
      answer: {ok: true, opened: 5000, focused: 1000.5, failed: 1001},
      want: {ok: true, opened: 1000, focused: 1000, failed: 1000, reason: ''}
    },
    {
      answer: {opened: '3', focused: NaN, failed: Infinity, reason: 'r'.repeat(50)},
      want: {...zero, reason: 'r'.repeat(40)}
    },
    {answer: null, want: {...zero, reason: 'bridge'}},
    {answer: 'ok', want: {...zero, reason: 'bridge'}},
    {answer: fail('sender'), want: {...zero, reason: 'bridge'}},
  ];
  for (const c of pickFilesCases) {
    test(
        `pickFiles: ${typeof c.answer === 'function' ? 'rejected' : JSON.stringify(c.answer)}`,
        async () => {
          const page = bridgePage({answers: {shell_pick_files: c.answer}});
          assert.deepEqual(plain(await page.desktop.pickFiles()), c.want);
        });
  }
});

describe('OstrelAuth', () => {
  const cases = [
    {answer: null, want: null},
    {answer: 'yes', want: null},
    {
      answer: {
        signedIn: true,
        user:
            {name: 'n'.repeat(120), email: 'e@x', provider: 'p'.repeat(30), accessToken: 'secret'},
        refreshToken: 'secret'
      },
      want: {signedIn: true, user: {name: 'n'.repeat(100), email: 'e@x', provider: 'p'.repeat(20)}},
    },
    {answer: {signedIn: 1, user: 'kim'}, want: {signedIn: true, user: null}},
    {
      answer: {signedIn: true, user: {email: 3}},
      want: {signedIn: true, user: {name: '', email: '', provider: ''}}
    },
    {
      answer: {signedIn: false, providers: ['google', 3, 'apple']},
      want: {signedIn: false, providers: ['google', 'apple'], error: ''}
    },
    {
      answer: {providers: ['a', 'b', null, 'c', 'd', 'e'], error: 'x'.repeat(30)},
      want: {signedIn: false, providers: ['a', 'b', 'c', 'd'], error: 'x'.repeat(20)}
    },
    {answer: {providers: 'google', error: 1}, want: {signedIn: false, providers: [], error: ''}},
  ];
  for (const c of cases) {
    test(`session and start shape ${JSON.stringify(c.answer)}`, async () => {
      const page = bridgePage({answers: {shell_auth: c.answer}});
      assert.deepEqual(plain(await page.auth.session()), c.want);
      assert.deepEqual(plain(await page.auth.start('google')), c.want);
    });
  }

  test('sends the operation; logout answers nothing; failures reject', async () => {
    const page = bridgePage({answers: {shell_auth: {signedIn: true}}});
    await page.auth.session();
    await page.auth.start(42);
    assert.equal(await page.auth.logout(), undefined);
    assert.deepEqual(
        page.calls.map((c) => plain(c.args)),
        [{op: 'session'}, {op: 'start', provider: '42'}, {op: 'logout'}]);

    const failing = bridgePage({answers: {shell_auth: fail('busy')}});
    for (const call
             of [() => failing.auth.session(), () => failing.auth.start('google'),
                () => failing.auth.logout()]) {
      await assert.rejects(call(), (e) => e === 'busy');
    }
  });
});

describe('small commands', () => {
  const versionCases = [
    ['0.4.7', '0.4.7'],
    ['10.20.30-beta.1', '10.20.30-beta.1'],
    [`1.2.3-${'x'.repeat(40)}`, `1.2.3-${'x'.repeat(26)}`],
    ['1.2', null],
    ['v1.2.3', null],
    [' 1.2.3', null],
    [123, null],
    [null, null],
    [fail('origin'), null],
  ];
  for (const [answer, want] of versionCases) {
    test(
        `appVersion: ${typeof answer === 'function' ? 'rejected' : JSON.stringify(answer)}`,
        async () => {
          const page = bridgePage({answers: {shell_app_version: answer}});
          assert.equal(await page.desktop.appVersion(), want);
        });
  }

  // Each row: a call, and what it sends (or nothing).
  const sendCases = [
    [(d) => d.setLanguage('ko'), ['shell_set_language', {lang: 'ko'}]],
    [(d) => d.setLanguage('en'), ['shell_set_language', {lang: 'en'}]],
    [(d) => d.setLanguage('KO'), null],
    [(d) => d.setLanguage('fr'), null],
    [(d) => d.setLanguage('ko\n'), null],
    [(d) => d.setLanguage(['ko']), null],
    [(d) => d.updateAction('download'), ['shell_update_action', {action: 'download'}]],
    [(d) => d.updateAction('restart'), ['shell_update_action', {action: 'restart'}]],
    [(d) => d.updateAction('install'), null],
    [(d) => d.updateAction('Check'), null],
    [(d) => d.docState(), ['shell_doc_state', {hasDoc: false, name: '', token: null}]],
    [
      (d) => d.docState({hasDoc: 1, name: 'n'.repeat(250), token: TOKEN}),
      ['shell_doc_state', {hasDoc: true, name: 'n'.repeat(200), token: TOKEN}]
    ],
    [
      (d) => d.docState({hasDoc: true, name: 5, token: TOKEN.toUpperCase()}),
      ['shell_doc_state', {hasDoc: true, name: '', token: null}]
    ],
    [
      (d) => d.logOpenFailure({stage: 'read'}),
      ['shell_log_open_failure', {record: {stage: 'read'}}]
    ],
    [(d) => d.openFiles(), null],
    [(d) => d.fileToken(), null],
  ];
  for (const [call, want] of sendCases) {
    test(`sends: ${call.toString().replace(/^.*=> /, '')}`, async () => {
      const page = bridgePage({answers: {}});
      await call(page.desktop);
      assert.deepEqual(page.calls.map((c) => [c.command, plain(c.args)]), want ? [want] : []);
    });
  }

  test('logOpenFailure answers the shell\'s null, or nothing when refused', async () => {
    const ok = bridgePage({answers: {shell_log_open_failure: null}});
    const refused = bridgePage({answers: {shell_log_open_failure: fail('invalid args')}});
    assert.equal(await ok.desktop.logOpenFailure({}), null);
    assert.equal(await refused.desktop.logOpenFailure({}), undefined);
  });
});

describe('print', () => {
  // Steps the clock in 100 ms until print settles; answers when (in ms) and how.
  async function settle(page, {blurAt, focused = true} = {}) {
    page.focused = focused;
    if (blurAt !== undefined) page.clock.setTimeout(() => page.fire('blur'), blurAt);
    let outcome = null;
    page.desktop.print().then((v) => (outcome = {value: plain(v)}), (e) => (outcome = {error: e}));
    await flush();
    while (!outcome && page.clock.now() < 700000) await page.clock.advance(100);
    return {at: page.clock.now(), ...outcome};
  }

  const printed = {ok: true, reason: ''};
  const cases = [
    {name: 'focus back after a blur', answer: {ok: true}, blurAt: 50, at: 300, value: printed},
    // The dialog may take the focus before the command answers.
    {
      name: 'blur while the command runs',
      answer: {ok: true, reason: 7},
      answerAt: 200,
      blurAt: 50,
      at: 500,
      value: printed
    },
    {name: 'no blur: 2.5 s grace', answer: {ok: true}, at: 2700, value: printed},
    {
      name: 'never focused again',
      answer: {ok: true},
      blurAt: 50,
      focused: false,
      at: 600300,
      value: printed
    },
    {
      name: 'macOS answers at once',
      answer: {ok: true},
      platform: 'MacIntel',
      at: 0,
      value: printed
    },
    {
      name: 'cancelled',
      answer: {ok: false, reason: 'cancelled'},
      at: 0,
      value: {ok: false, reason: 'cancelled'}
    },
    {
      name: 'long reason',
      answer: {ok: false, reason: 'r'.repeat(150)},
      at: 0,
      value: {ok: false, reason: 'r'.repeat(100)}
    },
    {name: 'null answer', answer: null, at: 0, value: {ok: false, reason: ''}},
    {name: 'refused', answer: fail('window gone'), at: 0, error: 'window gone'},
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = bridgePage({answers: {shell_print: c.answer}, platform: c.platform});
      if (c.answerAt) {
        page.answers.shell_print = () =>
            new Promise((resolve) => page.clock.setTimeout(() => resolve(c.answer), c.answerAt));
      }
      const result = await settle(page, c);
      assert.deepEqual(result, c.error ? {at: c.at, error: c.error} : {at: c.at, value: c.value});
      assert.equal(page.listenerCount('blur'), 0);
      assert.equal(page.clock.pending(), 0);
    });
  }
});
