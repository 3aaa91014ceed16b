// A stand-in for the vault service, for tests and the sync driver: the
// vault's routes on the loopback server of registry_standin.h, over a log
// the test seeds directly with the protocol library, with one fault switch
// per integrity alarm the client must raise.
//
// It checks no token or request proof: it stands for a service that may be
// hostile, so what it serves is all that matters.
//
// SeededVault builds such a vault (an owner device that is "this device", a
// second owner device, a reader device and a recovery key) and a home whose
// sync is enabled on it, so that an engine can be opened over it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "secrets/keystore/keystore.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/engine.h"
#include "secrets/zvv1/audit.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/membership.h"
#include "support/registry_standin.h"

namespace zv::testing {

inline constexpr const char* kStandinVaultOrigin = "https://vault.example.com";
inline constexpr const char* kStandinRegistryOrigin = "https://registry.example.com";

// What the stand-in does wrong, by the alarm it should make a client raise.
struct VaultFaults {
  int hideLast = 0;             // "rollback"/"withheld": serve the log without its last n entries
  bool forkHead = false;        // "fork": the head names another membership head
  bool dropHead = false;        // "malformed": change pages without a head
  bool overfullPage = false;    // "malformed": one entry more than asked for
  bool badMembershipSig = false;  // "membership": membership events with a broken signature
  bool badCheckpointSig = false;  // "invalid_signature": checkpoints with a broken signature
  bool forbidden = false;       // every vault route answers "forbidden"
  bool syncOff = false;         // the meta says sync is off
  std::set<std::string> dropLimits;  // limits left out of the meta
  // "rollback"/"fork": the refusal code of a checkpoint post; empty: accept.
  std::string checkpointPostCode;
  // The audit stream.
  int auditHideLast = 0;        // "withheld": the last n entries left out, the head still names them
  int auditTruncate = 0;        // "rollback": served as if the last n entries were never appended
  int64_t auditAlterSeq = -1;   // "fork": the entry at this position served with another nonce
  bool auditMisnumber = false;  // "malformed": every entry served one position late
  std::string auditPostCode;    // the refusal code of the next auditPostRefusals appends
  int auditPostRefusals = 0;
  bool auditLoseAck = false;   // an append lands, its answer is lost (HTTP 500)
  bool auditWrongAck = false;  // an append lands, the answer names another head
  bool auditSkipCursor = false;  // "malformed": a page's next_cursor one past its end
};

// One entry of the audit stream.
struct AuditStored {
  zvv1::Value entry;  // the envelope object
  std::string hash;
};

struct VaultEntry {
  int64_t logSeq = 0;
  std::string kind;  // "applied" or "conflict"
  std::string itemID;
  std::optional<int64_t> revision;
  std::optional<std::string> conflictID;
  zvv1::SignedRecord record;
  std::string head;  // the log head at this position
};

class VaultStandin {
 public:
  explicit VaultStandin(std::string vault_id, int max_requests = 1000000);
  ~VaultStandin();

  std::string url() const { return server_->url(); }

  void AddMembershipEvent(const zvv1::MembershipEvent& ev);
  void SetWraps(int64_t seq, const std::vector<zvv1::X25519Wrap>& wraps);
  // Appends an entry at the next position and returns the position.
  int64_t Append(const std::string& kind, const zvv1::SignedRecord& rec,
                 std::optional<int64_t> revision, std::optional<std::string> conflict_id);
  // Serves e at its position instead of what was logged there (the head
  // chain stays the logged one).
  void ReplaceEntry(const VaultEntry& e);
  // Serves ev at position seq of the membership log.
  void ReplaceMembershipEvent(size_t seq, const zvv1::MembershipEvent& ev);
  // Replaces the author's posted checkpoint.
  void PutCheckpoint(const zvv1::Checkpoint& cp);
  std::vector<VaultEntry> entries() const;
  std::map<std::string, zvv1::Checkpoint> checkpoints() const;

  void SetFaults(VaultFaults f);
  void SetLimit(const std::string& name, int64_t value);
  std::vector<StandinRequest> requests() const { return server_->requests(); }
  // Requests whose path ends with suffix (the query left out).
  size_t CountRequests(const std::string& suffix) const;

