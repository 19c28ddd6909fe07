// The round trip of one MCP tool call over HTTP next to the same over standard input and
// output, in one run, each with the official SDK client: `deskhand mcp` on stdio, and
// `deskhand mcp --listen 127.0.0.1:0` with a bearer token, on the same kind of desktop.
//
//   node bench/mcp_http_bench.mjs [--binary build/default/deskhand] [--calls 400] [--tool list_windows]
//
// The desktop is the simulated one, unless DESKHAND_BENCH_DESKTOP=x11 (then run it on a desktop:
// scripts/desktop.sh -- sh -c 'gtk3-demo & exec node bench/mcp_http_bench.mjs').
// Prints the median, the 90th percentile and the mean of each, and their ratio. Over HTTP twice:
// with the SDK's client (fetch, as agents use it) and with a plain keep-alive node:http client
// posting the same JSON-RPC messages, which shows what the client adds to the transport.

import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const sdk = (file) => import(pathToFileURL(path.join(repo, 'tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

const option = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
};
const binary = path.resolve(option('--binary', path.join(repo, 'build/default/deskhand')));
const calls = Number(option('--calls', '400'));
const tool = option('--tool', 'list_windows');
const desktop = process.env.DESKHAND_BENCH_DESKTOP === 'x11' ? ['--desktop', 'x11'] : [];
const warmup = 30;

async function timeCalls(client) {
  for (let i = 0; i < warmup; i++) await client.callTool({ name: tool, arguments: {} });
  const times = [];
  for (let i = 0; i < calls; i++) {
    const start = process.hrtime.bigint();
    const result = await client.callTool({ name: tool, arguments: {} });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (result.isError) throw new Error(`${tool} failed: ${JSON.stringify(result.content)}`);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { median: at(0.5), p90: at(0.9), mean: times.reduce((a, b) => a + b, 0) / times.length };
}

async function overStdio() {
  const client = new Client({ name: 'bench', version: '1' });
  await client.connect(new StdioClientTransport({ command: binary, args: ['mcp', ...desktop], stderr: 'inherit' }));
  try { return await timeCalls(client); } finally { await client.close(); }
}

// `deskhand mcp --listen` with a token; run(url, token) is timed, then the server stops.
async function withHttpServer(run) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'deskhand-http-bench-'));
  const token = 'bench-token-0123456789abcdef';
  writeFileSync(path.join(dir, 'token'), token, { mode: 0o600 });
  const child = spawn(binary, ['mcp', ...desktop, '--listen', '127.0.0.1:0', '--token-file', path.join(dir, 'token')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    const url = await new Promise((resolve, reject) => {
      readline.createInterface({ input: child.stdout }).once('line', resolve);
      child.once('exit', (code) => reject(new Error(`deskhand mcp --listen exited with ${code}`)));
    });
    return await run(new URL(url), token);
  } finally {
    child.kill('SIGTERM');
    await exited;
    rmSync(dir, { recursive: true, force: true });
  }
}

const overHttp = () => withHttpServer(async (url, token) => {
  const client = new Client({ name: 'bench', version: '1' });
  await client.connect(new StreamableHTTPClientTransport(url, { requestInit: { headers: { Authorization: `Bearer ${token}` } } }));
  try { return await timeCalls(client); } finally { await client.close(); }
});

// The same calls as plain POSTs on one kept-alive connection.
const overPlainHttp = () => withHttpServer(async (url, token) => {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let session;
  let nextId = 1;
  const post = (message) => new Promise((resolve, reject) => {
    const body = JSON.stringify(message);
    const request = http.request({
      host: url.hostname, port: url.port, path: url.pathname, method: 'POST', agent,
      headers: {
        'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
        Authorization: `Bearer ${token}`, 'Content-Length': Buffer.byteLength(body),
        ...(session ? { 'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-06-18' } : {}),
      },
    }, (response) => {
      let data = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { data += chunk; });
      response.on('end', () => {
        session ??= response.headers['mcp-session-id'];
        resolve(data ? JSON.parse(data) : null);
      });
    });
    request.on('error', reject);
    request.end(body);
  });
  try {
    await post({ jsonrpc: '2.0', id: nextId++, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } });
    await post({ jsonrpc: '2.0', method: 'notifications/initialized' });
    return await timeCalls({
      callTool: async ({ name, arguments: args }) =>
        (await post({ jsonrpc: '2.0', id: nextId++, method: 'tools/call', params: { name, arguments: args } })).result,
    });
  } finally {
    agent.destroy();
  }
});

const fmt = (r) => `median ${r.median.toFixed(3)} ms  p90 ${r.p90.toFixed(3)} ms  mean ${r.mean.toFixed(3)} ms`;
console.log(`${tool}, ${calls} calls each (after ${warmup}), desktop ${desktop.length ? 'x11' : 'sim'}`);
const stdio = await overStdio();
console.log(`stdio, SDK client    ${fmt(stdio)}`);
const sdkHttp = await overHttp();
console.log(`http, SDK client     ${fmt(sdkHttp)}`);
const plain = await overPlainHttp();
console.log(`http, node:http      ${fmt(plain)}`);
const ratio = (r) => `median ${(r.median / stdio.median).toFixed(2)}x  mean ${(r.mean / stdio.mean).toFixed(2)}x`;
console.log(`SDK client / stdio:  ${ratio(sdkHttp)}`);
console.log(`node:http / stdio:   ${ratio(plain)}`);
