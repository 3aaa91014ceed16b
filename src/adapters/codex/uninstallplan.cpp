// The uninstall plan of a Codex lifecycle folder (<home>/adapters/codex/<kit>
// for the user's Codex home, <project>/.zolvane/adapters/codex/<kit> for a
// project's .codex and .agents). Besides the kit's own files it takes the
// kit's share out of the files Codex shares with the user and other kits:
// config.toml (the kit's agents and, with the last kit, the agent runtime
// registration), hooks.json, AGENTS.md and a project's plugin catalog.
// Nothing is written here: each change is a hash-guarded or exact-swap
// operation the executor proves again.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "adapters/codex/emitscope.h"
#include "adapters/codex/hookwriter.h"
#include "adapters/codex/outputs.h"
#include "adapters/codex/ownership.h"
#include "adapters/codex/strips.h"
#include "adapters/codex/uninstallplan.h"
#include "adapters/framework/exactswap.h"
#include "adapters/framework/uninstallevidence.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/exact.h"

namespace zv::codex {

namespace {

void AddConfigPath(framework::UninstallPlan& plan, const std::string& path) {
  if (std::find(plan.configPaths.begin(), plan.configPaths.end(), path) == plan.configPaths.end())
    plan.configPaths.push_back(path);
}

bool Inside(const std::string& root, const std::string& path) {
  return fsutil::IsUnderBase(pathx::Clean(root), pathx::Clean(path));
}

// A removal or rewrite that the executor applies only while the file still
// hashes as read now, reached below root through real folders only.
framework::ConfigStripOp GuardedOp(const std::string& path, const std::string& root, const std::string& read,
                        std::string next, bool preserve_mode) {
  framework::ConfigStripOp op;
  op.path = path;
  op.next = std::move(next);
  op.expectedHash = installtxn::Sha256Hex(read);
  op.validationRoot = pathx::Clean(root);
  op.rejectLinks = true;
  op.preserveMode = preserve_mode;
  return op;
}

// The other kits' Codex installs beside root's: real folders only, a link
// never followed; an unreadable parent has none, and a listing that fails
// part way keeps what it read.
std::vector<std::string> SiblingInstallRoots(const std::string& root) {
  const std::string parent = pathx::Dir(pathx::Clean(root));
  const std::string own = pathx::Base(pathx::Clean(root));
  std::vector<std::string> out;
  auto names = fsutil::ListDirFolders(parent, {.keep_partial = true});
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    const std::string dir = pathx::Join({parent, name});
    if (name != own && framework::IsZolvaneInstallRoot(name, dir)) out.push_back(dir);
  }
  return out;
}

// Whether another kit keeps a Codex install beside this one: then the
// registrations every kit of that Codex home shares stay.
bool OtherCodexKitInstalled(const std::string& root) { return !SiblingInstallRoots(root).empty(); }

// Whether a sibling Codex kit still registers hooks, so the switch that lets
// Codex run them must stay: a sibling whose record cannot be read counts as
// one that does.
bool OtherCodexKitNeedsHooks(const std::string& root) {
  for (const std::string& dir : SiblingInstallRoots(root)) {
    const std::string index = pathx::Join({dir, std::string(kOwnershipIndexFile)});
    std::error_code sec;
    if (!std::filesystem::exists(index, sec)) continue;
    auto loaded = LoadCodexOwnershipIndex(index);
    if (!loaded.ok() || !loaded->HookIDs.empty()) return true;
  }
  return false;
}

bool HooksOriginSaysCreated(const std::string& root) {
  auto data = fsutil::ReadFile(HooksOriginPath(root));
  if (!data.ok()) return false;
  auto doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object()) return false;
  const json::Value* v = doc->Get("version");
  const json::Value* o = doc->Get("origin");
  int64_t version = 0;
  return v != nullptr && v->GetInt64(&version) && version == 1 && o != nullptr &&
         o->is_string() && o->as_string() == "zolvane-created";
}

