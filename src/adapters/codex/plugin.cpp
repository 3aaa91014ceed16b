/*
 * Builds a Codex plugin package from a kit: it places the kit's skills under the plugin root,
 * writes a manifest that lists them, and enters the package in a marketplace catalog shared with
 * other kits. EmitNativePluginPackage runs these steps in that order, because the manifest needs
 * the skill paths gathered while copying. Where an earlier native skill write is passed in, its
 * files and projected text are reused instead of being read again. Counts, owned paths and
 * warnings from the steps flow into one result, and the first error ends the run without undoing
 * what was already written.
 */
#include "adapters/codex/plugin.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/codex/outputs.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::codex {
namespace {

using strutil::Quote;

// Names a catalog created here, and also an existing one whose own name is missing, empty or not a
// string.
constexpr const char* kCatalogName = "zolvane-local";

// newline is true for the catalog and false for the manifest, which ends at its closing brace.
std::string Indented(const json::Value& v, bool newline) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.trailing_newline = newline;
  return json::Encode(v, opts);
}

// Folder entries are looked up and walked without their trailing slash: skills/lint/ becomes
// skills/lint. One slash at most is removed.
std::string TrimSlash(const std::string& p) {
  return !p.empty() && p.back() == '/' ? p.substr(0, p.size() - 1) : p;
}

// Validate yields something true on failure, hence the negation. A kit that extends nothing, or
// names a malformed parent, has no fallback.
bool ValidParent(const framework::EmitRequest& req) {
  return req.Kit && !req.Kit->Extends.empty() && !kitsource::KitID(req.Kit->Extends).Validate();
}

json::Value NewEntry(const std::string& name, const std::string& source,
                     const std::string& description) {
  json::Object e;
  e.Append("name", json::Value(name));
  e.Append("source", json::Value(source));
  // An empty description is left out, in line with UpdateMarketplaceEntry, which removes a member
  // whose new value is empty.
  if (!description.empty()) e.Append("description", json::Value(description));
  return json::Value(std::move(e));
}

// Changes three members and keeps the rest of the entry, so settings that something else added to
// it survive. An entry that is not an object has nothing to keep and is built anew.
json::Value UpdateMarketplaceEntry(const json::Value& entry, const std::string& name,
                                   const std::string& source, const std::string& description) {
  if (!entry.is_object()) return NewEntry(name, source, description);
  json::Value out = entry;
  json::Object& o = out.as_object();
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string*>{"name", &name}, {"source", &source},
        {"description", &description}}) {
    // Without the erase, a kit that dropped its description would go on showing the old one.
    if (value->empty()) {
      o.Erase(key);
    } else if (json::Value* m = o.Find(key)) {
      *m = json::Value(*value);
    } else {
      o.Append(key, json::Value(*value));
    }
  }
  return out;
}

// Running totals of the skill step. ManifestPaths lists the skills for the manifest, WrittenPaths
// the files the policy reports as owned, and FilesWritten the writes that took place; a file can
// be owned without having been written this time, so the last two may differ.
struct RootSkills {
  std::vector<std::string> ManifestPaths;
  std::vector<std::string> WrittenPaths;
  int FilesWritten = 0;
  framework::WrittenFiles Written;
};

