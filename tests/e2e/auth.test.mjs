// Sign-in end to end: the test host (the real application) signs in with a
// real OpenID provider on 127.0.0.1 through the desktop's default browser,
// which here is a script that hands each URL to this test; the test then
// plays the person at the browser with plain HTTP requests. The session is
// kept by a real gnome-keyring on a bus of its own, or, with no bus at all,
// only in the application's memory.
//
// The provider comes from tests/e2e/provider, installed by the test run.
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import {createHash} from 'node:crypto';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  linkSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  realpathSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join} from 'node:path';
import {describe, test} from 'node:test';
import {setTimeout as sleep} from 'node:timers/promises';

import {APP_ID, required, runScenario} from './harness.mjs';
import {CLIENT_ID, startProvider} from './provider/provider.mjs';

const SUCCESS_PAGE = '로그인을 마쳤습니다. 오스트렐 오피스로 돌아가세요.';
const FAILURE_PAGE = '로그인을 마치지 못했습니다. 오스트렐 오피스로 돌아가 다시 해 주세요.';
const KIM = {signedIn: true, user: {email: 'kim@ostrel.example', name: '김하나', provider: 'google'}};
const SIGNED_OUT = {signedIn: false, providers: ['google']};

const temp = (prefix) => mkdtempSync(join(tmpdir(), prefix));
const remove = (path) => rmSync(path, {recursive: true, force: true, maxRetries: 5});
const challengeOf = (verifier) => createHash('sha256').update(verifier).digest('base64url');

