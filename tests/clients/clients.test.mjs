// Real HTTP clients against the demo IOC as a process: curl (HEAD, and two
// URLs on one kept-alive connection), Node's strict http parser, and ffmpeg
// reading a stream until the IOC stops, beside a raw socket that checks the
// stream's last bytes; ffprobe reading the live H.264 stream.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { isJpeg, sleep, startDemoIoc } from '../browser/demoIoc.mjs';

function run(command, args, timeoutMs = 30000) {
  return new Promise((resolve) => {
    execFile(command, args, { timeout: timeoutMs, encoding: 'buffer' }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr: stderr.toString() });
    });
  });
}

// One request through an agent; resolves with the response, its body and
// whether the agent's socket had served a request before.
function request(agent, method, url) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, agent, timeout: 10000 }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({ response, body: Buffer.concat(chunks), reused: req.reusedSocket }));
      response.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`no answer to ${method} ${url}`)));
    req.on('error', reject);
    req.end();
  });
}

// Parses a Motion-JPEG body: its parts' JPEGs and what follows the last one.
function parseStream(bytes) {
  const text = bytes.toString('latin1');
  const head = text.indexOf('\r\n\r\n');
  let at = head + 4;
  assert.equal(text.slice(at, at + 12), '--BOUNDARY\r\n');
  at += 12;
  const parts = [];
  for (;;) {
    const match = /^Content-Type: image\/jpeg\r\nContent-Length: (\d+)\r\n\r\n/.exec(text.slice(at, at + 80));
    if (!match) break;
    const start = at + match[0].length;
    const end = start + Number(match[1]);
    if (end + 12 > bytes.length) break;
    parts.push(bytes.subarray(start, end));
    assert.equal(text.slice(end, end + 12), '\r\n--BOUNDARY');
    at = end + 12;
    if (text.slice(at, at + 2) !== '\r\n') break;
    at += 2;
  }
  return { parts, rest: text.slice(at) };
}