// Places the files of one skill folder. Each file is taken from the first source that serves: a
// link to its native copy, the text the native walk already projected, or a fresh read from the
// kit.
Status CopyRootSkillDir(const ctx::Context& ctx, const std::string& plugin_root,
                        const EntryItem& entry, SkillWritePolicy* policy,
                        const framework::EmitRequest& req, const SkillWriteResult* native,
                        RootSkills* out) {
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
  if (!walker) return {};
  const std::string dir = TrimSlash(entry.Path);
  // The native walk went through this very folder of this request's kit:
  // its files are copied without walking the kit again.
  const ProjectedSkillFiles::Folder* walked = nullptr;
  if (native) {
    if (auto it = native->Projected.Folders.find(dir); it != native->Projected.Folders.end())
      walked = &it->second;
  }
  // The kit is settled once for the whole folder: the one the native walk used, otherwise this
  // kit, or its parent when this kit lacks the folder. Files of the two are therefore not mixed
  // within a skill.
  kitsource::KitID kit(req.Kit->Name);
  if (walked) {
    kit = kitsource::KitID(walked->Kit);
  } else if (ValidParent(req)) {
    auto exists = req.Source->Exists(ctx, kit, dir);
    if (!exists.ok()) return exists.error();
    if (!*exists) kit = kitsource::KitID(req.Kit->Extends);
  }
  auto each = [&](const std::string& path) -> Error {
    const std::string dest =
        pathx::Join({plugin_root, SkillOutputRelPath(entry.Name, entry.Path, path)});
    bool made_now = false;
    if (Error e = MakeCodexManagedParentTracked(ctx, plugin_root, dest, 0750, &made_now))
      return Errorf("codex emitter: mkdir root skill dir for {}: {}", Quote(dest), e);
    // The native copy of this very file holds the bytes written below
    // (both project SKILL.md alone, the same way) with the same mode.
    if (const NativeSkillCopy* copy = native ? native->CopyOf(kit.str(), path) : nullptr) {
      // There are three outcomes: an error ends the copy, an empty value means no link was made
      // and the bytes are written below, and a filled value means dest is settled.
      auto linked = policy->LinkCopy(ctx, plugin_root, dest, *copy);
      if (!linked.ok())
        return Errorf("codex emitter: write root skill {}: {}", Quote(dest), linked.error());
      if (*linked) {
        if ((*linked)->Written) out->FilesWritten++;
        if ((*linked)->Owned) out->WrittenPaths.push_back(dest);
        return {};
      }
      // A link tried and not made may have found something at dest; the
      // write then looks for itself. (Observed writes try no link.)
      if (!CodexWritesObserved(ctx)) made_now = false;
    }
    // The native walk read and projected this very file (both project
    // SKILL.md alone, the same way): its bytes are written again.
    const std::string* read = native ? native->ProjectedOf(kit.str(), path) : nullptr;
    // Declared out here because read may point at it until the write is done.
    std::string bytes;
    if (read == nullptr) {
      auto data = req.Source->Read(ctx, kit, path);
      if (!data.ok())
        return Errorf("codex emitter: read root skill {}: {}", Quote(path), data.error());
      bytes = std::move(data).value();
      if (pathx::Base(path) == "SKILL.md") {
        auto projected = ProjectNativeSkillContent(path, bytes);
        if (!projected.ok())
          return Errorf("codex emitter: project root skill {}: {}", Quote(path), projected.error());
        bytes = std::move(projected).value();
      }
      read = &bytes;
    }
    // Bytes that are the very bytes of the native copy have its digest.
    const NativeSkillCopy* same = native ? native->CopyOf(kit.str(), path) : nullptr;
    // This compares addresses, not contents. Only when read points at the native copy's own buffer
    // does the stored hash surely fit; freshly read bytes sit in another buffer and go on without
    // a ready digest.
    if (same != nullptr && (!same->Bytes || same->Bytes.get() != read || same->Hash.empty()))
      same = nullptr;
    auto w = policy->Write(ctx, plugin_root, dest, 0600, *read, same ? &same->Hash : nullptr,
                           made_now);
    if (!w.ok()) return Errorf("codex emitter: write root skill {}: {}", Quote(dest), w.error());
    if (w->Written) {
      out->FilesWritten++;
      // The look taken now tells the receipt whether the file is still
      // this write.
      if (same != nullptr) {
        // If the look fails or finds something other than a regular file, the entry is left out of
        // Written and the copy still succeeds.
        const std::string key = pathx::Clean(dest);
        if (auto look = fsutil::Lstat(key); look.ok() && look->IsRegular())
          out->Written[key] = {same->Hash, same->Note, *look};
      }
    }
    if (w->Owned) out->WrittenPaths.push_back(dest);
    return {};
  };
  if (!walked) return walker->WalkDir(ctx, kit, dir, each);
  // Replays the paths noted by the native walk in their order. The context is tested before each
  // file, so a cancelled run stops between two files.
  for (const std::string& path : walked->Paths) {
    if (Error e = ctx.Err()) return e;
    if (Error e = each(path)) return e;
  }
  return {};
}

