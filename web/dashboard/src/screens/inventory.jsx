// The inventory screens: hooks with their switch, MCP servers with link,
// verify, preview and apply, and the content browsers (subagents, their
// models, commands, workflows).
import { useState } from "preact/hooks";
import { useRoute } from "../lib/useroute.js";
import { Post } from "../lib/transport.js";
import { Duration, State, YesNo } from "../lib/format.js";
import { Table } from "../ui/table.jsx";
import { Action } from "../ui/action.jsx";
import { Fields, AutoColumns, TextField } from "../ui/fields.jsx";
import { RouteScreen, ListOf, Section } from "./common.jsx";

export function Hooks() {
  const route = useRoute("/api/browsers/hooks");
  return (
    <RouteScreen id="hooks" title="Hooks" route={route}>
      {(data, reload) => (
        <Table
          name="hooks"
          rows={ListOf(data, "hooks")}
          rowKey={(h) => h.identityKey || h.id}
          empty="No hooks: install a kit that carries hooks, or register one in Claude Code's settings.json."
          columns={[
            { key: "name", label: "Hook" },
            { key: "event", label: "Event" },
            { key: "matcher", label: "Matcher" },
            { key: "kit", label: "Kit" },
            { key: "runtime", label: "Runtime" },
            { key: "status", label: "State", value: (h) => (h.status === "registered" ? "on" : h.status === "not_registered" ? "off" : State(h.status)) },
            {
              key: "switch",
              label: "Switch",
              value: (h) => (h.mutable ? "" : h.readOnlyReason || "read-only"),
              render: (h) =>
                h.mutable ? (
                  <Action
                    name={"hook-" + h.name}
                    label={h.status === "registered" ? "Turn off" : "Turn on"}
                    confirm={
                      <p>
                        {h.status === "registered" ? "Turn off" : "Turn on"} hook {h.name} ({h.event}) in Claude Code's settings.json? The
                        previous file is kept as a backup.
                      </p>
                    }
                    run={() =>
                      Post("/api/browsers/hooks/mutate", {
                        identity_key: h.identityKey,
                        fingerprint: h.fingerprint || "",
                        enable: h.status !== "registered",
                      })
                    }
                    describe={(r) => "Now " + (r && r.status === "registered" ? "on" : "off") + "."}
                    onDone={reload}
                  />
                ) : (
                  <span class="muted">{h.readOnlyReason || "read-only"}</span>
                ),
            },
          ]}
        />
      )}
    </RouteScreen>
  );
}