// hooks.json without this install's unchanged registrations, and the
// origin record once no sibling kit keeps an entry there.
Error PlanHooks(framework::UninstallPlan& plan, const std::string& root, const std::string& hooks) {
  if (hooks.empty()) return {};
  const std::string base = pathx::Dir(pathx::Dir(hooks));
  if (Error e = fsutil::ValidateNoLinkPath(base, hooks, false)) {
    if (fsutil::IsNotExist(e)) return {};
    return Errorf("kit uninstall: unsafe codex hooks path {}: {}", strutil::Quote(hooks), e);
  }
  auto look = fsutil::Lstat(hooks);
  if (!look.ok()) return fsutil::IsNotExist(look.error()) ? Error() : look.error();
  if (look->IsSymlink() || !look->IsRegular())
    return Error::New(
        fmt::format("kit uninstall: codex hooks path {} is not a regular file", strutil::Quote(hooks)));
  auto strip = PlanCodexHookStrip(hooks, root, HooksOriginSaysCreated(root));
  if (!strip.ok()) return Errorf("kit uninstall: plan codex hooks strip: {}", strip.error());
  plan.warnings.insert(plan.warnings.end(), strip->Warnings.begin(), strip->Warnings.end());
  if (strip->Exists && strip->Changed) {
    auto read = fsutil::ReadFile(hooks);
    if (!read.ok()) return Errorf("kit uninstall: read codex hooks for uninstall: {}", read.error());
    plan.configOps.push_back(
        GuardedOp(hooks, base, *read, strip->Remove ? std::string() : strip->Content, false));
    AddConfigPath(plan, hooks);
  }
  if (strip->Exists && strip->ReleaseOrigin) {
    const std::string origin = HooksOriginPath(root);
    auto read = fsutil::ReadRegularIfPresent(origin);
    if (!read.ok())
      return Errorf("kit uninstall: read codex hooks origin sidecar {}: {}", strutil::Quote(origin),
                    read.error());
    if (read->has_value()) {
      plan.configOps.push_back(GuardedOp(origin, pathx::Dir(origin), **read, "", false));
      AddConfigPath(plan, origin);
    }
  }
  return {};
}

// The ownership index goes as a guarded removal, not with the folder's
// files: it is the record the hooks strip above was proven against.
Error PlanOwnershipIndex(framework::UninstallPlan& plan, const std::string& root) {
  const std::string index = pathx::Join({root, std::string(kOwnershipIndexFile)});
  auto read = fsutil::ReadRegularIfPresent(index);
  if (!read.ok())
    return Errorf("kit uninstall: read codex ownership index {}: {}", strutil::Quote(index),
                  read.error());
  if (!read->has_value()) return {};
  for (auto* list : {&plan.removable, &plan.preserved})
    list->erase(std::remove(list->begin(), list->end(), index), list->end());
  plan.configOps.push_back(GuardedOp(index, root, **read, "", false));
  AddConfigPath(plan, index);
  return {};
}

// The rules block's hash as the install recorded it, "" for a record that
// predates it (its block then goes by its markers alone).
std::string RecordedRulesHash(const std::string& root) {
  auto index = LoadCodexOwnershipIndex(
      pathx::Join({root, std::string(kOwnershipIndexFile)}));
  return index.ok() ? index->RulesHash : std::string();
}

// Whether the kit's rules block in text is not the one the install wrote:
// a line the user added inside it keeps the whole block.
bool RulesBlockEdited(std::string_view text, const std::string& kit, const std::string& recorded) {
  if (recorded.empty()) return false;
  const std::string block = RulesBlockText(text, kit);
  return !block.empty() && installtxn::Sha256Hex(block) != recorded;
}

std::string RulesBlockKeptWarning(const std::string& kit, const std::string& path) {
  return fmt::format(
      "kit uninstall: the codex rules block of {} in {} was changed after install; it was left in "
      "place, remove it by hand once its text is no longer needed",
      strutil::Quote(kit), path);
}

