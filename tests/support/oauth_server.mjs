// An OAuth 2.0 authorization server for tests, on the MCP SDK's auth router
// (RFC 8414 metadata, RFC 7591 registration, authorization code with PKCE,
// refresh), with an in-memory provider that approves every authorization at
// once by redirecting to the client's redirect URI.
//
//   node oauth_server.mjs <record file> [expires_in seconds]
//
// Prints "listening <port>" once it serves on 127.0.0.1. Every request is
// appended to the record file as one JSON line {method, path, body}.
// Extra route: POST /token-redirect answers 307 to /token (a token endpoint
// that redirects).
import { randomUUID } from 'node:crypto';
import { appendFileSync } from 'node:fs';
import express from 'express';
import { mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';

const recordFile = process.argv[2];
const expiresIn = Number(process.argv[3] ?? '3600');

const clients = new Map();
const codes = new Map();    // code -> { clientId, challenge, redirectUri, resource }
const refreshTokens = new Map();  // refresh token -> clientId
const accessTokens = new Map();   // access token -> { clientId, expiresAt }

const clientsStore = {
  async getClient(clientId) { return clients.get(clientId); },
  async registerClient(client) {
    const full = { ...client, client_id: randomUUID(), client_id_issued_at: Math.floor(Date.now() / 1000) };
    clients.set(full.client_id, full);
    return full;
  },
};

function issue(clientId) {
  const access = 'at-' + randomUUID();
  const refresh = 'rt-' + randomUUID();
  accessTokens.set(access, { clientId, expiresAt: Date.now() + expiresIn * 1000 });
  refreshTokens.set(refresh, clientId);
  return { access_token: access, token_type: 'bearer', expires_in: expiresIn, refresh_token: refresh };
}

const provider = {
  get clientsStore() { return clientsStore; },
  async authorize(client, params, res) {
    const code = 'code-' + randomUUID();
    codes.set(code, { clientId: client.client_id, challenge: params.codeChallenge, redirectUri: params.redirectUri,
                      resource: params.resource ? params.resource.href : '' });
    const target = new URL(params.redirectUri);
    target.searchParams.set('code', code);
    if (params.state !== undefined) target.searchParams.set('state', params.state);
    res.redirect(302, target.href);
  },
  async challengeForAuthorizationCode(client, code) {
    const c = codes.get(code);
    if (!c || c.clientId !== client.client_id) throw new Error('unknown code');
    return c.challenge;
  },
  async exchangeAuthorizationCode(client, code, verifier, redirectUri) {
    const c = codes.get(code);
    if (!c || c.clientId !== client.client_id) throw new Error('unknown code');
    if (redirectUri !== undefined && redirectUri !== c.redirectUri) throw new Error('redirect mismatch');
    codes.delete(code);
    return issue(client.client_id);
  },
  async exchangeRefreshToken(client, refreshToken) {
    if (refreshTokens.get(refreshToken) !== client.client_id) throw new Error('unknown refresh token');
    refreshTokens.delete(refreshToken);
    return issue(client.client_id);
  },
  async verifyAccessToken(token) {
    const t = accessTokens.get(token);
    if (!t) throw new Error('unknown token');
    return { token, clientId: t.clientId, scopes: [], expiresAt: Math.floor(t.expiresAt / 1000) };
  },
};

const app = express();
app.use(express.urlencoded({ extended: false }));
app.use(express.json());
app.use((req, _res, next) => {
  appendFileSync(recordFile, JSON.stringify({ method: req.method, path: req.path, body: req.body ?? null }) + '\n');
  next();
});
app.post('/token-redirect', (_req, res) => res.redirect(307, '/token'));

const server = app.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const issuer = new URL(`http://127.0.0.1:${port}`);
  app.use(mcpAuthRouter({ provider, issuerUrl: issuer }));
  process.stdout.write(`listening ${port}\n`);
});
