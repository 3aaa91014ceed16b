// Kits: what can be installed, which are installed and at which version,
// with install, update (a plan first, then its apply) and the skills of
// each kit; kits whose manifest does not read are named, not dropped.
import { useState } from "preact/hooks";
import { useRoute } from "../lib/useroute.js";
import { Post } from "../lib/transport.js";
import { Count, Size, State } from "../lib/format.js";
import { Table } from "../ui/table.jsx";
import { Action } from "../ui/action.jsx";
import { Fields, TextField } from "../ui/fields.jsx";
import { RouteScreen, ListOf, Section, enc } from "./common.jsx";

const RUNTIMES = ["claude-code", "codex", "cursor", "opencode", "pi", "grok", "omp", "dsh"];

function KitState(k) {
  if (!k.installed) return "not installed";
  return k.updateAvailable ? "installed, update available" : "installed";
}

function InstallForm({ kit, onDone }) {
  const [runtime, setRuntime] = useState("claude-code");
  const [scope, setScope] = useState("global");
  const [projectDir, setProjectDir] = useState("");
  const body = () => ({
    kitId: kit.id,
    runtime,
    global: scope === "global",
    projectDir: scope === "project" ? projectDir : "",
  });
  return (
    <div class="form-row" data-form="install">
      <label>
        Runtime{" "}
        <select value={runtime} onChange={(e) => setRuntime(e.currentTarget.value)} aria-label="Runtime">
          {RUNTIMES.map((r) => (
            <option value={r}>{r}</option>
          ))}
        </select>
      </label>
      <label>
        Scope{" "}
        <select value={scope} onChange={(e) => setScope(e.currentTarget.value)} aria-label="Scope">
          <option value="global">global</option>
          <option value="project">project</option>
        </select>
      </label>
      {scope === "project" && (
        <TextField label="Project folder" value={projectDir} onValue={setProjectDir} />
      )}
      <Action
        name="install"
        label={kit.installed ? "Reinstall" : "Install"}
        confirm={
          <p>
            Install kit <b>{kit.name || kit.id}</b> {kit.version} for {runtime}
            {scope === "global" ? " in the user's global configuration" : " into " + (projectDir || "(no folder given)")}? Files
            are written and a snapshot is kept.
          </p>
        }
        run={() => Post("/api/local-kits/activate", body())}
        describe={(r) => (r && r.success === false ? "Install reported a failure." : "Installed: " + Count(r && r.filesWritten) + " files written.")}
        onDone={onDone}
      />
    </div>
  );
}

// The apply re-reads the project and the kit and refuses a plan that no
// longer matches them (409): the user is told to plan again, not shown the
// service's wording alone.
async function ApplyPlan(body) {
  try {
    return await Post("/api/kit-update/apply", body);
  } catch (e) {
    if (e && e.status === 409)
      throw new Error("The project or the kit changed since this plan, so nothing was written. Plan the update again. (" + e.message + ")");
    throw e;
  }
}

const AppliedLine = (r) => "Updated " + Count(r.files_updated) + ", new " + Count(r.files_new) + ", skipped " + Count(r.files_skipped) + ".";

function PlanRows({ plan, choices, setChoice }) {
  return (
    <Table
      name="update-rows"
      rows={plan.rows || []}
      rowKey={(r) => r.rel_path}
      empty="Nothing to update: the project's files match the kit."
      columns={[
        { key: "rel_path", label: "File" },
        { key: "class", label: "Change", value: (r) => State(r.class) },
        { key: "default_action", label: "Suggested", value: (r) => State(r.default_action) },
        {
          key: "choice",
          label: "Action",
          value: (r) => choices[r.rel_path] || r.default_action,
          render: (r) => (
            <select value={choices[r.rel_path] || r.default_action} onChange={(e) => setChoice(r.rel_path, e.currentTarget.value)} aria-label={"Action for " + r.rel_path}>
              {(r.allowed_actions || [r.default_action]).map((a) => (
                <option value={a}>{State(a)}</option>
              ))}
            </select>
          ),
        },
        { key: "destination_state", label: "On disk", value: (r) => State(r.destination_state) },
        { key: "incoming_size", label: "New size", numeric: true, render: (r) => Size(r.incoming_size) },
        {
          key: "diff",
          label: "Diff",
          value: (r) => r.diff || r.diff_unavailable_reason || "",
          render: (r) =>
            r.diff ? (
              <details class="diff">
                <summary>Show</summary>
                <pre>{r.diff}</pre>
              </details>
            ) : (
              r.diff_unavailable_reason || (r.binary ? "binary" : "")
            ),
        },
      ]}
    />
  );
}

// Where a plan takes the kit's new files from: the local kits folder, or a
// release of the kit registry (a channel's latest, or a version named), in
// the build of one runtime. Empty fields are the registry's own defaults.
const REMOTE_FIELDS = [
  ["registry_url", "Registry", "(the signed-in one)"],
  ["channel", "Channel", "stable"],
  ["version", "Version", "latest"],
  ["runtime", "Runtime", "claude-code"],
];

