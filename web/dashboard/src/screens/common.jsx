// Pieces the screens share: a screen over one route, the list a reply
// carries, and links that move through the router.
import { useLocation } from "preact-iso";
import { Screen } from "../ui/layout.jsx";
import { Loaded } from "../ui/states.jsx";

const STATE = { idle: "loading", loading: "loading", refreshing: "ready", ready: "ready", error: "error" };

// A screen whose body is children(data, reload) once route answered.
export function RouteScreen({ id, title, route, actions, children }) {
  return (
    <Screen id={id} title={title} state={STATE[route.status]} actions={actions}>
      <Loaded route={route}>{children}</Loaded>
    </Screen>
  );
}

// The list a reply carries under key (or its first list member).
export function ListOf(reply, key) {
  if (Array.isArray(reply)) return reply;
  if (!reply || typeof reply !== "object") return [];
  if (key && Array.isArray(reply[key])) return reply[key];
  if (key) return [];
  for (const v of Object.values(reply)) if (Array.isArray(v)) return v;
  return [];
}

export function useGo() {
  const { route } = useLocation();
  return (href) => route(href);
}

export function Section({ title, children, name }) {
  return (
    <section class="block" data-block={name || title}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

// A small read-only count card.
export function Stat({ label, value, name }) {
  return (
    <div class="stat" data-stat={name || label}>
      <div class="stat-value">{value === "" || value === undefined || value === null ? "—" : value}</div>
      <div class="stat-label">{label}</div>
    </div>
  );
}

export const enc = encodeURIComponent;
