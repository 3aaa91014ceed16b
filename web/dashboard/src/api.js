// The rules of the page's HTTP talk that decide something: the token it
// carries, the line shown for a failed reply, and how an event stream's
// bytes split into frames. Plain functions over their inputs, so they are
// tested without a browser.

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
