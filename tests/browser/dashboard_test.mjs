// The dashboard page in headless Chromium against a real `zv config start`
// over a fixture home: every screen shows the fixture's rows under its
// labels, the actions complete by clicking (their effect read back from
// disk or the CLI), the layout holds at 800 px, and a stopped server or a
// missing token says what to do. Screenshots of every screen at 1280 and
// 800 px go to ZV_SCREENS_DIR.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawnSync } from "node:child_process";
import { promisify } from "node:util";
import fs from "node:fs";
import path from "node:path";
import { MakeHome, StartServer, StartRegistry, LaunchChromium, Zv, ZvBin, ZvIn, Write } from "./fixture.mjs";

const shots = process.env.ZV_SCREENS_DIR || "";
let fx, server, browser;

before(async () => {
  fx = MakeHome();
  server = await StartServer(fx.env);
  try {
    browser = await LaunchChromium();
  } catch (e) {
    // No playwright-core (the page's npm install did not run): skipped below.
    console.error("browser tests: " + e.message);
  }
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (fx && !process.env.ZV_KEEP_HOME) fs.rmSync(fx.home, { recursive: true, force: true });
});

function Usable(t) {
  if (!browser) return t.skip("chromium is not installed (scripts/setup-deps.sh)"), false;
  if (server.placeholder) return t.skip("the placeholder page is embedded (a build without npm)"), false;
  return true;
}

async function Open(address, width = 1280) {
  const page = await browser.newPage({ viewport: { width, height: 900 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(server.base + address);
  page.errors = errors;
  return page;
}

async function Settled(page, screen) {
  await page.waitForSelector(`main#screen[data-screen="${screen}"]:not([data-state="loading"])`, { timeout: 15000 });
  const state = await page.getAttribute("main#screen", "data-state");
  const text = await page.textContent("main#screen");
  assert.notEqual(state, "error", screen + ": " + text);
  return text;
}

async function Shoot(page, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, name + ".png"), fullPage: false });
}

// A screen or dialog a test reached, at both widths; the page is left at
// the width it had.
async function ShootBoth(page, name) {
  const was = page.viewportSize();
  for (const width of [1280, 800]) {
    await page.setViewportSize({ width, height: 900 });
    await Shoot(page, name + "-" + width);
  }
  await page.setViewportSize(was);
}

// Each screen: its address, the surface id it shows, and texts it must show
// (the labels of its columns and the fixture's rows).
const SCREENS = [
  ["/", "overview", []],
  ["/dashboard", "system", ["Versions"]],
  ["/kits", "kits", ["Kit", "Version", "Skills", "State", "repo-guide", "self-improve", "could not be read", "broken"]],
  ["/projects", "projects", ["Project", "Folder", "Tracked files", "lantern"]],
  ["/project/lantern", "project-dashboard", ["Sessions", "Polish the glass", "Launch the lantern"]],
  ["/sessions", "sessions", ["Started", "Model", "Messages", "Tokens", "lantern", "claude-x", "Done: Polish the glass"]],
  ["/sessions/lantern/sess-polish", "session-detail", ["Polish the glass", "Done: Polish the glass", "claude-x"]],
  ["/plans", "plans", ["Plan", "Status", "Launch the lantern", "in progress", "2 of 3"]],
  ["/plans/launch", "plan-detail", ["Launch the lantern", "Phases", "Wick", "plan.md"]],
  ["/plans/launch/read/plan.md", "plan-reader", ["pick a wick"]],
  ["/kanban", "kanban", ["Launch the lantern"]],
  ["/journals", "journals", ["Date", "Entry", "First light", "burned for an hour"]],
  ["/journals/first-light", "journal-detail", ["First light", "It burned for an hour."]],
  ["/activity", "activity", ["Time", "Kind", "kit.install", "repo-guide", "Events"]],
  ["/hooks", "hooks", ["Hook", "Event", "State", "lamp-guard", "PreToolUse", "Bash"]],
  ["/mcp", "mcp", ["Server", "Command", "lamp-oil", "node oil.js"]],
  ["/subagents", "agents", []],
  ["/subagents/models", "agent-models", ["Runtime", "Model choice", "claude-code", "capability gated"]],
  ["/commands", "commands", []],
  ["/skills", "skills", ["Skill", "build-and-test"]],
  ["/workflows", "workflows", []],
  ["/config/global", "global-config", ["Setting", "config.yaml"]],
  ["/config/effective", "effective-config", ["Kit"]],
  ["/config/project/lantern", "project-config", []],
  ["/settings", "settings", ["Agent settings", "Settings files"]],
  ["/settings/database", "settings-database", []],
  ["/onboarding", "onboarding", ["Step"]],
  ["/statusline", "statusline", ["Layout"]],
  ["/migrate", "migrate", ["Discover sources"]],
  ["/profile", "profile", ["Registry link", "not linked", "Notices"]],
  ["/changelog", "changelog", []],
  ["/security", "security", ["Audit the kits' scripts"]],
  ["/feedback", "feedback", ["Reports sent from this machine", "No reports sent"]],
  ["/insights", "insights", []],
  ["/usage", "usage", []],
  ["/secrets", "secrets", ["zv secrets list"]],
];

test("every screen shows its fixture rows under its labels, at 1280 and 800 px", async (t) => {
  if (!Usable(t)) return;
  const failures = [];
  for (const [address, screen, texts] of SCREENS) {
    const page = await Open(address);
    try {
      const text = await Settled(page, screen);
      for (const want of texts) if (!text.includes(want)) failures.push(`${address}: no "${want}" in: ${text.slice(0, 400)}`);
      assert.ok(!/not in this page yet|Not found/.test(text), address + ": " + text.slice(0, 200));
      await Shoot(page, screen + "-1280");
      await page.setViewportSize({ width: 800, height: 900 });
      await Shoot(page, screen + "-800");
      // The sidebar keeps its width however wide the screen's tables are.
      const side = await page.$eval(".sidebar", (e) => e.getBoundingClientRect().width);
      if (side < 170) failures.push(`${address}: the sidebar shrank to ${side} px at 800 px`);
      if (page.errors.length) failures.push(`${address}: script errors ${page.errors.join("; ")}`);
    } catch (e) {
      failures.push(address + ": " + e.message);
    } finally {
      await page.close();
    }
  }
  assert.deepEqual(failures, []);
});

