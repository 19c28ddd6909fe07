// The round trip of one MCP tool call over HTTP next to the same over standard input and
// output, in one run, each with the official SDK client: `deskhand mcp` on stdio, and
// `deskhand mcp --listen 127.0.0.1:0` with a bearer token, on the same kind of desktop.
//
//   node bench/mcp_http_bench.mjs [--binary build/default/deskhand] [--calls 400] [--tool list_windows]
//
// The desktop is the simulated one, unless DESKHAND_BENCH_DESKTOP=x11 (then run it on a desktop:
// scripts/desktop.sh -- sh -c 'gtk3-demo & exec node bench/mcp_http_bench.mjs').
// Prints the median, the 90th percentile and the mean of each, and their ratio.

import { spawn } from 'node:child_process';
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

async function overHttp() {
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
    const client = new Client({ name: 'bench', version: '1' });
    await client.connect(new StreamableHTTPClientTransport(new URL(url),
      { requestInit: { headers: { Authorization: `Bearer ${token}` } } }));
    try { return await timeCalls(client); } finally { await client.close(); }
  } finally {
    child.kill('SIGTERM');
    await exited;
    rmSync(dir, { recursive: true, force: true });
  }
}

const fmt = (r) => `median ${r.median.toFixed(3)} ms  p90 ${r.p90.toFixed(3)} ms  mean ${r.mean.toFixed(3)} ms`;
console.log(`${tool}, ${calls} calls each (after ${warmup}), desktop ${desktop.length ? 'x11' : 'sim'}`);
const stdio = await overStdio();
console.log(`stdio  ${fmt(stdio)}`);
const http = await overHttp();
console.log(`http   ${fmt(http)}`);
console.log(`http / stdio: median ${(http.median / stdio.median).toFixed(2)}x  mean ${(http.mean / stdio.mean).toFixed(2)}x`);
