// The transport of the dashboard served over HTTP: the page's own origin,
// the bearer token on every request, JSON bodies on writes, and refusals
// sorted into what the user can do about them.
import { ErrorLine, SplitFrames } from "../api.js";
import { TransportError } from "./transport.js";

function Classify(status, message) {
  return new TransportError(status === 401 ? "unauthorized" : "failed", message, status);
}

// fetchFn is window.fetch (a stand-in in tests); token may be empty.
export function MakeHTTPTransport(fetchFn, token) {
  const auth = (headers) => {
    if (token) headers["Authorization"] = "Bearer " + token;
    return headers;
  };
  async function Send(path, init) {
    try {
      return await fetchFn(path, init);
    } catch (e) {
      if (e && e.name === "AbortError") throw e;
      // fetch rejects only when nothing answered at all.
      throw new TransportError("unreachable", "the dashboard is not reachable");
    }
  }
  return {
    name: "http",
    async request({ method = "GET", path, body }) {
      const headers = auth({});
      const init = { method, headers };
      if (method === "POST" || method === "PUT" || method === "PATCH") {
        headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body === undefined ? {} : body);
      } else if (method === "DELETE") {
        // No body, but the server's write guard asks every write for it.
        headers["Content-Type"] = "application/json";
      }
      const res = await Send(path, init);
      const text = await res.text();
      if (!res.ok) throw Classify(res.status, ErrorLine(res.status, res.statusText, path, text));
      if (text === "") return null;
      try {
        return JSON.parse(text);
      } catch {
        throw new TransportError("failed", "the reply of " + path + " is not JSON", res.status);
      }
    },
    async follow(path, onFrame, signal, opts = {}) {
      const method = opts.method || "GET";
      const init = { method, headers: auth({ Accept: "text/event-stream" }), signal };
      if (method === "POST") {
        init.headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(opts.body === undefined ? {} : opts.body);
      }
      const res = await Send(path, init);
      if (!res.ok) throw Classify(res.status, ErrorLine(res.status, res.statusText, path, await res.text()));
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let pending = "";
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        const split = SplitFrames(pending + decoder.decode(value, { stream: true }));
        pending = split.rest;
        for (const f of split.frames) onFrame(f);
      }
    },
  };
}
