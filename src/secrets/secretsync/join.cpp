/*
 * Keeps the state of a device that is joining an existing vault. BeginJoin writes a pending record
 * to the sync store, then saves the device keys, and returns a join code built from that record.
 * JoinSAS later checks an offer against the same record and derives the comparison code, and
 * CancelJoin removes the keys and the database. The record travels as a JSON text through
 * PendingEnrollDoc::Encode and Decode, stored under a single role, so one unfinished enrolment
 * fits at a time. Times are Unix milliseconds taken from the options' clock.
 */
#include "secrets/secretsync/join.h"

#include <limits>
#include <utility>

#include "base/errors/error.h"
#include "platform/fsutil/file.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/wraps.h"

namespace zv::secretsync {

namespace {

// Reads and writes of the pending record both use this one key, so a join and a recovery share the
// slot and must be told apart by the record's mode.
constexpr std::string_view kJoinerRole = "joiner";
constexpr std::string_view kModeJoin = "join";

Error Invalid(std::string_view detail) { return Errorf("{}: {}", ErrInvalidOptions(), detail); }

// Fractions of a millisecond are cut off, not rounded: 1.9996 s after the epoch gives 1999.
int64_t MsOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

constexpr int64_t kNonceLifeMS = std::chrono::milliseconds(kJoinNonceLife).count();

// The limit counts bytes and an empty label passes. Tab (9) falls below 32, and the UTF-8 bytes of
// an accented letter (195, 169 for é) lie above 126, so both are refused.
bool PrintableLabel(std::string_view label) {
  if (label.size() > kMaxLabelBytes) return false;
  for (unsigned char c : label) {
    if (c < 32 || c > 126) return false;
  }
  return true;
}

// A missing or null key gives an empty text and leaves ok alone; another type gives an empty text
// and clears ok. Since ok is not set back to true here, one flag can gather the outcome of many
// calls and be tested once at the end.
std::string TextOf(const json::Value& doc, std::string_view key, bool* ok) {
  const json::Value* v = doc.Get(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) *ok = false;
  return v->is_string() ? v->as_string() : std::string();
}

// The code depends on the record alone, so the same stored record yields the same request again
// after a restart.
Result<std::string> JoinCodeOf(const PendingEnrollDoc& doc) {
  JoinRequest r;
  r.Account = doc.Account;
  r.Device = doc.device();
  r.NonceJ = doc.NonceJ;
  r.Label = doc.Label;
  return r.Encode();
}

PendingJoin PendingJoinOf(const PendingEnrollDoc& doc, std::string code) {
  return PendingJoin{doc.InstallID, doc.DeviceID, doc.VaultOrigin, doc.Account, doc.Label,
                     std::move(code)};
}

}  // namespace

// Role and kind are fixed, not stored. The join code and the SAS both take the device from here,
// so the two cover the same record; a change to either value changes both.
zvv1::DeviceRecord PendingEnrollDoc::device() const {
  zvv1::DeviceRecord d;
  d.DeviceID = DeviceID;
  d.SignPub = SignPub;
  d.KxPub = KxPub;
  d.Account = Account;
  d.Role = "owner";
  d.Kind = "human";
  return d;
}

// An empty text means no checkpoint was given and answers none. A text that does not parse as a
// checkpoint is corrupt state, not none, so a damaged record cannot pass for one still waiting.
Result<std::optional<zvv1::Checkpoint>> PendingEnrollDoc::GivenCheckpoint() const {
  if (Checkpoint.empty()) return std::optional<zvv1::Checkpoint>();
  auto v = zvv1::ParseJSON(Checkpoint);
  if (!v.ok()) return ErrCorruptState();
  auto cp = zvv1::ParseCheckpoint(*v);
  if (!cp.ok()) return ErrCorruptState();
  return std::optional<zvv1::Checkpoint>(std::move(cp).value());
}

// Works on a copy, so the caller's record stays as it was if encoding fails. Setting the vault id
// and checkpoint together matters: CheckOffer reads the pair as accepted, and PutPendingEnrollTx
// then stores the record without an expiry.
Result<PendingEnrollDoc> PendingEnrollDoc::WithCheckpoint(std::string_view vault_id,
                                                          const zvv1::Checkpoint& cp) const {
  PendingEnrollDoc out = *this;
  out.VaultID = std::string(vault_id);
  ZV_ASSIGN_OR_RETURN(out.Checkpoint, zvv1::CJSONString(cp.JSONValue()));
  return out;
}

// Optional fields are left out when empty, zero or false, and Decode reads a missing text as
// empty, so such a field survives the round trip.
std::string PendingEnrollDoc::Encode() const {
  json::Object o;
  o.Append("mode", Mode);
  o.Append("install_id", InstallID);
  o.Append("vault_origin", VaultOrigin);
  if (!RegistryURL.empty()) o.Append("registry_url", RegistryURL);
  o.Append("account", Account);
  if (!Label.empty()) o.Append("label", Label);
  o.Append("device_id", DeviceID);
  o.Append("sign_pub", SignPub);
  o.Append("kx_pub", KxPub);
  if (!NonceJ.empty()) o.Append("nonce_j", NonceJ);
  if (NonceAtMS != 0) o.Append("nonce_at_ms", static_cast<long long>(NonceAtMS));
  if (!VaultID.empty()) o.Append("vault_id", VaultID);
  if (!Checkpoint.empty()) {
    // Canonical JSON written by WithCheckpoint always decodes.
    auto cp = json::Decode(Checkpoint);
    // Goes in as a nested JSON value rather than a quoted string; Decode turns it back into
    // canonical text.
    if (cp.ok()) o.Append("checkpoint", *cp);
  }
  if (Verified) o.Append("verified", true);
  return json::Compact(json::Value(std::move(o)));
}

// Duplicate keys and invalid UTF-8 are refused, so a record has a single reading. Failures of any
// sort come back as the one corrupt-state error.
Result<PendingEnrollDoc> PendingEnrollDoc::Decode(std::string_view text) {
  json::DecodeOptions strict;
  strict.reject_duplicate_keys = true;
  strict.reject_invalid_utf8 = true;
  auto v = json::Decode(text, strict);
  if (!v.ok() || !v->is_object()) return ErrCorruptState();
  bool ok = true;
  PendingEnrollDoc d;
  d.Mode = TextOf(*v, "mode", &ok);
  d.InstallID = TextOf(*v, "install_id", &ok);
  d.VaultOrigin = TextOf(*v, "vault_origin", &ok);
  d.RegistryURL = TextOf(*v, "registry_url", &ok);
  d.Account = TextOf(*v, "account", &ok);
  d.Label = TextOf(*v, "label", &ok);
  d.DeviceID = TextOf(*v, "device_id", &ok);
  d.SignPub = TextOf(*v, "sign_pub", &ok);
  d.KxPub = TextOf(*v, "kx_pub", &ok);
  d.NonceJ = TextOf(*v, "nonce_j", &ok);
  d.VaultID = TextOf(*v, "vault_id", &ok);
  if (const json::Value* at = v->Get("nonce_at_ms"); at != nullptr && !at->GetInt64(&d.NonceAtMS)) {
    ok = false;
  }
  if (const json::Value* cp = v->Get("checkpoint"); cp != nullptr && !cp->is_null()) {
    // The nested value is encoded canonically again, so the text in memory does not depend on how
    // the stored JSON was laid out and matches the form WithCheckpoint makes.
    auto parsed = zvv1::ParseJSON(json::Compact(*cp));
    if (!parsed.ok()) return ErrCorruptState();
    auto canon = zvv1::CJSONString(*parsed);
    if (!canon.ok()) return ErrCorruptState();
    d.Checkpoint = *canon;
  }
  if (const json::Value* ver = v->Get("verified"); ver != nullptr) {
    if (!ver->is_bool()) ok = false;
    d.Verified = ver->is_bool() && ver->as_bool();
  }
  // Wrong types noted along the way are judged here, together with the device id. Other texts that
  // are missing stay empty and do not fail the decode.
  if (!ok || zvv1::ValidateID(d.DeviceID)) return ErrCorruptState();
  return d;
}

OpenOptions JoinOptions::MakeOpenOptions() const { return OpenOptionsOf(*this); }

// The row is carried out of the read transaction and decoded after it ends. No row answers none,
// while a row that does not decode is an error.
Result<std::optional<PendingEnrollDoc>> PendingEnrollDocIn(const ctx::Context& ctx,
                                                           syncstate::Store& state,
                                                           int64_t now_ms) {
  std::optional<syncstate::PendingEnroll> row;
  ZV_TRY_STATUS(state.View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(row, tx.PendingEnrollment(ctx, kJoinerRole, now_ms));
    return {};
  }));
  if (!row) return std::optional<PendingEnrollDoc>();
  ZV_ASSIGN_OR_RETURN(PendingEnrollDoc doc, PendingEnrollDoc::Decode(row->JSON));
  return std::optional<PendingEnrollDoc>(std::move(doc));
}

