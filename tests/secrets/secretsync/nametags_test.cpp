// Name tags on uploads, the name lookup with its checks of every hit, the
// outbox's size check and key renewal, and the alias-shadow report.
#include "secrets/secretsync/nametags.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <filesystem>

#include "base/errors/error.h"
#include "platform/fsutil/atomic.h"
#include "secrets/secrets/aliases.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/outbox.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/push.h"
#include "secrets/secretsync/steps.h"
#include "secrets/zvvhttp/errors.h"
#include "support/vault_standin.h"
#include "sync_fixture.h"

namespace zv::secretsync {
namespace {

using namespace testfix;

// Holds the key of epoch 1 only. Tests rely on epoch 2 being absent to see what happens when a
// record's key is not at hand.
class Tags : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    vks_[1] = kKeyE1;
  }
  // Seals p under one fixed item id, with the key that belongs to the epoch: kKeyE1 for 1 and
  // kKeyE2 for any other. The tombstone flag is set on the record alone; the payload stays as
  // given.
  zvv1::SignedRecord Seal(const zvv1::ItemPayload& p, bool tombstone = false, int64_t epoch = 1) {
    NewRecord in;
    in.itemID = ID(0x41);
    in.tombstone = tombstone;
    in.payload = p;
    auto rec = sealRecord(engine_, epoch, epoch == 1 ? kKeyE1 : kKeyE2, in);
    EXPECT_TRUE(rec.ok()) << rec.error().Message();
    return *rec;
  }
  keystore::VaultKeys vks_;
};

// A record that should have no tag gives an empty optional, not an error, so it can still be
// uploaded. An empty kind counts as not being a secret.
TEST_F(Tags, OnlyLiveSecretsCarryATag) {
  zvv1::ItemPayload policy = Live({{"schema", "zolvane.secret/v1"}, {"kind", "policy"}});
  zvv1::ItemPayload badKind = Live({{"schema", "zolvane.secret/v1"}, {"kind", ""}});
  zvv1::ItemPayload secret = Live({{"schema", "zolvane.secret/v1"}, {"kind", "secret"}});
  struct Case {
    const char* name;
    zvv1::SignedRecord rec;
    bool tagged;
  };
  const std::vector<Case> cases = {
      {"live secret", Seal(Live()), true},
      {"kind secret", Seal(secret), true},
      {"deletion", Seal(Live(), true), false},
      {"policy item", Seal(policy), false},
      {"empty kind", Seal(badKind), false},
  };
  // Expected from the name in the default payload, with the same key, vault and epoch the records
  // were sealed under.
  const std::string want = ComputeNameTag(kKeyE1, kVault, 1, "API_KEY").value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tag = NameTagFor(engine_, vks_, c.rec);
    ASSERT_TRUE(tag.ok()) << tag.error().Message();
    ASSERT_EQ(tag->has_value(), c.tagged);
    if (c.tagged) {
      EXPECT_EQ((*tag)->Tag, want);
      EXPECT_EQ((*tag)->KeyEpoch, 1);
    }
  }
  // The record is a live secret, so it would need a tag, but vks_ has no key for its epoch. That
  // is an error and not a silently untagged upload, which would leave the item impossible to find
  // by name.
  auto missing = NameTagFor(engine_, vks_, Seal(Live(), false, 2));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "secretsync: no vault key for epoch 2");
}

// Both spellings look the same to a user, so they must lead to the same item. The epoch and the
// key each change the tag on their own, which is why a lookup has to compute one tag for each
// epoch it asks about.
TEST_F(Tags, OneNameInTwoNormalFormsGivesOneTag) {
  const std::string composed = "CAF\xC3\x89";    // É
  const std::string decomposed = "CAFE\xCC\x81";  // E + combining acute
  EXPECT_EQ(ComputeNameTag(kKeyE1, kVault, 1, composed).value(),
            ComputeNameTag(kKeyE1, kVault, 1, decomposed).value());
  EXPECT_NE(ComputeNameTag(kKeyE1, kVault, 1, composed).value(),
            ComputeNameTag(kKeyE1, kVault, 2, composed).value());
  EXPECT_NE(ComputeNameTag(kKeyE1, kVault, 1, composed).value(),
            ComputeNameTag(kKeyE2, kVault, 1, composed).value());
}