function UpdateSource({ remote, setRemote, options, setOption }) {
  return (
    <div class="form-row" data-form="update-source">
      <label>
        From{" "}
        <select value={remote ? "remote" : "local"} onChange={(e) => setRemote(e.currentTarget.value === "remote")} aria-label="Update source">
          <option value="local">the kits folder</option>
          <option value="remote">the kit registry</option>
        </select>
      </label>
      {remote &&
        REMOTE_FIELDS.map(([key, label, placeholder]) => (
          <TextField label={label} aria={"Update " + label.toLowerCase()} value={options[key]} onValue={(v) => setOption(key, v)} placeholder={placeholder} />
        ))}
    </div>
  );
}

function UpdatePlan({ kit, onDone }) {
  const [projectDir, setProjectDir] = useState("");
  const [remote, setRemote] = useState(false);
  const [options, setOptions] = useState({ registry_url: "", channel: "", version: "", runtime: "" });
  const [plan, setPlan] = useState(null);
  const [choices, setChoices] = useState({});
  // How the last apply ended, kept after its plan is gone.
  const [applied, setApplied] = useState(null);
  // The apply sends what its plan was made from, whatever the form says
  // since: a changed source is a new plan, not a stale apply.
  const [planReq, setPlanReq] = useState(null);
  const req = () => {
    const r = { project_dir: projectDir, kit_ids: [kit.id] };
    if (!remote) return r;
    r.remote = true;
    for (const [key] of REMOTE_FIELDS) if (options[key].trim()) r[key] = options[key].trim();
    return r;
  };
  const setOption = (key, v) => setOptions((o) => ({ ...o, [key]: v }));
  const planned = (p) => {
    setChoices({});
    setApplied(null);
    setPlan(p);
  };
  const setChoice = (rel, action) => setChoices((c) => ({ ...c, [rel]: action }));
  return (
    <div class="update" data-form="update">
      <UpdateSource remote={remote} setRemote={setRemote} options={options} setOption={setOption} />
      <div class="form-row">
        <TextField label="Project folder" aria="Update project folder" value={projectDir} onValue={setProjectDir} />
        <Action
          name="update-plan"
          label="Plan update"
          disabled={!projectDir.trim()}
          run={() => {
            const r = req();
            setPlanReq(r);
            return Post("/api/kit-update/plan", { ...r, show_diff: true });
          }}
          describe={(p) => Count(p?.summary?.total) + (p?.summary?.total === 1 ? " file" : " files") + " in the plan."}
          onDone={planned}
        />
      </div>
      {plan && (
        <div data-block="update-plan">
          <Fields
            record={plan.summary || {}}
            name="update-summary"
            fields={[
              { key: "total", label: "Files" },
              { key: "would_update", label: "Would update" },
              { key: "would_create", label: "Would create" },
              { key: "would_skip", label: "Would skip" },
              { key: "modified", label: "Modified locally" },
            ]}
          />
          <PlanRows plan={plan} choices={choices} setChoice={setChoice} />
          <Action
            name="update-apply"
            label="Apply update"
            disabled={!plan.plan_id}
            confirm={
              <p>
                Apply the planned update of {kit.name || kit.id}
                {planReq?.remote ? " from the registry" + (planReq.version ? " (version " + planReq.version + ")" : "") : ""} to {plan.project_dir}? Each file gets the action chosen beside it; a
                snapshot is kept.
              </p>
            }
            run={() =>
              ApplyPlan({
                ...planReq,
                plan_id: plan.plan_id,
                choices: (plan.rows || []).map((r) => ({ rel_path: r.rel_path, action: choices[r.rel_path] || r.default_action })),
              })
            }
            describe={AppliedLine}
            onDone={(r) => {
              setPlan(null);
              setApplied(r);
              onDone && onDone();
            }}
          />
        </div>
      )}
      {applied && (
        <p class="done" role="status" data-block="update-applied">
          {AppliedLine(applied)}
          {applied.snapshot_id ? " Snapshot " + applied.snapshot_id + "." : ""}
        </p>
      )}
    </div>
  );
}

export function KitSkills({ kit }) {
  const skills = useRoute("/api/kits/" + enc(kit.id) + "/skills");
  if (skills.status === "error") return <p class="error">{skills.error.message}</p>;
  if (skills.status !== "ready" && skills.status !== "refreshing") return <p class="loading">Loading skills…</p>;
  return (
    <Table
      name="kit-skills"
      rows={ListOf(skills.data, "skills")}
      empty="This kit has no skills."
      columns={[
        { key: "name", label: "Skill" },
        { key: "summary", label: "Summary" },
        { key: "tags", label: "Tags" },
        {
          key: "install",
          label: "Install",
          value: () => "",
          render: (s) => (
            <Action
              name={"skill-install-" + s.name}
              label="Install skill"
              confirm={<p>Install skill {s.name} of {kit.id} into the global configuration?</p>}
              run={() => Post("/api/kits/" + enc(kit.id) + "/skill-install", { skill: s.name || s.id })}
              describe={(r) => "Written " + Count((r?.result?.written || []).length) + " files."}
            />
          ),
        },
      ]}
    />
  );
}

