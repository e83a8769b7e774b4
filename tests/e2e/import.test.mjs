// The import of the earlier edition's export, in the real engine: a generated
// export folder in the data home of a fresh run.
import assert from 'node:assert/strict';
import {createHash, randomBytes} from 'node:crypto';
import {existsSync, mkdirSync, readdirSync, readFileSync, truncateSync, writeFileSync,} from 'node:fs';
import {join} from 'node:path';
import {test} from 'node:test';

import {runScenario} from './harness.mjs';

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const argsOf = (commands, name) => commands.filter((c) => c.command === name).map((c) => c.args);

const blobs = {
  'recent-01.bin': randomBytes(200000),
  'draft-01.bin': randomBytes(5000),
  'draft-02.bin': Buffer.alloc(0),
};

const manifest = {
  format: 'ostrel-office-migration',
  version: 1,
  electronVersion: '2.9.0',
  recent: [
    {item: {id: 'r1', name: '보고서.hwp'}, blob: 'recent-01.bin'},
    {item: {id: 'r2', name: 'gone.docx'}, blob: 'missing.bin'},
  ],
  drafts: [
    {meta: {id: 'd1', title: '초안'}, blob: 'draft-01.bin'},
    {meta: {id: 'd2'}, blob: 'draft-02.bin'},
    {meta: {id: 'd3'}, blob: 'too-large.bin'},
  ],
  settings: {'ostrel-office.theme': 'dark', 'ostrel-office.recentLimit': '20', 'other': 'x'},
};

// The export folder of the earlier edition, in the run's data home.
function layExport(box) {
  const folder = join(box.dirs.data, 'Ostrel', 'migration', 'electron-export');
  mkdirSync(join(folder, 'blobs'), {recursive: true});
  writeFileSync(join(folder, 'manifest.json'), JSON.stringify(manifest));
  for (const [name, bytes] of Object.entries(blobs))
    writeFileSync(join(folder, 'blobs', name), bytes);
  // Sparse, one byte over the limit: the shell refuses it, the page skips the draft.
  writeFileSync(join(folder, 'blobs', 'too-large.bin'), '');
  truncateSync(join(folder, 'blobs', 'too-large.bin'), 300 * 1024 * 1024 + 1);
}

test('the export lands in the page\'s stores once, and the folder is marked imported', async () => {
  const {step, commands, inspected} = await runScenario('import', {
    timeout: 60000,
    prepare: layExport,
    inspect(box) {
      const migration = join(box.dirs.data, 'Ostrel', 'migration');
      return {
        state: readFileSync(join(box.appData, 'migration-state.json'), 'utf8'),
        folders: readdirSync(migration).sort(),
        manifest: existsSync(join(migration, 'electron-export.imported', 'manifest.json')),
        blobs: readdirSync(join(migration, 'electron-export.imported', 'blobs')),
      };
    },
  });

  // The import, the import script again after the reload, the scenario's own check.
  assert.equal(argsOf(commands, 'shell_migration_manifest').length, 3);
  assert.deepEqual(
      argsOf(commands, 'shell_migration_blob').map((a) => a.name),
      ['recent-01.bin', 'missing.bin', 'draft-01.bin', 'draft-02.bin', 'too-large.bin']);
  assert.deepEqual(argsOf(commands, 'shell_migration_done'), [{ok: true}]);

  const {opened, recent, drafts, settings, whatsnew, manifestAgain} = step('imported');
  assert.deepEqual(opened, []);
  assert.deepEqual(recent.records, [
    {id: 'r1', name: '보고서.hwp', hasBytes: true},
    {id: 'r2', name: 'gone.docx', hasBytes: false},
  ]);
  assert.deepEqual(recent.bytes, {r1: {arrayBuffer: true, sha: sha(blobs['recent-01.bin'])}});
  assert.deepEqual(drafts.records, [{id: 'd1', title: '초안'}, {id: 'd2'}]);
  assert.deepEqual(drafts.bytes, {
    d1: {arrayBuffer: true, sha: sha(blobs['draft-01.bin'])},
    d2: {arrayBuffer: true, sha: sha(blobs['draft-02.bin'])},
  });
  assert.deepEqual(settings, {'ostrel-office.theme': 'dark', 'ostrel-office.recentLimit': '20'});
  assert.deepEqual(whatsnew, [{all: false, since: '2.9.0'}]);
  assert.equal(manifestAgain, null);

  assert.equal(
      inspected.state, '{"attempts":1,"done":true,"electronVersion":"2.9.0","from":"electron"}\n');
  assert.deepEqual(inspected.folders, ['electron-export.imported']);
  assert.equal(inspected.manifest, true);
  // Only the blob the page could not take is left.
  assert.deepEqual(inspected.blobs, ['too-large.bin']);
});

test(
    'a document opened at launch is held through the import window\'s first load, then delivered',
    async () => {
      const document = randomBytes(70000);
      const {reports, step, commands} = await runScenario('import-open', {
        timeout: 60000,
        prepare(box) {
          layExport(box);
          writeFileSync(join(box.root, '보고서.docx'), document);
        },
        args: (box) => [join(box.root, '보고서.docx')],
      });
      assert.deepEqual(reports.filter((r) => r.step === 'early-open'), []);
      const {opened, whatsnew} = step('imported');
      assert.deepEqual(opened, [{name: '보고서.docx', sha: sha(document)}]);
      assert.deepEqual(whatsnew, [{all: false, since: '2.9.0'}]);
      // The bytes were fetched only after the import ended.
      const names = commands.map((c) => c.command);
      assert.equal(argsOf(commands, 'shell_open_bytes').length, 1);
      assert.ok(names.indexOf('shell_migration_done') < names.indexOf('shell_open_bytes'));
    });