// The tag is an extra: when the vault offers no lookups or the tagged body would be too large, the
// plain record from the outbox row is sent instead and the upload goes ahead.
TEST_F(Tags, UploadBodyCarriesTheTagOnlyWhenOfferedAndItFits) {
  zvv1::SignedRecord rec = Seal(Live());
  syncstate::OutboxRow row = OutboxRowFor(engine_, rec).value();
  PullState ps;
  ps.vks = vks_;
  ServerLimits limits;
  limits.request_body_max_bytes = 262144;

  // lookup_tags_max has not been set yet, which counts as no offer.
  EXPECT_EQ(ItemPutBodyFor(engine_, ps, limits, row, rec).value(), row.Body);
  limits.lookup_tags_max = 5;
  const std::string tagged = ItemPutBodyFor(engine_, ps, limits, row, rec).value();
  auto v = zvv1::CJSONParse(tagged);
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->Find("name_tag"), nullptr);
  EXPECT_EQ(v->Find("name_tag")->Find("tag")->as_string(),
            ComputeNameTag(kKeyE1, kVault, 1, "API_KEY").value());
  // The tagged body wraps the record next to the tag. Written out canonically, the inner record
  // has to equal the row's body byte for byte.
  EXPECT_EQ(zvv1::CJSONString(*v->Find("record")).value(), row.Body);

  // The limit is inclusive: a body of exactly this size keeps its tag, and one byte less makes it
  // fall back to the plain record.
  limits.request_body_max_bytes = static_cast<int64_t>(tagged.size());
  EXPECT_EQ(ItemPutBodyFor(engine_, ps, limits, row, rec).value(), tagged);
  limits.request_body_max_bytes -= 1;
  EXPECT_EQ(ItemPutBodyFor(engine_, ps, limits, row, rec).value(), row.Body);

  // A deletion goes untagged.
  zvv1::SignedRecord del = Seal(Live(), true);
  syncstate::OutboxRow delRow = OutboxRowFor(engine_, del).value();
  EXPECT_EQ(ItemPutBodyFor(engine_, ps, limits, delRow, del).value(), delRow.Body);
}

TEST_F(Tags, RecordFitsTheVaultsLimitsAndTheOutboxCap) {
  zvv1::SignedRecord rec = Seal(Live());
  syncstate::OutboxRow row = OutboxRowFor(engine_, rec).value();
  // Limits are derived from the real sizes, so the cases sit exactly on the boundary however long
  // the sealed record turns out.
  const int64_t body = static_cast<int64_t>(row.Body.size());
  const int64_t env = static_cast<int64_t>(zvv1::CJSONString(rec.Env.JSONValue()).value().size());
  struct Case {
    const char* name;
    int64_t requestMax, envelopeMax, lookupTags;
    bool fits;
  };
  // Both limits are inclusive. Once the vault offers lookups, 96 bytes are set aside for the tag:
  // a request limit of body + 96 fits and body + 95 does not, although the bare record would still
  // go through.
  const std::vector<Case> cases = {
      {"exactly the request limit", body, env, 0, true},
      {"one byte over", body - 1, env, 0, false},
      {"room for the tag kept", body + 96, env, 5, true},
      {"tag room missing by one", body + 95, env, 5, false},
      {"envelope at its limit", body, env, 0, true},
      {"envelope over", body, env - 1, 0, false},
  };
  for (const Case& c : cases) {
    ServerLimits l;
    l.request_body_max_bytes = c.requestMax;
    l.envelope_max_bytes = c.envelopeMax;
    l.lookup_tags_max = c.lookupTags;
    EXPECT_EQ(RecordFits(rec, row, l).value(), c.fits) << c.name;
  }
  // Whatever the vault publishes, no body over the outbox's own cap fits.
  syncstate::OutboxRow big = row;
  // One byte over the cap fails although the request limit is ten times as large; removing that
  // byte below lands exactly on the cap, which fits. The filler is no record, so it is the length
  // that counts here.
  big.Body = std::string(static_cast<size_t>(kOutboxBodyCap) + 1, 'x');
  ServerLimits generous;
  generous.request_body_max_bytes = 10 * kOutboxBodyCap;
  generous.envelope_max_bytes = env;
  EXPECT_FALSE(RecordFits(rec, big, generous).value());
  big.Body.pop_back();
  EXPECT_TRUE(RecordFits(rec, big, generous).value());
}

