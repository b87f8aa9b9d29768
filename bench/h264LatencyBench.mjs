// Glass-to-glass latency in headless Chromium: the demo's pattern as the
// browser shows it through the MJPEG <img> and through the H.264 player page.
//
// Method: the demo IOC (simulated detector 1024 x 1024 mono at 25 arrays/s,
// stream always on) runs with the stream's flow trace on, which names each
// published array and its time stamp (CLOCK_REALTIME when the detector made
// it). In the browser, at every animation frame, the picture shown (the <img>
// of /CAM1.mjpg, or the <video> of /CAM1.html) is drawn on a canvas and the
// frame number of its corner block read back; each new number is noted with
// the wall-clock time of that animation frame. Latency = that time - the
// array's time stamp (one machine, one clock). Rounds alternate the two
// paths; the figures are medians over every picture seen after a warm-up.
//
//   node bench/h264LatencyBench.mjs [zeltoDemo path] [seconds per round, default 6] [rounds, default 3]
import { spawn } from 'node:child_process';
import { mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

import { findOnPath, freePort, httpGet, sleep, sourceDir } from '../tests/browser/demoIoc.mjs';

const demo = process.argv[2] ?? path.join(sourceDir, 'build/zeltoDemoApp/zeltoDemo');
const seconds = Number(process.argv[3] ?? 6);
const rounds = Number(process.argv[4] ?? 3);
const warmUpMs = 2000;
const goalMs = 100;

const playwright = createRequire(path.join(sourceDir, 'tests/browser/package.json'))('playwright-core');
const chromiumPath = findOnPath('chromium', 'chromium-browser');
if (!chromiumPath) throw new Error('chromium is not on PATH (scripts/install-test-tools.sh installs it)');

const dir = mkdtempSync(path.join(os.tmpdir(), 'zeltoLatency-'));
const port = await freePort();
const script = path.join(dir, 'st.cmd');
const tracePath = path.join(dir, 'trace.log');
writeFileSync(script, [
  'simDetectorConfig("SIM1", 1024, 1024, 1, 0, 0, 50, 0)',
  'paramSet SIM1 COLOR_MODE 0', 'paramSet SIM1 IMAGE_MODE 2',
  'paramSet SIM1 ACQ_PERIOD 0.04', 'paramSet SIM1 ACQUIRE 1',
  `zeltoServerConfigure(${port})`,
  'zeltoStreamConfigure("CAM1", 2, 0, "SIM1", 0, 50, 0, 50, 0)',
  'paramSet CAM1 ZELTO_ALWAYS_ON 1', 'asynSetTraceMask CAM1 0 0x11',
  'paramSet CAM1 ENABLE_CALLBACKS 1', '',
].join('\n'));
const ioc = spawn(demo, ['-S', script], { stdio: ['ignore', 'ignore', openSync(tracePath, 'w')] });
const url = `http://127.0.0.1:${port}`;
for (let i = 0; i < 100; i++) {
  try {
    if ((await httpGet(`${url}/`, 1000)).body.toString().includes('CAM1.index')) break;
  } catch {
    // not listening yet
  }
  await sleep(100);
}

const profile = mkdtempSync(path.join(os.tmpdir(), 'zeltoLatency-chromium-'));
const context = await playwright.chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  chromiumSandbox: process.getuid() !== 0,
  viewport: { width: 1100, height: 1100 },
});

