// Activity: the feed of skill runs and writes, newest first, kept up to
// date from the live stream while the screen is open; the count follows
// every row that arrives, and the skill use of the last week sits below.
import { useEffect, useState } from "preact/hooks";
import { useRoute } from "../lib/useroute.js";
import { Follow } from "../lib/transport.js";
import { Count, State, Time } from "../lib/format.js";
import { Screen } from "../ui/layout.jsx";
import { ErrorView, Loading } from "../ui/states.jsx";
import { Table } from "../ui/table.jsx";
import { ListOf, Section, Stat } from "./common.jsx";
import { MergeEvents } from "../lib/events.js";

const what = (e) => e.operation || e.skill || e.detail || "";
const outcome = (e) => (e.success === undefined ? State(e.status || "") : e.success ? "succeeded" : "failed");

export function Activity() {
  const route = useRoute("/api/activity?limit=1000");
  const stats = useRoute("/api/activity/stats");
  const [live, setLive] = useState([]);
  const [stream, setStream] = useState("connecting");
  useEffect(() => {
    const stop = new AbortController();
    Follow(
      "/api/activity/stream",
      (f) => {
        try {
          const e = JSON.parse(f.data);
          setLive((l) => [e, ...l]);
        } catch {
          // A frame that is not an event is not shown.
        }
      },
      stop.signal,
    ).then(
      () => !stop.signal.aborted && setStream("ended"),
      () => !stop.signal.aborted && setStream("failed"),
    );
    setStream("live");
    return () => stop.abort();
  }, []);
  const state = route.status === "error" ? "error" : route.data ? "ready" : "loading";
  const events = route.data ? MergeEvents(ListOf(route.data, "events"), live) : [];
  return (
    <Screen id="activity" title="Activity" state={state}>
      {route.status === "error" ? (
        <ErrorView error={route.error} onRetry={route.reload} />
      ) : !route.data ? (
        <Loading />
      ) : (
        <>
          <div class="stats">
            <Stat name="total" label="Events" value={<span data-total={events.length}>{Count(events.length)}</span>} />
            <Stat name="live" label="Arrived while open" value={Count(live.length)} />
            <Stat name="stream" label="Live stream" value={stream === "live" ? "connected" : stream} />
          </div>
          <Table
            name="activity"
            rows={events}
            rowKey={(e) => e.id}
            empty="No activity yet. Installing a kit, editing settings or running a skill adds a row here as it happens."
            columns={[
              { key: "ts", label: "Time", render: (e) => Time(e.ts), value: (e) => e.ts },
              { key: "kind", label: "Kind", value: (e) => State(e.kind) },
              { key: "what", label: "What", value: what },
              { key: "kit", label: "Kit" },
              { key: "runtime", label: "Runtime" },
              { key: "scope", label: "Scope" },
              { key: "file_count", label: "Files", numeric: true },
              { key: "outcome", label: "Outcome", value: outcome },
            ]}
          />
          <Section title="Skill use, last 7 days" name="skill-stats">
            {stats.status === "error" ? (
              <p class="error">{stats.error.message}</p>
            ) : !stats.data ? (
              <p class="loading">Loading…</p>
            ) : (
              <Table
                name="skill-stats"
                rows={ListOf(stats.data, "rows")}
                empty="No skill ran in the last 7 days."
                columns={[
                  { key: "skill", label: "Skill" },
                  { key: "kit", label: "Kit" },
                  { key: "runtime", label: "Runtime" },
                  { key: "date_bucket", label: "Day" },
                  { key: "status", label: "Status", value: (r) => State(r.status) },
                  { key: "count", label: "Runs", numeric: true },
                ]}
              />
            )}
          </Section>
        </>
      )}
    </Screen>
  );
}
