// `deskhand mcp --desktop x11` driven by the official MCP client on a real desktop, as a host runs
// it: GTK 3 (the form fixture and gtk3-demo), Qt (FeatherPad) and Firefox ESR on a local page,
// one of each for the whole program (Firefox takes long to start). What the tools answer is
// checked against readers of their own: the X server (xprop, xwininfo), the tests' AT-SPI reader
// (tests/fixtures/atspi_read.py) and the clipboard as another client reads it (xclip).
//
// It runs inside a private desktop (ctest starts it in scripts/desktop.sh); elsewhere it skips.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LoggingMessageNotificationSchema, ResourceUpdatedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { eventually as eventuallyWithin } from './support.mjs';

const binary = process.env.DESKHAND_BINARY;
const fixtures = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fixtures');
const onDesktop = Boolean(process.env.DESKHAND_DESKTOP_DIR);
const skip = !onDesktop ? 'not on a private desktop (run it in scripts/desktop.sh; ctest does)' : false;

// ---- readers of their own ----

const run = (program, args, input) =>
  execFileSync(program, args, { encoding: 'utf8', input, stdio: ['pipe', 'pipe', 'ignore'], timeout: 20000 });
const xprop = (id, property) => run('xprop', ['-id', String(id), property]);
const xwininfo = (id) => run('xwininfo', ['-id', String(id)]);
const activeWindow = () => Number(/window id # (0x[0-9a-f]+)/.exec(run('xprop', ['-root', '_NET_ACTIVE_WINDOW']))?.[1] ?? 0);
// The AT-SPI reader's rows of a process (atspi_read.py).
const readerRows = (pid, ...mode) =>
  run(path.join(fixtures, 'atspi_read.py'), [String(pid), ...mode]).split('\n').filter(Boolean).map((l) => JSON.parse(l));
const readerText = (pid, name) => readerRows(pid).find((r) => r.name === name)?.text;

function textOf(result) {
  return result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
}

function pngSize(bytes) {
  assert.equal(bytes.toString('latin1', 12, 16), 'IHDR');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// ---- the desktop's applications, stopped on every way out ----

// A real desktop shared with other test programs is slow at times: generous deadlines.
const eventually = (check, what, timeoutMs = 30000) => eventuallyWithin(check, what, timeoutMs);

const apps = [];
function startApp(argv) {
  const child = spawn(argv[0], argv.slice(1), { stdio: [argv[0] === 'xclip' ? 'pipe' : 'ignore', 'ignore', 'ignore'] });
  apps.push(child);
  return child;
}
function stopApps() {
  for (const child of apps) {
    try {
      process.kill(child.pid, 'SIGCONT');
      child.kill('SIGKILL');
    } catch {}
  }
}
process.on('exit', stopApps);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    stopApps();
    process.exit(128 + (signal === 'SIGINT' ? 2 : 15));
  });
}

let dir;
let client;
let logFile;
let stderrText = '';
const logMessages = [];
const updatedUris = [];
let form, demo, pad, firefox;

const call = (name, args) => client.callTool({ name, arguments: args });
const ok = async (name, args) => {
  const result = await call(name, args);
  assert.equal(result.isError, undefined, `${name} ${JSON.stringify(args)}: ${textOf(result)}`);
  return result;
};
// A click by path: it says which way it clicked (the press action, else the pointer in the
// element's middle), and its text agrees.
async function clickPath(pid, path) {
  const clicked = await ok('click', { pid, path });
  const by = clicked.structuredContent.clickedBy;
  assert.ok(by === 'action' || by === 'pointer', JSON.stringify(clicked.structuredContent));
  assert.match(textOf(clicked), by === 'action' ? /^Performed AXPress on / : /has no press action: clicked its middle/);
  return clicked;
}
// Brings an application to the front, again while the window manager did not switch (the tool
// says to retry; a loaded desktop is slow to hand the focus over).
const toFront = (pid) => eventually(async () => {
  const result = await call('bring_to_front', { pid });
  return result.isError ? null : result;
}, `pid ${pid} in front`);
// The window list's row of a process's window whose title starts with the given text.
const windowOf = (pid, title, timeoutMs = 60000) =>
  eventually(async () => {
    const listed = await call('list_windows', { pid });
    return listed.isError ? null : listed.structuredContent.windows.find((w) => w.title.startsWith(title) && w.onScreen !== false);
  }, `a window "${title}" of pid ${pid}`, timeoutMs);
// The rows of an application's tree, or of one window of it.
const rowsOf = async (args) => (await ok('read_tree', { maxElements: 2000, maxDepth: 30, ...args })).structuredContent.elements;

