// Plans and journals of the registered projects: lists, a plan's phases
// and files, a plan file's text, a journal entry, and the plans as a board
// by status.
import { useLocation } from "preact-iso";
import { useRoute } from "../lib/useroute.js";
import { WithQuery } from "../lib/transport.js";
import { Size, State, Time } from "../lib/format.js";
import { Table } from "../ui/table.jsx";
import { Fields } from "../ui/fields.jsx";
import { Screen } from "../ui/layout.jsx";
import { ErrorView, Loading } from "../ui/states.jsx";
import { RouteScreen, ListOf, Section, useGo, enc } from "./common.jsx";

const progress = (p) => (p.todos_total ? p.todos_done + " of " + p.todos_total : "no tasks");
const planHref = (p) => "/plans/" + enc(p.slug) + "?project=" + enc(p.project_id);

function Project() {
  const { query } = useLocation();
  return (query && query.project) || "";
}

export function Plans() {
  const route = useRoute("/api/plans");
  const go = useGo();
  return (
    <RouteScreen id="plans" title="Plans" route={route}>
      {(data) => (
        <Table
          name="plans"
          rows={ListOf(data, "plans")}
          rowKey={(p) => p.project_id + "/" + p.slug}
          onOpen={(p) => go(planHref(p))}
          initialSort={{ key: "created_at", dir: "desc" }}
          empty="No plans yet. A plan is a folder with a plan.md under a registered project's plans folder."
          columns={[
            { key: "title", label: "Plan", render: (p) => <a href={planHref(p)}>{p.title || p.slug}</a>, value: (p) => p.title || p.slug },
            { key: "project_id", label: "Project" },
            { key: "status", label: "Status", value: (p) => State(p.status) },
            { key: "priority", label: "Priority" },
            { key: "phase_count", label: "Phases", numeric: true },
            { key: "todos", label: "Tasks done", value: (p) => (p.todos_total ? p.todos_done / p.todos_total : -1), render: progress },
            { key: "created_at", label: "Created", render: (p) => Time(p.created_at), value: (p) => p.created_at },
          ]}
        />
      )}
    </RouteScreen>
  );
}

// The project of a plan named only by its slug: the one given in the
// address, else the first project that has a plan of that slug.
function usePlanProject(slug) {
  const given = Project();
  const list = useRoute("/api/plans", { skip: given !== "" });
  if (given) return { project: given };
  if (list.status === "error") return { error: list.error, reload: list.reload };
  if (!list.data) return {};
  const hit = ListOf(list.data, "plans").find((p) => p.slug === slug);
  return hit ? { project: hit.project_id } : { missing: true };
}

function PlanBody({ project, slug }) {
  const route = useRoute("/api/projects/" + enc(project) + "/plans/" + enc(slug));
  const go = useGo();
  return (
    <RouteScreen id="plan-detail" title="Plan" route={route}>
      {(p) => (
        <>
          <h2 class="subtitle">{p.title || p.slug}</h2>
          <Fields
            record={p}
            name="plan"
            fields={[
              { key: "project_id", label: "Project" },
              { key: "status", label: "Status", format: State },
              { key: "priority", label: "Priority" },
              { key: "effort", label: "Effort" },
              { key: "branch", label: "Branch" },
              { key: "tags", label: "Tags" },
              { key: "created", label: "Created", format: Time },
              { key: "todos", label: "Tasks done", value: (r) => r, format: (_v, r) => progress(r) },
              { key: "description", label: "Description" },
            ]}
          />
          <Section title="Phases" name="phases">
            <Table
              name="phases"
              rows={p.phases || []}
              onOpen={(ph) => go("/plans/" + enc(slug) + "/read/" + ph.file + "?project=" + enc(project))}
              empty="This plan has no phase files."
              columns={[
                { key: "title", label: "Phase", value: (ph) => ph.title || ph.file },
                { key: "status", label: "Status", value: (ph) => State(ph.status) },
                { key: "todos", label: "Tasks done", value: (ph) => ph.todos_done, render: progress },
              ]}
            />
          </Section>
          <Section title="Files" name="files">
            <Table
              name="plan-files"
              rows={p.files || []}
              onOpen={(f) => go("/plans/" + enc(slug) + "/read/" + f.rel_path + "?project=" + enc(project))}
              columns={[
                { key: "rel_path", label: "File", render: (f) => <a href={"/plans/" + enc(slug) + "/read/" + f.rel_path + "?project=" + enc(project)}>{f.rel_path}</a> },
                { key: "kind", label: "Kind" },
                { key: "size", label: "Size", numeric: true, render: (f) => Size(f.size) },
              ]}
            />
          </Section>
        </>
      )}
    </RouteScreen>
  );
}

function Resolving({ id, title, slug, children }) {
  const r = usePlanProject(slug);
  if (r.project) return children(r.project);
  return (
    <Screen id={id} title={title} state={r.error || r.missing ? "error" : "loading"}>
      {r.error ? <ErrorView error={r.error} onRetry={r.reload} /> : r.missing ? <p class="error" id="error">No registered project has a plan named “{slug}”. <a href="/plans">All plans</a></p> : <Loading />}
    </Screen>
  );
}

