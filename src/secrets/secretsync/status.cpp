/*
 * Gathers what this device knows of secret sync from its own files. Both entry points start from
 * config.json: without it one returns an error, the other an empty result. Each then fills a
 * single Status in stages, first from the configuration and the store target, then inside one View
 * of sync.db. From there the status path can judge the checkpoints of other devices, while the
 * overview path verifies the stored membership chain again and adds the state of the account
 * sign-in.
 */
#include "secrets/secretsync/status.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "base/errors/error.h"
#include "base/timefmt/timefmt.h"
#include "secrets/secrets/errors.h"
#include "platform/fsutil/errors.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/auth/store.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/pull.h"
#include "secrets/syncstate/errors.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvvhttp/errors.h"
#include "secrets/zvvhttp/tokensource.h"

namespace zv::secretsync {

std::optional<std::string> TimeJSON(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return std::nullopt;
  // The cast drops the fraction before formatting, so 12:00:05.900 is shown as 12:00:05.
  return timefmt::FormatRFC3339NanoUTC(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

namespace {

const std::map<std::string, std::string, std::less<>>& AlarmReasons() {
  // Built once, on the first call. The transparent comparator lets a string_view be looked up
  // without making a string of it.
  static const std::map<std::string, std::string, std::less<>> reasons = {
      {"rollback", "rollback"},
      {"fork", "fork"},
      {"withheld", "withheld"},
      {"membership", "membership_violation"},
      {"invalid_signature", "bad_signature"},
      {"forbidden_author", "post_fence_record"},
      {"wrap_substituted", "wrap_substituted"},
      {"seal_key", "seal_key_mismatch"},
      {"malformed", "malformed"},
  };
  return reasons;
}

TimePoint FromMs(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  // Works on the path's text: /a/b/../c becomes /a/c without following links, and the file need
  // not exist.
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Errorf("secretsync: {}: {}", path, ec.message());
  return abs.lexically_normal().string();
}

}  // namespace

std::string AlarmReason(std::string_view alarm) {
  if (alarm.empty()) return "";
  auto it = AlarmReasons().find(alarm);
  // A code that is not in the table still shows as "alarm", so an unknown alarm cannot look like
  // none.
  return it == AlarmReasons().end() ? "alarm" : it->second;
}

PeerAge Status::PeerCheckpointAge(TimePoint now) const {
  PeerAge out;
  for (const PeerCheckpointStatus& p : PeerCheckpoints) {
    // A signer's clock may run five minutes fast and still count. With now at 12:00, a checkpoint
    // signed at 12:05 is kept, while one signed at 12:06 is only listed in ClockAhead and cannot
    // become the newest.
    if (p.SignedAt > now + kPeerClockSkew) {
      out.ClockAhead.push_back(p.Author);
      continue;
    }
    if (!out.Found || p.SignedAt > out.Newest.SignedAt) {
      out.Newest = p;
      out.Found = true;
    }
  }
  if (!out.Found) return out;
  // A checkpoint within the allowed skew may lie in the future, which would make the age negative:
  // signed at 12:03 with now at 12:00, it is given age 0. An age of exactly seven days is not yet
  // stale.
  out.Age = std::max(std::chrono::milliseconds(0),
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - out.Newest.SignedAt));
  out.Stale = out.Age > kPeerStaleAfter;
  return out;
}

Result<Status> ConfigStatus(const Config& cfg, const StoreTarget& current) {
  Status st;
  st.Enabled = cfg.Enabled;
  st.SetupState = cfg.SetupState;
  st.VaultID = cfg.VaultID;
  st.DeviceID = cfg.DeviceID;
  if (Error err = CheckStoreTarget(cfg.Target, current)) {
    const StoreTargetError* diff = errors::As<StoreTargetError>(err);
    // A differing target is a finding, not a failure: the field's name goes into the status and
    // the call succeeds. Errors of another type are passed on.
    if (diff == nullptr) return err;
    st.StoreTargetField = diff->Field;
  }
  return st;
}

// Values that were not stored keep their defaults: cursor 0, the zero time, an empty string. The
// first failed read returns at once and leaves st partly filled, so a caller must discard it on
// error.
Error ReadStoredStatus(const ctx::Context& ctx, syncstate::Tx& tx, Status& st) {
  ZV_ASSIGN_OR_RETURN(std::optional<int64_t> cursor, tx.MetaInt(ctx, kCursorKey));
  st.Cursor = cursor.value_or(0);
  ZV_ASSIGN_OR_RETURN(std::optional<int64_t> pulled, tx.MetaInt(ctx, "last_pull_at"));
  if (pulled) st.LastPullAt = FromMs(*pulled);
  ZV_ASSIGN_OR_RETURN(std::optional<int64_t> pushed, tx.MetaInt(ctx, "last_push_at"));
  if (pushed) st.LastPushAt = FromMs(*pushed);
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> last, tx.MetaString(ctx, "last_error"));
  st.LastError = last.value_or("");
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> alarm_code, tx.MetaString(ctx, "alarm"));
  st.Alarm = alarm_code.value_or("");
  ZV_ASSIGN_OR_RETURN(auto outbox, tx.PendingOutbox(ctx));
  for (const syncstate::OutboxRow& r : outbox) {
    if (r.Kind == "audit") {
      ++st.PendingAudit;
    } else {
      ++st.PendingPushes;
    }
  }
  ZV_ASSIGN_OR_RETURN(auto applies, tx.ApplyPending(ctx));
  st.PendingApplies = static_cast<int>(applies.size());
  ZV_ASSIGN_OR_RETURN(auto items, tx.ListItems(ctx));
  st.Items = static_cast<int>(items.size());
  for (const syncstate::ItemRow& it : items) {
    if (!it.Quarantine.empty()) st.Quarantined.push_back(it.ItemID);
    ZV_ASSIGN_OR_RETURN(auto open, tx.Conflicts(ctx, it.ItemID, true));
    // Items without such rows are skipped, so an entry in Conflicts holds at least one id.
    if (open.empty()) continue;
    ConflictStatus c{it.ItemID, {}};
    for (const auto& row : open) c.ConflictIDs.push_back(row.ConflictID);
    std::sort(c.ConflictIDs.begin(), c.ConflictIDs.end());
    st.Conflicts.push_back(std::move(c));
  }
  return {};
}

