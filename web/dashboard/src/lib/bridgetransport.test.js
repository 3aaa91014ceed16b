// The desktop window's transport against stand-in bound objects: which
// call each route becomes, how a missing route or object and a failed call
// reach the screens, and a stream's life on the bridge's events.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BridgeCall, MakeBridgeTransport } from "./bridgetransport.js";

test("routes become the bound calls with their arguments", () => {
  const cases = [
    ["GET", "/api/kits", null, ["KitsAPI", "ListKits", []]],
    ["GET", "/api/kits/repo-guide/skills", null, ["KitsAPI", "ListSkills", ["repo-guide"]]],
    ["POST", "/api/projects", { path: "/w/a" }, ["ProjectsAPI", "AddProject", [{ path: "/w/a" }]]],
    ["DELETE", "/api/projects/my%20app", null, ["ProjectsAPI", "RemoveProject", ["my app"]]],
    ["GET", "/api/projects/p/plans/s1/files?path=a%2Fb.md", null, ["PlansAPI", "ReadPlanFile", ["p", "s1", "a/b.md"]]],
    ["GET", "/api/projects/p/sessions/abc?limit=50", null, ["SessionsAPI", "GetSession", ["p", "abc", 50, 0]]],
    ["GET", "/api/activity?limit=1000", null, ["ActivityAPI", "ListActivity", [1000, ""]]],
    ["POST", "/api/config", { step_id: "theme", value: "dark" }, ["SettingsAPI", "UpdateConfig", ["theme", "dark"]]],
    ["GET", "/api/journals/entry?project_id=p&slug=s", null, ["JournalsAPI", "GetJournal", ["p", "s"]]],
    ["POST", "/api/analytics/apply", { plan_id: "a1" }, ["AnalyticsAPI", "ApplyAnalyticsPlan", ["a1"]]],
    // One route, two calls, by what the body asks.
    ["POST", "/api/browsers/hooks/mutate", { identity_key: "k1", enable: true }, ["HookInventoryAPI", "EnableHook", [{ identityKey: "k1", fingerprint: "" }]]],
    ["POST", "/api/browsers/hooks/mutate", { identity_key: "k1", fingerprint: "f", enable: false }, ["HookInventoryAPI", "DisableHook", [{ identityKey: "k1", fingerprint: "f" }]]],
    // The kit update object spells its members in camelCase.
    ["POST", "/api/kit-update/apply", { project_dir: "/w", plan_id: "p1", choices: [{ rel_path: "a.md", action: "take" }] }, ["KitUpdateAPI", "ApplyUpdatePlan", [{ projectDir: "/w", planId: "p1", choices: [{ relPath: "a.md", action: "take" }] }]]],
    ["POST", "/api/migrate/reconcile", { candidate_id: "c1", target_dir: "/w", options: { mode: "merge" } }, ["MigrateAPI", "Reconcile", ['{"candidateId":"c1","targetDir":"/w","options":{"mode":"merge"}}']]],
  ];
  for (const [method, path, body, [type, name, args]] of cases) {
    const call = BridgeCall(method, path, body);
    assert.ok(call, method + " " + path);
    assert.deepEqual([call.type, call.method, call.args], [type, name, args], method + " " + path);
  }
  const mcp = BridgeCall("GET", "/api/mcp");
  assert.deepEqual(mcp.calls.map((c) => [c.method, c.member]), [["ListMcpConfigServers", "servers"], ["ListMcpKnownServers", "knownServers"]]);
  // The method matters: the list route does not delete.
  assert.equal(BridgeCall("DELETE", "/api/projects"), null);
  assert.equal(BridgeCall("GET", "/api/secrets/approvals"), null);
});

function Bridge(objects) {
  const listeners = {};
  const runtime = {
    EventsOn(name, fn) {
      (listeners[name] = listeners[name] || []).push(fn);
      return () => (listeners[name] = listeners[name].filter((f) => f !== fn));
    },
  };
  const emit = (name, v) => (listeners[name] || []).slice().forEach((f) => f(v));
  return { t: MakeBridgeTransport(objects, runtime), emit, listeners };
}