function KitDetail({ kit, onClose, onChanged }) {
  return (
    <section class="detail" data-detail="kit" aria-label={"Kit " + kit.id}>
      <header class="detail-head">
        <h2>{kit.name || kit.id}</h2>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </header>
      <Fields
        record={kit}
        name="kit"
        fields={[
          { key: "id", label: "Id" },
          { key: "version", label: "Version" },
          { key: "description", label: "Description" },
          { key: "tier", label: "Tier" },
          { key: "skillCount", label: "Skills", format: Count },
          { key: "installed", label: "State", format: (_v, k) => KitState(k) },
          { key: "installedVersion", label: "Installed version" },
          { key: "channel", label: "Channel" },
        ]}
      />
      <Section title="Install" name="install">
        <InstallForm kit={kit} onDone={onChanged} />
      </Section>
      <Section title="Update a project" name="update">
        <UpdatePlan kit={kit} onDone={onChanged} />
      </Section>
      <Section title="Skills" name="skills">
        <KitSkills kit={kit} />
      </Section>
      <Section title="Uninstall" name="uninstall">
        <p class="muted">
          The dashboard does not remove kits. In a terminal, <code>zv kit uninstall {kit.id}</code> shows what would be
          removed (user-modified files are kept); add <code>--yes</code> to remove it, and <code>--global</code> or{" "}
          <code>--project-dir</code> to choose the install.
        </p>
      </Section>
    </section>
  );
}

// Fixed for the page's life, so the table sorts its rows only when they change.
const KIT_COLUMNS = [
  { key: "name", label: "Kit", value: (k) => k.name || k.id },
  { key: "version", label: "Version" },
  { key: "description", label: "Description" },
  { key: "skillCount", label: "Skills", numeric: true },
  { key: "state", label: "State", value: KitState },
  { key: "installedVersion", label: "Installed version" },
];

export function Kits() {
  const route = useRoute("/api/kits");
  const [open, setOpen] = useState(null);
  return (
    <RouteScreen id="kits" title="Kits" route={route}>
      {(data, reload) => {
        const kits = ListOf(data, "kits");
        const bad = data.unreadable_kits || [];
        const chosen = open && kits.find((k) => k.id === open);
        return (
          <>
            {bad.length > 0 && (
              <div class="warning" role="alert" data-block="kit-warnings">
                <b>{bad.length === 1 ? "One kit could not be read" : bad.length + " kits could not be read"}:</b>
                <ul>
                  {bad.map((w) => (
                    <li>{typeof w === "string" ? w : (w.id || w.path) + ": " + (w.error || w.message)}</li>
                  ))}
                </ul>
              </div>
            )}
            <Table
              name="kits"
              rows={kits}
              rowKey={(k) => k.id}
              onOpen={(k) => setOpen(k.id)}
              empty={
                <>
                  No kits found. Point <code>ZOLVANE_KITS_DIR</code> at a folder of kits (each with a <code>kit.yaml</code>) and
                  restart <code>zv config start</code>, or sign in to install from the registry.
                </>
              }
              columns={KIT_COLUMNS}
            />
            {chosen && <KitDetail key={chosen.id} kit={chosen} onClose={() => setOpen(null)} onChanged={reload} />}
          </>
        );
      }}
    </RouteScreen>
  );
}

// Skills across kits, and the graph of how they lead into each other,
// which loads only when asked for.
export function Skills() {
  const kits = useRoute("/api/kits");
  const [kit, setKit] = useState("");
  const [graph, setGraph] = useState(null);
  return (
    <RouteScreen id="skills" title="Skills" route={kits}>
      {(data) => {
        const list = ListOf(data, "kits");
        const chosen = list.find((k) => k.id === kit) || list[0];
        return (
          <>
            {list.length === 0 ? (
              <p class="empty">No kits, so no skills. Point ZOLVANE_KITS_DIR at a folder of kits.</p>
            ) : (
              <>
                <label>
                  Kit{" "}
                  <select value={chosen.id} onChange={(e) => setKit(e.currentTarget.value)} aria-label="Kit">
                    {list.map((k) => (
                      <option value={k.id}>{k.name || k.id}</option>
                    ))}
                  </select>
                </label>
                <KitSkills key={chosen.id} kit={chosen} />
              </>
            )}
            <Section title="Skill graph" name="graph">
              {graph ? (
                <graph.View kit={chosen ? chosen.id : ""} />
              ) : (
                <button type="button" onClick={() => import("./SkillGraphView.jsx").then((m) => setGraph({ View: m.default }))}>
                  Show the skill graph
                </button>
              )}
            </Section>
          </>
        );
      }}
    </RouteScreen>
  );
}

