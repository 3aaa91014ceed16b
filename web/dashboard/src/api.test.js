// The page's request rules without a browser: the token's path from the
// fragment to session storage, the header every request carries, the body
// rule, the error line, and what kind of failure a screen is told of.
import { test } from "node:test";
import assert from "node:assert/strict";
import { TakeToken, ErrorLine, SplitFrames, TOKEN_KEY } from "./api.js";
import { MakeHTTPTransport } from "./lib/httptransport.js";

function Storage(initial = {}, refuse = false) {
  const m = new Map(Object.entries(initial));
  return {
    m,
    getItem(k) {
      if (refuse) throw new Error("denied");
      return m.has(k) ? m.get(k) : null;
    },
    setItem(k, v) {
      if (refuse) throw new Error("denied");
      m.set(k, String(v));
    },
  };
}
function History() {
  return { urls: [], replaceState(_s, _t, url) { this.urls.push(url); } };
}

test("the fragment's token is decoded, stored and removed from the address", () => {
  const st = Storage();
  const h = History();
  const loc = { hash: "#auth=a%2Bb%20c&x=1", pathname: "/kits", search: "?q=1" };
  assert.equal(TakeToken(loc, st, h), "a+b c");
  assert.equal(st.m.get(TOKEN_KEY), "a+b c");
  assert.deepEqual(h.urls, ["/kits?q=1"]);
});

test("without a fragment token the stored one is used and the address is left alone", () => {
  const cases = [
    { hash: "", stored: { [TOKEN_KEY]: "kept" }, want: "kept" },
    { hash: "#other=1", stored: { [TOKEN_KEY]: "kept" }, want: "kept" },
    { hash: "#auth=", stored: {}, want: "" },
    { hash: "", stored: {}, want: "" },
  ];
  for (const c of cases) {
    const h = History();
    assert.equal(TakeToken({ hash: c.hash, pathname: "/", search: "" }, Storage(c.stored), h), c.want, c.hash);
    assert.deepEqual(h.urls, [], c.hash);
  }
});

test("storage that refuses access still lets a fragment token serve this load", () => {
  const h = History();
  const st = Storage({}, true);
  assert.equal(TakeToken({ hash: "#auth=t1", pathname: "/", search: "" }, st, h), "t1");
  assert.deepEqual(h.urls, ["/"]);
  assert.equal(TakeToken({ hash: "", pathname: "/", search: "" }, st, History()), "");
});

test("the error line prefers error, message, detail and falls back to the status line", () => {
  const cases = [
    [`{"error":"unauthorized"}`, "unauthorized"],
    [`{"error":"","message":"busy","detail":"d"}`, "busy"],
    [`{"error":7,"detail":"only detail"}`, "only detail"],
    [`{"other":"x"}`, "HTTP 404 Not Found /api/kits/x"],
    [`["error"]`, "HTTP 404 Not Found /api/kits/x"],
    [`"error"`, "HTTP 404 Not Found /api/kits/x"],
    ["404 page not found\n", "HTTP 404 Not Found /api/kits/x"],
    ["", "HTTP 404 Not Found /api/kits/x"],
  ];
  for (const [body, want] of cases) assert.equal(ErrorLine(404, "Not Found", "/api/kits/x", body), want, body);
  assert.equal(ErrorLine(500, "", "/api/x", ""), "HTTP 500 /api/x");
});

function FakeFetch(status, body, statusText = "") {
  const calls = [];
  const fn = async (url, init) => {
    calls.push({ url, init });
    return { ok: status >= 200 && status < 300, status, statusText, text: async () => body };
  };
  fn.calls = calls;
  return fn;
}

const Client = (f, token) => {
  const t = MakeHTTPTransport(f, token);
  return (path, opts = {}) => t.request({ method: opts.method || "GET", path, body: opts.body });
};

