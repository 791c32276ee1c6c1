// The live view's page: traces, probe map, stream health and recording,
// from the tool's event stream (/api/events). Plain script, no libraries.
//
// window.quilmarView holds what the page last received, for people at the
// console and for the browser test: latest[port] = {tick, first, ap, lfp}
// with the newest trace point's raw values of the channel window.
"use strict";

const view = {
  info: null,
  latest: {},
  health: null,
  map: null,
  events: 0,
  skipped: 0,
  framesDrawn: 0,
};
window.quilmarView = view;

const MAX_SPAN_S = 5;
const byId = (id) => document.getElementById(id);
const settings = { first: 0, count: 32, span: 1, apScale: 100, lfpScale: 250 };
const probes = new Map();  // port -> panel state
let source = null;
let lastEventAt = 0;
let lastSkipped = 0;
let behindUntil = 0;

// Trace points of the channel window, newest last, in a circular buffer.
class TraceBuffer {
  constructor(capacity, channels) {
    this.capacity = capacity;
    this.channels = channels;
    this.ticks = new Float64Array(capacity);
    this.values = new Int16Array(capacity * channels);
    this.written = 0;
  }
  push(ticks, values) {
    for (let i = 0; i < ticks.length; i++) {
      const at = this.written % this.capacity;
      this.ticks[at] = ticks[i];
      this.values.set(values.subarray(i * this.channels, (i + 1) * this.channels), at * this.channels);
      this.written++;
    }
  }
  get size() { return Math.min(this.written, this.capacity); }
  // i from 0 (oldest kept) to size - 1 (newest).
  at(i) { return (this.written - this.size + i) % this.capacity; }
}

// Timestamps wrap at 2^32: a tick is kept as a running count.
function unwrap(last, tick) {
  if (last === null) return tick;
  let step = (tick - (last % 4294967296) + 4294967296) % 4294967296;
  if (step > 2147483648) step -= 4294967296;
  return last + step;
}

// A probe is named by its slot and port: the view may show several slots.
function probeKey(p) { return `${p.slot}.${p.port}`; }

function makeProbePanel(probe) {
  const node = byId("probe-template").content.firstElementChild.cloneNode(true);
  node.dataset.port = probe.port;
  node.dataset.slot = probe.slot;
  node.querySelector(".probe-title").textContent =
      `slot ${probe.slot} port ${probe.port}: probe ${probe.serial} ${probe.part ? "(" + probe.part + ")" : ""}`;
  byId("probes").appendChild(node);
  const panel = {
    probe, node,
    ap: node.querySelector("canvas.ap"),
    lfp: node.querySelector("canvas.lfp"),
    shank: node.querySelector("canvas.shank"),
    apBuffer: null, lfpBuffer: null, lastApTick: null, lastLfpTick: null,
  };
  panel.shank.addEventListener("mousemove", (e) => showElectrode(panel, e));
  resetBuffers(panel);
  probes.set(probeKey(probe), panel);
}

function resetBuffers(panel) {
  const rates = view.info;
  panel.apBuffer = new TraceBuffer(Math.ceil(rates.apRate * MAX_SPAN_S) + 64, settings.count);
  panel.lfpBuffer = new TraceBuffer(Math.ceil(rates.lfpRate * MAX_SPAN_S) + 16, settings.count);
  panel.lastApTick = panel.lastLfpTick = null;
}

function connect() {
  if (source) source.close();
  for (const panel of probes.values()) resetBuffers(panel);
  source = new EventSource(`/api/events?first=${settings.first}&count=${settings.count}`);
  source.addEventListener("frames", (e) => onFrames(JSON.parse(e.data)));
  source.addEventListener("health", (e) => onHealth(JSON.parse(e.data)));
  source.addEventListener("map", (e) => onMap(JSON.parse(e.data)));
  source.onerror = () => setLink("down", "disconnected");
}

