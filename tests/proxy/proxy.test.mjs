// The documented nginx configuration (docs/nginx/zeltoServer.conf) in front of
// the demo IOC, on loopback: TLS with a throw-away certificate, basic
// authentication, unbuffered streams and the preview cache. Requests that reach
// the IOC are counted by a pass-through server between nginx and the IOC.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { findOnPath, freePort, isJpeg, sleep, sourceDir, startDemoIoc } from '../browser/demoIoc.mjs';

const nginxPath = findOnPath('nginx');
if (!nginxPath) throw new Error('nginx is not on PATH (scripts/install-test-tools.sh installs it)');

const user = 'viewer';
const password = 'zelto-test-secret';
const POLLERS = 200;
const POLL_SECONDS = 6;

// The site file with the test's paths and ports put in for the documented ones;
// each documented value must be there exactly once.
function renderSite(dir, tlsPort, countPort) {
  let site = readFileSync(path.join(sourceDir, 'docs/nginx/zeltoServer.conf'), 'utf8');
  const replacements = [
    ['listen 443 ssl;', `listen 127.0.0.1:${tlsPort} ssl;`],
    ['server 127.0.0.1:8080;', `server 127.0.0.1:${countPort};`],
    ['/etc/nginx/ssl/zelto.crt;', `${dir}/zelto.crt;`],
    ['/etc/nginx/ssl/zelto.key;', `${dir}/zelto.key;`],
    ['/etc/nginx/zelto.htpasswd;', `${dir}/zelto.htpasswd;`],
    ['/var/cache/nginx/zelto ', `${dir}/cache `],
  ];
  for (const [documented, local] of replacements) {
    assert.equal(site.split(documented).length, 2, `"${documented}" once in the site file`);
    site = site.replace(documented, local);
  }
  return site;
}

function iocRequests(dir) {
  let text = '';
  try {
    text = readFileSync(path.join(dir, 'ioc-requests.log'), 'utf8');
  } catch {
    // nothing logged yet
  }
  return text.split('\n').filter(Boolean).map((line) => {
    const [msec, uri, status, tag] = line.split(' ');
    return { time: Number(msec) * 1000, uri, status: Number(status), tag };
  });
}