// In the page: notes each new frame number that the element shows, at every
// animation frame, with the wall-clock time in milliseconds.
function watch(selector) {
  const element = document.querySelector(selector);
  const canvas = document.createElement('canvas');
  canvas.width = 1024;
  canvas.height = 1024;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  window.seen = [];
  let last = -1;
  const read = () => {
    let number = 0;
    for (let bit = 0; bit < 16; bit++) {
      const v = g.getImageData(bit * 16 + 8, 8, 1, 1).data[0];
      if (v >= 160) number = number * 2 + 1;
      else if (v <= 96) number *= 2;
      else return -1;
    }
    return number;
  };
  const tick = () => {
    const shown = element.tagName === 'IMG' ? element.naturalWidth > 0 : element.readyState >= 2;
    if (shown) {
      g.drawImage(element, 0, 0, 1024, 1024);
      const n = read();
      if (n >= 0 && n !== last) {
        window.seen.push([n, performance.timeOrigin + performance.now()]);
        last = n;
      }
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

async function measure(kind) {
  const page = await context.newPage();
  if (kind === 'mjpeg') {
    await page.goto(`${url}/`, { waitUntil: 'load' });
    await page.evaluate(() => { document.body.innerHTML = '<img id="live" src="CAM1.mjpg">'; });
    await page.evaluate(watch, '#live');
  } else {
    await page.goto(`${url}/CAM1.html`, { waitUntil: 'load' });
    await page.evaluate(watch, '#video');
  }
  await sleep(seconds * 1000);
  const seen = await page.evaluate(() => window.seen);
  const jumps = kind === 'h264' ? await page.evaluate(() => window.zeltoPlayer.jumps) : 0;
  await page.close();
  return { seen, jumps };
}

// The time stamp of each array, by frame number, from the flow trace.
function stamps() {
  const byFrame = new Map();
  const pattern = /published array (\d+), time stamp ([0-9.]+)/g;
  for (const m of readFileSync(tracePath, 'utf8').matchAll(pattern)) {
    byFrame.set(Number(m[1]) % 65536, Number(m[2]) * 1000);
  }
  return byFrame;
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : NaN;
};

console.log(`Glass-to-glass latency in headless Chromium (${chromiumPath}): demo IOC, 1024 x 1024 mono,\n` +
  `25 arrays/s; each picture shown (<img> of CAM1.mjpg, <video> of CAM1.html) read back\n` +
  `from its frame-number block on a canvas at every animation frame; latency = that\n` +
  `frame's wall-clock time - the array's time stamp. ${rounds} rounds of ${seconds} s per path,\n` +
  `first ${warmUpMs} ms of each dropped. Machine: ${os.cpus().length} cores.\n`);
const latencies = { mjpeg: [], h264: [] };
const pictures = { mjpeg: 0, h264: 0 };
let jumps = 0;
try {
  for (let round = 0; round < rounds; round++) {
    for (const kind of ['mjpeg', 'h264']) {
      const result = await measure(kind);
      const byFrame = stamps();
      const start = result.seen.length ? result.seen[0][1] : 0;
      for (const [frame, shownMs] of result.seen) {
        if (shownMs - start < warmUpMs || !byFrame.has(frame)) continue;
        latencies[kind].push(shownMs - byFrame.get(frame));
        pictures[kind]++;
      }
      jumps += result.jumps;
    }
  }
} finally {
  await context.close();
  ioc.kill('SIGTERM');
  rmSync(profile, { recursive: true, force: true });
  rmSync(dir, { recursive: true, force: true });
}

const mjpeg = median(latencies.mjpeg), h264 = median(latencies.h264);
console.log(`MJPEG <img>:     median ${mjpeg.toFixed(1)} ms over ${pictures.mjpeg} pictures`);
console.log(`H.264 player:    median ${h264.toFixed(1)} ms over ${pictures.h264} pictures ` +
  `(the player jumped forward ${jumps} times)`);
console.log(`H.264 - MJPEG:   ${(h264 - mjpeg).toFixed(1)} ms (goal <= ${goalMs})\n`);
console.log(`@goal|h264|glass-to-glass median, MJPEG <img>, ms|${mjpeg.toFixed(3)}||`);
console.log(`@goal|h264|glass-to-glass median, H.264 player, ms|${h264.toFixed(3)}||`);
console.log(`@goal|h264|glass-to-glass median, H.264 - MJPEG, ms|${(h264 - mjpeg).toFixed(3)}|<=|${goalMs}`);
