// The client side of bench/density.sh: for every desktop, from the moment its container was
// started, waits for readiness (/healthz), opens an MCP session with the official SDK's HTTP
// client, and times the first answered tool call (list_windows) and the first list that shows
// the desktop's GTK application and its own marker window. Then checks that each desktop
// lists its own marker and no other desktop's. Prints one JSON object per desktop on standard
// output; exits non-zero when a desktop failed.
//
//   node bench/density_client.mjs DEADLINE_S NAME,URL,SPAWN_MS,TOKEN_FILE...
// (SPAWN_MS: when the container was started, in ms since 1970; TOKEN_FILE: the desktop's token)

import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const sdk = (file) => import(pathToFileURL(path.join(repo, 'tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

const [deadlineText, ...desktopArgs] = process.argv.slice(2);
const deadline = Date.now() + Number(deadlineText) * 1000;
const desktops = desktopArgs.map((arg) => {
  const [name, url, spawned, tokenFile] = arg.split(',');
  return { name, url, spawned: Number(spawned), token: readFileSync(tokenFile, 'utf8').trim() };
});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// gtk3-demo's main window.
const isGtkDemo = (w) => w.title === 'Application Class' || /gtk3-demo/i.test(w.owner ?? '');

async function follow(d) {
  const out = { name: d.name };
  try {
    while (true) {
      if (Date.now() > deadline) throw new Error('not ready before the deadline');
      try {
        if ((await fetch(new URL('/healthz', d.url))).ok) break;
      } catch { /* not listening yet */ }
      await sleep(50);
    }
    out.readyMs = Date.now() - d.spawned;
    const client = new Client({ name: 'density', version: '1' });
    await client.connect(new StreamableHTTPClientTransport(new URL(d.url),
      { requestInit: { headers: { Authorization: `Bearer ${d.token}` } } }));
    try {
      let titles = [];
      while (true) {
        const result = await client.callTool({ name: 'list_windows', arguments: {} });
        if (out.firstAnswerMs === undefined) out.firstAnswerMs = Date.now() - d.spawned;
        if (result.isError) throw new Error(`list_windows: ${result.content[0]?.text}`);
        const shown = (result.structuredContent?.windows ?? []).filter((w) => w.onScreen);
        titles = shown.map((w) => w.title);
        if (shown.some(isGtkDemo) && titles.some((t) => t.startsWith('density-'))) break;
        if (Date.now() > deadline) throw new Error(`windows on screen at the deadline: ${JSON.stringify(titles)}`);
        await sleep(100);
      }
      out.appsShownMs = Date.now() - d.spawned;
      out.markers = titles.filter((t) => t.startsWith('density-'));
      out.ownOnly = out.markers.length === 1 && out.markers[0] === d.name;
      if (!out.ownOnly) throw new Error(`lists other desktops' windows: ${JSON.stringify(out.markers)}`);
    } finally {
      await client.close();
    }
  } catch (error) {
    out.error = String(error.message ?? error);
  }
  return out;
}

const results = await Promise.all(desktops.map(follow));
for (const r of results) console.log(JSON.stringify(r));
process.exit(results.some((r) => r.error) ? 1 : 0);
