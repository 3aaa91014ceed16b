// skills graph: the workflow graph of the skills in the local kits
// directory, as text or as the graph document.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "adapters/framework/registry.h"
#include "base/io/writer.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "commands/skillscmd/children.h"
#include "core/kitsource/kitsource.h"
#include "core/skillgraph/skillgraph.h"
#include "platform/env/env.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;

// Owns its graph and flags by value, so it does not depend on the handler's result after
// construction. JSON goes through skillgraph::ToJSON, while plain and pretty output share Text().
class GraphVM : public render::ViewModel {
 public:
  GraphVM(skillgraph::Graph g, flags::UniversalFlags f) : g_(std::move(g)), flags_(f) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("skills.graph", skillgraph::ToJSON(g_)).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  // Prints nodes in graph order, each with its outgoing edges, then the warnings. An edge whose
  // source matches no node counts in the header total but gets no line.
  std::string Text() const {
    if (g_.Nodes.empty()) return "No skill graph nodes found.\n";
    // Points into g_.Nodes, which this const method does not change, so the pointers hold. If an
    // id occurs twice, the later node wins.
    std::map<std::string, const skillgraph::Node*> byID;
    for (const auto& n : g_.Nodes) byID[n.ID] = &n;
    std::string s = fmt::format("Skill graph: {} nodes, {} edges\n", g_.Nodes.size(), g_.Edges.size());
    for (const auto& n : g_.Nodes) {
      s += "\n" + n.ID + "\n";
      std::vector<const skillgraph::Edge*> out;
      // Scans the full edge list once per node, so the cost grows with nodes times edges.
      for (const auto& e : g_.Edges)
        if (e.Source == n.ID) out.push_back(&e);
      // Orders by the raw kind, then by target id, not by the name shown, so lines under one kind
      // may not look alphabetical. The sort is not stable: edges equal in both may come out in
      // either order.
      std::sort(out.begin(), out.end(), [](const skillgraph::Edge* a, const skillgraph::Edge* b) {
        return a->Kind != b->Kind ? a->Kind < b->Kind : a->Target < b->Target;
      });
      if (out.empty()) s += "  no outgoing workflow edges\n";
      for (const skillgraph::Edge* e : out) {
        std::string kind = e->Kind;
        // For display only, on a copy: "typically_precedes" prints as "typically precedes", while
        // --edge-kind takes the underscore form.
        std::replace(kind.begin(), kind.end(), '_', ' ');
        auto t = byID.find(e->Target);
        // Falls back to the raw target id when the target is not in the graph or has no name.
        const std::string target =
            t != byID.end() && !t->second->Name.empty() ? t->second->Name : e->Target;
        s += fmt::format("  {} -> {} ({})\n", kind, target, e->Confidence);
      }
    }
    if (!g_.Warnings.empty()) {
      // The diagnostic is rendered into a string first, so the whole text leaves through the
      // single write in ToPlain.
      io::StringWriter diag;
      std::string detail;
      for (const auto& w : g_.Warnings) detail += (detail.empty() ? "" : "\n") + w;
      render::WriteDiagnostic(
          diag, flags_,
          fmt::format("Skill graph completed with {} attention item(s).", g_.Warnings.size()), detail,
          "");
      s += diag.str();
    }
    return s;
  }

  skillgraph::Graph g_;
  flags::UniversalFlags flags_;
};

// The ids of the installable runtimes, in the registry's order.
std::vector<std::string> RegisteredRuntimeSupport() {
  std::vector<std::string> ids;
  for (const auto& inst : framework::ListInstallables()) ids.push_back(inst->ID());
  return ids;
}

Result<skillgraph::Graph> BuildSkillGraph(const ctx::Context& ctx, skillgraph::Options opts) {
  // An unset or empty variable means ./kits, which resolves against the working directory.
  std::string dir = env::Get("ZOLVANE_KITS_DIR");
  if (dir.empty()) dir = "./kits";
  auto source = kitsource::NewLocalFS(dir);
  if (!source.ok()) return Errorf("skills graph: {}", source.error());
  // Overwrites whatever the caller put in this field; the other options pass through as given.
  opts.RuntimeSupport = RegisteredRuntimeSupport();
  return skillgraph::Build(ctx, **source, opts);
}

}  // namespace

std::unique_ptr<Command> NewGraphCmd() {
  auto cmd = std::make_unique<Command>("graph", "Show skill workflow graph relationships");
  cmd->Args = cmdtree::NoArgs();
  help::HelpSpec spec;
  spec.Details = "Builds a read-only graph of Zolvane skills and their workflow relationships.";
  spec.Examples = {"zv skills graph", "zv skills graph --kit torvik",
                   "zv skills graph --skill plan --edge-kind typically_precedes",
                   "zv skills graph --heuristic --json"};
  spec.Effects = "Read-only. Loads kit metadata and skill markdown; writes nothing.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  cmd->Flags().String("kit", "", "", "Filter graph to one kit");
  cmd->Flags().String("skill", "", "", "Show the selected skill and connected upstream/downstream skills");
  cmd->Flags().StringArray("edge-kind", "", {}, "Filter edge kind; repeatable");
  cmd->Flags().Bool("heuristic", "", false, "Include /zv: co-mention related edges");
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    c.SilenceUsage = true;
    const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto rdr = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    skillgraph::Options opts;
    opts.Kit = c.Flags().GetString("kit").value_or("");
    opts.Skill = c.Flags().GetString("skill").value_or("");
    opts.Kinds = c.Flags().GetStringArray("edge-kind").value_or(std::vector<std::string>{});
    opts.Heuristic = c.Flags().GetBool("heuristic").value_or(false);
    auto g = BuildSkillGraph(c.Context(), std::move(opts));
    // Errors keep the codes they arrive with, as this command has no classification step of its
    // own.
    if (!g.ok()) return render::EmitError(rdr.get(), uf.JSON, g.error());
    // The graph is moved out of the result here, so g must not be read afterwards.
    return rdr->Render(GraphVM(std::move(g).value(), uf));
  };
  return cmd;
}

}  // namespace zv::skillscmd
