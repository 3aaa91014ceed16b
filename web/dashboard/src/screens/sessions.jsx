// Sessions: every recorded agent session of every registered project, with
// its model, length and tokens; a session opens into its messages, page by
// page.
import { useEffect, useMemo, useState } from "preact/hooks";
import { useRoute } from "../lib/useroute.js";
import { Get, WithQuery } from "../lib/transport.js";
import { Count, Duration, Size, Time, Tokens, State } from "../lib/format.js";
import { Screen } from "../ui/layout.jsx";
import { ErrorView, Loading } from "../ui/states.jsx";
import { Table } from "../ui/table.jsx";
import { Fields } from "../ui/fields.jsx";
import { RouteScreen, ListOf, Section, useGo, enc } from "./common.jsx";

export function SessionColumns(withProject) {
  const cols = [
    { key: "started_at", label: "Started", render: (s) => Time(s.started_at), value: (s) => s.started_at },
    { key: "last_message_preview", label: "Last message", render: (s) => <span class="clip">{s.last_message_preview}</span> },
    { key: "model", label: "Model" },
    { key: "message_count", label: "Messages", numeric: true },
    { key: "duration_ms", label: "Duration", numeric: true, render: (s) => Duration(s.duration_ms) },
    { key: "tokens", label: "Tokens", numeric: true, value: (s) => (s.usage && s.usage.total_tokens) || 0, render: (s) => Tokens((s.usage && s.usage.total_tokens) || 0) },
    { key: "size_bytes", label: "Size", numeric: true, render: (s) => Size(s.size_bytes) },
  ];
  if (withProject) cols.unshift({ key: "project_id", label: "Project" });
  return cols;
}

// Sessions come a page at a time, newest first: a project with thousands
// of them answers in a few kilobytes. A reply without a cursor (a transport
// that lists whole) is the whole list.
export const SESSION_PAGE = 200;

function SessionsPath(name, query) {
  return WithQuery("/api/projects/" + enc(name) + "/sessions", query);
}

function Folded(reply, name, before) {
  const rows = before.concat(ListOf(reply, "sessions").map((s) => ({ ...s, project_id: s.project_id || name })));
  const cursor = reply && reply.cursor;
  return cursor ? { rows, next: cursor.next, total: cursor.total } : { rows, next: null, total: rows.length };
}

// The sessions of the named projects, page by page: {lists (one per name,
// or null while the first pages load), failures, more(), all(), busy}.
export function usePagedSessions(names) {
  const [lists, setLists] = useState(null);
  const [failures, setFailures] = useState([]);
  const [busy, setBusy] = useState(false);
  const key = names ? names.join("\n") : null;
  useEffect(() => {
    if (!names) return;
    let live = true;
    setLists(null);
    Promise.allSettled(names.map((n) => Get(SessionsPath(n, { limit: SESSION_PAGE })))).then((all) => {
      if (!live) return;
      const bad = [];
      setLists(
        all.map((r, i) => {
          if (r.status === "fulfilled") return Folded(r.value, names[i], []);
          bad.push(names[i] + ": " + r.reason.message);
          return { rows: [], next: null, total: 0 };
        }),
      );
      setFailures(bad);
    });
    return () => {
      live = false;
    };
  }, [key]);
  // Fetches, for every project that has more, what want(list) asks for.
  const step = async (want) => {
    if (!lists || busy) return;
    setBusy(true);
    try {
      const out = await Promise.all(
        lists.map(async (l, i) => {
          if (l.next === null || l.next === undefined) return l;
          const q = want(l);
          return Folded(await Get(SessionsPath(names[i], q)), names[i], q.cursor === undefined ? [] : l.rows);
        }),
      );
      setLists(out);
      setFailures([]);
    } catch (e) {
      setFailures([e.message]);
    } finally {
      setBusy(false);
    }
  };
  return {
    lists,
    failures,
    busy,
    more: () => step((l) => ({ limit: SESSION_PAGE, cursor: l.next })),
    // The whole list in one reply.
    all: () => step(() => ({})),
  };
}

// "Showing 200 of 10,000" with the buttons that load the rest.
export function SessionPages({ lists, busy, more, all }) {
  const shown = lists.reduce((n, l) => n + l.rows.length, 0);
  const total = lists.reduce((n, l) => n + l.total, 0);
  if (shown >= total) return null;
  const pending = lists.filter((l) => l.next !== null && l.next !== undefined).length;
  return (
    <div class="pages-note" data-block="session-pages" data-shown={shown} data-total={total}>
      <span>
        Showing the newest {Count(shown)} of {Count(total)} sessions; sorting and the filter apply to the sessions shown.
      </span>
      <button type="button" disabled={busy} aria-busy={busy ? "true" : "false"} onClick={more}>
        {busy ? "Loading…" : "Load " + Count(Math.min(SESSION_PAGE * pending, total - shown)) + " more"}
      </button>
      <button type="button" disabled={busy} onClick={all}>
        Load all {Count(total)}
      </button>
    </div>
  );
}

