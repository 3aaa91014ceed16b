// The Codex project runtime after an install, and the move off the nested
// layout older releases used.
//
// Older releases installed a kit into a project's Codex runtime below the
// kit's own folder, <project>/<kit>: its .codex, its codex-ownership.json
// and its .zolvane records. Now the runtime is <project>/.codex and the
// kit's records live in its lifecycle folder. A project install into Codex
// that finds the old layout snapshots it, carries its native skill records
// into the lifecycle folder (so the emitter keeps treating those skills as
// its own) and, once the install committed, removes only the old files whose
// bytes still match what was installed; edited and unknown files stay and
// are named.
//
// A project install into Codex ends with the project runtime report
// (its project_runtime_report hook: runtime folder, hooks document, trust as Codex records it)
// and moves a project off the nested layout of older releases
// (<project>/<kit>): snapshot first, native skill records adopted into the
// lifecycle folder inside the transaction, and after the commit only the files
// whose bytes match the old manifest are removed, through anchored roots that
// follow no link. A fresh reset stops on that layout with
// ErrFreshLegacyLayoutFirst; kit init then migrates with a forced install and
// resets again. A Cursor-only install reports only the hooks its ownership
// index proves live (cursorhooks.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/framework/installreport.h"
#include "adapters/framework/legacypreflight.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/installtxn/routes.h"

namespace zv::codex {

using framework::CodexLegacyMigrationReport;
using framework::CodexRuntimeReport;

// One path element that names nothing but itself: not empty, no blanks
// around it, no separator, not "." or "..".
bool IsSafeKitPathSegment(const std::string& name);

// <project>/<kit> when it is a real folder (no link) holding a regular
// codex-ownership.json and, if anything, a real .codex folder. Only a
// failed look at the candidate itself is an error.
Result<std::optional<std::string>> DetectLegacyCodexProjectLayout(const std::string& project,
                                                                  const std::string& kit);

// The label a native skill record is named by: what follows
// .agents/skills, else the last element.
std::string LegacySkillRecordLabel(const std::string& path);

// A recorded native skill path in the current project's skills root: as it
// is when it lies there already, else moved from an old project folder that
// resolves to this one. None when it belongs to neither.
std::optional<std::string> RebaseLegacyCodexSkillRecord(const std::string& project,
                                                        const std::string& skills_root,
                                                        const std::string& record);

using framework::NativeIndexWrite;

// Writes <lifecycle>/.zolvane/native-skill-hashes.json and then
// native-skill-paths.json (two-space JSON and a newline, mode 0600).
Error WriteNativeIndexPair(const std::string& lifecycle, const std::vector<std::string>& paths,
                           const std::map<std::string, std::string>& hashes,
                           const NativeIndexWrite& write = {});

struct LegacyCodexProjectLayout {
  std::string dir;
  std::string kit;
  // The legacy install manifest, as relative path to SHA-256; none when
  // the folder holds none (or one of another kit: manifestKit says which).
  std::optional<std::map<std::string, std::string>> manifest;
  std::string manifestKit;
  std::string snapshotID;
  bool restoreInScope = false;
  std::string dataDir;
  std::vector<std::string> nativePaths;
  std::map<std::string, std::string> nativeHashes;
  bool nativeIndexCarried = false;
  std::vector<std::string> warnings;

  // Reads the legacy native skill records and keeps those that can move to
  // the project's skills root.
  void CollectNativeRecords(const std::string& project, const std::string& skills_root);
  // Adds the carried records to the lifecycle folder's index pair.
  Error AdoptNativeIndex(const std::string& lifecycle, const NativeIndexWrite& write = {}) const;
  // Removes the legacy files that provably are the install's and
  // unchanged; never fails. Returns the warnings and the report. Formerly
  // `retire`.
  std::pair<std::vector<std::string>, CodexLegacyMigrationReport> RetireLegacyFiles() const;
};

using framework::LegacyLayoutServices;
LegacyLayoutServices DefaultLegacyLayoutServices();

// The nested layout's folder for a project install into Codex; none for
// other installs, when there is none, or when it is the lifecycle folder.
Result<std::optional<std::string>> FindLegacyCodexProjectLayout(
    const std::vector<installtxn::InstallTargetRoute>& routes, const std::string& kit);

// The nested layout of a project install into Codex, snapshotted and with
// its records collected; none for other installs or when there is none.
Result<std::optional<LegacyCodexProjectLayout>> PrepareLegacyCodexProjectLayout(
    const ctx::Context& ctx, const std::vector<installtxn::InstallTargetRoute>& routes,
    const std::string& kit, const LegacyLayoutServices& svc = DefaultLegacyLayoutServices());

// Asked before each removal of the retirement with the file's relative
// path; from its first yes on nothing more is removed. The default says no.
using LegacyRetireStopHook = std::function<bool(const std::string& rel)>;
LegacyRetireStopHook SetLegacyRetireStopHook(LegacyRetireStopHook hook);

// Where the project runtime is and whether Codex will load it; none
// without a project install into Codex. trust_lookup defaults to Codex's
// own record.
std::optional<CodexRuntimeReport> BuildCodexProjectRuntimeReport(
    const std::vector<installtxn::InstallTargetRoute>& routes,
    const std::function<Result<std::string>(const std::string& project)>& trust_lookup = {});

// The rows' hooks over the above: the move off the nested layout prepared
// for the run, and the project runtime report with Codex's own trust record.
Result<std::shared_ptr<const framework::NestedLayoutMove>> PrepareNestedLayoutMove(
    const ctx::Context& ctx, const std::vector<installtxn::InstallTargetRoute>& routes,
    const std::string& kit);
std::optional<framework::CodexRuntimeReport> ProjectRuntimeReport(
    const std::vector<installtxn::InstallTargetRoute>& routes);

}  // namespace zv::codex