  // The audit stream as stored, and an append made by another device.
  std::vector<AuditStored> auditEntries() const;
  void AppendAuditEntries(const std::vector<zvv1::Value>& envelopes);
  void PutAuditCheckpoint(const zvv1::AuditCheckpoint& cp);
  // Appends (POST) the stream accepted.
  int auditAppends() const;
  // ---- creation, membership changes, recovery bundle and seal key ----
  // A stand-in built with an empty vault id takes the id of the first
  // genesis document PUT to "/v1/vaults/<id>"; a PUT on a vault that
  // exists answers "conflict". Posted membership events are appended when
  // they follow the log ("conflict" otherwise, "bad_request" when the
  // chain would not verify), with their wraps kept by seq.
  std::string vaultID() const;
  std::vector<zvv1::MembershipEvent> membershipEvents() const;
  // The next posted membership events are refused with these codes, in
  // order.
  void QueueMembershipRefusals(std::vector<std::string> codes);
  // The next n membership reads answer "forbidden" (a device that is not a
  // member yet).
  void ForbidMembershipReads(int n);
  // The stored recovery bundle document (the "bundle" member), if any.
  std::optional<std::string> recoveryBundle() const;
  void SetRecoveryBundle(const std::string& bundle_json);
  // The next recovery PUTs are refused with these codes.
  void QueueRecoveryRefusals(std::vector<std::string> codes);
  // The published seal-key document, if any; a raw text is served as is.
  std::optional<std::string> sealKey() const;
  void SetSealKey(std::optional<std::string> doc_json);
  void QueueSealKeyRefusals(std::vector<std::string> codes);
  // ---- rekey, reseal, recovery rotation and recovery ----
  // The next n posted membership events land, but their answers are lost
  // (HTTP 500). A posted recovery_rotate stores the bundle sent with it.
  void LoseNextMembershipAnswers(int n);
  // ---- item writes, reads and name lookups ----
  // The next item writes are refused with these answers, one each, in
  // order, before anything is logged; extra holds further members of the
  // error object as JSON members ("\"log_seq\":3"; "" for none).
  struct PutRefusal {
    int status = 400;
    std::string code;
    std::string extra;
  };
  void RefuseNextPuts(std::vector<PutRefusal> refusals);
  // Logs rec (applied, at its base + 1) just before the next write of its
  // item is decided: another device's write racing this one.
  void LogBeforeNextPut(const zvv1::SignedRecord& rec);
  // The name tag the vault keeps for an item, "" when none.
  std::string NameTagOf(const std::string& item_id) const;
  // Item writes accepted and logged, and writes answered from the
  // idempotency memory without logging again.
  int64_t AcceptedPuts() const;
  int64_t ReplayedPuts() const;
  // ---- the sealed queue ----
  // Queues a sealed operation document (raw JSON) at the next seq, which
  // it returns; an acknowledged operation leaves the queue.
  int64_t QueueSealed(const std::string& op_json);
  // The next sealed-queue reads are answered with these bodies, in order.
  void ServeSealedPages(std::vector<std::string> bodies);
  struct SealedAck {
    std::string sealedID;
    std::string outcome;
    std::string idempotencyKey;
  };
  std::vector<SealedAck> SealedAcks() const;
  size_t SealedQueued() const;

 private:
  StandinResponse Serve(const StandinRequest& req);
  StandinResponse Changes(const StandinRequest& req, const VaultFaults& f);
  std::string HeadJSON(int64_t visible, const VaultFaults& f) const;
  StandinResponse AuditPage(const StandinRequest& req, const VaultFaults& f);
  StandinResponse AuditAppend(const StandinRequest& req);
  void AppendAuditLocked(const std::vector<zvv1::Value>& envelopes);
  int64_t AppendLocked(const std::string& kind, const zvv1::SignedRecord& rec,
                       std::optional<int64_t> revision, std::optional<std::string> conflict_id);
  StandinResponse PutItem(const StandinRequest& req, const std::string& item_id);
  StandinResponse DecidePut(const zvv1::SignedRecord& rec, const std::string& item_id);
  StandinResponse GetItem(const std::string& item_id) const;
  StandinResponse Lookup(const StandinRequest& req) const;

  std::string vault_id_;
  mutable std::mutex mu_;
  std::vector<zvv1::MembershipEvent> events_;
  std::map<int64_t, std::vector<zvv1::X25519Wrap>> wraps_;
  std::vector<VaultEntry> entries_;
  std::map<std::string, zvv1::Checkpoint> checkpoints_;
  std::map<std::string, int64_t> limits_;
  VaultFaults faults_;
  std::vector<std::string> membershipRefusals_;
  int forbiddenReads_ = 0;
  std::optional<std::string> recovery_;
  int64_t bundleSeq_ = 0;
  std::vector<std::string> recoveryRefusals_;
  std::optional<std::string> sealKey_;
  std::vector<std::string> sealKeyRefusals_;
  std::vector<PutRefusal> putRefusals_;
  std::map<std::string, std::vector<zvv1::SignedRecord>> beforePut_;
  struct NameTagRow {
    int64_t keyEpoch = 0;
    std::string tag;
  };
  std::map<std::string, NameTagRow> nameTags_;
  // Idempotency key to the request body it came with and the answer given.
  std::map<std::string, std::pair<std::string, StandinResponse>> idempotency_;
  int64_t acceptedPuts_ = 0;
  int64_t replayedPuts_ = 0;
  int conflictCounter_ = 0;
  std::unique_ptr<RegistryStandin> server_;
  std::vector<AuditStored> audit_;
  std::map<std::string, zvv1::AuditCheckpoint> auditCheckpoints_;
  int auditAppends_ = 0;
  StandinResponse ServeAdded(const StandinRequest& req, const std::string& route);
  StandinResponse Create(const StandinRequest& req, const std::string& id);
  StandinResponse PostMembership(const StandinRequest& req);
  int lostMembershipAnswers_ = 0;