// A renewed key keeps the part before the dot, since that part tells deletions from other uploads.
// A key with no dot, or with nothing before it, becomes an item key.
TEST_F(Tags, RenewedKeysKeepTheirKind) {
  struct Case {
    const char* key;
    const char* prefix;
  };
  for (const Case& c : std::vector<Case>{{"delete.AAAAAAAAAAAAAAAAAAAAAA", "delete."},
                                         {"item.AAAAAAAAAAAAAAAAAAAAAA", "item."},
                                         {"nodotatallxxxxxxxx", "item."},
                                         {".AAAAAAAAAAAAAAAAAAAAAA", "item."}}) {
    const std::string fresh = RenewIdempotencyKey(c.key);
    EXPECT_EQ(fresh.rfind(c.prefix, 0), 0u) << c.key;
    // The new part has 22 characters whatever the old key's length was, as the key without a dot
    // shows.
    EXPECT_EQ(fresh.size(), std::string(c.prefix).size() + 22) << c.key;
    EXPECT_NE(fresh, c.key);
  }
  // The same input gives two different keys, so the result cannot be computed from the old key
  // alone.
  EXPECT_NE(RenewIdempotencyKey("item.x"), RenewIdempotencyKey("item.x"));
  EXPECT_TRUE(IsDeletionKey("delete.x"));
  // The dot is part of the match; a longer word that merely starts the same is no deletion.
  EXPECT_FALSE(IsDeletionKey("deleted.x"));
  EXPECT_FALSE(IsDeletionKey("item.x"));
}

// Works out the base revision for a further change to an item that already has records waiting.
// Each queued record will raise the revision by one, so the next base is that of the last queued
// record plus one.
TEST_F(Tags, NextBasesFollowTheLastQueuedRecordOfEachItem) {
  auto row = [&](const std::string& item, int64_t base) {
    NewRecord in;
    in.itemID = item;
    in.base = base;
    in.payload = Live();
    return OutboxRowFor(engine_, sealRecord(engine_, 1, kKeyE1, in).value()).value();
  };
  // Item 0x41 is queued on bases 3 and 4, so its next base is 5; item 0x42 is new with base 0, so
  // its next is 1. Rows have to be in queue order for the last one to win.
  std::vector<syncstate::OutboxRow> rows = {row(ID(0x41), 3), row(ID(0x42), 0),
                                            row(ID(0x41), 4)};
  syncstate::OutboxRow audit;
  audit.Kind = "audit";
  // Not parseable on purpose: rows of this kind must be passed over by their Kind before the body
  // is looked at.
  audit.Body = "not a record";
  rows.push_back(audit);
  auto next = PendingNextBase(rows);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, (std::map<std::string, int64_t>{{ID(0x41), 5}, {ID(0x42), 1}}));
  // The same kind of damage in a record row is corrupt state. Skipping it would hand out a base
  // that is too low.
  rows[1].Body = "{}";
  EXPECT_TRUE(errors::Is(PendingNextBase(rows).error(), ErrCorruptState()));
}

