// The dashboard page's settle time in headless Chromium on loopback: the
// kits screen and the sessions list over a big home (500 kits, 10,000
// sessions) beside the same screens over 5 rows each. Settled is the
// first frame painted with the screen's rows after a click in the sidebar; each
// figure is the median of RUNS clicks after one warm-up.
// Usage: ZV_BIN=build/zv node bench/dashboard_page.mjs [runs]
import { MakeHome, StartServer, LaunchChromium } from "../tests/browser/fixture.mjs";
import fs from "node:fs";

const smoke = process.env.ZV_BENCH_SMOKE === "1";
const runs = smoke ? 1 : Number(process.argv[2] || 9);
const big = smoke ? { kits: 20, sessions: 50 } : { kits: 500, sessions: 10000 };
const goalMs = 200;

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The clock runs in the page: from the click's own event to the first
// frame painted after the table's rows are in the document. (Playwright's
// own wait re-checks on a backoff of up to 100 ms, and its click takes a
// few round trips, so timing around its calls measures the harness.)
async function Settle(page, from, to, screen) {
  await page.click(`nav#nav a[data-id="${from}"]`);
  await page.waitForSelector(`main#screen[data-screen="${from}"]:not([data-state="loading"])`);
  const want = `main#screen[data-screen="${screen}"][data-state="ready"] [data-table="${to}"] tbody tr`;
  await page.evaluate((sel) => {
    performance.clearResourceTimings();
    const m = (window.__settle = { click: 0, rows: 0, painted: 0 });
    document.addEventListener("click", () => (m.click = performance.now()), { capture: true, once: true });
    const seen = () => {
      if (m.rows || !document.querySelector(sel)) return;
      m.rows = performance.now();
      mo.disconnect();
      requestAnimationFrame(() => setTimeout(() => (m.painted = performance.now()), 0));
    };
    const mo = new MutationObserver(seen);
    mo.observe(document.body, { subtree: true, childList: true, attributes: true });
  }, want);
  await page.click(`nav#nav a[data-id="${screen}"]`);
  await page.waitForSelector(want, { timeout: 60000 });
  await page.waitForFunction(() => window.__settle.painted > 0);
  // How much of it the server's replies took: the last reply's end.
  return page.evaluate(() => {
    const m = window.__settle;
    const api = performance.getEntriesByType("resource").filter((e) => e.name.includes("/api/"));
    const served = api.length ? Math.max(...api.map((e) => e.responseEnd)) - m.click : 0;
    return { total: m.painted - m.click, served };
  });
}

async function Measure(label, opts) {
  // The example kits and the broken one are rows too: the bulk fills up.
  const fx = MakeHome({ sessions: opts.sessions, kits: Math.max(0, opts.kits - 2) });
  const server = await StartServer(fx.env);
  const browser = await LaunchChromium();
  if (!browser) throw new Error("chromium is not installed (scripts/setup-deps.sh)");
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  try {
    await page.goto(server.base + "/");
    await page.waitForSelector("nav#nav a");
    const out = {};
    for (const [screen, table] of [["kits", "kits"], ["sessions", "sessions"]]) {
      await Settle(page, "overview", table, screen);
      const times = [];
      for (let i = 0; i < runs; i++) times.push(await Settle(page, "overview", table, screen));
      const rows = await page.$eval(`[data-table="${table}"] .table-count`, (e) => e.dataset.count);
      // A list that comes a page at a time says how many there are in all.
      const all = await page.$eval(`[data-table="${table}"]`, (e) => e.parentElement.querySelector("[data-total]")?.dataset.total || "");
      out[screen] = { ms: median(times.map((t) => t.total)), served: median(times.map((t) => t.served)), rows: all ? `${rows} of ${all}` : rows };
    }
    for (const k of ["kits", "sessions"])
      console.log(`${label}: ${k} ${out[k].rows} rows settled in ${out[k].ms.toFixed(1)} ms (replies done at ${out[k].served.toFixed(1)} ms, page ${(out[k].ms - out[k].served).toFixed(1)} ms)`);
    return out;
  } finally {
    await browser.close();
    await server.stop();
    fs.rmSync(fx.home, { recursive: true, force: true });
  }
}

const small = await Measure("5 rows", { kits: 5, sessions: 5 });
const large = await Measure(smoke ? "smoke" : "500 kits / 10,000 sessions", big);
let missed = false;
for (const screen of ["kits", "sessions"]) {
  const ratio = large[screen].ms / small[screen].ms;
  const ok = large[screen].ms <= goalMs;
  missed ||= !ok;
  console.log(`${screen}: ${large[screen].ms.toFixed(1)} ms over ${large[screen].rows} rows vs ${small[screen].ms.toFixed(1)} ms over ${small[screen].rows} (${ratio.toFixed(2)}x); goal ${goalMs} ms ${ok ? "met" : "MISSED"}`);
}
process.exit(missed && !smoke ? 1 : 0);
