// How the page talks to its server: the token it carries, the one request
// function every screen uses, and the line shown for a failed reply. The
// pieces that decide something are plain functions over their inputs so
// they are tested without a browser.

export const TOKEN_KEY = "zv_dashboard_token";

// The token from the address's fragment ("#auth=..."), kept in the tab's
// session storage and removed from the address shown; without one in the
// fragment, the stored one. Storage that refuses access leaves no token.
export function TakeToken(loc, storage, hist) {
  const params = new URLSearchParams(String(loc.hash || "").replace(/^#/, ""));
  const fromHash = params.get("auth");
  if (fromHash) {
    try {
      storage.setItem(TOKEN_KEY, fromHash);
    } catch (e) {
      // A tab without storage still uses the token for this load.
    }
    hist.replaceState(null, "", loc.pathname + loc.search);
    return fromHash;
  }
  try {
    return storage.getItem(TOKEN_KEY) || "";
  } catch (e) {
    return "";
  }
}

// The line shown for a reply that is not a success: the first non-empty
// text among the body's "error", "message" and "detail" when the body is a
// JSON object, else "HTTP <status> <status text> <address>".
export function ErrorLine(status, statusText, url, bodyText) {
  try {
    const body = JSON.parse(bodyText);
    if (body && typeof body === "object" && !Array.isArray(body)) {
      for (const key of ["error", "message", "detail"]) {
        const v = body[key];
        if (typeof v === "string" && v !== "") return v;
      }
    }
  } catch (e) {
    // Not JSON: the status line below.
  }
  return ["HTTP", String(status), statusText, url].filter((p) => p !== "").join(" ");
}

// A request to the page's own origin with the token; GET and DELETE carry
// no body, a POST carries JSON. Resolves with the decoded reply, rejects
// with an Error whose message is the error line.
export function MakeClient(fetchFn, token) {
  return async function Call(path, opts = {}) {
    const method = opts.method || "GET";
    const headers = {};
    if (token) headers["Authorization"] = "Bearer " + token;
    const init = { method, headers };
    if (method === "POST" || method === "PUT" || method === "PATCH") {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(opts.body === undefined ? {} : opts.body);
    }
    const res = await fetchFn(path, init);
    const text = await res.text();
    if (!res.ok) throw new Error(ErrorLine(res.status, res.statusText, path, text));
    return text === "" ? null : JSON.parse(text);
  };
}

// The rows a screen shows from a reply: the reply itself when it is a list,
// else its first member that is a list (the routes wrap lists in an object,
// "kits", "projects", ...), else none. Rows that are not objects become
// one-column rows.
export function RowsOf(reply) {
  let list = null;
  if (Array.isArray(reply)) list = reply;
  else if (reply && typeof reply === "object") {
    for (const v of Object.values(reply)) {
      if (Array.isArray(v)) {
        list = v;
        break;
      }
    }
  }
  if (list === null) return null;
  return list.map((r) => (r && typeof r === "object" && !Array.isArray(r) ? r : { value: r }));
}

// The columns of a table over rows: every key in first-seen order.
export function ColumnsOf(rows) {
  const seen = [];
  for (const r of rows) for (const k of Object.keys(r)) if (!seen.includes(k)) seen.push(k);
  return seen;
}

// One cell's text: scalars as they are, lists and objects compactly.
export function CellText(v) {
  if (v === null || v === undefined) return "";
  if (typeof v === "object") {
    if (Array.isArray(v) && v.every((x) => typeof x !== "object")) return v.join(", ");
    return JSON.stringify(v);
  }
  return String(v);
}

// Splits what an event stream has sent so far into whole frames (a blank
// line ends each) and the unfinished rest, which waits for more bytes.
// Each frame is {id, event, data}; "data" lines are joined with a line feed
// and lines starting with ":" are comments.
export function SplitFrames(text) {
  const norm = text.replace(/\r\n/g, "\n");
  const parts = norm.split("\n\n");
  const rest = parts.pop();
  const frames = [];
  for (const part of parts) {
    const f = { id: "", event: "", data: "" };
    const data = [];
    for (const line of part.split("\n")) {
      if (line === "" || line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const key = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (key === "data") data.push(value);
      else if (key === "id" || key === "event") f[key] = value;
    }
    if (data.length === 0 && f.id === "" && f.event === "") continue;
    f.data = data.join("\n");
    frames.push(f);
  }
  return { frames, rest };
}

// Follows an event stream with the token (EventSource cannot send it):
// onFrame gets each whole frame as it arrives; resolves when the stream
// ends, rejects with the error line when it cannot be opened.
export function MakeStream(fetchFn, token) {
  return async function Follow(path, onFrame, signal) {
    const headers = { Accept: "text/event-stream" };
    if (token) headers["Authorization"] = "Bearer " + token;
    const res = await fetchFn(path, { method: "GET", headers, signal });
    if (!res.ok) throw new Error(ErrorLine(res.status, res.statusText, path, await res.text()));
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
  };
}
