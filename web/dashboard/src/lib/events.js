// The events shown: the listed ones and those the stream added, each id
// once, newest first.
export function MergeEvents(listed, live) {
  const seen = new Set();
  const out = [];
  for (const e of live.concat(listed.slice().reverse())) {
    const key = e.id || JSON.stringify(e);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(e);
  }
  return out;
}