Result<std::optional<PendingEnrollDoc>> ReadPendingEnroll(const ctx::Context& ctx,
                                                          const std::string& dir, int64_t now_ms) {
  // Looking for the file first lets a directory without a sync database answer none without
  // opening a store there.
  ZV_ASSIGN_OR_RETURN(std::optional<fsutil::FileInfo> info,
                      fsutil::LstatIfPresent(dir + "/sync.db"));
  if (!info) return std::optional<PendingEnrollDoc>();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<syncstate::Store> st, syncstate::Open(ctx, dir));
  auto doc = PendingEnrollDocIn(ctx, *st, now_ms);
  (void)st->Close();
  return doc;
}

Error PutPendingEnrollTx(const ctx::Context& ctx, syncstate::Tx& tx, int64_t now_ms,
                         const PendingEnrollDoc& doc) {
  // An accepted record must outlive any wait: the vault already holds this
  // device's keys.
  const int64_t expires = doc.Checkpoint.empty()
                              ? now_ms + std::chrono::milliseconds(kPendingEnrollLife).count()
                              : std::numeric_limits<int64_t>::max();
  return tx.PutPendingEnroll(ctx, kJoinerRole, doc.Encode(), expires);
}

Error WritePendingEnroll(const ctx::Context& ctx, const std::string& dir, int64_t now_ms,
                         const PendingEnrollDoc& doc) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<syncstate::Store> st, syncstate::Open(ctx, dir));
  Error err = st->Update(ctx, [&](syncstate::Tx& tx) {
    return PutPendingEnrollTx(ctx, tx, now_ms, doc);
  });
  // The store is closed even when the update failed. The update's error wins, and a close error is
  // reported only after a successful update.
  Error closed = st->Close();
  return err ? err : closed;
}

