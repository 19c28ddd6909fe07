// `deskhand mcp` driven by the official MCP client over stdio, as a host runs it: the session,
// every tool against the built-in desktop, pictures decoded, a wait cancelled, bad arguments.
// The control socket changes the simulated world while the server runs.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { control, eventually } from './support.mjs';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  LoggingMessageNotificationSchema,
  ResourceUpdatedNotificationSchema,
  ResourceListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';

const binary = process.env.DESKHAND_BINARY;
if (!binary) throw new Error('DESKHAND_BINARY names the deskhand program to test');

// ---- helpers ----

function textOf(result) {
  return result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
}

// Width and height from a PNG's IHDR chunk.
function pngSize(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'PNG signature');
  assert.equal(bytes.toString('latin1', 12, 16), 'IHDR');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// Width and height from a JPEG's start-of-frame segment.
function jpegSize(bytes) {
  assert.deepEqual([...bytes.subarray(0, 3)], [0xff, 0xd8, 0xff], 'JPEG signature');
  let at = 2;
  while (at + 9 < bytes.length) {
    assert.equal(bytes[at], 0xff, 'JPEG segment marker');
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    }
    at += 2 + length;
  }
  throw new Error('no JPEG frame header');
}

// ---- one server for the session tests ----

let dir;
let socketPath;
let transport;
let client;
let stderrText = '';
const clientErrors = [];
const logMessages = [];
const updatedUris = [];
let listChanges = 0;

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'deskhand-mcp-'));
  socketPath = path.join(dir, 'control.sock');
  transport = new StdioClientTransport({ command: binary, args: ['mcp', '--control', socketPath], stderr: 'pipe' });
  transport.stderr.on('data', (chunk) => (stderrText += chunk));
  client = new Client({ name: 'deskhand-tests', version: '1.0.0' }, { capabilities: {} });
  client.onerror = (error) => clientErrors.push(error);
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => logMessages.push(n.params));
  client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => updatedUris.push(n.params.uri));
  client.setNotificationHandler(ResourceListChangedNotificationSchema, () => listChanges++);
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  rmSync(dir, { recursive: true, force: true });
});

const call = (name, args) => client.callTool({ name, arguments: args });

test('the session is negotiated and the tools are listed with schemas', async () => {
  assert.equal(client.getServerVersion().name, 'deskhand');
  const capabilities = client.getServerCapabilities();
  assert.ok(capabilities.tools);
  assert.ok(capabilities.logging);
  assert.equal(capabilities.resources.subscribe, true);
  assert.match(client.getInstructions(), /expectedWindow/);
  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), [
    'bring_to_front', 'click', 'clipboard_read', 'clipboard_restore', 'clipboard_save', 'clipboard_write', 'do_steps',
    'find_elements', 'launch_app', 'list_apps', 'list_windows', 'press_keys', 'read_tree', 'restore_front', 'screenshot', 'scroll',
    'select_text', 'set_value', 'type_text', 'wait_for', 'watch_app', 'window_manage',
  ]);
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    assert.ok(tool.description.length > 20, tool.name);
    assert.equal(typeof tool.annotations.readOnlyHint, 'boolean', tool.name);
    // The client checks every structured result against it from here on.
    assert.equal(tool.outputSchema.type, 'object', tool.name);
  }
});

test('looking: apps, windows, the tree and element queries', async () => {
  const apps = await call('list_apps', {});
  assert.match(textOf(apps), /pid 202 {2}Text Editor {2}\(com\.example\.TextEditor\) {2}frontmost/);
  assert.ok(apps.structuredContent.apps.some((a) => a.pid === 101));

  const windows = await call('list_windows', { app: 'Text Editor' });
  assert.match(textOf(windows), /window 301 {2}pid 202 {2}"Quarterly Report.txt"/);
  const all = await call('list_windows', {});
  assert.ok(all.structuredContent.windows.some((w) => w.windowId === 201));
  // One name for an app's bundle id, in the rows and for the frontmost.
  assert.equal(apps.structuredContent.apps.find((a) => a.pid === 202).bundleId, apps.structuredContent.frontmost.bundleId);

  const tree = await call('read_tree', { app: 'Secure Login', maxElements: 50 });
  const text = textOf(tree);
  assert.match(text, /^w0\.5 AXButton "Sign In" @800,570 100x28 \[AXPress\]$/m);
  assert.match(text, /^w0\.2 AXTextField\/AXSecureTextField "Password" value=\[protected\]/m);
  assert.doesNotMatch(text, /horse/);

  const buttons = await call('find_elements', { app: 'Secure Login', role: 'button' });
  assert.deepEqual(buttons.structuredContent.elements.map((e) => e.path), ['w0.5', 'w0.6']);
  const secret = await call('find_elements', { app: 'Secure Login', value: 'horse' });
  assert.deepEqual(secret.structuredContent.elements, []);
  const menu = await call('find_elements', { pid: 202, title: 'copy' });
  assert.deepEqual(menu.structuredContent.elements.map((e) => e.path), ['p302.2']);

  // A window is named the same way in every tool: its number and/or a part of its title.
  const byId = await call('read_tree', { app: 'Text Editor', window: { windowId: 301 } });
  const byTitle = await call('read_tree', { app: 'Text Editor', window: { title: 'quarterly' } });
  assert.equal(byId.isError, undefined, textOf(byId));
  assert.deepEqual(byTitle.structuredContent.elements, byId.structuredContent.elements);
  assert.ok(byId.structuredContent.elements.some((e) => e.path.startsWith('w0')));
  const inWindow = await call('find_elements', { pid: 303, role: 'button', window: { title: 'sign' } });
  assert.deepEqual(inWindow.structuredContent.elements.map((e) => e.path), ['w0.5', 'w0.6']);
  const none = await call('read_tree', { app: 'Text Editor', window: { title: 'nowhere' } });
  assert.equal(none.isError, true);
  assert.match(textOf(none), /No window of the application fits "window"; its windows: 301 "Quarterly Report.txt"/);
});

