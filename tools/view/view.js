// The live view's page: an overview row of every probe, the chosen probe's
// envelope traces and its activity along the shank, stream health and
// recording, from the tool's event stream (/api/events). Plain script, no
// libraries.
//
// The server sends per bin of B samples the smallest and largest value of
// every sample the bin covers; the page asks for B so that one bin falls on
// one pixel column at most, and draws each column from the smallest to the
// largest value, joined to the column before: every spike shows at every
// span. At one sample per column or fewer it draws connected lines.
//
// window.quilmarView holds what the page last received, for people at the
// console and for the browser test: latest = {probe, tick, first, ap, lfp},
// map, health, and envelope(channel) with the bins of the span drawn.
"use strict";

const view = {
  info: null,
  selected: 0,
  latest: {},
  health: null,
  map: null,
  events: 0,
  skipped: 0,
  crossings: 0,
  framesDrawn: 0,
  bins: { ap: 0, lfp: 0 },
};
window.quilmarView = view;

const byId = (id) => document.getElementById(id);
const settings = { first: 0, count: 32, span: 1, apScale: 100, lfpScale: 250 };
const GUTTER = 34;          // CSS pixels for the channel labels left of the traces
const RASTER_SECONDS = 5;
let source = null;
let streamKey = "";
let lastEventAt = 0;
let lastSkipped = 0;
let behindUntil = 0;
const cards = [];           // overview cards, by probe index
let traces = null;          // buffers of the chosen probe's window
let raster = [];            // recent crossings of the chosen probe: {tick, channel}
let lastRasterTick = null;
let rasterProbe = null;     // the probe the raster holds
let rasterFilled = false;   // it holds crossings from an earlier stream

// Envelope bins of the channel window, newest last, in a circular buffer.
class BinBuffer {
  constructor(capacity, channels) {
    this.capacity = capacity;
    this.channels = channels;
    this.ticks = new Float64Array(capacity);
    this.low = new Int16Array(capacity * channels);
    this.high = new Int16Array(capacity * channels);
    this.written = 0;
    this.lastTick = null;
  }
  push(band) {
    const single = band.values !== undefined;
    const low = single ? band.values : band.low, high = single ? band.values : band.high;
    for (let i = 0; i < band.ticks.length; i++) {
      const at = this.written % this.capacity;
      this.ticks[at] = this.lastTick = unwrap(this.lastTick, band.ticks[i]);
      for (let k = 0; k < this.channels; k++) {
        this.low[at * this.channels + k] = low[i * this.channels + k];
        this.high[at * this.channels + k] = high[i * this.channels + k];
      }
      this.written++;
    }
  }
  get size() { return Math.min(this.written, this.capacity); }
  at(i) { return (this.written - this.size + i) % this.capacity; }  // 0: oldest kept
}

// Timestamps wrap at 2^32: a tick is kept as a running count.
function unwrap(last, tick) {
  if (last === null) return tick;
  let step = (tick - (last % 4294967296) + 4294967296) % 4294967296;
  if (step > 2147483648) step -= 4294967296;
  return last + step;
}

function probeName(p) { return `slot ${p.slot} port ${p.port}`; }

// Rows of the shank that the probe reads (electrodes e: row e >> 1), so
// that the map spends its height on them.
function rowRange(probe) {
  let low = Infinity, high = -Infinity;
  for (const e of probe.electrode) if (e >= 0) { low = Math.min(low, e >> 1); high = Math.max(high, e >> 1); }
  return low > high ? [0, 479] : [low, high];
}

function depthText(probe, row) {
  return probe.rowPitchUm ? `${Math.round(row * probe.rowPitchUm)} µm` : `row ${row}`;
}

// ---------------------------------------------------------------- streams

function plotWidth(canvas) {
  return Math.max(50, Math.round((canvas.clientWidth - GUTTER) * (window.devicePixelRatio || 1)));
}

