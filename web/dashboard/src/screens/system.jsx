// The overview, the system and account screens, analytics, migration,
// security, feedback, insights and usage.
import { useRef, useState } from "preact/hooks";
import { useRoute } from "../lib/useroute.js";
import { Follow, Get, Post } from "../lib/transport.js";
import { Count, Duration, Size, State, Time, Tokens } from "../lib/format.js";
import { Table } from "../ui/table.jsx";
import { Action } from "../ui/action.jsx";
import { Fields, ReplyView, TextField } from "../ui/fields.jsx";
import { RouteScreen, ListOf, Section } from "./common.jsx";
import { Screen } from "../ui/layout.jsx";

// A block over one more route of a screen, with its own wait and error.
function RouteBlock({ title, path, name, children }) {
  const route = useRoute(path);
  return (
    <Section title={title} name={name}>
      {route.status === "error" ? (
        <p class="error">{route.error.message}</p>
      ) : !route.data ? (
        <p class="loading">Loading…</p>
      ) : children ? (
        children(route.data, route.reload)
      ) : (
        <ReplyView reply={route.data} name={name} depth={1} />
      )}
    </Section>
  );
}

export function Overview() {
  const route = useRoute("/api/overview");
  return (
    <RouteScreen id="overview" title="Overview" route={route}>
      {(data) => (
        <>
          <ReplyView reply={data} name="overview" />
          <nav class="quick" aria-label="Common screens">
            <a href="/kits">Kits</a> <a href="/projects">Projects</a> <a href="/sessions">Sessions</a> <a href="/activity">Activity</a> <a href="/usage">Usage</a>
          </nav>
        </>
      )}
    </RouteScreen>
  );
}

// Why a check could not say whether an update exists, in words.
const CHECK_REASONS = {
  cli_target_unresolved: "the zv program to update was not found on this machine",
  install_manager_unverified: "zv was installed by a package manager that could not be checked; update it there",
  release_check_unavailable: "the release host did not answer",
  invalid_current_version: "this build's version is not a release version",
  release_signature_invalid: "the release's signature does not verify, so it is not trusted",
  missing_required_artifact: "the newest release has no build of zv and its desktop app for this machine",
  desktop_build_unavailable: "the newest release has no desktop build for this machine yet",
};

function CheckLine(r) {
  if (!r) return "No answer.";
  if (r.available)
    return (
      "Version " + (r.latestVersion || "?") + " is available (this is " + r.currentVersion + ")." +
      // This page installs the desktop build together with its zv; a zv
      // running on its own updates itself from the command line.
      (r.canApply ? "" : r.reason === "rollback_in_progress" ? " A rollback is still in progress: finish it with `zv rollback --to v2` first." : " Install it with `zv self-update`.")
    );
  if (r.status === "current") return "Up to date (" + r.currentVersion + ").";
  if (r.status === "managed-install") return "Installed by " + (r.installManager || "a package manager") + "; update it there.";
  return "Could not check: " + (CHECK_REASONS[r.reason] || State(r.reason || r.status)) + ".";
}

export function SystemDashboard() {
  const route = useRoute("/api/system/versions");
  const [check, setCheck] = useState(null);
  return (
    <RouteScreen id="system" title="System" route={route}>
      {(versions) => (
        <>
          <Section title="Versions" name="versions">
            <ReplyView reply={versions} name="versions" depth={1} />
            <div class="form-row">
              <Action name="updater-check" label="Check for updates" run={() => Get("/api/updater/check")} describe={CheckLine} onDone={setCheck} />
              {check && check.available && check.canApply && (
                <Action
                  name="updater-apply"
                  label={"Install " + (check.latestVersion || "the update")}
                  confirm={<p>Download and install zv {check.latestVersion} in place of {check.currentVersion}? The running version is kept for rollback.</p>}
                  run={() => Post("/api/updater/apply", { includeDesktop: true, version: check.latestVersion || "" })}
                  describe={(r) =>
                    r && r.applied
                      ? "Installed zv " + (r.version || check.latestVersion) + (r.restartRequired ? "; restart zv to use it." : ".")
                      : r && r.restartRequired
                        ? "zv " + (r.version || check.latestVersion) + " is staged; restart zv to finish."
                        : (r && r.message) || State((r && r.status) || "unknown") + "."
                  }
                />
              )}
            </div>
            {check && <ReplyView reply={check} name="updater-check" depth={1} />}
          </Section>
          <RouteBlock title="Agents on this machine" path="/api/coding-agents" name="coding-agents" />
          <RouteBlock title="Stores" path="/api/system/stores" name="stores" />
          <RouteBlock title="Backups" path="/api/backups" name="backups" />
          <RouteBlock title="Hook checks" path="/api/system/hook-diagnostics" name="hook-diagnostics" />
        </>
      )}
    </RouteScreen>
  );
}

