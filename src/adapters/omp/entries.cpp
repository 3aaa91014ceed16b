/*
 * Turns a kit's export values into files for OMP. EntryListOf reads and sorts the entries,
 * PlanEntryFiles loads the files behind one entry into memory, and EmitNativeEntries or
 * EmitSidecar hands them to the WritePolicy. Lookups try the kit first and then the kit it
 * extends. Skills pass through PlanNativeSkills, which writes nothing and so can also answer what
 * a run would produce; rules and agents are projected one by one just before they are handed over.
 */
#include "adapters/omp/entries.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/agentmodel/models.h"
#include "adapters/omp/agentmodels.h"
#include "adapters/omp/frontmatter.h"
#include "adapters/omp/guards.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"

namespace zv::omp {
namespace {

using strutil::Quote;

// The kits to look in, nearest first; the lookups below rely on this order to let a kit override
// its parent. An Extends value that is no valid kit id is left out without an error, and only one
// level of parent is followed.
std::vector<std::string> SourceOwners(const framework::EmitRequest& req) {
  std::vector<std::string> owners{req.Kit->Name};
  if (!req.Kit->Extends.empty() && kitsource::IsValidKitID(req.Kit->Extends))
    owners.push_back(req.Kit->Extends);
  return owners;
}

Result<std::string> ReadFromChain(const ctx::Context& ctx, const framework::EmitRequest& req,
                                  const std::string& rel) {
  // When the parent fails as well, the kit's own error is the one returned and the parent's is
  // dropped.
  Error first;
  for (const std::string& owner : SourceOwners(req)) {
    auto data = req.Source->Read(ctx, kitsource::KitID(owner), rel);
    if (data.ok()) return data;
    if (!first) first = data.error();
  }
  return first;
}

// Picks one owner for a whole folder, so a folder in the kit hides the parent's folder of the same
// path and the two are not merged. A failed Exists counts as a no. With no match the kit itself is
// returned, and the walk is tried there.
std::string SourceOwnerForDir(const ctx::Context& ctx, const framework::EmitRequest& req,
                              std::string_view dir) {
  if (strutil::HasSuffix(dir, "/")) dir.remove_suffix(1);
  for (const std::string& owner : SourceOwners(req)) {
    auto ok = req.Source->Exists(ctx, kitsource::KitID(owner), dir);
    if (ok.ok() && *ok) return owner;
  }
  return req.Kit->Name;
}

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string NativeSkillRel(std::string_view alias, std::string_view path) {
  return Slashes(pathx::Join({"skills", alias, path}));
}

// The name without its last extension ("a.md" as "a").
std::string WithoutExtension(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // A dot in first place or in an earlier path element starts no extension: "v1.2.md" gives
  // "v1.2", while ".md" and "a.b/c" stay whole.
  if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot < slash))
    return name;
  return name.substr(0, dot);
}

// Keys have the form kit/skills/name: skill "review" of kit "base" is left out when the set holds
// "base/skills/review". A missing or empty set disables nothing.
bool SkillDisabled(const framework::EmitRequest& req, const std::string& name) {
  if (!req.DisabledKeys || req.DisabledKeys->empty()) return false;
  if (req.Kit->Name.empty() || name.empty()) return false;
  return req.DisabledKeys->count(req.Kit->Name + "/skills/" + name) != 0;
}

}  // namespace

// Accepts two forms of item: a plain string is a path without a name, and a map needs a non-empty
// string path or it is dropped. Items of other types are skipped. A value that is no list leaves
// isList false, which lets callers tell it from an empty list.
EntryList EntryListOf(const kitloader::Value& value) {
  EntryList out;
  if (!value.is_list()) return out;
  out.isList = true;
  for (const kitloader::Value& item : value.as_list()) {
    if (item.is_map()) {
      ExportEntry e;
      if (const auto* p = item.Get("path"); p != nullptr && p->is_string()) e.path = p->as_string();
      if (const auto* n = item.Get("name"); n != nullptr && n->is_string()) e.name = n->as_string();
      if (!e.path.empty()) out.entries.push_back(std::move(e));
    } else if (item.is_string()) {
      out.entries.push_back(ExportEntry{"", item.as_string()});
    }
  }
  // Stable, so entries with the same path keep the kit's order. This order also decides how the
  // rules follow each other in AGENTS.md.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const ExportEntry& a, const ExportEntry& b) { return a.path < b.path; });
  return out;
}