// Clicks an action's button and confirms its dialog; waits until it ended
// and returns how (its note), failing on a failure.
async function Act(page, name, { confirm = true } = {}) {
  const box = page.locator(`[data-action="${name}"]`).first();
  await box.locator("button").first().click();
  if (confirm) await page.locator("dialog.confirm-dialog button.confirm").click();
  // Done, failed, or gone with what it acted on (a removed row): the
  // caller reads the effect from disk either way.
  await page.waitForFunction((n) => {
    const e = document.querySelector(`[data-action="${n}"]`);
    return !e || e.dataset.phase === "done" || e.dataset.phase === "failed";
  }, name, { timeout: 60000 });
  const end = await page.evaluate((n) => {
    const e = document.querySelector(`[data-action="${n}"]`);
    return e ? { phase: e.dataset.phase, note: e.querySelector(".action-note").textContent } : null;
  }, name);
  if (end === null) return "";
  assert.equal(end.phase, "done", name + ": " + end.note);
  return end.note;
}

const ProjectNames = () => JSON.stringify(JSON.parse(fs.readFileSync(fx.home + "/.zolvane/projects.json", "utf8")).projects.map((p) => p.name));

test("a project is added and removed by clicking, and the registry follows", async (t) => {
  if (!Usable(t)) return;
  const dir = fx.home + "/work/beacon";
  fs.mkdirSync(dir, { recursive: true });
  const page = await Open("/projects");
  await Settled(page, "projects");
  await page.fill('input[aria-label="Project folder"]', dir);
  // The button waits while its dialog is open; Cancel writes nothing.
  await page.locator('[data-action="add-project"] button').click();
  await page.locator("dialog.confirm-dialog button", { hasText: "Cancel" }).click();
  assert.ok(!ProjectNames().includes("beacon"));
  await Act(page, "add-project");
  assert.ok(ProjectNames().includes("beacon"), ProjectNames());
  assert.match(Zv(fx.env, "projects", "list"), /beacon/);
  await page.waitForSelector('[data-table="projects"] td[data-col="name"] >> text=beacon');
  await Act(page, "remove-beacon");
  assert.ok(!ProjectNames().includes("beacon"), ProjectNames());
  await page.close();
});

