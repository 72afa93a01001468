// Headless Chromium (Debian's /usr/bin/chromium) as the other WebRTC peer of a
// call test, driven through playwright-core. It talks to the test as JSON lines:
// standard output carries {"event": ...} lines, standard input takes {"type": "call"}
// (the caller makes its offer), {"type": "offer"|"answer", "sdp": ...} and
// {"type": "finish"}, or {"type": "drop"}: report, then close the peer connection
// alone (no data channel close, no hang-up), print "dropped" and wait for "finish".
//
//   node chromium_peer.mjs --role caller|callee --work DIR [--tone-hz 660]
//                          [--width 320 --height 240]
//
// Chromium's microphone plays a tone read from a WAV file written here; its camera
// is the built-in fake device. Descriptions are complete (ICE gathering done)
// before they are printed, as ours are. After "finish" the page reports what it
// received and the browser closes.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";

const { values: opts } = parseArgs({
  options: {
    role: { type: "string" },
    work: { type: "string" },
    "tone-hz": { type: "string", default: "660" },
    width: { type: "string", default: "320" },
    height: { type: "string", default: "240" },
    browser: { type: "string", default: "/usr/bin/chromium" },
  },
});
if (!["caller", "callee"].includes(opts.role) || !opts.work) {
  console.error("usage: chromium_peer.mjs --role caller|callee --work DIR");
  process.exit(2);
}

// Longest wait for any one step of the page (ICE gathering, a description, a report).
const STEP_TIMEOUT_MS = 20000;
// Largest line accepted on standard input (a description with candidates is a few KiB).
const MAX_LINE = 256 * 1024;

function emit(event) {
  process.stdout.write(JSON.stringify(event) + "\n");
}

// Two seconds of a mono 16-bit 48 kHz sine; Chromium loops the file.
function writeToneWav(path, hz) {
  const rate = 48000;
  const samples = rate * 2;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) {
    data.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * hz * i) / rate)), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVE", 8);
  header.write("fmt ", 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
}

// Runs in the page: one RTCPeerConnection with the fake microphone and camera,
// and meters on what arrives from the other side.
const PAGE_SCRIPT = `
window.peer = {
  pc: null, startedAt: 0, gatheredAt: 0, connectedAt: 0, states: [], frames: 0, peaks: [],

  async open(width, height) {
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: true, video: { width, height, frameRate: 30 } });
    this.pc = new RTCPeerConnection({ iceServers: [] });
    for (const track of stream.getTracks()) this.pc.addTrack(track, stream);
    this.pc.onconnectionstatechange = () => {
      this.states.push(this.pc.connectionState);
      if (this.pc.connectionState === "connected" && !this.connectedAt)
        this.connectedAt = performance.now();
    };
    this.pc.ontrack = (e) => this.meter(e.track);
    this.pc.ondatachannel = (e) => { this.channel = e.channel; };
  },

  meter(track) {
    const stream = new MediaStream([track]);
    if (track.kind === "audio") {
      // Remote WebRTC audio reaches WebAudio only while a media element plays it.
      const element = new Audio();
      element.muted = true;
      element.srcObject = stream;
      element.play();
      const ctx = new AudioContext();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 8192;
      ctx.createMediaStreamSource(stream).connect(analyser);
      const bins = new Float32Array(analyser.frequencyBinCount);
      const binHz = ctx.sampleRate / analyser.fftSize;
      this.audioTimer = setInterval(() => {
        analyser.getFloatFrequencyData(bins);
        let best = -Infinity, bestBin = 0;
        for (let i = Math.ceil(100 / binHz); i < 2000 / binHz; i++)
          if (bins[i] > best) { best = bins[i]; bestBin = i; }
        if (best > -60) this.peaks.push(bestBin * binHz);
      }, 100);
      ctx.resume();
    } else {
      const video = document.createElement("video");
      video.muted = true;
      video.playsInline = true;
      video.srcObject = stream;
      document.body.appendChild(video);
      this.video = video;
      const count = () => { this.frames++; video.requestVideoFrameCallback(count); };
      video.requestVideoFrameCallback(count);
      video.play();
    }
  },

  async complete() {
    if (this.pc.iceGatheringState !== "complete") {
      await new Promise((resolve) => {
        this.pc.addEventListener("icegatheringstatechange", () => {
          if (this.pc.iceGatheringState === "complete") resolve();
        });
      });
    }
    this.gatheredAt = performance.now();
    return this.pc.localDescription.sdp;
  },

  async offer() {
    this.startedAt = performance.now();
    this.channel = this.pc.createDataChannel("keepalive");
    await this.pc.setLocalDescription(await this.pc.createOffer());
    return this.complete();
  },

  async answer(sdp) {
    this.startedAt = performance.now();
    await this.pc.setRemoteDescription({ type: "offer", sdp });
    await this.pc.setLocalDescription(await this.pc.createAnswer());
    return this.complete();
  },

  async accept(sdp) {
    await this.pc.setRemoteDescription({ type: "answer", sdp });
  },

  report() {
    const peaks = [...this.peaks].sort((a, b) => a - b);
    return {
      states: this.states,
      // From the start of the offer (caller) or of taking the offer (callee).
      connect_ms: this.connectedAt ? Math.round(this.connectedAt - this.startedAt) : -1,
      gather_ms: this.gatheredAt ? Math.round(this.gatheredAt - this.startedAt) : -1,
      audio_peak_hz: peaks.length ? peaks[Math.floor(peaks.length / 2)] : 0,
      audio_blocks: peaks.length,
      video_frames: this.frames,
      video_width: this.video ? this.video.videoWidth : 0,
      video_height: this.video ? this.video.videoHeight : 0,
    };
  },

  // Closing the data channel resets its SCTP stream: that is how a webrtcbin peer
  // learns of an orderly hang-up (it sees nothing of the connection's own close).
  async close() {
    clearInterval(this.audioTimer);
    if (this.channel && this.channel.readyState === "open") {
      const closed = new Promise((resolve) => { this.channel.onclose = resolve; });
      this.channel.close();
      await Promise.race([closed, new Promise((resolve) => setTimeout(resolve, 2000))]);
    }
    if (this.pc) this.pc.close();
  },

  // A browser tab that goes away: the connection closes and nothing is said.
  drop() {
    clearInterval(this.audioTimer);
    this.pc.close();
  },
};
`;

