#include "secrets/secretsync/sealkey.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/sealkey.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using enrolfix::Bg;

// A seeded vault whose engine (a human owner device) has just pulled.
struct Pulled {
  // as_reader: the engine signs as the vault's reader device instead.
  explicit Pulled(const std::string& root, bool remote = true, bool as_reader = false) : v(root) {
    // The limits have to be on the vault before the pull at the end of the constructor, since that
    // pull fills the limits member used by later calls.
    if (remote) {
      v.vault->SetLimit("sealed_ttl_s", 600);
      v.vault->SetLimit("sealed_page_max", 50);
    }
    auto opened = v.Open(Bg());
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    e = std::move(opened).value();
    if (as_reader) {
      // Id, signing seed and key-exchange secret change together and before the pull, so that the
      // engine acts consistently as the reader. Changing the id alone would leave it signing with
      // another device's seed.
      e->cfg.DeviceID = v.reader.Record.DeviceID;
      e->dev.SignSeed = v.reader.SignSeed;
      e->dev.KxSecret = v.reader.KxSecret;
    }
    Repull();
  }
  ~Pulled() {
    if (e) (void)e->Close();
  }
  void Repull() {
    Report r;
    // The pulled state and the limits are taken inside the same locked operation, so they belong
    // together. If the pull fails, the macro returns early and the limits keep their former
    // values.
    Error err = LockedOp(Bg(), *e, {}, r, [&](Report& rr, const ServerLimits& l) -> Error {
      ZV_ASSIGN_OR_RETURN(ps, PullWithRetry(Bg(), *e, rr, l));
      limits = l;
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
  }
  // Uses the state and limits of the last Repull. The drain flag tells EnsureSealKey whether the
  // caller means to drain sealed writes in this cycle.
  Result<SealKeyState> Ensure(bool drain, Report& report) {
    return EnsureSealKey(Bg(), *e, ps, drain, report, limits);
  }
  // A seal-key document for epoch signed by d over vault_key.
  std::string Doc(const zvv1::DeviceKeys& d, const std::string& vault_key, int64_t epoch) {
    // Signer, vault key and epoch are chosen separately, so a test can build a document that is
    // well formed and wrong in exactly one respect.
    auto doc = zvv1::BuildSealKeyDoc(vault_key, v.vaultID, epoch, v.state.Seq,
                                     d.Record.DeviceID, 1'800'000'000'000, d.SignSeed);
    EXPECT_TRUE(doc.ok()) << doc.error().Message();
    return zvv1::CJSONString(doc->JSONValue()).value();
  }
  int64_t StoredEpoch() {
    int64_t out = 0;
    (void)e->state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
      // A missing entry reads as 0, which the tests take to mean that no epoch has been vouched
      // for; the epochs they use start at 1.
      out = tx.MetaInt(Bg(), "seal_key_epoch").value().value_or(0);
      return {};
    });
    return out;
  }
  // Counts PUT requests by method alone, so a test compares the count with an earlier one or
  // expects none at all.
  size_t Puts() { return enrolfix::CountMethod(*v.vault, "PUT"); }

  // The vault is declared before the engine, so it is destroyed after it.
  testing::SeededVault v;
  std::unique_ptr<Engine> e;
  PullState ps;
  ServerLimits limits;
};