test('screenshots come back as images of the size they say', async () => {
  const jpeg = await call('screenshot', { windowId: 301, maxWidth: 800 });
  const image = jpeg.content.find((c) => c.type === 'image');
  assert.equal(image.mimeType, 'image/jpeg');
  const jpegBytes = Buffer.from(image.data, 'base64');
  assert.deepEqual(jpegSize(jpegBytes), { width: 800, height: 560 });
  assert.deepEqual(jpeg.structuredContent, { windowId: 301, width: 800, height: 560, mediaType: 'image/jpeg' });

  const png = await call('screenshot', { app: 'Finder', format: 'png' });
  const pngImage = png.content.find((c) => c.type === 'image');
  assert.equal(pngImage.mimeType, 'image/png');
  assert.deepEqual(pngSize(Buffer.from(pngImage.data, 'base64')), { width: 900, height: 560 });

  const gone = await call('screenshot', { windowId: 999 });
  assert.equal(gone.isError, true);
  assert.match(textOf(gone), /Window 999 is not on screen or no longer exists\. list_windows/);
});

test('a region or an element is pictured at the window\'s own resolution', async () => {
  const region = await call('screenshot', { windowId: 301, region: { x: 10, y: 20, w: 100, h: 50 } });
  assert.equal(region.isError, undefined, textOf(region));
  assert.equal(region.content[0].mimeType, 'image/png');
  assert.deepEqual(pngSize(Buffer.from(region.content[0].data, 'base64')), { width: 200, height: 100 });

  const element = await call('screenshot', { app: 'Secure Login', path: 'w0.5' });
  assert.equal(element.isError, undefined, textOf(element));
  assert.deepEqual(element.structuredContent.region, { x: 280, y: 270, w: 100, h: 28 });
  assert.deepEqual(pngSize(Buffer.from(element.content[0].data, 'base64')), { width: 200, height: 56 });

  const outside = await call('screenshot', { windowId: 301, region: { x: 5000, y: 0, w: 10, h: 10 } });
  assert.equal(outside.isError, true);
  assert.match(textOf(outside), /Region is outside window 301/);
});