export function PlanDetail({ params }) {
  return (
    <Resolving id="plan-detail" title="Plan" slug={params.planSlug}>
      {(project) => <PlanBody project={project} slug={params.planSlug} />}
    </Resolving>
  );
}

function ReaderBody({ project, slug, file }) {
  const route = useRoute(WithQuery("/api/projects/" + enc(project) + "/plans/" + enc(slug) + "/files", { path: file }));
  return (
    <RouteScreen id="plan-reader" title={file} route={route}>
      {(f) => (
        <>
          <p>
            <a href={"/plans/" + enc(slug) + "?project=" + enc(project)}>Back to the plan</a> · {Size(f.size)}
          </p>
          <pre class="reader" data-reader={f.rel_path}>
            {f.content}
          </pre>
        </>
      )}
    </RouteScreen>
  );
}

export function PlanReader({ params, rest }) {
  // The router hands the path after "/read" as it stood in the address.
  const file = (rest || "").replace(/^\/+/, "").split("/").map(decodeURIComponent).join("/");
  return (
    <Resolving id="plan-reader" title="Plan file" slug={params.planSlug}>
      {(project) => <ReaderBody project={project} slug={params.planSlug} file={file} />}
    </Resolving>
  );
}

// The plans as columns of a board, one per status.
export function Kanban() {
  const route = useRoute("/api/plans");
  return (
    <RouteScreen id="kanban" title="Plans by status" route={route}>
      {(data) => {
        const plans = ListOf(data, "plans");
        if (plans.length === 0) return <p class="empty">No plans to arrange.</p>;
        const columns = [...new Set(plans.map((p) => p.status || "unknown"))];
        return (
          <div class="board">
            {columns.map((c) => (
              <section class="board-col" data-col={c}>
                <h2>
                  {State(c)} <span class="muted">{plans.filter((p) => (p.status || "unknown") === c).length}</span>
                </h2>
                {plans
                  .filter((p) => (p.status || "unknown") === c)
                  .map((p) => (
                    <a class="card" href={planHref(p)}>
                      <b>{p.title || p.slug}</b>
                      <span class="muted">
                        {p.project_id} · {progress(p)}
                      </span>
                    </a>
                  ))}
              </section>
            ))}
          </div>
        );
      }}
    </RouteScreen>
  );
}

const journalHref = (j) => "/journals/" + enc(j.slug) + "?project=" + enc(j.project_id);

export function Journals() {
  const route = useRoute("/api/journals");
  const go = useGo();
  return (
    <RouteScreen id="journals" title="Journals" route={route}>
      {(data) => (
        <Table
          name="journals"
          rows={ListOf(data, "journals")}
          rowKey={(j) => j.project_id + "/" + j.filename}
          onOpen={(j) => go(journalHref(j))}
          initialSort={{ key: "date", dir: "desc" }}
          empty="No journal entries. Entries are dated Markdown files in a project's plans/journals folder."
          columns={[
            { key: "date", label: "Date" },
            { key: "title", label: "Entry", render: (j) => <a href={journalHref(j)}>{j.title || j.slug}</a>, value: (j) => j.title || j.slug },
            { key: "project_id", label: "Project" },
            { key: "summary", label: "Summary", render: (j) => <span class="clip">{j.malformed ? "(could not be read)" : j.summary}</span> },
          ]}
        />
      )}
    </RouteScreen>
  );
}

function JournalBody({ project, slug }) {
  const route = useRoute(WithQuery("/api/journals/entry", { project_id: project, slug }));
  return (
    <RouteScreen id="journal-detail" title="Journal entry" route={route}>
      {(j) => (
        <>
          <h2 class="subtitle">{j.title || j.slug}</h2>
          <Fields record={j} name="journal" fields={[{ key: "date", label: "Date" }, { key: "project_id", label: "Project" }, { key: "path", label: "File" }]} />
          <pre class="reader">{j.body}</pre>
          <p>
            <a href="/journals">All journal entries</a>
          </p>
        </>
      )}
    </RouteScreen>
  );
}

export function JournalDetail({ params }) {
  const given = Project();
  const list = useRoute("/api/journals", { skip: given !== "" });
  if (given) return <JournalBody project={given} slug={params.journalSlug} />;
  const hit = list.data && ListOf(list.data, "journals").find((j) => j.slug === params.journalSlug);
  if (hit) return <JournalBody project={hit.project_id} slug={params.journalSlug} />;
  return (
    <Screen id="journal-detail" title="Journal entry" state={list.status === "error" || list.data ? "error" : "loading"}>
      {list.status === "error" ? <ErrorView error={list.error} onRetry={list.reload} /> : list.data ? <p class="error" id="error">No journal entry “{params.journalSlug}”.</p> : <Loading />}
    </Screen>
  );
}