function wantedBins() {
  const ap = Math.min(view.info.maxApBin, Math.max(1, Math.ceil(settings.span * view.info.apRate / plotWidth(byId("ap")))));
  const lfp = Math.min(view.info.maxLfpBin,
                       Math.max(1, Math.ceil(settings.span * view.info.lfpRate / plotWidth(byId("lfp")))));
  return { ap, lfp };
}

function connect(force) {
  const bins = wantedBins();
  const key = `probe=${view.selected}&first=${settings.first}&count=${settings.count}` +
      `&apBin=${bins.ap}&lfpBin=${bins.lfp}`;
  if (!force && key === streamKey) return;
  streamKey = key;
  view.bins = bins;
  if (source) source.close();
  const capacity = (rate, bin) => Math.ceil(settings.span * rate / bin) + 128;
  traces = {
    probe: view.selected, first: settings.first, count: settings.count, bins,
    ap: new BinBuffer(capacity(view.info.apRate, bins.ap), settings.count),
    lfp: new BinBuffer(capacity(view.info.lfpRate, bins.lfp), settings.count),
  };
  if (rasterProbe !== view.selected) {
    raster = [];
    lastRasterTick = null;
    rasterFilled = false;
    rasterProbe = view.selected;
  }
  source = new EventSource(`/api/events?${key}&history=${settings.span}`);
  source.addEventListener("frames", (e) => onFrames(JSON.parse(e.data)));
  source.addEventListener("spikes", (e) => onSpikes(JSON.parse(e.data)));
  source.addEventListener("health", (e) => onHealth(JSON.parse(e.data)));
  source.addEventListener("map", (e) => onMap(JSON.parse(e.data)));
  source.onerror = () => setLink("down", "disconnected");
}

function onFrames(m) {
  view.events++;
  lastEventAt = performance.now();
  if (m.skipped > lastSkipped) behindUntil = lastEventAt + 2000;
  lastSkipped = view.skipped = m.skipped;
  if (!traces || m.probe !== traces.probe || m.first !== traces.first || m.count !== traces.count) return;
  traces.ap.push(m.ap);
  traces.lfp.push(m.lfp);
  const latest = view.latest;
  latest.probe = m.probe;
  latest.first = m.first;
  if (m.ap.ticks.length > 0) {
    latest.tick = m.ap.ticks[m.ap.ticks.length - 1];
    latest.apBin = m.ap.bin;
  }
}

function onSpikes(m) {
  if (m.probe !== view.selected) return;
  view.crossings += m.ticks.length;
  for (let i = 0; i < m.ticks.length; i++) {
    // A new stream starts with recent crossings: those the raster has
    // already are passed over.
    const tick = unwrap(lastRasterTick, m.ticks[i]);
    if (lastRasterTick !== null && tick < lastRasterTick && rasterFilled) continue;
    lastRasterTick = tick;
    raster.push({ tick, channel: m.channels[i] });
  }
  rasterFilled = true;
  if (lastRasterTick !== null) {
    const oldest = lastRasterTick - RASTER_SECONDS * view.info.apRate;
    let drop = 0;
    while (drop < raster.length && raster[drop].tick < oldest) drop++;
    if (drop > 0) raster.splice(0, drop);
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

// ---------------------------------------------------------------- health

// good, warn or bad, from a port's counters.
function verdict(p) {
  if (p.dataLoss > 0 || p.packetsDropped > 0 || p.packetsPerSecond === 0) return "bad";
  if (p.fifoCapacity > 0 && p.fifoFill / p.fifoCapacity > 0.5) return "warn";
  return "good";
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
    row.innerHTML = `<td>${p.slot}:${p.port}</td>` +
        `<td><span class="fill"><i style="width:${(100 * share).toFixed(0)}%"></i></span> ${p.fifoFill}</td>` +
        `<td>${number(p.blocksRead)}</td><td class="${p.packetsDropped > 0 ? "bad" : ""}">${number(p.packetsDropped)}</td>` +
        `<td title="electrode data blocks the probe's FIFO overwrote before they were read">${p.dataLoss === null ? "n/a" : number(p.dataLoss)}</td>`;
    return row;
  }));
  for (const p of h.ports) {
    const card = cards[p.index];
    if (!card) continue;
    const share = p.fifoCapacity > 0 ? p.fifoFill / p.fifoCapacity : 0;
    card.node.classList.remove("good", "warn", "bad");
    card.node.classList.add(verdict(p));
    card.vitals.textContent = `${number(p.packetsPerSecond)} pkt/s · loss ${p.dataLoss === null ? "n/a" : number(p.dataLoss)}` +
        ` · FIFO ${(100 * share).toFixed(0)} %`;
  }
  showRecording(h.recording);
}