function onFrames(message) {
  view.events++;
  lastEventAt = performance.now();
  if (message.skipped > lastSkipped) behindUntil = lastEventAt + 2000;
  lastSkipped = view.skipped = message.skipped;
  for (const p of message.probes) {
    const panel = probes.get(probeKey(p));
    if (!panel || message.count !== settings.count || message.first !== settings.first) continue;
    const apTicks = p.ap.ticks.map((t) => (panel.lastApTick = unwrap(panel.lastApTick, t)));
    const lfpTicks = p.lfp.ticks.map((t) => (panel.lastLfpTick = unwrap(panel.lastLfpTick, t)));
    panel.apBuffer.push(apTicks, Int16Array.from(p.ap.values));
    panel.lfpBuffer.push(lfpTicks, Int16Array.from(p.lfp.values));
    const latest = view.latest[probeKey(p)] || (view.latest[probeKey(p)] = {first: message.first});
    latest.first = message.first;
    if (p.ap.ticks.length > 0) {
      latest.tick = p.ap.ticks[p.ap.ticks.length - 1];
      latest.ap = p.ap.values.slice(-message.count);
    }
    if (p.lfp.ticks.length > 0) {
      latest.lfpTick = p.lfp.ticks[p.lfp.ticks.length - 1];
      latest.lfp = p.lfp.values.slice(-message.count);
    }
  }
}

function setLink(kind, text) {
  const link = byId("link");
  link.className = "badge " + kind;
  link.textContent = text;
}

function number(n) { return n === null || n === undefined ? "-" : Number(n).toLocaleString("en-US"); }

function bytes(n) {
  const units = ["bytes", "kB", "MB", "GB", "TB"];
  let u = 0;
  while (n >= 1000 && u + 1 < units.length) { n /= 1000; u++; }
  return (u === 0 || n >= 100 ? n.toFixed(0) : n.toFixed(1)) + " " + units[u];
}

function setCount(id, value) {
  const cell = byId(id);
  cell.textContent = number(value);
  cell.classList.toggle("bad", value > 0);
}

function onHealth(h) {
  view.health = h;
  byId("h-rate").textContent = number(Math.round(h.packetsPerSecond));
  byId("h-packets").textContent = number(h.packets);
  byId("h-bytes").textContent = bytes(h.bytes);
  setCount("h-gaps", h.sequenceGaps);
  setCount("h-crc", h.crcErrors);
  setCount("h-magic", h.magicErrors);
  const body = byId("h-ports").tBodies[0];
  body.replaceChildren(...h.ports.map((p) => {
    const row = document.createElement("tr");
    const share = p.fifoCapacity > 0 ? p.fifoFill / p.fifoCapacity : 0;
    row.innerHTML = `<td>${p.slot}.${p.port}</td>` +
        `<td><span class="fill"><i style="width:${(100 * share).toFixed(0)}%"></i></span> ${p.fifoFill}</td>` +
        `<td>${number(p.blocksRead)}</td><td class="${p.packetsDropped > 0 ? "bad" : ""}">${number(p.packetsDropped)}</td>` +
        `<td title="electrode data blocks the probe's FIFO overwrote before they were read">${p.dataLoss === null ? "n/a" : number(p.dataLoss)}</td>`;
    return row;
  }));
  showRecording(h.recording);
}

function showRecording(r) {
  const state = byId("record-state");
  const button = byId("record-button");
  if (r.active) {
    const lost = r.bytesLost > 0 ? `; lost ${bytes(r.bytesLost)} in ${number(r.writeFailures)} writes` : "";
    state.className = r.bytesLost > 0 ? "active bad" : "active";
    state.textContent = `recording ${r.file}: ${bytes(r.bytes)}, ${r.seconds.toFixed(1)} s${lost}`;
    button.textContent = "Stop";
    button.classList.add("stop");
  } else {
    const last = r.last;
    // How the last recording ended: the reason, what it lost, what went wrong.
    const troubled = last && last.file && (last.whole === false || last.error);
    state.className = troubled ? "bad" : "";
    state.textContent = last && last.file ?
        `not recording; last: ${last.file}, ${bytes(last.bytes)}, ${last.seconds.toFixed(1)} s` +
        (last.packets !== undefined ? `, ${number(last.packets)} packets` : "") +
        (last.stopReason ? `; stopped: ${last.stopReason}` : "") +
        (last.bytesLost > 0 ? `; lost ${bytes(last.bytesLost)}` : "") +
        (last.blocksDropped > 0 ? `; ${number(last.blocksDropped)} blocks dropped` : "") +
        (last.problems && last.problems.length > 0 ? ` (${last.problems.join("; ")})` : "") :
        "not recording";
    button.textContent = "Record";
    button.classList.remove("stop");
  }
  view.recording = r;
}

async function post(path, body) {
  const response = await fetch(path, {
    method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body || {}),
  });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(answer.error || response.statusText);
  return answer;
}