function withTimeout(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result in ${STEP_TIMEOUT_MS} ms`)),
      STEP_TIMEOUT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Lines from standard input, one at a time.
function inputLines() {
  const queue = [];
  const waiting = [];
  const rl = createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    if (line.length > MAX_LINE) {
      console.error(`chromium_peer: input line of ${line.length} bytes ignored`);
      return;
    }
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      console.error("chromium_peer: input line is not JSON; ignored");
      return;
    }
    if (waiting.length) waiting.shift()(message);
    else queue.push(message);
  });
  rl.on("close", () => {
    while (waiting.length) waiting.shift()({ type: "finish" });
    queue.push({ type: "finish" });
  });
  return () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
}

async function expect(next, type) {
  const message = await next();
  if (message.type !== type) throw new Error(`expected "${type}", got "${message.type}"`);
  return message;
}

async function main() {
  const wav = join(opts.work, "tone.wav");
  writeToneWav(wav, Number(opts["tone-hz"]));
  const launchStart = performance.now();
  const browser = await chromium.launch({
    executablePath: opts.browser,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--allow-loopback-in-peer-connection",
      "--autoplay-policy=no-user-gesture-required",
      "--use-fake-device-for-media-stream=fps=30",
      "--use-fake-ui-for-media-stream",
      `--use-file-for-fake-audio-capture=${wav}`,
    ],
  });
  try {
    const page = await browser.newPage();
    page.on("console", (m) => console.error(`chromium_peer page: ${m.text()}`));
    page.on("pageerror", (e) => console.error(`chromium_peer page error: ${e.message}`));
    // A secure origin for getUserMedia, served from here: nothing goes to a network.
    await page.route("https://interop.invalid/**", (route) =>
      route.fulfill({ contentType: "text/html", body: "<!doctype html><body></body>" }));
    await page.goto("https://interop.invalid/");
    await page.addScriptTag({ content: PAGE_SCRIPT });
    const size = [Number(opts.width), Number(opts.height)];
    await withTimeout(page.evaluate(([w, h]) => window.peer.open(w, h), size), "getUserMedia");
    emit({ event: "ready", launch_ms: Math.round(performance.now() - launchStart) });

    const next = inputLines();
    if (opts.role === "caller") {
      await expect(next, "call");
      const sdp = await withTimeout(page.evaluate(() => window.peer.offer()), "offer");
      emit({ event: "offer", sdp });
      const { sdp: answer } = await expect(next, "answer");
      await withTimeout(page.evaluate((s) => window.peer.accept(s), answer), "answer");
    } else {
      const { sdp: offer } = await expect(next, "offer");
      const sdp = await withTimeout(page.evaluate((s) => window.peer.answer(s), offer), "answer");
      emit({ event: "answer", sdp });
    }
    const ending = await next();
    if (!["finish", "drop"].includes(ending.type)) throw new Error(`unexpected "${ending.type}"`);
    const report = await page.evaluate(() => window.peer.report());
    emit({ event: "report", ...report });
    if (ending.type === "drop") {
      await page.evaluate(() => window.peer.drop());
      emit({ event: "dropped" });
      await expect(next, "finish");
    } else {
      await page.evaluate(() => window.peer.close());
    }
  } finally {
    await browser.close();
  }
  emit({ event: "closed" });
}

// Standard input stays open (the test may still write): leave explicitly.
main().then(() => process.exit(0), (e) => {
  console.error(`chromium_peer: ${e.stack || e}`);
  process.exit(1);
});
