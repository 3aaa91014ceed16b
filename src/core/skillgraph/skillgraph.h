// The skill workflow graph: the skills the kits export and how their
// documents say they relate. A relation is stated in a skill's front matter
// (metadata.workflow.follows/precedes: explicit), in the lines of its
// "Workflow Position" section (derived), or, on request, by the other
// skills its text invokes with "/zv-" or "/zv:" (heuristic).
//
// Build reads each kit's kit.yaml through the kit loader and each SKILL.md
// once; it writes nothing and runs no program. The graph is an external
// format: the skills command prints it, and the desktop bridge and the
// dashboard hand the same JSON to their clients. Targets resolve only
// within the kit that states them, so a name another kit exports never
// links two kits. Everything but a failure to list the kits is a warning
// in the graph, which is still built from the rest.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/kitsource/kitsource.h"

namespace zv::skillgraph {

inline constexpr int kSchemaVersion = 1;

inline constexpr std::string_view kKindFollows = "typically_follows";
inline constexpr std::string_view kKindPrecedes = "typically_precedes";
inline constexpr std::string_view kKindRelated = "related";

inline constexpr std::string_view kConfidenceExplicit = "explicit";
inline constexpr std::string_view kConfidenceDerived = "derived";
inline constexpr std::string_view kConfidenceHeuristic = "heuristic";

struct Node {
  std::string ID;  // kit id, "/", export name
  std::string Name;
  std::string KitID;
  std::string Description;
  std::string Category;
  std::vector<std::string> Tags;
  std::vector<std::string> RuntimeSupport;
  std::string SourcePath;
  bool operator==(const Node&) const = default;
};

// Reads as source, kind, target: "typically_follows" from A to B says A's
// document states that A follows B.
struct Edge {
  std::string ID;  // source "--" kind "--" target
  std::string Source;
  std::string Target;
  std::string Kind;
  std::string Confidence;
  std::string Evidence;  // label ": " target as written
  bool operator==(const Edge&) const = default;
};

struct Graph {
  std::vector<Node> Nodes;  // by id
  std::vector<Edge> Edges;  // by id
  std::vector<std::string> Warnings;  // unique, byte order
  int SchemaVersion = kSchemaVersion;
};

struct Options {
  std::string Kit;  // only this kit's skills when not empty
  // Only this node's connected part when it names a node; otherwise the
  // whole graph with a warning saying so.
  std::string Skill;
  std::vector<std::string> Kinds;  // only these edge kinds when one is not empty
  bool Heuristic = false;          // add "related" edges from co-mentions
  // The runtime ids every node lists as supporting it (the installable
  // runtimes of the adapter registry, which the caller reads: this layer
  // does not see the adapters).
  std::vector<std::string> RuntimeSupport;
};

// Fails only when the kits cannot be listed: "skill graph: list kits: ...".
Result<Graph> Build(const ctx::Context& ctx, const kitsource::Source& source, const Options& opts);

// {"nodes", "edges", "warnings", "schemaVersion"}; empty lists as [].
json::Value ToJSON(const Graph& g);
json::Value ToJSON(const Node& n);
json::Value ToJSON(const Edge& e);

// The key a skill is invoked under: "/zv:", "zv:" and "zv-" dropped,
// lower-cased; fallback when nothing is left.
std::string InvocationSlug(std::string_view name, std::string_view fallback);
// A target as written reduced to its lookup key; empty when it cannot name
// a skill (it holds a space or a "/").
std::string NormalizeTarget(std::string_view target);

}  // namespace zv::skillgraph
