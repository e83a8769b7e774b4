// Documents in the real engine: two named at launch, relative to the folder
// the program starts in, open in windows of their own, their pages get the
// bytes, a page saves back to the file, and a later launch hands a third
// document over and exits 0.
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {mkdirSync, readFileSync, writeFileSync} from 'node:fs';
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
    args: () => Object.keys(contents).slice(0, 2),
    cwd: (box) => join(box.root, 'docs'),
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