// Needs st.DeviceID to be set already, since it tells this device's rows from those of its peers.
Error ReadPeerCheckpoints(const ctx::Context& ctx, syncstate::Tx& tx, Status& st) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> current, tx.CurrentDeviceIDs(ctx));
  int peers = 0;
  for (const std::string& id : current) {
    if (id == st.DeviceID) {
      st.MembershipKnown = true;
    } else {
      ++peers;
    }
  }
  // Unless this device is among the current ones, its peers are not judged and their fields keep
  // their defaults.
  if (!st.MembershipKnown) {
    if (st.DeviceID.empty()) return {};
    ZV_ASSIGN_OR_RETURN(auto own, tx.DeviceHistory(ctx, st.DeviceID));
    // The last history entry decides, so a device that was removed and then added again does not
    // count as removed. An empty history is not a removal either.
    st.DeviceRemoved = !own.empty() && own.back().RemovedSeq != 0;
    return {};
  }
  st.CurrentPeers = peers;
  ZV_ASSIGN_OR_RETURN(auto held, tx.PeerCheckpoints(ctx));
  for (const syncstate::PeerCheckpointRow& row : held) {
    const zvv1::Checkpoint& cp = row.Checkpoint;
    if (cp.Author == st.DeviceID) continue;
    ZV_ASSIGN_OR_RETURN(auto history, tx.DeviceHistory(ctx, cp.Author));
    // Only a checkpoint of a device that is current, and was so when it
    // signed, speaks for the vault as it stands.
    if (history.empty() || history.back().RemovedSeq != 0 ||
        cp.MembershipSeq < history.back().AddedSeq) {
      // For an author whose last entry has AddedSeq 12, a checkpoint with MembershipSeq 9 is only
      // counted here, while one with 12 is kept.
      ++st.RemovedPeerCheckpoints;
      continue;
    }
    st.PeerCheckpoints.push_back({cp.Author, FromMs(cp.TS)});
  }
  return {};
}

