// Configuration: the user's config.yaml step by step, a kit's effective
// configuration, a project's configuration, the agents' settings (guided
// fields and whole files), the status line layout and the first-run steps.
import { useEffect, useState } from "preact/hooks";
import { useRoute } from "../lib/useroute.js";
import { Get, Post, WithQuery } from "../lib/transport.js";
import { Size, State, YesNo } from "../lib/format.js";
import { Table } from "../ui/table.jsx";
import { Action } from "../ui/action.jsx";
import { Fields, ReplyView } from "../ui/fields.jsx";
import { RouteScreen, ListOf, Section, enc } from "./common.jsx";

function StepInput({ step, value, onInput }) {
  if (step.type === "choice" && !step.multiple)
    return (
      <select value={value} onChange={(e) => onInput(e.currentTarget.value)} aria-label={step.title}>
        <option value="">(not set)</option>
        {(step.choices || []).map((c) => (
          <option value={c.value}>{c.label || c.value}</option>
        ))}
      </select>
    );
  if (step.type === "bool")
    return (
      <select value={value} onChange={(e) => onInput(e.currentTarget.value)} aria-label={step.title}>
        <option value="true">on</option>
        <option value="false">off</option>
      </select>
    );
  return (
    <input
      type={step.secret ? "password" : "text"}
      value={value}
      placeholder={step.multiple ? "comma-separated, or " + (step.empty_value || "none") : ""}
      onInput={(e) => onInput(e.currentTarget.value)}
      aria-label={step.title}
    />
  );
}

function StepRow({ step, entry, onDone }) {
  const [value, setValue] = useState(step.secret ? "" : (entry && entry.value) || "");
  return (
    <tr data-step={step.id}>
      <th scope="row">
        {step.title}
        <div class="muted small">{step.rationale}</div>
      </th>
      <td data-col="value">{entry && entry.configured ? (step.secret ? "set (hidden)" : entry.value) : "not set"}</td>
      <td>
        <StepInput step={step} value={value} onInput={setValue} />
      </td>
      <td>
        <Action
          name={"save-" + step.id}
          label="Save"
          confirm={<p>Set “{step.title}” in config.yaml? The previous file is kept as a backup.</p>}
          run={() => Post("/api/config", { step_id: step.id, value })}
          describe={(r) => "Saved" + (r && r.backup_path ? "; backup " + r.backup_path : "") + "."}
          onDone={onDone}
        />
      </td>
    </tr>
  );
}