 public:
  // Routes a test serves itself, asked before the stand-in's own and outside
  // its lock (so they may read the stand-in); none: the stand-in answers.
  using ExtraRoutes = std::function<std::optional<StandinResponse>(const StandinRequest&)>;
  void SetExtraRoutes(ExtraRoutes routes);

 private:
  ExtraRoutes extra_;
  StandinResponse Sealed(const StandinRequest& req, const std::string& route);
  std::map<int64_t, std::string> sealed_;  // seq to the op document
  int64_t sealedSeq_ = 0;
  std::vector<std::string> sealedPages_;
  std::vector<SealedAck> sealedAcks_;
};

// Device keys and vault keys in memory.
class MemoryKeys : public keystore::Keystore {
 public:
  std::optional<keystore::DeviceSecrets> device;
  std::map<int64_t, std::string> vaultKeys;

  Error DeleteDevice(const ctx::Context&) override;
  Error DeleteVault(const ctx::Context&, std::string_view) override;
  Result<keystore::DeviceSecrets> LoadDevice(const ctx::Context&) override;
  Result<keystore::VaultKeys> LoadVaultKeys(const ctx::Context&, std::string_view) override;
  Error SaveDevice(const ctx::Context&, const keystore::DeviceSecrets& s) override;
  Error SaveVaultKey(const ctx::Context&, std::string_view, int64_t epoch,
                     std::string_view key) override;
};

// A vault with three devices and a home enabled on it as the first.
class SeededVault {
 public:
  // home: the product home (ZOLVANE_HOME) of this device.
  // kind: "shared" (with the reader's member account) or "personal" (the
  // two owner devices only).
  explicit SeededVault(std::string home, std::string kind = "shared");

  // Signs an item record by device d (by default this device) over a fresh
  // payload and appends it as the next revision of the item.
  zvv1::SignedRecord Record(const zvv1::DeviceKeys& d, const std::string& item_id,
                            int64_t base_revision, const std::string& name,
                            const std::string& value);
  // The secret name of a seeded item: distinct for every seeded item.
  static std::string SeedName(const std::string& item_id);
  // Appends `count` new items, each with one applied record by this device.
  void SeedItems(int count, int revisions_each = 1);
  // The membership event of author after the current state, appended to the
  // vault.
  void AppendEvent(const zvv1::DeviceKeys& author, const std::string& type, zvv1::Object body);
  // A checkpoint of device d over the vault's log as it stands at log_seq
  // with the given state digest.
  zvv1::Checkpoint SignedCheckpoint(const zvv1::DeviceKeys& d, int64_t log_seq,
                                    const std::string& state_digest) const;

  // Seals and stores a recovery bundle: seq 1, the vault key of epoch 1,
  // this device as its owner, under password and the 32-byte recovery key,
  // with the cheapest password parameters. Its checkpoint is cp, or one at
  // log seq 0 over a made-up state digest (enough for reading the bundle,
  // not for recovering from it).
  void SeedRecoveryBundle(const std::string& password, const std::string& recovery_key,
                          const std::optional<zvv1::Checkpoint>& cp = std::nullopt);

  // Opens the engine of the home; the returned engine uses the stand-in.
  Result<std::unique_ptr<secretsync::Engine>> Open(const ctx::Context& ctx);

  std::string vaultID;
  std::string syncDir;
  std::string vaultKey;
  zvv1::DeviceKeys self;    // this device, an owner
  zvv1::DeviceKeys peer;    // another owner device
  zvv1::DeviceKeys reader;  // a device of a reader member
  std::string recoverySeed;
  zvv1::MembershipState state;
  std::unique_ptr<VaultStandin> vault;
  std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();
  std::unique_ptr<secrets::Store> store;
  secretsync::StoreTarget target;
  // The revision each seeded item is at.
  std::map<std::string, int64_t> revisions;

 private:
  void Reverify();
  std::vector<zvv1::MembershipEvent> events_;
  int itemCounter_ = 0;
};

// A device with fixed secrets from a number.
zvv1::DeviceKeys StandinDevice(int n, const std::string& account, const std::string& role);

// A stable 22-character id from a number.
std::string StandinID(int n);

// Opens an engine with o (its transport left out) whose transport talks to
// the stand-in at url; for a second home on one vault.
Result<std::unique_ptr<secretsync::Engine>> OpenOnStandin(const ctx::Context& ctx,
                                                          secretsync::OpenOptions o,
                                                          const std::string& url);
// A transport factory whose transports talk to the stand-in at url with
// tokens nobody checks.
secretsync::TransportFactory StandinTransport(const std::string& url);

}  // namespace zv::testing
