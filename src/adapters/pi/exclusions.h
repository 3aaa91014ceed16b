// Pi loads skills both from its profile's own skills folder and from the
// shared agents skills root that the Codex adapter fills, and reports a
// "zv-" skill present in both as a conflict. The reconcile keeps, in the
// active profile's settings.json, one "!<agents-root folder>" exclusion in
// the "skills" list for every such duplicate, so Pi keeps only its own copy,
// and removes the exclusions it added once they no longer apply. Which
// entries it added is recorded in a state file of its own; an entry the user
// wrote is never touched. The kit install and uninstall commands call it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/pi/managed.h"
#include "base/errors/result.h"

namespace zv::pi {

struct ExclusionReconcile {
  std::string settingsPath;
  int added = 0;
  int removed = 0;
  int managed = 0;
  // A settings file left alone (a link, not a JSON object, a "skills" that
  // is not a list of strings); the counts are then zero.
  std::vector<std::string> warnings;
};

// agents_root: the Codex global native skills root; state_path: the state
// file in the product home ("" keeps no state). before and after are told
// about the settings write only.
Result<ExclusionReconcile> ReconcileAgentsSkillExclusions(const std::string& agents_root,
                                                          const std::string& state_path,
                                                          const BeforeMutation& before,
                                                          const AfterMutation& after);

// The "!<path>" entries for every zv-* skill folder with a SKILL.md in both
// roots, sorted.
Result<std::vector<std::string>> DesiredAgentsSkillExclusions(const std::string& agents_root,
                                                              const std::string& pi_skills);

struct MergedExclusions {
  std::vector<std::string> merged;
  std::vector<std::string> managed;
  int added = 0;
  int removed = 0;
};
MergedExclusions MergeAgentsSkillExclusions(const std::vector<std::string>& current,
                                            const std::vector<std::string>& recorded,
                                            const std::vector<std::string>& desired);

// A JSON object as its members' raw texts in first-appearance order.
struct OrderedJSONObject {
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  // Two-space layout, value texts kept (escapes, number forms), "}\n" last.
  std::string Encode() const;
};
// "top-level value is not an object", "trailing data after object".
Result<OrderedJSONObject> DecodeOrderedJSONObject(std::string_view data);

}  // namespace zv::pi