test('acting: click, type, keys, scroll, values and selections reach the app', async () => {
  await control(socketPath, { op: 'log', clear: true });
  const press = await call('click', { app: 'Secure Login', path: 'w0.5' });
  assert.match(textOf(press), /Performed AXPress on w0\.5/);
  assert.equal(press.structuredContent.clickedBy, 'action');
  // An element without a press action is clicked in its middle, and the answer says so.
  const field = await call('click', { app: 'Secure Login', path: 'w0.1' });
  assert.match(textOf(field), /has no press action: clicked its middle\. Clicked at \d+,\d+ in pid 303/);
  assert.equal(field.structuredContent.clickedBy, 'pointer');

  const right = await call('click', { pid: 303, path: 'w0.6', button: 'right' });
  assert.match(textOf(right), /Clicked at 740,584 in pid 303/);

  const atPoint = await call('click', {
    pid: 303, x: 850, y: 584, windowId: 401,
    expectedWindow: { windowId: 401, pid: 303, x: 520, y: 300, w: 420, h: 320 },
  });
  assert.equal(atPoint.structuredContent.windowAddressed, true);
  const stale = await call('click', {
    pid: 303, x: 850, y: 584, expectedWindow: { windowId: 401, pid: 303, x: 521, y: 300, w: 420, h: 320 },
  });
  assert.equal(stale.isError, true);
  assert.match(textOf(stale), /stale-window/);
  assert.equal(stale.structuredContent.status, 'stale-window');

  // A list_windows row goes back as expectedWindow just as it came.
  const row = (await call('list_windows', { pid: 303 })).structuredContent.windows.find((w) => w.windowId === 401);
  const guarded = await call('click', { pid: 303, x: 850, y: 584, expectedWindow: row });
  assert.equal(guarded.isError, undefined, textOf(guarded));

  // Into the front application any text goes at once, as the desktop's text input.
  const typedInFront = await call('type_text', { app: 'Text Editor', text: 'Né 中😀\r\nok' });
  assert.match(textOf(typedInFront), /Typed 8 characters into the front application \(pid 202\)/);
  assert.equal(typedInFront.structuredContent.via, 'front');
  // In the background: key presses of the US layout to the process.
  const typed = await call('type_text', { app: 'Secure Login', text: 'Hi!' });
  assert.match(textOf(typed), /Typed 3 keys into the application in the background/);
  // "primary" is the desktop's shortcut key: Command on the simulated desktop.
  const keys = await call('press_keys', { app: 'Text Editor', keys: ['primary+a', 'Delete'] });
  assert.match(textOf(keys), /Pressed 2 key combinations/);
  const scrolled = await call('scroll', { pid: 202, x: 500, y: 400, dy: -3 });
  assert.match(textOf(scrolled), /Scrolled at 500,400/);

  const log = (await control(socketPath, { op: 'log', clear: true })).entries;
  assert.ok(log.some((e) => e.kind === 'action' && e.element === 'login.signIn' && e.action === 'AXPress'));
  const typedText = log.filter((e) => e.kind === 'post' && e.to === 'hid' && e.type === 10)
    .map((e) => e.unicode ?? (e.keyCode === 36 ? '\n' : '?')).join('');
  assert.equal(typedText, 'Né 中😀\nok');
  const backgroundKeys = log.filter((e) => e.kind === 'post' && e.to === 303 && e.type === 10);
  assert.deepEqual(backgroundKeys.map((e) => [e.keyCode, e.flags]), [[4, 0x20000], [34, 0], [18, 0x20000]]);
  const keyDowns = log.filter((e) => e.kind === 'post' && e.to === 202 && e.type === 10);
  assert.deepEqual(keyDowns.map((e) => [e.keyCode, e.flags]), [[0, 0x100000], [51, 0]]);
  assert.ok(log.some((e) => e.kind === 'post' && e.to === 202 && e.wheel1 === -3));
  assert.ok(log.some((e) => e.kind === 'post' && e.to === 303 && e.type === 3));

  const set = await call('set_value', { app: 'Secure Login', path: 'w0.1', value: 'sam@example.com' });
  assert.match(textOf(set), /Done/);
  const found = await call('find_elements', { pid: 303, value: 'SAM@' });
  assert.deepEqual(found.structuredContent.elements.map((e) => e.path), ['w0.1']);

  const selected = await call('select_text', { pid: 202, path: 'w0.3.0', text: 'Revenue' });
  assert.match(textOf(selected), /Done/);
  // Whatever was not done is a tool error that says what to do next.
  const notDone = [
    ['select_text', { pid: 202, path: 'w0.3.0', text: 'Nowhere' }, /not found.*give text that occurs/],
    ['set_value', { app: 'Secure Login', path: 'w0.99', value: 'x' }, /No element at path "w0\.99"/],
    ['click', { app: 'Secure Login', path: 'w0.99' }, /No element at path "w0\.99".*read_tree/],
    ['click', { app: 'Secure Login', path: 'w0.5', action: 'AXNoSuchAction' }, /.+/],
    ['set_value', {
      app: 'Secure Login', path: 'w0.1', value: 'x',
      expectedWindow: { windowId: 401, pid: 303, x: 521, y: 300, w: 420, h: 320 },
    }, /stale-window/],
  ];
  for (const [tool, args, text] of notDone) {
    const result = await call(tool, args);
    assert.equal(result.isError, true, `${tool} ${JSON.stringify(args)}: ${textOf(result)}`);
    assert.match(textOf(result), text);
  }
});

test('the front and the clipboard are borrowed and given back', async () => {
  const front = await call('bring_to_front', { pid: 101 });
  assert.match(textOf(front), /restore_front \{"pid": 202, "targetPid": 101\}/);
  const back = await call('restore_front', { pid: 202, targetPid: 101 });
  assert.equal(back.structuredContent.restored, true);

  const saved = await call('clipboard_save', {});
  assert.equal(saved.structuredContent.items, 2);
  // The agent uses the clipboard meanwhile.
  const boards = (await control(socketPath, { op: 'dump' })).world.pasteboards;
  boards.general = [[{ type: 'public.utf8-plain-text', text: 'scratch' }]];
  await control(socketPath, { op: 'setWorld', pasteboards: boards });
  const restored = await call('clipboard_restore', {});
  assert.equal(restored.structuredContent.items, 2);
  const general = (await control(socketPath, { op: 'dump' })).world.pasteboards.general;
  assert.equal(general[0][0].text, 'Revenue grew 12% over the last quarter');
});

