// Start-up to the first screen painted: `zv gui` (the desktop window, on
// the display this runs under) beside the dashboard in headless Chromium
// on loopback, over the same home. The window's figure runs from spawning
// `zv gui` to the page's first screen (the boot reads done and a frame
// drawn after it); the dashboard's from spawning `zv config start` to the
// same point in a Chromium already running, and once more with Chromium's
// own launch counted. Each figure is the median of RUNS after one warm-up.
// Usage: ZV_BIN=build/zv node bench/window_startup.mjs [runs]
import { MakeHome, StartServer, LaunchChromium, ZvBin } from "../tests/browser/fixture.mjs";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const smoke = process.env.ZV_BENCH_SMOKE === "1";
const runs = smoke ? 1 : Number(process.argv[2] || 7);
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// After the boot's reads the page has drawn once a frame has gone by.
const painted = "await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0))); return Date.now();";

function WindowRun(env, steps) {
  fs.writeFileSync(steps, JSON.stringify([{ wait: "body[data-ready]" }, { eval: painted }]));
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    const child = spawn(ZvBin(), ["gui"], { env: { ...env, ZOLVANE_GUI_DRIVE: steps }, stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.on("exit", (code) => {
      const m = /ZV_GUI_DRIVE=(.*)\n/.exec(err);
      if (code !== 0 || !m) return reject(new Error("zv gui failed (" + code + "): " + err.slice(-2000)));
      const doc = JSON.parse(m[1]);
      if (doc.error) return reject(new Error("zv gui: " + doc.error));
      resolve(doc.steps[1].value - t0);
    });
  });
}

async function DashboardRun(env, browser) {
  const t0 = Date.now();
  const server = await StartServer(env);
  try {
    const page = await (browser || (await LaunchChromium())).newPage({ viewport: { width: 1200, height: 800 } });
    await page.goto(server.base + "/");
    await page.waitForSelector("body[data-ready]");
    const at = await page.evaluate(`(async () => { ${painted} })()`);
    await (browser ? page.close() : page.context().browser().close());
    return at - t0;
  } finally {
    await server.stop();
  }
}

const fx = MakeHome({ sessions: 20 });
const steps = path.join(fx.home, "steps.json");
// The virtual display and the private bus this runs under reach the window.
const env = { ...fx.env };
for (const k of ["DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"]) if (process.env[k]) env[k] = process.env[k];
try {
  const browser = await LaunchChromium();
  if (!browser) throw new Error("chromium is not installed (scripts/setup-deps.sh)");
  const win = [];
  const dash = [];
  const cold = [];
  for (let i = 0; i <= runs; i++) {
    const w = await WindowRun(env, steps);
    const d = await DashboardRun(env, browser);
    const c = await DashboardRun(env, null);
    if (i > 0) win.push(w), dash.push(d), cold.push(c);
  }
  await browser.close();
  const [w, d, c] = [median(win), median(dash), median(cold)];
  console.log(`window: zv gui to the first screen painted: ${w} ms (median of ${win.length})`);
  console.log(`dashboard: zv config start to the first screen painted in a running headless Chromium: ${d} ms`);
  console.log(`dashboard, Chromium's launch counted: ${c} ms`);
  console.log(`ratio window/dashboard: ${(w / d).toFixed(2)}x (${(w / c).toFixed(2)}x with Chromium's launch)`);
} finally {
  fs.rmSync(fx.home, { recursive: true, force: true });
}
