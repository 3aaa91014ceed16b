// The surfaces by section, sections in the order they first appear, each
// surface once; the surfaces reached only from a list (a path with a
// parameter) are left out of the sidebar.
export function NavGroups(surfaces) {
  const groups = [];
  const at = new Map();
  for (const s of surfaces) {
    if (s.path.includes(":") || s.path.includes("*")) continue;
    if (!at.has(s.section)) {
      at.set(s.section, groups.length);
      groups.push({ section: s.section, items: [] });
    }
    groups[at.get(s.section)].items.push(s);
  }
  return groups;
}

