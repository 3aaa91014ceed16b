// The skill graph: skills as points on a circle, the links between them as
// lines, and the same links as a table for reading and keyboard use. A
// module of its own, loaded only when the reader asks for the graph.
import { useRoute } from "../lib/useroute.js";
import { WithQuery } from "../lib/transport.js";
import { Table } from "../ui/table.jsx";

export default function SkillGraphView({ kit }) {
  const route = useRoute(WithQuery("/api/skills/graph", { kit }));
  if (route.status === "error") return <p class="error">{route.error.message}</p>;
  if (!route.data) return <p class="loading">Loading the graph…</p>;
  const g = route.data.graph || { nodes: [], edges: [] };
  const nodes = g.nodes || [];
  const edges = g.edges || [];
  if (nodes.length === 0) return <p class="empty">No skills to draw.</p>;
  const size = 420;
  const r = size / 2 - 60;
  const at = new Map(
    nodes.map((n, i) => {
      const a = (2 * Math.PI * i) / nodes.length - Math.PI / 2;
      return [n.id, { x: size / 2 + r * Math.cos(a), y: size / 2 + r * Math.sin(a) }];
    }),
  );
  const name = (id) => (nodes.find((n) => n.id === id) || {}).name || id;
  return (
    <div class="graph" data-graph={nodes.length}>
      <svg viewBox={"0 0 " + size + " " + size} width={size} height={size} role="img" aria-label={"Skill graph of " + nodes.length + " skills"}>
        {edges.map((e) => {
          const a = at.get(e.source);
          const b = at.get(e.target);
          return a && b ? <line x1={a.x} y1={a.y} x2={b.x} y2={b.y} class={"edge " + (e.kind || "")} /> : null;
        })}
        {nodes.map((n) => {
          const p = at.get(n.id);
          return (
            <g class="node">
              <circle cx={p.x} cy={p.y} r="6" />
              <text x={p.x + 9} y={p.y + 4}>
                {n.name || n.id}
              </text>
            </g>
          );
        })}
      </svg>
      {(g.warnings || []).map((w) => (
        <p class="warning">{w}</p>
      ))}
      <Table
        name="graph-edges"
        rows={edges}
        empty="These skills do not lead into each other."
        columns={[
          { key: "source", label: "From", value: (e) => name(e.source) },
          { key: "target", label: "To", value: (e) => name(e.target) },
          { key: "kind", label: "Link" },
          { key: "confidence", label: "Confidence", numeric: true },
        ]}
      />
    </div>
  );
}