describe('nginx in front of the demo IOC', () => {
  let ioc;
  let nginx;
  let nginxExit;
  let dir;
  let tlsPort;
  let ca;

  // GET through nginx; resolves with { status, headers, body } (whole body).
  function get(uri, { auth = `${user}:${password}`, agent } = {}) {
    return new Promise((resolve, reject) => {
      const request = https.get({
        host: '127.0.0.1', port: tlsPort, path: uri, ca, servername: 'localhost', auth, agent, timeout: 15000,
      }, (response) => {
        const chunks = [];
        response.on('data', (c) => chunks.push(c));
        response.on('end', () =>
          resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
        response.on('error', reject);
      });
      request.on('timeout', () => request.destroy(new Error(`no answer to ${uri}`)));
      request.on('error', reject);
    });
  }

  before(async () => {
    ioc = await startDemoIoc();
    dir = mkdtempSync(path.join(os.tmpdir(), 'zelto-nginx-'));
    chmodSync(dir, 0o755);  // nginx's workers run as www-data when the test runs as root
    tlsPort = await freePort();
    const countPort = await freePort();

    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
      '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
      '-keyout', `${dir}/zelto.key`, '-out', `${dir}/zelto.crt`], { stdio: 'ignore' });
    ca = readFileSync(`${dir}/zelto.crt`);
    const hash = execFileSync('openssl', ['passwd', '-apr1', password]).toString().trim();
    writeFileSync(`${dir}/zelto.htpasswd`, `${user}:${hash}\n`, { mode: 0o644 });
    writeFileSync(`${dir}/zeltoServer.conf`, renderSite(dir, tlsPort, countPort));
    const main = readFileSync(path.join(sourceDir, 'tests/proxy/nginx-test.conf.in'), 'utf8')
      .replaceAll('@USER@', process.getuid() === 0 ? 'user www-data www-data;' : '')
      .replaceAll('@DIR@', dir)
      .replaceAll('@COUNT_PORT@', String(countPort))
      .replaceAll('@IOC_PORT@', String(ioc.port));
    writeFileSync(`${dir}/nginx.conf`, main);

    nginx = spawn(nginxPath, ['-p', dir, '-c', `${dir}/nginx.conf`], { stdio: ['ignore', 'ignore', 'inherit'] });
    nginxExit = new Promise((resolve) => nginx.once('exit', resolve));
    const deadline = Date.now() + 20000;
    for (;;) {
      try {
        if ((await get('/')).status === 200) break;
      } catch (error) {
        if (nginx.exitCode !== null || Date.now() > deadline) {
          throw new Error(`nginx did not start: ${error.message}\n${readFileSync(`${dir}/error.log`, 'utf8')}`);
        }
      }
      await sleep(200);
    }
  });

  after(async () => {
    if (nginx && nginx.exitCode === null) {
      nginx.kill('SIGTERM');
      await nginxExit;
    }
    await ioc?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('a request without valid credentials is refused with 401 and never reaches the IOC', async () => {
    const before = iocRequests(dir).length;
    for (const auth of [undefined, `${user}:wrong`, `somebody:${password}`]) {
      for (const uri of ['/', '/CAM1.index', '/CAM1.jpg', '/CAM1.mjpg']) {
        const reply = await get(uri, { auth: auth ?? null });
        assert.equal(reply.status, 401, `${uri} with ${auth ?? 'no credentials'}`);
        assert.match(reply.headers['www-authenticate'] ?? '', /^Basic realm="zeltoServer"/);
      }
    }
    await sleep(300);
    assert.equal(iocRequests(dir).length, before, 'a refused request reached the IOC');
  });

  test('a stream through nginx delivers Motion-JPEG parts with the right framing', async () => {
    const parts = await new Promise((resolve, reject) => {
      const request = https.get({
        host: '127.0.0.1', port: tlsPort, path: '/CAM1.mjpg', ca, servername: 'localhost',
        auth: `${user}:${password}`, timeout: 15000,
      }, (response) => {
        try {
          assert.equal(response.statusCode, 200);
          assert.equal(response.headers['content-type'], 'multipart/x-mixed-replace;boundary=BOUNDARY');
        } catch (error) {
          reject(error);
        }
        let buffer = Buffer.alloc(0);
        let opened = false;
        const found = [];
        response.on('data', (chunk) => {
          buffer = Buffer.concat([buffer, chunk]);
          if (!opened) {
            if (buffer.length < 12) return;
            if (buffer.subarray(0, 12).toString() !== '--BOUNDARY\r\n') {
              reject(new Error(`the body begins with ${JSON.stringify(buffer.subarray(0, 12).toString())}`));
              return;
            }
            buffer = buffer.subarray(12);
            opened = true;
          }
          // Content-Type: image/jpeg\r\nContent-Length: N\r\n\r\n<N bytes>\r\n--BOUNDARY\r\n
          for (;;) {
            const end = buffer.indexOf('\r\n\r\n');
            if (end < 0) return;
            const head = buffer.subarray(0, end).toString();
            const match = /^Content-Type: image\/jpeg\r\nContent-Length: (\d+)$/.exec(head);
            if (!match) {
              reject(new Error(`part header ${JSON.stringify(head)}`));
              return;
            }
            const length = Number(match[1]);
            const total = end + 4 + length + 14;
            if (buffer.length < total) return;
            const jpeg = buffer.subarray(end + 4, end + 4 + length);
            const trailer = buffer.subarray(end + 4 + length, total).toString();
            found.push({ jpeg: isJpeg(jpeg), trailer });
            buffer = buffer.subarray(total);
            if (found.length === 5) {
              request.destroy();
              resolve(found);
              return;
            }
          }
        });
      });
      request.on('timeout', () => request.destroy(new Error('the stream stalled')));
      request.on('error', (error) => { if (error.code !== 'ECONNRESET') reject(error); });
    });
    for (const part of parts) {
      assert.ok(part.jpeg, 'a part that is no complete JPEG');
      assert.equal(part.trailer, '\r\n--BOUNDARY\r\n');
    }
  });

  test('each stream viewer through nginx is one connection to the IOC', async () => {
    const viewers = 3;
    const requests = [];
    // Each viewer's request carries a tag that the pass-through server logs.
    const tags = Array.from({ length: viewers }, (_, i) => `viewer-${i}`);
    const ofViewers = () => iocRequests(dir).filter((r) => r.uri === '/CAM1.mjpg' && tags.includes(r.tag));
    await Promise.all(tags.map((tag) => new Promise((resolve, reject) => {
      const request = https.get({
        host: '127.0.0.1', port: tlsPort, path: '/CAM1.mjpg', ca, servername: 'localhost',
        auth: `${user}:${password}`, timeout: 15000, headers: { 'X-Zelto-Test': tag },
      }, (response) => {
        let bytes = 0;
        response.on('data', (chunk) => {
          bytes += chunk.length;
          if (bytes > 200000) resolve();  // several images have arrived
        });
      });
      request.on('error', (error) => { if (error.code !== 'ECONNRESET') reject(error); });
      requests.push(request);
    })));
    for (const request of requests) request.destroy();
    // The pass-through server logs a stream when nginx closes its upstream side.
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline && ofViewers().length < viewers) await sleep(200);
    await sleep(500);
    assert.deepEqual(ofViewers().map((r) => r.tag).sort(), tags);
  });

  test('200 concurrent preview pollers cost the IOC only a handful of requests per second', async () => {
    // Previews show the last image encoded; a snapshot makes sure there is one.
    assert.equal((await get('/CAM1.jpg')).status, 200);
    const agent = new https.Agent({ keepAlive: true, maxSockets: POLLERS });
    const start = Date.now();
    const stopAt = start + POLL_SECONDS * 1000;
    const answered = [];
    await Promise.all(Array.from({ length: POLLERS }, async () => {
      let n = 0;
      while (Date.now() < stopAt) {
        const reply = await get('/CAM1.index', { agent });
        assert.equal(reply.status, 200);
        assert.ok(isJpeg(reply.body), 'a preview that is no JPEG');
        n++;
      }
      answered.push(n);
    }));
    const end = Date.now();
    agent.destroy();
    await sleep(500);
    const atIoc = iocRequests(dir).filter((r) => r.uri === '/CAM1.index' && r.time >= start - 50 && r.time <= end + 50);
    const seconds = (end - start) / 1000;
    const served = answered.reduce((a, b) => a + b, 0);
    console.log(`# ${POLLERS} pollers, ${seconds.toFixed(1)} s: ${served} previews served by nginx, ` +
      `${atIoc.length} requests answered by the IOC (${(atIoc.length / seconds).toFixed(2)} per second)`);
    assert.ok(answered.every((n) => n >= 1), 'a poller got no preview');
    assert.ok(served >= 2 * POLLERS, `only ${served} previews served`);
    assert.ok(atIoc.length >= 1, 'no preview request reached the IOC');
    // One request per second of validity, and the second that nginx counts in.
    assert.ok(atIoc.length <= 2 * Math.ceil(seconds) + 2,
      `${atIoc.length} requests reached the IOC in ${seconds.toFixed(1)} s`);
  });
});
