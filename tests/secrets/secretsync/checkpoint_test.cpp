/*
 * Takes RecordCheckpoint through one sync cycle at a time and checks what it stores, what it posts
 * and which alarm it raises. The fixture keeps one input, in_, that tests change between runs; Run
 * fills in the stored checkpoint before handing it over, so each run is judged against what the
 * last one left. A changed state is signed, stored and then posted, an unchanged one is posted
 * again until the vault lists it, and a state behind the stored one is refused. The last test
 * needs no engine: it parses a peer's checkpoint first and then verifies its signature against a
 * membership state.
 */
#include "secrets/secretsync/checkpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/sync_fixture.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {
namespace {

using namespace testfix;

// Folds an error into one comparable string: "none" for success, the bare code for an alarm, and
// "error: " with the message for anything else, so a plain error cannot pass for an alarm.
std::string AlarmOf(const Error& err) {
  if (!err) return "none";
  const AlarmError* a = AsAlarmError(err);
  return a ? a->Code : "error: " + err.Message();
}

class SyncCheckpoint : public EngineTest {
 protected:
  // The starting position that later tests move from: membership 3, log 10, key epoch 1. ownServer
  // is left unset, so the vault counts as listing no checkpoint of this device.
  SyncCheckpoint() {
    in_.membershipSeq = 3;
    in_.membershipHead = Digest(0x11);
    in_.logSeq = 10;
    in_.keyEpoch = 1;
    in_.digest = Digest(0x22);
  }

  // Reads through a view of the state store, so looking does not change what is stored. The result
  // is empty until a first checkpoint has been recorded.
  std::optional<zvv1::Checkpoint> Witnessed() {
    std::optional<zvv1::Checkpoint> cp;
    EXPECT_FALSE(engine_.state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(cp, tx.WitnessedCheckpoint(Bg()));
      return {};
    }));
    return cp;
  }

  // One cycle's checkpoint step: the pull loads the witnessed checkpoint
  // first.
  Error Run() {
    in_.witnessed = Witnessed();
    return RecordCheckpoint(Bg(), engine_, in_);
  }

  // Turns a checkpoint into its document text, so that one string comparison covers all its
  // written members, the signature included, and can be held against a posted body.
  std::string Doc(const zvv1::Checkpoint& cp) { return zvv1::CJSONString(cp.JSONValue()).value(); }

  // A membership with this device as its sole member. Verification takes the author's public key
  // from here.
  zvv1::MembershipState State() {
    zvv1::MembershipState s;
    s.VaultID = kVault;
    zvv1::DeviceRecord d;
    d.DeviceID = me_.id;
    d.SignPub = me_.pub;
    s.Devices.push_back(d);
    return s;
  }

  CheckpointInput in_;
};

TEST_F(SyncCheckpoint, TheFirstCheckpointIsSignedStoredAndPosted) {
  ASSERT_FALSE(Run());
  auto w = Witnessed();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->VaultID, kVault);
  EXPECT_EQ(w->MembershipSeq, 3);
  EXPECT_EQ(w->MembershipHead, Digest(0x11));
  EXPECT_EQ(w->LogSeq, 10);
  EXPECT_EQ(w->StateDigest, Digest(0x22));
  EXPECT_EQ(w->KeyEpoch, 1);
  EXPECT_EQ(w->TS, NowMS());
  EXPECT_EQ(w->Author, me_.id);
  EXPECT_TRUE(VerifyCheckpointSignature(*w, State()).ok());

  ASSERT_EQ(tr_->calls.size(), 1u);
  const auto& call = tr_->calls[0];
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.path, "/v1/vaults/" + kVault + "/checkpoints");
  EXPECT_EQ(call.scope, "vault:write");
  EXPECT_EQ(call.body, Doc(*w));
  // rfind with position 0 matches at the start alone, which makes it a prefix test.
  EXPECT_EQ(call.key.rfind("checkpoint.", 0), 0u);
  EXPECT_EQ(call.key.size(), std::string("checkpoint.").size() + 22);
}