// No configuration lets the caller go on. One that is present but not enabled counts as an
// unfinished setup and gets its own error, so a join cannot start over it.
Error RefuseConfigured(const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(std::optional<Config> cfg, ReadConfig(dir));
  if (!cfg) return {};
  return cfg->Enabled ? ErrAlreadyEnabled() : ErrSetupIncomplete();
}

Error PendingElsewhere(const PendingEnrollDoc& pending) {
  if (pending.Mode == kModeJoin)
    return Invalid("another join is in progress here; cancel it first with `zv secrets devices add --cancel`");
  return Invalid("another recovery is in progress here; cancel it first with `zv secrets sync recover --cancel`");
}

// The key id handed to the resolver is derived from the seed, so the two belong together. An empty
// answer is refused here because the account becomes part of the device record.
Result<std::string> ResolveAccountVia(const ctx::Context& ctx, const AccountResolver& resolver,
                                   std::string_view seed) {
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes pub, zvv1::SignPublicKey(seed));
  ZV_ASSIGN_OR_RETURN(std::string account, resolver(ctx, seed, zvv1::Kid(pub)));
  if (account.empty()) return Invalid("the vault token names no account");
  return account;
}

// A given account wins and the resolver is not called. BeginJoin has already checked that one of
// the two is present.
Result<std::string> JoinAccount(const ctx::Context& ctx, std::string_view seed,
                                const JoinOptions& opts) {
  if (!opts.Account.empty()) return opts.Account;
  return ResolveAccountVia(ctx, opts.ResolveAccount, seed);
}

