// A real OpenID provider on 127.0.0.1 for the sign-in tests, with the
// application registered as a native client (any loopback port), PKCE
// required, refresh tokens issued and the groups claim in the id_token. Its
// login and consent pages are small JSON ones that the test browser drives.
//
// Everything the provider is sent on its own endpoints is kept in `seen`:
// token requests, end-session posts and the tokens it issued.
import {generateKeyPairSync} from 'node:crypto';
import {createServer} from 'node:http';

import Provider from 'oidc-provider';

export const CLIENT_ID = 'ostrel-desktop';

// Accounts by login name: kim is staff, lee is not.
export const ACCOUNTS = {
  kim: {email: 'kim@ostrel.example', name: '김하나', groups: ['/ostrel/staff']},
  lee: {email: 'lee@ostrel.example', name: '이두리', groups: ['/ostrel/staff/interns']},
};

const readBody = (req) => new Promise((resolve, reject) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  req.on('error', reject);
});

function sendJson(res, status, value) {
  res.writeHead(status, {'content-type': 'application/json'});
  res.end(JSON.stringify(value));
}

// Starts the provider below `realm` ("" or a path such as "/realms/ostrel").
export async function startProvider({realm = ''} = {}) {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const issuer = `http://127.0.0.1:${server.address().port}${realm}`;
  const seen = {tokenRequests: [], tokenAnswers: [], endSessions: [], authorizations: []};

  const {privateKey} = generateKeyPairSync('rsa', {modulusLength: 2048});
  const provider = new Provider(issuer, {
    clients: [{
      client_id: CLIENT_ID,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1/oauth2redirect'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    jwks: {keys: [{...privateKey.export({format: 'jwk'}), use: 'sig', alg: 'RS256', kid: 'k1'}]},
    cookies: {keys: ['cookie-key-for-tests-only']},
    pkce: {methods: ['S256'], required: () => true},
    claims: {
      openid: ['sub', 'groups'],
      email: ['email', 'email_verified'],
      profile: ['name', 'preferred_username'],
    },
    conformIdTokenClaims: false,
    extraParams: ['kc_idp_hint'],
    issueRefreshToken: async () => true,
    ttl: {
      AccessToken: 600, AuthorizationCode: 60, Grant: 600, IdToken: 600, Interaction: 600,
      RefreshToken: 600, Session: 600,
    },
    features: {devInteractions: {enabled: false}},
    interactions: {url: (ctx, interaction) => `${realm}/interaction/${interaction.uid}`},
    async findAccount(ctx, id) {
      const account = ACCOUNTS[id];
      if (!account) return undefined;
      return {
        accountId: id,
        claims: async () => ({sub: id, preferred_username: id, email_verified: true, ...account}),
      };
    },
  });
  // Quiet: the provider's development warnings are not the test's output.
  provider.on('server_error', (ctx, error) => console.error('provider error', error));

  // The login and consent pages: GET tells the prompt, POST answers it.
  async function interaction(req, res, uid, action) {
    try {
      const details = await provider.interactionDetails(req, res);
      if (details.uid !== uid) return sendJson(res, 400, {error: 'interaction mismatch'});
      if (req.method === 'GET') {
        seen.authorizations.push(details.params);
        return sendJson(res, 200, {uid, prompt: details.prompt.name});
      }
      const form = new URLSearchParams(await readBody(req));
      let result;
      if (action === 'abort') {
        result = {error: 'access_denied', error_description: 'the user refused'};
      } else if (action === 'login') {
        const login = form.get('login');
        if (!ACCOUNTS[login]) return sendJson(res, 400, {error: 'no such account'});
        result = {login: {accountId: login}};
      } else if (action === 'confirm') {
        const {prompt: {details: missing}, params, session, grantId} = details;
        const grant = grantId ? await provider.Grant.find(grantId) :
                                new provider.Grant({accountId: session.accountId, clientId: params.client_id});
        if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
        if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
        result = {consent: {grantId: await grant.save()}};
      } else {
        return sendJson(res, 404, {error: 'no such action'});
      }
      await provider.interactionFinished(req, res, result, {mergeWithLastSubmission: false});
    } catch (error) {
      sendJson(res, 400, {error: String(error)});
    }
  }

  const handle = provider.callback();
  server.on('request', async (req, res) => {
    const url = new URL(req.url, issuer);
    if (!url.pathname.startsWith(`${realm}/`)) return sendJson(res, 404, {error: 'not here'});
    const path = url.pathname.slice(realm.length);
    const found = path.match(/^\/interaction\/([^/]+)(?:\/(login|confirm|abort))?$/);
    if (found) return interaction(req, res, found[1], found[2]);

    // What the application posts is kept before the provider reads it.
    if (req.method === 'POST') {
      const body = await readBody(req);
      const form = [...new URLSearchParams(body)];
      if (path === '/token') seen.tokenRequests.push(form);
      if (path === '/session/end') {
        seen.endSessions.push({form, accept: req.headers.accept ?? null});
        return sendJson(res, 200, {});
      }
      req.body = body;
    }
    if (path === '/token') {
      const end = res.end.bind(res);
      res.end = (chunk, ...rest) => {
        if (chunk) seen.tokenAnswers.push({status: res.statusCode, body: JSON.parse(chunk)});
        return end(chunk, ...rest);
      };
    }
    req.originalUrl = req.url;
    req.url = req.url.slice(realm.length) || '/';
    handle(req, res);
  });

  return {
    issuer,
    seen,
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
