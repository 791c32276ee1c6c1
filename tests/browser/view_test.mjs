// The live view in a real browser: headless Chromium (the system's, never a
// downloaded one) driven by Playwright, on a simulated rig whose four probes
// deliver their signal, over two slots.
//   node view_test.mjs <quilmar tool> <artifact folder>
// Starts `quilmar view` on a free loopback port, opens the page on a 1600 x
// 1000 screen, checks that four probes fit, that the spiking channels show
// crossing rates and the others none, that the envelope shows the spikes at
// 0.2, 1 and 5 s spans, records from the page and inspects the file, takes
// a screenshot into the artifact folder, and stops the tool with SIGTERM.
// (The samples themselves are checked against the pattern by
// tests/view_tool_test.cpp.)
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

// A rig whose four probes deliver their signal (units that spike on some
// sites, noise everywhere).
// Two base stations (slots 2 and 3) of two probes each: the whole rig.
fs.writeFileSync(path.join(work, "signal.rig"),
                 "0 2 content=signal hs3=nothing hs4=nothing\n1 3 content=signal hs3=nothing hs4=nothing\n");
const viewer = spawn(tool, ["view", "--slots", "all", "--port-number", "0"],
                     { cwd: work, env: { ...process.env, QSIM_RIG: "signal.rig" } });
let output = "";
viewer.stdout.on("data", (d) => (output += d));
viewer.stderr.on("data", (d) => (output += d));
const ended = new Promise((resolve) => viewer.on("exit", (code, signal) => resolve({ code, signal })));
const killer = setTimeout(() => viewer.kill("SIGKILL"), 150000);  // nothing outlives the test

