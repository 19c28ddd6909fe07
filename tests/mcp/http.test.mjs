// `deskhand mcp --listen` driven by the official MCP client's Streamable HTTP transport, as an
// agent platform reaches a desktop in a container: the token, the Origin check, one session at
// a time, the size limit, readiness, and tools and notifications over HTTP.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { control, eventually } from './support.mjs';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LoggingMessageNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

const binary = process.env.DESKHAND_BINARY;
if (!binary) throw new Error('DESKHAND_BINARY names the deskhand program to test');

const token = 'k8s-secret-token-0123456789';
let dir;
let server;
let url;
let socketPath;

// Starts `deskhand mcp` with args; resolves with the child and the endpoint it prints.
function start(args, env = {}) {
  const child = spawn(binary, ['mcp', ...args], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve({ code, stderr })));
  const endpoint = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error(`exited: ${stderr}`)));
  });
  endpoint.catch(() => {});  // a start that is refused is awaited through exited
  return { child, exited, endpoint };
}

async function connect(headers = { Authorization: `Bearer ${token}` }) {
  const client = new Client({ name: 'http-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  await client.connect(transport);
  return { client, transport };
}

const initialize = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});

function post(body, headers = {}) {
  return fetch(url, {
    method: 'POST', body,
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...headers },
  });
}

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'deskhand-http-'));
  const tokenFile = path.join(dir, 'token');
  writeFileSync(tokenFile, `${token}\n`);
  socketPath = path.join(dir, 'control.sock');
  server = start(['--listen', '127.0.0.1:0', '--token-file', tokenFile, '--control', socketPath]);
  url = await server.endpoint;
});

after(async () => {
  server.child.kill('SIGTERM');
  await server.exited;
  rmSync(dir, { recursive: true, force: true });
});

test('readiness answers without a token; /mcp needs the token and a local origin', async () => {
  const health = await fetch(new URL('/healthz', url));
  assert.equal(health.status, 200);

  assert.equal((await post(initialize)).status, 401);
  const wrong = await post(initialize, { Authorization: `Bearer ${token.slice(0, -1)}x` });
  assert.equal(wrong.status, 401);
  assert.equal(wrong.headers.get('www-authenticate'), 'Bearer');
  const foreign = await post(initialize, { Authorization: `Bearer ${token}`, Origin: 'https://evil.example' });
  assert.equal(foreign.status, 403);
  const big = await post(`{"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":"${'x'.repeat(17 << 20)}"}}`,
    { Authorization: `Bearer ${token}` });
  assert.equal(big.status, 413);
});

test('a session runs tools and gets notifications; a second one waits for it to end', async () => {
  const { client, transport } = await connect();
  assert.ok(transport.sessionId);
  const apps = await client.callTool({ name: 'list_apps', arguments: {} });
  assert.ok(apps.structuredContent.apps.some((a) => a.pid === 101));
  const shot = await client.callTool({ name: 'screenshot', arguments: { windowId: 301, maxWidth: 400 } });
  assert.equal(shot.structuredContent.width, 400);

  const messages = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => messages.push(n.params));
  await client.callTool({ name: 'watch_app', arguments: { app: 'Finder' } });
  // Window events reach the client over the session's event stream.
  await control(socketPath, { op: 'moveWindow', window: 201, x: 70, y: 75 });
  const moved = await eventually(() => messages.find((m) => m.data.notification === 'AXMoved'), 'an AXMoved message');
  assert.equal(moved.logger, 'windows');

  // Only one session per desktop: another client is refused while this one lives.
  const refused = await post(initialize, { Authorization: `Bearer ${token}` });
  assert.equal(refused.status, 409);
  assert.match((await refused.json()).error.message, /another session is using this desktop/);
  // A request naming no session, or another one, is refused.
  assert.equal((await post('{"jsonrpc":"2.0","id":2,"method":"ping"}', { Authorization: `Bearer ${token}` })).status, 400);
  assert.equal((await post('{"jsonrpc":"2.0","id":2,"method":"ping"}',
    { Authorization: `Bearer ${token}`, 'Mcp-Session-Id': 'nope' })).status, 404);

  await transport.terminateSession();
  await client.close();

  const second = await connect();
  const again = await second.client.callTool({ name: 'list_windows', arguments: { app: 'Finder' } });
  assert.ok(again.structuredContent.windows.length > 0);
  await second.transport.terminateSession();
  await second.client.close();
});

test('no token and an address beyond this machine: refuses to start', async () => {
  const { exited } = start(['--listen', '0.0.0.0:0'], { DESKHAND_MCP_TOKEN: '' });
  const { code, stderr } = await exited;
  assert.equal(code, 2);
  assert.match(stderr, /a bearer token is required/);
});