before(async () => {
  if (skip) return;
  dir = mkdtempSync(path.join(os.tmpdir(), 'deskhand-mcp-desktop-'));
  logFile = path.join(dir, 'trace.jsonl');
  // Firefox first: it takes longest, and the others start meanwhile.
  const profile = path.join(dir, 'firefox');
  execFileSync('mkdir', ['-p', profile]);
  writeFileSync(path.join(profile, 'user.js'), [
    'browser.shell.checkDefaultBrowser", false', 'browser.aboutwelcome.enabled", false',
    'browser.startup.homepage_override.mstone", "ignore"', 'datareporting.policy.dataSubmissionPolicyBypassNotification", true',
    'toolkit.telemetry.reportingpolicy.firstRun", false',
  ].map((p) => `user_pref("${p});\n`).join(''));
  firefox = startApp(['firefox-esr', '--no-remote', '--new-instance', '--profile', profile, `file://${fixtures}/firefox_form.html`]);
  form = startApp([path.join(fixtures, 'gtk3_form.py'), 'MCP Form']);
  demo = startApp(['gtk3-demo']);
  pad = startApp(['featherpad', '--standalone']);

  const transport = new StdioClientTransport({
    command: binary, args: ['mcp', '--desktop', 'x11', '--log', logFile], env: { ...process.env }, stderr: 'pipe',
  });
  transport.stderr.on('data', (chunk) => (stderrText += chunk));
  client = new Client({ name: 'deskhand-desktop-tests', version: '1.0.0' }, { capabilities: {} });
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => logMessages.push(n.params));
  client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => updatedUris.push(n.params.uri));
  await client.connect(transport);
  // Every window on screen before the first test: a window that shows takes the front, which
  // would move it under a test that typed into the front application.
  await Promise.all([windowOf(firefox.pid, 'Deskhand Form', 90000), windowOf(form.pid, 'MCP Form'),
    windowOf(demo.pid, ''), windowOf(pad.pid, '')]);
});

