// A real MCP client (the pinned @modelcontextprotocol/sdk) that the tests
// and bench/skillmcp.sh drive a stdio server with. It reads one JSON job
// from its first argument and prints one JSON answer on standard output:
//
//   {"command": "...", "args": [...], "env": {...},
//    "calls": [{"tool": "...", "arguments": {...}}],   results in order
//    "repeat": {"n": 1000, "tool": "..."} | {"n": 1000, "list": true}}
//
// The answer holds the server's name and version, the listed tools, each
// call's result, what the server wrote on standard error, and for a repeat
// the calls per second of the timed loop.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const job = JSON.parse(process.argv[2]);
const transport = new StdioClientTransport({
  command: job.command,
  args: job.args ?? [],
  env: { ...process.env, ...(job.env ?? {}) },
  stderr: "pipe",
});
let stderr = "";
transport.stderr.on("data", (d) => (stderr += d.toString()));
const client = new Client({ name: "zv-test-client", version: "1.0.0" });
await client.connect(transport);
const out = { server: client.getServerVersion(), tools: (await client.listTools()).tools, results: [] };
for (const c of job.calls ?? []) {
  out.results.push(await client.callTool({ name: c.tool, arguments: c.arguments ?? {} }));
}
if (job.repeat) {
  const { n, tool, list } = job.repeat;
  const one = list ? () => client.listTools() : () => client.callTool({ name: tool, arguments: {} });
  await one();  // warm
  const start = performance.now();
  for (let i = 0; i < n; i++) await one();
  const seconds = (performance.now() - start) / 1000;
  out.repeat = { n, seconds, perSecond: n / seconds };
}
await client.close();
out.stderr = stderr;
process.stdout.write(JSON.stringify(out) + "\n");