describe('real clients against the demo IOC', () => {
  let ioc;
  let scratch;

  before(async () => {
    ioc = await startDemoIoc();
    scratch = mkdtempSync(path.join(os.tmpdir(), 'zelto-clients-'));
  });

  after(async () => {
    await ioc?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('curl -I gets 200 with the GET reply\'s header on every kind of URL', async () => {
    // A stream encodes only while watched: one snapshot publishes an image.
    assert.equal((await run('curl', ['-sS', '-o', '/dev/null', `${ioc.url}/CAM1.jpg`])).code, 0);
    for (const url of ['/CAM1.jpg', '/CAM1.jpeg', '/CAM1.index', '/CAM1.mjpg', '/', '/CAM1.jpg?t=1']) {
      const head = await run('curl', ['-sS', '-I', `${ioc.url}${url}`]);
      assert.equal(head.code, 0, `${url}: ${head.stderr}`);
      const text = head.stdout.toString();
      assert.match(text, /^HTTP\/1\.1 200 OK\r\n/, url);
      if (url.includes('.jpg') || url.includes('.index')) {
        // The length of a JPEG, not of the "No Data" page.
        assert.ok(Number(/Content-Length: (\d+)\r\n/.exec(text)?.[1]) > 1000, `${url}: ${text}`);
        assert.match(text, /Content-Type: image\/jpeg\r\n/, url);
      }
    }
  });

  test('curl fetches two URLs over one kept-alive connection, also as HTTP/1.0 asking for Keep-Alive', async () => {
    for (const extra of [[], ['--http1.0', '-A', 'MSIE', '-H', 'Connection: Keep-Alive']]) {
      const a = path.join(scratch, 'a.jpg');
      const b = path.join(scratch, 'b.jpg');
      const result = await run('curl', ['-sS', '-v', ...extra, `${ioc.url}/CAM1.jpg`, '-o', a,
        `${ioc.url}/CAM1.index?t=2`, '-o', b]);
      assert.equal(result.code, 0, result.stderr);
      assert.match(result.stderr, /Re-using existing connection/, result.stderr);
      assert.ok(isJpeg(readFileSync(a)), 'the first image');
      assert.ok(isJpeg(readFileSync(b)), 'the second image');
    }
  });

  test('Node\'s http module reads HEAD and GET replies in a row on one socket', async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      const head = await request(agent, 'HEAD', `${ioc.url}/CAM1.jpg`);
      assert.equal(head.response.statusCode, 200);
      assert.equal(head.body.length, 0);
      const first = await request(agent, 'GET', `${ioc.url}/CAM1.jpg`);
      assert.ok(isJpeg(first.body));
      assert.equal(Number(first.response.headers['content-length']), first.body.length);
      assert.ok(first.reused, 'the socket of the HEAD request served the GET');
      const second = await request(agent, 'GET', `${ioc.url}/CAM1.index?t=3`);
      assert.ok(isJpeg(second.body));
      assert.ok(second.reused);
      for (const url of ['/', '/CAM1.mjpg', '/CAM1.index']) {
        const reply = await request(agent, 'HEAD', `${ioc.url}${url}`);
        assert.equal(reply.response.statusCode, 200, url);
        assert.equal(reply.body.length, 0, url);
      }
      const page = await request(agent, 'GET', `${ioc.url}/`);
      assert.match(page.body.toString(), /^<!DOCTYPE html>\n/);
    } finally {
      agent.destroy();
    }
  });

  test('ffprobe reads /CAM1.mp4 as H.264 at the fitted size, with frames at the detector\'s rate', async () => {
    // Five seconds of the live stream; each decoded frame's time stamp, which
    // the stream takes from the array's arrival.
    const probe = await run('ffprobe', ['-v', 'error', '-read_intervals', '%+5', '-select_streams', 'v:0',
      '-show_entries', 'stream=codec_name,width,height:frame=pts_time', '-of', 'json', `${ioc.url}/CAM1.mp4`], 60000);
    assert.equal(probe.code, 0, probe.stderr);
    const result = JSON.parse(probe.stdout.toString());
    assert.equal(result.streams[0].codec_name, 'h264');
    // The demo's 1024 x 1024 detector in the default 1024 x 1024 box.
    assert.deepEqual([result.streams[0].width, result.streams[0].height], [1024, 1024]);
    const times = result.frames.map((f) => Number(f.pts_time));
    assert.ok(times.length >= 75, `${times.length} frames decoded`);
    const rate = (times.length - 1) / (times.at(-1) - times[0]);
    assert.ok(Math.abs(rate - 25) < 2.5, `${rate.toFixed(2)} frames/s against the detector's 25`);
  });

  // Last: it stops the IOC.
  test('ffmpeg reads a stream until the IOC stops with status 0, and the stream closes with its delimiter', async () => {
    const raw = [];
    const socket = net.connect(ioc.port, '127.0.0.1');
    socket.on('data', (c) => raw.push(c));
    const socketEnded = new Promise((resolve) => socket.on('close', resolve));
    socket.write('GET /CAM1.mjpg HTTP/1.1\r\nHost: test\r\n\r\n');

    const copy = path.join(scratch, 'copy.mjpeg');
    const ffmpeg = spawn('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error',
      '-f', 'mpjpeg', '-i', `${ioc.url}/CAM1.mjpg`, '-c', 'copy', '-f', 'mjpeg', copy],
    { stdio: ['ignore', 'ignore', 'pipe'] });
    let errors = '';
    ffmpeg.stderr.on('data', (c) => { errors += c; });
    const ffmpegEnded = new Promise((resolve) => ffmpeg.on('exit', (code, signal) => resolve({ code, signal })));

    await sleep(3000);
    await ioc.stop();
    const timer = setTimeout(() => ffmpeg.kill('SIGKILL'), 20000);
    const status = await ffmpegEnded;
    clearTimeout(timer);
    await socketEnded;

    assert.deepEqual(status, { code: 0, signal: null }, errors);
    // ffmpeg 5.1's http layer reports the end of every body of unknown length
    // as premature (it does so against any server, the stream's closing
    // delimiter or not); apart from that report, nothing went wrong.
    const unexpected = errors.split('\n').filter((line) => line !== '' &&
      !/^\[http @ 0x[0-9a-f]+\] Stream ends prematurely at \d+, should be 18446744073709551615$/.test(line) &&
      !/^http:\/\/127\.0\.0\.1:\d+\/CAM1\.mjpg: Input\/output error$/.test(line));
    assert.deepEqual(unexpected, [], errors);
    const frames = readFileSync(copy).toString('latin1').split('\xff\xd9').length - 1;
    assert.ok(frames >= 2, `ffmpeg copied ${frames} images`);
    const { parts, rest } = parseStream(Buffer.concat(raw));
    assert.ok(parts.length >= 2, `${parts.length} parts`);
    for (const jpeg of parts) assert.ok(isJpeg(jpeg));
    assert.equal(rest, '--\r\n', 'the last complete part is followed by the closing delimiter, nothing else');
  });
});