Result<Status> ReadSyncStatus(const ctx::Context& ctx, const std::string& dir, bool with_peers,
                          const StoreTarget& current) {
  ZV_ASSIGN_OR_RETURN(std::optional<Config> cfg, ReadConfig(dir));
  if (!cfg) return ErrNotEnabled();
  ZV_ASSIGN_OR_RETURN(Status st, ConfigStatus(*cfg, current));
  std::error_code ec;
  // The link itself is inspected, not its target, so a dangling link named sync.db counts as
  // present and goes on to Open instead of passing for a missing database.
  auto db = std::filesystem::symlink_status(std::filesystem::path(dir) / "sync.db", ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("secretsync: inspect sync.db: {}", ec.message());
  }
  // A missing file may be reported through ec or through the type, so both are accepted. The
  // status then holds only what the configuration gave.
  if (ec || db.type() == std::filesystem::file_type::not_found) return st;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<syncstate::Store> state, syncstate::Open(ctx, dir));
  Error err = state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_TRY_STATUS(ReadStoredStatus(ctx, tx, st));
    if (with_peers) return ReadPeerCheckpoints(ctx, tx, st);
    return {};
  });
  // Closing comes before either error is returned, so a failed read also closes the store. The
  // read error wins if both fail.
  Error closed = state->Close();
  if (err) return err;
  if (closed) return closed;
  return st;
}

Result<StoreTarget> StoreTargetFor(const std::string& home, bool allow_memory,
                                   const secrets::Config& cfg) {
  const std::string backend = cfg.Backend.empty() ? "keychain" : cfg.Backend;
  if (backend == "memory" && (!allow_memory || cfg.IndexPath.empty())) {
    return Error::New(
        "the memory backend keeps values only until this process exits and cannot be synced; "
        "use the keychain or file backend");
  }
  if (backend != "keychain" && backend != "file" && backend != "memory") {
    return Errorf("{}: \"{}\"", secrets::ErrUnknownBackend(), backend);
  }
  StoreTarget t;
  t.Backend = backend;
  ZV_ASSIGN_OR_RETURN(t.IndexPath,
                      Absolute(cfg.IndexPath.empty() ? home + "/secrets/index.json" : cfg.IndexPath));
  if (backend == "file") {
    // The default vault sits beside the index, whose path is absolute by now:
    // /h/secrets/index.json gives /h/secrets/vault.age.
    const std::string vault =
        cfg.VaultPath.empty()
            ? (std::filesystem::path(t.IndexPath).parent_path() / "vault.age").string()
            : cfg.VaultPath;
    ZV_ASSIGN_OR_RETURN(t.VaultPath, Absolute(vault));
  }
  t.KeystoreBackend = backend;
  return t;
}

SignIn ReadSignIn(std::string_view registry) {
  SignIn out;
  auto store = auth::DefaultStore();
  std::error_code ec;
  // No usable default store, no file and a failed existence check all read as not logged in.
  // Passing ec keeps the check from throwing.
  if (!store.ok() || !std::filesystem::exists(store->Path, ec)) {
    out.Method = "none";
    out.Reason = "not_logged_in";
    return out;
  }
  auto cli = store->LoadCLI();
  if (cli.ok()) {
    out.Method = cli->AuthMethod;
  } else {
    // Neither case ends the function, because whether sync can get tokens is decided from the
    // session loaded next.
    out.Method = fsutil::IsNotExist(cli.error()) ? "none" : "unreadable";
  }
  zvvhttp::LoadedSession loaded = zvvhttp::LoadSession(*store, registry);
  if (loaded.Err) {
    // When the loader asks for a sign-in, a readable API key sign-in is enough: sync is reported
    // as possible, with the device still pending.
    if (errors::Is(loaded.Err, zvvhttp::ErrSyncSignInNeeded()) &&
        zvvhttp::LoadAPIKeySignIn(*store, registry).ok()) {
      out.CanSync = true;
      out.APIKeyDevice = "pending";
      return out;
    }
    out.Reason = zvvhttp::ReasonOf(loaded.Err);
    // An error without a reason of its own gets this one, so Reason is not empty while CanSync is
    // false.
    if (out.Reason.empty()) out.Reason = "session_unreadable";
    return out;
  }
  out.CanSync = true;
  if (loaded.Session.AuthMethod == "api_key_device") {
    out.APIKeyDevice = "enrolled";
  } else {
    out.StepUp = loaded.FromSync;
  }
  return out;
}