// Whether a project's shared file may be rewritten: a real regular file
// reached without a link below the project. Anything else stays, with a
// warning.
Result<bool> SharedFileTarget(framework::UninstallPlan& plan, const std::string& project, const std::string& path,
                              const char* label) {
  if (Error e = fsutil::ValidateNoLinkPath(project, pathx::Dir(path), false)) {
    if (!fsutil::IsNotExist(e)) {
      plan.warnings.push_back(fmt::format(
          "codex {} {} sits under a path Zolvane will not follow ({}); this kit's content in it "
          "was left in place and may need manual removal",
          label, path, e.Message()));
      return false;
    }
  }
  auto look = fsutil::Lstat(path);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return false;
    return Errorf("kit uninstall: inspect codex {} {}: {}", label, strutil::Quote(path), look.error());
  }
  if (look->IsSymlink() || !look->IsRegular()) {
    plan.warnings.push_back(fmt::format(
        "codex {} {} is not a regular file; this kit's content in it was left in place", label, path));
    return false;
  }
  return true;
}

Error PlanProjectSharedFiles(framework::UninstallPlan& plan, const std::string& project, const std::string& root,
                             const std::string& kit) {
  const std::string catalog = ProjectMarketplacePath(project);
  auto target = SharedFileTarget(plan, project, catalog, "marketplace catalog");
  if (!target.ok()) return target.error();
  if (*target) {
    auto read = fsutil::ReadFile(catalog);
    if (!read.ok())
      return Errorf("kit uninstall: read codex marketplace catalog for uninstall: {}", read.error());
    auto strip = PlanMarketplaceEntryStrip(*read, project, root, kit);
    if (!strip.ok()) return Errorf("kit uninstall: plan codex marketplace strip: {}", strip.error());
    plan.warnings.insert(plan.warnings.end(), strip->Warnings.begin(), strip->Warnings.end());
    if (strip->Removed) {
      plan.configOps.push_back(GuardedOp(catalog, project, *read,
                                         strip->RemoveFile ? std::string() : strip->Content, true));
      AddConfigPath(plan, catalog);
    }
  }
  const std::string rules = pathx::Join({ProjectCodexRoot(project), "AGENTS.md"});
  target = SharedFileTarget(plan, project, rules, "rules file");
  if (!target.ok()) return target.error();
  if (!*target) return {};
  auto read = fsutil::ReadFile(rules);
  if (!read.ok()) return Errorf("kit uninstall: read codex AGENTS.md for uninstall: {}", read.error());
  if (RulesBlockEdited(*read, kit, RecordedRulesHash(root))) {
    plan.warnings.push_back(RulesBlockKeptWarning(kit, rules));
    return {};
  }
  RulesStrip strip = StripRulesBlock(*read, kit);
  if (!strip.Warning.empty()) plan.warnings.push_back(fmt::format("{} ({})", strip.Warning, rules));
  if (!strip.Changed) return {};
  const bool blank = strutil::TrimSpace(strip.Content).empty();
  plan.configOps.push_back(GuardedOp(rules, project, *read, blank ? std::string() : strip.Content, true));
  AddConfigPath(plan, rules);
  return {};
}