export function GlobalConfig() {
  const route = useRoute("/api/config");
  const schema = useRoute("/api/config/schema");
  return (
    <RouteScreen id="global-config" title="Global configuration" route={route}>
      {(cfg, reload) => (
        <>
          <p class="muted">
            File: <code>{cfg.config_path}</code>
          </p>
          {!schema.data ? (
            <p class="loading">Loading the settings…</p>
          ) : (
            <div class="table-box">
              <table class="form-table" data-table="config">
                <thead>
                  <tr>
                    <th>Setting</th>
                    <th>Now</th>
                    <th>New value</th>
                    <th>Save</th>
                  </tr>
                </thead>
                <tbody>
                  {(schema.data.steps || []).map((s) => (
                    <StepRow key={s.id} step={s} entry={(cfg.settings || {})[s.id]} onDone={reload} />
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </>
      )}
    </RouteScreen>
  );
}

export function EffectiveConfig() {
  const kits = useRoute("/api/kits");
  const [kit, setKit] = useState("");
  const [projectDir, setProjectDir] = useState("");
  const [report, setReport] = useState(null);
  return (
    <RouteScreen id="effective-config" title="Effective configuration" route={kits}>
      {(data) => {
        const list = ListOf(data, "kits");
        const chosen = kit || (list[0] && list[0].id) || "";
        return (
          <>
            <div class="form-row">
              <label>
                Kit{" "}
                <select value={chosen} onChange={(e) => setKit(e.currentTarget.value)} aria-label="Kit">
                  {list.map((k) => (
                    <option value={k.id}>{k.name || k.id}</option>
                  ))}
                </select>
              </label>
              <label>
                Project folder <input value={projectDir} onInput={(e) => setProjectDir(e.currentTarget.value)} aria-label="Project folder" placeholder="(none)" />
              </label>
              <Action name="explain" label="Explain" disabled={!chosen} run={() => Get(WithQuery("/api/config/effective", { kit_id: chosen, project_dir: projectDir }))} describe={() => ""} onDone={setReport} />
            </div>
            {list.length === 0 && <p class="empty">No kits to explain. Point ZOLVANE_KITS_DIR at a folder of kits.</p>}
            {report && (
              <>
                <Fields record={report.summary || {}} name="effective-summary" fields={[{ key: "total", label: "Settings" }, { key: "changed", label: "Changed" }, { key: "overrides", label: "Overrides" }]} />
                <Table
                  name="effective"
                  rows={report.records || []}
                  empty="This kit sets nothing."
                  columns={[
                    { key: "key", label: "Setting", value: (r) => r.key || r.path || r.item || r.id },
                    { key: "value", label: "Value", value: (r) => (typeof r.value === "object" ? JSON.stringify(r.value) : r.value) },
                    { key: "operator", label: "How", value: (r) => r.operator || r.op || "" },
                    { key: "source", label: "From", value: (r) => r.source || r.layer || "" },
                  ]}
                />
                {(report.warnings || []).map((w) => (
                  <p class="warning">{typeof w === "string" ? w : JSON.stringify(w)}</p>
                ))}
              </>
            )}
          </>
        );
      }}
    </RouteScreen>
  );
}

export function ProjectConfig({ params }) {
  const route = useRoute("/api/projects/" + enc(params.projectId) + "/config");
  return (
    <RouteScreen id="project-config" title={"Project configuration: " + params.projectId} route={route}>
      {(data) => (
        <>
          <p>
            <a href={"/project/" + enc(params.projectId)}>Back to the project</a>
          </p>
          <ReplyView reply={data} name="project-config" />
        </>
      )}
    </RouteScreen>
  );
}

function GuidedField({ field, harness, snapshot, onDone }) {
  const current = field.globalValue ?? field.effectiveValue ?? "";
  const [value, setValue] = useState(current || "");
  const [preview, setPreview] = useState(null);
  const req = () => ({ harness, scope: "global", field: field.id, value, fingerprint: snapshot.globalFingerprint || "" });
  return (
    <div class="guided" data-field={field.id}>
      <div class="form-row">
        <span class="field-label">
          <b>{field.label || field.id}</b> <span class="muted small">{field.description}</span>
        </span>
        {field.choices && field.choices.length ? (
          <select value={value} onChange={(e) => setValue(e.currentTarget.value)} aria-label={field.label || field.id}>
            <option value="">(not set)</option>
            {field.choices.map((c) => (
              <option value={c.value}>{c.label || c.value}</option>
            ))}
          </select>
        ) : (
          <input value={value} onInput={(e) => setValue(e.currentTarget.value)} aria-label={field.label || field.id} />
        )}
        <Action name={"preview-" + field.id} label="Preview" run={() => Post("/api/settings/guided/preview", req())} describe={(p) => (p.changed ? "The file would change." : "No change.")} onDone={setPreview} />
      </div>
      {preview && preview.changed && (
        <div data-block="guided-preview">
          <div class="diff">
            <pre aria-label="Before">{preview.before}</pre>
            <pre aria-label="After">{preview.after}</pre>
          </div>
          <Action
            name={"apply-" + field.id}
            label="Apply"
            confirm={<p>Write {field.label || field.id} into {preview.path}? A backup of the file is kept.</p>}
            run={() => Post("/api/settings/guided/apply", { ...req(), fingerprint: preview.fingerprint })}
            describe={(r) => (r.changed ? "Written." : "Nothing changed.")}
            onDone={() => {
              setPreview(null);
              onDone();
            }}
          />
        </div>
      )}
    </div>
  );
}

// Stays mounted across the reload a save starts, so the save's note stays
// beside its button; the text follows the file when the file changed.
function AgentFile({ file, onDone }) {
  const [content, setContent] = useState(file.content || "");
  useEffect(() => setContent(file.content || ""), [file.content, file.modifiedAt]);
  return (
    <details class="agent-file" data-file={file.id}>
      <summary>
        {file.label} <span class="muted">{file.path}</span> {file.exists ? Size(file.sizeBytes) : "(not there yet)"}
      </summary>
      {file.loadError && <p class="warning">{file.loadError}</p>}
      <textarea rows={14} value={content} onInput={(e) => setContent(e.currentTarget.value)} aria-label={"Content of " + file.label} spellcheck={false} />
      <div class="form-row">
        <Action name={"validate-" + file.id} label="Check" run={() => Post("/api/settings/agent-files/validate", { id: file.id, content })} describe={(r) => (r.valid ? "Valid." : "Not valid: " + r.error)} />
        <Action
          name={"save-" + file.id}
          label="Save file"
          confirm={<p>Replace {file.path} with this text? The previous file is kept as a backup.</p>}
          run={() => Post("/api/settings/agent-files", { id: file.id, content })}
          describe={(r) => "Saved" + (r.backupPath ? "; backup " + r.backupPath : "") + "."}
          onDone={onDone}
        />
      </div>
    </details>
  );
}

export function Settings() {
  const [harness, setHarness] = useState("claude-code");
  const guided = useRoute(WithQuery("/api/settings/guided", { harness }));
  const files = useRoute("/api/settings/agent-files");
  return (
    <RouteScreen id="settings" title="Settings" route={files}>
      {(fl, reloadFiles) => (
        <>
          <Section title="Agent settings" name="guided">
            <label>
              Agent{" "}
              <select value={harness} onChange={(e) => setHarness(e.currentTarget.value)} aria-label="Agent">
                <option value="claude-code">Claude Code</option>
                <option value="codex">Codex</option>
              </select>
            </label>
            {guided.status === "error" ? (
              <p class="error">{guided.error.message}</p>
            ) : !guided.data ? (
              <p class="loading">Loading…</p>
            ) : (
              <>
                <p class="muted">
                  {guided.data.globalPath} {guided.data.globalExists ? "" : "(not there yet)"}
                </p>
                {(guided.data.fields || []).map((f) => (
                  <GuidedField key={harness + f.id + guided.data.globalFingerprint} field={f} harness={harness} snapshot={guided.data} onDone={guided.reload} />
                ))}
              </>
            )}
          </Section>
          <Section title="Settings files" name="agent-files">
            {ListOf(fl, "files").map((f) => (
              <AgentFile key={f.id} file={f} onDone={reloadFiles} />
            ))}
          </Section>
        </>
      )}
    </RouteScreen>
  );
}

export function Statusline() {
  const route = useRoute("/api/config");
  const [text, setText] = useState(null);
  return (
    <RouteScreen id="statusline" title="Status line" route={route}>
      {(cfg, reload) => {
        const entry = (cfg.settings || {}).statuslineLayout || {};
        const value = text === null ? entry.value || "" : text;
        return (
          <>
            <p>The layout of the agents' status line, kept in config.yaml as JSON.</p>
            <Fields record={entry} name="statusline" fields={[{ key: "configured", label: "Set", format: YesNo }, { key: "value", label: "Layout" }]} />
            <textarea rows={8} value={value} onInput={(e) => setText(e.currentTarget.value)} aria-label="Status line layout" spellcheck={false} />
            <Action
              name="save-statusline"
              label="Save layout"
              confirm={<p>Save this status line layout into config.yaml?</p>}
              run={() => Post("/api/config", { step_id: "statuslineLayout", value })}
              onDone={() => {
                setText(null);
                reload();
              }}
            />
          </>
        );
      }}
    </RouteScreen>
  );
}

export function Onboarding() {
  const route = useRoute("/api/config");
  const schema = useRoute("/api/config/schema");
  const agents = useRoute("/api/coding-agents");
  return (
    <RouteScreen id="onboarding" title="Getting started" route={route}>
      {(cfg) => (
        <>
          <p>
            The steps that set zv up. Change any of them on <a href="/config/global">Global configuration</a>.
          </p>
          <Table
            name="onboarding"
            rows={(schema.data && schema.data.steps) || []}
            empty="Loading the steps…"
            columns={[
              { key: "title", label: "Step" },
              { key: "required_or_optional", label: "Needed", value: (s) => State(s.required_or_optional) },
              { key: "done", label: "Done", value: (s) => YesNo(((cfg.settings || {})[s.id] || {}).configured) },
            ]}
          />
          <Section title="Coding agents on this machine" name="agents">
            {agents.data ? <ReplyView reply={agents.data} name="coding-agents" /> : <p class="loading">Looking…</p>}
          </Section>
        </>
      )}
    </RouteScreen>
  );
}