// The default browser of the desktop: a script that appends each URL it is
// given (its one argument) to a file. `env` makes it the handler of http and
// https for the application's GIO.
function desktop() {
  const root = temp('oz-auth-desk-');
  const opened = join(root, 'opened');
  const script = join(root, 'browser.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(root, 'share/applications'), {recursive: true});
  writeFileSync(join(root, 'share/applications/oz-test-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Test browser', `Exec=${script} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;', 'NoDisplay=true', '',
  ].join('\n'));
  mkdirSync(join(root, 'config'));
  writeFileSync(join(root, 'config/mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=oz-test-browser.desktop',
    'x-scheme-handler/https=oz-test-browser.desktop', '',
  ].join('\n'));
  const env = {
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_DIRS: [join(root, 'share'), process.env.XDG_DATA_DIRS || '/usr/local/share:/usr/share']
                       .join(':'),
  };
  return {root, opened, env, remove: () => remove(root)};
}

// The host program laid out with a login.json of its own in resources/extra.
function hostWithLogin(login) {
  const original = realpathSync(required('OZ_E2E_HOST'));
  const from = dirname(original);
  const root = temp('oz-auth-host-');
  const program = join(root, 'oz_e2e_host_app');
  try {
    linkSync(original, program);
  } catch {
    copyFileSync(original, program);
    chmodSync(program, 0o755);
  }
  symlinkSync(realpathSync(join(from, 'webext')), join(root, 'webext'));
  mkdirSync(join(root, 'resources/extra'), {recursive: true});
  symlinkSync(realpathSync(join(from, 'resources/site')), join(root, 'resources/site'));
  writeFileSync(join(root, 'resources/extra/login.json'), JSON.stringify(login));
  return {root, program, remove: () => remove(root)};
}

const loginFor = (provider) =>
    ({issuer: `${provider.issuer}/`, clientId: CLIENT_ID, providers: ['google'], allowHttpForTest: true});

// A session bus of its own with an unlocked gnome-keyring on it, until stop().
async function keyringSession() {
  const root = temp('oz-auth-keyring-');
  const env = {PATH: process.env.PATH, HOME: root};
  for (const name of ['data', 'runtime', 'config']) {
    mkdirSync(join(root, name), {mode: 0o700});
  }
  Object.assign(env, {
    XDG_DATA_HOME: join(root, 'data'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
    XDG_CONFIG_HOME: join(root, 'config'),
  });
  const child = spawn('dbus-run-session', [
    '--', 'sh', '-c',
    'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && ' +
        'echo "$DBUS_SESSION_BUS_ADDRESS" && exec cat >/dev/null',
  ], {env, detached: true, stdio: ['pipe', 'pipe', 'pipe']});
  let output = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (output += chunk));
  const closed = new Promise((resolve) => child.on('close', resolve));
  const address = await Promise.race([
    new Promise((resolve) => {
      let text = '';
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) resolve(text.split('\n')[0].trim());
      });
    }),
    closed.then(() => null),
    sleep(15000, null),
  ]);
  const stop = async () => {
    child.stdin.end();  // the session ends with its shell, and the keyring with the bus
    if (!(await Promise.race([closed.then(() => true), sleep(5000, false)]))) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }
    remove(root);
  };
  if (!address) {
    await stop();
    throw new Error(`no keyring session: ${output}`);
  }
  return {
    env: {DBUS_SESSION_BUS_ADDRESS: address},
    // The item's text as the keyring gives it to any client, or null.
    item() {
      const found = spawnSync('secret-tool', ['lookup', 'service', APP_ID, 'account', 'login'],
                              {env: {...env, DBUS_SESSION_BUS_ADDRESS: address}, encoding: 'utf8'});
      return found.status === 0 ? found.stdout : null;
    },
    stop,
  };
}

// Keeps the cookies of one browser session, whatever their path.
class CookieJar {
  cookies = new Map();
  take(response) {
    for (const line of response.headers.getSetCookie()) {
      const [pair, ...attributes] = line.split(';');
      const at = pair.indexOf('=');
      const name = pair.slice(0, at).trim();
      const expired = attributes.some((a) => /^\s*expires=.*1970/i.test(a));
      if (expired) {
        this.cookies.delete(name);
      } else {
        this.cookies.set(name, pair.slice(at + 1));
      }
    }
  }
  header() {
    return [...this.cookies].map(([name, value]) => `${name}=${value}`).join('; ');
  }
}

// The person at the browser: follows the authorization URL through the
// provider's login and consent pages as `person.login`, or refuses there
// (`person.refuse`), and lands on the application's redirect. With
// `person.forge`, a redirect with another state is tried first. Returns what
// the redirect answered.
async function browse(url, person) {
  const jar = new CookieJar();
  let next = {url, method: 'GET'};
  const result = {authorization: new URL(url)};
  for (let hops = 0; hops < 20; hops++) {
    const target = new URL(next.url);
    if (target.pathname === '/oauth2redirect') {
      if (person.forge) {
        const forged = new URL(target);
        forged.searchParams.set('state', 'forged');
        const answer = await fetch(forged);
        result.forged = {status: answer.status, body: await answer.text()};
      }
      const answer = await fetch(target, {redirect: 'manual'});
      return {...result, redirect: target, status: answer.status, body: await answer.text()};
    }
    const headers = {cookie: jar.header()};
    if (next.body !== undefined) headers['content-type'] = 'application/x-www-form-urlencoded';
    const answer =
        await fetch(target, {method: next.method, body: next.body, headers, redirect: 'manual'});
    jar.take(answer);
    if (answer.status >= 300 && answer.status < 400) {
      next = {url: new URL(answer.headers.get('location'), target).href, method: 'GET'};
      continue;
    }
    if (answer.status !== 200) {
      throw new Error(`${target} answered ${answer.status}: ${await answer.text()}`);
    }
    const page = await answer.json();  // a login or consent page
    const action = person.refuse ? 'abort' : page.prompt === 'login' ? 'login' : 'confirm';
    const body = action === 'login' ? new URLSearchParams({login: person.login}).toString() : '';
    next = {url: `${target.origin}${target.pathname}/${action}`, method: 'POST', body};
  }
  throw new Error(`the browser went round in circles from ${url}`);
}

// Runs a scenario while the browser answers each URL handed to it with the
// next person of `people`; returns the run and what each visit came to.
async function withBrowser(desk, people, run) {
  rmSync(desk.opened, {force: true});
  let stopped = false;
  const visits = [];
  const driver = (async () => {
    while (!stopped) {
      const urls = existsSync(desk.opened) ?
          readFileSync(desk.opened, 'utf8').split('\n').filter(Boolean) :
          [];
      for (const url of urls.slice(visits.length)) {
        const person = people[visits.length];
        if (!person) throw new Error(`the browser was not expected to show ${url}`);
        visits.push(await browse(url, person));
      }
      await sleep(50);
    }
  })();
  let outcome;
  try {
    outcome = await run();
  } finally {
    stopped = true;
    await driver;  // a failure of the browser is the first to report
  }
  assert.equal(visits.length, people.length, 'not every person reached the browser');
  return {...outcome, visits};
}

// Every regular file below `root` that holds one of `secrets`.
function filesHolding(root, secrets) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const info = lstatSync(path);
      if (info.isDirectory()) {
        walk(path);
      } else if (info.isFile()) {
        const text = readFileSync(path, 'latin1');
        if (secrets.some((s) => text.includes(s))) found.push(path);
      }
    }
  };
  walk(root);
  return found;
}

// The code, the verifier and every token of the provider's sign-ins.
function secretsOf(provider) {
  const secrets = [];
  for (const form of provider.seen.tokenRequests) {
    const fields = new Map(form);
    secrets.push(fields.get('code'), fields.get('code_verifier'));
  }
  for (const {body} of provider.seen.tokenAnswers) {
    secrets.push(body.id_token, body.refresh_token, body.access_token);
  }
  return secrets.filter(Boolean);
}

describe('sign-in with a real OpenID provider', {concurrency: true}, () => {
  test('signs in through the browser with PKCE, keeps the session in the keyring, signs out',
       async (t) => {
         const provider = await startProvider();
         const keyring = await keyringSession();
         const desk = desktop();
         const host = hostWithLogin(loginFor(provider));
         t.after(async () => {
           host.remove();
           desk.remove();
           await keyring.stop();
           await provider.stop();
         });
         const env = {...desk.env, ...keyring.env};

         const first = await withBrowser(
             desk, [{login: 'kim', forge: true}],
             () => runScenario('auth:session,start,session', {host: host.program, env}));
         assert.deepEqual(first.step('auth-0').answer, SIGNED_OUT);
         assert.deepEqual(first.step('auth-1').answer, KIM);
         assert.deepEqual(first.step('auth-2').answer, KIM);

         // The browser got the provider's page; a redirect with another state
         // was refused, and the real one shown the success page.
         const [visit] = first.visits;
         assert.equal(visit.authorization.origin, new URL(provider.issuer).origin);
         assert.deepEqual(visit.forged, {status: 400, body: '잘못된 요청입니다.'});
         assert.equal(visit.status, 200);
         assert.ok(visit.body.includes(SUCCESS_PAGE), visit.body);
         assert.equal(visit.redirect.hostname, '127.0.0.1');

         // PKCE: the provider requires it, saw S256 and a verifier that matches.
         const [asked] = provider.seen.authorizations;
         assert.equal(asked.code_challenge_method, 'S256');
         assert.equal(asked.kc_idp_hint, 'google');
         const tokenForm = new Map(provider.seen.tokenRequests[0]);
         assert.equal(challengeOf(tokenForm.get('code_verifier')), asked.code_challenge);
         const [tokens] = provider.seen.tokenAnswers;
         assert.equal(tokens.status, 200);

         // Any client of the keyring finds the session.
         const stored = JSON.parse(keyring.item());
         assert.deepEqual(stored, {
           issuer: provider.issuer,
           user: KIM.user,
           refreshToken: tokens.body.refresh_token,
           idToken: tokens.body.id_token,
         });

         // A new process: the session from the keyring; a refused sign-in
         // changes nothing; sign-out deletes the item and tells the provider.
         const second = await withBrowser(
             desk, [{refuse: true}],
             () => runScenario('auth:session,start,session,logout,session',
                               {host: host.program, env}));
         assert.deepEqual(second.step('auth-0').answer, KIM);
         assert.deepEqual(second.step('auth-1').answer, {signedIn: false, error: 'cancel'});
         assert.ok(second.visits[0].body.includes(FAILURE_PAGE), second.visits[0].body);
         assert.deepEqual(second.step('auth-2').answer, KIM);
         assert.equal(second.step('auth-3').answer, null);
         assert.deepEqual(second.step('auth-4').answer, SIGNED_OUT);
         assert.equal(keyring.item(), null, 'the keyring still holds the session');
         assert.deepEqual(provider.seen.endSessions, [{
           form: [['client_id', CLIENT_ID], ['refresh_token', tokens.body.refresh_token]],
           accept: null,
         }]);
       });

  test('without a keyring service, the staff realm admits staff and the session stays in memory',
       async (t) => {
         const provider = await startProvider({realm: '/realms/ostrel'});
         const desk = desktop();
         const host = hostWithLogin(loginFor(provider));
         t.after(async () => {
           host.remove();
           desk.remove();
           await provider.stop();
         });
         // No session bus at all (the harness's default), as on a desktop without one.
         const env = desk.env;
         const first = await withBrowser(
             desk, [{login: 'lee'}, {login: 'kim'}],
             () => runScenario('auth:start,session,start,session', {
               host: host.program,
               env,
               inspect: (box) => filesHolding(box.root, secretsOf(provider)),
             }));
         assert.deepEqual(first.step('auth-0').answer, {signedIn: false, error: 'denied'});
         assert.deepEqual(first.step('auth-1').answer, SIGNED_OUT);
         assert.deepEqual(first.step('auth-2').answer, KIM);
         assert.deepEqual(first.step('auth-3').answer, KIM);

         // The one denied sign-in ended its session at the provider.
         const denied = provider.seen.tokenAnswers[0].body;
         assert.deepEqual(provider.seen.endSessions, [{
           form: [['client_id', CLIENT_ID], ['refresh_token', denied.refresh_token]],
           accept: null,
         }]);

         // Nothing of it reached a file: not the application's folders, its
         // resources or the browser's.
         const secrets = secretsOf(provider);
         assert.equal(secrets.length, 10);
         assert.deepEqual(first.inspected, []);
         assert.deepEqual(filesHolding(host.root, secrets), []);
         assert.deepEqual(filesHolding(desk.root, secrets), []);

         // The next process has nothing to go on.
         const second = await runScenario('auth:session', {host: host.program, env});
         assert.deepEqual(second.step('auth-0').answer, SIGNED_OUT);
       });
});
