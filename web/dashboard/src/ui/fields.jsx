// A record shown as names and values: the wanted keys in order with their
// labels and formats, or every scalar member labelled from its wire name.
import { ByKey, Label } from "../lib/format.js";
import { Table } from "./table.jsx";

// A labelled text box; onValue gets the text on every keystroke. aria names
// the box for assistive tools and tests when the visible label is short.
export function TextField({ label, aria, value, onValue, placeholder, type = "text", disabled }) {
  return (
    <label>
      {label}{" "}
      <input type={type} value={value} onInput={(e) => onValue(e.currentTarget.value)} aria-label={aria || label} placeholder={placeholder} disabled={disabled} />
    </label>
  );
}

// fields: [{key, label?, format?(value, record)}] or omitted for all.
export function Fields({ record, fields, name }) {
  if (!record || typeof record !== "object") return null;
  const list =
    fields ||
    Object.keys(record)
      .filter((k) => record[k] === null || typeof record[k] !== "object" || (Array.isArray(record[k]) && record[k].every((x) => typeof x !== "object")))
      .map((key) => ({ key }));
  return (
    <dl class="fields" data-fields={name || ""}>
      {list.map((f) => {
        const v = f.value ? f.value(record) : record[f.key];
        const text = f.format ? f.format(v, record) : ByKey(f.key, v);
        return [
          <dt key={f.key + ":l"}>{f.label || Label(f.key)}</dt>,
          <dd key={f.key + ":v"} data-key={f.key}>
            {text === "" || text === undefined ? "—" : text}
          </dd>,
        ];
      })}
    </dl>
  );
}

// Columns for rows whose shape the screen does not fix: every key seen in
// the first rows, labelled, nested lists and objects left out.
export function AutoColumns(rows, skip = []) {
  const seen = [];
  for (const r of rows.slice(0, 50))
    for (const [k, v] of Object.entries(r || {}))
      if (!seen.includes(k) && !skip.includes(k) && (v === null || typeof v !== "object" || (Array.isArray(v) && v.every((x) => typeof x !== "object"))))
        seen.push(k);
  return seen.map((key) => ({
    key,
    label: Label(key),
    numeric: rows.some((r) => typeof r[key] === "number"),
    render: (r) => ByKey(key, r[key]),
  }));
}

// A whole reply read as a report: its scalar members as names and values,
// each list as a table, each nested record as its own block.
export function ReplyView({ reply, name, depth = 0, skip = ["schema_version", "schemaVersion"] }) {
  if (Array.isArray(reply)) return <ListTable name={name} rows={reply} />;
  if (!reply || typeof reply !== "object") return <p>{ByKey(name || "", reply)}</p>;
  const entries = Object.entries(reply).filter(([k]) => !skip.includes(k));
  const scalars = entries.filter(([, v]) => v === null || typeof v !== "object" || (Array.isArray(v) && v.every((x) => typeof x !== "object") && v.length < 12));
  const rest = entries.filter((e) => !scalars.includes(e));
  return (
    <div class="reply" data-reply={name || ""}>
      {scalars.length > 0 && <Fields record={Object.fromEntries(scalars)} name={name} />}
      {rest.map(([k, v]) => {
        const H = depth === 0 ? "h2" : "h3";
        return (
          <section class="block" data-block={k}>
            <H>{Label(k)}</H>
            {Array.isArray(v) ? <ListTable name={k} rows={v} /> : depth < 2 ? <ReplyView reply={v} name={k} depth={depth + 1} /> : <Fields record={v} />}
          </section>
        );
      })}
    </div>
  );
}

function ListTable({ name, rows }) {
  const objects = rows.map((r) => (r && typeof r === "object" && !Array.isArray(r) ? r : { value: r }));
  return <Table name={name || "rows"} rows={objects} columns={AutoColumns(objects)} empty="None." />;
}