// ---------------------------------------------------------------- recording

function showRecording(r) {
  const state = byId("record-state");
  const button = byId("record-button");
  if (r.active) {
    const lost = r.bytesLost > 0 ? `; lost ${bytes(r.bytesLost)} in ${number(r.writeFailures)} writes` : "";
    state.className = r.bytesLost > 0 ? "active bad" : "active";
    state.textContent = `recording ${r.file}: ${bytes(r.bytes)}, ${r.seconds.toFixed(1)} s` +
        (r.secondsAsked ? ` of ${r.secondsAsked} s` : "") + lost;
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
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body || {}),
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
    if (view.recording && view.recording.active) {
      await post("/api/record/stop");
    } else {
      const body = {};
      const name = byId("record-name").value.trim();
      const seconds = Number(byId("record-seconds").value);
      if (name) body.file = name;
      if (seconds > 0) body.seconds = seconds;
      await post("/api/record/start", body);
    }
    showRecording(await (await fetch("/api/record")).json());
  } catch (e) {
    error.textContent = e.message;
  }
}

// ---------------------------------------------------------------- the shank

// A colour from dark blue (quiet) through green to yellow (busy).
function heat(x) {
  x = Math.max(0, Math.min(1, x));
  const r = Math.round(255 * Math.min(1, Math.max(0, 2 * x - 0.6)));
  const g = Math.round(255 * Math.min(1, 0.15 + 1.2 * x));
  const b = Math.round(255 * Math.max(0, 0.6 - x));
  return `rgb(${r},${g},${b})`;
}

const RATE_TOP = 20;  // crossings a second that take the top colour

function onMap(m) {
  view.map = m;
  byId("factor").value = m.spikeFactor;
  for (const p of m.probes) {
    const card = cards[p.index];
    if (card) drawCard(card, p);
  }
  drawShank();
}

// The overview's probe: crossing rates along the shank, tip at the left.
function drawCard(card, p) {
  const canvas = card.canvas;
  fitCanvas(canvas);
  const ctx = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  ctx.fillStyle = "#0d0f12";
  ctx.fillRect(0, 0, w, h);
  const [low, high] = card.rows;
  const step = w / (high - low + 1);
  for (let c = 0; c < p.rate.length; c++) {
    const e = card.probe.electrode[c];
    if (e < 0) continue;
    ctx.fillStyle = heat(p.rate[c] / RATE_TOP);
    ctx.fillRect(((e >> 1) - low) * step, (e & 1) ? h / 2 : 0, Math.max(1, step), h / 2 - 1);
  }
}

// Layout of the shank panel, in canvas pixels.
function shankLayout(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const axis = 58 * dpr, column = 26 * dpr, gap = 6 * dpr, top = 14 * dpr, bottom = 16 * dpr;
  const rateX = axis, rmsX = axis + 2 * column + gap, rasterX = rmsX + 2 * column + gap;
  return { dpr, axis, column, top, bottom, rateX, rmsX, rasterX, rasterW: canvas.width - rasterX - 2,
           height: canvas.height - top - bottom };
}