Result<RootSkills> WriteRootSkillEntries(const ctx::Context& ctx, const std::string& plugin_root,
                                         const std::vector<EntryItem>& entries,
                                         SkillWritePolicy* policy,
                                         const framework::EmitRequest& req,
                                         const SkillWriteResult* native) {
  RootSkills out;
  // The skill folders share the package's skills folder: each folder is
  // checked against the package once for the whole batch.
  const ctx::Context walk_ctx = WithValidatedDirCache(ctx);
  for (const EntryItem& e : entries) {
    const std::string skill = SkillNameFromEntry(e.Name, e.Path);
    // Skipped before anything is written or listed, so a disabled skill appears neither in the
    // manifest nor in the files copied here.
    if (SkillDisabled(req, skill)) continue;
    if (e.IsDir()) {
      ZV_TRY_STATUS(CopyRootSkillDir(walk_ctx, plugin_root, e, policy, req, native, &out));
      // A folder is listed by its SKILL.md alone: the skill lint gives skills/lint/SKILL.md, the
      // place CopyRootSkillDir puts that file.
      out.ManifestPaths.push_back("skills/" + skill + "/SKILL.md");
      continue;
    }
    auto data = ReadFromChain(ctx, req, e.Path);
    if (!data.ok()) return Errorf("codex emitter: read root skill {}: {}", Quote(e.Path), data.error());
    std::string bytes = std::move(data).value();
    if (pathx::Base(e.Path) == "SKILL.md") {
      auto projected = ProjectNativeSkillContent(e.Path, bytes);
      if (!projected.ok())
        return Errorf("codex emitter: project root skill {}: {}", Quote(e.Path), projected.error());
      bytes = std::move(projected).value();
    }
    // A single-file entry gets no folder of its own: notes/lint.md goes to skills/lint.md, and the
    // manifest lists that same path.
    const std::string file = pathx::Base(e.Path);
    const std::string dest = pathx::Join({plugin_root, "skills", file});
    if (Error err = MakeCodexManagedParentTracked(ctx, plugin_root, dest, 0750))
      return Errorf("codex emitter: mkdir root skills: {}", err);
    auto w = policy->Write(ctx, plugin_root, dest, 0600, bytes);
    if (!w.ok()) return Errorf("codex emitter: write root skill {}: {}", Quote(dest), w.error());
    if (w->Written) out.FilesWritten++;
    if (w->Owned) out.WrittenPaths.push_back(dest);
    out.ManifestPaths.push_back("skills/" + file);
  }
  return out;
}

// What the catalog step hands back. Warnings tell of changes the user may not expect, such as a
// replaced catalog or a redirected entry, and do not stop the run.
struct MarketplaceWrite {
  int FilesWritten = 0;
  std::string Path;
  std::vector<std::string> Warnings;
};

Result<MarketplaceWrite> WriteCodexMarketplace(const ctx::Context& ctx,
                                               const std::string& marketplace_root,
                                               const std::string& plugin_root,
                                               const std::string& kit,
                                               const std::string& description) {
  // Worked out first, so that a plugin root outside the marketplace root fails before any folder
  // is made.
  ZV_ASSIGN_OR_RETURN(std::string source, CodexMarketplaceSource(marketplace_root, plugin_root));
  MarketplaceWrite out;
  out.Path = CodexMarketplacePath(marketplace_root);
  if (Error e = MakeCodexManagedParentTracked(ctx, marketplace_root, out.Path, 0750))
    return Errorf("codex emitter: mkdir .agents/plugins: {}", e);
  const std::string name = "zv-" + kit;
  json::Object catalog;
  catalog.Append("name", json::Value(kCatalogName));
  catalog.Append("plugins", json::Value(json::Array{NewEntry(name, source, description)}));
  // This catalog of one kit is written when there is no file yet or the present one cannot be
  // merged; a successful merge replaces it below.
  std::string content = Indented(json::Value(std::move(catalog)), true);
  auto existing = fsutil::ReadFile(out.Path);
  // The catalog lists other kits too: one that cannot be read is not
  // replaced by a catalog of this kit alone.
  if (!existing.ok() && !fsutil::IsNotExist(existing.error()))
    return Errorf("codex emitter: read marketplace.json: {}", existing.error());
  if (existing.ok()) {
    auto merged = MergeMarketplaceEntry(*existing, name, source, description);
    if (!merged.ok()) {
      // The original is saved before it is replaced, and a failed backup returns early, which
      // leaves the catalog as it was.
      const std::string backup = out.Path + ".zv-replaced.bak";
      if (Error e = WriteCodexManagedFileTracked(ctx, marketplace_root, backup, *existing, 0600))
        return Errorf("codex emitter: back up unmergeable marketplace.json: {}", e);
      out.Warnings.push_back(fmt::format(
          "codex: {} could not be merged ({}); it was replaced with a catalog listing only this "
          "kit, and the original was saved to {}",
          out.Path, merged.error().Message(), backup));
    } else {
      content = merged->Bytes;
      if (!merged->Warning.empty())
        out.Warnings.push_back(fmt::format("codex: {}: {}", out.Path, merged->Warning));
    }
  }
  if (Error e = WriteCodexManagedFileTracked(ctx, marketplace_root, out.Path, content, 0600))
    return Errorf("codex emitter: write marketplace.json: {}", e);
  // Counts the catalog only; a backup is mentioned in Warnings, not here.
  out.FilesWritten = 1;
  return out;
}

}  // namespace

