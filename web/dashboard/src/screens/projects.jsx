// Projects: the registered folders with their kits and state, adding and
// removing one, and a project's own dashboard with its files, sessions and
// plans.
import { useMemo, useState } from "preact/hooks";
import { useRoute } from "../lib/useroute.js";
import { Delete, Post } from "../lib/transport.js";
import { Count, Time, State, YesNo } from "../lib/format.js";
import { Table } from "../ui/table.jsx";
import { Action } from "../ui/action.jsx";
import { Fields, TextField } from "../ui/fields.jsx";
import { RouteScreen, ListOf, Section, useGo, enc } from "./common.jsx";
import { SessionColumns, SessionPages, usePagedSessions } from "./sessions.jsx";

const kitNames = (p) => (p.detected_kits || []).map((k) => (typeof k === "string" ? k : k.kit_id || k.id || k.name)).join(", ");
const runtimes = (p) => (p.runtime_surfaces || []).map((s) => s.runtime).join(", ");

function AddProject({ onDone }) {
  const [path, setPath] = useState("");
  const [alias, setAlias] = useState("");
  return (
    <form class="form-row" data-form="add-project" onSubmit={(e) => e.preventDefault()}>
      <TextField label="Folder" aria="Project folder" value={path} onValue={setPath} placeholder="/path/to/project" />
      <TextField label="Name" aria="Project name" value={alias} onValue={setAlias} placeholder="(the folder's name)" />
      <Action
        name="add-project"
        label="Add project"
        disabled={path.trim() === ""}
        confirm={<p>Register {path} as a project{alias ? " named " + alias : ""}?</p>}
        run={() => Post("/api/projects", alias ? { path, alias } : { path })}
        describe={(r) => "Added " + ((r && (r.name || r.project?.name)) || path) + "."}
        onDone={() => {
          setPath("");
          setAlias("");
          onDone();
        }}
      />
    </form>
  );
}

export function Projects() {
  const route = useRoute("/api/projects");
  const go = useGo();
  return (
    <RouteScreen id="projects" title="Projects" route={route}>
      {(data, reload) => (
        <>
          <AddProject onDone={reload} />
          <Table
            name="projects"
            rows={ListOf(data, "projects")}
            rowKey={(p) => p.name}
            onOpen={(p) => go("/project/" + enc(p.name))}
            empty="No projects are registered. Add a project's folder above, or run zv projects add <folder>."
            columns={[
              { key: "name", label: "Project", render: (p) => <a href={"/project/" + enc(p.name)}>{p.name}</a> },
              { key: "dir", label: "Folder" },
              { key: "kits", label: "Kits", value: kitNames },
              { key: "runtimes", label: "Runtimes", value: runtimes },
              { key: "manifest_status", label: "Manifest", value: (p) => State(p.manifest_status) },
              { key: "tracked_files", label: "Tracked files", numeric: true },
              { key: "exists", label: "Folder exists", value: (p) => YesNo(p.exists) },
              { key: "updated_at", label: "Updated", render: (p) => Time(p.updated_at), value: (p) => p.updated_at },
              {
                key: "remove",
                label: "Remove",
                value: () => "",
                render: (p) => (
                  <Action
                    name={"remove-" + p.name}
                    label="Remove"
                    danger
                    confirm={<p>Stop tracking project {p.name}? Its folder and files stay as they are.</p>}
                    run={() => Delete("/api/projects/" + enc(p.name))}
                    describe={() => "Removed."}
                    onDone={reload}
                  />
                ),
              },
            ]}
          />
        </>
      )}
    </RouteScreen>
  );
}

export function ProjectDashboard({ params }) {
  const id = params.projectId;
  const route = useRoute("/api/projects/" + enc(id));
  const names = useMemo(() => [id], [id]);
  const sessions = usePagedSessions(names);
  // One column list for the screen's life, so the table sorts its rows once.
  const sessionColumns = useMemo(() => SessionColumns(false), []);
  const plans = useRoute("/api/projects/" + enc(id) + "/plans");
  const go = useGo();
  return (
    <RouteScreen id="project-dashboard" title={"Project " + id} route={route}>
      {(p) => (
        <>
          <Fields
            record={p}
            name="project"
            fields={[
              { key: "name", label: "Name" },
              { key: "dir", label: "Folder" },
              { key: "exists", label: "Folder exists", format: YesNo },
              { key: "registered_at", label: "Registered", format: Time },
              { key: "updated_at", label: "Updated", format: Time },
              { key: "kits", label: "Kits", value: kitNames },
              { key: "runtimes", label: "Runtimes", value: runtimes },
            ]}
          />
          <p>
            <a href={"/config/project/" + enc(id)}>Project configuration</a>
          </p>
          <Section title="Sessions" name="sessions">
            {sessions.failures.map((f) => (
              <p class="error">{f}</p>
            ))}
            {!sessions.lists ? (
              <p class="loading">Loading sessions…</p>
            ) : (
              <>
                <SessionPages {...sessions} />
                <Table
                  name="project-sessions"
                  rows={sessions.lists[0].rows}
                  rowKey={(s) => s.id}
                  onOpen={(s) => go("/sessions/" + enc(id) + "/" + enc(s.id))}
                  empty="No agent has recorded a session in this project yet."
                  columns={sessionColumns}
                  initialSort={{ key: "started_at", dir: "desc" }}
                />
              </>
            )}
          </Section>
          <Section title="Plans" name="plans">
            {plans.status === "error" ? (
              <p class="error">{plans.error.message}</p>
            ) : !plans.data ? (
              <p class="loading">Loading plans…</p>
            ) : (
              <Table
                name="project-plans"
                rows={ListOf(plans.data, "plans")}
                onOpen={(pl) => go("/plans/" + enc(pl.slug || pl.id))}
                empty="No plans in this project."
                columns={[
                  { key: "title", label: "Plan", value: (pl) => pl.title || pl.slug },
                  { key: "status", label: "Status", value: (pl) => State(pl.status) },
                  { key: "created_at", label: "Created", render: (pl) => Time(pl.created_at), value: (pl) => pl.created_at },
                ]}
              />
            )}
          </Section>
          <Section title="Files zv installed" name="files">
            <Table
              name="manifest-files"
              rows={p.manifest_files || []}
              empty="zv has installed no files here."
              columns={[
                { key: "rel_path", label: "File" },
                { key: "created_by", label: "Installed by" },
                { key: "installed_at", label: "Installed", render: (f) => Time(f.installed_at), value: (f) => f.installed_at },
              ]}
            />
          </Section>
          <p class="muted">{Count((p.manifest_files || []).length)} tracked files.</p>
        </>
      )}
    </RouteScreen>
  );
}
