/*
 * Tests the membership side of the sync store: the event chain, the single state document, device
 * additions and removals, pending enrollments and device labels. Small helpers wrap one Tx call
 * each. Writes go through Do, which hands back the Error, and reads go through Read or st->View.
 * An Error that tests true is a refusal, so ASSERT_FALSE around a write means it was accepted.
 * Calls within a test build on the rows left by earlier ones, so their order matters. Exact
 * messages are compared, which makes the wording of the store's errors part of what is checked.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace zv::syncstate {
namespace {

using namespace testfix;

struct SyncStateMembership : StoreTest {
  // The hash is a small number that Digest turns into a well-formed digest, so equal numbers mean
  // equal event hashes and different numbers a fork.
  Error Append(int64_t seq, int hash, std::string json = "{}") {
    return Do([&](Tx& tx) { return tx.AppendMembershipEvent(Bg(), seq, Digest(hash), json); });
  }
  Error Add(int device, int64_t seq, std::string pub = "pub", bool recovery = false) {
    // The last two fields, removal seq and fence, are 0 because an addition has to describe an
    // open incarnation. The malformed rows in DeviceIncarnationsFollowAddAndRemove show that other
    // values are refused.
    return Do([&](Tx& tx) {
      return tx.PutDeviceAdded(Bg(), DeviceHistoryRow{ID(device), pub, seq, recovery, 0, 0});
    });
  }
  // A fence of 0 goes with an empty head. A positive fence needs a digest as head.
  Error Remove(int device, int64_t seq, int64_t fence, std::string head) {
    return Do([&](Tx& tx) { return tx.MarkDeviceRemoved(Bg(), ID(device), seq, fence, head); });
  }
  std::vector<DeviceHistoryRow> History(int device) {
    return Read([&](Tx& tx) { return tx.DeviceHistory(Bg(), ID(device)); });
  }
  Error Enroll(const std::string& role, const std::string& json, int64_t expiry = 1000) {
    return Do([&](Tx& tx) { return tx.PutPendingEnroll(Bg(), role, json, expiry); });
  }
};

// An event is accepted only at the next free seq, counted from 0, or as an exact repeat of a
// stored hash. A gap is invalid input, while another hash at a taken seq is a rollback.
TEST_F(SyncStateMembership, EventsFormAGaplessChainFromZero) {
  Error first = Append(1, 1);
  EXPECT_TRUE(errors::Is(first, ErrInvalidInput()));
  EXPECT_EQ(first.Message(),
            "syncstate: invalid input: membership event seq 1 is not the next seq 0");
  // The refused event must leave nothing behind, so the chain still has no head.
  auto none = Read([&](Tx& tx) { return tx.MembershipHead(Bg()); });
  EXPECT_EQ(none, std::nullopt);

  ASSERT_FALSE(Append(0, 10, "{\"e\":0}"));
  ASSERT_FALSE(Append(1, 11, "{\"e\":1}"));
  ASSERT_FALSE(Append(2, 12, "{\"e\":2}"));
  // The stored event again, even with other text, changes nothing.
  ASSERT_FALSE(Append(1, 11, "{\"other\":true}"));
  // Seq 1 already holds Digest(11), so Digest(99) there contradicts history and is reported as
  // ErrRollback, not as bad input.
  Error fork = Append(1, 99);
  EXPECT_TRUE(errors::Is(fork, ErrRollback()));
  EXPECT_EQ(fork.Message(),
            "syncstate: refused a change that would move sync state backwards: membership event "
            "forks the stored chain");
  // Seqs 0 to 2 are stored, so the next is 3 and 4 would leave a gap. The repeat and the fork
  // above did not advance the count.
  EXPECT_EQ(Append(4, 14).Message(),
            "syncstate: invalid input: membership event seq 4 is not the next seq 3");

  std::optional<MembershipEvent> head;
  std::vector<MembershipEvent> from1;
  // Both reads share one view. The lambda spells out its Error return type because the macros
  // return early from it on failure.
  ASSERT_FALSE(st->View(Bg(), [&](Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(head, tx.MembershipHead(Bg()));
    ZV_ASSIGN_OR_RETURN(from1, tx.MembershipEvents(Bg(), 1));
    return {};
  }));
  EXPECT_EQ(head, std::optional<MembershipEvent>(MembershipEvent{2, Digest(12), "{\"e\":2}"}));
  // The start seq is inclusive: asking from 1 gives events 1 and 2. Event 1 still has its first
  // text, so the repeat with other JSON did not overwrite it.
  EXPECT_EQ(from1, (std::vector<MembershipEvent>{{1, Digest(11), "{\"e\":1}"},
                                                 {2, Digest(12), "{\"e\":2}"}}));
  // Each row breaks one field: a negative seq, a hash in the form of an ID, and empty JSON. Seq 3
  // is the next free one, so the last two rows can't fail on position.
  for (auto [seq, hash, json] : std::vector<std::tuple<int64_t, std::string, std::string>>{
           {-1, Digest(1), "{}"}, {3, ID(1), "{}"}, {3, Digest(1), ""}}) {
    // Calls the Tx directly because Append would wrap the hash in Digest and could not pass a
    // malformed one.
    Error e = Do([&](Tx& tx) { return tx.AppendMembershipEvent(Bg(), seq, hash, json); });
    EXPECT_EQ(e.Message(), "syncstate: invalid input: malformed membership event");
  }
}

// A second write replaces the first, even within the same transaction, and empty text is refused.
TEST_F(SyncStateMembership, StateIsOneReplaceableDocument) {
  EXPECT_EQ(Do([](Tx& tx) { return tx.PutMembershipState(Bg(), ""); }).Message(),
            "syncstate: invalid input: empty membership state");
  ASSERT_FALSE(Do([](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.PutMembershipState(Bg(), "{\"a\":1}"));
    return tx.PutMembershipState(Bg(), "{\"a\":2}");
  }));
  auto got = Read([&](Tx& tx) { return tx.MembershipState(Bg()); });
  EXPECT_EQ(got, std::optional<std::string>("{\"a\":2}"));
}

// One device may have several history rows, one for each time it was added. A new row needs the
// previous one closed by a removal at a lower seq; repeating a stored addition or removal exactly
// changes nothing.
TEST_F(SyncStateMembership, DeviceIncarnationsFollowAddAndRemove) {
  ASSERT_FALSE(Add(1, 3));
  ASSERT_FALSE(Add(1, 3));  // the stored addition again
  // The same device and seq with another public key, or below with another recovery flag,
  // conflicts with the stored row and counts as a rollback.
  EXPECT_TRUE(errors::Is(Add(1, 3, "other"), ErrRollback()));
  EXPECT_EQ(Add(1, 3, "pub", true).Message(),
            "syncstate: refused a change that would move sync state backwards: device history "
            "differs from the stored record");
  // Seq 4 is new, but the incarnation added at 3 is still open.
  EXPECT_EQ(Add(1, 4).Message(),
            "syncstate: refused a change that would move sync state backwards: device is re-added "
            "before its previous removal");
  ASSERT_FALSE(Remove(1, 5, 0, ""));
  ASSERT_FALSE(Remove(1, 5, 0, ""));  // recorded already
  // The removal took seq 5, so an addition at 5 is refused and the one at 6 below is accepted.
  EXPECT_TRUE(errors::Is(Add(1, 5), ErrRollback()));
  ASSERT_FALSE(Add(1, 3));  // still the stored first addition
  ASSERT_FALSE(Add(1, 6, "pub2", true));
  // Fields are device, key, addition seq, recovery flag, removal seq and fence. The first row was
  // closed at 5; the second is open, shown by removal seq 0.
  EXPECT_EQ(History(1), (std::vector<DeviceHistoryRow>{{ID(1), "pub", 3, false, 5, 0},
                                                       {ID(1), "pub2", 6, true, 0, 0}}));
  // The empty string tells a recorded removal without a fence apart from a missing one, which an
  // empty optional would express.
  auto head = Read([&](Tx& tx) { return tx.RemovalLogHead(Bg(), ID(1), 5); });
  EXPECT_EQ(head, std::optional<std::string>(""));  // a removal without a fence

  // One fault per row: a bad device id, an empty key, a negative seq, a removal seq already set,
  // and a fence already set.
  for (const DeviceHistoryRow& bad : std::vector<DeviceHistoryRow>{{"x", "p", 1, false, 0, 0},
                                                                   {ID(2), "", 1, false, 0, 0},
                                                                   {ID(2), "p", -1, false, 0, 0},
                                                                   {ID(2), "p", 1, false, 2, 0},
                                                                   {ID(2), "p", 1, false, 0, 2}}) {
    Error e = Do([&](Tx& tx) { return tx.PutDeviceAdded(Bg(), bad); });
    EXPECT_EQ(e.Message(), "syncstate: invalid input: malformed device history row");
  }
}

// Once a removal is stored with its fence and head, the same values may be sent again but no
// others. The cases run in order against one device added at seq 2.
TEST_F(SyncStateMembership, RemovalFencesAreRecordedOnce) {
  ASSERT_FALSE(Add(1, 2));
  struct Case {
    int64_t seq, fence;
    std::string head;
    std::string message;  // empty: accepted
  };
  // The first six rows are refused while the incarnation is open, so the seventh can still close
  // it. The rows after that meet a closed one: an exact repeat passes, and another fence or head
  // at seq 4 is a rollback. Seq 6 matches no removal and finds nothing open. Seq 2 equals the
  // addition's seq, so a removal has to come strictly later.
  std::vector<Case> cases = {
      {0, 0, "", "syncstate: invalid input: removal seq or fence out of range"},
      {4, -1, "", "syncstate: invalid input: removal seq or fence out of range"},
      {4, 7, "", "syncstate: invalid input: removal fence head does not match its position"},
      {4, 0, Digest(1), "syncstate: invalid input: removal fence head does not match its position"},
      {4, 7, ID(1), "syncstate: invalid input: removal fence head does not match its position"},
      {2, 7, Digest(7), "syncstate: invalid input: removal precedes the device's addition"},
      {4, 7, Digest(7), ""},
      {4, 7, Digest(7), ""},
      {4, 8, Digest(8),
       "syncstate: refused a change that would move sync state backwards: device removal fence "
       "differs from the stored record"},
      {4, 7, Digest(9),
       "syncstate: refused a change that would move sync state backwards: device removal log head "
       "differs from the stored record"},
      {6, 9, Digest(9), "syncstate: invalid input: device has no open incarnation to remove"},
  };
  for (const Case& c : cases) {
    Error e = Remove(1, c.seq, c.fence, c.head);
    // An accepted call has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(e.Message(), c.message) << c.seq << " " << c.fence;
  }
  // A device that was never added gets the same answer as one already removed.
  EXPECT_EQ(Remove(3, 4, 0, "").Message(),
            "syncstate: invalid input: device has no open incarnation to remove");
  // None of the later refusals changed the stored removal at seq 4 with fence 7.
  EXPECT_EQ(History(1), (std::vector<DeviceHistoryRow>{{ID(1), "pub", 2, false, 4, 7}}));
}

// Device 1 was removed at 4 and added again at 5, so it counts as current; device 2 was not added
// again. The result has 1 before 3 although 3 was added first.
TEST_F(SyncStateMembership, CurrentDevicesAreThoseNotRemoved) {
  ASSERT_FALSE(Add(3, 0));
  ASSERT_FALSE(Add(1, 1));
  ASSERT_FALSE(Add(2, 2));
  ASSERT_FALSE(Remove(2, 3, 0, ""));
  ASSERT_FALSE(Remove(1, 4, 0, ""));
  ASSERT_FALSE(Add(1, 5));
  auto ids = Read([&](Tx& tx) { return tx.CurrentDeviceIDs(Bg()); });
  EXPECT_EQ(ids, (std::vector<std::string>{ID(1), ID(3)}));
}

// Enrollment JSON is searched for member names that suggest private keys, at any depth tried here.
// Names are judged by the words in them, not by substrings.
TEST_F(SyncStateMembership, PendingEnrollmentHoldsNoPrivateKeyNames) {
  // The telling word is found across camel case, acronyms, underscores, hyphens and dots, and
  // regardless of letter case.
  std::vector<std::string> refused_names = {"privateKey",  "signing_sk", "SK",   "XMLSeed",
                                            "ed25519Seed", "secret-box", "priv", "my.secret"};
  for (const auto& name : refused_names) {
    Error e = Enroll("joiner", "{\"device\":{\"" + name + "\":\"x\"}}");
    EXPECT_EQ(e.Message(),
              "syncstate: invalid input: pending enrollment must not hold private key material")
        << name;
  }
  // The name sits inside two arrays and two inner objects, and its value is a number. Neither the
  // nesting nor the value type hides it.
  Error nested = Enroll("joiner", "{\"list\":[{\"a\":[{\"edSk\":1}]}]}");
  EXPECT_TRUE(errors::Is(nested, ErrInvalidInput()));
  // These contain sk, seed, secret or the start of private only as part of a longer word, so they
  // pass.
  std::vector<std::string> accepted_names = {"secrets", "skip",        "disk",    "seedling",
                                             "sk2",     "privacyNote", "skipped", "note"};
  for (const auto& name : accepted_names) {
    // The value is the word secret itself, which shows that names are checked and values are not.
    EXPECT_FALSE(Enroll("joiner", "{\"" + name + "\":\"secret\"}")) << name;
  }
  EXPECT_FALSE(Enroll("approver", "{}"));
  struct Case {
    std::string role, json;
    int64_t expiry;
    std::string detail;
  };
  // The role is case-sensitive, and role, text and expiry are checked under one message. Text that
  // is not JSON at all and JSON of another type than object get separate messages.
  for (const Case& c :
       std::vector<Case>{{"Joiner", "{}", 5, "malformed pending enrollment"},
                         {"joiner", "", 5, "malformed pending enrollment"},
                         {"joiner", "{}", 0, "malformed pending enrollment"},
                         {"joiner", "{", 5, "pending enrollment is not JSON"},
                         {"joiner", "[]", 5, "pending enrollment must be a JSON object"},
                         {"joiner", "null", 5, "pending enrollment must be a JSON object"}}) {
    EXPECT_EQ(Enroll(c.role, c.json, c.expiry).Message(), "syncstate: invalid input: " + c.detail)
        << c.json;
  }
}

// An enrollment is readable while now is below its expiry. Each role holds one, so a second write
// for a role replaces both text and expiry.
TEST_F(SyncStateMembership, PendingEnrollmentExpires) {
  ASSERT_FALSE(Enroll("joiner", "{\"a\":1}", 100));
  ASSERT_FALSE(Enroll("joiner", "{\"a\":2}", 200));  // replaces
  ASSERT_FALSE(Enroll("approver", "{\"b\":1}", 50));
  auto read = [&](const std::string& role, int64_t now) {
    return Read([&](Tx& tx) { return tx.PendingEnrollment(Bg(), role, now); });
  };
  // At 199 the joiner's entry is visible only because the second write moved the expiry from 100
  // to 200.
  EXPECT_EQ(read("joiner", 199),
            std::optional<PendingEnroll>(PendingEnroll{"joiner", "{\"a\":2}", 200}));
  EXPECT_EQ(read("joiner", 200), std::nullopt);  // expiry equal to now
  EXPECT_EQ(read("approver", 49)->JSON, "{\"b\":1}");
  // Deleting the joiner's also sweeps every expired one.
  ASSERT_FALSE(Do([](Tx& tx) { return tx.DeletePendingEnroll(Bg(), "joiner", 50); }));
  // Reading with now 0 rules out expiry as the cause, so an empty result proves that the row is
  // gone. The approver's expiry of 50 equals the time passed to the delete, which is enough to be
  // swept.
  EXPECT_EQ(read("joiner", 0), std::nullopt);
  EXPECT_EQ(read("approver", 0), std::nullopt);
}

// A label may have 64 ASCII characters but not 65. Setting one again replaces it, and an empty
// label deletes it.
TEST_F(SyncStateMembership, DeviceLabels) {
  std::string max(64, 'a');
  ASSERT_FALSE(Do([&](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.SetDeviceLabel(Bg(), ID(1), "laptop"));
    ZV_TRY_STATUS(tx.SetDeviceLabel(Bg(), ID(2), max));
    // Valid UTF-8 beyond ASCII is accepted.
    ZV_TRY_STATUS(tx.SetDeviceLabel(Bg(), ID(3), "Ma\xc3\xaft\xc3\xa9"));
    ZV_TRY_STATUS(tx.SetDeviceLabel(Bg(), ID(1), "desk"));
    return tx.SetDeviceLabel(Bg(), ID(3), "");  // removes it
  }));
  auto labels = Read([&](Tx& tx) { return tx.DeviceLabels(Bg()); });
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{ID(1), "desk"}, {ID(2), max}}));
  // Too long, a tab, the control character U+0085 in UTF-8, DEL, and a byte that is not valid
  // UTF-8.
  for (std::string bad : {std::string(65, 'a'), std::string("a\tb"), std::string("a\xc2\x85"),
                          std::string("a\x7f"), std::string("\xff")}) {
    Error e = Do([&](Tx& tx) { return tx.SetDeviceLabel(Bg(), ID(1), bad); });
    EXPECT_EQ(e.Message(), "syncstate: invalid input: malformed device label");
  }
  EXPECT_EQ(Do([](Tx& tx) { return tx.SetDeviceLabel(Bg(), "x", "a"); }).Message(),
            "syncstate: invalid input: malformed device label");
}

// Several of these arguments are invalid as well, such as seq -1 or an empty state. The read-only
// refusal must therefore come before any argument check.
TEST_F(SyncStateMembership, WritesInsideAReadTransactionAreRefusedFirst) {
  std::vector<std::function<Error(Tx&)>> writes = {
      [](Tx& tx) { return tx.AppendMembershipEvent(Bg(), -1, "", ""); },
      [](Tx& tx) { return tx.PutMembershipState(Bg(), ""); },
      [](Tx& tx) { return tx.PutDeviceAdded(Bg(), DeviceHistoryRow{}); },
      [](Tx& tx) { return tx.MarkDeviceRemoved(Bg(), "", 0, -1, "x"); },
      [](Tx& tx) { return tx.PutPendingEnroll(Bg(), "", "", 0); },
      [](Tx& tx) { return tx.DeletePendingEnroll(Bg(), "joiner", 0); },
      [](Tx& tx) { return tx.SetDeviceLabel(Bg(), "", "\t"); },
  };
  ExpectRefusedInView(writes);
}

}  // namespace
}  // namespace zv::syncstate