test('the clipboard is read and written; what is written is what the desktop holds', async () => {
  const saved = await call('clipboard_save', { name: 'mcp.rw' });
  const read = await call('clipboard_read', {});
  assert.equal(textOf(read), 'Revenue grew 12% over the last quarter');
  assert.deepEqual(read.structuredContent.items.map((i) => [i.types, i.hasImage ?? false]),
    [[['public.utf8-plain-text'], false], [['public.png', 'public.file-url'], true]]);
  assert.deepEqual(pngSize(Buffer.from(read.content.find((c) => c.type === 'image').data, 'base64')),
    { width: 1, height: 1 });

  const text = 'Zoë 中文 😀\nline two';
  const wrote = await call('clipboard_write', { text });
  assert.equal(wrote.isError, undefined, textOf(wrote));
  let general = (await control(socketPath, { op: 'dump' })).world.pasteboards.general;
  assert.deepEqual(general, [[{ type: 'public.utf8-plain-text', text }]]);
  assert.equal(textOf(await call('clipboard_read', {})), text);

  const png = read.content.find((c) => c.type === 'image').data;
  const both = await call('clipboard_write', { text: 'caption', imageBase64: png });
  assert.deepEqual(both.structuredContent.types, ['public.utf8-plain-text', 'public.png']);
  general = (await control(socketPath, { op: 'dump' })).world.pasteboards.general;
  assert.deepEqual(general[0].map((r) => r.type), ['public.utf8-plain-text', 'public.png']);
  assert.equal(general[0][1].base64, png);

  // Contents that are not what they say are refused, and the clipboard stays as it was.
  for (const args of [{ imageBase64: 'not base64!' }, { imageBase64: Buffer.from('GIF89a').toString('base64') }, {}]) {
    const refused = await call('clipboard_write', args);
    assert.equal(refused.isError, true, JSON.stringify(args));
  }
  assert.deepEqual((await control(socketPath, { op: 'dump' })).world.pasteboards.general, general);
  assert.equal(saved.structuredContent.items, 2);
  await call('clipboard_restore', { name: 'mcp.rw' });
});

test('steps run in order, stop at the first failure, and end with one picture', async () => {
  await control(socketPath, { op: 'log', clear: true });
  const done = await call('do_steps', {
    steps: [
      { tool: 'set_value', arguments: { app: 'Secure Login', path: 'w0.1', value: 'first@example.com' } },
      { tool: 'click', arguments: { app: 'Secure Login', path: 'w0.5' } },
    ],
    screenshot: { pid: 303 },
  });
  assert.equal(done.isError, undefined, textOf(done));
  assert.equal(done.structuredContent.completed, 2);
  assert.deepEqual(done.structuredContent.steps.map((s) => [s.tool, s.isError]), [['set_value', false], ['click', false]]);
  assert.equal(done.structuredContent.screenshotWindowId, 401);
  assert.equal(done.content.filter((c) => c.type === 'image').length, 1);
  let log = (await control(socketPath, { op: 'log', clear: true })).entries;
  assert.ok(log.some((e) => e.kind === 'action' && e.element === 'login.signIn' && e.action === 'AXPress'));

  // The second step fails: the third never runs; the picture is of the front app by default.
  const failed = await call('do_steps', {
    steps: [
      { tool: 'set_value', arguments: { app: 'Secure Login', path: 'w0.1', value: 'second@example.com' } },
      { tool: 'click', arguments: { app: 'Secure Login', path: 'w0.99' } },
      { tool: 'click', arguments: { app: 'Secure Login', path: 'w0.5' } },
    ],
  });
  assert.equal(failed.isError, true);
  assert.equal(failed.structuredContent.failedIndex, 1);
  assert.equal(failed.structuredContent.steps.length, 2);
  assert.match(textOf(failed), /Step 2 of 3 \(click\) failed; the steps after it did not run\.[\s\S]*No element at path "w0\.99"/);
  assert.equal(failed.content.filter((c) => c.type === 'image').length, 1);
  log = (await control(socketPath, { op: 'log', clear: true })).entries;
  assert.ok(!log.some((e) => e.kind === 'action' && e.action === 'AXPress'), 'the step after the failure ran');

  // Every step is checked before the first runs.
  for (const [steps, text] of [
    [[{ tool: 'set_value', arguments: { pid: 303, path: 'w0.1', value: 'x' } }, { tool: 'click', arguments: { pid: 'x' } }],
      /Step 2 \(click\): invalid arguments: .*pid.*; nothing ran/],
    [[{ tool: 'set_value', arguments: { pid: 303, path: 'w0.1', value: 'x' } }, { tool: 'teleport' }],
      /Step 2 \(teleport\): there is no such tool/],
    [[{ tool: 'do_steps', arguments: { steps: [] } }], /Step 1 \(do_steps\): there is no such tool/],
  ]) {
    const refused = await call('do_steps', { steps, screenshot: false });
    assert.equal(refused.isError, true);
    assert.match(textOf(refused), text);
  }
  log = (await control(socketPath, { op: 'log', clear: true })).entries;
  assert.ok(!log.some((e) => e.kind === 'set'), JSON.stringify(log));
});