TEST(EnsureSealKey, EachPublishedStateGivesItsOutcome) {
  enum class Want { ready, notReady, alarm };
  struct Case {
    const char* name;
    std::function<void(Pulled&)> setup;
    bool drain;
    Want want;
    bool published;       // this device PUT a document
    bool attention;       // "seal_key_mismatch" reported
    int64_t storedAfter;  // seal_key_epoch afterwards
  };
  // A document built over this key can carry a valid signature from the peer and still name a
  // different seal key from the one this vault's key yields.
  const std::string otherKey(32, '\x77');
  // Replacing a document does not by itself decide readiness. After an absent or stale one the
  // device is ready at once; after an invalid or mismatching one it publishes too, but reports it
  // and is not ready in this call. The stored epoch becomes 1 whenever the key was found valid or
  // the publication was accepted, and it stays 0 when the vault answers with a conflict.
  const std::vector<Case> cases = {
      {"absent: an owner publishes and is ready", [](Pulled&) {}, false, Want::ready, true, false,
       1},
      {"valid: ready without a write",
       [](Pulled& p) { p.v.vault->SetSealKey(p.Doc(p.v.peer, p.v.vaultKey, 1)); }, true,
       Want::ready, false, false, 1},
      {"stale: another epoch's document is replaced",
       [](Pulled& p) { p.v.vault->SetSealKey(p.Doc(p.v.peer, p.v.vaultKey, 2)); }, true,
       Want::ready, true, false, 1},
      {"invalid: unparsable, reported and replaced, not ready yet",
       [](Pulled& p) { p.v.vault->SetSealKey(R"({"v":1})"); }, true, Want::notReady, true, true, 1},
      {"invalid: signed by a reader device",
       [](Pulled& p) { p.v.vault->SetSealKey(p.Doc(p.v.reader, p.v.vaultKey, 1)); }, true,
       Want::notReady, true, true, 1},
      {"mismatch before this epoch was vouched for: replaced and reported",
       [&](Pulled& p) { p.v.vault->SetSealKey(p.Doc(p.v.peer, otherKey, 1)); }, true,
       Want::notReady, true, true, 1},
      {"mismatch after this epoch was vouched for: alarm",
       [&](Pulled& p) {
         // The document is the same as in the case before. The stored epoch set here is the one
         // difference, and it turns a replacement into an alarm with no PUT.
         p.v.vault->SetSealKey(p.Doc(p.v.peer, otherKey, 1));
         (void)p.e->state->Update(Bg(), [](syncstate::Tx& tx) {
           return tx.SetMetaInt(Bg(), "seal_key_epoch", 1);
         });
       },
       true, Want::alarm, false, false, 1},
      {"concurrent publication lost: not ready, no error",
       [](Pulled& p) { p.v.vault->QueueSealKeyRefusals({"conflict"}); }, true, Want::notReady,
       true, false, 0},
  };
  testing::ScopedHome scoped;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered directory, so no stored epoch carries over from one case to
    // the next.
    Pulled p(scoped.zolvane_home() + "/" + std::to_string(++n));
    c.setup(p);
    // Taken after the setup, so that just the requests made by Ensure are counted.
    const size_t puts = p.Puts();
    Report report;
    auto got = p.Ensure(c.drain, report);
    if (c.want == Want::alarm) {
      ASSERT_FALSE(got.ok());
      const AlarmError* a = AsAlarmError(got.error());
      ASSERT_NE(a, nullptr) << got.error().Message();
      EXPECT_EQ(a->Code, "seal_key");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->keyEpoch, 1);
      EXPECT_EQ(got->ready, c.want == Want::ready);
    }
    // This counts attempts, not successes: the case that loses to a concurrent publication expects
    // true because its PUT was sent, though the vault refused it.
    EXPECT_EQ(p.Puts() > puts, c.published);
    const bool reported = !report.Attention.empty() &&
                          report.Attention.front().Code == "seal_key_mismatch";
    EXPECT_EQ(reported, c.attention);
    EXPECT_EQ(p.StoredEpoch(), c.storedAfter);
  }
}

TEST(EnsureSealKey, LoserOfAConcurrentPublicationIsReadyOnceTheWinnersKeyIsSeen) {
  testing::ScopedHome scoped;
  Pulled p(scoped.zolvane_home());
  p.v.vault->QueueSealKeyRefusals({"conflict"});
  Report report;
  auto first = p.Ensure(true, report);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(first->ready);
  // The refused key must not be remembered. With epoch 1 stored, a differing key from the winner
  // would be an alarm instead of something to replace.
  EXPECT_EQ(p.StoredEpoch(), 0);
  // The other owner's PUT is what the vault kept.
  p.v.vault->SetSealKey(p.Doc(p.v.peer, p.v.vaultKey, 1));
  auto next = p.Ensure(true, report);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_TRUE(next->ready);
  EXPECT_EQ(p.StoredEpoch(), 1) << "a key found valid is vouched for like one published";
}

