// Status line continuity: a legacy transition that installs a replacement
// kit into Claude Code changes settings.json (whose statusLine may run the
// legacy status line script) and the scripts beside it. Before its first
// change the transition captures, for every affected settings file, the
// legacy statusLine value and the pre-images of the legacy and replacement
// scripts; when it ends any other way than finalized, the value and the
// scripts are put back while the rest of the settings file keeps what the
// transition wrote. A finalized transition commits the journals instead.
// The file journals come from the slot table (the adapters' own).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/migrate/legacy.h"
#include "state/migrate/legacyplan.h"

namespace zv::migrate {

// Whether a statusLine value runs the legacy status line script.
bool IsLegacyQuillmereStatusline(const json::Value* v);
// Puts the legacy status line of preimage (a settings file's bytes before
// the transition) back into the settings file at path, keeping its other
// members; nothing is written when preimage had none or it is there already.
Error PutLegacyStatuslineBack(const std::string& path, std::string_view preimage);

struct LegacyStatuslineUnit {
  std::unique_ptr<LegacyFileJournal> Files;     // the two scripts
  std::unique_ptr<LegacyFileJournal> Settings;  // the settings file
  std::string SettingsPath;
  json::Value Statusline;
  uint32_t SettingsMode = 0;
};

class LegacyStatuslineContinuity {
 public:
  std::vector<LegacyStatuslineUnit> Units;
  // Puts every unit back, last first; all failures joined. Does nothing
  // once committed.
  Error Restore();
  // Drops every journal: nothing is put back.
  void Commit();

 private:
  bool committed_ = false;
};

// None when no affected settings file runs the legacy status line.
Result<std::unique_ptr<LegacyStatuslineContinuity>> CaptureLegacyStatuslineContinuity(
    const LegacyPlan& plan);

}  // namespace zv::migrate
