/*
 * Adds one skill of a kit to a native install that is already in place. AddSkillToKitInstall
 * drives the work: it picks the runtime row, asks NativeKitInstallActive whether there is an
 * install to extend, gets the skill's files from RenderKitSkillFiles, then takes the kit lifecycle
 * lock and passes the files to the row's AddNativeSkill. Rendering is a build-only RunInstall into
 * a temporary folder, which FindStagedSkillDir and ReadTree turn into a map held in memory. The
 * checks and the build come before the lock, so a refusal or a failed build ends without taking
 * it.
 */
#include "kits/kitengine/skill_add_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/paths.h"
#include "kits/kitengine/run.h"
#include "install/installtxn/lifecycle.h"
#include "install/skillstore/primitives.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::kitengine {

namespace fs = std::filesystem;

json::Value AddSkillResult::ToJSON() const {
  auto strings = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const std::string& s : v) a.emplace_back(s);
    return json::Value(std::move(a));
  };
  json::Object o;
  o.Append("kit", json::Value(Kit));
  o.Append("skill", json::Value(Skill));
  o.Append("runtime", json::Value(Runtime));
  o.Append("skill_dir", json::Value(SkillDir));
  o.Append("written", strings(Written));
  o.Append("unchanged", strings(Unchanged));
  o.Append("selection_mode", json::Value(SelectionMode));
  o.Append("selection_changed", json::Value(SelectionChanged));
  return json::Value(std::move(o));
}

// Folds the answers of the rows offering plugin delivery into one state: a flag turns true once a
// row reports it, and the first row that fails ends the scan with its error. With no such row both
// flags stay false, which AddSkillToKitInstall treats as not installed.
Result<NativeInstallState> NativeKitInstallActive(const std::string& kit) {
  if (strutil::TrimSpace(kit).empty())
    return Error::New("detect install modes: kit name is required");
  NativeInstallState state{false, false};
  for (const auto& row : framework::RowsOffering(&framework::Behaviour::plugin_delivery)) {
    ZV_ASSIGN_OR_RETURN(framework::InstallModes modes, row.Caps->DetectInstallModes("", "", kit));
    state.native_active = state.native_active || modes.GlobalNativeActive;
    state.plugin_enabled = state.plugin_enabled || modes.PluginEnabled;
  }
  return state;
}

namespace {

// The names in dir, sorted, or only its real folders (links never
// followed); a failure to list is a "readdir" path error.
Result<std::vector<std::string>> SortedNames(const std::string& dir, bool folders_only) {
  auto listed = folders_only ? fsutil::ListDirFolders(dir, {.by_name = true})
                             : fsutil::ListDirNames(dir, {.by_name = true});
  if (!listed.ok())
    return fsutil::NewPathError("readdir", dir, fsutil::Errno(fsutil::ErrnoOf(listed.error())));
  return listed;
}

// Depth-first search. The match is tested before descending, so skills/foo is returned ahead of a
// skills/foo/skills/foo inside it; a folder called foo whose parent is not skills is searched like
// the others.
Result<std::optional<std::string>> FindIn(const std::string& dir, const std::string& skill) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(dir, true));
  for (const std::string& name : names) {
    const std::string path = pathx::Join({dir, name});
    if (name == skill && pathx::Base(dir) == "skills")
      return std::optional<std::string>(path);
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> found, FindIn(path, skill));
    if (found) return found;
  }
  return std::optional<std::string>();
}

// Entries that are neither folders nor regular files, links among them, are passed over, and a
// file gone between the Lstat and the read is left out. An empty folder leaves no trace in the
// map.
Error ReadTree(const std::string& dir, const std::string& rel, RenderedSkill& out) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(dir, false));
  for (const std::string& name : names) {
    const std::string path = pathx::Join({dir, name});
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Lstat(path));
    if (info.IsDir()) {
      ZV_TRY_STATUS(ReadTree(path, child_rel, out));
    } else if (info.IsRegular()) {
      ZV_ASSIGN_OR_RETURN(std::optional<std::string> data, fsutil::ReadRegularIfPresent(path));
      if (data) out[child_rel] = std::move(*data);
    }
  }
  return {};
}

}  // namespace

Result<std::string> FindStagedSkillDir(const std::string& staging, const std::string& skill) {
  auto found = FindIn(staging, skill);
  if (!found.ok()) return Errorf("add skill: locate rendered skill: {}", found.error());
  if (!*found)
    return Error::New(
        fmt::format("add skill: kit build did not render skill {}", strutil::Quote(skill)));
  return **found;
}

