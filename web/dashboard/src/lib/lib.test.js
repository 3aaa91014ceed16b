// The page's own decisions without a browser: how values read, which rows
// a table shows in which order, how the sidebar groups, how the live
// activity rows join the listed ones.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Size, Tokens, Time, Duration, Label, Plain, ByKey, Ago } from "./format.js";
import { ViewRows } from "./rows.js";
import { NavGroups } from "./nav.js";
import { MergeEvents } from "./events.js";

test("sizes, tokens and durations read as a person says them", () => {
  const cases = [
    [Size, 0, "0 B"], [Size, 1023, "1023 B"], [Size, 1536, "1.5 KiB"], [Size, 50 * 1024 * 1024, "50 MiB"], [Size, undefined, ""], [Size, "x", ""],
    [Tokens, 950, "950"], [Tokens, 12400, "12.4k"], [Tokens, 1000, "1k"], [Tokens, 3200000, "3.2M"], [Tokens, 123456789, "123M"], [Tokens, null, ""],
    [Duration, 250, "250 ms"], [Duration, 4200, "4.2 s"], [Duration, 125000, "2 min 5 s"], [Duration, 7260000, "2 h 1 min"],
  ];
  for (const [fn, v, want] of cases) assert.equal(fn(v), want, fn.name + "(" + v + ")");
});

test("times are shown in the reader's zone, from texts and epoch counts", () => {
  const d = new Date(2027, 0, 3, 9, 5);
  assert.equal(Time(d.toISOString()), "2027-01-03 09:05");
  assert.equal(Time(Math.floor(d.getTime() / 1000)), "2027-01-03 09:05");
  assert.equal(Time(d.getTime()), "2027-01-03 09:05");
  assert.equal(Time("not a time"), "not a time");
  assert.equal(Time(""), "");
  // Zero times mean never; a time under any name is still a time.
  assert.equal(Time("0001-01-01T00:00:00Z"), "");
  assert.equal(ByKey("period_start", d.toISOString()), "2027-01-03 09:05");
  assert.equal(ByKey("registered_at", "0001-01-01T00:00:00Z"), "");
  assert.equal(Ago(new Date(d.getTime() - 90_000).toISOString(), d), "1 minute ago");
  assert.equal(ByKey("registered_at", d.toISOString()), "2027-01-03 09:05");
  assert.equal(ByKey("size_bytes", 2048), "2 KiB");
  assert.equal(ByKey("total_tokens", 5300), "5.3k");
  assert.equal(ByKey("duration_ms", 1500), "1.5 s");
  assert.equal(ByKey("count", 12345), "12,345");
});

test("wire names become labels and nested values one line", () => {
  assert.equal(Label("manifest_status"), "Manifest status");
  assert.equal(Label("installedVersion"), "Installed version");
  assert.equal(Label("schema_version"), "Schema version");
  assert.equal(Plain(["a", "b"]), "a, b");
  assert.equal(Plain([{ a: 1 }, { a: 2 }]), "2 items");
  assert.equal(Plain({ name: "alpha", x: 1 }), "alpha");
  assert.equal(Plain(false), "no");
});

test("a table filters on any column's text and sorts by the chosen one", () => {
  const rows = [
    { name: "beta", n: 10, when: "2027-01-02" },
    { name: "alpha", n: 9, when: "" },
    { name: "Gamma", n: 100, when: "2027-01-01" },
    { name: "delta", n: 9, when: "2027-01-03" },
  ];
  const cols = [{ key: "name" }, { key: "n" }, { key: "when" }, { key: "shout", value: (r) => r.name.toUpperCase() }];
  const names = (rs) => rs.map((r) => r.name);
  assert.deepEqual(names(ViewRows(rows, cols, "", null)), ["beta", "alpha", "Gamma", "delta"]);
  assert.deepEqual(names(ViewRows(rows, cols, "", { key: "n", dir: "asc" })), ["alpha", "delta", "beta", "Gamma"]);
  assert.deepEqual(names(ViewRows(rows, cols, "", { key: "n", dir: "desc" })), ["Gamma", "beta", "alpha", "delta"]);
  assert.deepEqual(names(ViewRows(rows, cols, "", { key: "name", dir: "asc" })), ["alpha", "beta", "delta", "Gamma"]);
  // An empty cell sorts last either way.
  assert.deepEqual(names(ViewRows(rows, cols, "", { key: "when", dir: "asc" })), ["Gamma", "beta", "delta", "alpha"]);
  assert.deepEqual(names(ViewRows(rows, cols, "  GAM ", null)), ["Gamma"]);
  assert.deepEqual(names(ViewRows(rows, cols, "100", null)), ["Gamma"]);
  assert.deepEqual(names(ViewRows(rows, cols, "zzz", null)), []);
  // Times order as times, whatever their fraction.
  const times = [{ name: "b", when: "2027-01-03T10:00:00.5Z" }, { name: "a", when: "2027-01-03T09:59:59Z" }, { name: "c", when: "2027-01-03T10:00:01Z" }];
  assert.deepEqual(names(ViewRows(times, [{ key: "when" }], "", { key: "when", dir: "asc" })), ["a", "b", "c"]);
});

test("the sidebar groups every surface of a section under one heading", () => {
  const s = (id, section, path = "/" + id) => ({ id, section, path });
  const groups = NavGroups([s("a", "one"), s("b", "two"), s("c", "one"), s("d", "two", "/d/:id"), s("e", "three", "/e/*"), s("f", "two")]);
  assert.deepEqual(
    groups.map((g) => [g.section, g.items.map((i) => i.id)]),
    [["one", ["a", "c"]], ["two", ["b", "f"]]],
  );
});

test("live activity rows join the listed ones newest first, each id once", () => {
  const listed = [{ id: "1" }, { id: "2" }];
  const live = [{ id: "4" }, { id: "3" }, { id: "2" }];
  assert.deepEqual(MergeEvents(listed, live).map((e) => e.id), ["4", "3", "2", "1"]);
  assert.equal(MergeEvents([], []).length, 0);
});