test('launch_app answers with the window the start brought, or says what it did not do', async () => {
  const missing = await call('launch_app', { app: 'No Such App' });
  assert.equal(missing.isError, true);
  assert.match(textOf(missing), /No installed application named No Such App/);

  // A single-instance application that runs already and shows nothing new: its open window.
  const open = await call('launch_app', { app: 'secure login', timeout: 0.2 });
  assert.equal(open.isError, undefined, textOf(open));
  assert.equal(open.structuredContent.alreadyOpen, true);
  assert.equal(open.structuredContent.window.windowId, 401);

  // A window that appears while it waits is the answer.
  await control(socketPath, { op: 'log', clear: true });
  const launching = call('launch_app', { app: 'com.example.SecureLogin', timeout: 20 });
  await eventually(async () => (await control(socketPath, { op: 'log' })).entries
    .some((e) => e.kind === 'launch' && e.pid === 303), 'the launch');
  await control(socketPath, {
    op: 'openWindow', pid: 303,
    window: { id: 601, pid: 303, layer: 0, onScreen: true, title: 'Welcome', bounds: { x: 60, y: 60, w: 300, h: 200 } },
    element: { id: 'login.welcome', role: 'AXWindow', title: 'Welcome', position: [60, 60], size: [300, 200] },
  });
  const launched = await launching;
  assert.equal(launched.isError, undefined, textOf(launched));
  assert.deepEqual(launched.structuredContent.window,
    { windowId: 601, pid: 303, title: 'Welcome', x: 60, y: 60, w: 300, h: 200 });
  assert.match(textOf(launched), /Started Secure Login \(pid 303\); its window is windowId 601 "Welcome"/);
  await control(socketPath, { op: 'closeWindow', window: 601 });
});

test('the person stops the agent with a chord at the desktop, and lets it go on with the same chord', async () => {
  const chord = { op: 'userInput', type: 10, keyCode: 53, flags: 0x40000 | 0x80000 };  // ctrl+alt+Escape
  // The agent cannot press the chord itself.
  const own = await call('press_keys', { pid: 202, keys: ['ctrl+alt+Escape'] });
  assert.equal(own.isError, true);
  assert.match(textOf(own), /stop switch/);

  const before = logMessages.length;
  // Escape with other modifiers, or alone, is the person's typing, not the chord.
  await control(socketPath, { ...chord, flags: 0x80000 });
  await control(socketPath, { ...chord, flags: 0x40000 | 0x80000 | 0x20000 });
  await control(socketPath, chord);
  const stopped = await eventually(() => logMessages.slice(before).find((m) => m.logger === 'stop'), 'the stop message');
  assert.equal(stopped.data.stopped, true);
  assert.equal(stopped.level, 'warning');
  assert.equal(logMessages.slice(before).filter((m) => m.logger === 'stop').length, 1);

  await control(socketPath, { op: 'log', clear: true });
  for (const [tool, args] of [
    ['click', { app: 'Secure Login', path: 'w0.5' }],
    ['type_text', { pid: 303, text: 'x' }],
    ['set_value', { app: 'Secure Login', path: 'w0.1', value: 'x' }],
    ['clipboard_write', { text: 'x' }],
    ['do_steps', { steps: [{ tool: 'list_apps' }] }],
  ]) {
    const refused = await call(tool, args);
    assert.equal(refused.isError, true, tool);
    assert.match(textOf(refused), /Stopped by the person at the desktop: they pressed ctrl\+alt\+Escape/, tool);
  }
  const log = (await control(socketPath, { op: 'log', clear: true })).entries;
  assert.ok(!log.some((e) => e.kind === 'action' || e.kind === 'set' || (e.kind === 'post' && e.type !== 11)),
    JSON.stringify(log));
  // Looking goes on.
  assert.equal((await call('list_windows', { pid: 303 })).isError, undefined);

  await control(socketPath, chord);
  await eventually(() => logMessages.slice(before).filter((m) => m.logger === 'stop').length === 2, 'the go-on message');
  assert.equal(logMessages.slice(before).filter((m) => m.logger === 'stop')[1].data.stopped, false);
  const again = await call('click', { app: 'Secure Login', path: 'w0.5' });
  assert.equal(again.isError, undefined, textOf(again));
});

