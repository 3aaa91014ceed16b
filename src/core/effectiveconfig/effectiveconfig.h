// What a kit will actually install and where each item comes from, without
// installing anything: the kit loader's explanation narrowed to one adapter
// target, sorted and counted.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/kitloader/explain.h"

namespace zv::effectiveconfig {

struct Summary {
  int Total = 0;
  int Changed = 0;
  int Overrides = 0;  // operator "override" or "user_override"
};

struct Report {
  int SchemaVersion = 1;
  std::string KitID;
  std::string KitName;
  std::string Version;
  std::string Description;
  std::string ProjectDir;     // absolute; empty for a global report
  std::string AdapterTarget;  // as requested
  effectiveconfig::Summary Summary;
  std::vector<kitloader::ExplainRecord> Records;
  std::map<std::string, int> ByOperator;
  std::map<std::string, int> ByItemType;
  std::vector<std::string> Warnings;
  std::map<std::string, std::string> Metadata;

  json::Value ToJSON() const;
};

// Explains kit_id ("core" when empty) from the kits folder. A project
// directory makes its .zolvane/overrides the user overrides; otherwise the
// user's own overrides apply. Failures start with "effective config: ".
Result<Report> Build(const ctx::Context& ctx, const std::string& kits_dir,
                     const std::string& kit_id, const std::string& project_dir,
                     const std::string& adapter_target);

// Whether a record's target serves the requested one: no request, an empty
// or "all" target, or one of its comma-separated parts (trimmed) exactly.
// Formerly `matchesAdapter`.
bool MatchesAdapter(std::string_view record_target, std::string_view requested);

}  // namespace zv::effectiveconfig
