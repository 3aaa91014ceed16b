// The dashboard page: the navigation from /api/surfaces, the health line,
// and the screens that read their route and show its rows. A page path
// without a screen of its own names its surface and that it is not here
// yet. Links move through the history API, so the address is the screen.
import "./style.css";
import { TakeToken, MakeClient, MakeStream, RowsOf, ColumnsOf, CellText } from "./api.js";

const token = TakeToken(location, sessionStorage, history);
const call = MakeClient(window.fetch.bind(window), token);
const follow = MakeStream(window.fetch.bind(window), token);
// The open live stream of the screen shown, closed when another is shown.
let live = null;

// The screens by surface id: the route each reads, for a route that
// answers a POST (the migration sources are discovered, not listed) the
// button that asks for it, and for a live screen the stream whose events
// are put on top of its rows as they come.
const SCREENS = {
  overview: { route: "/api/overview" },
  kits: { route: "/api/kits" },
  projects: { route: "/api/projects" },
  "agent-models": { route: "/api/agent-models" },
  "settings-database": { route: "/api/analytics/status" },
  migrate: { route: "/api/migrate/discover", method: "POST", action: "Discover sources" },
  activity: { route: "/api/activity", stream: "/api/activity/stream" },
  sessions: { route: "/api/sessions/stats" },
  usage: { route: "/api/usage/summary" },
};

function El(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "text") e.textContent = v;
    else if (k.startsWith("data-")) e.setAttribute(k, v);
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c) e.appendChild(c);
  return e;
}

function Table(rows) {
  const cols = ColumnsOf(rows);
  const head = El("tr");
  for (const c of cols) head.appendChild(El("th", { text: c }));
  const body = El("tbody");
  for (const r of rows) {
    const tr = El("tr", { class: "row" });
    for (const c of cols) tr.appendChild(El("td", { "data-col": c, text: CellText(r[c]) }));
    body.appendChild(tr);
  }
  return El("table", { "data-rows": String(rows.length) }, El("thead", {}, head), body);
}

// A reply shown whole: its scalar members as a list of names and values,
// each list member as a table under its name, each object member the same
// way one level down.
function Reply(reply, depth = 0) {
  const box = El("div", { class: "reply" });
  if (Array.isArray(reply)) {
    box.appendChild(Table(RowsOf(reply)));
    return box;
  }
  if (!reply || typeof reply !== "object") {
    box.appendChild(El("p", { text: CellText(reply) }));
    return box;
  }
  const pairs = El("dl");
  for (const [k, v] of Object.entries(reply)) {
    if (Array.isArray(v)) {
      box.appendChild(El("h3", { text: k }));
      box.appendChild(v.length === 0 ? El("p", { class: "empty", text: "None." }) : Table(RowsOf(v)));
    } else if (v && typeof v === "object" && depth < 1) {
      box.appendChild(El("h3", { text: k }));
      box.appendChild(Reply(v, depth + 1));
    } else {
      pairs.appendChild(El("dt", { text: k }));
      pairs.appendChild(El("dd", { "data-key": k, text: CellText(v) }));
    }
  }
  if (pairs.childElementCount > 0) box.prepend(pairs);
  return box;
}

function ErrorBox(message) {
  return El("p", { class: "error", id: "error", text: message });
}

async function Load(main, screen) {
  main.setAttribute("data-state", "loading");
  try {
    const reply = await call(screen.route, { method: screen.method || "GET" });
    main.querySelector(".body").replaceChildren(Reply(reply));
    main.setAttribute("data-state", "ready");
    if (screen.stream) Follow(main, screen.stream);
  } catch (e) {
    main.querySelector(".body").replaceChildren(ErrorBox(e.message));
    main.setAttribute("data-state", "error");
  }
}

// Each event of the stream as a new first row of the screen's table (a
// table is made when the list was empty); the count of rows shown follows.
function Follow(main, path) {
  const stop = new AbortController();
  live = stop;
  const onFrame = (f) => {
    let row;
    try {
      row = JSON.parse(f.data);
    } catch {
      return;
    }
    let table = main.querySelector("table");
    if (!table) {
      main.querySelector(".body .empty")?.remove();
      table = Table([row]);
      main.querySelector(".body").appendChild(table);
    } else {
      const cols = [...table.querySelectorAll("thead th")].map((th) => th.textContent);
      const tr = El("tr", { class: "row live" });
      for (const c of cols) tr.appendChild(El("td", { "data-col": c, text: CellText(row[c]) }));
      table.querySelector("tbody").prepend(tr);
      table.setAttribute("data-rows", String(table.querySelectorAll("tbody tr").length));
    }
    main.setAttribute("data-live", String(Number(main.getAttribute("data-live") || "0") + 1));
  };
  follow(path, onFrame, stop.signal).catch((e) => {
    if (!stop.signal.aborted) main.appendChild(ErrorBox(e.message));
  });
}

function SurfaceFor(surfaces, path) {
  const clean = path.replace(/\/+$/, "") || "/";
  return surfaces.find((s) => s.path === clean) || null;
}

function ShowScreen(surfaces, health) {
  live?.abort();
  live = null;
  const s = SurfaceFor(surfaces, location.pathname);
  const main = El("main", { id: "screen", "data-screen": s ? s.id : "" });
  main.appendChild(El("h1", { text: s ? s.label : "Not found" }));
  if (s && s.id === "overview")
    main.appendChild(El("p", { id: "health", text: "Zolvane " + health.version + " — " + health.status }));
  main.appendChild(El("div", { class: "body" }));
  document.getElementById("screen")?.remove();
  document.getElementById("root").appendChild(main);
  for (const a of document.querySelectorAll("#nav a"))
    a.classList.toggle("current", s !== null && a.dataset.id === s.id);
  const screen = s ? SCREENS[s.id] : undefined;
  if (!screen) {
    const why = s ? "This screen is not in this page yet (" + s.status + ")." : "No screen has this address.";
    main.querySelector(".body").appendChild(El("p", { class: "empty", text: why }));
    main.setAttribute("data-state", "absent");
    return;
  }
  if (screen.action) {
    const button = El("button", { type: "button", text: screen.action });
    button.addEventListener("click", () => Load(main, screen));
    main.insertBefore(button, main.querySelector(".body"));
    main.setAttribute("data-state", "idle");
    return;
  }
  Load(main, screen);
}

function Nav(surfaces, onGo) {
  const nav = El("nav", { id: "nav" });
  let section = "";
  for (const s of surfaces) {
    if (s.section !== section) {
      section = s.section;
      nav.appendChild(El("h2", { text: section }));
    }
    // A path with parameters has no page of its own without them: the link
    // goes to its fixed prefix.
    const href = s.path.replace(/\/\*$/, "").replace(/\/:[^/]+.*$/, "") || "/";
    const a = El("a", { href, "data-id": s.id, "data-status": s.status, text: s.label });
    a.addEventListener("click", (ev) => {
      if (ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey) return;
      ev.preventDefault();
      history.pushState(null, "", href);
      onGo();
    });
    nav.appendChild(a);
  }
  return nav;
}

(async function Boot() {
  const root = document.getElementById("root");
  try {
    const [health, list] = await Promise.all([call("/api/health"), call("/api/surfaces")]);
    const go = () => ShowScreen(list.surfaces, health);
    root.replaceChildren(Nav(list.surfaces, go));
    window.addEventListener("popstate", go);
    go();
    document.body.dataset.ready = String(list.surfaces.length);
  } catch (e) {
    root.replaceChildren(ErrorBox(e.message));
    document.body.dataset.ready = "error";
  }
})();