function drawShank() {
  const canvas = byId("shank");
  fitCanvas(canvas);
  const probe = view.info.probes[view.selected];
  const m = view.map && view.map.probes[view.selected];
  const ctx = canvas.getContext("2d");
  const L = shankLayout(canvas);
  ctx.fillStyle = "#0d0f12";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  const [low, high] = rowRange(probe);
  const rows = high - low + 1;
  const rowH = L.height / rows;
  const yOf = (row) => L.top + (high - row) * rowH;  // tip (row 0) at the bottom
  // Depth axis.
  ctx.fillStyle = "#8a95a3";
  ctx.strokeStyle = "#2c333d";
  ctx.font = `${10 * L.dpr}px system-ui, sans-serif`;
  ctx.textAlign = "right";
  const every = [10, 20, 25, 50, 100, 200].find((n) => n * rowH >= 22 * L.dpr) || 240;
  for (let row = Math.ceil(low / every) * every; row <= high; row += every) {
    const y = yOf(row) + rowH / 2;
    ctx.fillText(depthText(probe, row), L.axis - 6 * L.dpr, y + 3 * L.dpr);
    ctx.beginPath();
    ctx.moveTo(L.axis - 4 * L.dpr, y);
    ctx.lineTo(canvas.width, y);
    ctx.stroke();
  }
  ctx.textAlign = "center";
  ctx.fillText("rate", L.rateX + L.column, 10 * L.dpr);
  ctx.fillText("RMS", L.rmsX + L.column, 10 * L.dpr);
  ctx.fillText(`crossings, last ${RASTER_SECONDS} s`, L.rasterX + L.rasterW / 2, 10 * L.dpr);
  ctx.textAlign = "left";
  if (m) {
    // RMS colours from the quietest to the busiest channels (2nd to 98th
    // percentile), so that one noisy channel does not darken the rest; a
    // spread under a quarter of the top is no news.
    const rms = m.rms.filter((v) => v > 0).sort((a, b) => a - b);
    const rmsTop = rms.length ? rms[Math.floor((rms.length - 1) * 0.98)] : 1;
    const rmsLow = rms.length ? rms[Math.floor((rms.length - 1) * 0.02)] : 0;
    const spread = Math.max(rmsTop - rmsLow, 0.25 * rmsTop) || 1;
    const rmsBottom = rmsTop - spread;
    for (let c = 0; c < m.rate.length; c++) {
      const e = probe.electrode[c];
      if (e < 0) continue;
      const y = yOf(e >> 1), x = (e & 1) * L.column;
      ctx.fillStyle = heat(m.rate[c] / RATE_TOP);
      ctx.fillRect(L.rateX + x, y, L.column - 1, Math.max(1, rowH));
      ctx.fillStyle = heat((m.rms[c] - rmsBottom) / spread);
      ctx.fillRect(L.rmsX + x, y, L.column - 1, Math.max(1, rowH));
    }
    ctx.fillStyle = "#8a95a3";
    ctx.fillText(`0–${RATE_TOP}+/s`, L.rateX, canvas.height - 4 * L.dpr);
    ctx.fillText(`${Math.max(0, rmsBottom).toFixed(1)}–${rmsTop.toFixed(1)} µV`, L.rmsX, canvas.height - 4 * L.dpr);
  }
  // The raster: each crossing a dot at its time and depth.
  if (lastRasterTick !== null) {
    const span = RASTER_SECONDS * view.info.apRate;
    ctx.fillStyle = "#ffd75c";
    const dot = Math.max(1.5 * L.dpr, Math.min(3 * L.dpr, rowH));
    for (const s of raster) {
      const e = probe.electrode[s.channel];
      if (e < 0) continue;
      const x = L.rasterX + L.rasterW - (lastRasterTick - s.tick) / span * L.rasterW;
      ctx.fillRect(x, yOf(e >> 1) + rowH / 2 - dot / 2, dot, dot);
    }
  }
  view.shankDrawn = (view.shankDrawn || 0) + 1;
}

