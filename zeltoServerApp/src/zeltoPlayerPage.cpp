/* The player page. Its script reads /NAME.mp4 as it arrives (fetch with a
 * streaming body), takes the codec from the initialisation segment's avcC
 * record, appends each movie fragment to a SourceBuffer and jumps forward
 * whenever playback falls more than 100 ms behind the newest picture. The
 * stream's URL comes from the page's own, so the name appears only as
 * escaped text. */
#include "zeltoPlayerPage.h"

#include "zeltoHtml.h"

// The page is cut into three constants at the two places where the name goes. This one stops right
// after the opening title tag, without a line end, so that the name begins the title. The literals
// are raw: each ends at the first closing parenthesis followed by a double quote, so the markup
// and script must not contain that pair.
static const char pageHead[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";

// Begins inside the title, where its leading space sets the name apart, and ends inside the
// heading that pageBody closes. The script empties the status line once the stream answers;
// min-height keeps the link below from moving up then. The 80vh limit leaves room for the text
// around a tall picture.
static const char pageStyle[] = R"( H.264 Stream</title>
<style>
body { background-color: #f2f2f6; font-family: arial, sans-serif; text-align: center; margin: 12px; }
h1 { font-size: 24px; margin: 8px; }
video { background-color: #000000; max-width: 100%; max-height: 80vh; }
#figures { color: #1b2a60; }
#status { color: #a02020; min-height: 1em; }
a:link, a:visited { text-decoration: none; color: #3b4aa0; }
</style>
</head>
<body>
<h1 id="name">)";

// Bytes go from run through take, which holds an incomplete box in pending, to queue, and pump
// appends the queue as one block. A SourceBuffer accepts no append while updating, so pump waits
// for updateend, which first runs keepLive. With pictures buffered to 12.00 s and playback at
// 11.85 s, 0.15 exceeds LIVE_EDGE and playback jumps to 11.95; 0.08 behind only raises the rate to
// 1.1. Once over 20 s lie behind playback, all but 10 are removed. Boxes need a 32-bit size of at
// least 8, since take stops at anything smaller.
static const char pageBody[] = R"(</h1>
<video id="video" muted autoplay playsinline></video>
<p id="figures"><span id="size">-</span> &middot; <span id="rate">-</span> &middot; <span id="latency">-</span></p>
<p id="status">Connecting&hellip;</p>
<p><a href="/">All streams</a></p>
<script>
"use strict";
(() => {
  // Playback stays within LIVE_EDGE seconds of the newest picture received,
  // aiming at TARGET behind it: a picture that arrives after the playback
  // position has passed its time is not shown, so one picture's worth of
  // margin keeps every picture without adding more delay than that.
  const LIVE_EDGE = 0.1, TARGET = 0.05;
  // Pictures received in this window give the rate shown.
  const RATE_WINDOW = 2;
  const video = document.getElementById("video");
  const text = (id, value) => { document.getElementById(id).textContent = value; };
  const url = location.pathname.replace(/\.html$/, ".mp4");
  // What the page measures, for anyone who looks (tests do).
  const player = window.zeltoPlayer = { fragments: 0, jumps: 0, behind: NaN, codec: "" };

  let source = null, buffer = null, queue = [], pending = new Uint8Array(0);
  let init = [], arrivals = [];

  const type = (b, at) => String.fromCharCode(b[at + 4], b[at + 5], b[at + 6], b[at + 7]);
  const size = (b, at) => ((b[at] << 24) >>> 0) + (b[at + 1] << 16) + (b[at + 2] << 8) + b[at + 3];
  const hex = (v) => v.toString(16).toUpperCase().padStart(2, "0");

  // The avcC record anywhere in the boxes of b, as the codec text "avc1.PPCCLL".
  function codecOf(b) {
    for (let i = 4; i + 8 < b.length; i++) {
      if (type(b, i - 4) === "avcC") return "avc1." + hex(b[i + 5]) + hex(b[i + 6]) + hex(b[i + 7]);
    }
    return "";
  }

  function concat(parts) {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return out;
  }

  function keepLive() {
    const ranges = video.buffered;
    if (!ranges.length) return;
    const start = ranges.start(ranges.length - 1), end = ranges.end(ranges.length - 1);
    player.behind = end - video.currentTime;
    if (video.currentTime < start || player.behind > LIVE_EDGE) {
      video.currentTime = Math.max(start, end - TARGET);
      player.jumps++;
    } else {
      // Slightly faster while more than the margin behind, so that delay
      // picked up (a late picture, a stall) melts away without a jump.
      video.playbackRate = player.behind > TARGET + 0.02 ? 1.1 : 1;
    }
    // A live stream has no use for what lies far behind.
    if (!buffer.updating && !queue.length && video.currentTime - ranges.start(0) > 20) {
      buffer.remove(0, video.currentTime - 10);
    }
  }

  function pump() {
    if (!buffer || buffer.updating || !queue.length) return;
    const data = concat(queue);
    queue = [];
    try {
      buffer.appendBuffer(data);
    } catch (error) {
      text("status", "The player refused the stream: " + error.message);
    }
  }

  function start(codec) {
    player.codec = codec;
    const mime = 'video/mp4; codecs="' + codec + '"';
    if (!window.MediaSource || !MediaSource.isTypeSupported(mime)) {
      text("status", "This browser cannot play " + mime + " through Media Source Extensions");
      return false;
    }
    source = new MediaSource();
    source.addEventListener("sourceopen", () => {
      buffer = source.addSourceBuffer(mime);
      buffer.mode = "segments";
      buffer.addEventListener("updateend", () => { keepLive(); pump(); });
      pump();
    });
    video.src = URL.createObjectURL(source);
    return true;
  }

  // Splits what arrived into whole boxes: ftyp and moov make an initialisation
  // segment (again whenever the encoder is reopened), moof and mdat a picture.
  function take(chunk) {
    pending = pending.length ? concat([pending, chunk]) : chunk;
    let at = 0;
    while (pending.length - at >= 8) {
      const length = size(pending, at);
      if (length < 8 || pending.length - at < length) break;
      const box = pending.subarray(at, at + length), name = type(pending, at);
      at += length;
      if (name === "ftyp") { init = [box]; continue; }
      if (name === "moov") {
        init.push(box);
        if (!source && !start(codecOf(box))) return false;
        queue.push(concat(init));
        init = [];
        continue;
      }
      queue.push(box.slice());
      if (name === "mdat") {
        player.fragments++;
        arrivals.push(performance.now());
      }
    }
    pending = pending.slice(at);
    pump();
    return true;
  }

  function showFigures() {
    const now = performance.now();
    arrivals = arrivals.filter((t) => now - t < RATE_WINDOW * 1000);
    if (video.videoWidth) text("size", video.videoWidth + " \u00d7 " + video.videoHeight);
    text("rate", (arrivals.length / RATE_WINDOW).toFixed(1) + " pictures/s");
    if (!Number.isNaN(player.behind)) {
      text("latency", Math.round(Math.max(0, player.behind) * 1000) + " ms behind the newest picture");
    }
  }

  async function run() {
    const response = await fetch(url, { cache: "no-store" });
    if (!response.ok || !response.body) throw new Error("HTTP status " + response.status);
    text("status", "");
    const reader = response.body.getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done || !take(value)) break;
    }
    text("status", "The stream ended; reload the page to watch again");
  }

  video.addEventListener("loadeddata", () => video.play().catch(() => {}));
  setInterval(showFigures, 500);
  run().catch((error) => text("status", "No stream: " + error.message));
})();
</script>
</body>
</html>
)";

// Only the title and heading differ between streams. The script finds its stream by replacing
// .html at the end of the page's path with .mp4, so /cam1.html fetches /cam1.mp4, and
// percent-encoded bytes stay encoded. The page must therefore be served at a path ending in .html;
// at another path the script would fetch that same path again.
std::string zeltoPlayerPage(const char *streamName)
{
    // Escaped once for both places, which are element text: a raw < or & in the name would be read
    // as markup.
    std::string name = zeltoHtmlEscape(streamName);
    // Evaluated from the left: pageHead + name is already a std::string, to which the later arrays
    // can be added, while two arrays side by side could not. For cam1 the title reads "cam1 H.264
    // Stream" and the heading "cam1".
    return pageHead + name + pageStyle + name + pageBody;
}