function ServerEdit({ server, onDone }) {
  const [command, setCommand] = useState(server ? server.command || "" : "");
  const [args, setArgs] = useState(server ? (server.args || []).join(" ") : "");
  const [name, setName] = useState(server ? server.name : "");
  const [source, setSource] = useState(server ? server.sourceDescription : "user mcp.json");
  const [preview, setPreview] = useState(null);
  const req = (action) => ({
    action,
    name,
    sourceDescription: source,
    fingerprint: preview ? preview.fingerprint : "",
    command,
    args: args.trim() ? args.trim().split(/\s+/) : [],
  });
  return (
    <div class="mcp-edit" data-form="mcp-edit">
      <div class="form-row">
        <label>
          Name <input value={name} onInput={(e) => setName(e.currentTarget.value)} aria-label="Server name" disabled={!!server} />
        </label>
        <label>
          Command <input value={command} onInput={(e) => setCommand(e.currentTarget.value)} aria-label="Server command" />
        </label>
        <label>
          Arguments <input value={args} onInput={(e) => setArgs(e.currentTarget.value)} aria-label="Server arguments" />
        </label>
        <label>
          File{" "}
          <select value={source} onChange={(e) => setSource(e.currentTarget.value)} aria-label="Configuration file" disabled={!!server}>
            {["user claude settings", "user mcp.json", "project mcp.json", "codex config.toml"].map((d) => (
              <option value={d}>{d}</option>
            ))}
          </select>
        </label>
        <Action name="mcp-preview" label="Preview" run={() => Post("/api/mcp/preview", req("upsert"))} describe={(p) => (p.changed ? "The file would change." : "No change.")} onDone={setPreview} disabled={!name.trim()} />
      </div>
      {preview && (
        <div data-block="mcp-preview">
          <p class="muted">{preview.path}</p>
          <div class="diff">
            <pre aria-label="Before">{preview.before}</pre>
            <pre aria-label="After">{preview.after}</pre>
          </div>
          <Action
            name="mcp-apply"
            label="Apply"
            disabled={!preview.changed}
            confirm={<p>Write server {name} into {preview.path}? A backup of the file is kept.</p>}
            run={() => Post("/api/mcp/apply", req("upsert"))}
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

export function MCP() {
  const route = useRoute("/api/mcp");
  const [verify, setVerify] = useState({});
  const [link, setLink] = useState(null);
  return (
    <RouteScreen id="mcp" title="MCP servers" route={route}>
      {(data, reload) => (
        <>
          <Table
            name="mcp"
            rows={ListOf(data, "servers")}
            rowKey={(s) => s.sourceDescription + "/" + s.name}
            empty="No MCP servers are configured in Claude Code, Codex or this project. Add one below."
            columns={[
              { key: "name", label: "Server" },
              { key: "transport", label: "Transport" },
              { key: "command", label: "Command", value: (s) => s.url || [s.command].concat(s.args || []).join(" ") },
              { key: "sourceDescription", label: "File" },
              { key: "enabled", label: "Enabled", value: (s) => YesNo(s.enabled) },
              { key: "envKeys", label: "Environment" },
              {
                key: "verify",
                label: "Check",
                value: (s) => (verify[s.name] ? verify[s.name].status : ""),
                render: (s) => (
                  <Action
                    name={"verify-" + s.name}
                    label="Verify"
                    run={() => Post("/api/mcp/verify", { name: s.name })}
                    describe={(r) => (r.result.ok ? "Answers (" + Duration(r.result.durationMs) + ")." : "Failed: " + r.result.message)}
                    onDone={(r) => setVerify((v) => ({ ...v, [s.name]: r.result }))}
                  />
                ),
              },
            ]}
          />
          <Section title="Add or change a server" name="mcp-add">
            <ServerEdit onDone={reload} />
          </Section>
          <Section title="Mirror into Codex" name="mcp-link">
            <p>Copies the command-started servers into Codex's config.toml, so Codex sees the same servers.</p>
            <Action name="mcp-link-plan" label="Plan the mirror" run={() => Post("/api/mcp/link", { target: "codex", dryRun: true })} describe={(r) => (r.changed ? "Codex's file would change." : "Codex already has them.")} onDone={setLink} />
            {link && (
              <>
                <Fields
                  record={link.plan || {}}
                  name="mcp-link-plan"
                  fields={[
                    { key: "target", label: "File" },
                    { key: "adds", label: "Adds", format: (v) => (v || []).map((s) => s.name).join(", ") },
                    { key: "updates", label: "Updates", format: (v) => (v || []).map((s) => s.name).join(", ") },
                    { key: "kept", label: "Kept", format: (v) => (v || []).map((s) => s.name).join(", ") },
                    { key: "removes", label: "Removes", format: (v) => (v || []).map((s) => s.name).join(", ") },
                  ]}
                />
                <Action
                  name="mcp-link-apply"
                  label="Write into Codex"
                  disabled={!link.changed}
                  confirm={<p>Write the planned servers into {link.target}? A backup is kept.</p>}
                  run={() => Post("/api/mcp/link", { target: "codex", dryRun: false })}
                  describe={(r) => (r.changed ? "Written." : "Nothing changed.")}
                  onDone={() => setLink(null)}
                />
              </>
            )}
          </Section>
          <Section title="Known servers" name="mcp-catalog">
            <Table
              name="mcp-catalog"
              rows={data.knownServers || []}
              columns={[
                { key: "name", label: "Server" },
                { key: "description", label: "Description" },
                { key: "command", label: "Command", value: (e) => [e.command].concat(e.args || []).join(" ") },
                { key: "requiredEnv", label: "Needs" },
              ]}
            />
          </Section>
        </>
      )}
    </RouteScreen>
  );
}

// A content browser: the rows of a route with the columns that name them.
function Browser({ id, title, path, listKey, columns, empty, own }) {
  const route = useRoute(path);
  return (
    <RouteScreen id={id} title={title} route={route}>
      {(data, reload) => {
        const rows = ListOf(data, listKey);
        return (
          <>
            <Table name={id} rows={rows} columns={columns || AutoColumns(rows, ["content", "body", "raw"])} empty={empty} />
            {own && (
              <Section title="Write a file of your own" name="own-file">
                <OwnFile kind={own} onDone={reload} />
              </Section>
            )}
          </>
        );
      }}
    </RouteScreen>
  );
}

const OWN_KINDS = ["skills", "agents", "hooks", "rules", "commands"];

// A markdown file of the user's own under the product home's folder of its
// kind; the server refuses a path that climbs out of that folder or does
// not end in ".md", and then writes nothing.
function OwnFile({ kind: initial, onDone }) {
  const [kind, setKind] = useState(initial);
  const [rel, setRel] = useState("");
  const [content, setContent] = useState("");
  return (
    <div data-form="own-file">
      <div class="form-row">
        <label>
          Kind{" "}
          <select value={kind} onChange={(e) => setKind(e.currentTarget.value)} aria-label="Kind of file">
            {OWN_KINDS.map((k) => (
              <option value={k}>{k}</option>
            ))}
          </select>
        </label>
        <TextField label="File" aria="File path" value={rel} onValue={setRel} placeholder="name.md" />
      </div>
      <textarea rows={8} value={content} onInput={(e) => setContent(e.currentTarget.value)} aria-label="File text" spellcheck={false} />
      <Action
        name="own-file-save"
        label="Save"
        disabled={!rel.trim()}
        confirm={<p>Write {kind}/{rel.trim()} in your Zolvane folder? A file already there is replaced.</p>}
        run={() => Post("/api/content/save", { source: "user", kind, rel_path: rel.trim(), content })}
        describe={(r) => "Saved " + r.kind + "/" + r.rel_path + "."}
        onDone={onDone}
      />
    </div>
  );
}

const contentColumns = (what) => [
  { key: "name", label: what },
  { key: "description", label: "Description", value: (r) => r.description || r.summary || "" },
  { key: "kit", label: "Kit" },
  { key: "runtime", label: "Runtime", value: (r) => r.runtime || r.harness || "" },
  { key: "source", label: "Source", value: (r) => State(r.source || r.origin || "") },
  { key: "path", label: "File", value: (r) => r.path || r.sourcePath || "" },
];

export const Subagents = () => <Browser id="agents" title="Subagents" path="/api/browsers/agents" listKey="agents" own="agents" columns={contentColumns("Subagent")} empty="No subagents: install a kit that carries agents." />;
export const Commands = () => <Browser id="commands" title="Commands" path="/api/browsers/commands" listKey="commands" own="commands" columns={contentColumns("Command")} empty="No commands: install a kit that carries commands." />;
export const Workflows = () => <Browser id="workflows" title="Workflows" path="/api/browsers/workflows" listKey="workflows" columns={contentColumns("Workflow")} empty="No workflows: install a kit that carries workflows." />;

// The model an agent's layer names, as the facade shows it.
const Shown = (layer) => (layer && (layer.display || layer.model)) || "";

// The three changes the facade makes to one agent's user setting: pin a
// model, make it run on the session's model, or drop the user's setting so
// the kit's default holds again. The change is written into the agent's
// file at once; a model edited by hand in that file is not replaced without
// the user's word (the apply below says so instead).
const MODEL_ACTIONS = [
  ["set", "Set model"],
  ["inherit", "Inherit"],
  ["reset", "Reset"],
];

// scope is where the setting goes: the user's config (projectName empty)
// or the named project's .zolvane/config.yaml.
function AgentModelEdit({ agent, scope, onDone }) {
  const mine = scope.scope === "project" ? agent.projectOverride : agent.userOverride;
  const [model, setModel] = useState(mine?.model || "");
  const who = { runtime: agent.runtime, agent: agent.agent, scope: scope.scope };
  const project = scope.projectName ? { projectName: scope.projectName } : {};
  const key = who.runtime + "-" + who.agent;
  // A global install reads the user's settings only: a project's setting
  // would be written and never reach it.
  if (scope.scope === "project" && agent.installScope !== "project") return <span class="small muted">Installed for you: choose "you" above to change it.</span>;
  const what = { set: () => "pin " + who.agent + " to " + model.trim(), inherit: () => "make " + who.agent + " run on the session's model", reset: () => "drop " + scope.whose + " setting for " + who.agent + " so the layer below holds" };
  return (
    <span class="form-row">
      <input value={model} onInput={(e) => setModel(e.currentTarget.value)} aria-label={"Model of " + who.agent} placeholder="model id" />
      {MODEL_ACTIONS.map(([action, label]) => (
        <Action
          name={action + "-model-" + key}
          label={label}
          disabled={action === "set" && !model.trim()}
          confirm={<p>{"For " + who.runtime + ", " + what[action]() + " in " + scope.where + ", and write it into " + agent.path + "?"}</p>}
          run={async () => {
            const body = { ...project, ...who, action };
            if (action === "set") body.model = model.trim();
            const changed = await Post("/api/agent-models/mutate", body);
            const applied = await Post("/api/agent-models/apply", { ...project, runtime: who.runtime, agent: who.agent, confirm: false });
            if (applied && applied.confirmationRequired) throw new Error(applied.message || "The agent's file was edited by hand; nothing replaced it.");
            return changed;
          }}
          describe={(r) => (r && r.configChanged ? "Saved in " + r.configPath + "." : "Nothing changed.") + ((r && r.warnings) || []).map((w) => " " + w).join("")}
          onDone={onDone}
        />
      ))}
    </span>
  );
}

// The layer an edit writes: the user's settings, or one registered
// project's (which outrank them for that project's own installs).
function ModelScope({ projects, value, onValue }) {
  return (
    <label class="form-row" data-form="agent-model-scope">
      Settings of{" "}
      <select value={value} onChange={(e) => onValue(e.currentTarget.value)} aria-label="Model settings scope">
        <option value="">you (every project)</option>
        {projects.map((p) => (
          <option value={p.name}>{"project " + p.name}</option>
        ))}
      </select>
    </label>
  );
}

export function AgentModels() {
  const [chosen, setChosen] = useState("");
  const projects = useRoute("/api/projects");
  const route = useRoute("/api/agent-models" + (chosen ? "?project=" + encodeURIComponent(chosen) : ""));
  // A project whose settings are the user's own (its .zolvane folder is the
  // home) offers only the user scope; the route says which it has.
  const scopeOf = (data) =>
    data.projectName && (data.scopes || []).includes("project")
      ? { scope: "project", projectName: data.projectName, whose: "the project's", where: "project " + data.projectName + "'s settings (" + data.projectDir + "/.zolvane/config.yaml)" }
      : { scope: "user", projectName: data.projectName || "", whose: "your", where: "your settings" };
  return (
    <RouteScreen id="agent-models" title="Subagent models" route={route}>
      {(data, reload) => (
        <>
          <ModelScope projects={projects.data ? ListOf(projects.data, "projects") : []} value={chosen} onValue={setChosen} />
          <Section title="Subagents" name="agents">
            <Table
              name="agent-models"
              rows={data.agents || []}
              rowKey={(a) => a.runtime + "/" + a.agent + "/" + a.path}
              empty="No subagents to give a model to: install a kit that carries agents (the Kits screen)."
              columns={[
                { key: "agent", label: "Subagent" },
                { key: "kit", label: "Kit" },
                { key: "runtime", label: "Runtime" },
                { key: "installScope", label: "Installed", value: (a) => (a.installScope === "project" ? "in the project" : "for you") },
                { key: "desired", label: "Model", value: (a) => Shown(a.desired) || "inherits" },
                { key: "desiredSource", label: "Set by", value: (a) => State(a.desiredSource?.model || "") },
                { key: "materialized", label: "In the file", value: (a) => Shown(a.materialized) },
                { key: "status", label: "State", value: (a) => State(a.status) },
                { key: "edit", label: "Change", value: () => "", render: (a) => <AgentModelEdit key={scopeOf(data).scope + (data.projectName || "")} agent={a} scope={scopeOf(data)} onDone={reload} /> },
              ]}
            />
          </Section>
          <Section title="What each runtime allows" name="runtimes">
            <Table
              name="agent-model-runtimes"
              rows={data.runtimes || []}
              columns={[
                { key: "runtime", label: "Runtime" },
                { key: "status", label: "Model choice", value: (r) => State(r.status) },
                { key: "editable", label: "Editable here", value: (r) => YesNo(r.editable) },
                { key: "reasoningEffort", label: "Reasoning effort", value: (r) => YesNo(r.reasoningEffort) },
                { key: "limitation", label: "Limitation", render: (r) => <span class="small">{r.limitation}</span> },
              ]}
            />
          </Section>
          {(data.warnings || []).map((w) => (
            <p class="warning">{w}</p>
          ))}
        </>
      )}
    </RouteScreen>
  );
}