// Maps a kit file to its place in the package, keeping its position within the skill folder. For a
// skill named lint with entry skills/lint/ and file skills/lint/ref/a.md, the part left after the
// entry is ref/a.md and the result is skills/lint/ref/a.md.
std::string SkillOutputRelPath(const std::string& name, const std::string& entry_path,
                               const std::string& file_path) {
  const std::string skill = SkillNameFromEntry(name, entry_path);
  // With no skill name there is no folder to move the file into, so its path is returned
  // unchanged.
  if (skill.empty()) return file_path;
  std::string entry = pathx::Clean(entry_path);
  std::string file = pathx::Clean(file_path);
  if (strutil::HasSuffix(entry, "/")) entry.pop_back();
  std::string rest = file;
  if (strutil::HasPrefix(file, entry)) {
    rest = file.substr(entry.size());
    if (strutil::HasPrefix(rest, "/")) rest = rest.substr(1);
  }
  // Nothing is left over when the file path equals the entry; the answer is then the skill's
  // folder itself.
  if (rest.empty() || rest == ".") return "skills/" + skill;
  return "skills/" + skill + "/" + rest;
}

Result<std::string> BuildCodexPluginManifest(const framework::EmitRequest& req,
                                             std::vector<std::string> skill_paths, bool has_hooks) {
  // The list was passed by value, so the caller's order is untouched. Sorting keeps the manifest
  // the same however the entries were ordered.
  std::sort(skill_paths.begin(), skill_paths.end());
  json::Array skills;
  for (const std::string& p : skill_paths) skills.emplace_back(p);
  json::Object m;
  m.Append("name", json::Value("zv-" + req.Kit->Name));
  m.Append("version", json::Value(req.Kit->Version));
  m.Append("description", json::Value(req.Kit->Description));
  m.Append("skills", json::Value(std::move(skills)));
  // The path is relative to the plugin root and names the file EmitNativePluginPackage looks for;
  // without that file the member is absent.
  if (has_hooks) m.Append("hooks", json::Value("./.codex/hooks.json"));
  json::Object iface;
  iface.Append("author", json::Value("Zolvane"));
  m.Append("interface", json::Value(std::move(iface)));
  return Indented(json::Value(std::move(m)), false);
}

Result<std::string> CodexMarketplaceSource(const std::string& marketplace_root,
                                           const std::string& plugin_root) {
  const std::string market = pathx::Clean(marketplace_root);
  const std::string plugin = pathx::Clean(plugin_root);
  auto rel = pathx::Rel(market, plugin);
  // The plugin root must lie strictly below the marketplace root, since the catalog refers to it
  // by a relative path. Testing for ".." and "../" separately lets a folder whose name merely
  // begins with two dots pass.
  if (!rel.ok() || *rel == "." || *rel == ".." || strutil::HasPrefix(*rel, "../") ||
      pathx::IsAbs(*rel))
    return Error::New(fmt::format("codex emitter: plugin root {} is not inside marketplace root {}",
                                  Quote(plugin), Quote(market)));
  // For /m and /m/plugins/zv-a this gives ./plugins/zv-a.
  return "./" + *rel;
}

// Compares spelling only and does not look at the disk. With backslashes turned, the leading ./
// dropped and the rest cleaned, .\plugins\a and plugins/a are the same source.
bool SameMarketplaceSource(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string t = strutil::ReplaceAll(strutil::TrimSpace(s), "\\", "/");
    if (strutil::HasPrefix(t, "./")) t = t.substr(2);
    return pathx::Clean(t);
  };
  return norm(a) == norm(b);
}

