// The frame around every screen: a sidebar of fixed width with the
// surfaces grouped by section, the theme switch, and the screen's own box,
// which scrolls on its own so a wide table never squeezes the sidebar.
import { useLocation } from "preact-iso";
import { useState } from "preact/hooks";
import { NavGroups } from "../lib/nav.js";

export const THEME_KEY = "zolvane-theme";

export function ApplyTheme(pref, doc = document, mq = window.matchMedia) {
  const dark = pref === "dark" || (pref === "system" && mq && mq("(prefers-color-scheme: dark)").matches);
  doc.documentElement.classList.toggle("dark", dark);
  doc.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
}

function ThemeSwitch() {
  const [pref, setPref] = useState(() => {
    try {
      return localStorage.getItem(THEME_KEY) || "light";
    } catch {
      return "light";
    }
  });
  return (
    <label class="theme">
      Theme{" "}
      <select
        value={pref}
        aria-label="Theme"
        onChange={(e) => {
          const v = e.currentTarget.value;
          setPref(v);
          try {
            localStorage.setItem(THEME_KEY, v);
          } catch {
            // A browser without storage keeps the choice for this page only.
          }
          ApplyTheme(v);
        }}
      >
        <option value="light">Light</option>
        <option value="dark">Dark</option>
        <option value="system">System</option>
      </select>
    </label>
  );
}

const SECTION_NAMES = {
  dashboard: "Dashboard",
  overview: "Overview",
  projects: "Projects",
  system: "System",
  account: "Account",
  config: "Configuration",
  "first-run": "First run",
  inventory: "Inventory",
  operations: "Operations",
  compatibility: "Compatibility",
};

export function Layout({ surfaces, health, children }) {
  const { path } = useLocation();
  const groups = NavGroups(surfaces);
  const current = (s) => (s.path === "/" ? path === "/" : path === s.path || path.startsWith(s.path + "/"));
  return (
    <div class="shell">
      <a class="skip" href="#screen">
        Skip to the screen
      </a>
      <aside class="sidebar">
        <div class="brand">
          Zolvane <span class="version">{health ? health.version : ""}</span>
        </div>
        <nav id="nav" aria-label="Screens">
          {groups.map((g) => (
            <section key={g.section} data-section={g.section}>
              <h2>{SECTION_NAMES[g.section] || g.section}</h2>
              {g.items.map((s) => (
                <a
                  key={s.id}
                  href={s.path}
                  data-id={s.id}
                  data-status={s.status}
                  class={current(s) ? "current" : ""}
                  aria-current={current(s) ? "page" : undefined}
                >
                  {s.label}
                </a>
              ))}
            </section>
          ))}
        </nav>
        <ThemeSwitch />
      </aside>
      <div class="content">{children}</div>
    </div>
  );
}

// The screen's box: its heading and the state the tests and the reader
// both see.
export function Screen({ id, title, state = "ready", actions, children }) {
  return (
    <main id="screen" data-screen={id} data-state={state} tabIndex={-1}>
      <header class="screen-head">
        <h1>{title}</h1>
        {actions && <div class="screen-actions">{actions}</div>}
      </header>
      {children}
    </main>
  );
}