TEST(EnsureSealKey, AReaderOnlyAsksWhenItDrainsAndNeverPublishes) {
  testing::ScopedHome scoped;
  Pulled p(scoped.zolvane_home(), true, true);
  Report report;
  // Without a drain the reader has no use for the key, so it reports not ready and sends no
  // seal-key request at all.
  auto idle = p.Ensure(false, report);
  ASSERT_TRUE(idle.ok()) << idle.error().Message();
  EXPECT_FALSE(idle->ready);
  EXPECT_EQ(p.v.vault->CountRequests("/seal-key"), 0u);
  // A missing key is no error for a reader, but it does not fill the gap as an owner would. It
  // becomes ready once the peer's document is there.
  auto absent = p.Ensure(true, report);
  ASSERT_TRUE(absent.ok()) << absent.error().Message();
  EXPECT_FALSE(absent->ready);
  EXPECT_EQ(p.Puts(), 0u);
  p.v.vault->SetSealKey(p.Doc(p.v.peer, p.v.vaultKey, 1));
  auto valid = p.Ensure(true, report);
  ASSERT_TRUE(valid.ok()) << valid.error().Message();
  EXPECT_TRUE(valid->ready);
}

TEST(PublishSealKeyAfterRekey, AnOwnerPublishesTheNewEpochAtOnce) {
  struct Case {
    const char* name;
    bool remote, reader, published;
  };
  const std::vector<Case> cases = {
      {"owner", true, false, true},
      {"reader", true, true, false},
      {"no remote limits", false, false, false},
  };
  testing::ScopedHome scoped;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pulled p(scoped.zolvane_home() + "/" + std::to_string(++n), c.remote, c.reader);
    // No rekey runs here. The membership state is copied and its epoch raised from the pulled one
    // to 2, and 32 fixed bytes passed below stand for the new vault key.
    zvv1::MembershipState after = p.ps.mv.state;
    after.KeyEpoch = 2;
    PublishSealKeyAfterRekey(Bg(), *p.e, std::string(32, '\x52'), p.limits, after);
    const auto doc = p.v.vault->sealKey();
    EXPECT_EQ(doc.has_value(), c.published);
    // Publishing also stores epoch 2. The other cases stay at 0, since Ensure is not called in
    // this test and nothing else has stored an epoch.
    EXPECT_EQ(p.StoredEpoch(), c.published ? 2 : 0);
    if (doc) {
      auto parsed = zvv1::ParseSealKeyDoc(zvv1::ParseJSON(*doc).value());
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(parsed->KeyEpoch, 2);
      EXPECT_EQ(parsed->Author, p.v.self.Record.DeviceID);
    }
  }
}

TEST(EnsureSealKey, WithoutRemoteLimitsNothingIsAsked) {
  testing::ScopedHome scoped;
  Pulled p(scoped.zolvane_home(), false);
  const size_t before = p.v.vault->CountRequests("/seal-key");
  Report report;
  // The drain flag is set on purpose: even a caller that wants to drain causes no request when the
  // vault publishes no sealed limits.
  auto got = p.Ensure(true, report);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got->ready);
  EXPECT_EQ(p.v.vault->CountRequests("/seal-key"), before);
}

TEST(EnsureSealKey, AnOwnerThatVouchedForTheEpochAsksNothingUnlessItDrains) {
  testing::ScopedHome scoped;
  Pulled p(scoped.zolvane_home());
  Report report;
  // The first call publishes and stores epoch 1, which is what allows the next call to skip the
  // request.
  ASSERT_TRUE(p.Ensure(false, report).ok());
  ASSERT_EQ(p.StoredEpoch(), 1);
  const size_t before = p.v.vault->CountRequests("/seal-key");
  auto idle = p.Ensure(false, report);
  ASSERT_TRUE(idle.ok());
  // Not ready means here that the key was not looked at, not that it is bad. The draining call
  // below checks it and gets ready.
  EXPECT_FALSE(idle->ready);
  EXPECT_EQ(p.v.vault->CountRequests("/seal-key"), before);
  auto draining = p.Ensure(true, report);
  ASSERT_TRUE(draining.ok());
  EXPECT_TRUE(draining->ready);
}

}  // namespace
}  // namespace zv::secretsync