// The offer must name this origin, this device and the current nonce before its age is looked at,
// so an offer for an earlier nonce is a mismatch rather than an expired join.
Error CheckOffer(int64_t now_ms, const PendingEnrollDoc& doc, const Offer& offer) {
  if (doc.Mode != kModeJoin) return ErrNoJoin();
  if (offer.VaultOrigin != doc.VaultOrigin || offer.Joiner != doc.DeviceID ||
      offer.NonceJ != doc.NonceJ) {
    return ErrOfferMismatch();
  }
  // Once a checkpoint for the same vault is stored, the time limit no longer applies and an
  // interrupted join can be finished late. Otherwise a nonce made at 1000 is good up to and
  // including 1000 + kNonceLifeMS and refused one millisecond later.
  const bool accepted = !doc.Checkpoint.empty() && doc.VaultID == offer.VaultID;
  if (accepted || now_ms - doc.NonceAtMS <= kNonceLifeMS) return {};
  return ErrNoJoin();
}

// Can be run again: a pending join with the same install id and its saved keys is continued,
// otherwise new keys are made. The checks, key loading and account lookup come before the first
// write of the record, so a failure there leaves the stored record and keys unchanged.
Result<PendingJoin> BeginJoin(const ctx::Context& ctx, const JoinOptions& opts) {
  ZV_TRY_STATUS(RefuseConfigured(opts.Dir));
  if (!opts.Keys) return Invalid("a keystore is required");
  if (zvv1::ValidateID(opts.InstallID)) return Invalid("malformed install id");
  if (opts.VaultOrigin.empty() || (opts.Account.empty() && !opts.ResolveAccount)) {
    return Invalid("vault origin and account are required");
  }
  if (!PrintableLabel(opts.Label)) {
    return Invalid("label must be printable ASCII of at most " + std::to_string(kMaxLabelBytes) +
                   " bytes");
  }
  const int64_t now = MsOf(opts.CurrentTime());

  ZV_ASSIGN_OR_RETURN(std::unique_ptr<syncstate::Store> st, syncstate::Open(ctx, opts.Dir));
  // Closes the store on each way out, including the early returns hidden in the macros. Declared
  // after st, it is destroyed first, while the store still exists.
  struct Closer {
    syncstate::Store& s;
    ~Closer() { (void)s.Close(); }
  } closer{*st};

  ZV_ASSIGN_OR_RETURN(std::optional<PendingEnrollDoc> pending, PendingEnrollDocIn(ctx, *st, now));
  // A recovery, or a join for another install id, is refused rather than overwritten, since its
  // record may be the only trace of keys in use.
  if (pending && (pending->Mode != kModeJoin || pending->InstallID != opts.InstallID)) {
    return PendingElsewhere(*pending);
  }
  keystore::DeviceSecrets dev;
  bool reuse = false;
  if (pending) {
    auto loaded = opts.Keys->LoadDevice(ctx);
    if (loaded.ok()) {
      auto pub = zvv1::SignPublicKey(loaded->SignSeed);
      // The device id is the key id of the signing key. Stored keys that give another id do not
      // belong to this record, and going on would publish a request they cannot answer for.
      if (!pub.ok() || zvv1::Kid(*pub) != pending->DeviceID) return keystore::ErrStoredKeysMismatch();
      dev = std::move(loaded).value();
      reuse = true;
    } else if (!errors::Is(loaded.error(), keystore::ErrNoDeviceKeys())) {
      // Only the plain absence of keys leads on to making new ones. After another load error the
      // keys may still exist, and saving new ones could replace them.
      return loaded.error();
    }
  }
  if (!reuse) {
    dev.SignSeed = RandomKey();
    dev.KxSecret = RandomKey();
  }
  // Comes after the keys are settled because the resolver needs the signing seed.
  ZV_ASSIGN_OR_RETURN(std::string account, JoinAccount(ctx, dev.SignSeed, opts));
  PendingEnrollDoc doc;
  if (reuse) {
    if (pending->Account != account) {
      return Invalid(
          "a join request for another account is in progress here; cancel it first with `zv secrets devices "
          "add --cancel`");
    }
    doc = *pending;
  } else {
    ZV_ASSIGN_OR_RETURN(zvv1::DeviceRecord rec,
                        OwnerDeviceRecord(account, dev.SignSeed, dev.KxSecret));
    doc.Mode = std::string(kModeJoin);
    doc.InstallID = opts.InstallID;
    doc.Account = account;
    doc.DeviceID = rec.DeviceID;
    doc.SignPub = rec.SignPub;
    doc.KxPub = rec.KxPub;
  }
  // These three follow the current call even when the record is reused, so running again can
  // correct the origin or label while keeping the device keys.
  doc.VaultOrigin = opts.VaultOrigin;
  doc.RegistryURL = opts.RegistryURL;
  doc.Label = opts.Label;
  // A younger nonce is kept, so an offer made for the earlier code still matches. At exactly
  // kNonceLifeMS it is already replaced, though CheckOffer would accept it for that last
  // millisecond; a new code thus starts with a full life.
  if (!reuse || doc.NonceJ.empty() || now - doc.NonceAtMS >= kNonceLifeMS) {
    doc.NonceJ = zvv1::RandomID();
    doc.NonceAtMS = now;
  }
  ZV_TRY_STATUS(st->Update(ctx, [&](syncstate::Tx& tx) {
    return PutPendingEnrollTx(ctx, tx, now, doc);
  }));
  if (!reuse) {
    // The record goes first: a stop before the keys are saved leaves a
    // record whose keys are missing, which the next run replaces.
    dev.LSK = RandomKey();
    if (Error err = opts.Keys->SaveDevice(ctx, dev)) {
      return Errorf("secretsync: save device keys: {}", err);
    }
  }
  // By this point both record and keys are stored, so an error from the hook ends the call in a
  // state the next run picks up through the reuse path.
  if (opts.CrashAt) ZV_TRY_STATUS(opts.CrashAt("after_join_keys"));
  ZV_ASSIGN_OR_RETURN(std::string code, JoinCodeOf(doc));
  return PendingJoinOf(doc, std::move(code));
}

