// The demo IOC in headless Chromium (Debian's chromium, driven through the
// DevTools protocol by playwright-core): the content page with its previews,
// a live Motion-JPEG <img>, the snapshot link, and the H.264 player page.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binaryDir, findOnPath, httpGet, isJpeg, sleep, startDemoIoc } from './demoIoc.mjs';

const chromiumPath = findOnPath('chromium', 'chromium-browser');
const playwright = await import('playwright-core');
if (!chromiumPath) throw new Error('chromium is not on PATH (scripts/install-test-tools.sh installs it)');

// Chromium without anything that talks to the network on its own.
const chromiumFlags = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

describe('the demo IOC in headless Chromium', () => {
  let ioc;
  let context;
  let profile;

  before(async () => {
    ioc = await startDemoIoc();
    profile = mkdtempSync(path.join(os.tmpdir(), 'zelto-chromium-'));
    // A new, empty profile; --no-sandbox (which Chromium needs as root) only as root.
    context = await playwright.chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: chromiumFlags,
      chromiumSandbox: process.getuid() !== 0,
      viewport: { width: 900, height: 420 },
      timeout: 60000,
    });
  });

  after(async () => {
    await context?.close();
    await ioc?.stop();
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  test('once an image was taken, the content page loads with every preview image at a non-zero natural size', async () => {
    // A stream encodes only while somebody watches (or with ZELTO_ALWAYS_ON); until
    // then its preview is the "No Data" page. One snapshot publishes an image.
    assert.ok(isJpeg((await httpGet(`${ioc.url}/CAM1.jpg`)).body));
    const page = await context.newPage();
    const response = await page.goto(`${ioc.url}/`, { waitUntil: 'load', timeout: 30000 });
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'zeltoServer Content Listing');
    const previews = await page.$$eval('img', (images) => images.map((img) => ({
      src: img.getAttribute('src'), complete: img.complete, width: img.naturalWidth, height: img.naturalHeight,
    })));
    assert.ok(previews.some((p) => p.src === 'CAM1.index'), JSON.stringify(previews));
    for (const p of previews) {
      assert.ok(p.complete && p.width > 0 && p.height > 0, `preview not loaded: ${JSON.stringify(p)}`);
    }
    const shot = await page.screenshot({ fullPage: true });
    mkdirSync(path.join(binaryDir, 'browser'), { recursive: true });
    writeFileSync(path.join(binaryDir, 'browser', 'content-page.png'), shot);
    await page.close();
  });

  test('an img pointed at the mjpg URL shows changing frames', async () => {
    const page = await context.newPage();
    await page.goto(`${ioc.url}/`, { waitUntil: 'load', timeout: 30000 });
    await page.evaluate(() => {
      document.body.innerHTML = '<img id="live" src="CAM1.mjpg" width="256" height="256">';
    });
    await page.waitForFunction(() => document.getElementById('live').naturalWidth > 0, null, { timeout: 30000 });
    const live = page.locator('#live');
    const first = await live.screenshot();
    await sleep(1000);
    const second = await live.screenshot();
    assert.notDeepEqual(first, second, 'the image area did not change within a second');
    await page.close();
  });

  test('the snapshot link shows a JPEG', async () => {
    const page = await context.newPage();
    await page.goto(`${ioc.url}/`, { waitUntil: 'load', timeout: 30000 });
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/CAM1.jpg'), { timeout: 30000 }),
      page.click('text=Link to Static JPEG'),
    ]);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'image/jpeg');
    assert.ok(isJpeg(await response.body()), 'the body is no complete JPEG');
    await page.waitForURL(/\/CAM1\.jpg$/, { timeout: 30000 });
    // Chromium shows an image document: one <img> holding the picture.
    await page.waitForFunction(() => document.images.length === 1 && document.images[0].naturalWidth > 0,
      null, { timeout: 30000 });
    const size = await page.evaluate(() => [document.images[0].naturalWidth, document.images[0].naturalHeight]);
    assert.deepEqual(size, [1024, 1024]);
    await page.close();
  });

  test('the H.264 page plays the live stream: two screenshots seconds apart show different frame numbers', async () => {
    const page = await context.newPage();
    await page.goto(`${ioc.url}/`, { waitUntil: 'load', timeout: 30000 });
    await page.click('text=Link to H.264 Stream');
    await page.waitForURL(/\/CAM1\.html$/, { timeout: 30000 });
    assert.equal(await page.title(), 'CAM1 H.264 Stream');
    await page.waitForFunction(() => {
      const v = document.getElementById('video');
      return v.readyState >= 2 && !v.paused && v.videoWidth > 0;
    }, null, { timeout: 30000 });
    const video = page.locator('#video');
    const first = { shot: await video.screenshot(), frame: await page.evaluate(readFrameNumber) };
    await sleep(3000);
    const second = { shot: await video.screenshot(), frame: await page.evaluate(readFrameNumber) };
    mkdirSync(path.join(binaryDir, 'browser'), { recursive: true });
    writeFileSync(path.join(binaryDir, 'browser', 'h264-first.png'), first.shot);
    writeFileSync(path.join(binaryDir, 'browser', 'h264-second.png'), second.shot);
    assert.ok(first.frame >= 0 && second.frame >= 0, `frame numbers unreadable: ${first.frame}, ${second.frame}`);
    // The detector makes 25 frames a second: about 75 in 3 s (modulo 65536).
    const advanced = (second.frame - first.frame + 65536) % 65536;
    assert.ok(advanced >= 25 && advanced <= 150, `from frame ${first.frame} to ${second.frame}`);
    assert.notDeepEqual(first.shot, second.shot);
    const figures = await page.evaluate(() => ({
      name: document.getElementById('name').textContent,
      size: document.getElementById('size').textContent,
      rate: parseFloat(document.getElementById('rate').textContent),
      latency: document.getElementById('latency').textContent,
    }));
    assert.equal(figures.name, 'CAM1');
    assert.equal(figures.size, '1024 \u00d7 1024');
    assert.ok(figures.rate > 15 && figures.rate < 35, JSON.stringify(figures));
    assert.match(figures.latency, /^\d+ ms behind the newest picture$/);
    await page.close();
  });
});

// In the page: the frame number of the simulated detector's corner block in
// the picture the video shows now, drawn on a canvas; -1 when unreadable.
function readFrameNumber() {
  const video = document.getElementById('video');
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  g.drawImage(video, 0, 0);
  const cell = Math.min(16, Math.floor(canvas.width / 16), Math.floor(canvas.height / 2));
  let number = 0;
  for (let bit = 0; bit < 16; bit++) {
    const v = g.getImageData(bit * cell + cell / 2, cell / 2, 1, 1).data[0];
    if (v >= 160) number = number * 2 + 1;
    else if (v <= 96) number *= 2;
    else return -1;
  }
  return number;
}
