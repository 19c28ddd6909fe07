// What the MCP client tests share: waiting for a condition, and the simulated desktop's
// control socket.

import net from 'node:net';

// Resolves when check() gives something truthy; fails after the deadline.
export async function eventually(check, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// One control command on the simulated desktop's socket.
export function control(socketPath, command) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(socketPath);
    let buffer = '';
    socket.on('error', reject);
    socket.on('data', (chunk) => {
      buffer += chunk;
      const end = buffer.indexOf('\n');
      if (end >= 0) {
        socket.end();
        resolve(JSON.parse(buffer.slice(0, end)));
      }
    });
    socket.write(JSON.stringify(command) + '\n');
  });
}
