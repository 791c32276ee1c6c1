// The live view in a real browser: headless Chromium (the system's, never a
// downloaded one) driven by Playwright, on the simulated rig in pattern mode.
//   node view_test.mjs <quilmar tool> <artifact folder>
// Starts `quilmar view` on a free loopback port, opens the page, checks that
// the traces move and carry the samples the pattern encodes, that the health
// counters advance, records from the page and inspects the file, takes a
// screenshot into the artifact folder, and stops the tool with SIGTERM.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const [tool, artifacts] = process.argv.slice(2);
if (!tool || !artifacts) {
  console.error("usage: node view_test.mjs <quilmar tool> <artifact folder>");
  process.exit(2);
}
const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";
const work = path.join(artifacts, "work");
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });

let passed = 0;
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok || !detail ? "" : ": " + detail}`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Resolves once `test` holds, or gives up after `ms`.
async function until(test, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await test()) return true;
    await sleep(50);
  }
  return false;
}

// The pattern: AP sample of port, channel and tick (10-bit packed, as the
// default rig streams it).
function patternAp(port, channel, tick) {
  const phase = (tick + 131 * port) % 1024;
  const raw = ((7 * channel + phase) % 512) * 2;
  return raw >= 512 ? raw - 1024 : raw;
}

const viewer = spawn(tool, ["view", "--slot", "2", "--ports", "1,3", "--port-number", "0"], { cwd: work });
let output = "";
viewer.stdout.on("data", (d) => (output += d));
viewer.stderr.on("data", (d) => (output += d));
const ended = new Promise((resolve) => viewer.on("exit", (code, signal) => resolve({ code, signal })));
const killer = setTimeout(() => viewer.kill("SIGKILL"), 120000);  // nothing outlives the test

let browser = null;
try {
  if (!(await until(() => /at http:\/\/127\.0\.0\.1:\d+\//.test(output), 60000)))
    throw new Error("quilmar view did not print its address:\n" + output);
  const url = output.match(/at (http:\/\/127\.0\.0\.1:\d+\/)/)[1];
  browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ["--no-sandbox"] });
  const page = await browser.newPage({ viewport: { width: 1500, height: 1100 } });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(url);

  const live = await until(() => page.evaluate(() => window.quilmarView.events > 10), 20000);
  check("the page receives frames", live);
  check("one panel per probe", (await page.locator("section.probe").count()) === 2);

  // The traces move: new ticks arrive and the canvas changes.
  const first = await page.evaluate(() => ({
    tick: window.quilmarView.latest["2.1"].tick,
    picture: document.querySelector("canvas.ap").toDataURL(),
  }));
  await sleep(400);
  const second = await page.evaluate(() => ({
    tick: window.quilmarView.latest["2.1"].tick,
    picture: document.querySelector("canvas.ap").toDataURL(),
  }));
  check("the traces move", second.tick > first.tick && second.picture !== first.picture,
        `ticks ${first.tick} then ${second.tick}`);

  // The values the pattern encodes, in the default window and in another.
  const matchesPattern = async (wantFirst) => {
    const latest = await page.evaluate(() => window.quilmarView.latest);
    for (const port of [1, 3]) {
      const l = latest[`2.${port}`];  // slot 2
      if (!l || l.first !== wantFirst || !l.ap) return `port ${port}: no window from ${wantFirst} yet`;
      for (let k = 0; k < l.ap.length; k++) {
        const want = patternAp(port, l.first + k, l.tick);
        if (l.ap[k] !== want) return `port ${port} channel ${l.first + k} tick ${l.tick}: ${l.ap[k]}, not ${want}`;
      }
      if (!l.lfp || l.lfp.some((v) => v % 2 === 0)) return `port ${port}: LFP samples are not the pattern's odd ones`;
    }
    return "";
  };
  let why = await matchesPattern(0);
  check("AP traces carry the pattern's samples (channels 0-31)", why === "", why);
  await page.selectOption("#count", "64");
  await page.fill("#first", "200");
  await page.dispatchEvent("#first", "change");
  await until(async () => (await matchesPattern(200)) === "", 5000);
  why = await matchesPattern(200);
  check("a chosen window of 64 channels from 200 carries the pattern's samples", why === "", why);

  // Health counters advance and show no errors.
  const packets = async () => Number((await page.textContent("#h-packets")).replace(/,/g, ""));
  const before = await packets();
  await sleep(1100);
  const after = await packets();
  check("the health counters advance", after > before && before > 0, `${before} then ${after}`);
  const counters = await page.evaluate(() =>
      ["h-gaps", "h-crc", "h-magic"].map((id) => document.getElementById(id).textContent));
  check("no sequence gaps, CRC or magic errors", counters.every((t) => t === "0"), counters.join(" "));
  const rate = Number((await page.textContent("#h-rate")).replace(/,/g, ""));
  check("packets per second near 2 x 32500", rate > 40000 && rate < 90000, String(rate));
  const map = await page.evaluate(() => window.quilmarView.map);
  check("the probe map has 384 RMS values per probe",
        map && map.probes.length === 2 && map.probes.every((p) => p.rms.length === 384 && p.rms[0] > 0));

  // A name that leaves the folder is refused on the page.
  await page.fill("#record-name", "../outside.bin");
  await page.click("#record-button");
  check("a path as file name is refused",
        await until(async () => (await page.textContent("#record-error")).includes("without a path"), 5000),
        await page.textContent("#record-error"));
  check("nothing was written outside", !fs.existsSync(path.join(artifacts, "outside.bin")));

  // Record from the page, then stop, and find the file whole.
  await page.fill("#record-name", "browser.bin");
  await page.click("#record-button");
  const recording = await until(async () =>
      /recording browser\.bin: .*[1-9].* s/.test(await page.textContent("#record-state")), 5000);
  check("the page shows the recording's size and duration", recording, await page.textContent("#record-state"));
  await sleep(600);
  await page.screenshot({ path: path.join(artifacts, "view.png"), fullPage: true });
  await page.click("#record-button");
  const stopped = await until(async () =>
      (await page.textContent("#record-state")).includes("last: browser.bin"), 10000);
  check("the page shows the stopped recording", stopped, await page.textContent("#record-state"));
  const inspect = spawnSync(tool, ["inspect", "browser.bin"], { cwd: work, encoding: "utf8" });
  check("quilmar inspect finds the recording whole",
        inspect.status === 0 && inspect.stdout.includes("damaged or skipped bytes: 0 in 0 places") &&
            inspect.stdout.includes("timestamp gaps: AP 0 (0 packets missing), LFP 0 (0 packets missing)"),
        inspect.stdout + inspect.stderr);
  check("no script errors on the page", pageErrors.length === 0, pageErrors.join("; "));
} catch (e) {
  check("the browser test ran to its end", false, e.stack || String(e));
} finally {
  if (browser) await browser.close();
  viewer.kill("SIGTERM");
  const end = await ended;
  clearTimeout(killer);
  check("SIGTERM ends quilmar view cleanly", end.code === 0 && /live view stopped/.test(output),
        `exit ${end.code} ${end.signal || ""}\n${output}`);
}
console.log(`screenshot: ${path.join(artifacts, "view.png")}`);
console.log(`browser: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
