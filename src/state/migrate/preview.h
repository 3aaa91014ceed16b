// The transition preview: what a reconciled plan means for a user leaving
// the legacy product, before anything is applied. Which legacy folder the
// plan draws from, how many of its files are the legacy product's standard
// surface and how many the user's own, which files would keep the legacy
// product active beside this one (hooks, commands, the status line, hook and
// status-line settings), what is preserved or needs a decision, whether a
// snapshot is needed, and what to do next. Reads a few small files of the
// source; never fails and changes nothing.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "state/migrate/discover.h"
#include "state/migrate/plan.h"

namespace zv::migrate {

struct TransitionSource {
  std::string ID, Kind, Path;
  bool ManifestPresent = false;
};

struct TransitionSummary {
  int QMOwned = 0;
  int CustomOrUnknown = 0;
  int ActiveConflicts = 0;
  int Preserved = 0;
  int MigratedOrInstalled = 0;
  bool SnapshotRequired = false;
};

struct TransitionCategory {
  std::string Name, Action;
  int Count = 0;
  std::vector<std::string> Examples;  // at most 5, first seen first
};

struct TransitionSignal {
  std::string RelPath, Kind, Detail, Action;
};

struct TransitionPreview {
  int SchemaVersion = 1;
  bool ExistingQM = false;
  TransitionSource Source;
  std::string TargetDir;
  TransitionSummary Summary;
  std::vector<TransitionCategory> Categories;
  std::vector<TransitionSignal> ActiveConflicts;
  std::vector<std::string> RecommendedActions;
  std::vector<std::string> Recovery;
  std::vector<std::string> Warnings;
};

TransitionPreview BuildTransitionPreview(const Discovery& d, const Plan& plan);
// The comparison form of a relative path: cleaned, '/'-separated, "" for ".".
std::string NormalizeRelPath(const std::string& p);
// The signals one operation raises.
std::vector<TransitionSignal> ActiveConflictSignals(const Operation& op);

// The snake-case JSON form ("transition_preview").
json::Value TransitionPreviewJSON(const TransitionPreview& p);

}  // namespace zv::migrate