// "skills/review/" gives "review", and "rules/style.md" gives "style.md" with its extension.
std::string EntryName(std::string_view name, std::string_view path) {
  if (!name.empty()) return std::string(name);
  if (strutil::HasSuffix(path, "/")) path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return last.empty() ? "." : std::string(last);
}

Result<std::vector<PlannedFile>> PlanEntryFiles(const ctx::Context& ctx,
                                                const framework::EmitRequest& req,
                                                const ExportEntry& entry) {
  std::vector<PlannedFile> out;
  // Without a trailing slash the entry is one file. Its relPath stays empty, which tells
  // PlanNativeSkills and EmitSidecar to choose the file name themselves.
  if (!strutil::HasSuffix(entry.path, "/")) {
    auto data = ReadFromChain(ctx, req, entry.path);
    if (!data.ok()) return data.error();
    out.push_back(PlannedFile{"", entry.path, std::move(data).value()});
    return out;
  }
  // Walking is an optional ability of a source: without it folder entries fail, while single files
  // can still be read.
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
  if (walker == nullptr)
    return Errorf("source cannot walk directory export {}", Quote(entry.path));
  const std::string dir = entry.path.substr(0, entry.path.size() - 1);
  const std::string owner = SourceOwnerForDir(ctx, req, entry.path);
  Error walkErr = walker->WalkDir(ctx, kitsource::KitID(owner), dir, [&](const std::string& p) {
    // Cleaned before the prefix test, so that ".." elements are resolved first and cannot hide a
    // path outside dir. With dir "skills/review" (13 characters), "skills/review/refs/a.md" is cut
    // at 14 and gets the relPath "refs/a.md".
    std::string clean = Slashes(pathx::Clean(Slashes(p)));
    if (!strutil::HasPrefix(clean, dir + "/"))
      return Errorf("walked path {} escapes export {}", Quote(clean), Quote(entry.path));
    // Read from the folder's one owner and not through ReadFromChain, so files of the kit and its
    // parent do not mix in one folder.
    auto data = req.Source->Read(ctx, kitsource::KitID(owner), clean);
    if (!data.ok()) return data.error();
    out.push_back(PlannedFile{clean.substr(dir.size() + 1), clean, std::move(data).value()});
    return Error();
  });
  if (walkErr) return walkErr;
  std::sort(out.begin(), out.end(),
            [](const PlannedFile& a, const PlannedFile& b) { return a.relPath < b.relPath; });
  return out;
}

// Only "name:" at the very start of a line counts; an indented one belongs to a nested key. Text
// without an opening or closing fence comes back unchanged. The new line takes the break style of
// the opening fence: for the name "review", a block with just "description: x" becomes "name:
// review" followed by "description: x".
std::string EnsureOMPFrontmatterName(std::string_view data, std::string_view name) {
  std::string bom;
  std::string_view text = data;
  // The byte order mark is set aside because the fence is looked for at the very start, and it is
  // put back in front of the rebuilt text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    bom = "\xEF\xBB\xBF";
    text.remove_prefix(3);
  }
  std::string nl;
  if (strutil::HasPrefix(text, "---\r\n")) {
    nl = "\r\n";
  } else if (strutil::HasPrefix(text, "---\n")) {
    nl = "\n";
  } else {
    return std::string(data);
  }
  std::string_view body = text.substr(3 + nl.size());
  size_t close = body.find(nl + "---");
  if (close == std::string_view::npos) return std::string(data);
  for (const std::string& line : strutil::Split(body.substr(0, close), nl)) {
    if (strutil::HasPrefix(line, "name:")) return std::string(data);
  }
  std::string out = bom + "---" + nl + "name: " + std::string(name) + nl;
  out.append(body);
  return out;
}

