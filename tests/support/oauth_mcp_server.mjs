// An OAuth-protected MCP endpoint for the tests, on 127.0.0.1:$PORT: the MCP
// SDK's authorization server router (metadata, dynamic client registration,
// an authorize page that approves at once, the token endpoint with its PKCE
// check) with the SDK's in-memory demo provider, and POST /mcp, which needs a
// bearer token that provider issued and answers initialize, tools/list (one
// tool, "whoami") and tools/call.
import express from 'express';
import { mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { DemoInMemoryAuthProvider } from '@modelcontextprotocol/sdk/examples/server/demoInMemoryOAuthProvider.js';

const port = Number(process.env.PORT);
const base = `http://127.0.0.1:${port}`;
const provider = new DemoInMemoryAuthProvider();
const app = express();
app.use(mcpAuthRouter({ provider, issuerUrl: new URL(base) }));
app.post('/mcp', express.json(), requireBearerAuth({ verifier: provider }), (req, res) => {
  const m = req.body;
  if (m.id === undefined) return res.status(202).end();
  let result = {};
  if (m.method === 'tools/list') result = { tools: [{ name: 'whoami', description: 'The caller', inputSchema: { type: 'object' } }] };
  if (m.method === 'tools/call') result = { content: [{ type: 'text', text: `authorised client ${req.auth.clientId}` }] };
  res.json({ jsonrpc: '2.0', id: m.id, result });
});
app.listen(port, '127.0.0.1', () => console.error(`oauth mcp server on ${base}`));
