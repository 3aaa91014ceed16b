// The table every list screen uses: labelled columns, a text filter, sort
// by any column (click or Enter on its heading), pages of rows so a list of
// thousands stays quick, and a row that opens its detail by click or Enter.
import { useMemo, useState } from "preact/hooks";
import { CellValue, ViewRows } from "../lib/rows.js";
import { Plain } from "../lib/format.js";

export function Table({ name, columns, rows, onOpen, rowKey, pageSize = 50, empty, initialSort }) {
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState(initialSort || null);
  const [page, setPage] = useState(0);
  const view = useMemo(() => ViewRows(rows, columns, filter, sort), [rows, columns, filter, sort]);
  const pages = Math.max(1, Math.ceil(view.length / pageSize));
  const at = Math.min(page, pages - 1);
  const shown = view.slice(at * pageSize, at * pageSize + pageSize);

  const toggle = (key) => {
    setSort((s) => (s && s.key === key ? { key, dir: s.dir === "asc" ? "desc" : "asc" } : { key, dir: "asc" }));
    setPage(0);
  };
  if (rows.length === 0) return <p class="empty" data-empty={name}>{empty || "Nothing to show."}</p>;
  return (
    <div class="table" data-table={name}>
      <div class="table-tools">
        <input
          type="search"
          placeholder="Filter"
          aria-label={"Filter " + name}
          value={filter}
          onInput={(e) => {
            setFilter(e.currentTarget.value);
            setPage(0);
          }}
        />
        <span class="table-count" data-count={view.length}>
          {view.length === rows.length ? rows.length + (rows.length === 1 ? " row" : " rows") : view.length + " of " + rows.length + " rows"}
        </span>
      </div>
      <div class="table-box">
        <table data-rows={shown.length}>
          <thead>
            <tr>
              {columns.map((c) => (
                <th
                  key={c.key}
                  data-key={c.key}
                  class={c.numeric ? "num" : ""}
                  aria-sort={sort && sort.key === c.key ? (sort.dir === "asc" ? "ascending" : "descending") : "none"}
                >
                  <button type="button" class="sort" onClick={() => toggle(c.key)}>
                    {c.label}
                    <span class="arrow" aria-hidden="true">
                      {sort && sort.key === c.key ? (sort.dir === "asc" ? " ▲" : " ▼") : ""}
                    </span>
                  </button>
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {shown.map((r, i) => (
              <tr
                key={rowKey ? rowKey(r) : i}
                class={onOpen ? "row open" : "row"}
                tabIndex={onOpen ? 0 : undefined}
                onClick={onOpen ? (e) => !e.target.closest("button,a,input,select") && onOpen(r) : undefined}
                onKeyDown={onOpen ? (e) => e.key === "Enter" && e.target === e.currentTarget && onOpen(r) : undefined}
              >
                {columns.map((c) => (
                  <td key={c.key} data-col={c.key} class={c.numeric ? "num" : ""}>
                    {c.render ? c.render(r) : Plain(CellValue(c, r))}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
        {view.length === 0 && <p class="empty">No row matches “{filter}”.</p>}
      </div>
      {pages > 1 && (
        <div class="pager">
          <button type="button" disabled={at === 0} onClick={() => setPage(at - 1)}>
            Previous
          </button>
          <span>
            Page {at + 1} of {pages}
          </span>
          <button type="button" disabled={at >= pages - 1} onClick={() => setPage(at + 1)}>
            Next
          </button>
        </div>
      )}
    </div>
  );
}
