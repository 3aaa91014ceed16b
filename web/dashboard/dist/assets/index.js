// The dashboard page built without the front-end toolchain: the navigation
// from /api/surfaces and the health line. The toolchain's build replaces
// this directory.
const TOKEN_KEY = "zv_dashboard_token";

function takeToken() {
  const params = new URLSearchParams(location.hash.replace(/^#/, ""));
  const fromHash = params.get("auth");
  if (fromHash) {
    try { sessionStorage.setItem(TOKEN_KEY, fromHash); } catch (e) {}
    history.replaceState(null, "", location.pathname + location.search);
    return fromHash;
  }
  try { return sessionStorage.getItem(TOKEN_KEY) || ""; } catch (e) { return ""; }
}

const token = takeToken();

async function api(path) {
  const headers = {};
  if (token) headers["Authorization"] = "Bearer " + token;
  const res = await fetch(path, { headers });
  if (!res.ok) {
    let text = "";
    try {
      const body = await res.json();
      if (body && typeof body === "object")
        text = [body.error, body.message, body.detail].find((v) => typeof v === "string" && v) || "";
    } catch (e) {}
    throw new Error(text || ["HTTP", res.status, res.statusText, path].join(" "));
  }
  return res.json();
}

function render(surfaces, health) {
  const root = document.getElementById("root");
  const nav = document.createElement("nav");
  nav.id = "nav";
  let section = "";
  for (const s of surfaces) {
    if (s.section !== section) {
      section = s.section;
      const h = document.createElement("h2");
      h.textContent = section;
      nav.appendChild(h);
    }
    const a = document.createElement("a");
    a.href = s.path.replace(/\/\*$/, "");
    a.textContent = s.label;
    a.dataset.id = s.id;
    a.dataset.status = s.status;
    nav.appendChild(a);
  }
  const main = document.createElement("main");
  const p = document.createElement("p");
  p.id = "health";
  p.textContent = "Zolvane " + health.version + " — " + health.status;
  main.appendChild(p);
  root.replaceChildren(nav, main);
  document.body.dataset.ready = String(surfaces.length);
}

(async function () {
  try {
    const [health, list] = await Promise.all([api("/api/health"), api("/api/surfaces")]);
    render(list.surfaces, health);
  } catch (e) {
    const p = document.createElement("p");
    p.className = "error";
    p.id = "error";
    p.textContent = e.message;
    document.getElementById("root").replaceChildren(p);
    document.body.dataset.ready = "error";
  }
})();