// Counts down from the current epoch, leaves out those without a key and stops at the vault's
// maximum. Without key 5 and with room for two, the answer is 4 and 3: a missing epoch does not
// use up a place.
TEST_F(Tags, LookupAsksTheNewestEpochsItHoldsKeysFor) {
  keystore::VaultKeys all;
  // All epochs share one key, as only the presence of a key matters to this function.
  for (int64_t e = 1; e <= 5; ++e) all[e] = kKeyE1;
  keystore::VaultKeys noFive = all;
  noFive.erase(5);
  struct Case {
    const char* name;
    int64_t current, max;
    const keystore::VaultKeys* vks;
    std::vector<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{{"two of five", 5, 2, &all, {5, 4}},
                                         {"no key for five", 5, 2, &noFive, {4, 3}},
                                         {"more room than epochs", 3, 10, &all, {3, 2, 1}},
                                         {"no lookup", 5, 0, &all, {}},
                                         {"only the first key held", 5, 2, &vks_, {1}}}) {
    EXPECT_EQ(LookupEpochs(c.current, c.max, *c.vks), c.want) << c.name;
  }
}

// ---- the lookup against a vault ----

// Answers lookups and item reads from a script, with a meta that offers
// lookups: the hits the vault returns are the test's to choose.
class LookupTransport : public ScriptedTransport {
 public:
  int64_t tagsMax = 2;
  Result<zvvhttp::Meta> Meta(const ctx::Context&) override {
    zvvhttp::Meta m;
    m.SyncEnabled = true;
    // Without this limit the vault would count as offering no lookups, and LookupName would refuse
    // before it reached the scripted answers.
    m.Limits["lookup_tags_max"] = tagsMax;
    return m;
  }
};

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = std::make_unique<testing::SeededVault>(home_.zolvane_home());
    v_->vault->SetLimit("lookup_tags_max", 4);
    auto e = v_->Open(bg_);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
  }
  void TearDown() override {
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }
  // Queues a record of this device and runs one push after a pull, as a
  // cycle would; the vault keeps the tag the push sends.
  std::string Upload(int n, const std::string& name) {
    const std::string item = testing::StandinID(n);
    NewRecord in;
    in.itemID = item;
    in.payload = Live({{"schema", "zolvane.secret/v1"}}, name);
    auto rec = sealRecord(*e_, 1, v_->vaultKey, in).value();
    auto row = OutboxRowFor(*e_, rec).value();
    EXPECT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) {
      return tx.EnqueueOutbox(bg_, row).error();
    }));
    Sync();
    return item;
  }
  // The push works on the state that the pull before it returned. The closing pull brings the
  // local state up to date with what the push has landed.
  void Sync() {
    auto limits = CheckMeta(bg_, *e_).value();
    Report r;
    auto ps = PullWithRetry(bg_, *e_, r, limits);
    ASSERT_TRUE(ps.ok()) << ps.error().Message();
    PushResult p = PushOutbox(bg_, *e_, *ps, r, limits, std::nullopt);
    ASSERT_FALSE(p.fatalErr) << p.fatalErr.Message();
    ASSERT_TRUE(PullWithRetry(bg_, *e_, r, limits).ok());
  }
  // A failed lookup is recorded as a test failure and returned as no hits, so look for that
  // failure before trusting an empty result.
  std::vector<NameLookupHit> Hits(const std::string& name) {
    auto hits = e_->LookupName(bg_, name);
    EXPECT_TRUE(hits.ok()) << hits.error().Message();
    return hits.ok() ? *hits : std::vector<NameLookupHit>{};
  }

  testing::ScopedHome home_;
  const ctx::Context bg_ = ctx::Context::Background();
  std::unique_ptr<testing::SeededVault> v_;
  std::unique_ptr<Engine> e_;
};

