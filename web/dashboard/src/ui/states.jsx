// What a screen shows while it waits, when it is empty, and when its data
// could not be had: a stopped server, a missing token, a route's refusal.
export function Loading() {
  return (
    <p class="loading" role="status">
      Loading…
    </p>
  );
}

export function Empty({ children }) {
  return <p class="empty">{children}</p>;
}

export function ErrorView({ error, onRetry }) {
  const kind = error && error.kind;
  if (kind === "unreachable")
    return (
      <section class="problem" id="error" data-kind="unreachable" role="alert">
        <h2>The dashboard is not reachable</h2>
        <p>Nothing answered at this address; the dashboard server is probably stopped.</p>
        <p>
          Start it with <code>zv config start</code> and open the address it prints, or retry once it runs.
        </p>
        {onRetry && (
          <button type="button" onClick={onRetry}>
            Retry
          </button>
        )}
      </section>
    );
  if (kind === "unauthorized")
    return (
      <section class="problem" id="error" data-kind="unauthorized" role="alert">
        <h2>This page needs the dashboard's token</h2>
        <p>The server refused the request: unauthorized. It was started with an access token, and this tab does not carry it.</p>
        <p>
          Open the page as <code>{location.origin + "/#auth=<token>"}</code>, with the token the server was started
          with (<code>zv config start --auth-token &lt;token&gt;</code> or <code>ZV_DASHBOARD_TOKEN</code>): the
          address <code>zv config start</code> printed when it started ("open … to use the dashboard with its token")
          carries it. This tab keeps it, so later pages need it no more.
        </p>
        {onRetry && (
          <button type="button" onClick={onRetry}>
            Retry
          </button>
        )}
      </section>
    );
  if (kind === "absent")
    return (
      <section class="problem" id="error" data-kind="absent" role="alert">
        <h2>This screen is not offered here</h2>
        <p>{error.message}</p>
        <p>
          Open it in the dashboard instead: <code>zv config start</code>.
        </p>
      </section>
    );
  return (
    <section class="problem" id="error" data-kind={kind || "failed"} role="alert">
      <p class="error">{error ? error.message : "Something failed."}</p>
      {onRetry && (
        <button type="button" onClick={onRetry}>
          Retry
        </button>
      )}
    </section>
  );
}

// Runs children(data, reload) once the route answered; else the wait or
// the error with a retry.
export function Loaded({ route, children }) {
  if (route.status === "loading" || route.status === "idle") return <Loading />;
  if (route.status === "error") return <ErrorView error={route.error} onRetry={route.reload} />;
  return children(route.data, route.reload);
}