test("a kit installs from its detail, and its hooks switch off and on in settings.json", async (t) => {
  if (!Usable(t)) return;
  const page = await Open("/kits");
  await Settled(page, "kits");
  await page.locator('[data-table="kits"] tr.row', { hasText: "repo-guide" }).click();
  await page.waitForSelector('[data-detail="kit"]');
  const note = await Act(page, "install");
  assert.match(note, /Installed/);
  const settings = fx.home + "/.claude/settings.json";
  assert.ok(fs.existsSync(settings), "install wrote no settings.json");
  const hookCount = () => (fs.readFileSync(settings, "utf8").match(/session-start\.cjs/g) || []).length;
  assert.ok(hookCount() > 0, fs.readFileSync(settings, "utf8"));
  // With the kit installed, one of its skills installs on its own.
  await page.waitForSelector('[data-action="skill-install-build-and-test"]');
  assert.match(await Act(page, "skill-install-build-and-test"), /Written|files/);
  assert.ok(fs.readdirSync(fx.home + "/.claude", { recursive: true }).some((f) => String(f).includes("build-and-test")));
  // The page removes no kit; the command it names instead is one that works
  // on this install (its dry run lists the kit's hook).
  const shown = await page.locator('[data-block="uninstall"] code').first().innerText();
  assert.equal(shown, "zv kit uninstall repo-guide");
  const dry = spawnSync(ZvBin(), [...shown.split(" ").slice(1), "--global", "--dry-run"], { env: fx.env, encoding: "utf8" });
  assert.equal(dry.status, 3, dry.stderr); // a dry run ends "re-run with --yes"
  assert.match(dry.stdout, /kit repo-guide dry-run \([1-9]\d* delete/);
  await page.close();

  const hooks = await Open("/hooks");
  const text = await Settled(hooks, "hooks");
  assert.ok(!text.includes("ambiguous hook script path"), text);
  const name = await hooks.locator('[data-action^="hook-session-start"]').first().getAttribute("data-action");
  assert.ok(name, "no switch for the kit's session-start hook: " + text);
  await Act(hooks, name);
  assert.equal(hookCount(), 0, fs.readFileSync(settings, "utf8"));
  await hooks.waitForSelector(`[data-action="${name}"] button >> text=Turn on`);
  await Act(hooks, name);
  assert.ok(hookCount() > 0);
  await hooks.close();
});

test("a configuration step and an MCP server are saved by clicking", async (t) => {
  if (!Usable(t)) return;
  const page = await Open("/config/global");
  await Settled(page, "global-config");
  await page.waitForSelector('tr[data-step="default_model"]');
  await page.fill('tr[data-step="default_model"] input', "lantern-large");
  await Act(page, "save-default_model");
  const cfg = fs.readFileSync(fx.home + "/.zolvane/config.yaml", "utf8");
  assert.match(cfg, /lantern-large/);
  await page.close();

  const mcp = await Open("/mcp");
  await Settled(mcp, "mcp");
  await mcp.fill('input[aria-label="Server name"]', "wick-server");
  await mcp.fill('input[aria-label="Server command"]', "node");
  await mcp.fill('input[aria-label="Server arguments"]', "wick.js --fast");
  await Act(mcp, "mcp-preview", { confirm: false });
  assert.match(await mcp.textContent('[data-block="mcp-preview"]'), /wick-server/);
  await Act(mcp, "mcp-apply");
  const file = JSON.parse(fs.readFileSync(fx.home + "/.claude/.mcp.json", "utf8"));
  assert.deepEqual(file.mcpServers["wick-server"].args, ["wick.js", "--fast"]);
  assert.ok(file.mcpServers["lamp-oil"], "the other server was lost");
  await mcp.waitForSelector('[data-table="mcp"] >> text=wick-server');
  await mcp.close();
});

test("the activity total follows the rows the live stream brings", async (t) => {
  if (!Usable(t)) return;
  const page = await Open("/activity");
  await Settled(page, "activity");
  const total = async () => Number(await page.getAttribute("[data-total]", "data-total"));
  const before = await total();
  await page.waitForFunction(() => document.body.textContent.includes("connected"));
  await new Promise((r) => setTimeout(r, 600));
  const dir = fx.home + "/work/ember";
  fs.mkdirSync(dir, { recursive: true });
  Zv(fx.env, "projects", "add", dir);
  fs.appendFileSync(fx.home + "/.zolvane/activity/events.ndjson", JSON.stringify({ id: "99999999999999999999", ts: new Date().toISOString(), kind: "write.completed", operation: "config.write", scope: "global", file_count: 1, success: true }) + "\n");
  await page.waitForFunction((b) => Number(document.querySelector("[data-total]").dataset.total) > b, before, { timeout: 10000 });
  assert.ok((await total()) > before);
  assert.match(await page.textContent('[data-table="activity"]'), /config\.write/);
  await page.close();
});

test("tables sort by a clicked heading and filter by text; a row opens its detail", async (t) => {
  if (!Usable(t)) return;
  const page = await Open("/kits");
  await Settled(page, "kits");
  const names = () => page.$$eval('[data-table="kits"] td[data-col="name"]', (tds) => tds.map((td) => td.textContent));
  await page.click('[data-table="kits"] th[data-key="name"] button');
  const asc = await names();
  assert.deepEqual(asc, [...asc].sort((a, b) => a.localeCompare(b)));
  await page.keyboard.press("Enter"); // the heading's button keeps focus: Enter sorts again
  const desc = await names();
  assert.deepEqual(desc, [...asc].reverse());
  await page.fill('input[aria-label="Filter kits"]', "self");
  assert.deepEqual(await names(), ["self-improve"]);
  // Keyboard: a row takes focus and Enter opens it.
  await page.focus('[data-table="kits"] tbody tr');
  await page.keyboard.press("Enter");
  await page.waitForSelector('[data-detail="kit"]');
  await page.close();

  const sessions = await Open("/sessions");
  await Settled(sessions, "sessions");
  await sessions.locator('[data-table="sessions"] tr.row', { hasText: "Trim the wick" }).click();
  await Settled(sessions, "session-detail");
  assert.match(await sessions.textContent("main#screen"), /Done: Trim the wick/);
  await sessions.close();
});

test("a stopped server says the dashboard is not reachable, and Retry recovers", async (t) => {
  if (!Usable(t)) return;
  const page = await Open("/projects");
  await Settled(page, "projects");
  const port = server.port;
  await server.stop();
  await page.click('nav#nav a[data-id="kits"]');
  await page.waitForSelector('#error[data-kind="unreachable"]');
  const text = await page.textContent("#error");
  assert.match(text, /The dashboard is not reachable/);
  assert.match(text, /zv config start/);
  assert.ok(!/Failed to fetch/.test(text));
  await Shoot(page, "unreachable-1280");
  server = await StartServer(fx.env, { port });
  await page.click('#error button:text("Retry")');
  await Settled(page, "kits");
  await page.close();
});

test("without the token the page says how to open it; with it the screens load", async (t) => {
  if (!Usable(t)) return;
  // One dashboard serves a home at a time: the shared server steps aside.
  const port = server.port;
  await server.stop();
  const guarded = await StartServer(fx.env, { extra: { ZV_DASHBOARD_TOKEN: "lamp-token-7" } });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    await page.goto(guarded.base + "/kits");
    await page.waitForSelector('#error[data-kind="unauthorized"]');
    const text = await page.textContent("#error");
    assert.match(text, /#auth=<token>/);
    assert.match(text, /ZV_DASHBOARD_TOKEN/);
    assert.match(text, /zv config start printed/);
    await Shoot(page, "unauthorized-1280");
    await page.goto(guarded.base + "/kits#auth=lamp-token-7");
    await Settled(page, "kits");
    assert.equal(new URL(page.url()).hash, "");
    await page.close();
  } finally {
    await guarded.stop();
    server = await StartServer(fx.env, { port });
  }
});

test("the theme switch stores its choice and darkens the page", async (t) => {
  if (!Usable(t)) return;
  const page = await Open("/");
  await Settled(page, "overview");
  await page.selectOption('select[aria-label="Theme"]', "dark");
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  await page.reload();
  await Settled(page, "overview");
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  assert.equal(await page.evaluate(() => localStorage.getItem("zolvane-theme")), "dark");
  await Shoot(page, "overview-dark-1280");
  await page.close();
});

test("guided settings, migration discovery and the analytics lifecycle run by clicking", async (t) => {
  if (!Usable(t)) return;
  const page = await Open("/settings");
  await Settled(page, "settings");
  await page.waitForSelector('.guided[data-field="model"]');
  await page.fill('.guided[data-field="model"] input', "lantern-opus");
  await Act(page, "preview-model", { confirm: false });
  assert.match(await page.textContent('[data-block="guided-preview"]'), /lantern-opus/);
  await Act(page, "apply-model");
  const settings = JSON.parse(fs.readFileSync(fx.home + "/.claude/settings.json", "utf8"));
  assert.equal(settings.model, "lantern-opus");
  assert.ok(settings.hooks, "the hooks beside it were lost");
  await page.close();

  const migrate = await Open("/migrate");
  await migrate.waitForSelector('main#screen[data-screen="migrate"]');
  await Act(migrate, "migrate-discover", { confirm: false });
  const found = await migrate.textContent('[data-table="migrate-candidates"]');
  assert.ok(found.includes(fx.home + "/.claude"), found);
  await migrate.close();

  const db = await Open("/settings/database");
  await Settled(db, "settings-database");
  await Act(db, "analytics-scan", { confirm: false });
  await db.selectOption('select[aria-label="Analytics operation"]', "enable");
  await Act(db, "analytics-plan", { confirm: false });
  await Act(db, "analytics-apply");
  await db.waitForFunction(() => /Enabled\s*yes/.test(document.querySelector("main#screen").textContent));
  await db.close();
});

test("a kit installs into a project by clicking, its files in the project's folder", async (t) => {
  if (!Usable(t)) return;
  const page = await Open("/kits");
  await Settled(page, "kits");
  await page.locator('[data-table="kits"] tr.row', { hasText: "repo-guide" }).click();
  await page.waitForSelector('[data-detail="kit"]');
  await page.selectOption('[data-form="install"] select[aria-label="Scope"]', "project");
  await page.fill('[data-form="install"] input[aria-label="Project folder"]', fx.project);
  await Act(page, "install");
  assert.ok(fs.existsSync(fx.project + "/.claude/skills/build-and-test"), "no skill in the project");
  assert.ok(fs.existsSync(fx.project + "/.claude/agents/layer-reviewer.md"), "no agent in the project");
  // That install is in the project's runtime folder, with no tracked kit
  // files of the project's own: the update plan says how such an install
  // is refreshed, and writes nothing.
  const before = fs.readdirSync(fx.project, { recursive: true }).sort();
  await page.fill('[data-form="update"] input[aria-label="Update project folder"]', fx.project);
  await page.locator('[data-action="update-plan"] button').click();
  await page.waitForSelector('[data-action="update-plan"][data-phase="failed"]');
  const note = await page.textContent('[data-action="update-plan"] .action-note');
  assert.match(note, /holds no kit files tracked by zv to plan/);
  assert.match(note, /`zv update --yes` run in the project/);
  assert.deepEqual(fs.readdirSync(fx.project, { recursive: true }).sort(), before);
  await page.close();
});

test("a migration is discovered, planned and run with its progress shown", async (t) => {
  if (!Usable(t)) return;
  const target = fx.home + "/work/migrated";
  fs.mkdirSync(target, { recursive: true });
  const page = await Open("/migrate");
  await page.waitForSelector('main#screen[data-screen="migrate"]');
  await Act(page, "migrate-discover", { confirm: false });
  await page.fill('input[aria-label="Target folder"]', target);
  await Act(page, "reconcile-qm-global", { confirm: false });
  const plan = await page.textContent('[data-table="migrate-operations"]');
  assert.match(plan, /settings\.json/);
  await Act(page, "migrate-execute");
  await page.waitForSelector('[data-run="migrate-execute"] [data-end]', { timeout: 30000 });
  assert.equal(await page.getAttribute('[data-run="migrate-execute"] [data-end]', "data-end"), "completed");
  assert.match(await page.textContent('[data-run="migrate-execute"] .progress'), /(\d+) of \1/);
  const written = fs.readdirSync(target, { recursive: true });
  assert.ok(written.some((f) => String(f).endsWith("lamp-guard.cjs")), written.join(", "));
  await page.close();
});

test("a long sessions list comes a page at a time and loads the rest by clicking", async (t) => {
  if (!Usable(t)) return;
  // Its own home: the shared one has two sessions, less than a page.
  const big = MakeHome({ sessions: 205 });
  const own = await StartServer(big.env);
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    for (const [address, screen, table] of [
      ["/sessions", "sessions", "sessions"],
      ["/project/lantern", "project-dashboard", "project-sessions"],
    ]) {
      await page.goto(own.base + address);
      await Settled(page, screen);
      const note = page.locator('[data-block="session-pages"]');
      await note.waitFor();
      assert.equal(await note.getAttribute("data-shown"), "200", address);
      assert.equal(await note.getAttribute("data-total"), "205", address);
      assert.equal(await page.getAttribute(`[data-table="${table}"] .table-count`, "data-count"), "200", address);
      // The newest first: the oldest five are not on the first page.
      await page.fill(`input[aria-label="Filter ${table}"]`, "Task 204");
      assert.equal(await page.getAttribute(`[data-table="${table}"] .table-count`, "data-count"), "0", address);
      await note.locator("button", { hasText: "Load 5 more" }).click();
      await page.waitForSelector('[data-block="session-pages"]', { state: "detached" });
      assert.equal(await page.getAttribute(`[data-table="${table}"] .table-count`, "data-count"), "1", address);
      await page.fill(`input[aria-label="Filter ${table}"]`, "");
      assert.equal(await page.getAttribute(`[data-table="${table}"] .table-count`, "data-count"), "205", address);
    }
    // "Load all" takes the whole list in one reply.
    await page.goto(own.base + "/sessions");
    await Settled(page, "sessions");
    await page.locator('[data-block="session-pages"] button', { hasText: "Load all 205" }).click();
    await page.waitForSelector('[data-block="session-pages"]', { state: "detached" });
    assert.equal(await page.getAttribute('[data-table="sessions"] .table-count', "data-count"), "205");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await own.stop();
    fs.rmSync(big.home, { recursive: true, force: true });
  }
});

