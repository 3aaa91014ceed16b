// A screen's data: the reply of one route through the transport, loaded
// when the screen shows and again on reload(); a reply that arrives after
// the screen moved on is dropped.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { Request } from "./transport.js";

export function useRoute(path, { method = "GET", body, skip = false } = {}) {
  const [state, setState] = useState({ status: skip ? "idle" : "loading", data: null, error: null });
  const seq = useRef(0);
  const key = method + " " + path + " " + JSON.stringify(body ?? null);
  const load = useCallback(() => {
    const mine = ++seq.current;
    setState((s) => ({ ...s, status: s.data === null ? "loading" : "refreshing" }));
    return Request(method, path, body).then(
      (data) => mine === seq.current && setState({ status: "ready", data, error: null }),
      (error) => mine === seq.current && setState({ status: "error", data: null, error }),
    );
  }, [key]);
  useEffect(() => {
    if (!skip) load();
    return () => {
      seq.current++;
    };
  }, [key, skip]);
  return { ...state, reload: load };
}
