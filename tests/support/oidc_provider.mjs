// A certified OpenID Connect provider for tests: the npm package oidc-provider (installed by
// `npm ci` in mcp_sdk/) with its built-in login and consent pages, which accept any login name
// and password. One confidential client "vellicor" authenticating with HTTP Basic and PKCE
// required; ID tokens are signed with RS256.
//
// Usage: node oidc_provider.mjs CLIENT_SECRET REDIRECT_URI
// Listens on a free port of every local address and prints "oidc provider on PORT" when ready.
// The issuer is http://localhost:PORT, so that a browser sees the provider as another site than
// a server on 127.0.0.1.

import http from 'node:http';

const { default: Provider } = await import(
  new URL('./mcp_sdk/node_modules/oidc-provider/lib/index.js', import.meta.url));

const [secret, redirect] = process.argv.slice(2);
if (!secret || !redirect) {
  console.error('usage: oidc_provider.mjs CLIENT_SECRET REDIRECT_URI');
  process.exit(2);
}

const server = http.createServer();
await new Promise((resolve) => server.listen(0, resolve));
const port = server.address().port;

const provider = new Provider(`http://localhost:${port}`, {
  clients: [{
    client_id: 'vellicor',
    client_secret: secret,
    redirect_uris: [redirect],
    grant_types: ['authorization_code'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_basic',
    id_token_signed_response_alg: 'RS256',
  }],
  claims: { openid: ['sub'], email: ['email'], profile: ['name'] },
  findAccount: async (ctx, id) => ({
    accountId: id,
    claims: async () => ({ sub: id, email: `${id}@example.com`, name: id }),
  }),
  pkce: { required: () => true },
  features: { devInteractions: { enabled: true } },
});
// Refusals are logged, so that a failed test shows why the provider refused.
for (const event of ['grant.error', 'server_error', 'authorization.error']) {
  provider.on(event, (ctx, err) => console.error(`${event}: ${err.name}: ${err.message}`));
}
server.on('request', provider.callback());
console.log(`oidc provider on ${port}`);