// The raw name stands in when its canonical form is empty. Text that opens with a fence goes on to
// the shared projection with its own fields; other text gets a new block with a description made
// from the name, "review skill" for "review".
Result<std::string> ProjectOMPSkillFrontmatter(std::string_view name, std::string_view data) {
  std::string display = framework::CanonicalSkillName(name);
  if (display.empty()) display = std::string(name);
  if (strutil::HasPrefix(strutil::TrimSpace(data), "---")) {
    return framework::ProjectCanonicalSkillFrontmatter(EnsureOMPFrontmatterName(data, display));
  }
  return "---\nname: " + display + "\ndescription: " + display + " skill\n---\n\n" +
         std::string(strutil::TrimSpace(data));
}

// "style" gives "style.md" and "v1.2" gives "v1.2.md", while "Notes.MD" stays as it is.
std::string EnsureMarkdownName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) &&
      strutil::ToLower(name.substr(dot)) == ".md")
    return std::string(name);
  return std::string(name) + ".md";
}

Result<std::vector<framework::PlannedSkillFile>> PlanNativeSkills(
    const ctx::Context& ctx, const framework::EmitRequest& req,
    const std::vector<ExportEntry>& entries) {
  std::vector<framework::PlannedSkillFile> out;
  for (const ExportEntry& entry : entries) {
    const std::string name = EntryName(entry.name, entry.path);
    // The name becomes a folder below skills/, so it has to be a plain leaf. The test comes before
    // the disabled check, so a bad name fails the run even for a skill that is switched off.
    if (!SafeLeafName(name)) return Errorf("omp emitter: unsafe skills name {}", Quote(name));
    if (SkillDisabled(req, name)) continue;
    auto files = PlanEntryFiles(ctx, req, entry);
    if (!files.ok())
      return Errorf("omp emitter: read skills export {}: {}", Quote(entry.path), files.error());
    for (PlannedFile& f : *files) {
      // A single-file skill becomes the SKILL.md of its own folder. Only the top SKILL.md is
      // projected; "refs/SKILL.md" and other files keep their content.
      std::string path = Slashes(f.relPath.empty() ? "SKILL.md" : f.relPath);
      std::string data = std::move(f.data);
      if (path == "SKILL.md") {
        auto projected = ProjectOMPSkillFrontmatter(name, data);
        if (!projected.ok())
          return Errorf("omp emitter: skill {}: {}", Quote(name), projected.error());
        data = std::move(projected).value();
      }
      out.push_back(framework::PlannedSkillFile{name, std::move(path), std::move(data)});
    }
  }
  return out;
}