Result<Overview> ReadOverview(const ctx::Context& ctx, const std::string& home,
                              const StoreConfigFunc& store_config) {
  ZV_ASSIGN_OR_RETURN(std::string dir, Absolute(home + "/secrets/sync"));
  ZV_ASSIGN_OR_RETURN(std::optional<Config> cfg, ReadConfig(dir));
  Overview out;
  if (!cfg) return out;
  // Asked for only once config.json is known to exist, so a home without sync does not depend on a
  // readable store configuration.
  ZV_ASSIGN_OR_RETURN(secrets::Config sc, store_config());
  ZV_ASSIGN_OR_RETURN(StoreTarget current, StoreTargetFor(home, true, sc));
  ZV_ASSIGN_OR_RETURN(Status st, ConfigStatus(*cfg, current));
  out.SignIn = ReadSignIn(cfg->RegistryURL.empty() ? registryurl::Default() : cfg->RegistryURL);
  out.Configured = true;
  out.VaultOrigin = cfg->VaultOrigin;

  auto state = syncstate::OpenReadOnly(ctx, dir);
  if (!state.ok()) {
    // Having no database is not an error here: the status stays as the configuration gave it and
    // the devices stay unverified.
    if (!errors::Is(state.error(), syncstate::ErrNoDatabase())) {
      if (errors::Is(state.error(), syncstate::ErrUnsupportedSchema())) {
        return Errorf("{}; the sync state was written by a different zv version, so run `zv "
                      "secrets sync now` with the current zv, then refresh",
                      state.error());
      }
      return state.error();
    }
  } else {
    Error err = (*state)->View(ctx, [&](syncstate::Tx& tx) -> Error {
      ZV_TRY_STATUS(ReadStoredStatus(ctx, tx, st));
      ZV_ASSIGN_OR_RETURN(std::vector<syncstate::MembershipEvent> rows, tx.MembershipEvents(ctx, 0));
      // No verified membership stored yet: the devices stay unverified.
      if (rows.empty()) return {};
      ZV_ASSIGN_OR_RETURN(std::optional<std::string> anchor, tx.MetaString(ctx, "trust_anchor"));
      zvv1::Array wire;
      for (const auto& row : rows) {
        auto v = zvv1::CJSONParse(row.EventJSON);
        if (!v.ok()) return ErrCorruptState();
        wire.push_back(std::move(v).value());
      }
      // Stored rows are not shown as they are: the whole chain must verify against the stored
      // anchor and the configured vault id before Devices is filled. One event that does not
      // parse, or a failed check, fails the overview as corrupt state.
      auto verified = zvv1::VerifyMembershipChain(wire, anchor.value_or(""), std::nullopt,
                                                  cfg->VaultID);
      if (!verified.ok()) return ErrCorruptState();
      out.DevicesVerified = true;
      out.Devices = verified->Devices;
      return {};
    });
    Error closed = (*state)->Close();
    if (err) return err;
    if (closed) return closed;
  }
  out.Status = std::move(st);
  // Reads out.Status because st has just been moved from.
  out.AlarmReason = AlarmReason(out.Status.Alarm);
  return out;
}

}  // namespace zv::secretsync