async function toggleRecording(event) {
  event.preventDefault();
  const error = byId("record-error");
  error.textContent = "";
  try {
    if (view.recording && view.recording.active) await post("/api/record/stop");
    else await post("/api/record/start", {file: byId("record-name").value.trim()});
    const r = await (await fetch("/api/record")).json();
    showRecording(r);
  } catch (e) {
    error.textContent = e.message;
  }
}

function onMap(m) {
  view.map = m;
  for (const p of m.probes) {
    const panel = probes.get(probeKey(p));
    if (panel) drawShank(panel, p.rms);
  }
}

// A colour from dark blue (quiet) through green to yellow (busy).
function heat(x) {
  x = Math.max(0, Math.min(1, x));
  const r = Math.round(255 * Math.min(1, Math.max(0, 2 * x - 0.6)));
  const g = Math.round(255 * Math.min(1, 0.15 + 1.2 * x));
  const b = Math.round(255 * Math.max(0, 0.6 - x));
  return `rgb(${r},${g},${b})`;
}

// The shank from the tip (bottom, electrode 0) up; each channel drawn at its
// electrode, in one of two columns (even and odd electrodes).
function drawShank(panel, rms) {
  const canvas = panel.shank;
  const ctx = canvas.getContext("2d");
  const electrodes = 960;
  const rowHeight = canvas.height / (electrodes / 2);
  ctx.fillStyle = "#1a1e24";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  // Every electrode of the shank, grey; those read are coloured over it.
  ctx.fillStyle = "#2a3038";
  for (let e = 0; e < electrodes; e++)
    ctx.fillRect(e % 2 === 0 ? 8 : canvas.width / 2 + 2, canvas.height - (Math.floor(e / 2) + 1) * rowHeight,
                 canvas.width / 2 - 10, Math.max(1, rowHeight - 0.3));
  // Colours from the quietest to the busiest channels (2nd to 98th
  // percentile), so that one noisy channel does not darken the rest.
  const sorted = rms.filter((v) => v > 0).sort((a, b) => a - b);
  const low = sorted.length ? sorted[Math.floor((sorted.length - 1) * 0.02)] : 0;
  const top = sorted.length ? sorted[Math.floor((sorted.length - 1) * 0.98)] : 0;
  // A spread under a quarter of the top is no news: such channels share
  // the top colours rather than show small differences loud.
  const spread = Math.max(top - low, 0.25 * top);
  const shade = (v) => (v <= 0 || spread <= 0 ? 0 : (v - (top - spread)) / spread);
  panel.rms = rms;
  for (let c = 0; c < rms.length; c++) {
    const e = panel.probe.electrode[c];
    if (e < 0) continue;
    const y = canvas.height - (Math.floor(e / 2) + 1) * rowHeight;
    const x = e % 2 === 0 ? 8 : canvas.width / 2 + 2;
    ctx.fillStyle = heat(shade(rms[c]));
    ctx.fillRect(x, y, canvas.width / 2 - 10, Math.max(1, rowHeight));
  }
  panel.node.querySelector(".map-scale").textContent =
      `blue ${(top - spread).toFixed(1)} µV RMS or less, yellow ${top.toFixed(1)} µV or more; grey: not read`;
}

function showElectrode(panel, event) {
  if (!panel.rms) return;
  const rect = panel.shank.getBoundingClientRect();
  const y = (event.clientY - rect.top) * panel.shank.height / rect.height;
  const x = (event.clientX - rect.left) * panel.shank.width / rect.width;
  const row = Math.floor((panel.shank.height - y) / (panel.shank.height / 480));
  const e = row * 2 + (x < panel.shank.width / 2 ? 0 : 1);
  const c = panel.probe.electrode.indexOf(e);
  panel.node.querySelector(".map-note").textContent = c < 0 ?
      `electrode ${e}: not read` : `electrode ${e}, channel ${c}: ${panel.rms[c].toFixed(1)} µV`;
}

const BACKGROUND = 0xff120f0d;                // #0d0f12 as little-endian RGBA words
const TRACE_COLOURS = [0xffffc85c, 0xffa8e39b];  // #5cc8ff, #9be3a8