function showElectrode(event) {
  const canvas = byId("shank");
  const probe = view.info.probes[view.selected];
  const m = view.map && view.map.probes[view.selected];
  const rect = canvas.getBoundingClientRect();
  const L = shankLayout(canvas);
  const x = (event.clientX - rect.left) * canvas.width / rect.width;
  const y = (event.clientY - rect.top) * canvas.height / rect.height;
  const [low, high] = rowRange(probe);
  const row = high - Math.floor((y - L.top) / (L.height / (high - low + 1)));
  const inColumn = (from) => x >= from && x < from + 2 * L.column;
  const side = inColumn(L.rateX) ? (x - L.rateX >= L.column ? 1 : 0) :
      inColumn(L.rmsX) ? (x - L.rmsX >= L.column ? 1 : 0) : null;
  // Over the raster: the read electrode of the row, either side.
  const candidates = side === null ? [2 * row, 2 * row + 1] : [2 * row + side];
  const note = byId("map-note");
  for (const e of candidates) {
    const c = probe.electrode.indexOf(e);
    if (c < 0) continue;
    note.textContent = `channel ${c}, electrode ${e}, ${depthText(probe, row)}` +
        (m ? `: ${m.rate[c].toFixed(1)} crossings/s, RMS ${m.rms[c].toFixed(1)} µV, noise ${m.noise[c].toFixed(1)} µV` : "");
    return;
  }
  note.textContent = row >= low && row <= high ? `${depthText(probe, row)}: electrode not read` : "\u00a0";
}

// ---------------------------------------------------------------- traces

function fitCanvas(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * dpr)), h = Math.max(1, Math.round(canvas.clientHeight * dpr));
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
}

const BACKGROUND = 0xff120f0d;                   // #0d0f12 as little-endian RGBA words
const TRACE_COLOURS = [0xffffc85c, 0xffa8e39b];  // #5cc8ff, #9be3a8
const TRACE_CSS = ["#5cc8ff", "#9be3a8"];

// The bins of the span that fall on the plot, with their columns.
function spanBins(canvas, buffer, rate, bin) {
  const dpr = window.devicePixelRatio || 1;
  const left = Math.round(GUTTER * dpr), width = canvas.width - left;
  const n = buffer.size;
  if (n === 0) return { left, width, list: [] };
  const newest = buffer.ticks[buffer.at(n - 1)];
  const ticksPerSample = view.info.apRate / rate;
  const spanTicks = settings.span * view.info.apRate;
  const list = [];
  for (let i = 0; i < n; i++) {
    const at = buffer.at(i);
    // A bin's place: its middle; the newest bin ends at the right edge.
    const age = newest - buffer.ticks[at] + ticksPerSample * (bin - 1) / 2;
    const x = left + width - 1 - age / spanTicks * (width - 1);
    if (x >= left) list.push({ at, x });
  }
  return { left, width, list };
}

// Stacked traces of the window, newest at the right. Bins of several
// samples: per pixel column one run from the smallest to the largest value
// of the bin, joined to the column before, written straight into the
// canvas's pixels. Single samples: connected lines.
function drawTraces(canvas, buffer, rate, bin, microvolts, scale, band) {
  fitCanvas(canvas);
  const ctx = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  const channels = buffer.channels;
  const rowHeight = h / channels;
  const { left, list } = spanBins(canvas, buffer, rate, bin);
  const lines = bin === 1;
  if (!lines) {
    if (!canvas.pixels || canvas.pixels.width !== w || canvas.pixels.height !== h) {
      canvas.pixels = ctx.createImageData(w, h);
      canvas.words = new Uint32Array(canvas.pixels.data.buffer);
    }
    const words = canvas.words;
    words.fill(BACKGROUND);
    for (let k = 0; k < channels; k++) {
      const perCount = microvolts[settings.first + k] * rowHeight / scale;
      const base = (k + 0.5) * rowHeight;
      const colour = TRACE_COLOURS[k % 2];
      let previous = null;
      for (const { at, x } of list) {
        const column = Math.round(x);
        const own = { top: Math.round(base - buffer.high[at * channels + k] * perCount),
                      bottom: Math.round(base - buffer.low[at * channels + k] * perCount) };
        let top = own.top, bottom = own.bottom;
        if (previous !== null) { top = Math.min(top, previous.bottom); bottom = Math.max(bottom, previous.top); }
        top = Math.max(0, top);
        bottom = Math.min(h - 1, bottom);
        // A bin is wider than a column where the span does not divide
        // evenly: it fills the columns since the one before.
        const from = previous === null ? column : Math.min(column, previous.column + 1);
        for (let col = from; col <= column; col++)
          for (let y = top; y <= bottom; y++) words[y * w + col] = colour;
        previous = { ...own, column };
      }
    }
    ctx.putImageData(canvas.pixels, 0, 0);
  } else {
    ctx.fillStyle = "#0d0f12";
    ctx.fillRect(0, 0, w, h);
    ctx.lineWidth = Math.max(1, window.devicePixelRatio || 1);
    for (let k = 0; k < channels; k++) {
      const perCount = microvolts[settings.first + k] * rowHeight / scale;
      const base = (k + 0.5) * rowHeight;
      ctx.strokeStyle = TRACE_CSS[k % 2];
      ctx.beginPath();
      list.forEach(({ at, x }, i) => {
        const y = base - buffer.low[at * channels + k] * perCount;
        if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
      });
      ctx.stroke();
    }
  }
  drawFurniture(ctx, w, h, left, rowHeight, channels, scale, band);
  return list;
}

