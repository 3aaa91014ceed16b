// The transport of the desktop window: the page's routes answered by the
// window's bound objects (window.api.<Type>.<Method>(...), each a Promise)
// instead of HTTP. Each route names the call it becomes; a route with no
// call here, or whose object this window lacks, fails as "absent" so its
// screen says it is not available in the window. Streams run on the
// bridge's events: start under an id, items on "<prefix><id>", a final
// status on "<prefix>-status:<id>", stop on abort.
import { TransportError } from "./transport.js";

const Q = (q, k) => q.get(k) || "";

// [method, path pattern, (match, body, query) -> [Type, Method, args], key?, spelling?].
// A reply passes as it is, but a list under key becomes the route's
// document {key: list}, as the HTTP route answers it. A SNAKE route's
// object spells its members in camelCase where the route uses snake_case:
// the body goes over in the object's spelling and the reply comes back in
// the route's.
const SNAKE = "snake";
// The route spells only its reply's own members in snake_case (the
// settings inside keep their ids).
const TOP = "top";
const ROUTES = [
  ["GET", /^\/api\/health$/, () => ["HealthAPI", "GetHealth", []]],
  ["GET", /^\/api\/surfaces$/, () => ["SurfacesAPI", "ListSurfaces", []], "surfaces"],
  ["GET", /^\/api\/coding-agents$/, () => ["HealthAPI", "ListCodingAgents", []], "agents"],
  ["GET", /^\/api\/overview$/, () => ["ActivityAPI", "GetOverview", []]],
  ["GET", /^\/api\/kits$/, () => ["KitsAPI", "ListKits", []], "kits"],
  ["GET", /^\/api\/kits\/([^/]+)\/skills$/, (m) => ["KitsAPI", "ListSkills", [m[1]]], "skills"],
  ["GET", /^\/api\/skills\/graph$/, (m, b, q) => ["KitsAPI", "ListSkillGraph", [Q(q, "kit"), Q(q, "skill")]]],
  ["POST", /^\/api\/local-kits\/activate$/, (m, b) => ["KitsAPI", "ActivateLocalKit", [b]]],
  ["POST", /^\/api\/kit-update\/plan$/, (m, b) => ["KitUpdateAPI", "BuildUpdatePlan", [b]], "", SNAKE],
  ["POST", /^\/api\/kit-update\/apply$/, (m, b) => ["KitUpdateAPI", "ApplyUpdatePlan", [b]], "", SNAKE],
  ["GET", /^\/api\/projects$/, () => ["ProjectsAPI", "ListProjects", []], "projects", SNAKE],
  ["POST", /^\/api\/projects$/, (m, b) => ["ProjectsAPI", "AddProject", [b]]],
  ["GET", /^\/api\/projects\/([^/]+)\/config$/, (m) => ["ProjectConfigAPI", "GetProjectConfig", [m[1]]]],
  ["GET", /^\/api\/projects\/([^/]+)\/sessions$/, (m) => ["SessionsAPI", "ListSessions", [m[1]]], "sessions", SNAKE],
  ["GET", /^\/api\/projects\/([^/]+)\/sessions\/([^/]+)$/, (m, b, q) => ["SessionsAPI", "GetSession", [m[1], m[2], Number(Q(q, "limit")) || 0, Number(Q(q, "cursor")) || 0]], "", SNAKE],
  ["GET", /^\/api\/projects\/([^/]+)\/plans$/, (m) => ["PlansAPI", "ListPlans", [m[1]]], "plans", SNAKE],
  ["GET", /^\/api\/projects\/([^/]+)\/plans\/([^/]+)$/, (m) => ["PlansAPI", "GetPlan", [m[1], m[2]]], "", SNAKE],
  ["GET", /^\/api\/projects\/([^/]+)\/plans\/([^/]+)\/files$/, (m, b, q) => ["PlansAPI", "ReadPlanFile", [m[1], m[2], Q(q, "path")]]],
  ["GET", /^\/api\/projects\/([^/]+)$/, (m) => ["ProjectsAPI", "GetProject", [m[1]]], "", SNAKE],
  ["DELETE", /^\/api\/projects\/([^/]+)$/, (m) => ["ProjectsAPI", "RemoveProject", [m[1]]]],
  ["GET", /^\/api\/plans$/, () => ["PlansAPI", "ListPlans", [""]], "plans", SNAKE],
  ["GET", /^\/api\/journals$/, (m, b, q) => ["JournalsAPI", "ListJournals", [Q(q, "project_id")]], "journals", SNAKE],
  ["GET", /^\/api\/journals\/entry$/, (m, b, q) => ["JournalsAPI", "GetJournal", [Q(q, "project_id"), Q(q, "slug")]], "", SNAKE],
  ["GET", /^\/api\/activity$/, (m, b, q) => ["ActivityAPI", "ListActivity", [Number(Q(q, "limit")) || 0, Q(q, "since")]], "events", SNAKE],
  ["GET", /^\/api\/activity\/stats$/, (m, b, q) => ["ActivityAPI", "GetActivityStats", [Q(q, "runtime"), Q(q, "kit"), Q(q, "window"), false]], "", SNAKE],
  ["GET", /^\/api\/sessions\/stats$/, () => ["SessionsAPI", "GetSessionStats", [{}]], "", SNAKE],
  ["POST", /^\/api\/security\/session-redact$/, (m, b) => ["SessionRedactAPI", "RedactSessions", [b]]],
  ["GET", /^\/api\/config$/, () => ["SettingsAPI", "GetConfig", []], "", TOP],
  ["GET", /^\/api\/config\/schema$/, () => ["SettingsAPI", "GetConfigSchema", []], "", SNAKE],
  ["POST", /^\/api\/config$/, (m, b) => ["SettingsAPI", "UpdateConfig", [String(b.step_id || ""), typeof b.value === "string" ? b.value : JSON.stringify(b.value)]]],
  ["GET", /^\/api\/config\/effective$/, (m, b, q) => ["EffectiveConfigAPI", "GetEffectiveConfig", [{ kitId: Q(q, "kit_id"), projectDir: Q(q, "project_dir"), adapterTarget: Q(q, "adapter_target") }]]],
  ["GET", /^\/api\/settings\/agent-files$/, () => ["SettingsAPI", "ListAgentSettings", []], "files"],
  ["POST", /^\/api\/settings\/agent-files$/, (m, b) => ["SettingsAPI", "SaveAgentSettings", [b]]],
  ["POST", /^\/api\/settings\/agent-files\/validate$/, (m, b) => ["SettingsAPI", "ValidateAgentSettings", [b]]],
  ["GET", /^\/api\/settings\/guided$/, (m, b, q) => ["SettingsAPI", "GetGuidedSettings", [Q(q, "harness")]]],
  ["POST", /^\/api\/settings\/guided\/preview$/, (m, b) => ["SettingsAPI", "PreviewGuidedSetting", [b]]],
  ["POST", /^\/api\/settings\/guided\/apply$/, (m, b) => ["SettingsAPI", "ApplyGuidedSetting", [b]]],
  ["GET", /^\/api\/browsers\/hooks$/, () => ["HookInventoryAPI", "ListHooks", []], "hooks"],
  ["POST", /^\/api\/browsers\/hooks\/mutate$/, (m, b) => ["HookInventoryAPI", b.enable ? "EnableHook" : "DisableHook", [{ identityKey: b.identity_key, fingerprint: b.fingerprint || "" }]]],
  ["GET", /^\/api\/browsers\/agents$/, () => ["BrowsersAPI", "ListAgents", []], "agents", SNAKE],
  ["GET", /^\/api\/browsers\/commands$/, () => ["BrowsersAPI", "ListCommands", []], "commands", SNAKE],
  ["GET", /^\/api\/browsers\/workflows$/, () => ["BrowsersAPI", "ListWorkflows", []], "workflows", SNAKE],
  // The route's one document is two of the object's lists.
  ["GET", /^\/api\/mcp$/, () => [["BrowsersAPI", "ListMcpConfigServers", [], "servers"], ["BrowsersAPI", "ListMcpKnownServers", [], "knownServers"]]],
  ["POST", /^\/api\/mcp\/preview$/, (m, b) => ["BrowsersAPI", "PreviewMcpMutation", [b]]],
  ["POST", /^\/api\/mcp\/apply$/, (m, b) => ["BrowsersAPI", "ApplyMcpMutation", [b]]],
  ["POST", /^\/api\/mcp\/verify$/, (m, b) => ["BrowsersAPI", "VerifyMcpServer", [b.name]]],
  ["POST", /^\/api\/mcp\/link$/, (m, b) => ["BrowsersAPI", "LinkMcp", [b]]],
  ["GET", /^\/api\/agent-models$/, () => ["AgentModelsAPI", "ListAgentModels", []]],
  ["POST", /^\/api\/agent-models\/mutate$/, (m, b) => ["AgentModelsAPI", "MutateAgentModel", [b.project || "", b.runtime, b.agent, b.scope || "", b.action, b.model, b.reasoningEffort]]],
  ["POST", /^\/api\/agent-models\/apply$/, (m, b) => ["AgentModelsAPI", "ApplyAgentModels", [b.project || "", b.runtime, b.agent, b.confirm === true, b.confirmedDrift || []]]],
  ["GET", /^\/api\/system\/stores$/, () => ["StoresAPI", "ListStores", []], "stores", SNAKE],
  ["GET", /^\/api\/backups$/, () => ["BackupsAPI", "ListBackups", []], "backups", SNAKE],
  ["GET", /^\/api\/system\/hook-diagnostics$/, (m, b, q) => ["HookDiagnosticsAPI", "GetHookDiagnostics", [Q(q, "scope"), Q(q, "project_id"), Number(Q(q, "limit")) || 0]], "", SNAKE],
  ["GET", /^\/api\/system\/versions$/, () => ["UpdaterAPI", "ListReleaseVersions", []]],
  ["GET", /^\/api\/releases\/changelog$/, () => ["UpdaterAPI", "GetReleaseChangelog", []]],
  ["POST", /^\/api\/updater\/check$/, () => ["UpdaterAPI", "CheckForUpdate", []]],
  ["POST", /^\/api\/updater\/apply$/, (m, b) => ["UpdaterAPI", "ApplyUpdate", [b]]],
  ["GET", /^\/api\/analytics\/status$/, () => ["AnalyticsAPI", "GetAnalyticsStatus", []], "", SNAKE],
  ["GET", /^\/api\/analytics\/scan$/, () => ["AnalyticsAPI", "ScanAnalyticsSources", []]],
  ["POST", /^\/api\/analytics\/plan$/, (m, b) => ["AnalyticsAPI", "PlanAnalyticsOperation", [b.operation]], "", SNAKE],
  ["POST", /^\/api\/analytics\/apply$/, (m, b) => ["AnalyticsAPI", "ApplyAnalyticsPlan", [b.planId]], "", SNAKE],
  ["GET", /^\/api\/usage\/summary$/, (m, b, q) => ["UsageAPI", "GetSummary", [Q(q, "period") || "day", Q(q, "live") === "true"]]],
  ["GET", /^\/api\/usage\/limits$/, (m, b, q) => ["UsageLimitsAPI", "GetUsageLimits", [Q(q, "providers")]]],
  ["POST", /^\/api\/notifications\/read-state$/, (m, b) => ["NotificationsAPI", b.dismissed ? "DismissNotification" : "MarkNotificationRead", [String(b.id || "")]]],
  ["GET", /^\/api\/announcements$/, () => ["AnnouncementsAPI", "ListAnnouncements", []]],
  ["POST", /^\/api\/security\/script-audit$/, (m, b) => ["ScriptAuditAPI", "AuditScripts", [b]]],
  ["GET", /^\/api\/account\/vendra-link$/, () => ["AccountAPI", "VendraLinkStatus", []]],
  ["POST", /^\/api\/account\/login\/api-key$/, (m, b) => ["AccountAPI", "LoginWithAPIKey", [b.apiKey, b.registry || ""]]],
  ["POST", /^\/api\/account\/vendra-link\/link$/, () => ["AccountAPI", "LinkVendra", []]],
  ["POST", /^\/api\/account\/vendra-link\/unlink$/, () => ["AccountAPI", "UnlinkVendra", []]],
  ["GET", /^\/api\/feedback\/reports$/, () => ["FeedbackAPI", "GetFeedbackReports", []]],
  ["POST", /^\/api\/feedback\/preview$/, (m, b) => ["FeedbackAPI", "PreviewFeedback", [b]]],
  ["POST", /^\/api\/feedback\/submit$/, (m, b) => ["FeedbackAPI", "SubmitFeedback", [b]]],
  ["GET", /^\/api\/insights$/, () => ["ActivityAPI", "GetInsights", [{}]]],
  ["GET", /^\/api\/insight-work$/, () => ["ActivityAPI", "ListInsightWork", [{}]]],
  ["POST", /^\/api\/migrate\/discover$/, (m, b) => ["MigrateAPI", "Discover", [JSON.stringify(b)]]],
  ["POST", /^\/api\/migrate\/reconcile$/, (m, b) => ["MigrateAPI", "Reconcile", [JSON.stringify({ candidateId: b.candidate_id, targetDir: b.target_dir, options: b.options })]]],
  ["POST", /^\/api\/migrate\/legacy\/discover$/, (m, b) => ["MigrateAPI", "DiscoverLegacyKits", [JSON.stringify(b)]]],
  ["POST", /^\/api\/migrate\/legacy\/plan$/, (m, b) => ["MigrateAPI", "PlanLegacyKitTransition", [JSON.stringify(b)]]],
];

