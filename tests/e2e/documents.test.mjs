// Documents in the real engine: two named at launch open in windows of their
// own, their pages get the bytes, a page saves back to the file, and a later
// launch hands a third document over and exits 0.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {createHash} from 'node:crypto';
import {mkdirSync, readdirSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {test} from 'node:test';

import {runScenario} from './harness.mjs';

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

test('documents open from the command line and a later launch, and save back', async () => {
  const contents = {
    'a.docx': Buffer.from('the first document'),
    'b.pdf': Buffer.alloc(3 << 20, 7),
    'c.hwp': Buffer.from('the third, from a later launch'),
  };
  const paths = (box) => Object.keys(contents).map((name) => join(box.root, 'docs', name));
  let laterArgs = '';
  const {steps, inspected} = await runScenario('documents', {
    args: (box) => paths(box).slice(0, 2),
    prepare: (box) => {
      mkdirSync(join(box.root, 'docs'));
      for (const [name, bytes] of Object.entries(contents)) {
        writeFileSync(join(box.root, 'docs', name), bytes);
      }
      laterArgs = paths(box)[2];
    },
    // Read when the host starts, after `prepare` named the folder.
    env: {get OZ_E2E_LATER_ARGS() { return laterArgs; }},
    inspect: (box) => readFileSync(paths(box)[0], 'utf8'),
    timeout: 60000,
  }).then((result) => ({...result, steps: (name) => result.reports.filter((r) => r.step === name)}));

  const opened = Object.fromEntries(steps('opened').map((r) => [r.name, r]));
  assert.deepEqual(Object.keys(opened).sort(), ['a.docx', 'b.pdf', 'c.hwp']);
  for (const [name, bytes] of Object.entries(contents)) {
    assert.equal(opened[name].sha, sha(bytes), name);
    assert.equal(opened[name].size, bytes.length, name);
  }
  assert.equal(new Set(Object.values(opened).map((r) => r.label)).size, 3, 'a window each');
  const [saved] = steps('saved');
  assert.deepEqual([saved.saved.ok, saved.saved.name], [true, 'a.docx']);
  assert.equal(inspected, 'saved', 'the file on disk holds what the page saved');
  assert.deepEqual(steps('titles')[0].titles,
                   ['a.docx - 오스트렐 오피스', 'b.pdf - 오스트렐 오피스', 'c.hwp - 오스트렐 오피스']);
  assert.deepEqual(steps('later').map((r) => r.code), [0], 'the later launch exits 0');
});

// The limit goes on the running application, not on its start: the engine's
// own processes, which keep the signal's default, write each saved body into
// a memory file that the limit would stop too.
test('a save past the file-size limit answers write-failed and leaves the original', async () => {
  const original = Buffer.from('the original document');
  const limit = 1 << 20;
  const folder = (box) => join(box.root, 'docs');
  let limited = null;
  const {step, exit, inspected} = await runScenario('save-limit', {
    args: (box) => [join(folder(box), 'limited.hwp')],
    prepare: (box) => {
      mkdirSync(folder(box));
      writeFileSync(join(folder(box), 'limited.hwp'), original);
    },
    onReport: (report, pid) => {
      if (report.step !== 'opened') return;
      limited = spawnSync('prlimit', ['--pid', String(pid), `--fsize=${limit}`]);
    },
    inspect: (box) => ({
      names: readdirSync(folder(box)),
      bytes: readFileSync(join(folder(box), 'limited.hwp')),
    }),
    timeout: 60000,
  });
  assert.equal(limited && limited.status, 0, limited && String(limited.stderr));
  const {saved, limit: seen} = step('saved');
  assert.equal(seen, limit);
  assert.deepEqual([saved.ok, saved.reason], [false, 'write-failed']);
  assert.deepEqual(inspected.names, ['limited.hwp'], 'nothing is left beside the document');
  assert.ok(inspected.bytes.equals(original), 'the original is intact');
  assert.deepEqual(exit, {code: 0, signal: null}, 'the application lived on to its own end');
});