Result<RenderedSkill> RenderKitSkillFiles(const ctx::Context& ctx, const std::string& kit,
                                          const std::string& skill, const std::string& runtime,
                                          const std::string& kits_dir,
                                          bool kits_dir_auto_resolved) {
  std::error_code ec;
  const std::string staging =
      (fs::temp_directory_path(ec) / ("zv-skill-add-" + skillstore::RandomHex(8))).string();
  // create_directory returns false without an error code when the folder already exists, so that
  // case is reported as EEXIST and a folder made by someone else is not used for staging.
  if (ec || !fs::create_directory(staging, ec) || ec)
    return Errorf("add skill: create staging dir: {}",
                  fsutil::NewPathError("mkdir", staging, fsutil::Errno(ec ? ec.value() : EEXIST)));
  // Declared once the folder exists, so every return below removes it, errors included, while the
  // return above leaves a folder it did not create alone.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{staging};

  InstallRequest p;
  p.kitName = kit;
  p.kitsDir = std::string(strutil::TrimSpace(kits_dir));
  // A blank kits folder counts as auto-resolved, whatever the caller passed.
  p.kitsDirAutoResolved = p.kitsDir.empty() ? true : kits_dir_auto_resolved;
  p.buildOnly = true;
  p.outDir = staging;
  p.targets = {runtime};
  p.skillSelection.Include = {skill};
  auto built = RunInstall(ctx, std::move(p));
  if (!built.ok()) return Errorf("add skill: render {}/{}: {}", kit, skill, built.error());
  ZV_ASSIGN_OR_RETURN(std::string dir, FindStagedSkillDir(staging, skill));
  RenderedSkill files;
  if (Error e = ReadTree(dir, "", files)) return Errorf("add skill: read rendered skill: {}", e);
  if (files.empty()) return Error::New(fmt::format("add skill: {}/{} rendered no files", kit, skill));
  return files;
}

const Error& ErrSkillAddNoNativeInstall() {
  static const Error e = Error::Sentinel("kit has no active native Claude Code install");
  return e;
}

const Error& ErrSkillAddPluginDelivery() {
  static const Error e = Error::Sentinel(
      "additive skill install into a Claude Code plugin delivery is not supported yet");
  return e;
}

Result<AddSkillResult> AddSkillToKitInstall(const ctx::Context& ctx, const std::string& kit,
                                            const std::string& skill, const std::string& kits_dir,
                                            bool kits_dir_auto_resolved,
                                            const std::function<void(const std::string&)>& warn,
                                            AddSkillResult* partial) {
  AddSkillResult res;
  res.Kit = kit;
  res.Skill = skill;
  // The skill joins the native install of the row that takes single skills,
  // rendered for that row, in its home and lifecycle folder.
  const auto rows = framework::RowsOffering(&framework::Behaviour::local_skills);
  if (!rows.empty()) res.Runtime = std::string(rows.front().Id);
  // Stored before the first check that can fail, so a caller holding partial can name the kit and
  // skill of a refusal; the full result replaces it at the end.
  if (partial != nullptr) *partial = res;
  if (rows.empty())
    return Error::New("skill add: no runtime takes single skills into a native install");
  const auto& local = rows.front();
  ZV_ASSIGN_OR_RETURN(NativeInstallState state, NativeKitInstallActive(kit));
  if (!state.native_active) {
    // The plugin flag is consulted only here: a kit that is both native and enabled as a plugin
    // goes on with the native install.
    if (state.plugin_enabled)
      return Errorf("{} (kit {})", ErrSkillAddPluginDelivery(), strutil::Quote(kit));
    return Errorf("{}: kit {}; install it first with `zv kit install {}`",
                  ErrSkillAddNoNativeInstall(), strutil::Quote(kit), kit);
  }
  ZV_ASSIGN_OR_RETURN(RenderedSkill files,
                      RenderKitSkillFiles(ctx, kit, skill, res.Runtime, kits_dir,
                                          kits_dir_auto_resolved));
  ZV_ASSIGN_OR_RETURN(std::string home, framework::ResolveZolvaneHome(""));
  std::error_code ec;
  ZV_ASSIGN_OR_RETURN(installtxn::ReleaseFunc release,
                      installtxn::AcquireKitLifecycleLockWith(
                          ctx, home, warn ? installtxn::WarnFunc(warn) : installtxn::WarnFunc(),
                          fs::current_path(ec).string(), false));
  // Gives the lock back on every return below. It holds a reference, so release has to be declared
  // first and outlive it.
  struct Release {
    installtxn::ReleaseFunc& fn;
    ~Release() {
      if (fn) fn();
    }
  } unlock{release};
  ZV_ASSIGN_OR_RETURN(std::string metadata,
                      ResolveAdapterInstallPath(kit, std::string(local.Id), true, ""));
  const auto runtime_home = framework::BehaviourOf(local.Id).runtime_home;
  if (runtime_home == nullptr)
    return Error::New(fmt::format("skill add: {} names no home", local.Id));
  ZV_ASSIGN_OR_RETURN(std::string runtime_dir, runtime_home());
  ZV_ASSIGN_OR_RETURN(framework::AddedNativeSkill added,
                      local.Caps->AddNativeSkill(kit, skill, metadata, runtime_dir, files));
  res.SkillDir = added.SkillDir;
  res.Written = added.Written;
  res.Unchanged = added.Unchanged;
  // An empty mode from the adapter is reported as "all", the default of AddSkillResult.
  res.SelectionMode = added.SelectionMode.empty() ? "all" : added.SelectionMode;
  res.SelectionChanged = added.SelectionChanged;
  if (partial != nullptr) *partial = res;
  return res;
}

}  // namespace zv::kitengine
