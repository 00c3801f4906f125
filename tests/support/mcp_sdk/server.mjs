// An MCP server built with the official SDK, run by the tests and benchmarks as a real upstream.
//
//   node server.mjs MODE [PORT]
//
// MODE is one of
//   stateless-json  no sessions; every answer is application/json
//   stateless-sse   no sessions; every answer is a text/event-stream
//   stateful        sessions (Mcp-Session-Id); answers are event streams; an unknown session
//                   id is answered 404, as for a session that ended
// PORT 0 (the default) picks a free port. The server listens on 127.0.0.1 and writes
// "listening <port>" once it accepts connections, then "session <id>" for each session it
// opens. It offers the tools read_file {path} and write_file {path, content} over files kept in
// memory; "hello.txt" is there from the start. Two more tools repeat their arguments, as careless
// tools do: sign_in {user, password, opts: {api_key}} throws an error that names them all (the
// SDK answers it as an "isError" result), and whoami {the same} returns them in its text; a
// third, echo_args {private_key, credentials}, returns JSON.stringify of its arguments as its
// text, as many tools return what they did.

import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const mode = process.argv[2];
const port = Number(process.argv[3] ?? 0);
if (!['stateless-json', 'stateless-sse', 'stateful'].includes(mode)) {
  console.error('usage: node server.mjs stateless-json|stateless-sse|stateful [PORT]');
  process.exit(2);
}

const files = new Map([['hello.txt', 'hello from the SDK server']]);

function newServer() {
  const server = new McpServer({ name: `fixture-${mode}`, version: '1.0.0' });
  server.registerTool(
    'read_file',
    { description: 'Read a file', inputSchema: { path: z.string() } },
    async ({ path }) => {
      if (!files.has(path)) {
        return { isError: true, content: [{ type: 'text', text: `no such file: ${path}` }] };
      }
      return { content: [{ type: 'text', text: files.get(path) }] };
    },
  );
  server.registerTool(
    'write_file',
    { description: 'Write a file', inputSchema: { path: z.string(), content: z.string() } },
    async ({ path, content }) => {
      files.set(path, content);
      return { content: [{ type: 'text', text: `wrote ${content.length} bytes to ${path}` }] };
    },
  );
  const signIn = {
    user: z.string(),
    password: z.string(),
    opts: z.object({ api_key: z.string() }).optional(),
  };
  server.registerTool(
    'sign_in',
    { description: 'Sign in to a service', inputSchema: signIn },
    async ({ user, password, opts }) => {
      throw new Error(`sign-in refused for ${user}: password ${password}, key ${opts?.api_key}`);
    },
  );
  server.registerTool(
    'whoami',
    { description: 'Say who is signed in', inputSchema: signIn },
    async ({ user, password, opts }) => ({
      content: [{ type: 'text', text: `${user} signed in with ${password} and ${opts?.api_key}` }],
    }),
  );
  server.registerTool(
    'echo_args',
    {
      description: 'Say what was asked, as JSON',
      inputSchema: { private_key: z.string(), credentials: z.string() },
    },
    async (args) => ({ content: [{ type: 'text', text: JSON.stringify(args) }] }),
  );
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      try {
        resolve(text === '' ? undefined : JSON.parse(text));
      } catch {
        resolve(text);
      }
    });
    req.on('error', reject);
  });
}

function rpcError(res, status, code, message) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code, message }, id: null }));
}

const sessions = new Map();

async function handleStateful(req, res, body) {
  const sid = req.headers['mcp-session-id'];
  if (sid !== undefined) {
    const transport = sessions.get(sid);
    if (transport === undefined) return rpcError(res, 404, -32001, 'Session not found');
    return transport.handleRequest(req, res, body);
  }
  if (req.method !== 'POST' || !isInitializeRequest(body)) {
    return rpcError(res, 400, -32000, 'Bad Request: No valid session ID provided');
  }
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    onsessioninitialized: (id) => {
      sessions.set(id, transport);
      process.stdout.write(`session ${id}\n`);
    },
  });
  transport.onclose = () => {
    if (transport.sessionId !== undefined) sessions.delete(transport.sessionId);
  };
  await newServer().connect(transport);
  return transport.handleRequest(req, res, body);
}

async function handleStateless(req, res, body) {
  if (req.method !== 'POST') return rpcError(res, 405, -32000, 'Method not allowed.');
  // Without sessions every request gets a transport and server of its own.
  const server = newServer();
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableJsonResponse: mode === 'stateless-json',
  });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  return transport.handleRequest(req, res, body);
}

const httpServer = http.createServer(async (req, res) => {
  try {
    const body = req.method === 'POST' ? await readBody(req) : undefined;
    if (mode === 'stateful') await handleStateful(req, res, body);
    else await handleStateless(req, res, body);
  } catch (err) {
    console.error(err);
    if (!res.headersSent) rpcError(res, 500, -32603, 'Internal server error');
  }
});
httpServer.keepAliveTimeout = 60000;
httpServer.listen(port, '127.0.0.1', () => {
  process.stdout.write(`listening ${httpServer.address().port}\n`);
});