test("the plans list holds the plans, not the journals folder beside them", async (t) => {
  if (!Usable(t)) return;
  const page = await Open("/plans");
  await Settled(page, "plans");
  const slugs = await page.$$eval('[data-table="plans"] tbody tr', (trs) => trs.map((tr) => tr.textContent));
  assert.equal(slugs.length, 1, slugs.join(" | "));
  assert.match(slugs[0], /Launch the lantern/);
  assert.ok(!(await page.textContent("main#screen")).includes("journals"), await page.textContent("main#screen"));
  await page.close();
});

// Rows of a plan table: each row's texts by column.
const TableRows = (page, table) =>
  page.$$eval(`[data-table="${table}"] tbody tr.row`, (trs) =>
    trs.map((tr) => Object.fromEntries([...tr.querySelectorAll("td[data-col]")].map((td) => [td.dataset.col, td.textContent]))),
  );

test("a project's own kit files are planned and updated by clicking, and a stale plan is refused", async (t) => {
  if (!Usable(t)) return;
  // A kit of its own, so the other tests' kits stay as they were; and a
  // project whose ownership manifest zv tracks the kit's files in.
  const kit = fx.kitsDir + "/wick-kit";
  Write(kit + "/kit.yaml", "name: wick-kit\nversion: \"1.0.0\"\ndescription: Wick care\nexports:\n  commands:\n    - {path: commands/trim.md}\n    - {path: commands/light.md}\n");
  Write(kit + "/commands/trim.md", "# Trim\n\nTrim the wick.\n");
  Write(kit + "/commands/light.md", "# Light\n");
  const dir = fx.home + "/work/owned";
  fs.mkdirSync(dir, { recursive: true });
  Zv(fx.env, "init", "--no-interactive", dir);
  const file = dir + "/kits/wick-kit/commands/trim.md";

  const page = await Open("/kits");
  await Settled(page, "kits");
  await page.locator('[data-table="kits"] tr.row', { hasText: "wick-kit" }).click();
  await page.waitForSelector('[data-detail="kit"]');
  await page.fill('[data-form="update"] input[aria-label="Update project folder"]', dir);
  const plan = async () => {
    await Act(page, "update-plan", { confirm: false });
    return TableRows(page, "update-rows");
  };
  const row = (rows) => rows.find((r) => r.rel_path === "kits/wick-kit/commands/trim.md");
  // The first plan creates the kit's files in the project; the one the
  // user sets to skip stays out.
  let rows = await plan();
  assert.equal(row(rows)?.class, "new", JSON.stringify(rows));
  assert.ok(!fs.existsSync(file));
  await page.selectOption('select[aria-label="Action for kits/wick-kit/commands/light.md"]', "skip");
  await Act(page, "update-apply");
  assert.equal(fs.readFileSync(file, "utf8"), "# Trim\n\nTrim the wick.\n");
  assert.ok(!fs.existsSync(dir + "/kits/wick-kit/commands/light.md"), "a skipped file was written");
  assert.match(await page.textContent('[data-block="update-applied"]'), /, skipped 1\./);
  assert.match(fs.readFileSync(dir + "/.zolvane/ownership.json", "utf8"), /kits\/wick-kit\/commands\/trim\.md/);

  // The kit's source changes: the plan shows the file as an update, with
  // its diff, and the apply writes the new text.
  Write(kit + "/commands/trim.md", "# Trim\n\nTrim the wick to a quarter inch.\n");
  rows = await plan();
  assert.deepEqual([row(rows)?.class, row(rows)?.default_action], ["clean", "accept incoming"], JSON.stringify(rows));
  assert.match(await page.textContent('[data-block="update-plan"]'), /\+Trim the wick to a quarter inch\./);
  await Act(page, "update-apply");
  assert.equal(fs.readFileSync(file, "utf8"), "# Trim\n\nTrim the wick to a quarter inch.\n");

  // A plan made before the kit changed again is stale: refused, the page
  // says to plan again, and the project's file is untouched.
  Write(kit + "/commands/trim.md", "# Trim\n\nTrim the wick flat.\n");
  await plan();
  Write(kit + "/commands/trim.md", "# Trim\n\nTrim the wick to a point.\n");
  await page.locator('[data-action="update-apply"] button').click();
  await ShootBoth(page, "kit-update-confirm");
  await page.locator("dialog.confirm-dialog button.confirm").click();
  await page.waitForSelector('[data-action="update-apply"][data-phase="failed"]');
  assert.match(await page.textContent('[data-action="update-apply"] .action-note'), /changed since this plan.*Plan the update again/);
  assert.equal(fs.readFileSync(file, "utf8"), "# Trim\n\nTrim the wick to a quarter inch.\n");
  await ShootBoth(page, "kit-update-stale");
  await page.close();
});