let browser = null;
try {
  if (!(await until(() => /at http:\/\/127\.0\.0\.1:\d+\//.test(output), 60000)))
    throw new Error("quilmar view did not print its address:\n" + output);
  const url = output.match(/at (http:\/\/127\.0\.0\.1:\d+\/)/)[1];
  browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ["--no-sandbox"] });
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(url);

  check("the page receives frames", await until(() => page.evaluate(() => window.quilmarView.events > 10), 20000));
  // Four probes of two slots on one screen: a card each, nothing beyond
  // the window.
  const fit = await page.evaluate(() => ({
    cards: [...document.querySelectorAll(".card")].map((c) => c.getBoundingClientRect().toJSON()),
    width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight,
    traces: document.getElementById("ap").getBoundingClientRect().toJSON(),
  }));
  check("four probes fit on a 1600 x 1000 screen",
        fit.cards.length === 4 && fit.width <= 1600 && fit.height <= 1000 &&
            fit.cards.every((r) => r.right <= 1600 && r.bottom <= 1000) && fit.traces.height > 300,
        JSON.stringify(fit));

  // Rates settle once the signal tables are made and three maps are in.
  const settled = await until(() => page.evaluate(() => {
    const v = window.quilmarView;
    if (!v.map || v.map.probes[0].noise.every((n) => n === 0)) { v.settledAt = null; return false; }
    v.settledAt = v.settledAt || performance.now();
    return performance.now() - v.settledAt > 4000;
  }), 60000);
  check("the crossing rates settle", settled);
  const map = await page.evaluate(() => window.quilmarView.map.probes[0]);
  const info = await page.evaluate(() => window.quilmarView.info.probes[0]);
  check("the overview holds every probe of both slots",
        (await page.evaluate(() => window.quilmarView.info.probes.map((p) => `${p.slot}:${p.port}`).join(" "))) ===
            "2:1 2:2 3:1 3:2");
  const channels = [...map.rate.keys()].filter((c) => info.electrode[c] >= 0);
  const spiking = channels.filter((c) => map.rate[c] > 3);
  const quiet = channels.filter((c) => map.rate[c] === 0 && map.rate[c - 1] === 0 && map.rate[c + 1] === 0);
  check("crossing rates on the spiking channels, none on most", spiking.length >= 10 && quiet.length > 200,
        `${spiking.length} spiking, ${quiet.length} quiet`);
  // A unit with one spike per table period (7.32 a second, 136 ms apart, so
  // that no two share a bin even at 5 s), and a quiet channel in its window.
  const unit = spiking.sort((a, b) => Math.abs(map.rate[a] - 7.32) - Math.abs(map.rate[b] - 7.32))[0];
  const first = Math.max(0, Math.min(384 - 128, unit - 64));
  const calm = quiet.filter((c) => c >= first && c < first + 128 && Math.abs(c - unit) > 3)[0];
  await page.selectOption("#count", "128");
  await page.fill("#first", String(first));
  await page.dispatchEvent("#first", "change");

  // Hovering the shank names the channel under the mouse, and its depth in
  // micrometres (the simulated probes' geometry is built in).
  const box = await page.locator("#shank").boundingBox();
  await page.mouse.move(box.x + 70, box.y + box.height / 2);
  check("the shank names the channel under the mouse",
        /channel \d+, electrode \d+, \d+ µm/.test(await page.textContent("#map-note")),
        await page.textContent("#map-note"));

  // Spikes in the envelope at every span: on the unit's channel every
  // table period (136 ms) holds a spike; the quiet channel never reaches
  // the threshold.
  for (const span of ["0.2", "1", "5"]) {
    await page.selectOption("#span", span);
    await sleep(Number(span) * 1000 + 700);
    const seen = await page.evaluate(([u, q, k]) => {
      const v = window.quilmarView;
      const threshold = (c) => -k * v.map.probes[0].noise[c];
      const crossingRuns = (e, t) => e.low.filter((x, i) => x < t && !(i > 0 && e.low[i - 1] < t)).length;
      const eu = v.envelope(u), eq = v.envelope(q);
      return { bin: eu.bin, bins: eu.low.length, unit: crossingRuns(eu, threshold(u)), calm: crossingRuns(eq, threshold(q)) };
    }, [unit, calm, map.rate && 4.5]);
    const want = Math.max(1, Math.floor(map.rate[unit] * Number(span) * 0.6));
    check(`spikes in the envelope at ${span} s (channel ${unit}, ${map.rate[unit]} /s)`,
          seen.unit >= want && seen.calm === 0 && seen.bins > 200, JSON.stringify({ ...seen, want, calmChannel: calm }));
  }
  // The picture to keep: a window of 32 channels around the unit at 1 s.
  await page.selectOption("#count", "32");
  await page.fill("#first", String(Math.max(0, Math.min(352, unit - 16))));
  await page.dispatchEvent("#first", "change");
  await page.selectOption("#span", "1");
  await page.selectOption("#apScale", "250");
  await sleep(1500);
  await page.screenshot({ path: path.join(artifacts, "view.png") });

  // A click on a card of the other slot opens that probe's traces.
  await page.click(".card[data-index='2']");
  const opened = await until(async () => {
    const title = await page.textContent("#probe-title");
    const latest = await page.evaluate(() => window.quilmarView.latest);
    return title.startsWith("slot 3 port 1") && latest.probe === 2;
  }, 5000);
  check("a click on a card opens its probe", opened, await page.textContent("#probe-title"));

  // Record from the page without a name, then stop, and find the file whole.
  await page.click("#record-button");
  check("the page shows the recording's size and duration",
        await until(async () => /recording quilmar-\d{8}-\d{6}\.bin: .*[1-9].* s/.test(await page.textContent("#record-state")), 5000),
        await page.textContent("#record-state"));
  await sleep(500);
  await page.click("#record-button");
  check("the page shows the stopped recording",
        await until(async () => (await page.textContent("#record-state")).includes("stopped from the page"), 10000),
        await page.textContent("#record-state"));
  // One file per slot, each whole.
  const files = await page.evaluate(() => window.quilmarView.recording.last.files.map((f) => f.file));
  check("a file per slot", files.length === 2, JSON.stringify(files));
  for (const file of files) {
    const inspect = spawnSync(tool, ["inspect", file], { cwd: work, encoding: "utf8" });
    check(`quilmar inspect finds ${file} whole`,
          inspect.status === 0 && inspect.stdout.includes("damaged or skipped bytes: 0 in 0 places"),
          inspect.stdout + inspect.stderr);
  }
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
