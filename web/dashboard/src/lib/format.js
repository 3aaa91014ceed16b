// How values read on screen: times in the reader's own zone, sizes in
// binary units, token counts shortened, states in words. Each takes what a
// route sends (possibly missing) and returns text; "" for nothing.

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

export function Size(bytes) {
  const n = Number(bytes);
  if (bytes === null || bytes === undefined || bytes === "" || !Number.isFinite(n)) return "";
  let v = Math.abs(n);
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  const text = i === 0 ? String(v) : v < 10 ? v.toFixed(1).replace(/\.0$/, "") : v.toFixed(0);
  return (n < 0 ? "-" : "") + text + " " + UNITS[i];
}

export function Count(n) {
  const v = Number(n);
  if (n === null || n === undefined || n === "" || !Number.isFinite(v)) return "";
  return v.toLocaleString("en-US");
}

// 950 -> "950", 12_400 -> "12.4k", 3_200_000 -> "3.2M".
export function Tokens(n) {
  const v = Number(n);
  if (n === null || n === undefined || n === "" || !Number.isFinite(v)) return "";
  const a = Math.abs(v);
  if (a < 1000) return String(v);
  for (const [div, suffix] of [[1e9, "B"], [1e6, "M"], [1e3, "k"]]) {
    if (a >= div) {
      const q = v / div;
      return (Math.abs(q) < 100 ? q.toFixed(1).replace(/\.0$/, "") : Math.round(q).toString()) + suffix;
    }
  }
  return String(v);
}

// A time from an RFC 3339 text or a count of seconds or milliseconds since
// the epoch, shown as the local date and time ("2027-01-03 11:00").
export function ToDate(value) {
  if (value === null || value === undefined || value === "" || value === 0) return null;
  let d;
  if (typeof value === "number") d = new Date(value < 1e11 ? value * 1000 : value);
  else d = new Date(String(value));
  // Go's and C++'s zero times ("0001-01-01T00:00:00Z") mean "never".
  return Number.isNaN(d.getTime()) || d.getUTCFullYear() < 1971 ? null : d;
}

const pad = (n) => String(n).padStart(2, "0");

const ISO_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/;

export function Time(value) {
  const d = ToDate(value);
  if (!d) return value === null || value === undefined || ISO_TIME.test(String(value)) ? "" : String(value || "");
  return (
    d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + pad(d.getHours()) + ":" + pad(d.getMinutes())
  );
}

// "3 minutes ago" style, against now (a Date, for tests).
export function Ago(value, now = new Date()) {
  const d = ToDate(value);
  if (!d) return "";
  const s = Math.round((now.getTime() - d.getTime()) / 1000);
  const future = s < 0;
  const a = Math.abs(s);
  const [n, unit] =
    a < 60 ? [a, "second"] : a < 3600 ? [Math.floor(a / 60), "minute"] : a < 86400 ? [Math.floor(a / 3600), "hour"] : [Math.floor(a / 86400), "day"];
  const words = n + " " + unit + (n === 1 ? "" : "s");
  return future ? "in " + words : words + " ago";
}

export function Duration(ms) {
  const v = Number(ms);
  if (ms === null || ms === undefined || !Number.isFinite(v)) return "";
  if (v < 1000) return Math.round(v) + " ms";
  const s = v / 1000;
  if (s < 60) return s.toFixed(s < 10 ? 1 : 0) + " s";
  const m = Math.floor(s / 60);
  if (m < 60) return m + " min " + Math.round(s % 60) + " s";
  return Math.floor(m / 60) + " h " + (m % 60) + " min";
}

export function YesNo(v) {
  if (v === null || v === undefined || v === "") return "";
  return v ? "yes" : "no";
}

// A wire name made readable: "manifest_status" -> "Manifest status",
// "installedVersion" -> "Installed version".
export function Label(key) {
  const words = String(key)
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/[_\-.]+/g, " ")
    .trim()
    .toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// A state word as a user reads it ("not_installed" -> "not installed").
export function State(v) {
  if (v === null || v === undefined) return "";
  if (typeof v === "boolean") return v ? "yes" : "no";
  return String(v).replace(/[_-]+/g, " ");
}

// Any value as one line: scalars as they are, lists of scalars joined, a
// list of objects as its count, an object as its "name"/"id" or its size.
export function Plain(v) {
  if (v === null || v === undefined) return "";
  if (typeof v === "boolean") return v ? "yes" : "no";
  if (Array.isArray(v)) {
    if (v.every((x) => x === null || typeof x !== "object")) return v.join(", ");
    return v.length + (v.length === 1 ? " item" : " items");
  }
  if (typeof v === "object") {
    for (const k of ["name", "title", "id", "label"]) if (typeof v[k] === "string") return v[k];
    const n = Object.keys(v).length;
    return n + (n === 1 ? " field" : " fields");
  }
  return String(v);
}

// A value formatted by what its wire name says it holds: times, sizes,
// token counts, durations; anything else as plain text.
export function ByKey(key, v) {
  const k = String(key);
  if (v === null || v === undefined) return "";
  if (typeof v === "string" && ISO_TIME.test(v)) return Time(v);
  if (typeof v === "number" && /(_at|At|^ts|_ts|timestamp|Timestamp|_time|Time)$/.test(k)) {
    const t = Time(v);
    if (t) return t;
  }
  if (typeof v === "number") {
    if (/(bytes|Bytes|size|Size)$/.test(k)) return Size(v);
    if (/(tokens|Tokens)$/.test(k)) return Tokens(v);
    if (/(_ms|Ms)$/.test(k)) return Duration(v);
    return Count(v);
  }
  return Plain(v);
}