// Streams: the start call's arguments after the id, the events' prefix,
// each item's frame event, and whether any final status ends it well (a
// migration's end document says how it went; the activity tail only ends).
const IsProgress = (v) => v && typeof v === "object" && "opIndex" in v;
const STREAMS = [
  { re: /^\/api\/activity\/stream$/, type: "ActivityAPI", start: "StartActivityStream", stop: "StopActivityStream", prefix: "activity", args: () => [], event: () => "activity", anyEnd: false },
  {
    re: /^\/api\/migrate\/execute$/, type: "MigrateAPI", start: "StartMigrateStream", stop: "StopMigrateStream", prefix: "migrate",
    args: (b) => [JSON.stringify({ PlanID: b.plan_id || "", DryRun: b.dry_run === true })],
    event: (v) => (IsProgress(v) ? "progress" : "end"), anyEnd: true,
  },
  {
    re: /^\/api\/migrate\/legacy\/execute$/, type: "MigrateAPI", start: "StartLegacyKitMigrateStream", stop: "StopLegacyKitMigrateStream", prefix: "migrate-legacy",
    args: (b) => [JSON.stringify(b)],
    event: (v) => (IsProgress(v) ? "progress" : "end"), anyEnd: true,
  },
];

function Decode(part) {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

// Every member name of a document through fn, at every depth.
export function Respell(v, fn) {
  if (Array.isArray(v)) return v.map((x) => Respell(x, fn));
  if (!v || typeof v !== "object") return v;
  return Object.fromEntries(Object.entries(v).map(([k, x]) => [fn(k), Respell(x, fn)]));
}
const ToCamel = (k) => k.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
// Where the route's name is not the object's respelled.
const ROUTE_NAMES = { requiredOptional: "required_or_optional" };
const ToSnake = (k) => ROUTE_NAMES[k] || k.replace(/[A-Z]/g, (c) => "_" + c.toLowerCase());

// The call a request becomes: {type, method, args, key, reply(v)}, or
// {calls: [{type, method, args, member}...]} for a route whose document is
// several calls' replies, or null for a route the bridge has no call for.
export function BridgeCall(method, path, body) {
  const url = new URL(path, "zv://app");
  for (const [m, re, make, key, spelling] of ROUTES) {
    if (m !== method) continue;
    const match = re.exec(url.pathname);
    if (!match) continue;
    const parts = match.map((p, i) => (i === 0 ? p : Decode(p)));
    const given = spelling === SNAKE ? Respell(body || {}, ToCamel) : body || {};
    const made = make(parts, given, url.searchParams);
    if (Array.isArray(made[0])) {
      const calls = made.map(([type, name, args, member]) => ({ type, method: name, args, member }));
      return { calls, key, reply: (v) => v };
    }
    const [type, name, args] = made;
    const reply =
      spelling === SNAKE
        ? (v) => Respell(v, ToSnake)
        : spelling === TOP
          ? (v) => (v && typeof v === "object" && !Array.isArray(v) ? Object.fromEntries(Object.entries(v).map(([k, x]) => [ToSnake(k), x])) : v)
          : (v) => v;
    return { type, method: name, args, key, reply };
  }
  return null;
}

function StreamID() {
  const b = new Uint8Array(8);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

function Lacks(what) {
  return new TransportError("absent", "The desktop window has no bridge for " + what + ".");
}

// api is window.api; runtime is window.runtime (EventsOn(name, fn) -> off).
export function MakeBridgeTransport(api, runtime) {
  function Bound(type, method, what) {
    const obj = api && api[type];
    if (!obj || typeof obj[method] !== "function") throw Lacks(what + " (" + type + ")");
    return obj[method];
  }
  async function Call(type, method, args, what) {
    const fn = Bound(type, method, what);
    try {
      return await fn(...args);
    } catch (e) {
      throw new TransportError("failed", (e && e.message) || String(e));
    }
  }
  return {
    name: "bridge",
    async request({ method = "GET", path, body }) {
      const call = BridgeCall(method, path, body);
      if (!call) throw Lacks(method + " " + path.split("?")[0]);
      if (call.calls) {
        const parts = await Promise.all(call.calls.map((c) => Call(c.type, c.method, c.args, path.split("?")[0])));
        return Object.fromEntries(call.calls.map((c, i) => [c.member, parts[i]]));
      }
      const reply = await Call(call.type, call.method, call.args, path.split("?")[0]);
      if (reply === undefined || reply === null) return null;
      const spelled = call.reply(reply);
      return call.key && Array.isArray(spelled) ? { [call.key]: spelled } : spelled;
    },
    follow(path, onFrame, signal, opts = {}) {
      const pathname = new URL(path, "zv://app").pathname;
      const row = STREAMS.find((r) => r.re.test(pathname));
      if (!row || !runtime) return Promise.reject(Lacks("the stream " + pathname));
      const { type, start, stop, prefix } = row;
      try {
        Bound(type, start, pathname);
      } catch (e) {
        return Promise.reject(e);
      }
      const id = StreamID();
      return new Promise((resolve, reject) => {
        const offs = [];
        const end = (fn, v) => {
          offs.forEach((off) => off());
          offs.length = 0;
          fn(v);
        };
        offs.push(runtime.EventsOn(prefix + ":" + id, (item) => onFrame({ id: "", event: row.event(item), data: JSON.stringify(item) })));
        offs.push(
          runtime.EventsOn(prefix + "-status:" + id, (status) => {
            if (status === "open") return;
            if (row.anyEnd || status === "closed" || status === "done" || status === "cancelled") end(resolve);
            else end(reject, new TransportError("failed", String(status)));
          }),
        );
        if (signal) {
          signal.addEventListener("abort", () => {
            Call(type, stop, [id], pathname).catch(() => {});
            end(resolve);
          });
        }
        Call(type, start, [id, ...row.args(opts.body || {})], pathname).catch((e) => end(reject, e));
      });
    },
  };
}