test("replies come back as the route's document; gaps and failures are told apart", async () => {
  const { t } = Bridge({
    KitsAPI: { ListKits: async () => [{ id: "alpha", version: "2.3.1" }] },
    ProjectsAPI: { RemoveProject: async () => undefined, AddProject: async () => Promise.reject(new Error("AddProject: path must be a text")) },
  });
  assert.equal(t.name, "bridge");
  assert.deepEqual(await t.request({ method: "GET", path: "/api/kits" }), { kits: [{ id: "alpha", version: "2.3.1" }] });
  assert.equal(await t.request({ method: "DELETE", path: "/api/projects/x" }), null);
  // A route the object answers in camelCase comes back in the route's snake_case, names and all.
  const read = Bridge({
    ProjectsAPI: { ListProjects: async () => [{ name: "lantern", detectedKits: ["a"], runtimeSurfaces: [{ runtime: "claude-code" }] }] },
    SettingsAPI: { GetConfigSchema: async () => ({ steps: [{ id: "theme", requiredOptional: "optional", emptyValue: "" }] }), GetConfig: async () => ({ configPath: "/c", settings: { statuslineLayout: "x" } }) },
    BrowsersAPI: { ListMcpConfigServers: async () => [{ name: "fs" }], ListMcpKnownServers: async () => [{ name: "git" }] },
  });
  assert.deepEqual(await read.t.request({ method: "GET", path: "/api/projects" }), { projects: [{ name: "lantern", detected_kits: ["a"], runtime_surfaces: [{ runtime: "claude-code" }] }] });
  assert.deepEqual(await read.t.request({ method: "GET", path: "/api/config/schema" }), { steps: [{ id: "theme", required_or_optional: "optional", empty_value: "" }] });
  // Only the document's own members: the settings keep their ids.
  assert.deepEqual(await read.t.request({ method: "GET", path: "/api/config" }), { config_path: "/c", settings: { statuslineLayout: "x" } });
  assert.deepEqual(await read.t.request({ method: "GET", path: "/api/mcp" }), { servers: [{ name: "fs" }], knownServers: [{ name: "git" }] });
  const plan = Bridge({ KitUpdateAPI: { BuildUpdatePlan: async () => ({ planId: "p1", rows: [{ relPath: "a.md", defaultAction: "take" }] }) } });
  assert.deepEqual(await plan.t.request({ method: "POST", path: "/api/kit-update/plan", body: { kit_ids: ["alpha"] } }), {
    plan_id: "p1",
    rows: [{ rel_path: "a.md", default_action: "take" }],
  });
  const cases = [
    [{ method: "GET", path: "/api/nothing-here" }, "absent", /no bridge for GET \/api\/nothing-here/],
    [{ method: "GET", path: "/api/usage/summary" }, "absent", /UsageAPI/],
    [{ method: "POST", path: "/api/projects", body: {} }, "failed", /path must be a text/],
  ];
  for (const [req, kind, message] of cases) {
    await assert.rejects(t.request(req), (e) => e.kind === kind && message.test(e.message), req.path);
  }
});

test("a stream starts under a fresh id, delivers its items and stops on abort", async () => {
  const calls = [];
  const { t, emit, listeners } = Bridge({
    ActivityAPI: {
      StartActivityStream: async (id) => calls.push(["start", id]),
      StopActivityStream: async (id) => calls.push(["stop", id]),
    },
  });
  const frames = [];
  const stop = new AbortController();
  const done = t.follow("/api/activity/stream", (f) => frames.push(JSON.parse(f.data)), stop.signal);
  await new Promise((r) => setTimeout(r, 0));
  const id = calls[0][1];
  assert.match(id, /^[0-9a-f]{16}$/);
  emit("activity-status:" + id, "open");
  emit("activity:" + id, { kind: "kit.install" });
  emit("activity:0000000000000000", { kind: "another stream" });
  stop.abort();
  await done;
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(frames, [{ kind: "kit.install" }]);
  assert.deepEqual(calls, [["start", id], ["stop", id]]);
  assert.equal((listeners["activity:" + id] || []).length, 0, "the listeners go with the stream");

  // A stream that ends with an error status rejects; one with no bridge is absent.
  const again = Bridge({ ActivityAPI: { StartActivityStream: async () => null, StopActivityStream: async () => null } });
  const failing = again.t.follow("/api/activity/stream", () => {});
  await new Promise((r) => setTimeout(r, 0));
  const name = Object.keys(again.listeners).find((n) => n.startsWith("activity-status:"));
  again.emit(name, "activity: the feed could not be read");
  await assert.rejects(failing, (e) => e.kind === "failed" && /could not be read/.test(e.message));
  await assert.rejects(again.t.follow("/api/migrate/execute", () => {}), (e) => e.kind === "absent" && /MigrateAPI/.test(e.message));
  await assert.rejects(again.t.follow("/api/sessions/stream", () => {}), (e) => e.kind === "absent");
});

test("a migration run streams its progress and its end, and a failed run still ends with its document", async () => {
  const started = [];
  const { t, emit } = Bridge({ MigrateAPI: { StartMigrateStream: async (...a) => started.push(a), StopMigrateStream: async () => null } });
  const frames = [];
  const run = t.follow("/api/migrate/execute", (f) => frames.push([f.event, JSON.parse(f.data).status]), undefined, { method: "POST", body: { plan_id: "p1", dry_run: true } });
  await new Promise((r) => setTimeout(r, 0));
  const [id, req] = started[0];
  assert.deepEqual(JSON.parse(req), { PlanID: "p1", DryRun: true });
  emit("migrate-status:" + id, "open");
  emit("migrate:" + id, { planId: "p1", opIndex: 0, totalOps: 2, status: "applied" });
  emit("migrate:" + id, { planId: "p1", status: "failed", durationMs: 12 });
  emit("migrate-status:" + id, "failed");
  await run;
  assert.deepEqual(frames, [["progress", "applied"], ["end", "failed"]]);
});