Error EmitNativeEntries(const ctx::Context& ctx, const Roots& roots, const std::string& kind,
                        const framework::EmitRequest& req, const std::vector<ExportEntry>& entries,
                        WritePolicy& policy) {
  if (kind == "skills") {
    // All skills are planned before the first write, so one that cannot be read or has a bad name
    // fails before the policy gets any skill file.
    auto planned = PlanNativeSkills(ctx, req, entries);
    if (!planned.ok()) return planned.error();
    for (framework::PlannedSkillFile& f : *planned) {
      if (Error e = policy.WriteOwned(ctx, roots.anchor, roots.native,
                                      NativeSkillRel(f.Alias, f.Path), "skill", "native",
                                      std::move(f.Data), 0600))
        return e;
    }
    return {};
  }
  // Rules and agents are planned and written in turn, so an error in a later entry comes after
  // earlier files were handed over.
  for (const ExportEntry& entry : entries) {
    const std::string name = EntryName(entry.name, entry.path);
    if (!SafeLeafName(name)) return Errorf("omp emitter: unsafe {} name {}", kind, Quote(name));
    auto files = PlanEntryFiles(ctx, req, entry);
    if (!files.ok())
      return Errorf("omp emitter: read {} export {}: {}", kind, Quote(entry.path), files.error());
    // One entry has to give one file, since front() below is taken as the whole entry. A folder is
    // refused even when it holds a single file.
    if (strutil::HasSuffix(entry.path, "/") || files->size() != 1)
      return Errorf("omp emitter: {} must be individual Markdown files: {}", kind,
                    Quote(entry.path));
    const std::string file = EnsureMarkdownName(name);
    const std::string& data = files->front().data;
    if (kind == "rules") {
      if (Error e = policy.WriteOwned(ctx, roots.anchor, roots.native, "rules/" + file, "rule",
                                      "native", ProjectOMPRuleFrontmatter(name, data), 0600))
        return e;
      continue;
    }
    // Agents: the kit's tier becomes an OMP role, the configured model and
    // thinking level are written, and a model the user changed in OMP is
    // kept by the reconcile.
    const std::string key = agentmodel::AgentKey(WithoutExtension(name));
    CompiledAgent compiled = CompileOMPAgent(key, data, req);
    if (!compiled.warning.empty())
      policy.Warnings().push_back(
          fmt::format("omp: agent {}: {}", Quote(entry.path), compiled.warning));
    // Worked out here as well because the reconcile needs the full path of the file; WriteOwned
    // gets the same relative path and the same roots.
    auto dest = SafeDestination(roots.anchor, roots.native, "agents/" + file);
    if (!dest.ok()) return dest.error();
    // The reconcile reads the file: an earlier write of it lands first.
    if (Error e = policy.Settle(ctx, *dest)) return e;
    auto reconciled = policy.ReconcileOMPAgentModel(*dest, compiled.text, compiled);
    if (!reconciled.ok()) return reconciled.error();
    // Both the plan and its driftEmitted may be absent. The drift is filed under the clean path
    // before WriteOwned runs for that path.
    if (reconciled->plan && reconciled->plan->driftEmitted)
      policy.ModelDrift()[pathx::Clean(*dest)] = *reconciled->plan->driftEmitted;
    if (Error e = policy.WriteOwned(ctx, roots.anchor, roots.native, "agents/" + file, "agent",
                                    "native", std::move(reconciled->bytes), 0600))
      return e;
    // Reached only when WriteOwned returned no error. The bytes were moved into that call, but the
    // plan was not, so it can still be used.
    policy.RecordAgentModel(reconciled->plan, *dest);
  }
  return {};
}

// Drops the kind's own folder from the front of a path so that it does not appear twice: for
// "output_styles", "output-styles/calm.md" lands in "sidecars/output_styles/calm.md". For
// "mcp_files", a path like "mcp/a.json" has no such prefix and is kept whole.
Error EmitSidecar(const ctx::Context& ctx, WritePolicy& policy, const std::string& kind,
                  const std::vector<ExportEntry>& entries, const framework::EmitRequest& req) {
  // The kind is spelled with an underscore but the kit's folder may use a dash, so both prefixes
  // are tried.
  std::string dashed = kind;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  for (const ExportEntry& entry : entries) {
    auto files = PlanEntryFiles(ctx, req, entry);
    if (!files.ok())
      return Errorf("omp emitter: read sidecar {}: {}", Quote(entry.path), files.error());
    std::string base = entry.path;
    if (strutil::HasSuffix(base, "/")) base.pop_back();
    if (strutil::HasPrefix(base, kind + "/")) base = base.substr(kind.size() + 1);
    if (strutil::HasPrefix(base, dashed + "/")) base = base.substr(dashed.size() + 1);
    if (base.empty() || base == ".") base = EntryName(entry.name, entry.path);
    for (PlannedFile& f : *files) {
      // A folder entry keeps its inner layout below base; for a single file base is already the
      // whole path.
      std::string rel = f.relPath.empty() ? base : base + "/" + f.relPath;
      if (Error e = policy.WriteSidecar(ctx, Slashes("sidecars/" + kind + "/" + rel), kind, 0600,
                                        TakeNormalizedContent(std::move(f.data))))
        return e;
    }
  }
  return {};
}

}  // namespace zv::omp