test("every request carries the bearer token; only a POST carries a JSON body, every write its type", async () => {
  const f = FakeFetch(200, `{"kits":[]}`);
  const call = Client(f, "tok");
  assert.deepEqual(await call("/api/kits"), { kits: [] });
  await call("/api/kits/a", { method: "DELETE" });
  await call("/api/migrate/discover", { method: "POST", body: { roots: ["/x"] } });
  await call("/api/analytics/plan", { method: "POST" });
  const [get, del, post, bare] = f.calls.map((c) => c.init);
  assert.deepEqual(get, { method: "GET", headers: { Authorization: "Bearer tok" } });
  assert.deepEqual(del, { method: "DELETE", headers: { Authorization: "Bearer tok", "Content-Type": "application/json" } });
  assert.equal(post.headers["Content-Type"], "application/json");
  assert.equal(post.headers.Authorization, "Bearer tok");
  assert.equal(post.body, `{"roots":["/x"]}`);
  assert.equal(bare.body, "{}");
});

test("without a token no Authorization header is sent", async () => {
  const f = FakeFetch(200, "{}");
  await Client(f, "")("/api/health");
  assert.deepEqual(f.calls[0].init.headers, {});
});

test("a failure reaches the screen as its kind with the error line", async () => {
  const down = async () => {
    throw new TypeError("Failed to fetch");
  };
  const cases = [
    [FakeFetch(409, `{"error":"ambiguous project name"}`), "failed", "ambiguous project name", 409],
    [FakeFetch(502, "bad gateway", "Bad Gateway"), "failed", "HTTP 502 Bad Gateway /api/p", 502],
    [FakeFetch(401, `{"error":"unauthorized"}`), "unauthorized", "unauthorized", 401],
    [FakeFetch(200, "<html>"), "failed", "the reply of /api/p is not JSON", 200],
    [down, "unreachable", "the dashboard is not reachable", 0],
  ];
  for (const [f, kind, message, status] of cases)
    await assert.rejects(Client(f, "")("/api/p"), (e) => e.kind === kind && e.message === message && e.status === status);
});

test("a stream's frames are cut at blank lines and the rest waits", () => {
  const cases = [
    { text: "", frames: [], rest: "" },
    { text: "id: 7\ndata: {\"a\":1}\n\n", frames: [{ id: "7", event: "", data: '{"a":1}' }], rest: "" },
    { text: "event: terminal\ndata: x\n\ndata: par", frames: [{ id: "", event: "terminal", data: "x" }], rest: "data: par" },
    { text: ": keep-alive\n\nid:3\r\ndata: a\r\ndata: b\r\n\r\n", frames: [{ id: "3", event: "", data: "a\nb" }], rest: "" },
  ];
  for (const c of cases) assert.deepEqual(SplitFrames(c.text), { frames: c.frames, rest: c.rest }, c.text);
});

test("a followed stream sends the token and hands over frames split across reads", async () => {
  const chunks = ["id: 1\nda", "ta: one\n\nid: 2\n", "data: two\n\n"];
  let seen = null;
  const fetchFn = async (path, init) => {
    seen = init;
    let i = 0;
    return {
      ok: true,
      body: { getReader: () => ({ read: async () => (i < chunks.length ? { done: false, value: new TextEncoder().encode(chunks[i++]) } : { done: true }) }) },
    };
  };
  const got = [];
  await MakeHTTPTransport(fetchFn, "tok").follow("/api/activity/stream", (f) => got.push(f.id + "=" + f.data));
  assert.deepEqual(got, ["1=one", "2=two"]);
  assert.equal(seen.headers["Authorization"], "Bearer tok");
  const refused = async () => ({ ok: false, status: 401, statusText: "Unauthorized", text: async () => '{"error":"unauthorized"}' });
  await assert.rejects(MakeHTTPTransport(refused, "").follow("/api/activity/stream", () => {}), { kind: "unauthorized" });
  // A stream a write starts carries its body.
  await MakeHTTPTransport(fetchFn, "").follow("/api/migrate/execute", () => {}, undefined, { method: "POST", body: { plan_id: "p" } });
  assert.equal(seen.method, "POST");
  assert.equal(seen.body, `{"plan_id":"p"}`);
});