TEST_F(SyncCheckpoint, AnUnchangedStateIsNeitherSignedNorPostedAgainWhenTheVaultHasIt) {
  ASSERT_FALSE(Run());
  zvv1::Checkpoint first = *Witnessed();
  // With the clock moved on, signing again would give another TS and so another document; equal
  // documents therefore prove that the old one was kept.
  clock_ += std::chrono::seconds(30);
  in_.ownServer = first;
  ASSERT_FALSE(Run());
  EXPECT_EQ(tr_->calls.size(), 1u);
  EXPECT_EQ(Doc(*Witnessed()), Doc(first));
}

TEST_F(SyncCheckpoint, ACheckpointTheVaultLostIsPostedAgainUnchanged) {
  ASSERT_FALSE(Run());
  zvv1::Checkpoint first = *Witnessed();
  clock_ += std::chrono::seconds(30);
  // ownServer is still unset, so both runs post. The body stays byte for byte the first one, while
  // the key is new for each post.
  ASSERT_FALSE(Run());
  ASSERT_FALSE(Run());
  ASSERT_EQ(tr_->calls.size(), 3u);
  EXPECT_EQ(tr_->calls[1].body, Doc(first));
  EXPECT_EQ(tr_->calls[2].body, Doc(first));
  EXPECT_NE(tr_->calls[0].key, tr_->calls[1].key);
  EXPECT_NE(tr_->calls[1].key, tr_->calls[2].key);

  // The vault listing a checkpoint of another view does not count.
  zvv1::Checkpoint stale = first;
  // Log position 9 in the vault's copy against 10 here: the copy is not the current checkpoint, so
  // a fourth post follows.
  stale.LogSeq = 9;
  in_.ownServer = stale;
  ASSERT_FALSE(Run());
  EXPECT_EQ(tr_->calls.size(), 4u);
}

TEST_F(SyncCheckpoint, AMovedStateSignsANewCheckpoint) {
  ASSERT_FALSE(Run());
  zvv1::Checkpoint first = *Witnessed();
  clock_ += std::chrono::seconds(30);
  in_.keyEpoch = 2;  // only the key epoch moved
  // The vault already lists the first checkpoint, so the second post can come only from the moved
  // epoch.
  in_.ownServer = first;
  ASSERT_FALSE(Run());
  zvv1::Checkpoint second = *Witnessed();
  EXPECT_EQ(second.KeyEpoch, 2);
  EXPECT_EQ(second.TS, NowMS());
  EXPECT_NE(second.Sig, first.Sig);
  ASSERT_EQ(tr_->calls.size(), 2u);
  EXPECT_EQ(tr_->calls[1].body, Doc(second));
}

TEST_F(SyncCheckpoint, AStateBehindOrForkedFromTheWitnessedOneIsARollback) {
  ASSERT_FALSE(Run());
  zvv1::Checkpoint first = *Witnessed();
  struct Case {
    std::string what;
    std::function<void(CheckpointInput&)> change;
  };
  // The stored checkpoint stands at log 10 and membership 3. Positions 9 and 2 are behind it;
  // digest 0x23 in place of 0x22 at log 10 is a second history for the same position.
  std::vector<Case> cases = {
      {"another digest at the same log position", [](auto& in) { in.digest = Digest(0x23); }},
      {"a log position behind", [](auto& in) { in.logSeq = 9; }},
      {"a membership position behind", [](auto& in) { in.membershipSeq = 2; }},
  };
  for (const Case& c : cases) {
    CheckpointInput saved = in_;
    c.change(in_);
    EXPECT_EQ(AlarmOf(Run()), "rollback") << c.what;
    // Restored so that each case differs from the stored checkpoint in one member.
    in_ = saved;
    EXPECT_EQ(Doc(*Witnessed()), Doc(first)) << c.what;
  }
  EXPECT_EQ(tr_->calls.size(), 1u) << "nothing is posted after a refusal";
}