// Stacked traces of the window, newest at the right, drawn straight into
// the canvas's pixels: per pixel column one vertical run from the smallest
// to the largest of the points it covers, joined to the column before. This
// costs a few pixel writes per column and trace, far less than paths.
function drawTraces(canvas, buffer, rate, microvolts, scale, withLabels) {
  const ctx = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  if (!canvas.pixels || canvas.pixels.width !== w || canvas.pixels.height !== h) {
    canvas.pixels = ctx.createImageData(w, h);
    canvas.words = new Uint32Array(canvas.pixels.data.buffer);
  }
  const words = canvas.words;
  words.fill(BACKGROUND);
  const n = buffer.size;
  const channels = buffer.channels;
  const rowHeight = h / channels;
  if (n > 0) {
    const newest = buffer.ticks[buffer.at(n - 1)];
    const spanTicks = settings.span * 30000;
    const first = Math.max(0, n - Math.ceil(settings.span * rate) - 1);
    // Where each point goes, worked out once for all traces.
    const points = n - first;
    const columns = new Int32Array(points);
    const offsets = new Int32Array(points);
    for (let i = 0; i < points; i++) {
      const at = buffer.at(first + i);
      columns[i] = Math.min(w - 1, Math.round(w - 1 - (newest - buffer.ticks[at]) / spanTicks * (w - 1)));
      offsets[i] = at * channels;
    }
    const values = buffer.values;
    for (let k = 0; k < channels; k++) {
      const perCount = microvolts[settings.first + k] * rowHeight / scale;
      const base = (k + 0.5) * rowHeight;
      const colour = TRACE_COLOURS[k % 2];
      let column = -1, low = 0, high = 0, previous = null;
      const flush = () => {
        if (column < 0) return;
        let top = Math.round(base - high * perCount), bottom = Math.round(base - low * perCount);
        if (previous !== null) { top = Math.min(top, previous); bottom = Math.max(bottom, previous); }
        previous = Math.round(base - (low + high) / 2 * perCount);
        top = Math.max(0, top);
        bottom = Math.min(h - 1, bottom);
        for (let y = top; y <= bottom; y++) words[y * w + column] = colour;
      };
      for (let i = 0; i < points; i++) {
        const x = columns[i];
        if (x < 0) continue;
        const v = values[offsets[i] + k];
        if (x !== column) { flush(); column = x; low = high = v; }
        else if (v < low) low = v;
        else if (v > high) high = v;
      }
      flush();
    }
  }
  ctx.putImageData(canvas.pixels, 0, 0);
  if (withLabels) {
    ctx.fillStyle = "#8a95a3";
    ctx.font = "10px system-ui, sans-serif";
    const every = Math.max(1, Math.ceil(18 / rowHeight));
    for (let k = 0; k < channels; k += every) ctx.fillText(String(settings.first + k), 2, (k + 0.5) * rowHeight + 3);
    ctx.fillText(`${settings.span} s`, w - 30, h - 4);
  }
}

function draw() {
  const now = performance.now();
  if (view.events > 0) {
    if (now - lastEventAt > 1000) setLink("down", "no data for " + ((now - lastEventAt) / 1000).toFixed(0) + " s");
    else if (now < behindUntil) setLink("behind", `behind: ${number(view.skipped)} trace points skipped`);
    else setLink("live", "live");
  }
  for (const panel of probes.values()) {
    drawTraces(panel.ap, panel.apBuffer, view.info.apRate, panel.probe.apMicrovolts, settings.apScale, true);
    drawTraces(panel.lfp, panel.lfpBuffer, view.info.lfpRate, panel.probe.lfpMicrovolts, settings.lfpScale, false);
  }
  view.framesDrawn++;
  requestAnimationFrame(draw);
}

function readSettings() {
  const count = Number(byId("count").value);
  let first = Math.max(0, Math.min(383, Math.floor(Number(byId("first").value) || 0)));
  first = Math.min(first, 384 - count);
  byId("first").value = first;
  const windowChanged = first !== settings.first || count !== settings.count;
  Object.assign(settings, {
    first, count, span: Number(byId("span").value),
    apScale: Number(byId("apScale").value), lfpScale: Number(byId("lfpScale").value),
  });
  if (windowChanged) connect();
}

async function start() {
  view.info = await (await fetch("/api/info")).json();
  byId("slot").textContent = `slot ${view.info.slot}`;
  for (const probe of view.info.probes) makeProbePanel(probe);
  for (const id of ["first", "count", "span", "apScale", "lfpScale"]) byId(id).addEventListener("change", readSettings);
  byId("record-form").addEventListener("submit", toggleRecording);
  connect();
  requestAnimationFrame(draw);
}

start().catch((e) => setLink("down", "cannot start: " + e.message));
