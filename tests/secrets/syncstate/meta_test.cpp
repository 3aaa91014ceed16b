/*
 * Tests the store's typed key-value metadata and its digests and checkpoints. Each meta key
 * belongs to one of two lists, integer or text, and some keys have further rules: never decrease,
 * keep the first value, take a short code, or hold a JSON object. The second half records state
 * digests by log position and signed checkpoints, one witnessed and one per peer author, then
 * prunes digests by the lowest relevant checkpoint. Signed builds the checkpoints, so a test names
 * only the positions it cares about. Refusals are told apart by ErrInvalidInput for bad arguments
 * and ErrRollback for conflicts with stored history.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "secrets/zvv1/itemstate.h"

namespace zv::syncstate {
namespace {

using namespace testfix;

// Tests loop over both lists to check rules shared by a whole type, so a new key belongs in the
// list of its type.
const std::vector<std::string> kIntKeys = {
    "cursor",         "index_seq",         "highest_bundle_seq",   "last_pull_at",
    "last_push_at",   "audit_seq",         "audit_membership_seq", "needs_rotate_seq",
    "seal_key_epoch", "replay_from_start", "alarm_verifier_gen"};
const std::vector<std::string> kTextKeys = {
    "index_generation", "trust_anchor", "recovery_sign_pub", "last_error",      "alarm",
    "audit_head",       "limits_json",  "input_requests",    "access_approvals"};

// Each helper uses its own transaction, so a value read back has passed through the store.
struct SyncStateMeta : StoreTest {
  Error SetInt(const std::string& k, int64_t v) {
    return Do([&](Tx& tx) { return tx.SetMetaInt(Bg(), k, v); });
  }
  Error SetText(const std::string& k, const std::string& v) {
    return Do([&](Tx& tx) { return tx.SetMetaString(Bg(), k, v); });
  }
  std::optional<int64_t> Int(const std::string& k) {
    return Read([&](Tx& tx) { return tx.MetaInt(Bg(), k); });
  }
  std::optional<std::string> Text(const std::string& k) {
    return Read([&](Tx& tx) { return tx.MetaString(Bg(), k); });
  }
};

// A key works only through the calls of its own type, for reads as well as writes, and an unknown
// key is refused by all of them.
TEST_F(SyncStateMeta, KeysAreClosedAndTyped) {
  for (const auto& k : kTextKeys) {
    // Returning the read's error from the lambda makes it the result of View, where its message
    // can be checked.
    Error e = st->View(Bg(), [&](Tx& tx) { return tx.MetaInt(Bg(), k).error(); });
    EXPECT_EQ(e.Message(), "syncstate: invalid input: \"" + k + "\" is not an integer meta key");
    EXPECT_TRUE(errors::Is(SetInt(k, 1), ErrInvalidInput())) << k;
  }
  for (const auto& k : kIntKeys) {
    Error e = st->View(Bg(), [&](Tx& tx) { return tx.MetaString(Bg(), k).error(); });
    EXPECT_EQ(e.Message(), "syncstate: invalid input: \"" + k + "\" is not a text meta key");
    EXPECT_TRUE(errors::Is(SetText(k, "1"), ErrInvalidInput())) << k;
  }
  // Keys match exactly: a capital letter or a trailing blank makes an unknown key.
  for (std::string k : {"Cursor", "other", "", "cursor "}) {
    EXPECT_TRUE(errors::Is(SetInt(k, 1), ErrInvalidInput())) << k;
    EXPECT_TRUE(errors::Is(SetText(k, "x"), ErrInvalidInput())) << k;
    Error clear = Do([&](Tx& tx) { return tx.ClearMeta(Bg(), k); });
    EXPECT_TRUE(errors::Is(clear, ErrInvalidInput())) << k;
    Error ri = st->View(Bg(), [&](Tx& tx) { return tx.MetaInt(Bg(), k).error(); });
    EXPECT_TRUE(errors::Is(ri, ErrInvalidInput())) << k;
    Error rs = st->View(Bg(), [&](Tx& tx) { return tx.MetaString(Bg(), k).error(); });
    EXPECT_TRUE(errors::Is(rs, ErrInvalidInput())) << k;
  }
}

// The cursor accepts an equal or higher value and refuses a lower one, leaving the stored value
// alone. The index_seq key shows that this is a rule of certain keys, not of all integers.
TEST_F(SyncStateMeta, MonotonicIntegersNeverDecrease) {
  EXPECT_EQ(Int("cursor"), std::nullopt);
  ASSERT_FALSE(SetInt("cursor", 5));
  ASSERT_FALSE(SetInt("cursor", 5));
  Error back = SetInt("cursor", 4);
  EXPECT_TRUE(errors::Is(back, ErrRollback()));
  EXPECT_EQ(back.Message(),
            "syncstate: refused a change that would move sync state backwards: cursor would go "
            "from 5 to 4");
  EXPECT_EQ(Int("cursor"), std::optional<int64_t>(5));
  // Plain integers may go either way.
  ASSERT_FALSE(SetInt("index_seq", 9));
  ASSERT_FALSE(SetInt("index_seq", 3));
  EXPECT_EQ(Int("index_seq"), std::optional<int64_t>(3));
  // Cursor holds 5 here, yet -1 is reported as bad input and not as a rollback, so the sign is
  // checked before the comparison with the stored value.
  for (const auto& k : kIntKeys) {
    Error neg = SetInt(k, -1);
    EXPECT_EQ(neg.Message(),
              "syncstate: invalid input: \"" + k + "\" needs a non-negative integer");
  }
}

TEST_F(SyncStateMeta, StoredIntegerThatDoesNotParseIsReported) {
  // SetMetaInt takes an int64_t and could not store this text, so the row is planted with SQL.
  ASSERT_FALSE(Do([](Tx& tx) {
    return txAccess::ExecOne(tx, Bg(), "INSERT INTO meta (k, v) VALUES ('cursor', '12x')", {});
  }));
  Error e = st->View(Bg(), [](Tx& tx) { return tx.MetaInt(Bg(), "cursor").error(); });
  EXPECT_EQ(e.Message(), "syncstate: meta \"cursor\" is not an integer");
  // The fault lies in the stored data, not in the caller's arguments, so it must not look like
  // invalid input.
  EXPECT_FALSE(errors::Is(e, ErrInvalidInput()));
  // A monotonic write has to read it first, so it fails too.
  EXPECT_EQ(SetInt("cursor", 20).Message(), "syncstate: meta \"cursor\" is not an integer");
}

// The first trust_anchor stays for good: the same text is accepted again and any other is a
// rollback.
TEST_F(SyncStateMeta, PinnedTextAcceptsOnlyItsValue) {
  ASSERT_FALSE(SetText("trust_anchor", "anchor-1"));
  ASSERT_FALSE(SetText("trust_anchor", "anchor-1"));
  Error e = SetText("trust_anchor", "anchor-2");
  EXPECT_TRUE(errors::Is(e, ErrRollback()));
  EXPECT_EQ(e.Message(),
            "syncstate: refused a change that would move sync state backwards: trust_anchor is "
            "already pinned");
  EXPECT_EQ(Text("trust_anchor"), std::optional<std::string>("anchor-1"));
  // This key is not pinned, so a different value replaces the first.
  ASSERT_FALSE(SetText("recovery_sign_pub", "a"));
  ASSERT_FALSE(SetText("recovery_sign_pub", "b"));
}

// Short codes allow lower-case letters and underscores, up to 64 characters. Capitals, hyphens,
// blanks and a 65th character are refused.
TEST_F(SyncStateMeta, ShortCodesAndClearing) {
  ASSERT_FALSE(SetText("last_error", "quota_exceeded"));
  ASSERT_FALSE(SetText("alarm", std::string(64, 'a')));
  for (const std::string& bad :
       std::vector<std::string>{"Quota", "quota-exceeded", std::string(65, 'a'), "a b"}) {
    Error e = SetText("last_error", bad);
    EXPECT_EQ(e.Message(), "syncstate: invalid input: \"last_error\" takes a short code") << bad;
  }
  // The refused codes left the earlier one in place.
  EXPECT_EQ(Text("last_error"), std::optional<std::string>("quota_exceeded"));
  ASSERT_FALSE(Do([](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.ClearMeta(Bg(), "alarm"));
    return tx.ClearMeta(Bg(), "alarm");  // absent: still fine
  }));
  EXPECT_EQ(Text("alarm"), std::nullopt);
  // With no stored value a write has nothing to be compared with, so clearing the cursor would
  // open a way around its never-decrease rule.
  Error e = Do([](Tx& tx) { return tx.ClearMeta(Bg(), "cursor"); });
  EXPECT_EQ(e.Message(), "syncstate: invalid input: \"cursor\" cannot be cleared");
}

// Text must be 1 to 65536 bytes long for every text key. Some keys add a check on the content.
TEST_F(SyncStateMeta, TextLengthsAndJSONObjects) {
  for (const auto& k : kTextKeys) {
    EXPECT_EQ(SetText(k, "").Message(),
              "syncstate: invalid input: \"" + k + "\" needs a non-empty text value");
    // The text is also neither a short code nor a JSON object, but keys with those rules give the
    // length message, so length is checked first.
    EXPECT_EQ(SetText(k, std::string(65537, 'a')).Message(),
              "syncstate: invalid input: \"" + k + "\" needs a non-empty text value");
  }
  ASSERT_FALSE(SetText("audit_head", std::string(65536, 'a')));
  ASSERT_FALSE(SetText("access_approvals", "{}"));
  // The blanks and the unsorted member names would be lost if the store rewrote the JSON in
  // canonical form.
  std::string doc = "{ \"b\": [1, 2.5], \"a\": null }";
  ASSERT_FALSE(SetText("input_requests", doc));
  EXPECT_EQ(Text("input_requests"), std::optional<std::string>(doc));  // stored as given
  // Valid JSON of another type, a truncated object, and two objects in a row are all refused: the
  // text must be exactly one object.
  for (std::string bad : {"null", "[]", "1", "\"x\"", "{", "{} {}"}) {
    EXPECT_EQ(SetText("access_approvals", bad).Message(),
              "syncstate: invalid input: \"access_approvals\" takes a JSON object")
        << bad;
  }
}

// ---- state digests and checkpoints ----

const std::string kSeed(32, '\x07');

// Builds a signed checkpoint. The membership head follows from mseq, so two checkpoints at the
// same mseq agree on it, and a fork has to be made on purpose through the state argument. Signing
// comes last so that the signature covers the final fields.
zvv1::Checkpoint Signed(int64_t mseq, int64_t lseq, int64_t epoch, int vault = 1, int author = 2,
                        int state = 5) {
  zvv1::Checkpoint c;
  c.VaultID = ID(vault);
  c.MembershipSeq = mseq;
  c.MembershipHead = Digest(static_cast<int>(mseq));
  c.LogSeq = lseq;
  c.StateDigest = Digest(state);
  c.KeyEpoch = epoch;
  c.TS = 1700000000000;
  c.Author = ID(author);
  auto s = zvv1::SignCheckpoint(kSeed, c);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  // If signing failed, the expectation above has already recorded it, and the unsigned checkpoint
  // is returned so the test can go on.
  return s.value_or(c);
}

// Digests are recorded by log position, starting at 1. Recording the same digest again is
// accepted; another one at that position is a rollback.
TEST_F(SyncStateMeta, StateDigestAtAPositionNeverChanges) {
  EXPECT_EQ(Do([](Tx& tx) { return tx.PutStateDigest(Bg(), 0, Digest(1)); }).Message(),
            "syncstate: invalid input: malformed state digest");
  // An ID does not have the form of a digest.
  EXPECT_EQ(Do([](Tx& tx) { return tx.PutStateDigest(Bg(), 1, ID(1)); }).Message(),
            "syncstate: invalid input: malformed state digest");
  ASSERT_FALSE(Do([](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.PutStateDigest(Bg(), 3, Digest(1)));
    return tx.PutStateDigest(Bg(), 3, Digest(1));
  }));
  Error e = Do([](Tx& tx) { return tx.PutStateDigest(Bg(), 3, Digest(2)); });
  EXPECT_TRUE(errors::Is(e, ErrRollback()));
  EXPECT_EQ(e.Message(),
            "syncstate: refused a change that would move sync state backwards: state digest at "
            "log_seq 3 differs from the recorded one");
  std::optional<std::string> at3, at4;
  ASSERT_FALSE(st->View(Bg(), [&](Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(at3, tx.StateDigestAt(Bg(), 3));
    ZV_ASSIGN_OR_RETURN(at4, tx.StateDigestAt(Bg(), 4));
    return {};
  }));
  EXPECT_EQ(at3, std::optional<std::string>(Digest(1)));
  // A position without a record gives an empty optional, not an error.
  EXPECT_EQ(at4, std::nullopt);
}

// Checks the stored items' digest against one computed independently from a hand-written JSON
// text.
TEST_F(SyncStateMeta, ComputedStateDigestIsTheProtocolDigestOfTheHeads) {
  std::string empty, two;
  ASSERT_FALSE(st->Update(Bg(), [&](Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(empty, tx.ComputeStateDigest(Bg()));
    // Item 2 goes in before item 1, so a digest taken in insertion order would not match.
    for (int i : {2, 1}) {
      ItemRow r;
      r.ItemID = ID(i);
      // Revision and head differ per item: item 1 gets revision 3 and Digest(11), item 2 gets 4
      // and Digest(12). These are the values in the text below.
      r.Revision = i + 2;
      r.HeadDigest = Digest(i + 10);
      r.HeadLogSeq = 1;
      r.KeyEpoch = 1;
      r.HeadRecordJSON = "{}";
      ZV_TRY_STATUS(tx.PutItem(Bg(), r).error());
    }
    ZV_ASSIGN_OR_RETURN(two, tx.ComputeStateDigest(Bg()));
    return {};
  }));
  // Without items the digest is that of an empty list.
  EXPECT_EQ(empty, zvv1::ComputeStateDigest({}).value_or(""));
  // The digest of [[id, revision, head], ...] sorted by id, computed here
  // without the library's digest function.
  std::string doc =
      "[[\"" + ID(1) + "\",3,\"" + Digest(11) + "\"],[\"" + ID(2) + "\",4,\"" + Digest(12) + "\"]]";
  EXPECT_EQ(two, zvv1::SHA256B64(doc));
  EXPECT_NE(two, empty);
}

// A new checkpoint must belong to the same vault and may not lower the key epoch, membership seq
// or log seq. At equal positions the state digest has to agree.
TEST_F(SyncStateMeta, WitnessedCheckpointMovesOnlyForward) {
  zvv1::Checkpoint base = Signed(4, 10, 2);
  ASSERT_FALSE(Do([&](Tx& tx) { return tx.SetWitnessedCheckpoint(Bg(), base); }));
  struct Case {
    std::string name;
    zvv1::Checkpoint cp;
    const Error* want;  // null: accepted
  };
  // The time is changed after signing, so the copy is signed again.
  zvv1::Checkpoint later_ts = base;
  later_ts.TS += 5;
  later_ts = zvv1::SignCheckpoint(kSeed, later_ts).value_or(later_ts);
  // Measured against the base at membership 4, log 10, epoch 2. The first three rows each lower
  // one of the three and keep or raise the others, so no gain makes up for a loss. The fourth
  // changes only the state digest, from 5 to 6. A foreign vault is invalid input because its
  // history can't be compared. In the last row the log stays at 10 while the rest advances.
  std::vector<Case> cases = {
      {"lower key epoch, higher positions", Signed(5, 11, 1), &ErrRollback()},
      {"behind membership", Signed(3, 12, 2), &ErrRollback()},
      {"behind log", Signed(4, 9, 2), &ErrRollback()},
      {"state fork", Signed(4, 10, 2, 1, 2, 6), &ErrRollback()},
      {"another vault", Signed(5, 11, 2, 9), &ErrInvalidInput()},
      {"same view, other time", later_ts, nullptr},
      {"ahead", Signed(5, 10, 3), nullptr},
  };
  // Holds the latest accepted checkpoint. After a refusal the store must still return this one.
  zvv1::Checkpoint want = base;
  for (const Case& c : cases) {
    Error e = Do([&](Tx& tx) { return tx.SetWitnessedCheckpoint(Bg(), c.cp); });
    if (c.want == nullptr) {
      EXPECT_FALSE(e) << c.name << ": " << e.Message();
      want = c.cp;
    } else {
      EXPECT_TRUE(errors::Is(e, *c.want)) << c.name << ": " << e.Message();
    }
    std::optional<zvv1::Checkpoint> got;
    got = Read([&](Tx& tx) { return tx.WitnessedCheckpoint(Bg()); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->JSONValue(), want.JSONValue()) << c.name;
  }
  // The stored checkpoint is now at membership 5, log 10, epoch 3, so only membership is behind.
  Error fork = Do([&](Tx& tx) { return tx.SetWitnessedCheckpoint(Bg(), Signed(4, 10, 3)); });
  EXPECT_EQ(fork.Message(),
            "syncstate: refused a change that would move sync state backwards: checkpoint is "
            "behind or forks from the stored one");
}

// The stored text has sorted member names and no blanks, and equals the canonical form of the
// checkpoint's JSON value.
TEST_F(SyncStateMeta, CheckpointsAreStoredAsCanonicalJSON) {
  zvv1::Checkpoint cp = Signed(1, 2, 1);
  ASSERT_FALSE(Do([&](Tx& tx) { return tx.SetWitnessedCheckpoint(Bg(), cp); }));
  auto text = Read([&](Tx& tx) {
    return txAccess::SingleText(tx, Bg(), "SELECT checkpoint_json FROM witnessed_checkpoint", {});
  });
  ASSERT_TRUE(text.has_value());
  // rfind with position 0 succeeds only at the start of the text, which makes it a prefix test.
  EXPECT_EQ(text->rfind("{\"author\":\"" + ID(2) + "\",\"key_epoch\":1,\"log_seq\":2,", 0), 0u)
      << *text;
  EXPECT_NE(text->find(",\"v\":1,\"vault_id\":\"" + ID(1) + "\"}"), std::string::npos) << *text;
  EXPECT_EQ(*text, zvv1::CJSONString(cp.JSONValue()).value_or(""));
}

TEST_F(SyncStateMeta, MalformedCheckpointsAreRefusedBeforeAnythingIsRead) {
  // A stored checkpoint that does not parse would fail any read of it.
  ASSERT_FALSE(Do([](Tx& tx) {
    return txAccess::ExecOne(
        tx, Bg(), "INSERT INTO witnessed_checkpoint (id, checkpoint_json) VALUES (1, '{}')", {});
  }));
  zvv1::Checkpoint unsigned_cp = Signed(1, 1, 1);
  unsigned_cp.Sig.clear();
  // Getting the signature message instead of the corruption message shows that the argument was
  // checked before the stored row was read.
  Error e = Do([&](Tx& tx) { return tx.SetWitnessedCheckpoint(Bg(), unsigned_cp); });
  EXPECT_EQ(e.Message(), "syncstate: invalid input: checkpoint must be signed");
  zvv1::Checkpoint bad_epoch = Signed(1, 1, 1);
  // Changed after signing, so a signature is present and the refusal comes from the epoch, which
  // must be at least 1.
  bad_epoch.KeyEpoch = 0;
  EXPECT_EQ(Do([&](Tx& tx) { return tx.SetWitnessedCheckpoint(Bg(), bad_epoch); }).Message(),
            "syncstate: invalid input: malformed checkpoint");
  zvv1::Checkpoint bad_author = Signed(1, 1, 1);
  bad_author.Author = "x";
  // Peer checkpoints go through the same check of the fields.
  EXPECT_EQ(Do([&](Tx& tx) { return tx.PutPeerCheckpoint(Bg(), 5, bad_author); }).Message(),
            "syncstate: invalid input: malformed checkpoint");
  // A good one reaches the stored row, which is reported and kept.
  Error corrupt = Do([&](Tx& tx) { return tx.SetWitnessedCheckpoint(Bg(), Signed(1, 1, 1)); });
  EXPECT_EQ(corrupt.Message(), "syncstate: stored checkpoint is corrupt");
  Error read = st->View(Bg(), [](Tx& tx) { return tx.WitnessedCheckpoint(Bg()).error(); });
  EXPECT_EQ(read.Message(), "syncstate: stored checkpoint is corrupt");
}

// Each author has one stored checkpoint, and the forward-only rule compares it only with that
// author's next one.
TEST_F(SyncStateMeta, PeerCheckpointsPerAuthor) {
  Error no_time = Do([&](Tx& tx) { return tx.PutPeerCheckpoint(Bg(), 0, Signed(1, 1, 1)); });
  EXPECT_EQ(no_time.Message(), "syncstate: invalid input: peer checkpoint needs a receive time");
  ASSERT_FALSE(Do([&](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.PutPeerCheckpoint(Bg(), 100, Signed(3, 8, 1, 1, 4)));
    // Author 3 is behind author 4 at both positions, yet is accepted because authors are not
    // compared with each other.
    ZV_TRY_STATUS(tx.PutPeerCheckpoint(Bg(), 101, Signed(1, 2, 1, 1, 3)));
    return tx.PutPeerCheckpoint(Bg(), 102, Signed(3, 9, 1, 1, 4));
  }));
  // Author 4 already stands at log 9 from the third write, so log 7 is a step back.
  Error behind = Do([&](Tx& tx) { return tx.PutPeerCheckpoint(Bg(), 103, Signed(3, 7, 1, 1, 4)); });
  EXPECT_TRUE(errors::Is(behind, ErrRollback()));
  std::vector<PeerCheckpointRow> all;
  std::optional<PeerCheckpointRow> four, none;
  ASSERT_FALSE(st->View(Bg(), [&](Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(all, tx.PeerCheckpoints(Bg()));
    ZV_ASSIGN_OR_RETURN(four, tx.PeerCheckpoint(Bg(), ID(4)));
    ZV_ASSIGN_OR_RETURN(none, tx.PeerCheckpoint(Bg(), ID(5)));
    return {};
  }));
  ASSERT_EQ(all.size(), 2u);
  // Rows come back by author, not by arrival: author 4 was stored first.
  EXPECT_EQ(all[0].Checkpoint.Author, ID(3));
  EXPECT_EQ(all[1].Checkpoint.LogSeq, 9);
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->ReceivedAtMS, 102);
  EXPECT_EQ(four->Checkpoint.LogSeq, 9);
  EXPECT_FALSE(none.has_value());
  ASSERT_FALSE(Do([&](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.DeletePeerCheckpoint(Bg(), ID(4)));
    // Deleting an absent author is no error.
    return tx.DeletePeerCheckpoint(Bg(), ID(4));
  }));
  all = Read([&](Tx& tx) { return tx.PeerCheckpoints(Bg()); });
  EXPECT_EQ(all.size(), 1u);
}

// Digests below the lowest log seq among the witnessed checkpoint and the listed peers are
// deleted. The one at that position stays.
TEST_F(SyncStateMeta, PruneKeepsDigestsFromTheLowestCheckpoint) {
  auto prune = [&](const std::vector<std::string>& peers) {
    // Starts at -1 so that a call that failed can't pass for one that deleted nothing.
    int64_t n = -1;
    EXPECT_FALSE(Do([&](Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(n, tx.PruneStateDigests(Bg(), peers));
      return {};
    }));
    return n;
  };
  ASSERT_FALSE(Do([](Tx& tx) -> Error {
    for (int i = 1; i <= 12; ++i) ZV_TRY_STATUS(tx.PutStateDigest(Bg(), i, Digest(i)));
    return {};
  }));
  // Without a witnessed checkpoint nothing may be deleted, although twelve digests are stored.
  EXPECT_EQ(prune({}), 0);  // nothing witnessed yet
  ASSERT_FALSE(Do([&](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.SetWitnessedCheckpoint(Bg(), Signed(1, 10, 1)));
    ZV_TRY_STATUS(tx.PutPeerCheckpoint(Bg(), 5, Signed(1, 7, 1, 1, 3)));
    return tx.PutPeerCheckpoint(Bg(), 5, Signed(1, 2, 1, 1, 4));  // not listed below
  }));
  // The witnessed checkpoint is at 10 and peer 3 at 7, so 7 is the bound and positions 1 to 6 go.
  // Peer 9 has no checkpoint and does not hold pruning back. Peer 4 at position 2 would have
  // lowered the bound but is not listed.
  EXPECT_EQ(prune({ID(3), ID(9)}), 6);
  std::vector<std::string> left;
  ASSERT_FALSE(st->View(Bg(), [&](Tx& tx) -> Error {
    for (int i = 1; i <= 12; ++i) {
      ZV_ASSIGN_OR_RETURN(auto d, tx.StateDigestAt(Bg(), i));
      if (d) left.push_back(std::to_string(i));
    }
    return {};
  }));
  EXPECT_EQ(left, (std::vector<std::string>{"7", "8", "9", "10", "11", "12"}));
  // The bound is still 7 and nothing lies below it any more.
  EXPECT_EQ(prune({ID(3)}), 0);
}

// Unknown keys, position 0 and an unsigned checkpoint would each be refused on their own. In a
// view the read-only refusal has to come first.
TEST_F(SyncStateMeta, WritesInsideAReadTransactionAreRefusedFirst) {
  zvv1::Checkpoint cp = Signed(1, 1, 1);
  std::vector<std::function<Error(Tx&)>> writes = {
      [](Tx& tx) { return tx.SetMetaInt(Bg(), "nope", -1); },
      [](Tx& tx) { return tx.SetMetaString(Bg(), "nope", ""); },
      [](Tx& tx) { return tx.ClearMeta(Bg(), "cursor"); },
      [](Tx& tx) { return tx.PutStateDigest(Bg(), 0, ""); },
      [](Tx& tx) { return tx.PruneStateDigests(Bg(), {}).error(); },
      [&](Tx& tx) { return tx.SetWitnessedCheckpoint(Bg(), zvv1::Checkpoint{}); },
      [&](Tx& tx) { return tx.PutPeerCheckpoint(Bg(), 0, cp); },
      [](Tx& tx) { return tx.DeletePeerCheckpoint(Bg(), ID(1)); },
  };
  ExpectRefusedInView(writes);
}

}  // namespace
}  // namespace zv::syncstate
