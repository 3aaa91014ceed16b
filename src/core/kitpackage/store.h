// The neutral package store: verified kit archives unpacked into private,
// per-materialisation run directories under the per-user kit cache.
//
//   <base>/<kit id>/neutral/<digest>/.run-<suffix>/{content,projection}
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::kitpackage {

inline constexpr int64_t kMaxRegistrationsBytes = 16LL << 20;
inline constexpr const char* kRegistrationsSchema = "zolvane.kit-registrations/v1";
inline constexpr const char* kKitRootToken = "${ZOLVANE_KIT_ROOT}";

struct NeutralExport {
  std::string Name;
  std::string Path;
};

struct NeutralHookRegistration {
  std::string Event;
  std::string Matcher;
  // Member name → the member's raw JSON text, in document order.
  std::vector<std::pair<std::string, std::string>> Handler;
};

struct NeutralHooks {
  std::string Source;
  std::vector<std::string> Entrypoints;
  std::vector<NeutralHookRegistration> Registrations;
};

struct NeutralRegistrations {
  std::string SchemaVersion;
  std::string KitID;
  std::string KitVersion;
  std::string KitRootToken;
  std::vector<NeutralExport> Agents;
  std::vector<NeutralExport> Commands;
  std::vector<NeutralExport> Skills;
  NeutralHooks Hooks;
};

struct NeutralComponent {
  std::string KitID;
  std::string ArtifactSHA256;
  NeutralRegistrations Registrations;
};

struct NeutralInstall {
  std::string Root;
  std::string ArtifactSHA256;
  NeutralRegistrations Registrations;
  std::vector<NeutralComponent> Components;

  // Removes the run directory (and its digest directory when that is left
  // empty). Releasing twice, or a record without a run, succeeds.
  Error Release();

  std::string runDir;  // set by the store only
};

struct NeutralStore {
  std::string Base;

  // Removes what earlier materialisations of kitID left behind: run
  // directories a day old or older, stray entries, emptied digest
  // directories. keepRun and the digest keepDigest's directory stay.
  void prune(const std::string& kitID, const std::string& keepDigest, const std::string& keepRun,
             std::chrono::system_clock::time_point now) const;
  // Creates <base>/<kit>/neutral/<digest>/.run-<random>, both 0700.
  Result<std::string> createRun(const std::string& kitID, const std::string& digest) const;
};

// The store at the remote registry's kit cache.
Result<NeutralStore> DefaultNeutralStore();

// Reads <content>/<kit>/.zolvane/registrations.json (at most 16 MiB) and
// decodes it strictly: unknown members are refused at every level except
// inside a hook handler, and so is a second JSON value after the object.
// Every refusal wraps ErrInvalidArtifact.
Result<NeutralRegistrations> readNeutralRegistrations(const std::string& contentDir,
                                                      const std::string& kitID);

// The four members that tie registrations to their package.
Error checkRegistrationsMatch(const NeutralRegistrations& regs, const std::string& kitID,
                              const std::string& kitVersion);

// Removes path with everything below it; a missing path is no error. Links
// are removed, never followed.
Error removeAll(const std::string& path);

}  // namespace zv::kitpackage