const ANALYTICS_OPS = [
  ["enable", "Turn on"],
  ["refresh", "Refresh"],
  ["rebuild", "Rebuild"],
  ["disable", "Turn off"],
  ["delete", "Delete the database"],
];

export function Database() {
  const route = useRoute("/api/analytics/status");
  const [scan, setScan] = useState(null);
  const [op, setOp] = useState("enable");
  const [plan, setPlan] = useState(null);
  return (
    <RouteScreen id="settings-database" title="Analytics database" route={route}>
      {(status, reload) => (
        <>
          <p>The local index of the agents' sessions that the usage, insights and statistics screens read. Sessions are only read, never changed.</p>
          <ReplyView reply={status} name="analytics" />
          <Section title="Sources" name="analytics-scan">
            <Action name="analytics-scan" label="Look for sources" run={() => Get("/api/analytics/scan")} describe={(r) => (r.has_sources ? "Sources found." : "No session sources found.")} onDone={setScan} />
            {scan && <Table name="analytics-roots" rows={scan.roots || []} empty="No session folders." columns={[{ key: "kind", label: "Source" }, { key: "state", label: "State", value: (r) => State(r.state) }, { key: "source_count", label: "Files", numeric: true }, { key: "reason", label: "Note" }]} />}
          </Section>
          <Section title="Change the database" name="analytics-change">
            <div class="form-row">
              <select value={op} onChange={(e) => (setOp(e.currentTarget.value), setPlan(null))} aria-label="Analytics operation">
                {ANALYTICS_OPS.map(([v, l]) => (
                  <option value={v}>{l}</option>
                ))}
              </select>
              <Action name="analytics-plan" label="Plan" run={() => Post("/api/analytics/plan", { operation: op })} describe={(p) => "Planned; valid until " + Time(p.expires_at) + "."} onDone={setPlan} />
              {plan && (
                <Action
                  name="analytics-apply"
                  label="Apply"
                  danger={op === "delete"}
                  confirm={<p>{ANALYTICS_OPS.find((o) => o[0] === plan.operation)?.[1] || plan.operation} the analytics database now?</p>}
                  run={() => Post("/api/analytics/apply", { plan_id: plan.plan_id })}
                  describe={() => "Applied."}
                  onDone={() => {
                    setPlan(null);
                    reload();
                  }}
                />
              )}
            </div>
          </Section>
        </>
      )}
    </RouteScreen>
  );
}

// Progress of a stream a write started: a bar over the operations and the
// last status line, then how it ended.
function RunStream({ path, body, label, confirm, name, onDone }) {
  const [progress, setProgress] = useState(null);
  const [end, setEnd] = useState(null);
  const [running, setRunning] = useState(false);
  const stop = useRef(null);
  const run = () => {
    setRunning(true);
    setEnd(null);
    setProgress(null);
    stop.current = new AbortController();
    return Follow(
      path,
      (f) => {
        let v;
        try {
          v = JSON.parse(f.data);
        } catch {
          return;
        }
        if (f.event === "progress") setProgress(v);
        else setEnd(v);
      },
      stop.current.signal,
      { method: "POST", body: body() },
    ).finally(() => setRunning(false));
  };
  const total = progress ? progress.total_ops || progress.totalOps || 0 : 0;
  const at = progress ? (progress.op_index ?? progress.opIndex ?? 0) + 1 : 0;
  return (
    <div class="run" data-run={name}>
      <Action name={name} label={label} confirm={confirm} run={run} describe={() => ""} onDone={onDone} disabled={running} />
      {(running || progress) && (
        <div class="progress">
          <progress max={total || 1} value={at} aria-label="Progress" /> {at} of {total}{" "}
          <span class="muted">{progress && progress.op ? (progress.op.rel_path || progress.op.relPath) + " " + State(progress.status) : ""}</span>
        </div>
      )}
      {end && (
        <p class={end.status === "completed" ? "ok" : "error"} data-end={end.status}>
          {State(end.status)} in {Duration(end.duration_ms ?? end.durationMs)}.
        </p>
      )}
    </div>
  );
}

