// A refusal of a kit refresh that only the runtime that raised it can
// explain: its legacy skills stand in the way, or a folder of its home is a
// link the refresh will not write through. The runtime hands back the kind
// and, for a link, the user-facing texts with the update command's own
// rerun command, so the update command names no runtime.
#pragma once

#include <string>

namespace zv::framework {

struct RefreshRefusalQuery {
  bool global = false;  // the refresh was of the user-level install
  std::string kit;
};

struct RefreshRefusal {
  enum class Kind {
    None,
    // Legacy skills must be migrated before the refresh.
    NeedsLegacyMigration,
    // Legacy skills conflict and cannot be archived automatically;
    // UnownedRoot: a replacement skill root holds what zv does not own.
    LegacyConflict,
    LegacyConflictUnownedRoot,
    // A typed refusal explained below.
    Guided,
  };
  Kind kind = Kind::None;
  // Guided: the error text with the rerun command of the update, the
  // sentence of what happened and the step to take.
  std::string error;
  std::string why;
  std::string next;
  // Which scope decides whether a project refresh's step is prefixed with
  // its project folder; no prefix at all when project_prefix is false.
  bool project_prefix = true;
  bool prefix_global = false;
};

}  // namespace zv::framework