after(async () => {
  await client?.close();
  stopApps();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('window rows are the X server\'s windows; a row goes back as it came; events and the resource name the window', { skip }, async () => {
  const row = await windowOf(form.pid, 'MCP Form');
  assert.match(xprop(row.windowId, '_NET_WM_PID'), new RegExp(`= ${form.pid}$`, 'm'));
  assert.match(xprop(row.windowId, '_NET_WM_NAME'), /"MCP Form"/);
  assert.match(xwininfo(row.windowId), /Map State: IsViewable/);

  await ok('watch_app', { pid: form.pid });
  const uri = `deskhand://apps/${form.pid}/windows`;
  await client.subscribeResource({ uri });
  const xBefore = Number(/Absolute upper-left X: +(-?\d+)/.exec(xwininfo(row.windowId))[1]);
  const moved = await ok('window_manage', { windowId: row.windowId, action: 'move', x: row.x + 40, y: row.y + 30, expectedWindow: row });
  assert.deepEqual([moved.structuredContent.window.x, moved.structuredContent.window.y], [row.x + 40, row.y + 30]);
  assert.equal(Number(/Absolute upper-left X: +(-?\d+)/.exec(xwininfo(row.windowId))[1]), xBefore + 40);
  // The event and the resource name the window by the number list_windows gave it.
  const event = await eventually(() => logMessages.find((m) => m.logger === 'windows' && m.data.pid === form.pid &&
    m.data.notification === 'AXMoved'), 'an AXMoved event of the form');
  assert.equal(event.data.windowId, row.windowId, JSON.stringify(event.data));
  await eventually(() => updatedUris.includes(uri), 'a resource update');
  const state = JSON.parse((await client.readResource({ uri })).contents[0].text);
  assert.deepEqual(state.windows.map((w) => w.windowId), [row.windowId], JSON.stringify(state));

  // The row seen before the move is stale now: nothing is done on its word.
  const stale = await call('click', { pid: form.pid, x: row.x + 60, y: row.y + 60, expectedWindow: row });
  assert.equal(stale.isError, true);
  assert.match(textOf(stale), /stale-window/);
  // The row as list_windows gives it now goes back as it came.
  const now = await windowOf(form.pid, 'MCP Form');
  const fresh = await ok('screenshot', { windowId: now.windowId, format: 'png' });
  const geometry = xwininfo(now.windowId);
  assert.equal(fresh.structuredContent.windowId, now.windowId);
  assert.ok(fresh.content.some((c) => c.type === 'image'));
  assert.ok(/Width: +\d+/.test(geometry));
});

test('every failure on the real desktop is a tool error that says what to do next', { skip }, async () => {
  await windowOf(form.pid, 'MCP Form');
  const rows = await rowsOf({ pid: form.pid });
  const name = rows.find((r) => r.label === 'Name');
  const window = rows.find((r) => r.role === 'AXWindow');
  assert.ok(name && window, JSON.stringify(rows));
  await ok('set_value', { pid: form.pid, path: name.path, value: 'plain words' });
  assert.equal(readerText(form.pid, 'Name'), 'plain words');

  // A process that is gone.
  const gone = startApp([path.join(fixtures, 'gtk3_form.py'), 'MCP Gone']);
  await windowOf(gone.pid, 'MCP Gone');
  const exited = new Promise((resolve) => gone.on('exit', resolve));
  gone.kill('SIGKILL');
  await exited;

  const cases = [
    ['click', { pid: form.pid, path: 'w0.999' }, /No element at path "w0\.999" now.*Read it again/],
    ['set_value', { pid: form.pid, path: window.path, value: 'x' }, /does not support this; nothing was done\. Pick another/],
    ['click', { pid: form.pid, path: name.path, action: 'AXNoSuchAction' }, /does not support this; nothing was done/],
    ['select_text', { pid: form.pid, path: name.path, text: 'nowhere' }, /not found.*give text that occurs in it/],
    ['type_text', { pid: gone.pid, text: 'x' }, /The target process is gone; nothing received it\. Find the application again/],
    ['click', { pid: gone.pid, x: 10, y: 10 }, /The target process is gone/],
    ['read_tree', { pid: gone.pid }, /No matching running app\. Running applications that come closest/],
    ['screenshot', { windowId: 1 }, /Window 1 is not on screen or no longer exists\. list_windows/],
  ];
  for (const [tool, args, text] of cases) {
    const result = await call(tool, args);
    assert.equal(result.isError, true, `${tool} ${JSON.stringify(args)}: ${textOf(result)}`);
    assert.match(textOf(result), text, `${tool} ${JSON.stringify(args)}`);
    assert.doesNotMatch(textOf(result), /ScreenCaptureKit/);
  }
  assert.equal(readerText(form.pid, 'Name'), 'plain words', 'a failed call changed the field');
});

test('the words are the running desktop\'s: no other platform\'s names, and "primary" is Ctrl', { skip }, async () => {
  const { tools } = await client.listTools();
  for (const tool of tools) {
    assert.doesNotMatch(tool.description + JSON.stringify(tool.inputSchema), /ScreenCaptureKit|\bcmd\+/, tool.name);
  }
  await windowOf(form.pid, 'MCP Form');
  const name = (await rowsOf({ pid: form.pid })).find((r) => r.label === 'Name');
  await ok('set_value', { pid: form.pid, path: name.path, value: 'to be replaced' });
  await toFront(form.pid);
  await clickPath(form.pid, name.path);
  // Select all with the desktop's shortcut key, then type over it.
  await ok('press_keys', { pid: form.pid, keys: ['primary+a'] });
  await ok('type_text', { pid: form.pid, text: 'Z' });
  await eventually(() => readerText(form.pid, 'Name') === 'Z', '"Z" alone in the field');
});

test('Unicode typed into the front application arrives in order (GTK 3 and Qt)', { skip }, async () => {
  const text = 'Zoë é 中文 😀 end';
  await windowOf(form.pid, 'MCP Form');
  const name = (await rowsOf({ pid: form.pid })).find((r) => r.label === 'Name');
  await ok('set_value', { pid: form.pid, path: name.path, value: '' });
  await toFront(form.pid);
  await clickPath(form.pid, name.path);
  const typed = await ok('type_text', { pid: form.pid, text });
  assert.equal(typed.structuredContent.via, 'front');
  await eventually(() => readerText(form.pid, 'Name') === text, `the GTK field to read ${text}`);

  // FeatherPad's editor, with line ends.
  await windowOf(pad.pid, '', 30000);
  const editor = (await ok('find_elements', { pid: pad.pid, role: 'AXTextArea' })).structuredContent.elements[0];
  assert.ok(editor, 'FeatherPad has a text area');
  await toFront(pad.pid);
  await clickPath(pad.pid, editor.path);
  const lines = 'première ligne\n中文 😀 ünïcødé\nlast';
  await ok('type_text', { pid: pad.pid, text: lines });
  await eventually(() => readerRows(pad.pid).some((r) => r.text === lines), 'FeatherPad to hold the typed text, in order');
});

test('a click by path is one call that says what it did', { skip }, async () => {
  const row = await windowOf(firefox.pid, 'Deskhand Form', 90000);
  const go = await eventually(async () => {
    const found = await call('find_elements', { pid: firefox.pid, role: 'AXButton', title: 'Go', maxDepth: 30 });
    const button = found.structuredContent?.elements?.find((e) => e.label === 'Go');
    return button?.actions?.includes('AXPress') ? button : null;
  }, 'the page\'s Go button with its press action', 30000);
  const before = readFileSync(logFile, 'utf8').length;
  const started = Date.now();
  const pressed = await clickPath(firefox.pid, go.path);
  const elapsed = Date.now() - started;
  assert.equal(pressed.structuredContent.clickedBy, 'action');
  assert.match(textOf(pressed), new RegExp(`Performed AXPress on ${go.path.replace(/\./g, '\\.')}`));
  const trace = readFileSync(logFile, 'utf8').slice(before).split('\n').filter(Boolean).map((l) => JSON.parse(l));
  assert.equal(trace.filter((e) => e.kind === 'action').length, 1, JSON.stringify(trace));
  assert.equal(trace.filter((e) => e.kind === 'post').length, 0, 'no pointer events for a press');
  await eventually(() => /"Pressed/.test(xprop(row.windowId, '_NET_WM_NAME')), 'the page to say it was pressed');
  assert.ok(elapsed < 10000);

});

test('Firefox\'s tree lists what a person sees by default, and everything when asked', { skip }, async () => {
  await windowOf(firefox.pid, '', 90000);
  const visible = await ok('read_tree', { pid: firefox.pid, maxElements: 2000, maxDepth: 30 });
  const all = await ok('read_tree', { pid: firefox.pid, maxElements: 2000, maxDepth: 30, all: true });
  const rows = visible.structuredContent.elements;
  assert.ok(rows.length < all.structuredContent.elements.length);
  assert.ok(rows.some((r) => r.label === 'Go'), 'the page\'s button is seen');
  assert.doesNotMatch(textOf(visible), /\uFFFC/);
  for (const r of rows) {
    const below = rows.some((o) => o.path.startsWith(r.path + '.'));
    assert.ok(below || (r.w > 1 && r.h > 1), `a row without a frame on screen: ${JSON.stringify(r)}`);
    assert.ok(below || !['AXMenu', 'AXMenuBar', 'AXGroup', 'AXList'].includes(r.role) || r.label || r.value,
      `an empty container: ${JSON.stringify(r)}`);
    if (r.role === 'AXTab' || r.role === 'AXRadioButton') assert.ok(!(r.x === 0 && r.y === 0), JSON.stringify(r));
  }
  assert.match(textOf(visible), /a person cannot see left out/);
});

test('an application that does not answer is a tool error; it answers again once resumed', { skip }, async () => {
  await windowOf(form.pid, 'MCP Form');
  await rowsOf({ pid: form.pid });
  process.kill(form.pid, 'SIGSTOP');
  try {
    for (const [tool, args] of [
      ['read_tree', { pid: form.pid }],
      ['find_elements', { pid: form.pid, role: 'AXTextField' }],
    ]) {
      const result = await call(tool, args);
      assert.equal(result.isError, true, `${tool}: ${textOf(result)}`);
      assert.match(textOf(result), /not responding/i, tool);
    }
  } finally {
    process.kill(form.pid, 'SIGCONT');
  }
  await eventually(async () => !(await call('read_tree', { pid: form.pid })).isError, 'the form to answer again');
});

test('waiting for a window that closed already answers at once', { skip }, async () => {
  // gtk3-demo's Expander demo opens a window of its own.
  await windowOf(demo.pid, '');
  const expander = (await ok('find_elements', { pid: demo.pid, title: 'Expander' })).structuredContent.elements[0];
  assert.ok(expander);
  const windowsBefore = (await ok('list_windows', { pid: demo.pid })).structuredContent.windows.map((w) => w.windowId);
  await clickPath(demo.pid, expander.path);
  const dialog = await eventually(async () => (await ok('list_windows', { pid: demo.pid })).structuredContent.windows
    .find((w) => !windowsBefore.includes(w.windowId)), 'the demo\'s window');
  const closed = await ok('window_manage', { windowId: dialog.windowId, action: 'close' });
  assert.equal(closed.structuredContent.window, null);
  assert.throws(() => xwininfo(dialog.windowId));
  const waited = await ok('wait_for', { pid: demo.pid, until: 'windowClosed', window: { windowId: dialog.windowId }, timeout: 20 });
  assert.equal(waited.structuredContent.matched, true, textOf(waited));
  assert.ok(waited.structuredContent.elapsedMs < 5000, JSON.stringify(waited.structuredContent));
  // The window it names is the one that closed, under the same name as in every row.
  assert.equal(waited.structuredContent.window?.windowId, dialog.windowId, JSON.stringify(waited.structuredContent));
});

test('the front, the clipboard and steps, as the X server and another client see them', { skip }, async () => {
  const formRow = await windowOf(form.pid, 'MCP Form');
  const padRow = await windowOf(pad.pid, '', 30000);
  await toFront(pad.pid);
  await eventually(() => activeWindow() === padRow.windowId, 'FeatherPad in front');
  const front = await toFront(form.pid);
  await eventually(() => activeWindow() === formRow.windowId, 'the form in front');
  // The front application as list_apps names it is the owner of the X server's active window.
  assert.equal((await ok('list_apps', {})).structuredContent.frontmost.pid, form.pid);
  const back = await ok('restore_front', { pid: pad.pid, targetPid: form.pid });
  assert.equal(back.structuredContent.restored, true, textOf(back));
  await eventually(() => activeWindow() === padRow.windowId, 'FeatherPad in front again');
  assert.match(textOf(front), /restore_front/);

  await ok('clipboard_save', { name: 'desktop' });
  const text = 'Zoë 中文 😀\nline two';
  await ok('clipboard_write', { text });
  assert.equal(run('xclip', ['-selection', 'clipboard', '-o']), text);
  // Another client takes the clipboard (xclip serves it until the next owner takes it).
  const other = startApp(['xclip', '-selection', 'clipboard', '-i']);
  other.stdin?.end('from another client é');
  await eventually(async () => textOf(await ok('clipboard_read', {})) === 'from another client é', 'the other client\'s text');
  await ok('clipboard_restore', { name: 'desktop' });

  const name = (await rowsOf({ pid: form.pid })).find((r) => r.label === 'Name');
  const steps = await ok('do_steps', {
    steps: [
      { tool: 'set_value', arguments: { pid: form.pid, path: name.path, value: 'steps ran' } },
      { tool: 'select_text', arguments: { pid: form.pid, path: name.path, text: 'ran' } },
    ],
    screenshot: { windowId: formRow.windowId, format: 'png' },
  });
  assert.equal(steps.structuredContent.completed, 2);
  const picture = steps.content.find((c) => c.type === 'image');
  assert.ok(pngSize(Buffer.from(picture.data, 'base64')).width > 100);
  const field = readerRows(form.pid).find((r) => r.name === 'Name');
  assert.equal(field.text, 'steps ran');
  assert.deepEqual(field.selection, [6, 9]);
  await ok('scroll', { pid: pad.pid, x: padRow.x + padRow.w / 2, y: padRow.y + padRow.h / 2, dy: -2 });
});

test('launch_app starts an installed application and answers with its window, as the X server sees it', { skip }, async () => {
  const launched = await ok('launch_app', { app: 'gtk3-widget-factory', timeout: 30 });
  const { pid, window } = launched.structuredContent;
  try {
    assert.ok(pid > 0 && window, textOf(launched));
    assert.match(xprop(window.windowId, '_NET_WM_PID'), new RegExp(`= ${pid}$`, 'm'));
    assert.match(xwininfo(window.windowId), /Map State: IsViewable/);
    const apps = (await ok('list_apps', {})).structuredContent.apps;
    assert.ok(apps.some((a) => a.pid === pid), JSON.stringify(apps));
    const closed = await ok('window_manage', { windowId: window.windowId, action: 'close' });
    assert.equal(closed.structuredContent.window, null);
    // Off the screen when the answer comes; the window manager lets go of a closed window before
    // its application destroys it, so the X window itself is gone a moment later.
    const viewable = (info) => /Map State: IsViewable/.test(info);
    let info = '';
    try { info = xwininfo(window.windowId); } catch {}
    assert.ok(!viewable(info), info);
    const deadline = Date.now() + 10000;
    let gone = false;
    while (!gone && Date.now() < deadline) {
      try { xwininfo(window.windowId); } catch { gone = true; }
      if (!gone) await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.ok(gone, `window ${window.windowId} still exists 10 s after it was closed`);
  } finally {
    try { process.kill(pid, 'SIGKILL'); } catch {}
  }
});

test('nothing on standard error', { skip }, () => {
  assert.equal(stderrText, '');
});
