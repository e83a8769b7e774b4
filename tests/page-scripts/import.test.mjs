import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {describe, test} from 'node:test';

import {flush, makePage, plain} from './fake-page.mjs';
import {fakeIndexedDB, fakeLocalStorage} from './fake-storage.mjs';

const importText = readFileSync(new URL('../../page-scripts/import.js', import.meta.url), 'utf8');

const manifest = {
  format: 'ostrel-office-migration',
  version: 1,
  recent: [
    {item: {id: 'r1', name: 'a.hwp'}, blob: 'r1.bin'},
    {item: {id: 'r2', name: 'b.docx'}, blob: 'broken.bin'},  // imported without bytes
    {item: {id: 'r3'}, blob: null},
    {item: {id: 'old'}, blob: 'old.bin'},  // already in the store
    {item: {name: 'no id'}},
    {item: {id: 7}},
    'not an entry',
  ],
  drafts: [
    {meta: {id: 'd1', title: '초안'}, blob: 'd1.bin'},
    {meta: {id: 'd2'}, blob: 'broken.bin'},  // no bytes: skipped
    {meta: {id: 'kept'}, blob: 'kept.bin'},  // already in the store
    {meta: 'd4', blob: 'd4.bin'},
  ],
  settings: {
    'ostrel-office.theme': 'dark',
    'ostrel-office.lang': 'en',  // the page already has one
    'ostrel-office.zoom': 2,
    'other.key': 'x',
  },
};

const blobs = {
  'r1.bin': [1, 2, 3],
  'd1.bin': [9, 8],
  'old.bin': [0],
  'kept.bin': [0]
};

// A page whose shell answers from `blobs`, with storage that already holds some data.
function importPage({answers = {}, noAuto = false, ipc = true, idb = {}, storage} = {}) {
  const page = makePage({
    ipc,
    answers: {
      shell_migration_manifest: JSON.stringify(manifest),
      shell_migration_blob: ({name}) => {
        if (!(name in blobs)) throw 'none';
        // A view into a larger buffer, as an engine may hand it over.
        const buffer = new ArrayBuffer(blobs[name].length + 4);
        const view = new Uint8Array(buffer, 2, blobs[name].length);
        view.set(blobs[name]);
        return view;
      },
      shell_migration_done: null,
      ...answers,
    },
  });
  page.idb = fakeIndexedDB(idb);
  page.storage = storage || fakeLocalStorage({'ostrel-office.lang': 'ko'});
  page.reloads = 0;
  Object.assign(page.ctx, {
    indexedDB: page.idb,
    localStorage: page.storage,
    location: {reload: () => page.reloads++},
  });
  if (noAuto) page.run('window.__ostrelMigrateNoAuto = true;');
  return page;
}

// Stores that already hold the entries "old" and "kept".
async function seed(page) {
  const put = (db, store, keyPath, value) => page.run(`new Promise((resolve) => {
    const r = indexedDB.open(${JSON.stringify(db)});
    r.onupgradeneeded = () => {
      r.result.createObjectStore(${JSON.stringify(store)}, {keyPath: ${JSON.stringify(keyPath)}});
      r.result.createObjectStore('files');
    };
    r.onsuccess = () => {
      const tx = r.result.transaction(${JSON.stringify(store)}, 'readwrite');
      tx.objectStore(${JSON.stringify(store)}).put(${JSON.stringify(value)});
      tx.oncomplete = resolve;
    };
  })`);
  await put('ostrel-office-recent', 'items', 'id', {id: 'old', name: 'mine'});
  await put('ostrel-office', 'meta', 'id', {id: 'kept', title: 'mine'});
}

async function until(condition) {
  for (let i = 0; i < 200 && !condition(); i++) await flush();
  assert.ok(condition(), 'the import did not get there');
}

const bytesOf = (buffer) => [...new Uint8Array(buffer)];