test('window_manage changes a window and answers with what the window list shows', async () => {
  await control(socketPath, {
    op: 'openWindow', pid: 101,
    window: { id: 220, pid: 101, layer: 0, onScreen: true, title: 'Scratch', bounds: { x: 100, y: 100, w: 300, h: 200 } },
    element: { id: 'finder.scratch', role: 'AXWindow', title: 'Scratch', position: [100, 100], size: [300, 200] },
  });
  const bounds = async () => (await control(socketPath, { op: 'dump' })).world.windows.find((w) => w.id === 220);
  const steps = [
    [{ action: 'move', x: 150, y: 160 }, { x: 150, y: 160, w: 300, h: 200 }, true],
    [{ action: 'resize', w: 500, h: 400 }, { x: 150, y: 160, w: 500, h: 400 }, true],
    [{ action: 'maximize' }, { x: 0, y: 25, w: 1440, h: 875 }, true],
    [{ action: 'restore' }, { x: 150, y: 160, w: 500, h: 400 }, true],
    [{ action: 'minimize' }, { x: 150, y: 160, w: 500, h: 400 }, false],
    [{ action: 'restore' }, { x: 150, y: 160, w: 500, h: 400 }, true],
  ];
  for (const [args, frame, onScreen] of steps) {
    const done = await call('window_manage', { windowId: 220, ...args });
    assert.equal(done.isError, undefined, `${args.action}: ${textOf(done)}`);
    const { windowId, x, y, w, h } = done.structuredContent.window;
    assert.deepEqual({ x, y, w, h }, frame, args.action);
    assert.equal(windowId, 220);
    const record = await bounds();
    assert.deepEqual(record.bounds, frame, args.action);
    assert.equal(record.onScreen, onScreen, args.action);
  }
  // Guarded like every action: a window that moved since it was seen is left alone.
  const stale = await call('window_manage', {
    windowId: 220, action: 'close', expectedWindow: { windowId: 220, pid: 101, x: 0, y: 0, w: 500, h: 400 },
  });
  assert.equal(stale.isError, true);
  assert.match(textOf(stale), /stale-window/);
  assert.ok(await bounds());
  const bad = await call('window_manage', { windowId: 220, action: 'move', x: 5 });
  assert.equal(bad.isError, true);
  const gone = await call('window_manage', { windowId: 99999, action: 'minimize' });
  assert.match(textOf(gone), /No window 99999/);

  const closed = await call('window_manage', { windowId: 220, action: 'close' });
  assert.equal(closed.isError, undefined, textOf(closed));
  assert.equal(closed.structuredContent.window, null);
  assert.equal(await bounds(), undefined);
});

test('waiting: the world changes during the wait, progress is reported, a time-out says so', async () => {
  const progress = [];
  const waiting = call('wait_for', { app: 'Finder', until: 'windowOpen', window: { title: 'export' }, timeout: 10 });
  await control(socketPath, {
    op: 'openWindow', pid: 101,
    window: { id: 210, pid: 101, layer: 0, onScreen: true, title: 'Export', bounds: { x: 100, y: 100, w: 400, h: 300 } },
    element: { id: 'finder.export', role: 'AXWindow', title: 'Export', position: [100, 100], size: [400, 300] },
  });
  const opened = await waiting;
  assert.equal(opened.structuredContent.matched, true);
  assert.equal(opened.structuredContent.window.windowId, 210);

  const timedOut = await client.callTool(
    { name: 'wait_for', arguments: { app: 'Finder', until: 'found', query: { title: 'Never there' }, timeout: 1.2 } },
    undefined, { onprogress: (p) => progress.push(p) });
  assert.equal(timedOut.structuredContent.timedOut, true);
  assert.ok(timedOut.structuredContent.elapsedMs >= 1100, JSON.stringify(timedOut.structuredContent));
  assert.match(textOf(timedOut), /Timed out after/);
  assert.ok(progress.length >= 1, 'progress notifications');
  assert.equal(progress[0].total, 1.2);
});