export function Sessions() {
  const projects = useRoute("/api/projects");
  const go = useGo();
  const names = useMemo(() => (projects.data ? ListOf(projects.data, "projects").map((p) => p.name) : null), [projects.data]);
  const paged = usePagedSessions(names);
  const rows = useMemo(() => (paged.lists ? [].concat(...paged.lists.map((l) => l.rows)) : null), [paged.lists]);
  // One column list for the screen's life, so the table sorts its rows once.
  const columns = useMemo(() => SessionColumns(true), []);
  const state = projects.status === "error" ? "error" : rows ? "ready" : "loading";
  return (
    <Screen id="sessions" title="Sessions" state={state}>
      {projects.status === "error" ? (
        <ErrorView error={projects.error} onRetry={projects.reload} />
      ) : !rows ? (
        <Loading />
      ) : (
        <>
          {paged.failures.map((f) => (
            <p class="warning">{f}</p>
          ))}
          <SessionPages {...paged} />
          <Table
            name="sessions"
            rows={rows}
            rowKey={(s) => s.project_id + "/" + s.id}
            onOpen={(s) => go("/sessions/" + enc(s.project_id) + "/" + enc(s.id))}
            initialSort={{ key: "started_at", dir: "desc" }}
            empty={
              names.length === 0
                ? "No projects are registered, so no sessions are listed. Add one on the Projects screen."
                : "No agent has recorded a session in the registered projects yet."
            }
            columns={columns}
          />
        </>
      )}
    </Screen>
  );
}

function BlockText(b) {
  if (b.text) return b.text;
  if (b.name) return "[" + b.type + ": " + b.name + "]";
  if (b.output !== undefined) return typeof b.output === "string" ? b.output : JSON.stringify(b.output);
  return "[" + b.type + "]";
}

export function SessionDetail({ params }) {
  const base = "/api/projects/" + enc(params.projectId) + "/sessions/" + enc(params.sessionId);
  const route = useRoute(base);
  const [more, setMore] = useState([]);
  const [next, setNext] = useState(undefined);
  const [loading, setLoading] = useState(false);
  return (
    <RouteScreen id="session-detail" title={"Session " + params.sessionId} route={route}>
      {(s) => {
        const cursor = next === undefined ? s.cursor && s.cursor.next : next;
        const messages = (s.messages || []).concat(more);
        return (
          <>
            <p>
              <a href={"/project/" + enc(params.projectId)}>Project {params.projectId}</a> · <a href="/sessions">All sessions</a>
            </p>
            <Fields
              record={s}
              name="session"
              fields={[
                { key: "started_at", label: "Started", format: Time },
                { key: "model", label: "Model" },
                { key: "cwd", label: "Folder" },
                { key: "git_branch", label: "Branch" },
                { key: "tokens", label: "Tokens", value: (r) => r.usage && r.usage.total_tokens, format: Tokens },
                { key: "messages", label: "Messages", value: (r) => (r.cursor ? r.cursor.total : (r.messages || []).length), format: Count },
                { key: "parse_errors", label: "Unreadable lines", format: Count },
              ]}
            />
            <Section title="Messages" name="messages">
              <ol class="messages" data-messages={messages.length}>
                {messages.map((m) => (
                  <li class={"message " + (m.role || m.type)} key={m.uuid}>
                    <div class="message-head">
                      <b>{State(m.role || m.type)}</b> <span class="muted">{Time(m.timestamp)}</span>
                      {m.tool_name && <span class="tag">{m.tool_name}</span>}
                      {m.usage && m.usage.total_tokens ? <span class="muted"> · {Tokens(m.usage.total_tokens)} tokens</span> : null}
                    </div>
                    {(m.content || []).map((b) => (
                      <pre class={"block " + b.type}>{BlockText(b)}</pre>
                    ))}
                  </li>
                ))}
              </ol>
              {messages.length === 0 && <p class="empty">This session has no messages.</p>}
              {cursor !== null && cursor !== undefined && (
                <button
                  type="button"
                  disabled={loading}
                  onClick={async () => {
                    setLoading(true);
                    try {
                      const page = await Get(WithQuery(base, { cursor }));
                      setMore((m) => m.concat(page.messages || []));
                      setNext(page.cursor ? page.cursor.next : null);
                    } finally {
                      setLoading(false);
                    }
                  }}
                >
                  {loading ? "Loading…" : "Load more messages"}
                </button>
              )}
            </Section>
          </>
        );
      }}
    </RouteScreen>
  );
}