describe('the import script', () => {
  test('imports what is missing and keeps what the page has', async () => {
    const page = importPage({noAuto: true});
    page.run(importText);
    await seed(page);
    const calls = [];
    page.ctx.getBlob = async (name) => {
      calls.push(name);
      return page.answers.shell_migration_blob({name});
    };
    const counts = await page.run(
        `__ostrelMigrateImport(${JSON.stringify(manifest)}, (name) => getBlob(name))`);
    assert.deepEqual(plain(counts), {recent: 3, drafts: 1, settings: 1, skipped: 7});
    // Blobs of entries that were skipped before their bytes mattered are never fetched.
    assert.deepEqual(calls, ['r1.bin', 'broken.bin', 'd1.bin', 'broken.bin']);

    const items = Object.fromEntries(page.idb.entries('ostrel-office-recent', 'items'));
    assert.deepEqual(items, {
      old: {id: 'old', name: 'mine'},
      r1: {id: 'r1', name: 'a.hwp', hasBytes: true},
      r2: {id: 'r2', name: 'b.docx', hasBytes: false},
      r3: {id: 'r3', hasBytes: false},
    });
    const recentFiles = page.idb.entries('ostrel-office-recent', 'files');
    assert.deepEqual(
        recentFiles.map(([k, v]) => [k, v.byteLength, bytesOf(v)]), [['r1', 3, [1, 2, 3]]]);
    assert.ok(recentFiles[0][1] instanceof ArrayBuffer);

    const meta = Object.fromEntries(page.idb.entries('ostrel-office', 'meta'));
    assert.deepEqual(meta, {kept: {id: 'kept', title: 'mine'}, d1: {id: 'd1', title: '초안'}});
    assert.deepEqual(
        page.idb.entries('ostrel-office', 'files').map(([k, v]) => [k, bytesOf(v)]),
        [['d1', [9, 8]]]);

    assert.deepEqual(
        Object.fromEntries(page.storage.items),
        {'ostrel-office.lang': 'ko', 'ostrel-office.theme': 'dark'});
    assert.deepEqual(page.calls, [], 'with __ostrelMigrateNoAuto nothing is sent');
  });

  test('new databases get their stores; a second run skips everything', async () => {
    const page = importPage({noAuto: true});
    page.run(importText);
    const run = () => page.run(`__ostrelMigrateImport(${JSON.stringify({
      recent: [{item: {id: 'r1'}, blob: 'r1.bin'}],
      drafts: [{meta: {id: 'd1'}, blob: 'd1.bin'}],
      settings: {'ostrel-office.theme': 'dark'},
    })}, async (name) => new Uint8Array([name.length]))`);
    assert.deepEqual(plain(await run()), {recent: 1, drafts: 1, settings: 1, skipped: 0});
    assert.deepEqual(plain(await run()), {recent: 0, drafts: 0, settings: 0, skipped: 2});
    assert.deepEqual(
        [...page.idb.databases.get('ostrel-office-recent').stores.keys()], ['items', 'files']);
    assert.deepEqual([...page.idb.databases.get('ostrel-office').stores.keys()], ['meta', 'files']);
    // Missing lists count as empty.
    assert.deepEqual(
        plain(await page.run('__ostrelMigrateImport({}, null)')),
        {recent: 0, drafts: 0, settings: 0, skipped: 0});
  });

  test('runs by itself: manifest, blobs, done, then a reload', async () => {
    const page = importPage();
    page.run(importText);
    await until(() => page.reloads === 1);
    assert.deepEqual(page.commands(), [
      'shell_migration_manifest',
      'shell_migration_blob',
      'shell_migration_blob',
      'shell_migration_blob',
      'shell_migration_blob',
      'shell_migration_blob',
      'shell_migration_blob',
      'shell_migration_done',
    ]);
    assert.deepEqual(plain(page.calls.at(-1).args), {ok: true});
    assert.equal(page.idb.entries('ostrel-office-recent', 'items').length, 4);
  });

  // The page may replace the import function before the manifest arrives; the automatic run
  // calls whatever the global then holds.
  const replaced = [
    {
      why: 'succeeds',
      fn: `async (m, get) => {
        window.seen = {format: m.format, bytes: [...await get('r1.bin')]};
        return {recent: 0, drafts: 0, settings: 0, skipped: 0};
      }`,
      ok: true,
    },
    {why: 'fails', fn: `async () => { throw new Error('theirs'); }`, ok: false},
  ];
  for (const c of replaced) {
    test(`runs the page's own import function when it ${c.why}`, async () => {
      const page = importPage();
      page.run(importText);
      page.run(`window.__ostrelMigrateImport = ${c.fn};`);
      await until(() => page.commands().includes('shell_migration_done'));
      await flush();
      assert.deepEqual(plain(page.calls.at(-1).args), {ok: c.ok});
      assert.equal(page.reloads, c.ok ? 1 : 0);
      assert.equal(page.idb.databases.size, 0, 'the script\'s own import did not run');
      if (c.ok) {
        assert.deepEqual(
            plain(page.global('seen')), {format: 'ostrel-office-migration', bytes: [1, 2, 3]});
      }
    });
  }

  const failures = [
    {
      why: 'a manifest that is not JSON',
      answers: {shell_migration_manifest: '{"recent": ['},
      commands: ['shell_migration_manifest', 'shell_migration_done'],
    },
    {
      why: 'a database that cannot be opened',
      idb: {failOpen: (name) => name === 'ostrel-office'},
      done: false,
    },
    {
      why: 'a write that fails',
      idb: {failPut: (store, key) => store === 'meta' && key === 'd1'},
      done: false,
    },
  ];
  for (const c of failures) {
    test(`reports a failed import for ${c.why} and does not reload`, async () => {
      const page = importPage(c);
      page.run(importText);
      await until(() => page.commands().includes('shell_migration_done'));
      await flush();
      if (c.commands) assert.deepEqual(page.commands(), c.commands);
      assert.deepEqual(plain(page.calls.at(-1).args), {ok: false});
      assert.equal(page.reloads, 0);
    });
  }

  const quiet = [
    {why: 'no import is pending (null)', answers: {shell_migration_manifest: null}},
    {why: 'the manifest call is refused', answers: {shell_migration_manifest: undefined}},
  ];
  for (const c of quiet) {
    test(`ends at once when ${c.why}`, async () => {
      const answers = {...c.answers};
      if (answers.shell_migration_manifest === undefined) {
        answers.shell_migration_manifest = () => {
          throw 'origin';
        };
      }
      const page = importPage({answers});
      page.run(importText);
      for (let i = 0; i < 20; i++) await flush();
      assert.deepEqual(page.commands(), ['shell_migration_manifest']);
      assert.equal(page.idb.databases.size, 0);
      assert.equal(page.reloads, 0);
    });
  }

  test('a refused done report ends the script without a reload', async () => {
    const page = importPage({
      answers: {
        shell_migration_done: () => {
          throw 'no';
        }
      }
    });
    page.run(importText);
    await until(() => page.commands().includes('shell_migration_done'));
    for (let i = 0; i < 10; i++) await flush();
    assert.equal(page.reloads, 0);
  });

  test('defines nothing in a frame, and nothing twice', async () => {
    const framed = importPage({});
    framed.ctx.top = {};
    framed.run(importText);
    assert.equal(framed.global('__ostrelMigrateImport'), undefined);
    await flush();
    assert.deepEqual(framed.calls, []);

    const page = importPage({noAuto: true});
    page.run('window.__ostrelMigrateImport = "theirs";');
    page.run(importText);
    assert.equal(page.global('__ostrelMigrateImport'), 'theirs');

    const bare = importPage({ipc: false});
    bare.run(importText);
    assert.equal(typeof bare.global('__ostrelMigrateImport'), 'function');
    for (let i = 0; i < 10; i++) await flush();
    assert.equal(bare.idb.databases.size, 0);
  });
});