test("a project's kit files are planned and updated from the kit registry by clicking: a version named, the latest, and a release whose signature fails", async (t) => {
  if (!Usable(t)) return;
  const strike = (v) => `# Strike\n\nStrike the flint (${v}).\n`;
  const release = (version, extra = {}) => ({ kit: "flint-kit", version, files: { "kit.yaml": `name: flint-kit\nversion: "${version}"\ndescription: Sparks\nexports:\n  commands:\n    - {path: commands/strike.md}\n`, "commands/strike.md": strike(version) }, ...extra });
  const registry = await StartRegistry({ kits: [release("1.1.0"), release("1.2.0"), release("1.3.0-beta.1", { channel: "beta", tamper: true })] });
  const own = MakeHome({ sessions: 0 });
  // The kit's local copy, older than every release, so the kits screen lists it.
  Write(own.kitsDir + "/flint-kit/kit.yaml", release("1.0.0").files["kit.yaml"]);
  Write(own.kitsDir + "/flint-kit/commands/strike.md", strike("1.0.0"));
  const dir = own.home + "/work/forge";
  fs.mkdirSync(dir, { recursive: true });
  Zv(own.env, "init", "--no-interactive", dir);
  const file = dir + "/kits/flint-kit/commands/strike.md";
  const srv = await StartServer(own.env, { extra: { ZOLVANE_REGISTRY_URL: registry.url, ...registry.keyEnv } });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  try {
    await page.goto(srv.base + "/profile");
    await Settled(page, "profile");
    await page.fill('input[aria-label="Account API key"]', "lamp-key");
    await page.locator('[data-action="login"] button').click();
    assert.equal((await Ended(page, "login")).phase, "done");

    await page.goto(srv.base + "/kits");
    await Settled(page, "kits");
    await page.locator('[data-table="kits"] tr.row', { hasText: "flint-kit" }).click();
    await page.waitForSelector('[data-detail="kit"]');
    await page.selectOption('select[aria-label="Update source"]', "remote");
    await page.fill('input[aria-label="Update registry"]', registry.url);
    await page.fill('input[aria-label="Update project folder"]', dir);
    // channel and version typed, then the plan's row of the file (null: the
    // plan failed with a note matching the last member), and the file after
    // its apply.
    for (const [channel, version, cls, after] of [
      ["", "1.1.0", "new", strike("1.1.0")],
      ["", "", "clean", strike("1.2.0")],
      ["beta", "", null, /signature does not verify/],
    ]) {
      await page.fill('input[aria-label="Update channel"]', channel);
      await page.fill('input[aria-label="Update version"]', version);
      const before = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : null;
      await page.locator('[data-action="update-plan"] button').click();
      const planned = await Ended(page, "update-plan");
      const label = channel + "/" + version;
      if (cls === null) {
        assert.equal(planned.phase, "failed", label);
        assert.match(planned.note, after, label);
        assert.equal(fs.existsSync(file) ? fs.readFileSync(file, "utf8") : null, before, label + ": a refused release wrote");
        continue;
      }
      assert.equal(planned.phase, "done", label + ": " + planned.note);
      const row = (await TableRows(page, "update-rows")).find((r) => r.rel_path === "kits/flint-kit/commands/strike.md");
      assert.equal(row?.class, cls, label);
      await Act(page, "update-apply");
      assert.equal(fs.readFileSync(file, "utf8"), after, label);
    }
    assert.match(fs.readFileSync(dir + "/.zolvane/ownership.json", "utf8"), /kits\/flint-kit\/commands\/strike\.md/);
    // What the page sent reached the registry: the version asked for, the
    // runtime's build, and the artifacts downloaded.
    const asked = registry.requests.filter((r) => r.path.endsWith("/resolve"));
    assert.ok(asked.every((r) => r.path === "/api/zolvane/registry/kits/flint-kit/runtimes/claude-code/resolve"), JSON.stringify(asked));
    assert.ok(asked.some((r) => /(^|&)version=1\.1\.0(&|$)/.test(r.query)), JSON.stringify(asked));
    assert.ok(asked.some((r) => /(^|&)channel=beta(&|$)/.test(r.query)), JSON.stringify(asked));
    assert.ok(registry.requests.some((r) => r.path === "/artifacts/flint-kit/claude-code/1.1.0.tar.gz"));
    assert.ok(registry.requests.some((r) => r.path === "/artifacts/flint-kit/claude-code/1.2.0.tar.gz"));
    assert.ok(!registry.requests.some((r) => r.path.includes("1.3.0-beta.1")), "a release whose signature failed was downloaded");
    await ShootBoth(page, "kit-update-remote");
  } finally {
    await page.close();
    await srv.stop();
    await registry.stop();
    fs.rmSync(own.home, { recursive: true, force: true });
  }
});

