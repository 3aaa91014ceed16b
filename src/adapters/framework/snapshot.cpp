/*
 * Copies an emission request, checks its kits for the reserved runtime marker, and words the
 * warnings about MCP servers an install does not add. The two warnings are linked: agents are
 * looked at only when the server warning has text, and then each exported agent file is read
 * through the request's source. A request without a kit gives no warnings.
 */
#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "adapters/agentmodel/models.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/marker.h"
#include "adapters/hookrefs/plan.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"

namespace zv::framework {

EmitRequest SnapshotEmitRequest(const EmitRequest& req) {
  // Maps, sequences and optional records are values here, so the copy owns
  // them; kit export values never change once loaded. The kit and the hook
  // plan are shared by pointer and get copies of their own.
  EmitRequest copy = req;
  // A null kit or plan stays null in the copy, so tests such as !req.Kit give the same answer for
  // a snapshot.
  if (req.Kit) copy.Kit = std::make_shared<const kitloader::Kit>(*req.Kit);
  if (req.HookPlan) copy.HookPlan = std::make_shared<const hookrefs::Plan>(*req.HookPlan);
  return copy;
}

Status ValidateReservedRuntimeMarkerSource(const ctx::Context& ctx, std::string_view runtime,
                                           const EmitRequest& req) {
  // The marker lookup comes first, so a runtime it rejects is an error even when the request has
  // no kit.
  Result<std::string> marker = RuntimeMarkerData(runtime);
  if (!marker.ok()) return marker.error();
  if (!req.Kit) return {};
  if (!req.Source) {
    return Error::New("check reserved runtime marker: the emission request has no kit source");
  }
  std::vector<kitsource::KitID> kits = {kitsource::KitID(req.Kit->Name)};
  // Trimming only decides whether a parent kit is named at all; the ID itself is passed on exactly
  // as written.
  if (!strutil::TrimSpace(req.Kit->Extends).empty()) kits.emplace_back(req.Kit->Extends);
  return ValidateReservedRuntimeMarkerKits(ctx, runtime, kits, req.VerifiedSourceRuntime,
                                           *req.Source);
}

std::string UnprojectedMCPServersWarning(std::string_view target, const EmitRequest& req) {
  if (!req.Kit) return {};
  auto it = req.Kit->Exports.find("mcp_servers");
  // An export that is missing or not a list gives the empty string, which
  // AgentsLeftWithoutAToolWarnings takes as nothing to warn about. An empty list still reaches the
  // text, with a count of 0.
  if (it == req.Kit->Exports.end() || !it->second.is_list()) return {};
  return UnprojectedMCPServersText(target, req.Kit->Name, it->second.as_list().size());
}

namespace {

// The kit-relative paths of the kit's agent files: file entries as they
// are, folder entries walked where the source can.
std::vector<std::string> AgentFiles(const ctx::Context& ctx, const EmitRequest& req,
                                    const kitsource::KitID& kit) {
  std::vector<std::string> out;
  auto it = req.Kit->Exports.find("agents");
  if (it == req.Kit->Exports.end() || !it->second.is_list()) return out;
  for (const kitloader::Value& e : it->second.as_list()) {
    const kitloader::Value* p = e.is_map() ? e.Get("path") : nullptr;
    if (p == nullptr || !p->is_string() || p->as_string().empty()) continue;
    const std::string& path = p->as_string();
    // A trailing slash marks a folder: "agents/" is walked and filtered to .md files, while
    // "agents/a.md" is taken without a look at its extension.
    if (!strutil::HasSuffix(path, "/")) {
      out.push_back(path);
      continue;
    }
    // The walk's error is dropped on purpose of the cast, so files found before a failure stay in
    // the list; a source that cannot walk adds nothing for a folder entry.
    if (const kitsource::DirWalker* w = kitsource::AsDirWalker(*req.Source))
      (void)w->WalkDir(ctx, kit, path, [&](const std::string& rel) -> Error {
        if (strutil::HasSuffix(strutil::ToLower(rel), ".md")) out.push_back(rel);
        return {};
      });
  }
  return out;
}

}  // namespace

std::vector<std::string> AgentsLeftWithoutAToolWarnings(std::string_view target,
                                                        const ctx::Context& ctx,
                                                        const EmitRequest& req) {
  std::vector<std::string> out;
  if (!req.Kit || !req.Source || UnprojectedMCPServersWarning(target, req).empty()) return out;
  const kitsource::KitID kit(req.Kit->Name);
  for (const std::string& path : AgentFiles(ctx, req, kit)) {
    auto text = req.Source->Read(ctx, kit, path);
    // The kit's own copy wins; the extended kit is asked only when that read fails. A file neither
    // can give is skipped without a warning.
    if (!text.ok() && kitsource::IsValidKitID(req.Kit->Extends))
      text = req.Source->Read(ctx, kitsource::KitID(req.Kit->Extends), path);
    if (!text.ok()) continue;
    // Tools mcp__db__query and mcp__web__get alone get the agent reported; one more entry such as
    // Read keeps it out.
    const std::vector<std::string> tools = agentmodel::FrontmatterList(*text, "tools");
    // An agent without a tools list takes every tool; one whose every tool
    // is an MCP server's has none once no server is there.
    if (tools.empty() ||
        !std::all_of(tools.begin(), tools.end(),
                     [](const std::string& t) { return strutil::HasPrefix(t, "mcp__"); }))
      continue;
    std::string name = agentmodel::FrontmatterValue(*text, "name");
    // Without a name in the frontmatter the file name stands in, less its last three characters:
    // "agents/reviewer.md" gives "reviewer".
    if (name.empty()) name = pathx::Base(path).substr(0, pathx::Base(path).size() - 3);
    out.push_back(fmt::format(
        "{}: agent {} is left without a tool: its only tools ({}) come from the kit's MCP "
        "servers, which this install does not add, and {} does not start an agent with none; add "
        "the servers with {}'s own MCP configuration, or give the agent a tool of {}'s own",
        target, strutil::Quote(name), strutil::Join(tools, ", "), target, target, target));
  }
  return out;
}

}  // namespace zv::framework