test('waiting on pixels: a window that changes, and one that has settled', async () => {
  const settled = await call('wait_for', { until: 'pixelsSettled', windowId: 401, quiet: 0.3, timeout: 10 });
  assert.equal(settled.structuredContent.matched, true, textOf(settled));
  assert.ok(settled.structuredContent.elapsedMs >= 250, JSON.stringify(settled.structuredContent));

  // The window changes once the wait has looked at it (its first progress comes after that).
  let changedWorld;
  const changed = await client.callTool(
    { name: 'wait_for', arguments: { until: 'pixelsChanged', windowId: 401, timeout: 20 } }, undefined,
    { onprogress: () => { changedWorld ??= control(socketPath, { op: 'resizeWindow', window: 401, w: 430, h: 320 }); } });
  await changedWorld;
  assert.equal(changed.structuredContent.matched, true, textOf(changed));
  assert.match(textOf(changed), /window 401 changed/);
  await control(socketPath, { op: 'resizeWindow', window: 401, w: 420, h: 320 });

  const unchanged = await call('wait_for', { until: 'pixelsChanged', windowId: 201, region: { x: 0, y: 0, w: 50, h: 50 }, timeout: 0.6 });
  assert.equal(unchanged.structuredContent.timedOut, true, textOf(unchanged));
  const misplaced = await call('wait_for', { until: 'found', query: { title: 'x' }, pid: 101, windowId: 201 });
  assert.equal(misplaced.isError, true);
  assert.match(textOf(misplaced), /"windowId" belongs to pixelsChanged and pixelsSettled/);
});

test('a cancelled wait stops, and the session goes on', async () => {
  const controller = new AbortController();
  const started = Date.now();
  const waiting = client.callTool(
    { name: 'wait_for', arguments: { app: 'Finder', until: 'gone', query: { role: 'AXWindow' }, timeout: 30 } },
    undefined, { signal: controller.signal });
  setTimeout(() => controller.abort('no longer needed'), 300);
  await assert.rejects(waiting);
  assert.ok(Date.now() - started < 5000);
  await client.ping();
  const apps = await call('list_apps', {});
  assert.ok(apps.structuredContent.apps.length > 0);
});

test('watching: window events arrive as log messages and resource updates', async () => {
  const watched = await call('watch_app', { app: 'Finder' });
  assert.match(textOf(watched), /deskhand:\/\/apps\/101\/windows/);
  await eventually(() => listChanges > 0, 'the resource list to change');
  const { resources } = await client.listResources();
  assert.ok(resources.some((r) => r.uri === 'deskhand://apps/101/windows'));
  await client.subscribeResource({ uri: 'deskhand://apps/101/windows' });

  await control(socketPath, { op: 'moveWindow', window: 201, x: 90, y: 95 });
  const moved = await eventually(
    () => logMessages.find((m) => m.logger === 'windows' && m.data.notification === 'AXMoved' && m.data.pid === 101),
    'an AXMoved log message');
  assert.equal(moved.level, 'info');
  assert.equal(moved.data.event, 'windowLifecycle');
  await eventually(() => updatedUris.includes('deskhand://apps/101/windows'), 'a resource update');
  const read = await client.readResource({ uri: 'deskhand://apps/101/windows' });
  const state = JSON.parse(read.contents[0].text);
  assert.equal(state.pid, 101);
  // Each window also carries the number the tools name it by.
  assert.ok(state.windows.some((w) => w.x === 90 && w.y === 95 && w.windowId === 201), read.contents[0].text);
  await assert.rejects(client.subscribeResource({ uri: 'deskhand://apps/99999/windows' }), /Resource not found/);

  await client.setLoggingLevel('warning');
  const before = logMessages.length;
  await control(socketPath, { op: 'moveWindow', window: 201, x: 91, y: 95 });
  await eventually(() => updatedUris.length >= 2, 'a second resource update');
  assert.equal(logMessages.length, before, 'info messages are not sent at level warning');
  await client.setLoggingLevel('info');
});

