// The MCP tools on a real desktop, side by side in one run, each figure checked by reading back:
// typing into the front application (characters per second, Unicode, every character in order,
// read back by the tests' AT-SPI reader), a click by path (the service's trace entries it costs
// and its time), Firefox's tree of a small local page (bytes and time with the visible-only
// default and with "all"), and a tool call next to the same work as a JSON-lines request (from a
// plain JSON-RPC client, and from the SDK's, which adds its own checks of each result).
//
//   bash scripts/desktop.sh -- node bench/mcp_desktop_bench.mjs [--binary build/default/deskhand] [--rounds 20]
//
// It starts the GTK 3 form fixture and Firefox ESR (tests/fixtures) and stops them at the end.

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const sdk = (file) => import(pathToFileURL(path.join(repo, 'tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const option = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
};
const binary = path.resolve(option('--binary', path.join(repo, 'build/default/deskhand')));
const rounds = Number(option('--rounds', '20'));
const fixtures = path.join(repo, 'tests/fixtures');
if (!process.env.DESKHAND_DESKTOP_DIR) throw new Error('run it on a private desktop: bash scripts/desktop.sh -- node bench/mcp_desktop_bench.mjs');

const apps = [];
const stopApps = () => apps.forEach((child) => { try { child.kill('SIGKILL'); } catch {} });
process.on('exit', stopApps);
const startApp = (argv) => {
  const child = spawn(argv[0], argv.slice(1), { stdio: 'ignore' });
  apps.push(child);
  return child;
};
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const now = () => Number(process.hrtime.bigint()) / 1e6;
const textOf = (r) => r.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
// The text of the reader's first row with that name (or of the first text row).
const readerText = (pid, name) =>
  execFileSync(path.join(fixtures, 'atspi_read.py'), [String(pid)], { encoding: 'utf8' })
    .split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((r) => name === undefined ? r.role === 'text' : r.name === name)?.text;
async function until(check, what, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// ---- the desktop ----

const dir = mkdtempSync(path.join(os.tmpdir(), 'deskhand-mcp-desktop-bench-'));
const trace = path.join(dir, 'trace.jsonl');
const profile = path.join(dir, 'firefox');
execFileSync('mkdir', ['-p', profile]);
writeFileSync(path.join(profile, 'user.js'), ['browser.shell.checkDefaultBrowser", false', 'browser.aboutwelcome.enabled", false',
  'browser.startup.homepage_override.mstone", "ignore"', 'datareporting.policy.dataSubmissionPolicyBypassNotification", true',
  'toolkit.telemetry.reportingpolicy.firstRun", false'].map((p) => `user_pref("${p});\n`).join(''));
const firefox = startApp(['firefox-esr', '--no-remote', '--new-instance', '--profile', profile, `file://${fixtures}/firefox_form.html`]);
const form = startApp([path.join(fixtures, 'gtk3_form.py'), 'Bench Form']);
const pad = startApp(['featherpad', '--standalone']);

// A host's service, and one that writes the trace (--log) for counting what a click costs:
// the trace reads the focus at every key, which would slow typing down.
const connect = async (extra) => {
  const c = new Client({ name: 'bench', version: '1' });
  await c.connect(new StdioClientTransport({ command: binary, args: ['mcp', '--desktop', 'x11', ...extra], env: { ...process.env }, stderr: 'inherit' }));
  return c;
};
const client = await connect([]);
const traced = await connect(['--log', trace]);
const callOn = async (on, name, args) => {
  const result = await on.callTool({ name, arguments: args });
  if (result.isError) throw new Error(`${name}: ${textOf(result)}`);
  return result;
};
const call = (name, args) => callOn(client, name, args);

// The JSON-lines service on the same desktop.
const lines = spawn(binary, ['--desktop', 'x11'], { stdio: ['pipe', 'pipe', 'inherit'] });
apps.push(lines);
const pending = new Map();
readline.createInterface({ input: lines.stdout }).on('line', (line) => {
  const message = JSON.parse(line);
  if (message.id && pending.has(message.id)) {
    pending.get(message.id)(message);
    pending.delete(message.id);
  }
});
let nextId = 0;
const request = (method, params) => new Promise((resolve) => {
  const id = String(++nextId);
  pending.set(id, resolve);
  lines.stdin.write(JSON.stringify({ id, version: 1, method, params }) + '\n');
});

// `deskhand mcp` spoken to in plain JSON-RPC lines, without the SDK (which checks every result
// against the tool's output schema): the server's own cost next to the JSON-lines request.
const raw = spawn(binary, ['mcp', '--desktop', 'x11'], { stdio: ['pipe', 'pipe', 'inherit'] });
apps.push(raw);
const rawPending = new Map();
readline.createInterface({ input: raw.stdout }).on('line', (line) => {
  const message = JSON.parse(line);
  if (message.id !== undefined && rawPending.has(message.id)) {
    rawPending.get(message.id)(message);
    rawPending.delete(message.id);
  }
});
let rawId = 0;
const rawRequest = (method, params) => new Promise((resolve) => {
  const id = ++rawId;
  rawPending.set(id, resolve);
  raw.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
});
await rawRequest('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
raw.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');

const windowOf = (pid, title) => until(async () => {
  const listed = await client.callTool({ name: 'list_windows', arguments: { pid } });
  return !listed.isError && listed.structuredContent.windows.find((w) => w.title.startsWith(title));
}, `a window "${title}"`, 90000);
await Promise.all([windowOf(form.pid, 'Bench Form'), windowOf(firefox.pid, 'Deskhand Form'), windowOf(pad.pid, '')]);
const figures = {};

// ---- typing into the front application ----

const rowsOf = async (pid, extra = {}) => (await call('read_tree', { pid, maxElements: 2000, maxDepth: 30, ...extra })).structuredContent.elements;
const name = (await rowsOf(form.pid)).find((r) => r.label === 'Name');
const editor = (await call('find_elements', { pid: pad.pid, role: 'AXTextArea' })).structuredContent.elements[0];
const piece = 'Zoë é 中文 😀 typed ';
const typing = [];
// The reader is a program of its own: a read-back takes a reader's start (about 0.2 s) more.
for (const [app, pid, target, label] of [['gtk3 entry', form.pid, name, 'Name'], ['qt editor', pad.pid, editor, undefined]]) {
  for (const length of [1000, 4000]) {
    let text = '';
    while ([...text].length < length) text += piece;
    text = [...text].slice(0, length).join('');
    if (label) {
      await call('set_value', { pid, path: target.path, value: '' });
    }
    await call('bring_to_front', { pid });
    await call('click', { pid, path: target.path });
    if (!label) await call('press_keys', { pid, keys: ['primary+a', 'Delete'] });
    const start = now();
    const typed = await call('type_text', { pid, text });
    const answered = now() - start;
    await until(() => readerText(pid, label) === text, `the typed text in order (${app})`, 120000);
    const readBack = now() - start;
    typing.push({ app, characters: length, via: typed.structuredContent.via, answeredMs: Math.round(answered),
      postedPerSecond: Math.round(length / (answered / 1000)), readBackMs: Math.round(readBack),
      readBackPerSecond: Math.round(length / (readBack / 1000)) });
  }
}
figures.typeText = typing;

// ---- a click by path ----

// Firefox gives a control its actions a moment after it shows.
const go = await until(async () => (await call('find_elements', { pid: firefox.pid, role: 'AXButton', title: 'Go', maxDepth: 30 }))
  .structuredContent.elements.find((e) => e.label === 'Go' && e.actions?.includes('AXPress')), 'the page\'s Go button');
const clickTimes = [];
for (let i = 0; i < rounds; i++) {
  const start = now();
  const clicked = await call('click', { pid: firefox.pid, path: go.path });
  clickTimes.push(now() - start);
  if (clicked.structuredContent.clickedBy !== 'action') throw new Error(textOf(clicked));
}
// What one click costs, from the trace: the platform calls it made.
const before = readFileSync(trace, 'utf8').length;
await callOn(traced, 'click', { pid: firefox.pid, path: go.path });
const entries = readFileSync(trace, 'utf8').slice(before).split('\n').filter(Boolean).map((l) => JSON.parse(l).kind);
figures.clickByPath = { actions: entries.filter((k) => k === 'action').length, pointerEvents: entries.filter((k) => k === 'post').length,
  attributeReads: entries.filter((k) => k === 'read').length, otherEntries: entries.filter((k) => !['action', 'post', 'read'].includes(k)).length,
  medianMs: +median(clickTimes).toFixed(2) };

// ---- Firefox's tree ----

const tree = {};
for (const [label, all] of [['visible', false], ['all', true]]) {
  const times = [];
  let result;
  for (let i = 0; i < rounds; i++) {
    const start = now();
    result = await call('read_tree', { pid: firefox.pid, maxElements: 2000, maxDepth: 30, all });
    times.push(now() - start);
  }
  tree[label] = { rows: result.structuredContent.elements.length, textBytes: Buffer.byteLength(textOf(result)),
    resultBytes: Buffer.byteLength(JSON.stringify(result)), medianMs: +median(times).toFixed(2),
    objectReplacement: (textOf(result).match(/\uFFFC/g) ?? []).length };
}
figures.firefoxTree = tree;

// ---- a tool call next to the same JSON-lines request, in turn ----

const pairs = [
  ['list_windows', { pid: form.pid }, 'windowServerWindows', { pid: form.pid }],
  ['read_tree', { pid: form.pid, all: true }, 'axTree', { pid: form.pid, maxElements: 300, maxDepth: 15 }],
  ['find_elements', { pid: form.pid, role: 'AXTextField' }, 'findElements', { pid: form.pid, role: 'AXTextField' }],
  ['read_tree', { pid: firefox.pid, all: true }, 'axTree', { pid: firefox.pid, maxElements: 300, maxDepth: 15 }],
];
figures.toolCallVsJsonLines = [];
for (const [tool, args, method, params] of pairs) {
  const sdkTimes = [], rawTimes = [], plain = [];
  for (let i = 0; i < rounds * 5; i++) {
    let start = now();
    await call(tool, args);
    sdkTimes.push(now() - start);
    start = now();
    const rawAnswer = await rawRequest('tools/call', { name: tool, arguments: args });
    rawTimes.push(now() - start);
    if (rawAnswer.error || rawAnswer.result.isError) throw new Error(`${tool}: ${JSON.stringify(rawAnswer)}`);
    start = now();
    const answer = await request(method, params);
    plain.push(now() - start);
    if (!answer.ok) throw new Error(`${method}: ${JSON.stringify(answer.error)}`);
  }
  figures.toolCallVsJsonLines.push({ tool, method, app: args.pid === firefox.pid ? 'firefox' : 'gtk3 form',
    jsonLinesMedianMs: +median(plain).toFixed(3), mcpMedianMs: +median(rawTimes).toFixed(3),
    ratio: +(median(rawTimes) / median(plain)).toFixed(2), sdkClientMedianMs: +median(sdkTimes).toFixed(3),
    sdkClientRatio: +(median(sdkTimes) / median(plain)).toFixed(2) });
}

console.log(JSON.stringify(figures, null, 2));
await client.close();
await traced.close();
lines.stdin.end();
raw.stdin.end();
stopApps();
rmSync(dir, { recursive: true, force: true });