// The global AGENTS.md loses the kit's rules block by an exact swap; a
// file left with nothing else stays, empty.
void PlanGlobalRules(framework::UninstallPlan& plan, const std::string& codex_home, const std::string& kit,
                     const std::string& recorded) {
  const std::string rules = pathx::Join({codex_home, "AGENTS.md"});
  auto canonical = CanonicalConfigPath(rules);
  if (!canonical.ok()) {
    plan.warnings.push_back(
        fmt::format("left codex AGENTS.md {} unchanged: {}", rules, canonical.error().Message()));
    return;
  }
  auto warning = std::make_shared<std::string>();
  auto edited = std::make_shared<bool>(false);
  framework::ConfigStripTransform transform = [kit, recorded, warning,
                                    edited](std::string_view current) -> Result<framework::StripOutput> {
    // Run again at the swap: an edit made since planning keeps the block too.
    *edited = RulesBlockEdited(current, kit, recorded);
    if (*edited) return framework::StripOutput{std::string(current), false};
    RulesStrip strip = StripRulesBlock(current, kit);
    *warning = strip.Warning;
    if (!strip.Changed) return framework::StripOutput{std::string(current), false};
    if (strutil::TrimSpace(strip.Content).empty()) return framework::StripOutput{"", true};
    return framework::StripOutput{strip.Content, true};
  };
  auto changes = framework::ConfigStripTransformWouldChange(*canonical, transform);
  if (!changes.ok()) {
    plan.warnings.push_back(
        fmt::format("left codex AGENTS.md {} unchanged: {}", *canonical, changes.error().Message()));
    return;
  }
  if (*edited) plan.warnings.push_back(RulesBlockKeptWarning(kit, *canonical));
  if (!warning->empty()) plan.warnings.push_back(fmt::format("{} ({})", *warning, *canonical));
  if (!*changes) return;
  framework::ConfigStripOp op;
  op.path = *canonical;
  op.transform = std::move(transform);
  plan.configOps.push_back(std::move(op));
  AddConfigPath(plan, rules);
}

// `zv kit refresh <kit> --target codex [--global] --yes` for each kit.
std::string CodexSiblingRefreshCommands(const std::vector<std::string>& kits, bool project) {
  std::vector<std::string> out;
  for (const std::string& k : kits)
    out.push_back(fmt::format("`zv kit refresh {} --target codex{} --yes`", k,
                              project ? "" : " --global"));
  std::string text = strutil::Join(out, ", ");
  if (project) text += " from the project";
  return text;
}

Error PlanConfig(framework::UninstallPlan& plan, const std::string& config, const std::string& kit, bool with_runtime,
                 bool with_features) {
  auto cfg = PlanManagedCodexConfigStrip(config, kit, with_runtime, with_features);
  if (!cfg.ok()) return cfg.error();
  if (!cfg->warning.empty()) plan.warnings.push_back(cfg->warning);
  if (!cfg->scheduled) return {};
  plan.configOps.push_back(cfg->op);
  AddConfigPath(plan, config);
  return {};
}

}  // namespace

