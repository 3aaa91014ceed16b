// A runtime that takes a kit both natively and as a plugin of its own
// (Claude Code) is driven by the install commands through its row alone:
// what a read-only detection finds of the kit's two delivery modes, what a
// takeover of a home the product did not write did, what the clean-out of a
// left plugin's residue changed, and what adding one skill to a native
// install wrote. The records live here so that the commands read them
// without the runtime's headers.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::framework {

// How a kit reaches the runtime, for the user or for one project.
struct InstallModes {
  std::string KitName;
  std::string PluginRef;  // "zv-<kit>@zolvane-local"
  std::string PluginDir;
  std::string NativeMetadataDir;
  bool PluginEnabled = false;
  bool PluginTreePresent = false;
  bool NativeActive = false;
  bool GlobalNativeActive = false;
  bool ProjectNativeActive = false;
  std::vector<std::string> Evidence;  // sorted in byte order
};

// What the takeover of the user's home before a first native install did.
struct HomeTakeover {
  int Class = 0;  // 0 fresh, 1 owned, 2 foreign; set on every way out
  std::string SnapshotID;
  bool SnapshotTaken = false;
  // Removed legacy names in removal order, then "settings.json:<key>".
  std::vector<std::string> Removed;
  int PreferencesMigrated = 0;
  std::vector<std::string> Warnings;
};

// What taking a left plugin delivery's traces out changed.
struct PluginModeResidueRemoval {
  bool changed = false;
  std::vector<std::string> notices;
  Error err;  // changed still tells what was done before a failure
};

// "skill destination holds unowned content": an additive skill install
// refused to overwrite files the runtime holds that zv did not write. Every
// runtime's refusal wraps this one, so commands tell it apart without
// knowing the runtime.
inline const Error& ErrSkillDestinationUnowned() {
  static const Error e = Error::Sentinel("skill destination holds unowned content");
  return e;
}

// "native install manifest is missing or unreadable": an additive skill
// install found no record of the kit's native install to add to.
inline const Error& ErrNativeInstallManifestMissing() {
  static const Error e = Error::Sentinel("native install manifest is missing or unreadable");
  return e;
}

// What adding one skill to a kit's native install wrote.
struct AddedNativeSkill {
  std::string SkillDir;
  std::vector<std::string> Written;
  std::vector<std::string> Unchanged;
  std::string SelectionMode;
  bool SelectionChanged = false;
};

}  // namespace zv::framework