// Edits the decoded document, so other kits' entries and unknown members are carried over. An
// error means the text cannot be merged; WriteCodexMarketplace answers it with a backup and a new
// catalog.
Result<MergedMarketplace> MergeMarketplaceEntry(std::string_view catalog, const std::string& name,
                                                const std::string& source,
                                                const std::string& description) {
  json::DecodeOptions opts;
  // A repeated key is refused because a rewrite could not keep both of its values.
  opts.reject_duplicate_keys = true;
  auto doc = json::Decode(catalog, opts);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return Error::New("top level is not a JSON object");
  MergedMarketplace out;
  json::Object& root = doc->as_object();
  json::Value* plugins = root.Find("plugins");
  // A missing list counts as empty and is added further down, but one of the wrong type is an
  // error, as its content could not be kept.
  if (plugins && !plugins->is_array()) return Error::New("\"plugins\" is not an array");
  json::Array list = plugins ? plugins->as_array() : json::Array{};
  bool found = false;
  for (json::Value& e : list) {
    if (!e.is_object()) continue;
    const json::Value* n = e.Get("name");
    if (!n || !n->is_string() || n->as_string() != name) continue;
    // Taken before the update overwrites it. Moving from ./a to ./b gives a warning, while another
    // spelling of the same source gives none.
    std::string old = e.GetString("source");
    if (!SameMarketplaceSource(old, source))
      out.Warning = fmt::format("entry {} pointed at {}; it now points at this install's {}",
                                Quote(name), Quote(old), Quote(source));
    e = UpdateMarketplaceEntry(e, name, source, description);
    found = true;
    break;
  }
  if (!found) list.push_back(NewEntry(name, source, description));
  if (plugins) {
    *plugins = json::Value(std::move(list));
  } else {
    root.Append("plugins", json::Value(std::move(list)));
  }
  const json::Value* own = root.Find("name");
  if (!own) {
    // Rebuilt so that an added name stands first, as it does in a new catalog. A name that is
    // present but unusable is replaced by Set instead.
    json::Object reordered;
    reordered.Append("name", json::Value(kCatalogName));
    for (const auto& [k, v] : root) reordered.Append(k, v);
    root = std::move(reordered);
  } else if (!own->is_string() || own->as_string().empty()) {
    root.Set("name", json::Value(kCatalogName));
  }
  // root refers into *doc, so encoding the document takes in the edits made above.
  out.Bytes = Indented(*doc, true);
  return out;
}

std::string CodexPluginManifestPath(const std::string& plugin_root) {
  return pathx::Join({plugin_root, std::string(kPluginManifestRel)});
}

std::string CodexMarketplacePath(const std::string& marketplace_root) {
  return pathx::Join({marketplace_root, ".agents", "plugins", "marketplace.json"});
}

Result<PluginPackageResult> EmitNativePluginPackage(
    const ctx::Context& ctx, const std::string& plugin_root, const std::string& marketplace_root,
    SkillWritePolicy* policy, const framework::EmitRequest& req, const SkillWriteResult* native) {
  PluginPackageResult out;
  auto [entries, excluded] = ProjectCodexSkillEntries(ExportEntries(req, "skills"), req);
  ZV_ASSIGN_OR_RETURN(RootSkills skills,
                      WriteRootSkillEntries(ctx, plugin_root, entries, policy, req, native));
  // The hooks file is not made here: it must already stand in the package to be mentioned. Lstat
  // does not follow a symbolic link, so a link does not count as a regular file, and a failed look
  // counts as no hooks.
  auto hooks = fsutil::Lstat(pathx::Join({plugin_root, ".codex", "hooks.json"}));
  const bool has_hooks = hooks.ok() && hooks->IsRegular();
  auto manifest = BuildCodexPluginManifest(req, skills.ManifestPaths, has_hooks);
  if (!manifest.ok()) return Errorf("codex emitter: build plugin.json: {}", manifest.error());
  const std::string manifest_path = CodexPluginManifestPath(plugin_root);
  if (Error e = MakeCodexManagedParentTracked(ctx, plugin_root, manifest_path, 0750))
    return Errorf("codex emitter: mkdir .codex-plugin: {}", e);
  if (Error e = WriteCodexManagedFileTracked(ctx, plugin_root, manifest_path, *manifest, 0600))
    return Errorf("codex emitter: write plugin.json: {}", e);
  // The manifest adds one and the catalog step adds its own count below: three skill files written
  // make 3 + 1 + 1 = 5.
  out.FilesWritten = skills.FilesWritten + 1;
  out.WrittenPaths = skills.WrittenPaths;
  out.Written = std::move(skills.Written);
  out.WrittenPaths.push_back(manifest_path);
  // The catalog comes last, so this run points it at the package only after the skills and the
  // manifest are in place.
  auto market =
      WriteCodexMarketplace(ctx, marketplace_root, plugin_root, req.Kit->Name, req.Kit->Description);
  if (!market.ok()) return market.error();
  out.FilesWritten += market->FilesWritten;
  out.Warnings = market->Warnings;
  out.WrittenPaths.push_back(market->Path);
  return out;
}

}  // namespace zv::codex
