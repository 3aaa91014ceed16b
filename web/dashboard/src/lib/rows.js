// The rows a table shows: those whose cells hold the filter text, in the
// order of the chosen column, ties kept in their first order. Plain
// functions, so they are tested without a browser.
import { Plain } from "./format.js";

// A column: {key, label, value?(row) -> the sort/filter value,
// render?(row) -> what the cell shows, numeric?}.
export function CellValue(col, row) {
  return col.value ? col.value(row) : row[col.key];
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const ISO = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$/;

function Compare(a, b) {
  const na = a === null || a === undefined || a === "";
  const nb = b === null || b === undefined || b === "";
  if (na || nb) return na === nb ? 0 : na ? 1 : -1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  if (typeof a === "boolean" && typeof b === "boolean") return Number(a) - Number(b);
  const sa = String(a);
  const sb = String(b);
  // Times (and other plain ASCII keys of one shape) order by their bytes,
  // many times faster than the collator over a long list.
  if (ISO.test(sa) && ISO.test(sb)) return sa < sb ? -1 : sa > sb ? 1 : 0;
  return collator.compare(sa, sb);
}

export function ViewRows(rows, columns, filter, sort) {
  const needle = filter.trim().toLowerCase();
  let out = rows;
  if (needle) {
    out = rows.filter((r) => columns.some((c) => Plain(CellValue(c, r)).toLowerCase().includes(needle)));
  }
  if (sort) {
    const col = columns.find((c) => c.key === sort.key);
    if (col) {
      const sign = sort.dir === "desc" ? -1 : 1;
      out = out
        .map((r, i) => [r, CellValue(col, r), i])
        .sort((x, y) => sign * Compare(x[1], y[1]) || x[2] - y[2])
        .map((x) => x[0]);
    }
  }
  return out;
}