// An action's note once it ended, failed or done.
async function Ended(page, name) {
  await page.waitForSelector(`[data-action="${name}"]:is([data-phase="done"],[data-phase="failed"])`, { timeout: 30000 });
  return { phase: await page.getAttribute(`[data-action="${name}"]`, "data-phase"), note: await page.textContent(`[data-action="${name}"] .action-note`) };
}

test("MCP servers are verified, and mirrored into Codex's config by clicking", async (t) => {
  if (!Usable(t)) return;
  const page = await Open("/mcp");
  await Settled(page, "mcp");
  // A server whose program does not start is a finding, not a failed request.
  for (const [server, note] of [
    ["lamp-echo", /^Answers \(/],
    ["lamp-oil", /^Failed: /],
  ]) {
    await page.locator(`[data-action="verify-${server}"] button`).click();
    const end = await Ended(page, "verify-" + server);
    assert.equal(end.phase, "done", server + ": " + end.note);
    assert.match(end.note, note, server);
  }
  await ShootBoth(page, "mcp-verified");

  const toml = fx.home + "/.codex/config.toml";
  const before = fs.existsSync(toml) ? fs.readFileSync(toml, "utf8") : null;
  await Act(page, "mcp-link-plan", { confirm: false });
  assert.match(await page.textContent('[data-fields="mcp-link-plan"]'), /lamp-echo/);
  assert.equal(fs.existsSync(toml) ? fs.readFileSync(toml, "utf8") : null, before, "the plan wrote");
  await Act(page, "mcp-link-apply");
  const written = fs.readFileSync(toml, "utf8");
  assert.match(written, /\[mcp_servers\.lamp-echo\]/);
  assert.match(written, /lamp-echo\.cjs/);
  assert.match(Zv(fx.env, "mcp", "list"), /lamp-echo/);
  await page.close();
});

test("a subagent's model is set, inherited and reset by clicking, and the CLI and its file agree", async (t) => {
  if (!Usable(t)) return;
  const kit = fx.kitsDir + "/keeper-kit";
  Write(kit + "/kit.yaml", "name: keeper-kit\nversion: \"1.0.0\"\ndescription: Keeps the wick\nexports:\n  agents:\n    - {path: agents/wick-keeper.md}\n");
  Write(kit + "/agents/wick-keeper.md", "---\nname: wick-keeper\ndescription: Keeps wicks trimmed\n---\nKeep the wick trimmed.\n");
  Zv(fx.env, "kit", "install", "keeper-kit", "--local", "--kits-dir", fx.kitsDir, "--global", "--yes");
  const file = fx.home + "/.claude/agents/wick-keeper.md";
  const page = await Open("/subagents/models");
  await Settled(page, "agent-models");
  const row = () => page.locator('[data-table="agent-models"] tr.row', { hasText: "wick-keeper" });
  await row().waitFor();
  const cli = () => JSON.parse(Zv(fx.env, "agents", "model", "list", "--json")).data.agents.find((a) => a.agent === "wick-keeper");
  // action, the model typed, then the model the file carries, the user's
  // setting the CLI reads back, and the screen's model column (null: no
  // model line). Reset drops the setting, and the kit's file as shipped
  // comes back.
  for (const [action, typed, inFile, override, shown] of [
    ["set", "lantern-haiku", "lantern-haiku", { model: "lantern-haiku" }, "lantern-haiku"],
    ["reset", "", null, undefined, "inherit"],
    ["set", "lantern-sonnet", "lantern-sonnet", { model: "lantern-sonnet" }, "lantern-sonnet"],
    ["inherit", "", "inherit", { model: "inherit" }, "inherit"],
  ]) {
    if (typed) await row().locator('input[aria-label="Model of wick-keeper"]').fill(typed);
    await Act(page, `${action}-model-claude-code-wick-keeper`);
    const model = (fs.readFileSync(file, "utf8").match(/^model: (.*)$/m) || [])[1] || null;
    assert.equal(model, inFile, action + ": " + fs.readFileSync(file, "utf8"));
    assert.deepEqual(cli().user_override, override, action + ": " + JSON.stringify(cli()));
    await page.waitForFunction(([m]) => {
      const tr = [...document.querySelectorAll('[data-table="agent-models"] tr.row')].find((r) => r.textContent.includes("wick-keeper"));
      return tr && tr.querySelector('td[data-col="desired"]').textContent === m;
    }, [shown]);
  }
  await ShootBoth(page, "agent-models");
  await page.close();
});

test("a subagent's model is set for one project by choosing its scope: the project's config holds it, not the user's", async (t) => {
  if (!Usable(t)) return;
  const kit = fx.kitsDir + "/ember-kit";
  Write(kit + "/kit.yaml", "name: ember-kit\nversion: \"1.0.0\"\ndescription: Tends embers\nexports:\n  agents:\n    - {path: agents/ember-keeper.md}\n");
  Write(kit + "/agents/ember-keeper.md", "---\nname: ember-keeper\ndescription: Keeps embers glowing\n---\nKeep the embers glowing.\n");
  const dir = fx.home + "/work/hearth";
  fs.mkdirSync(dir, { recursive: true });
  Zv(fx.env, "projects", "add", dir);
  ZvIn(dir, fx.env, "kit", "install", "ember-kit", "--local", "--kits-dir", fx.kitsDir, "--yes");
  const file = dir + "/.claude/agents/ember-keeper.md";
  assert.ok(fs.existsSync(file), "the kit did not install into the project");
  const projectConfig = dir + "/.zolvane/config.yaml";
  const userConfig = fx.home + "/.zolvane/config.yaml";
  const userBefore = fs.existsSync(userConfig) ? fs.readFileSync(userConfig, "utf8") : null;
  const cli = () => JSON.parse(Zv(fx.env, "agents", "model", "list", "--project", dir, "--json")).data.agents.find((a) => a.agent === "ember-keeper" && a.install_scope === "project");

  const page = await Open("/subagents/models");
  await Settled(page, "agent-models");
  await page.selectOption('select[aria-label="Model settings scope"]', "hearth");
  const row = () => page.locator('[data-table="agent-models"] tr.row', { hasText: "ember-keeper" });
  await row().waitFor();
  assert.match(await row().textContent(), /in the project/);
  // An agent installed for the user is not changed from a project's scope.
  const globalRow = page.locator('[data-table="agent-models"] tr.row', { hasText: "wick-keeper" });
  if (await globalRow.count()) assert.equal(await globalRow.locator("button").count(), 0, await globalRow.textContent());
  // action, the model typed, the file's model line, and the project's
  // setting the CLI reads back (the user's stays unset).
  for (const [action, typed, inFile, override] of [
    ["set", "lantern-opus", "lantern-opus", { model: "lantern-opus" }],
    ["reset", "", null, undefined],
  ]) {
    if (typed) await row().locator('input[aria-label="Model of ember-keeper"]').fill(typed);
    const note = await Act(page, `${action}-model-claude-code-ember-keeper`);
    if (action === "set") assert.match(note, /hearth\/\.zolvane\/config\.yaml/);
    const model = (fs.readFileSync(file, "utf8").match(/^model: (.*)$/m) || [])[1] || null;
    assert.equal(model, inFile, action + ": " + fs.readFileSync(file, "utf8"));
    assert.deepEqual(cli().project_override, override, action + ": " + JSON.stringify(cli()));
    assert.equal(cli().user_override, undefined, action);
    assert.equal(fs.readFileSync(projectConfig, "utf8").includes("lantern-opus"), action === "set", action + ": " + projectConfig);
    assert.equal(fs.existsSync(userConfig) ? fs.readFileSync(userConfig, "utf8") : null, userBefore, action + ": the user's config changed");
  }
  await ShootBoth(page, "agent-models-project");
  await page.close();
});

test("a settings file and a file of the user's own are saved by clicking; bad input writes nothing", async (t) => {
  if (!Usable(t)) return;
  const settings = fx.home + "/.claude/settings.json";
  const codex = fx.home + "/.codex/config.toml";
  const current = JSON.parse(fs.readFileSync(settings, "utf8"));
  const page = await Open("/settings");
  await Settled(page, "settings");
  // The file, the text typed, and whether it is saved (else refused with
  // the file as it was).
  for (const [id, file, text, saved] of [
    ["claude-code", settings, "{\"model\": ", false],
    ["claude-code", settings, JSON.stringify({ ...current, cleanupPeriodDays: 12 }, null, 2) + "\n", true],
    ["codex", codex, "model = \n", false],
    ["codex", codex, (fs.existsSync(codex) ? fs.readFileSync(codex, "utf8") : "") + "\nmodel = \"lantern-codex\"\n", true],
  ]) {
    const before = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : null;
    const box = page.locator(`details[data-file="${id}"]`);
    if (!(await box.evaluate((e) => e.open))) await box.locator("summary").click();
    await box.locator("textarea").fill(text);
    await box.locator(`[data-action="validate-${id}"] button`).click();
    const check = await Ended(page, "validate-" + id);
    assert.match(check.note, saved ? /^Valid\./ : /^Not valid: /, id + ": " + check.note);
    await box.locator(`[data-action="save-${id}"] button`).click();
    await page.locator("dialog.confirm-dialog button.confirm").click();
    const end = await Ended(page, "save-" + id);
    assert.equal(end.phase, saved ? "done" : "failed", id + ": " + end.note);
    assert.equal(fs.existsSync(file) ? fs.readFileSync(file, "utf8") : null, saved ? text : before, id);
  }
  assert.equal(JSON.parse(fs.readFileSync(settings, "utf8")).cleanupPeriodDays, 12);
  assert.ok(JSON.parse(fs.readFileSync(settings, "utf8")).hooks, "the hooks beside it were lost");
  await page.close();

  const own = await Open("/commands");
  await Settled(own, "commands");
  for (const [rel, text, saved, where] of [
    ["wick-trim.md", "# Trim the wick\n", true, fx.home + "/.zolvane/commands/wick-trim.md"],
    ["../escape.md", "# Out\n", false, fx.home + "/.zolvane/escape.md"],
    ["notes.txt", "plain\n", false, fx.home + "/.zolvane/commands/notes.txt"],
  ]) {
    await own.fill('[data-form="own-file"] input[aria-label="File path"]', rel);
    await own.fill('[data-form="own-file"] textarea', text);
    await own.locator('[data-action="own-file-save"] button').click();
    await own.locator("dialog.confirm-dialog button.confirm").click();
    const end = await Ended(own, "own-file-save");
    assert.equal(end.phase, saved ? "done" : "failed", rel + ": " + end.note);
    assert.equal(fs.existsSync(where) ? fs.readFileSync(where, "utf8") : null, saved ? text : null, rel);
    if (!saved) assert.match(end.note, /content save: /, rel);
  }
  await ShootBoth(own, "commands-own-file");
  await own.close();
});

test("the update check says in words why it cannot tell, and offers no install then", async (t) => {
  if (!Usable(t)) return;
  const page = await Open("/dashboard");
  await Settled(page, "system");
  const end = await Act(page, "updater-check", { confirm: false });
  // This build is not a release and has no installed program to replace:
  // the check answers that, and the install button stays away.
  assert.match(end, /^(Could not check: [a-z]|Up to date)/, end);
  assert.ok(!/_/.test(end), "a wire word in the note: " + end);
  assert.equal(await page.locator('[data-action="updater-apply"]').count(), 0);
  await page.close();
});

test("a release build checks a signed loopback release host: a newer release, one whose signature fails, one without this machine's builds", async (t) => {
  if (!Usable(t)) return;
  // A development build is never offered an update: a copy of the zv
  // linked with a release version serves the page here.
  const release = process.env.ZV_RELEASE_BIN;
  if (!release || !fs.existsSync(release)) return t.skip("no release-versioned zv (the zv_release_test_build target)");
  const cli = { kind: "cli", name: "zv", bytes: "#!/bin/sh\necho zv 1.1.0\n" };
  const gui = { kind: "gui", name: "zv-gui", bytes: "#!/bin/sh\necho zv-gui 1.1.0\n" };
  // the releases published, and the check's note
  for (const [label, zvReleases, note] of [
    ["newer", [{ version: "1.1.0", artifacts: [cli, gui] }], /^Version 1\.1\.0 is available \(this is 1\.0\.0\)\. Install it with `zv self-update`\.$/],
    ["tampered", [{ version: "1.1.0", artifacts: [cli, gui], tamper: true }], /^Could not check: the release's signature does not verify/],
    ["no desktop build", [{ version: "1.1.0", artifacts: [cli] }], /^Could not check: the newest release has no build of zv and its desktop app for this machine\.$/],
  ]) {
    const registry = await StartRegistry({ zvReleases });
    const own = MakeHome({ sessions: 0 });
    const bin = own.home + "/bin/zv";
    fs.mkdirSync(path.dirname(bin), { recursive: true });
    fs.copyFileSync(release, bin);
    fs.chmodSync(bin, 0o755);
    const env = { ...own.env, ...registry.keyEnv, PATH: path.dirname(bin) + ":" + own.env.PATH };
    const srv = await StartServer(env, { bin });
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    try {
      await page.goto(srv.base + "/dashboard");
      await Settled(page, "system");
      const end = await Act(page, "updater-check", { confirm: false });
      assert.match(end, note, label);
      // This zv is not the desktop app, so the page offers no install: the
      // note says how it is installed instead.
      assert.equal(await page.locator('[data-action="updater-apply"]').count(), 0, label);
      assert.ok(registry.requests.some((r) => r.path === "/channels/stable/binary-update.json"), label);
      if (label === "newer") {
        // The command line reads the same release host alike (not run
        // synchronously: the host answers from this process).
        const doc = JSON.parse((await promisify(execFile)(bin, ["self-update", "--check", "--json"], { env, encoding: "utf8" })).stdout);
        assert.equal(doc.data.latest_version, "1.1.0");
        await ShootBoth(page, "updater-available");
      }
      assert.equal(fs.readFileSync(bin).equals(fs.readFileSync(release)), true, label + ": the program changed");
    } finally {
      await page.close();
      await srv.stop();
      await registry.stop();
      fs.rmSync(own.home, { recursive: true, force: true });
    }
  }
});

test("signed in to a loopback registry: notices read stay read after a reload, and feedback is filed and listed", async (t) => {
  if (!Usable(t)) return;
  // Its own home and server: the registry address is the server's setting.
  const notice = (id, title, dismissible) => ({ id, type: "popup_banner", severity: "info", title, message: title + ".", cta: null, dismissible, dismissKey: id + "-key", startsAt: "2027-01-01T00:00:00Z", endsAt: "2099-01-01T00:00:00Z", priority: 1 });
  const registry = await StartRegistry({ notices: [notice("n-oil", "Oil prices fell", true), notice("n-wick", "New wicks", false)], delays: { "/api/zolvane/feedback": 1500 } });
  const own = MakeHome({ sessions: 0 });
  const srv = await StartServer(own.env, { extra: { ZOLVANE_REGISTRY_URL: registry.url } });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const readCol = () => page.$$eval('[data-table="announcements"] tr.row', (trs) => trs.map((tr) => tr.querySelector('td[data-col="title"]').textContent + "=" + tr.querySelector('td[data-col="read"]').textContent));
  try {
    await page.goto(srv.base + "/profile");
    await Settled(page, "profile");
    // A wrong key is refused and nothing is stored; the right one signs in.
    const session = own.home + "/.zolvane/auth/session.json";
    for (const [key, phase] of [["not-the-key", "failed"], ["lamp-key", "done"]]) {
      await page.fill('input[aria-label="Account API key"]', key);
      await page.locator('[data-action="login"] button').click();
      assert.equal((await Ended(page, "login")).phase, phase, key);
      assert.equal(fs.existsSync(session), phase === "done", key);
    }
    assert.match(await page.textContent('[data-fields="account-status"]'), /keeper@lamp\.test/);
    assert.equal(JSON.parse(fs.readFileSync(session, "utf8")).cli.token, "lamp-session");

    await page.waitForSelector('[data-table="announcements"]');
    assert.deepEqual(await readCol(), ["Oil prices fell=no", "New wicks=no"]);
    await page.locator('[data-action="read-n-wick"] button').click();
    await page.waitForFunction(() => !document.querySelector('[data-action="read-n-wick"]'));
    await page.locator('[data-action="dismiss-n-oil"] button').click();
    await page.waitForFunction(() => !document.body.textContent.includes("Oil prices fell"));
    await ShootBoth(page, "profile-notices");
    await page.reload();
    await Settled(page, "profile");
    await page.waitForSelector('[data-table="announcements"]');
    assert.deepEqual(await readCol(), ["New wicks=yes"]);
    const state = JSON.parse(fs.readFileSync(own.home + "/.zolvane/notifications/state.json", "utf8"));
    assert.match(JSON.stringify(state), /n-wick/);
    assert.match(JSON.stringify(state), /n-oil/);

    await page.goto(srv.base + "/feedback");
    await Settled(page, "feedback");
    await page.fill('input[aria-label="Feedback title"]', "The wick smokes");
    await page.fill('textarea[aria-label="Feedback text"]', "It smokes when trimmed short.");
    // A preview of a draft edited since says nothing more about it.
    assert.match(await Act(page, "feedback-preview", { confirm: false }), /would be sent\./);
    const previewNote = () => page.waitForFunction(() => document.querySelector('[data-action="feedback-preview"]').dataset.phase === "idle" && document.querySelector('[data-action="feedback-preview"] .action-note').textContent === "");
    await page.fill('input[aria-label="Feedback title"]', "The wick smokes!");
    await previewNote();
    await page.fill('input[aria-label="Feedback title"]', "The wick smokes");
    await Act(page, "feedback-preview", { confirm: false });
    assert.match(await page.textContent('[data-block="feedback-preview"]'), /It smokes when trimmed short\./);
    // The registry takes its time: the button says it is busy and takes
    // no second click meanwhile.
    await page.locator('[data-action="feedback-submit"] button').click();
    await page.locator("dialog.confirm-dialog button.confirm").click();
    const busy = page.locator('[data-action="feedback-submit"] button');
    await page.waitForSelector('[data-action="feedback-submit"][data-phase="running"]');
    assert.equal(await busy.isDisabled(), true);
    assert.equal(await busy.getAttribute("aria-busy"), "true");
    assert.match(await page.textContent('[data-action="feedback-submit"] .action-note'), /Working/);
    await ShootBoth(page, "feedback-sending");
    await page.waitForSelector('[data-block="feedback-sent"]', { timeout: 15000 });
    assert.match(await page.textContent('[data-block="feedback-sent"]'), /issue 41/);
    // The preview went with the report: its byte count goes too.
    await previewNote();
    const filed = registry.requests.filter((r) => r.path === "/api/zolvane/feedback");
    assert.equal(filed.length, 1);
    assert.equal(filed[0].auth, "Bearer lamp-session");
    assert.match(filed[0].body, /The wick smokes/);
    const reports = JSON.parse(fs.readFileSync(own.home + "/.zolvane/feedback/reports.json", "utf8"));
    assert.match(JSON.stringify(reports), /The wick smokes/);
    await page.waitForSelector('[data-table="feedback-reports"] >> text=The wick smokes');
    await ShootBoth(page, "feedback-sent");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await srv.stop();
    await registry.stop();
    fs.rmSync(own.home, { recursive: true, force: true });
  }
});