TEST_F(Lookup, FindsVerifiedItemsByName) {
  const std::string db = Upload(1, "DB_URL");
  const std::string cafe = Upload(2, "CAF\xC3\x89");
  Upload(3, "OTHER");
  EXPECT_FALSE(v_->vault->NameTagOf(db).empty());

  EXPECT_EQ(Hits("DB_URL"), (std::vector<NameLookupHit>{{db, 1, 1}}));
  // Uploaded in composed form and asked for in decomposed form, so the lookup has to normalise the
  // name as the upload did.
  EXPECT_EQ(Hits("CAFE\xCC\x81"), (std::vector<NameLookupHit>{{cafe, 1, 1}}));
  // A name that nobody uses is an empty answer, not an error.
  EXPECT_TRUE(Hits("NOBODY").empty());

  // Another device deletes the item: the vault still answers the tag, the
  // item read shows the deletion, and the hit is left out.
  zvv1::SignedRecord r;
  r.VaultID = v_->vaultID;
  r.ItemID = db;
  r.BaseRevision = 1;
  r.KeyEpoch = 1;
  r.Tombstone = true;
  r.Author = v_->peer.Record.DeviceID;
  r.TS = 1'800'000'000'000;
  zvv1::ItemPayload deleted;
  deleted.Deleted = true;
  // The envelope is sealed with a context taken from r, so the fields above have to be filled in
  // first, and the signature comes last because it covers the finished record.
  r.Env = zvv1::SealItem(v_->vaultKey, r.Context(), deleted).value();
  v_->vault->Append("applied", zvv1::SignRecord(v_->peer.SignSeed, r).value(), 2, std::nullopt);
  EXPECT_TRUE(Hits("DB_URL").empty());

  // A current record that names another secret is no hit either.
  v_->vault->Append("applied", v_->Record(v_->peer, cafe, 1, "RENAMED", "v"), 2, std::nullopt);
  // The vault still holds the tag of the old name. The hit is dropped because the name inside the
  // current record is compared with the one asked for.
  EXPECT_TRUE(Hits("CAF\xC3\x89").empty());
}

TEST_F(Lookup, RefusedWithoutOfferOrSyncedState) {
  // Takes effect on an engine that is already open, and raising it again below does too: the offer
  // is looked at anew for each lookup.
  v_->vault->SetLimit("lookup_tags_max", 0);
  EXPECT_TRUE(errors::Is(e_->LookupName(bg_, "DB_URL").error(), ErrNoLookup()));
  // No membership stored yet: nothing to verify hits against.
  v_->vault->SetLimit("lookup_tags_max", 2);
  EXPECT_TRUE(errors::Is(e_->LookupName(bg_, "DB_URL").error(), ErrNotSynced()));
  // No vault key for any epoch asked.
  Sync();
  // Membership is stored by now, so the keys are all that is missing; the caller sees the same
  // error as before the first sync.
  v_->keys->vaultKeys.clear();
  EXPECT_TRUE(errors::Is(e_->LookupName(bg_, "DB_URL").error(), ErrNotSynced()));
}

