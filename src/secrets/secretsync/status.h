// The read-only views of secret sync for the commands and the desktop: the
// local status from config.json and sync.db, the age of the newest
// checkpoint held from the other devices, the store target a secrets-store
// configuration would be synced as, and the alarm reasons shown for a
// stored alarm code. None of them contacts the vault, takes the sync lock
// or writes sync state.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/config.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/membership.h"

namespace zv::secretsync {

// A sync time as the views and records show it: RFC 3339 in UTC to the
// second; none for the zero time.
std::optional<std::string> TimeJSON(std::chrono::system_clock::time_point t);

using TimePoint = std::chrono::system_clock::time_point;

struct ConflictStatus {
  std::string ItemID;
  std::vector<std::string> ConflictIDs;  // ascending
  bool operator==(const ConflictStatus&) const = default;
};

struct PeerCheckpointStatus {
  std::string Author;
  TimePoint SignedAt{};
  bool operator==(const PeerCheckpointStatus&) const = default;
};

struct PeerAge {
  PeerCheckpointStatus Newest;
  bool Found = false;
  std::chrono::milliseconds Age{0};
  bool Stale = false;
  std::vector<std::string> ClockAhead;
};

struct Status {
  bool Enabled = false;
  std::string SetupState;
  std::string VaultID;
  std::string DeviceID;
  std::string StoreTargetField;
  int64_t Cursor = 0;
  TimePoint LastPullAt{};
  TimePoint LastPushAt{};
  std::string LastError;
  std::string Alarm;
  int PendingPushes = 0;
  int PendingAudit = 0;
  int PendingApplies = 0;
  int Items = 0;
  std::vector<ConflictStatus> Conflicts;
  std::vector<std::string> Quarantined;
  // Set only when peers are read.
  bool MembershipKnown = false;
  bool DeviceRemoved = false;
  int CurrentPeers = 0;
  std::vector<PeerCheckpointStatus> PeerCheckpoints;
  int RemovedPeerCheckpoints = 0;

  // The newest usable peer checkpoint as of now: one signed more than five
  // minutes ahead is set aside as clock-ahead; older than seven days is
  // stale.
  PeerAge PeerCheckpointAge(TimePoint now) const;
};

inline constexpr auto kPeerClockSkew = std::chrono::minutes(5);
inline constexpr auto kPeerStaleAfter = std::chrono::seconds(604800);

// The status of the sync directory dir (absolute); with_peers also judges
// the checkpoints held from the other current devices.
// Formerly `readStatus`.
Result<Status> ReadSyncStatus(const ctx::Context& ctx, const std::string& dir, bool with_peers,
                              const StoreTarget& current);
Result<Status> ConfigStatus(const Config& cfg, const StoreTarget& current);
Error ReadStoredStatus(const ctx::Context& ctx, syncstate::Tx& tx, Status& st);
Error ReadPeerCheckpoints(const ctx::Context& ctx, syncstate::Tx& tx, Status& st);

// The target a secrets-store configuration would be synced as; the memory
// backend only when allowed and given an index path.
Result<StoreTarget> StoreTargetFor(const std::string& home, bool allow_memory,
                                   const secrets::Config& cfg);

// Whether the account sign-in can get vault tokens for sync. Problems are
// reported in it, never as an error.
struct SignIn {
  bool CanSync = false;
  std::string Method;  // the command-line sign-in's method, "none" or "unreadable"
  bool StepUp = false;
  std::string APIKeyDevice;  // "", "pending" or "enrolled"
  std::string Reason;        // why sync cannot get tokens; empty when it can
};
SignIn ReadSignIn(std::string_view registry);

// The desktop window's summary. Devices are the verified membership's
// current device records.
struct Overview {
  bool Configured = false;
  std::string VaultOrigin;
  secretsync::Status Status;  // without the peer fields
  std::string AlarmReason;
  secretsync::SignIn SignIn;
  bool DevicesVerified = false;
  std::vector<zvv1::DeviceRecord> Devices;
};
using StoreConfigFunc = std::function<Result<secrets::Config>()>;
// Opens sync.db read-only; no config.json is an empty overview.
Result<Overview> ReadOverview(const ctx::Context& ctx, const std::string& home,
                              const StoreConfigFunc& store_config);

// The reason shown for a stored alarm code; empty for none. One table
// serves the status command and the desktop.
std::string AlarmReason(std::string_view alarm);

}  // namespace zv::secretsync