function LegacyMigration() {
  const [disc, setDisc] = useState(null);
  const [plan, setPlan] = useState(null);
  return (
    <Section title="Kits of the earlier product" name="legacy">
      <Action name="legacy-discover" label="Look for earlier kits" run={() => Post("/api/migrate/legacy/discover", {})} describe={(d) => Count((d.findings || []).length) + " found."} onDone={setDisc} />
      {disc && (
        <>
          <Table name="legacy-findings" rows={disc.findings || []} empty="Nothing of the earlier product was found." columns={Object.keys((disc.findings || [])[0] || { kit: 1 }).filter((k) => typeof (disc.findings[0] || {})[k] !== "object").map((k) => ({ key: k, label: State(k.replace(/([a-z])([A-Z])/g, "$1 $2")) }))} />
          <Action name="legacy-plan" label="Plan the move" disabled={(disc.findings || []).length === 0} run={() => Post("/api/migrate/legacy/plan", { discoveryToken: disc.discoveryToken })} describe={(p) => Count((p.operations || []).length) + " operations planned."} onDone={setPlan} />
        </>
      )}
      {plan && (
        <>
          <ReplyView reply={{ summary: plan.summary, archiveRoot: plan.archiveRoot }} name="legacy-plan" depth={1} />
          <RunStream
            name="legacy-execute"
            label="Move the kits"
            path="/api/migrate/legacy/execute"
            confirm={<p>Move the earlier product's kits as planned? Its files are archived under {plan.archiveRoot} first.</p>}
            body={() => ({ planToken: plan.planToken, planId: plan.planId })}
          />
        </>
      )}
    </Section>
  );
}

export function Migrate() {
  const [paths, setPaths] = useState("");
  const [disc, setDisc] = useState(null);
  const [target, setTarget] = useState("");
  const [plan, setPlan] = useState(null);
  const [dry, setDry] = useState(false);
  return (
    <Screen id="migrate" title="Migrate" state={disc ? "ready" : "idle"}>
        <p>Bring skills, agents and settings from another tool's folders into a project: find the sources, plan, then run.</p>
        <div class="form-row">
          <label>
            More folders <input value={paths} onInput={(e) => setPaths(e.currentTarget.value)} aria-label="More source folders" placeholder="/path/one, /path/two" />
          </label>
          <Action
            name="migrate-discover"
            label="Discover sources"
            run={() => Post("/api/migrate/discover", paths.trim() ? { paths: paths.split(",").map((p) => p.trim()).filter(Boolean) } : {})}
            describe={(d) => Count((d.candidates || []).length) + " sources found."}
            onDone={(d) => {
              setDisc(d);
              setTarget((t) => t || (d.host_info && d.host_info.default_project_dir) || "");
            }}
          />
        </div>
        {disc && (
          <>
            <label>
              Target folder <input value={target} onInput={(e) => setTarget(e.currentTarget.value)} aria-label="Target folder" />
            </label>
            <Table
              name="migrate-candidates"
              rows={disc.candidates || []}
              rowKey={(c) => c.id}
              empty="No sources were found. Name folders above to examine them."
              columns={[
                { key: "kind", label: "Kind", value: (c) => State(c.kind) },
                { key: "path", label: "Folder" },
                { key: "exists", label: "Exists", value: (c) => (c.exists ? "yes" : "no") },
                { key: "file_count", label: "Files", numeric: true },
                { key: "size_bytes", label: "Size", numeric: true, render: (c) => Size(c.size_bytes) },
                { key: "last_modified_at", label: "Changed", render: (c) => Time(c.last_modified_at) },
                {
                  key: "plan",
                  label: "Plan",
                  value: () => "",
                  render: (c) => (
                    <Action name={"reconcile-" + c.id} label="Plan" disabled={!c.exists} run={() => Post("/api/migrate/reconcile", { candidate_id: c.id, target_dir: target, options: { mode: "merge" } })} describe={(p) => Count((p.operations || []).length) + " operations."} onDone={setPlan} />
                  ),
                },
              ]}
            />
          </>
        )}
        {plan && (
          <Section title="Plan" name="migrate-plan">
            <Fields record={plan.summary || {}} name="migrate-summary" />
            <Table
              name="migrate-operations"
              rows={plan.operations || []}
              empty="Nothing to move: the target already has it all."
              columns={[
                { key: "op", label: "Operation", value: (o) => State(o.op) },
                { key: "rel_path", label: "File" },
                { key: "size_bytes", label: "Size", numeric: true, render: (o) => Size(o.size_bytes) },
                { key: "reason", label: "Why" },
              ]}
            />
            <label>
              <input type="checkbox" checked={dry} onChange={(e) => setDry(e.currentTarget.checked)} /> Dry run (write nothing)
            </label>
            <RunStream name="migrate-execute" label="Run the plan" path="/api/migrate/execute" confirm={<p>Run the plan: {Count((plan.operations || []).length)} operations into {target}{dry ? " (dry run)" : ""}?</p>} body={() => ({ plan_id: plan.plan_id, dry_run: dry })} />
          </Section>
        )}
        <LegacyMigration />
    </Screen>
  );
}

// The notices the account's service sends, marked read or dismissed here;
// the marks live in the home, so they hold across reloads and windows.
function Announcements() {
  const feed = useRoute("/api/announcements");
  const marks = useRoute("/api/notifications/read-state");
  if (feed.status === "error") return <p class="error">{feed.error.message}</p>;
  if (!feed.data || !marks.data) return <p class="loading">Loading…</p>;
  const read = new Set(marks.data.read_ids || []);
  const dismissed = new Set(marks.data.dismissed_ids || []);
  const items = ListOf(feed.data, "items").filter((i) => !dismissed.has(i.id));
  const unread = items.filter((i) => !read.has(i.id));
  const mark = (i, dismiss) => Post("/api/notifications/read-state", { id: i.id, dismissed: dismiss });
  return (
    <>
      <Table
        name="announcements"
        rows={items}
        rowKey={(i) => i.id}
        empty={"No notices" + (dismissed.size ? " (" + dismissed.size + " dismissed)" : "") + ". Notices come from the account's service once you are signed in."}
        columns={[
          { key: "title", label: "Notice" },
          { key: "message", label: "Message" },
          { key: "severity", label: "Kind", value: (i) => State(i.severity) },
          { key: "startsAt", label: "From", render: (i) => Time(i.startsAt) },
          { key: "read", label: "Read", value: (i) => (read.has(i.id) ? "yes" : "no") },
          {
            key: "mark",
            label: "",
            value: () => "",
            render: (i) => (
              <span class="form-row">
                {!read.has(i.id) && <Action name={"read-" + i.id} label="Mark read" run={() => mark(i, false)} describe={() => "Read."} onDone={marks.reload} />}
                {i.dismissible && <Action name={"dismiss-" + i.id} label="Dismiss" run={() => mark(i, true)} describe={() => "Dismissed."} onDone={marks.reload} />}
              </span>
            ),
          },
        ]}
      />
      <Action name="mark-read" label="Mark all read" disabled={unread.length === 0} run={() => Promise.all(unread.map((i) => mark(i, false)))} describe={() => "Marked read."} onDone={marks.reload} />
    </>
  );
}

export function Profile() {
  const route = useRoute("/api/account/vendra-link");
  // No route reads the sign-in back: the page shows what the last sign-in
  // or sign-out in this tab answered.
  const [account, setAccount] = useState(null);
  const [key, setKey] = useState("");
  const [registry, setRegistry] = useState("");
  return (
    <RouteScreen id="profile" title="Account" route={route}>
      {(link) => (
        <>
          <Section title="Account" name="account">
            {account && (
              <Fields
                record={account}
                name="account-status"
                fields={[
                  { key: "authenticated", label: "Signed in", format: (v) => (v ? "yes" : "no") },
                  { key: "email", label: "Email" },
                  { key: "authMethod", label: "How", format: (v) => State(v) },
                  { key: "createdAt", label: "Since", format: (v) => Time(v) },
                ]}
              />
            )}
            <div class="form-row">
              <TextField label="API key" aria="Account API key" type="password" value={key} onValue={setKey} />
              <TextField label="Registry" aria="Registry address" value={registry} onValue={setRegistry} placeholder="(the configured one)" />
              <Action
                name="login"
                label="Sign in"
                disabled={!key}
                run={() => Post("/api/account/login/api-key", registry.trim() ? { apiKey: key, registryUrl: registry.trim() } : { apiKey: key })}
                describe={(r) => "Signed in" + (r && r.email ? " as " + r.email : "") + "."}
                onDone={(r) => (setKey(""), setAccount(r))}
              />
              <Action name="logout" label="Sign out" confirm={<p>Sign out of the account on this machine?</p>} run={() => Post("/api/account/logout", {})} describe={() => "Signed out."} onDone={(r) => setAccount(r || { authenticated: false })} />
            </div>
          </Section>
          <Section title="Registry link" name="vendra-link">
            <Fields
              record={link}
              name="vendra-link"
              fields={[
                { key: "state", label: "State", format: (v) => State(v) },
                { key: "issuer", label: "Account service" },
                { key: "subject", label: "Account" },
                { key: "linkedAt", label: "Linked", format: (v) => Time(v) },
                { key: "reason", label: "Why" },
                { key: "next", label: "Next step" },
              ]}
            />
            <p class="muted">Linking opens the account service's sign-in page in your browser and waits for it (up to five minutes).</p>
            <div class="form-row">
              <Action name="link" label="Link registry" confirm={<p>Link this machine to the registry account? Your browser opens the sign-in page.</p>} run={() => Post("/api/account/vendra-link/link", {})} describe={(r) => "Linked: " + State(r && r.state) + "."} onDone={route.reload} />
              <Action name="unlink" label="Unlink registry" disabled={link.state === "not_linked"} confirm={<p>Remove the registry link?</p>} run={() => Post("/api/account/vendra-link/unlink", {})} describe={() => "Unlinked."} onDone={route.reload} />
            </div>
          </Section>
          <Section title="Notices" name="announcements">
            <Announcements key={account ? String(account.authenticated) + account.email : ""} />
          </Section>
        </>
      )}
    </RouteScreen>
  );
}

export function Changelog() {
  const route = useRoute("/api/releases/changelog");
  return (
    <RouteScreen id="changelog" title="Changelog" route={route}>
      {(data) => <ReplyView reply={data} name="changelog" />}
    </RouteScreen>
  );
}

export function Security() {
  const [audit, setAudit] = useState(null);
  const [redact, setRedact] = useState(null);
  return (
    <Screen id="security" title="Security">
          <Section title="Scripts the kits run" name="script-audit">
            <p>Reads every script the kits carry and names what each may do (network, processes, files outside the project).</p>
            <Action name="script-audit" label="Audit the kits' scripts" run={() => Post("/api/security/script-audit", {})} describe={() => "Audited."} onDone={setAudit} />
            {audit && <ReplyView reply={audit} name="script-audit" depth={1} />}
          </Section>
          <Section title="Credentials in session transcripts" name="redact">
            <p>Finds keys and tokens in the agents' transcripts; a dry run first shows what would be masked.</p>
            <Action name="redact-dry" label="Find credentials" run={() => Post("/api/security/session-redact", { apply: false })} onDone={setRedact} describe={() => "Checked."} />
            {redact && (
              <>
                <ReplyView reply={redact} name="redact" depth={1} />
                <Action name="redact-apply" label="Mask them" danger confirm={<p>Rewrite the transcripts with the credentials masked? This cannot be undone except from the backups.</p>} run={() => Post("/api/security/session-redact", { apply: true, confirm_apply: true })} onDone={setRedact} />
              </>
            )}
          </Section>
    </Screen>
  );
}

const FEEDBACK_TYPES = [
  ["bug", "Something is wrong"],
  ["feature", "A new feature"],
  ["enhancement", "Make something better"],
];

// A report is previewed exactly as it would be sent (secrets and paths
// masked), then sent with the account's sign-in; the service files it as an
// issue and this machine keeps the list of what it sent.
export function Feedback() {
  const route = useRoute("/api/feedback/reports");
  const [draft, setDraft] = useState({ type: "bug", title: "", body: "", repro: "", registry_url: "" });
  const [preview, setPreview] = useState(null);
  const [sent, setSent] = useState(null);
  const set = (k) => (v) => (setDraft({ ...draft, [k]: v }), setPreview(null));
  const typed = (k) => (e) => set(k)(e.currentTarget.value);
  const ready = draft.title.trim() && (draft.body.trim() || draft.repro.trim());
  const body = () => {
    const b = { type: draft.type, title: draft.title, body: draft.body, repro: draft.repro };
    if (draft.registry_url.trim()) b.registry_url = draft.registry_url.trim();
    return b;
  };
  return (
    <RouteScreen id="feedback" title="Feedback" route={route}>
      {(data, reload) => (
        <>
          <div class="form-row" data-form="feedback">
            <label>
              Kind{" "}
              <select value={draft.type} onChange={typed("type")} aria-label="Feedback kind">
                {FEEDBACK_TYPES.map(([v, l]) => (
                  <option value={v}>{l}</option>
                ))}
              </select>
            </label>
            <TextField label="Title" aria="Feedback title" value={draft.title} onValue={set("title")} />
            <TextField label="Registry" aria="Feedback registry" value={draft.registry_url} onValue={set("registry_url")} placeholder="(the signed-in one)" />
          </div>
          <textarea rows={5} value={draft.body} onInput={typed("body")} aria-label="Feedback text" placeholder="What went wrong, or what would help?" />
          <textarea rows={3} value={draft.repro} onInput={typed("repro")} aria-label="Feedback steps" placeholder="Steps to see it (optional)" />
          <div class="form-row">
            <Action name="feedback-preview" label="Preview" disabled={!ready} run={() => Post("/api/feedback/preview", body())} onDone={setPreview} idleWhen={!preview} describe={(p) => Size(p.payload_bytes) + " would be sent."} />
            {preview && (
              <Action
                name="feedback-submit"
                label="Send"
                confirm={<p>Send this report ({Size(preview.payload_bytes)}) to the vendor's service? It is filed as an issue.</p>}
                run={() => Post("/api/feedback/submit", body())}
                describe={(r) => "Sent" + (r.issue_number ? " as issue " + r.issue_number : "") + "."}
                onDone={(r) => (setSent(r), setPreview(null), setDraft({ ...draft, title: "", body: "", repro: "" }), reload())}
              />
            )}
          </div>
          {sent && (
            <p class="done" role="status" data-block="feedback-sent">
              Sent{sent.issue_number ? " as issue " + sent.issue_number : ""}
              {sent.issue_url ? " (" + sent.issue_url + ")" : ""}.
            </p>
          )}
          {preview && (
            <Section title="What would be sent" name="feedback-preview">
              <pre class="rendered">{preview.rendered_body}</pre>
              {Object.keys(preview.redactions || {}).length > 0 && (
                <p class="muted">
                  Masked:{" "}
                  {Object.entries(preview.redactions)
                    .map(([k, n]) => n + " " + k)
                    .join(", ")}
                </p>
              )}
            </Section>
          )}
          <Section title="Reports sent from this machine" name="reports">
            <Table
              name="feedback-reports"
              rows={ListOf(data)}
              rowKey={(r) => String(r.issue_number) + r.submitted_at}
              empty="No reports sent from this machine yet."
              columns={[
                { key: "issue_number", label: "Issue", numeric: true },
                { key: "title", label: "Title" },
                { key: "type", label: "Kind", value: (r) => State(r.type) },
                { key: "submitted_at", label: "Sent", render: (r) => Time(r.submitted_at) },
                { key: "state", label: "State", value: (r) => (r.status_available ? State(r.state) : "unknown") },
                { key: "issue_url", label: "Link", render: (r) => (r.issue_url ? <a href={r.issue_url} target="_blank" rel="noopener noreferrer">open</a> : "") },
              ]}
            />
          </Section>
        </>
      )}
    </RouteScreen>
  );
}

export function Insights() {
  const route = useRoute("/api/insights");
  return (
    <RouteScreen id="insights" title="Insights" route={route}>
      {(data) => (
        <>
          <ReplyView reply={data} name="insights" />
          <RouteBlock title="Work in progress" path="/api/insight-work" name="insight-work" />
        </>
      )}
    </RouteScreen>
  );
}

export function Usage() {
  const route = useRoute("/api/usage/summary");
  const stats = useRoute("/api/sessions/stats");
  return (
    <RouteScreen id="usage" title="Usage" route={route}>
      {(data) => (
        <>
          <ReplyView reply={data} name="usage" />
          <Section title="Tokens by runtime, last 30 days" name="session-stats">
            {stats.data ? (
              <Table
                name="session-stats"
                rows={ListOf(stats.data, "rows")}
                empty="No session used tokens in the last 30 days."
                columns={[
                  { key: "label", label: "Runtime", value: (r) => r.label || r.key },
                  { key: "value", label: "Tokens", numeric: true, render: (r) => Tokens(r.value) },
                  { key: "quality", label: "Counted", value: (r) => State(r.quality) },
                ]}
              />
            ) : stats.status === "error" ? (
              <p class="error">{stats.error.message}</p>
            ) : (
              <p class="loading">Loading…</p>
            )}
          </Section>
          <RouteBlock title="Limits" path="/api/usage/limits" name="limits" />
        </>
      )}
    </RouteScreen>
  );
}

export function Secrets() {
  return (
    <Screen id="secrets" title="Secrets">
      <p>
        The vault's secrets, approvals and audit need the vault's passphrase, which only a terminal or the desktop window can ask for. Use{" "}
        <code>zv secrets list</code> in a terminal, or open this screen in <code>zv gui</code>.
      </p>
    </Screen>
  );
}