// Channel labels in the gutter beside the traces, and the scale bar.
function drawFurniture(ctx, w, h, left, rowHeight, channels, scale, band) {
  const dpr = window.devicePixelRatio || 1;
  ctx.fillStyle = "#14171c";
  ctx.fillRect(0, 0, left, h);
  ctx.fillStyle = "#8a95a3";
  ctx.font = `${10 * dpr}px system-ui, sans-serif`;
  ctx.textAlign = "right";
  const every = Math.max(1, Math.ceil(12 * dpr / rowHeight));
  for (let k = 0; k < channels; k += every)
    ctx.fillText(String(settings.first + k), left - 4 * dpr, (k + 0.5) * rowHeight + 3.5 * dpr);
  // Scale bar: a round number of microvolts upright, at least 30 pixels
  // tall where the canvas allows, and a fifth of the span across.
  const ms = settings.span * 1000 / 5;
  const across = (w - left) / 5;
  const wanted = scale * Math.min(30 * dpr, h - 30 * dpr) / rowHeight;
  const magnitude = Math.pow(10, Math.floor(Math.log10(wanted)));
  const round = [1, 2, 5, 10].map((f) => f * magnitude).find((v) => v >= wanted);
  const upright = Math.min(h - 30 * dpr, round / scale * rowHeight);
  const x = w - across - 70 * dpr, y = h - 8 * dpr;
  ctx.fillStyle = "rgba(13,15,18,0.35)";
  ctx.fillRect(x - 6 * dpr, y - upright - 16 * dpr, across + 76 * dpr, upright + 22 * dpr);
  ctx.strokeStyle = "#d8dee6";
  ctx.lineWidth = 2 * dpr;
  ctx.beginPath();
  ctx.moveTo(x, y - upright);
  ctx.lineTo(x, y);
  ctx.lineTo(x + across, y);
  ctx.stroke();
  ctx.fillStyle = "#d8dee6";
  ctx.textAlign = "left";
  const uv = scale * upright / rowHeight;
  ctx.fillText(`${uv.toFixed(uv < 10 ? 1 : 0)} µV`, x + 5 * dpr, y - upright + 9 * dpr);
  ctx.fillText(`${ms < 10 ? ms.toFixed(1) : ms.toFixed(0)} ms`, x + across + 6 * dpr, y + 2 * dpr);
  ctx.textAlign = "left";
  ctx.fillStyle = "#8a95a3";
  ctx.fillText(band, left + 4 * dpr, 11 * dpr);
}

function describeBands() {
  const b = view.bins;
  const text = (bin, rate) => bin === 1 ? "every sample, as lines" :
      `per column the smallest and largest of ${bin} samples (${(bin * 1000 / rate).toFixed(2)} ms)`;
  byId("ap-label").textContent = `AP band: ${text(b.ap, view.info.apRate)}`;
  byId("lfp-label").textContent = `LFP band: ${text(b.lfp, view.info.lfpRate)}`;
}

