// Joining a vault, the new device's side: its device keys and the pending
// enrolment record that carries the join across processes (shared with
// vault recovery, which enrols under the same record with mode "recover"),
// the join code it shows, the six digits it shows once the approver's offer
// is back, and cancelling. Completing the join is joincomplete.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/enable.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/enroll.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/membership.h"

namespace zv::secretsync {

// A nonce of a pending join is good for this long after it was made.
inline constexpr std::chrono::seconds kJoinNonceLife{900};
// A pending record without an accepted offer expires this long after the
// last BeginJoin.
inline constexpr std::chrono::seconds kPendingEnrollLife{2592000};
inline constexpr size_t kMaxLabelBytes = 64;

// The pending enrolment of role "joiner" in sync.db. It holds no private
// key: the device secrets live only in the keystore.
struct PendingEnrollDoc {
  std::string Mode;  // "join" or "recover"
  std::string InstallID;
  std::string VaultOrigin;
  std::string RegistryURL;
  std::string Account;
  std::string Label;
  std::string DeviceID;
  std::string SignPub;
  std::string KxPub;
  std::string NonceJ;
  int64_t NonceAtMS = 0;
  std::string VaultID;     // set once an offer was accepted
  std::string Checkpoint;  // the offer's checkpoint, canonical JSON
  bool Verified = false;   // recovery only

  zvv1::DeviceRecord device() const;
  // None when no checkpoint is held; an unreadable one is ErrCorruptState.
  Result<std::optional<zvv1::Checkpoint>> GivenCheckpoint() const;
  Result<PendingEnrollDoc> WithCheckpoint(std::string_view vault_id,
                                          const zvv1::Checkpoint& cp) const;
  std::string Encode() const;
  // A record that does not decode, or names a malformed device id, is
  // ErrCorruptState.
  static Result<PendingEnrollDoc> Decode(std::string_view text);
};

struct JoinOptions {
  std::string Dir;
  secrets::Store* Store = nullptr;
  StoreTarget Target;
  std::shared_ptr<keystore::Keystore> Keys;
  TransportFactory NewTransport;
  ClockFunc Now;
  std::string InstallID;
  std::string VaultOrigin;
  std::string RegistryURL;
  std::string Account;  // may be empty when ResolveAccount is given
  AccountResolver ResolveAccount;
  std::string Label;
  // How often the approval is polled for; 0 or less: 3 seconds.
  std::chrono::nanoseconds PollInterval{0};
  CrashHook CrashAt;

  // Formerly `now`.
  Clock::time_point CurrentTime() const { return Now ? Now() : Clock::now(); }
  // Formerly `openOptions`.
  OpenOptions MakeOpenOptions() const;
};

struct PendingJoin {
  std::string InstallID;
  std::string DeviceID;
  std::string VaultOrigin;
  std::string Account;
  std::string Label;
  std::string Code;  // "zvj1-..."
};

// Starts a join, or shows the one in progress again (a fresh nonce once
// the old one is 15 minutes old).
Result<PendingJoin> BeginJoin(const ctx::Context& ctx, const JoinOptions& opts);
// The unexpired pending join of dir, with its code encoded afresh; a
// pending recovery is not reported.
Result<std::optional<PendingJoin>> ReadPendingJoin(const ctx::Context& ctx, const std::string& dir,
                                                   Clock::time_point now);
// The six digits this device shows for the approver's offer.
Result<std::string> JoinSAS(const ctx::Context& ctx, std::string_view offer_code,
                            const JoinOptions& opts);
// Throws a pending join or recovery away: its keys and sync.db.
Error CancelJoin(const ctx::Context& ctx, const JoinOptions& opts);

// ---- shared with completing a join and with recovery ----
// None when dir holds no sync.db (none is created) or no unexpired record.
Result<std::optional<PendingEnrollDoc>> ReadPendingEnroll(const ctx::Context& ctx,
                                                          const std::string& dir, int64_t now_ms);
Result<std::optional<PendingEnrollDoc>> PendingEnrollDocIn(const ctx::Context& ctx,
                                                           syncstate::Store& state,
                                                           int64_t now_ms);
Error PutPendingEnrollTx(const ctx::Context& ctx, syncstate::Tx& tx, int64_t now_ms,
                         const PendingEnrollDoc& doc);
Error WritePendingEnroll(const ctx::Context& ctx, const std::string& dir, int64_t now_ms,
                         const PendingEnrollDoc& doc);
// An existing config.json refuses: enabled, or a setup under way.
Error RefuseConfigured(const std::string& dir);
// The refusal of a new join, recovery or vault while another enrolment is
// pending here: it names the command that cancels the pending one.
Error PendingElsewhere(const PendingEnrollDoc& pending);
Result<std::string> JoinAccount(const ctx::Context& ctx, std::string_view seed,
                                const JoinOptions& opts);
// Formerly `resolveAccount`.
Result<std::string> ResolveAccountVia(const ctx::Context& ctx, const AccountResolver& resolver,
                                      std::string_view seed);
Error CheckOffer(int64_t now_ms, const PendingEnrollDoc& doc, const Offer& offer);

}  // namespace zv::secretsync
