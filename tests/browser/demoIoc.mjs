// Helpers of the browser and proxy tests: free loopback ports, the demo IOC as
// a process of its own, tools found on PATH, and the skip rule for machines
// without the tools.
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// CTest passes these; the defaults serve a run from the source tree.
export const sourceDir = process.env.ZELTO_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const demoPath = process.env.ZELTO_DEMO ?? path.join(sourceDir, 'build/zeltoDemoApp/zeltoDemo');
export const binaryDir = process.env.ZELTO_BINARY_DIR ?? path.join(sourceDir, 'build');

// A TCP port on the loopback interface that nothing listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The full path of the first of names found on PATH, or null.
export function findOnPath(...names) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// GET over plain HTTP; resolves with { status, headers, body (Buffer) }.
export function httpGet(url, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, { timeout: timeoutMs }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () =>
        resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
      response.on('error', reject);
    });
    request.on('timeout', () => request.destroy(new Error(`no answer from ${url}`)));
    request.on('error', reject);
  });
}

export function isJpeg(body) {
  return body.length > 4 && body[0] === 0xff && body[1] === 0xd8 &&
    body[body.length - 2] === 0xff && body[body.length - 1] === 0xd9;
}

// The demo IOC (iocBoot/iocZeltoDemo/st.cmd: stream CAM1 of the simulated
// detector) on a free port, without a shell; resolves once its content page
// lists CAM1. stop() ends it by its pid.
export async function startDemoIoc() {
  const port = await freePort();
  const child = spawn(demoPath, ['-S', path.join(sourceDir, 'iocBoot/iocZeltoDemo/st.cmd')], {
    env: { ...process.env, HTTP_PORT: String(port) },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  let exited = null;
  const exitPromise = new Promise((resolve) => child.once('exit', (code, signal) => {
    exited = { code, signal };
    resolve(exited);
  }));
  child.once('error', (error) => {
    exited = { error: error.message };
  });
  const ioc = {
    port,
    url: `http://127.0.0.1:${port}`,
    async stop() {
      if (exited) return;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exitPromise;
      clearTimeout(timer);
    },
  };
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    if (exited) throw new Error(`the demo IOC ended during start-up: ${JSON.stringify(exited)}`);
    try {
      const page = await httpGet(`${ioc.url}/`, 2000);
      if (page.body.toString().includes('CAM1.index')) return ioc;
    } catch {
      // not listening yet
    }
    await sleep(200);
  }
  await ioc.stop();
  throw new Error('the demo IOC did not serve its content page within 60 s');
}
