// A signed update from start to relaunch: a copy of the application in a
// folder of its own, an update server of the test's own on 127.0.0.1 and a
// minisign key pair made here. The page checks, downloads, opens a second
// window and restarts; both windows agree, the package is installed over the
// copy's folder and the new program starts in its place.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {chmodSync, copyFileSync, cpSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {basename, dirname, join} from 'node:path';
import {test} from 'node:test';

import {APP_ID, required, runScenario} from './harness.mjs';

function run(command, args, cwd) {
  const r = spawnSync(command, args, {cwd, encoding: 'utf8'});
  assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stderr}${r.error || ''}`);
}

// The host program laid out as an installed application: the program, its
// web-process extension and its resources, with a marker of the bundle's version.
function layOut(folder, version, updateJson) {
  const host = required('OZ_E2E_HOST');
  const from = dirname(host);
  mkdirSync(folder, {recursive: true});
  copyFileSync(host, join(folder, basename(host)));
  chmodSync(join(folder, basename(host)), 0o755);
  cpSync(join(from, 'webext'), join(folder, 'webext'), {recursive: true, dereference: true});
  cpSync(join(from, 'resources', 'site'), join(folder, 'resources', 'site'),
         {recursive: true, dereference: true});
  writeFileSync(join(folder, 'resources', 'site', 'bundle-version.txt'), `${version}\n`);
  mkdirSync(join(folder, 'resources', 'extra'), {recursive: true});
  writeFileSync(join(folder, 'resources', 'extra', 'update.json'), JSON.stringify(updateJson));
}

// Answers checks with the release of `version` and serves its package.
async function updateServer(release) {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    if (req.url.startsWith('/check/')) {
      res.writeHead(200, {'content-type': 'application/json'});
      res.end(JSON.stringify(release.description));
    } else if (req.url === '/package.tar.gz') {
      res.writeHead(200, {'content-length': release.package.length});
      res.end(release.package);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {seen, server, origin: `http://127.0.0.1:${server.address().port}`};
}

test('check, download and restart install the signed update and relaunch it', async () => {
  const release = {};
  const update = await updateServer(release);
  const program = basename(required('OZ_E2E_HOST'));
  let app = null;
  try {
    const result = await runScenario('update', {
      timeout: 90000,
      host: () => join(app, program),
      prepare: (box) => {
        const keys = join(box.root, 'keys');
        mkdirSync(keys);
        run('minisign', ['-G', '-W', '-p', 'update.pub', '-s', 'update.sec'], keys);
        const updateJson = {
          url: `${update.origin}/check/{{target}}/{{arch}}/{{current_version}}`,
          pubkey: readFileSync(join(keys, 'update.pub')).toString('base64'),
          allowHttpForTest: true,
        };
        app = join(box.root, 'apps', 'Ostrel Zorada');
        layOut(app, '0.4.7', updateJson);

        const next = join(box.root, 'next');
        layOut(next, '0.5.0', updateJson);
        run('tar', ['-C', next, '-czf', join(keys, 'package.tar.gz'), '.'], keys);
        run('minisign',
            ['-S', '-s', 'update.sec', '-m', 'package.tar.gz', '-t', 'version:0.5.0'], keys);
        release.package = readFileSync(join(keys, 'package.tar.gz'));
        release.description = {
          version: '0.5.0',
          notes: '<h2>0.5.0</h2><ul><li>빠른 저장</li><li>오류 수정</li></ul>',
          pub_date: '2024-05-01T00:00:00Z',
          platforms: {
            'linux-x86_64': {
              url: `${update.origin}/package.tar.gz`,
              signature: readFileSync(join(keys, 'package.tar.gz.minisig')).toString('base64'),
            },
          },
        };
      },
      inspect: (box) => ({
        log: readFileSync(join(box.dirs.state, APP_ID, 'logs', 'updater.log'), 'utf8'),
        apps: readdirSync(join(box.root, 'apps')),
        bundle: readFileSync(join(app, 'resources', 'site', 'bundle-version.txt'), 'utf8'),
        executable: (statSync(join(app, program)).mode & 0o111) !== 0,
      }),
    });
    const {reports, step, inspected, exit} = result;

    // What the page was pushed: the offer, the progress, the package held.
    const {seen} = step('pushes');
    const progress = seen.slice(1, -1);
    assert.deepEqual(seen[0], {phase: 'available', version: '0.5.0', notes: '0.5.0\u2022 빠른 저장\n\u2022 오류 수정'});
    assert.deepEqual(seen.at(-1), {phase: 'ready', version: '0.5.0'});
    assert.ok(progress.length >= 1);
    progress.forEach((p, i) => {
      assert.deepEqual(Object.keys(p).sort(), ['percent', 'phase']);
      assert.equal(p.phase, 'progress');
      if (i > 0) assert.ok(p.percent > progress[i - 1].percent, JSON.stringify(progress));
    });
    assert.equal(progress.at(-1).percent, 100);

    // Both windows were asked, then the new bundle started in the same folder.
    const second = step('created').label;
    assert.equal(second, 'w1');
    step('asked', 'main');
    step('asked', 'w1');
    const order = reports.map((r) => r.step);
    assert.ok(order.indexOf('relaunched') > order.lastIndexOf('asked'), order.join());
    assert.deepEqual(step('relaunched'),
                     {step: 'relaunched', window: 'main', bundle: '0.5.0', version: '0.4.7'});
    assert.deepEqual(exit, {code: 0, signal: null});

    const lines = inspected.log.trimEnd().split('\n');
    for (const line of lines) assert.match(line, /^\d{10} /);
    // On a busy machine the run may outlast the first automatic check, ten
    // seconds after start; it offers the same version again.
    const logged = lines.map((l) => l.slice(11));
    const auto = logged.indexOf('action auto');
    if (auto >= 0) {
      assert.equal(logged[auto + 1], 'update-available 0.5.0');
      logged.splice(auto, 2);
    }
    assert.deepEqual(logged, [
      'action check',
      'update-available 0.5.0',
      'action download',
      'download started',
      'update-downloaded',
      'action restart',
      'user chose restart; installing',
      'installed; restarting',
    ]);
    assert.equal(inspected.bundle, '0.5.0\n');
    assert.ok(inspected.executable);
    assert.deepEqual(inspected.apps, ['Ostrel Zorada'], 'nothing left beside the folder');

    // Two checks (the page's and the one before installing), one download;
    // an automatic check that came in the meantime asked the same question.
    const requests = [...update.seen];
    if (auto >= 0) {
      const extra = requests.lastIndexOf('/check/linux/x86_64/0.4.7');
      assert.ok(extra >= 0, requests.join());
      requests.splice(extra, 1);
    }
    assert.deepEqual(requests, [
      '/check/linux/x86_64/0.4.7',
      '/package.tar.gz',
      '/check/linux/x86_64/0.4.7',
    ]);
  } finally {
    update.server.close();
  }
});
