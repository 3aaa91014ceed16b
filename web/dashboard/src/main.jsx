// The dashboard page: the transport chosen once, the catalogue of screens
// from the surfaces list, and the router that shows the screen of the
// address. A surface without a screen here says so; an address that names
// no surface says that too.
import "./style.css";
import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { LocationProvider, Router, Route } from "preact-iso";
import { TakeToken } from "./api.js";
import { Get, UseTransport } from "./lib/transport.js";
import { MakeHTTPTransport } from "./lib/httptransport.js";
import { MakeBridgeTransport } from "./lib/bridgetransport.js";
import { Layout, Screen } from "./ui/layout.jsx";
import { ErrorView, Loading } from "./ui/states.jsx";
import { SCREENS } from "./screens/index.jsx";

// The desktop window binds its objects (window.api, window.runtime) before
// this script runs, or a host installs a transport of its own; in a browser
// the page talks HTTP to its own origin.
function ChooseTransport(win) {
  if (win.zvTransport) return win.zvTransport;
  if (win.api && win.runtime) return MakeBridgeTransport(win.api, win.runtime);
  const token = TakeToken(win.location, win.sessionStorage, win.history);
  return MakeHTTPTransport(win.fetch.bind(win), token);
}

function Absent({ surface }) {
  return (
    <Screen id={surface.id} title={surface.label} state="absent">
      <p class="empty">This screen is not available here.</p>
    </Screen>
  );
}

function NotFound() {
  return (
    <Screen id="" title="Not found" state="absent">
      <p class="empty">
        No screen has this address. <a href="/">Go to the overview</a>.
      </p>
    </Screen>
  );
}

function App() {
  const [boot, setBoot] = useState({ status: "loading" });
  const load = () => {
    setBoot({ status: "loading" });
    Promise.all([Get("/api/health"), Get("/api/surfaces")]).then(
      ([health, list]) => setBoot({ status: "ready", health, surfaces: list.surfaces || [] }),
      (error) => setBoot({ status: "error", error }),
    );
  };
  useEffect(load, []);
  useEffect(() => {
    if (boot.status === "ready") document.body.dataset.ready = String(boot.surfaces.length);
    else if (boot.status === "error") document.body.dataset.ready = "error";
  }, [boot]);
  if (boot.status === "loading") return <Loading />;
  if (boot.status === "error")
    return (
      <main id="screen" data-screen="" data-state="error" class="alone">
        <ErrorView error={boot.error} onRetry={load} />
      </main>
    );
  return (
    <LocationProvider>
      <Layout surfaces={boot.surfaces} health={boot.health}>
        <Router>
          {boot.surfaces.map((s) => (
            <Route key={s.id} path={s.path} component={SCREENS[s.id] || (() => <Absent surface={s} />)} />
          ))}
          <Route default component={NotFound} />
        </Router>
      </Layout>
    </LocationProvider>
  );
}

UseTransport(ChooseTransport(window));
// A token pasted into the address of an open page: load again to take it.
window.addEventListener("hashchange", () => /(^#|&)auth=/.test(location.hash) && location.reload());
render(<App />, document.getElementById("root"));