test('bad arguments are tool errors that say what is wrong; service errors are carried over', async () => {
  const cases = [
    ['read_tree', { app: 5 }, /"app" must be a string, not an integer/],
    ['set_value', { app: 'Secure Login', path: 'w0.1' }, /"value" is required/],
    ['click', { app: 'Secure Login' }, /Give either "path".*or both "x" and "y"/],
    ['click', { x: 1, y: 2 }, /needs the "pid"/],
    ['screenshot', { windowId: 301, format: 'gif' }, /"format" must be one of "jpeg", "png"/],
    ['press_keys', { pid: 202, keys: ['cmd+nope'] }, /Unknown keys: "cmd\+nope"/],
    ['type_text', { pid: 303, text: 'café' }, /no key on the US keyboard layout: "é".*bring_to_front/],
    ['wait_for', { app: 'Finder', until: 'soon' }, /"until" must be one of/],
    ['find_elements', { app: 'Finder', shape: 'round' }, /unknown argument "shape"/],
    ['find_elements', { app: 'Finder', title: '' }, /"title" must not be empty/],
    ['wait_for', { app: 'Finder', until: 'windowOpen', query: { title: 'x' } }, /"query" belongs to found and gone/],
    ['wait_for', { app: 'Finder', until: 'found', query: { title: 'x' }, window: { title: 'x' } }, /"window" belongs to windowOpen/],
    ['scroll', { pid: 202, x: 1, y: 2 }, /a scroll of 0 lines does nothing/],
    ['click', { pid: 303, path: 'w0.5', expectedWindow: { windowId: 401 } }, /"expectedWindow.pid" is required/],
    ['read_tree', { app: 'Nowhere' }, /No matching running app/],
    ['read_tree', { app: 'Text Editr' }, /No matching running app\. Running applications that come closest: Text Editor \(pid 202\)/],
    ['type_text', { app: 'text edit', text: 'x' }, /come closest: Text Editor \(pid 202\)/],
    ['find_elements', { app: 'Finder' }, /Invalid element query: give at least one of/],
    ['wait_for', { app: 'Finder', until: 'found' }, /Invalid wait condition: "found" needs a "query" object/],
    ['bring_to_front', { pid: 9999 }, /Target process is not running/],
  ];
  for (const [name, args, message] of cases) {
    const result = await call(name, args);
    assert.equal(result.isError, true, `${name} ${JSON.stringify(args)}`);
    assert.match(textOf(result), message, `${name} ${JSON.stringify(args)}`);
  }
  await assert.rejects(call('no_such_tool', {}), /Unknown tool: no_such_tool/);
});

test('nothing but protocol messages on standard output, nothing on standard error', () => {
  assert.deepEqual(clientErrors.map(String), []);
  assert.equal(stderrText, '');
});

// ---- raw JSON-RPC, without the client library ----

// Starts `deskhand mcp` and speaks raw lines to it.
function rawServer() {
  const child = spawn(binary, ['mcp'], { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = readline.createInterface({ input: child.stdout });
  const received = [];
  const waiters = [];
  lines.on('line', (line) => {
    received.push(line);
    while (waiters.length) waiters.shift()();
  });
  const next = async () => {
    await eventually(() => received.length > 0, 'a line from the server');
    return JSON.parse(received.shift());
  };
  const send = (message) => child.stdin.write(typeof message === 'string' ? message + '\n' : JSON.stringify(message) + '\n');
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { child, next, send, exited };
}

test('protocol revisions are negotiated; malformed messages get JSON-RPC errors', async () => {
  const server = rawServer();
  server.send({ jsonrpc: '2.0', id: 1, method: 'tools/list' });
  assert.equal((await server.next()).error.code, -32600);
  server.send({ jsonrpc: '2.0', id: 2, method: 'initialize', params: { protocolVersion: '2024-01-01', capabilities: {}, clientInfo: { name: 't', version: '1' } } });
  assert.equal((await server.next()).result.protocolVersion, '2025-11-25');
  // The revision is settled once: a second initialize is refused and changes nothing.
  server.send({ jsonrpc: '2.0', id: 3, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } } });
  const again = await server.next();
  assert.equal(again.id, 3);
  assert.equal(again.error.code, -32600);
  assert.match(again.error.message, /already initialized/);
  server.send({ jsonrpc: '2.0', method: 'notifications/initialized' });

  server.send('{"jsonrpc": "2.0", "id": 4, "method": ');
  assert.deepEqual(await server.next(), { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
  server.send([{ jsonrpc: '2.0', id: 5, method: 'ping' }]);
  assert.equal((await server.next()).error.code, -32600);
  server.send({ jsonrpc: '1.0', id: 6, method: 'ping' });
  assert.deepEqual((await server.next()).id, 6);
  server.send({ jsonrpc: '2.0', id: 7, method: 'prompts/list' });
  assert.equal((await server.next()).error.code, -32601);
  server.send({ jsonrpc: '2.0', id: 'eight', method: 'logging/setLevel', params: { level: 'loud' } });
  const badLevel = await server.next();
  assert.equal(badLevel.id, 'eight');
  assert.equal(badLevel.error.code, -32602);
  server.send({ jsonrpc: '2.0', id: 9, method: 'ping' });
  assert.deepEqual(await server.next(), { jsonrpc: '2.0', id: 9, result: {} });

  // A wait still running when input ends answers at once, and the server exits with status 0.
  server.send({ jsonrpc: '2.0', id: 10, method: 'tools/call', params: { name: 'wait_for', arguments: { app: 'Finder', until: 'focusChanged', timeout: 60 } } });
  server.child.stdin.end();
  const started = Date.now();
  const answer = await server.next();
  assert.equal(answer.id, 10);
  assert.equal(answer.result.structuredContent.cancelled, true);
  assert.equal(await server.exited, 0);
  assert.ok(Date.now() - started < 5000);
});