Result<std::optional<PendingJoin>> ReadPendingJoin(const ctx::Context& ctx, const std::string& dir,
                                                   Clock::time_point now) {
  ZV_ASSIGN_OR_RETURN(std::optional<PendingEnrollDoc> doc, ReadPendingEnroll(ctx, dir, MsOf(now)));
  // A pending recovery shares the slot but is not a join, so it answers none rather than an error.
  if (!doc || doc->Mode != kModeJoin) return std::optional<PendingJoin>();
  ZV_ASSIGN_OR_RETURN(std::string code, JoinCodeOf(*doc));
  return std::optional<PendingJoin>(PendingJoinOf(*doc, std::move(code)));
}

// Reads state and writes nothing, so it can be repeated. The device comes from the local record,
// not from the offer; the offer's joiner nonce can be used because CheckOffer has found it equal
// to the stored one.
Result<std::string> JoinSAS(const ctx::Context& ctx, std::string_view offer_code,
                            const JoinOptions& opts) {
  ZV_ASSIGN_OR_RETURN(Offer offer, ParseOfferCode(offer_code));
  const int64_t now = MsOf(opts.CurrentTime());
  ZV_ASSIGN_OR_RETURN(std::optional<PendingEnrollDoc> doc, ReadPendingEnroll(ctx, opts.Dir, now));
  if (!doc) return ErrNoJoin();
  ZV_TRY_STATUS(CheckOffer(now, *doc, offer));
  return zvv1::SASCode(offer.VaultID, offer.Initiator, doc->device().JSONValue(), offer.NonceI,
                       offer.NonceJ);
}

Error CancelJoin(const ctx::Context& ctx, const JoinOptions& opts) {
  ZV_TRY_STATUS(RefuseConfigured(opts.Dir));
  if (!opts.Keys) return Invalid("a keystore is required");
  ZV_ASSIGN_OR_RETURN(std::optional<PendingEnrollDoc> doc,
                      ReadPendingEnroll(ctx, opts.Dir, MsOf(opts.CurrentTime())));
  if (!doc) return ErrNoJoin();
  // The vault id is known only from the record, so the database goes last: if deleting a key
  // fails, the record remains and the cancel can be run again.
  if (!doc->VaultID.empty()) ZV_TRY_STATUS(opts.Keys->DeleteVault(ctx, doc->VaultID));
  ZV_TRY_STATUS(opts.Keys->DeleteDevice(ctx));
  RemoveSyncDb(opts.Dir);
  return {};
}

}  // namespace zv::secretsync