// For the console and the browser test: the bins of the span drawn for a
// channel of the window, in microvolts.
view.envelope = (channel) => {
  if (!traces) return null;
  const k = channel - traces.first;
  if (k < 0 || k >= traces.count) return null;
  const probe = view.info.probes[traces.probe];
  const { list } = spanBins(byId("ap"), traces.ap, view.info.apRate, traces.bins.ap);
  const uv = probe.apMicrovolts[channel];
  return {
    bin: traces.bins.ap, span: settings.span,
    low: list.map(({ at }) => traces.ap.low[at * traces.count + k] * uv),
    high: list.map(({ at }) => traces.ap.high[at * traces.count + k] * uv),
  };
};

function draw() {
  const now = performance.now();
  if (view.events > 0) {
    if (now - lastEventAt > 1000) setLink("down", "no data for " + ((now - lastEventAt) / 1000).toFixed(0) + " s");
    else if (now < behindUntil) setLink("behind", `behind: ${number(view.skipped)} bins skipped`);
    else setLink("live", "live");
  }
  if (traces) {
    const probe = view.info.probes[traces.probe];
    drawTraces(byId("ap"), traces.ap, view.info.apRate, traces.bins.ap, probe.apMicrovolts, settings.apScale, "AP");
    drawTraces(byId("lfp"), traces.lfp, view.info.lfpRate, traces.bins.lfp, probe.lfpMicrovolts, settings.lfpScale,
               "LFP");
  }
  if (view.framesDrawn % 6 === 0) drawShank();
  view.framesDrawn++;
  requestAnimationFrame(draw);
}

// ---------------------------------------------------------------- settings

function select(index) {
  view.selected = index;
  cards.forEach((c, i) => c.node.classList.toggle("selected", i === index));
  const p = view.info.probes[index];
  byId("probe-title").textContent =
      `${probeName(p)}: probe ${p.serial}${p.part ? " (" + p.part + ")" : ""}`;
  connect(true);
  describeBands();
}

function readSettings() {
  const count = Number(byId("count").value);
  let first = Math.max(0, Math.min(383, Math.floor(Number(byId("first").value) || 0)));
  first = Math.min(first, 384 - count);
  byId("first").value = first;
  Object.assign(settings, {
    first, count, span: Number(byId("span").value),
    apScale: Number(byId("apScale").value), lfpScale: Number(byId("lfpScale").value),
  });
  connect(false);
  describeBands();
}

async function setFactor() {
  const factor = Number(byId("factor").value);
  try {
    await post("/api/spikes", { factor });
  } catch (e) {
    byId("map-note").textContent = e.message;
  }
}

function makeCard(probe, index) {
  const node = document.createElement("div");
  node.className = "card";
  node.dataset.index = index;
  node.innerHTML = `<div class="title"></div><canvas></canvas><div class="vitals">-</div>`;
  node.querySelector(".title").textContent = `${probeName(probe)} · ${probe.serial}`;
  node.title = "crossings along the shank (tip at the left); click for the probe's traces";
  node.addEventListener("click", () => select(index));
  byId("overview").appendChild(node);
  cards.push({ probe, node, canvas: node.querySelector("canvas"), vitals: node.querySelector(".vitals"),
               rows: rowRange(probe) });
}

async function start() {
  view.info = await (await fetch("/api/info")).json();
  const slots = view.info.slots || [view.info.slot];
  byId("slot").textContent = `${view.info.probes.length} probe${view.info.probes.length === 1 ? "" : "s"} in ` +
      (slots.length === 1 ? `slot ${slots[0]}` : `slots ${slots.join(", ")}`);
  view.info.probes.forEach(makeCard);
  for (const id of ["first", "count", "span", "apScale", "lfpScale"]) byId(id).addEventListener("change", readSettings);
  byId("factor").addEventListener("change", setFactor);
  byId("record-form").addEventListener("submit", toggleRecording);
  byId("shank").addEventListener("mousemove", showElectrode);
  window.addEventListener("resize", () => { connect(false); describeBands(); });
  select(0);
  requestAnimationFrame(draw);
}

start().catch((e) => setLink("down", "cannot start: " + e.message));
