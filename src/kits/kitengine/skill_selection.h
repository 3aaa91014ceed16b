// Narrowing a kit to the skills the user wants before it is installed: name
// lists from the command line, the picker's answer (skill_picker.h), or the
// selection an earlier install recorded in its install manifest. Holds no
// state and writes no file; the install records the outcome in every
// manifest it writes, so the choice survives reinstalls and refreshes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/manifest.h"
#include "base/errors/result.h"
#include "kits/kitengine/run.h"
#include "core/kitloader/kitloader.h"

namespace zv::kitengine {

// Splits at every "," and normalises.
std::vector<std::string> ParseSkillNameList(std::string_view text);
// Trimmed, empty names dropped, repeats dropped (the first stays); order kept.
std::vector<std::string> NormalizeSkillNameList(const std::vector<std::string>& names);

// Include or Exclude non-empty after normalisation.
bool HasFilterList(const SkillSelection& s);
// A filter list, or the picker.
bool HasExplicitFilter(const SkillSelection& s);

// The preview's one line about the selection; empty when there is none.
std::string SkillSelectionPreviewSummary(const SkillSelection& s);

struct SkillExportEntry {
  std::string name;
  kitloader::Value item;  // the export item as loaded
};
// The kit's skills export; a null value when it has none.
const kitloader::Value& KitSkillsExport(const kitloader::Kit& kit);
// The usable items of the kit's skills export; is_list false (and no
// entries) when the export is not a list.
std::vector<SkillExportEntry> SkillExportEntries(const kitloader::Value& skills, bool* is_list);
// skills/NAME/SKILL.md and skills/NAME give NAME, NAME.md gives NAME; an
// absolute path gives "".
std::string SkillNameFromExportPath(std::string_view path);
// The entry names in export order; empty when the export is not a list.
std::vector<std::string> SkillNamesFromKit(const kitloader::Kit& kit);

// Every runtime puts a skill export into the folder its name gives, so two
// exports whose names are one folder (the same name, or names equal once
// case and Unicode normalisation are ignored, or once "zv:" is made
// portable) would write into each other and one skill's files would be
// lost. The first such pair, in export order, is refused:
//   "skill exports %q and %q both project to skill folder %q; give each
//    its own name" (the same name)
//   "skill exports %q and %q project to skill folders %q and %q, which
//    are one folder where case, Unicode normalisation or a portable name
//    is applied; give each its own name" (names that differ)
Error RefuseSharedSkillFolders(const kitloader::Kit& kit);

// A copy of the kit whose skills export is the items given; every other
// member and export as in kit.
std::shared_ptr<const kitloader::Kit> KitWithSkillItems(const kitloader::Kit& kit,
                                                        kitloader::Value::List items);

struct AppliedSkillSelection {
  std::shared_ptr<const kitloader::Kit> kit;  // the kit to install
  std::string mode;                           // "all", "include" or "exclude"
  std::vector<std::string> selected;          // in export order
  int64_t available = 0;
};
// The kit narrowed to the selection: the loaded kit itself without a filter
// list, else a copy whose skills export holds the kept items only.
Result<AppliedSkillSelection> ApplySkillSelection(std::shared_ptr<const kitloader::Kit> kit,
                                                  const SkillSelection& s);

struct PriorSkillSelection {
  SkillSelection options;
  std::vector<std::string> notices;
  bool found = false;
};
// The selection the first of dirs (the targets' effective folders, in route
// order) recorded with an "include" or "exclude" mode and some names, as an
// include list of those names with retired skills migrated. Unreadable and
// foreign manifests are passed over.
PriorSkillSelection PriorSkillSelectionOptions(const std::vector<std::string>& dirs);

struct RetiredSkillMigration {
  std::vector<std::string> names;
  std::vector<std::string> retired;  // found, ascending
};
RetiredSkillMigration MigrateRetiredSkills(const std::vector<std::string>& names);
std::vector<std::string> RetiredSkillMigrationNotices(const std::vector<std::string>& retired);

// The install manifest's record: names copied and sorted.
framework::SkillSelectionManifest ManifestSkillSelection(const std::string& mode,
                                                         const std::vector<std::string>& selected,
                                                         int64_t total);

}  // namespace zv::kitengine
