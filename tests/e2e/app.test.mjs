// The application itself, as a person starts it: its window, its demo site
// answering a key press, and a second launch that hands over and leaves.
import assert from 'node:assert/strict';
import {existsSync, readFileSync, rmSync} from 'node:fs';
import {join} from 'node:path';
import {test} from 'node:test';
import {setTimeout as sleep} from 'node:timers/promises';

import {desktop, required, start, x11} from './harness.mjs';

const TITLE = '오스트렐 오피스';

test('ostrel-zorada opens its window on the demo site; a second launch exits 0', async (t) => {
  const app = required('OZ_E2E_APP');
  const {box, env, stops} = await desktop(t);

  const first = start(app, [], env);
  stops.push(first.kill);
  const fail = (why) => assert.fail(`${why}\n--- application output ---\n${first.output}`);

  // A window that goes while xdotool walks the tree fails its search: again.
  let found;
  for (let i = 0; i < 5; i++) {
    found = x11('xdotool',
                [
                  'search', '--sync', '--onlyvisible', '--pid', String(first.child.pid), '--name',
                  `^${TITLE}$`
                ],
                env);
    if (found.status === 0 || !found.stderr.includes('BadWindow')) break;
  }
  if (found.status !== 0) fail(`no window titled ${TITLE}: ${found.stderr}`);
  const windows = found.stdout.split('\n');
  assert.equal(windows.length, 1, 'one window');
  assert.equal(x11('xdotool', ['getwindowname', windows[0]], env).stdout, TITLE);

  // The demo site's second button sets the language: a click at the top of the
  // page, below the menu bar, puts keyboard focus before the buttons, two tabs
  // reach it. Keys sent while the page still loads may land on another button:
  // then again.
  const language = join(box.appData, 'language.json');
  const pressLanguage = () =>
      x11('xdotool',
          [
            'windowfocus',
            '--sync',
            windows[0],
            'mousemove',
            '--window',
            windows[0],
            '5',
            '40',
            'click',
            '1',
            'key',
            '--clearmodifiers',
            'Tab',
            'Tab',
            'Return',
          ],
          env);
  let chosen = null;
  const tries = [];
  for (let i = 0; i < 30 && chosen !== '{"lang":"ko"}'; i++) {
    rmSync(language, {force: true});
    pressLanguage();
    for (let j = 0; j < 10 && !existsSync(language); j++) await sleep(100);
    chosen = existsSync(language) ? readFileSync(language, 'utf8') : null;
    tries.push(chosen);
  }
  t.diagnostic(`language files after each key press: ${tries.join(' | ')}`);
  if (chosen !== '{"lang":"ko"}') fail(`the demo site did not set the language: ${tries}`);
  assert.deepEqual(
      JSON.parse(readFileSync(join(box.appData, 'last-run-version.json'), 'utf8')),
      {version: '0.4.7'});

  // A key press that landed on another button may have opened a dialog, even
  // a while later: what counts is that the later launch adds no document
  // window, one that is transient for none.
  const shown = () =>
      x11('xdotool',
          ['search', '--onlyvisible', '--pid', String(first.child.pid), '--name', `^${TITLE}$`],
          env)
          .stdout.split('\n')
          .filter((w) => w && x11(required('OZ_E2E_X_HELPER'), ['parent', w], env).status !== 0)
          .sort();
  const before = shown();
  assert.deepEqual(before, [windows[0]], 'the window is still shown');
  const second = start(app, [], env);
  const exit = await Promise.race([second.exited, sleep(15000, null)]);
  await second.kill();
  assert.deepEqual(exit, {code: 0, signal: null}, `second launch: ${second.output}`);
  await sleep(300);
  assert.equal(first.exit, null, 'the first instance ended');
  assert.deepEqual(shown(), before, 'the later launch adds no window');
});