Error PlanUninstall(const ctx::Context&, framework::UninstallPlan& plan,
                    const framework::UninstallIntent& intent, const std::string& root,
                    const framework::UninstallScope&) {
  const std::string dir = pathx::Clean(root);
  const std::string& kit = plan.kitName;
  const bool project_install = intent.projectNative;
  const std::string project = project_install ? framework::ProjectRootForNativeLifecycle(dir) : std::string();
  if (project_install && project.empty())
    return Error::New(fmt::format("kit uninstall: {} is not a project Codex lifecycle folder", dir));
  std::string codex_home;
  if (project_install) {
    codex_home = ProjectCodexRoot(project);
  } else {
    const std::string config = DefaultCodexConfigPath();
    if (config.empty()) return Error::New("kit uninstall: no Codex home: the user's home folder is unknown");
    codex_home = pathx::Dir(config);
  }
  auto skills = ResolveNativeSkillsRoot(!project_install, project, false);
  if (!skills.ok()) return Errorf("kit uninstall: resolve Codex skills root: {}", skills.error());
  // The folders a Codex install writes its native files into.
  const std::vector<std::string> areas =
      project_install
          ? std::vector<std::string>{codex_home, pathx::Join({project, ".agents"})}
          : std::vector<std::string>{codex_home, pathx::Clean(*skills)};
  const std::vector<std::string> shared = {pathx::Join({codex_home, "config.toml"}),
                                           pathx::Join({codex_home, "hooks.json"}),
                                           pathx::Join({codex_home, "AGENTS.md"})};

  framework::SiblingOwnership siblings;
  framework::SiblingOwnership partial;
  auto scan = framework::ScanSiblingNativeOwnership(pathx::Dir(dir), pathx::Base(dir), !project_install, &partial);
  const bool siblings_known = scan.ok();
  if (siblings_known) {
    siblings = std::move(scan).value();
  } else if (!project_install) {
    return scan.error();
  } else {
    siblings = std::move(partial);
  }
  int64_t outside = 0;
  framework::NativeIndexRules rules;
  rules.strict = !project_install;
  std::map<std::string, std::string> anchor_of;
  // The shared files lose only the kit's entries, below.
  rules.skip = [&](const std::string& path) {
    return std::find(shared.begin(), shared.end(), path) != shared.end();
  };
  rules.validate = [&](const std::string& path) -> Error {
    for (const std::string& area : areas) {
      if (!Inside(area, path) || pathx::Clean(area) == path) continue;
      if (Error e = fsutil::ValidateNoLinkPath(area, path, false))
        return Errorf("kit uninstall: unsafe Codex native path {}: {}", strutil::Quote(path), e);
      anchor_of[path] = pathx::Clean(area);
      return {};
    }
    return {};
  };
  rules.sibling_owned = [&](const std::string& path, const std::string&) {
    // Outside the Codex folders nothing is this install's to remove.
    if (anchor_of.count(path) == 0) {
      ++outside;
      return true;
    }
    return !siblings_known || siblings.owned.count(path) != 0;
  };
  rules.stale_owners = [&](const std::string& path) {
    auto it = siblings.stale.find(path);
    return it == siblings.stale.end() ? std::vector<std::string>{} : it->second;
  };
  auto recorded = framework::ClassifyRecordedNativePaths(plan, dir, rules);
  if (!recorded.ok()) return recorded.error();
  for (const auto& [path, hash] : *recorded) plan.proofs[path] = framework::RemovalProof{anchor_of[path], hash};
  // A sibling kit that left its own copy of a script to this kit's loses
  // the script with this kit: it is told how to get its copy back.
  auto deferred = SiblingDeferredScripts(dir);
  if (!deferred.ok()) return Errorf("kit uninstall: {}", deferred.error());
  for (const auto& [path, hash] : *recorded) {
    auto kits = deferred->find(path);
    if (kits == deferred->end() || kits->second.empty()) continue;
    plan.warnings.push_back(fmt::format(
        "kit uninstall: removing Codex script {}, which {} also ships but left to this kit's "
        "copy; refresh it ({}) to restore its own copy",
        strutil::Quote(path), strutil::Join(kits->second, ", "),
        CodexSiblingRefreshCommands(kits->second, project_install)));
  }
  if (outside > 0)
    plan.warnings.push_back(fmt::format(
        "kit uninstall: kept {} recorded path(s) outside {}; the ownership records of {} name "
        "files outside the folders a Codex install writes, and those are never removed",
        outside, strutil::Join(areas, " and "), dir));

  // The shared files, in the order Codex reads them.
  const bool last_kit = !OtherCodexKitInstalled(dir);
  // The agent runtime lives in the user's Codex home only.
  const bool with_runtime = last_kit && !project_install;
  if (Error e = PlanConfig(plan, pathx::Join({codex_home, "config.toml"}), kit, with_runtime,
                           !OtherCodexKitNeedsHooks(dir)))
    return e;
  if (!project_install) PlanGlobalRules(plan, codex_home, kit, RecordedRulesHash(dir));
  if (Error e = PlanHooks(plan, dir, pathx::Join({codex_home, "hooks.json"}))) return e;
  if (Error e = PlanOwnershipIndex(plan, dir)) return e;
  if (project_install) {
    if (Error e = PlanProjectSharedFiles(plan, project, dir, kit)) return e;
  }

  for (const char* sub : {"agents", "hooks", "scripts"})
    plan.nativeCleanupRoots.push_back(pathx::Join({codex_home, sub}));
  plan.nativeCleanupRoots.push_back(pathx::Clean(*skills));
  return {};
}

}  // namespace zv::codex