TEST_F(SyncCheckpoint, RefusalsOfThePostAreMappedAndTheCheckpointStaysStored) {
  struct Case {
    std::string code;
    std::string want;
  };
  // The vault's code is not passed on as it is: its "bad_request" becomes the local alarm
  // "rollback", and its "rollback" becomes "fork".
  std::vector<Case> cases = {
      {"bad_request", "rollback"},
      {"rollback", "fork"},
      {"forbidden", "error: secretsync: this device was removed from the vault"},
      {"rate_limited", "error: zvvhttp: vault server refused the request"},
  };
  for (const Case& c : cases) {
    zvvhttp::APIError refusal;
    refusal.Status = c.code == "rate_limited" ? 429 : 400;
    refusal.Code = c.code;
    // The first case signs and stores before the post is refused. As ownServer stays unset, the
    // later cases post that same checkpoint again and meet their own refusal.
    tr_->answers = {Result<zvvhttp::Response>(zvvhttp::APIErrorValue(refusal))};
    Error err = Run();
    std::string got = AlarmOf(err);
    if (c.code == "forbidden") {
      EXPECT_TRUE(errors::Is(err, ErrDeviceRemoved()));
    }
    // A refusal that says nothing about the vault's history stays an API error, so a caller can
    // still read its code.
    if (c.code == "rate_limited") {
      ASSERT_NE(zvvhttp::AsAPIError(err), nullptr) << err.Message();
      EXPECT_EQ(zvvhttp::AsAPIError(err)->Code, "rate_limited");
    } else {
      EXPECT_EQ(got, c.want) << c.code;
    }
    EXPECT_TRUE(Witnessed()) << c.code;
  }
}

TEST(SyncPeerCheckpoint, ReadingRefusesAnythingButOneCheckpointOfThisVault) {
  Device dev = MakeDevice(1);
  zvv1::Checkpoint cp;
  cp.VaultID = kVault;
  cp.MembershipSeq = 1;
  cp.MembershipHead = Digest(1);
  cp.LogSeq = 2;
  cp.StateDigest = Digest(2);
  cp.KeyEpoch = 1;
  cp.TS = 5;
  cp.Author = dev.id;
  zvv1::Checkpoint good = zvv1::SignCheckpoint(dev.seed, cp).value();
  const std::string doc = zvv1::CJSONString(good.JSONValue()).value();

  auto read = ParsePeerCheckpoint(doc, kVault);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->Sig, good.Sig);

  std::string extra = doc;
  // Index 1 is just behind the opening brace, so the document stays valid JSON and is refused for
  // the unknown member alone.
  extra.insert(1, R"("note":1,)");
  std::string unsigned_doc = zvv1::CJSONString(cp.JSONValue()).value();
  for (const std::string& raw : {std::string("{"), std::string("[]"), extra, unsigned_doc}) {
    EXPECT_EQ(AlarmOf(ParsePeerCheckpoint(raw, kVault).error()), "malformed") << raw;
  }
  // The document itself is good; it is the vault expected by the reader that differs.
  EXPECT_EQ(AlarmOf(ParsePeerCheckpoint(doc, ID(0x22)).error()), "malformed");

  zvv1::MembershipState state;
  state.VaultID = kVault;
  zvv1::DeviceRecord rec;
  rec.DeviceID = dev.id;
  rec.SignPub = dev.pub;
  state.Devices.push_back(rec);
  EXPECT_TRUE(VerifyCheckpointSignature(*read, state).ok());

  zvv1::Checkpoint tampered = good;
  // The signature was made over log position 2, so it no longer fits.
  tampered.LogSeq = 3;
  EXPECT_EQ(AlarmOf(VerifyCheckpointSignature(tampered, state).error()), "invalid_signature");

  zvv1::MembershipState without = state;
  without.Devices.clear();
  // An author who is not a member, or a state of another vault, is refused as an author and not as
  // a bad signature.
  EXPECT_EQ(AlarmOf(VerifyCheckpointSignature(good, without).error()), "forbidden_author");
  zvv1::MembershipState elsewhere = state;
  elsewhere.VaultID = ID(0x22);
  EXPECT_EQ(AlarmOf(VerifyCheckpointSignature(good, elsewhere).error()), "forbidden_author");
}

}  // namespace
}  // namespace zv::secretsync