// A hit has to match a tag and epoch that were asked for, and each item may appear once. One bad
// hit fails the whole lookup instead of being dropped, and all four cases end in the same error.
TEST_F(Lookup, HitsThatWereNotAskedForFailTheLookup) {
  const std::string item = Upload(1, "DB_URL");
  const std::string tag = ComputeNameTag(v_->vaultKey, v_->vaultID, 1, "DB_URL").value();
  const std::string other = ComputeNameTag(v_->vaultKey, v_->vaultID, 1, "OTHER").value();
  // Writes the hit as raw JSON, so that a case can hold an id that no typed value would accept.
  auto hit = [](const std::string& id, int64_t epoch, const std::string& t) {
    return R"({"item_id":")" + id + R"(","key_epoch":)" + std::to_string(epoch) +
           R"(,"revision":1,"tag":")" + t + R"("})";
  };
  struct Case {
    const char* name;
    std::string hits;
  };
  const std::vector<Case> cases = {
      {"another tag", hit(item, 1, other)},
      {"an epoch not asked", hit(item, 2, tag)},
      {"the same item twice", hit(item, 1, tag) + "," + hit(item, 1, tag)},
      {"a malformed id", hit("not-an-id", 1, tag)},
  };
  auto scripted = std::make_shared<LookupTransport>();
  e_->tr = scripted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted->calls.clear();
    // Replaces whatever the case before left unused, so each case starts with its own answers.
    scripted->answers = {zvvhttp::Response{200, R"({"hits":[)" + c.hits + "]}"}};
    // A duplicate's first copy is read before the second is met.
    if (std::string(c.name) == "the same item twice") {
      scripted->answers.push_back(zvvhttp::Response{
          200, R"({"revision":1,"tombstone":true,"record":null})"});
    }
    auto got = e_->LookupName(bg_, "DB_URL");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(errors::Is(got.error(), zvvhttp::ErrMalformedResponse()));
    EXPECT_EQ(got.error().Message(),
              "zvvhttp: malformed server response: lookup hit names no requested tag");
    ASSERT_FALSE(scripted->calls.empty());
    // The transport offers two tags, but only the key of epoch 1 is held, so the request carries a
    // single pair of epoch and tag.
    EXPECT_EQ(scripted->calls[0].path, "/v1/vaults/" + v_->vaultID +
                                           "/lookup?key_epoch=1&tag=" + tag);
  }
}

// ---- alias shadows ----

class AliasShadows : public Lookup {
 protected:
  // Creates the directory as well, since the tests write the file before anything else has made
  // its folder.
  std::string AliasesFile() {
    std::filesystem::create_directories(home_.zolvane_home() + "/secrets");
    return home_.zolvane_home() + "/secrets/aliases.json";
  }
};

// A shadow is reported only if it appears while the cycle runs. API has no secret before and one
// after, so it is reported; OLD was shadowed from the start and FREE never is.
TEST_F(AliasShadows, ReportsOnlyAliasesTheCycleShadowed) {
  EXPECT_EQ(AliasesPath(*e_), AliasesFile());
  ASSERT_FALSE(v_->store->Set(bg_, "OLD", "x", "ada"));
  ASSERT_FALSE(secrets::SaveAliases(
      AliasesFile(), {{"API", "OPENAI_KEY", {}}, {"OLD", "LEGACY", {}}, {"FREE", "ANY", {}}}));
  Report report;
  const Error failed = Error::New("the cycle failed");
  Error err = CheckAliasShadows(bg_, *e_, report, [&]() -> Error {
    // Stands in for a pull that brings in a secret with the alias's name. The callback then fails,
    // which shows that the report is still made and the cycle's own error is what comes back.
    EXPECT_FALSE(v_->store->Set(bg_, "API", "pulled", "peer"));
    return failed;
  });
  EXPECT_EQ(err.Message(), "the cycle failed");
  EXPECT_EQ(report.Attention,
            (std::vector<Attention>{{"alias_shadowed", "alias -> OPENAI_KEY", "", "API"}}));

  // Shadowed before the cycle: not reported again.
  report = Report{};
  ASSERT_FALSE(CheckAliasShadows(bg_, *e_, report, [] { return Error(); }));
  EXPECT_TRUE(report.Attention.empty());
}

// The shadow check is a side job: if the aliases cannot be read, the cycle still runs, nothing is
// reported and the bad file is not turned into an error.
TEST_F(AliasShadows, AnUnreadableAliasesFileChangesNothing) {
  ASSERT_FALSE(fsutil::WriteFileAtomicDurable(AliasesFile(), "not json", 0600));
  Report report;
  bool ran = false;
  ASSERT_FALSE(CheckAliasShadows(bg_, *e_, report, [&] {
    ran = true;
    return Error();
  }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(report.Attention.empty());
}

}  // namespace
}  // namespace zv::secretsync
