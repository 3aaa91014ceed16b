// The kit recovery intent: the one record of a kit recovery that survives
// the restart into a newer release. When a registry kit action needs a
// newer zv, the window saves the action here before it stages the release,
// and the new version claims and finishes it.
//
// <home>/state/desktop-kit-recovery.json holds one two-space-indented JSON
// object of at most 65,536 bytes, private to the user (0600 in a 0700
// folder) and replaced whole through a temporary file, fsync and rename, so
// readers see the old or the new record. A reader refuses a link or any
// other non-regular entry, an oversized file, and a record written for
// another product home or another user: such a file is never acted upon.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/kits.h"
#include "gui/api/kitupdate.h"

namespace zv::api {

inline constexpr size_t kRecoveryIntentLimit = 65536;
inline constexpr int kMaxRecoveryRequests = 16;

struct KitRecoveryIntent {
  int Schema = 1;
  std::string ID;
  std::string Kind;  // "install", "onboarding" or "update_plan"
  std::vector<RemoteKitActivationDTO> Requests;
  std::optional<KitUpdatePlanRequestDTO> UpdatePlan;
  std::vector<std::string> KitIDs;
  std::string KitChannel, AppChannel;
  std::string FromVersion, RequiredVersion, TargetVersion;
  std::string HomeDir, ZolvaneHome;
  std::string State;  // "awaiting_restart", "resuming", "completed", "failed"
  int Attempts = 0;
  std::chrono::system_clock::time_point CreatedAt, UpdatedAt;
  std::string LastError;

  // Awaiting the restart or resuming.
  bool Active() const;
  // The first rule the record breaks for the product home it was read for.
  Error Validate(const std::string& zolvane_home) const;
};

json::Value IntentToJSON(const KitRecoveryIntent& in);
Result<KitRecoveryIntent> IntentFromJSON(const json::Value& v);

std::string RecoveryIntentPath(const std::string& zolvane_home);
// The intent and whether one was found; no file is not found and no error.
Result<std::pair<KitRecoveryIntent, bool>> ReadKitRecoveryIntent(const std::string& zolvane_home);
Error WriteKitRecoveryIntent(const std::string& zolvane_home, const KitRecoveryIntent& in);
// A missing file is no error.
Error ClearKitRecoveryIntent(const std::string& zolvane_home);

// 24 lower-case hex digits from 12 secure random bytes.
Result<std::string> NewKitRecoveryIntentID();

// Both non-blank, cleaned lexically and equal under Windows name folding;
// nothing is looked up on disk.
bool SameCleanPath(const std::string& a, const std::string& b);

}  // namespace zv::api
