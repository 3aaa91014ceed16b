// The inventory screens: hooks with their switch, MCP servers with link,
// verify, preview and apply, and the content browsers (subagents, their
// models, commands, workflows).
import { useState } from "preact/hooks";
import { useRoute } from "../lib/useroute.js";
import { Post } from "../lib/transport.js";
import { Duration, State, YesNo } from "../lib/format.js";
import { Table } from "../ui/table.jsx";
import { Action } from "../ui/action.jsx";
import { Fields, AutoColumns } from "../ui/fields.jsx";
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
function Browser({ id, title, path, listKey, columns, empty }) {
  const route = useRoute(path);
  return (
    <RouteScreen id={id} title={title} route={route}>
      {(data) => {
        const rows = ListOf(data, listKey);
        return <Table name={id} rows={rows} columns={columns || AutoColumns(rows, ["content", "body", "raw"])} empty={empty} />;
      }}
    </RouteScreen>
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

export const Subagents = () => <Browser id="agents" title="Subagents" path="/api/browsers/agents" listKey="agents" columns={contentColumns("Subagent")} empty="No subagents: install a kit that carries agents." />;
export const Commands = () => <Browser id="commands" title="Commands" path="/api/browsers/commands" listKey="commands" columns={contentColumns("Command")} empty="No commands: install a kit that carries commands." />;
export const Workflows = () => <Browser id="workflows" title="Workflows" path="/api/browsers/workflows" listKey="workflows" columns={contentColumns("Workflow")} empty="No workflows: install a kit that carries workflows." />;

function AgentModelEdit({ agent, onDone }) {
  const [model, setModel] = useState(agent.model || "");
  const who = { runtime: agent.runtime, agent: agent.agent || agent.name || agent.id, scope: agent.scope || "user" };
  return (
    <span class="form-row">
      <input value={model} onInput={(e) => setModel(e.currentTarget.value)} aria-label={"Model of " + who.agent} placeholder="(inherit)" />
      <Action
        name={"model-" + who.runtime + "-" + who.agent}
        label="Set model"
        confirm={<p>Set the model of {who.agent} for {who.runtime} to {model || "the session's model"}, and write it into the agent's file?</p>}
        run={async () => {
          await Post("/api/agent-models/mutate", { ...who, action: model ? "set" : "clear", model });
          return Post("/api/agent-models/apply", { runtime: who.runtime, agent: who.agent, confirm: true });
        }}
        describe={(r) => (r && r.needConfirmation ? r.message || "The file changed by hand; confirm again." : "Written.")}
        onDone={onDone}
      />
    </span>
  );
}

export function AgentModels() {
  const route = useRoute("/api/agent-models");
  return (
    <RouteScreen id="agent-models" title="Subagent models" route={route}>
      {(data, reload) => (
        <>
          <Section title="Subagents" name="agents">
            <Table
              name="agent-models"
              rows={data.agents || []}
              empty="No subagents to give a model to: install a kit that carries agents (the Kits screen)."
              columns={[
                { key: "agent", label: "Subagent", value: (a) => a.agent || a.name || a.id },
                { key: "runtime", label: "Runtime" },
                { key: "model", label: "Model", value: (a) => a.model || a.effectiveModel || "inherits" },
                { key: "scope", label: "Scope" },
                { key: "edit", label: "Change", value: () => "", render: (a) => <AgentModelEdit agent={a} onDone={reload} /> },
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
