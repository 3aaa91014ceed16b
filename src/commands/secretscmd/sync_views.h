// The result views of the `secrets sync` commands: one serialisable record
// per result, its text lines (pretty and plain print the same lines), and
// the JSON success envelope around the record. Texts that came from the
// vault service or a peer are escaped in the lines and kept as they are in
// JSON.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/renderer.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/status.h"

namespace zv::secretscmd {

using SyncTime = std::chrono::system_clock::time_point;

Error WriteLines(io::Writer& out, const std::vector<std::string>& lines);
using secretsync::TimeJSON;
// "7d", "1d 2h", "3h 0m", "59m".
std::string FormatAge(std::chrono::nanoseconds d);

struct SyncItem {
  std::string code, reason, ref, itemID;
  static SyncItem From(const secretsync::Attention& a);
  // The name to show: the escaped ref, "item <id>", or "(vault)".
  std::string Label() const;
  json::Value ToJSON() const;
};

// A view model whose text is a list of lines.
class SyncLinesVM : public render::ViewModel {
 public:
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override { return WriteLines(out, Lines()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override {
    return WriteLines(out, Lines());
  }
  virtual std::string Kind() const = 0;
  virtual json::Value Data() const = 0;
  virtual std::vector<std::string> Lines() const = 0;
};

// --- sign-in summary ---

struct SyncSignInView {
  bool canSync = false;
  std::string method;
  bool stepUp = false;
  std::string apiKeyDevice;
  std::string reason;
  static SyncSignInView From(const secretsync::SignIn& s);
  json::Value ToJSON() const;
  std::string Line() const;
};
// "email", "API-key", "API-key device", "unknown" for none, else as given.
std::string MethodLabel(const std::string& method);

// --- status ---

struct SyncPeerCheckpointView {
  bool membershipKnown = false;
  bool deviceRemoved = false;
  std::optional<int64_t> currentPeers;
  int64_t checkpoints = 0;
  int64_t ignoredRemoved = 0;
  std::vector<std::string> clockAhead;
  std::optional<std::string> newestAuthor, newestSignedAt;
  std::optional<int64_t> ageSeconds;
  bool stale = false;
  std::vector<std::string> warnings;
  static SyncPeerCheckpointView From(SyncTime now, const secretsync::Status& st);
  json::Value ToJSON() const;
  std::string Line() const;
};

class SyncStatusVM : public SyncLinesVM {
 public:
  SyncStatusVM(bool known, SyncTime now, const secretsync::Config& cfg,
               const secretsync::Status& st);
  std::string Kind() const override { return "secrets.sync.status"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;

  bool enabled = false;
  std::string setupState, vaultID, vaultOrigin, deviceID;
  bool storeTargetOK = true;
  std::string storeTargetField;
  int64_t cursor = 0;
  std::optional<std::string> lastPullAt, lastPushAt;
  std::optional<std::string> lastErrorCode;  // reason "last_cycle_failed"
  std::optional<std::pair<std::string, std::string>> alarm;  // reason, code
  int64_t pendingOutbox = 0, pendingAudit = 0, pendingApplies = 0, items = 0;
  std::vector<secretsync::ConflictStatus> conflicts;
  std::vector<std::string> quarantined;
  SyncSignInView signIn;
  std::optional<SyncPeerCheckpointView> peerCheckpoint;
};

// "warning: secrets sync status: <text>" per peer-checkpoint warning.
void WriteSyncStatusWarnings(io::Writer& err, bool quiet, const SyncStatusVM& vm);

// --- one cycle ---

struct SyncCycleError {
  int exitCode = 1;
  std::string reason, serverCode, message;
};

class SyncNowVM : public SyncLinesVM {
 public:
  SyncNowVM(std::chrono::nanoseconds elapsed, const Error& err, const secretsync::Report& report);
  std::string Kind() const override { return "secrets.sync.now"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;

  int64_t pulled = 0, applied = 0, pushed = 0, conflictsOpen = 0;
  std::vector<SyncItem> discarded, repaired, skippedRepair, quarantinedItems, attention;
  bool legacyRewrite = false;
  std::vector<secretsync::SealedResult> sealed;
  int64_t durationMS = 0;
  std::optional<SyncCycleError> error;
};

// --- settle, enable, disable ---

class SyncSettleVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.sync.settle"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  std::string ref;
  std::vector<std::string> resolved;
  int64_t recordsWritten = 0;
};

class SyncEnableVM : public SyncLinesVM {
 public:
  SyncEnableVM(std::string kit_path, bool resumed, const secretsync::Config& cfg,
               const secretsync::Report& report);
  std::string Kind() const override { return "secrets.sync.enable"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  std::string vaultID, vaultOrigin, deviceID;
  int64_t itemsUploaded = 0;
  std::map<std::string, int64_t> itemsLocalOnly;
  std::string recoveryKitPath;
  bool resumed = false, acceptSealed = false, settingOnly = false, recoveryUnsealed = false;
  std::vector<SyncItem> attention;
  std::vector<std::string> warnings;
};

class SyncDisableVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.sync.disable"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  bool enabled = false, purged = false;
  std::string vaultID, deviceID;
};

}  // namespace zv::secretscmd
