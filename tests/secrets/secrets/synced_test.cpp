/*
 * Drives the synced-write, snapshot and value-guard calls of a Store against real index files in a
 * temporary directory. In most tests a map stands in for the backend, so a test can change values
 * behind the store, fail a chosen read or write, or slip a change in during a read. The usual path
 * is to seed refs with Put, take sequences from a snapshot, apply operations that expect those
 * sequences, and then compare the results with the index on disk and the map. One test uses the
 * age vault instead, to count how often a batch saves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "platform/fsutil/atomic.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/vault.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::ReadFile;
using testing::TempDir;

const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

// Values in a map, with a size limit, failures to order and a hook that runs
// inside a read (to change the store between a read and a lock).
class MapBackend : public Backend {
 public:
  Error Delete(const ctx::Context&, const std::string& ref) override {
    // Nothing erased means the ref was absent, which is reported as an error that still matches
    // ErrRefNotFound through the wrapping.
    if (!values.erase(ref)) return Errorf("map delete: {}", ErrRefNotFound());
    return {};
  }
  Result<std::string> Get(const ctx::Context&, const std::string& ref) override {
    // Counted before the failure check and the lookup, so reads holds attempts, including those
    // that end in an error.
    ++reads[ref];
    if (fail_read.count(ref)) return Error::New("disk on fire " + ref);
    if (on_read) {
      // The hook is taken out and cleared before it runs, so it fires once. A hook that uses the
      // store may cause another read here, and that read must not start the hook again.
      auto hook = std::move(on_read);
      on_read = nullptr;
      hook(ref);
    }
    // The lookup comes after the hook, so this read returns what the hook left in the map, and no
    // iterator is held while the hook changes it.
    auto it = values.find(ref);
    if (it == values.end()) return Errorf("map get: {}", ErrRefNotFound());
    return it->second;
  }
  // With listing refused, the refs a test sees in a snapshot come from the index and not from this
  // map.
  Result<std::vector<std::string>> List(const ctx::Context&) override { return ErrListUnsupported(); }
  size_t MaxValueSize() const override { return max; }
  Error Set(const ctx::Context&, const std::string& ref, std::string_view v) override {
    // A failed write returns before the map is touched, so an earlier value of the ref stays.
    if (fail_write.count(ref)) return Error::New("no room for " + ref);
    values[ref] = std::string(v);
    return {};
  }
  std::map<std::string, std::string> values;
  std::map<std::string, int> reads;
  std::set<std::string> fail_read, fail_write;
  std::function<void(const std::string&)> on_read;
  // Zero sets no limit: the tests that leave it so write values of several lengths without a
  // refusal.
  size_t max = 0;
};

// Member order matters. The cfg initializer reads tmp and backend, and store is opened from cfg,
// so each must come after what it uses. Destruction runs the other way and closes the store before
// its directory goes. The backend is shared, so a test can alter the map without the store taking
// part.
struct Fixture {
  testing::ScopedHome home;
  TempDir tmp;
  std::shared_ptr<MapBackend> backend = std::make_shared<MapBackend>();
  Config cfg = [this] {
    Config c;
    c.IndexPath = tmp.Join("secrets/index.json");
    c.ManifestsDir = tmp.Join("manifests");
    c.Custom = backend;
    c.CustomKind = "map";
    return c;
  }();
  std::unique_ptr<Store> store = std::move(Store::Open(cfg).value());

  // A failed ASSERT returns from this helper alone; the test that called it is marked as failed
  // but runs on.
  void Put(const std::string& ref, const std::string& value) { ASSERT_FALSE(store->Set(Bg(), ref, value, "me")); }
  // Loads the file anew on each call, so it shows what was written to disk. The index must exist
  // and parse, as the result is dereferenced unchecked.
  IndexDocument Index() { return *LoadIndex(cfg.IndexPath); }
  // Encodes the whole entry as it stands in the file, so comparing two results also notices
  // changes in fields that a test does not name. A ref that is not there gives an empty string.
  std::string EntryJSON(const std::string& ref) {
    json::Value idx = *json::Decode(ReadFile(cfg.IndexPath));
    for (const auto& e : idx.Get("refs")->as_array())
      if (e.GetString("ref") == ref) return json::Encode(e);
    return "";
  }
};

// The number passed as expect is the entry sequence the caller last saw: 0 for a ref with no
// entry, -1 for an entry without a stamp. The creator differs from the "me" of Put, so a test can
// tell which path wrote an entry.
SyncedOp SetOp(std::string ref, std::string value, int64_t expect) {
  SyncedOp op;
  op.Ref = std::move(ref);
  op.Value = std::move(value);
  op.ExpectEntrySeq = expect;
  op.Meta.Creator = "sync";
  return op;
}
SyncedOp DelOp(std::string ref, int64_t expect) {
  SyncedOp op;
  op.Ref = std::move(ref);
  op.Delete = true;
  op.ExpectEntrySeq = expect;
  return op;
}

TEST(SyncedWrites, SnapshotAndUnstampedEntries) {
  Fixture f;
  f.Put("alpha", "alpha-value-1234");
  f.Put("beta", "beta-value-5678");
  // The delete leaves a record behind, which the snapshot lists under Deleted rather than dropping
  // the ref without trace.
  ASSERT_FALSE(f.store->Delete(Bg(), "beta"));
  // An entry of an older index that no write has stamped, and a create
  // still pending.
  IndexDocument doc = f.Index();
  // The sequence is left at its default, which the snapshot shows as 0. Since an expected 0
  // already stands for "no such entry", the snapshot translates it to -1.
  IndexEntry old;
  old.ref = "old";
  old.created_at = std::chrono::system_clock::now();
  doc.refs.push_back(old);
  IndexEntry pending = old;
  pending.ref = "half";
  // An unfinished create must stay out of the snapshot: the index now holds alpha, old and half,
  // yet two entries are expected.
  pending.pending = "create";
  pending.pending_backend = "other";
  pending.seq = doc.seq;
  doc.refs.push_back(pending);
  // Saved around the store, so the snapshot below has to come from the file and not from what the
  // store wrote itself.
  ASSERT_FALSE(SaveIndex(f.cfg.IndexPath, doc));

  auto snap = f.store->Snapshot(Bg());
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(snap->Generation, doc.generation);
  EXPECT_EQ(snap->Seq, doc.seq);
  // The edit by hand left doc.seq as it was, so index and sidecar must still agree on the
  // sequence.
  EXPECT_EQ(snap->SidecarSeq, doc.seq);
  ASSERT_EQ(snap->Entries.size(), 2u);
  EXPECT_EQ(snap->Entries[0].Ref, "alpha");
  EXPECT_FALSE(snap->Entries[0].Hint.has_value());
  EXPECT_EQ(snap->Entries[0].HintReason, "");
  EXPECT_EQ(snap->Entries[1].Ref, "old");
  EXPECT_EQ(snap->Entries[1].Seq, 0);
  EXPECT_EQ(snap->Entries[1].ExpectEntrySeq(), -1);
  ASSERT_EQ(snap->Deleted.size(), 1u);
  EXPECT_EQ(snap->Deleted[0].Ref, "beta");

  auto seq = f.store->ApplySynced(Bg(), "old", "old-value-from-vault", -1, {});
  ASSERT_TRUE(seq.ok()) << seq.error().Message();
  // The write stamps the old entry. From here on its real sequence is what a caller must expect,
  // no longer -1.
  EXPECT_GT(*seq, 0);
  EXPECT_EQ(f.store->Snapshot(Bg())->Entries[1].Seq, *seq);
  EXPECT_EQ(f.backend->values["old"], "old-value-from-vault");

  // A new ref expects 0, and only once.
  ASSERT_TRUE(f.store->ApplySynced(Bg(), "gamma", "gamma-value", 0, {}).ok());
  // The first call gave gamma a sequence above 0, so expecting 0 now fails although the value is
  // the same.
  EXPECT_TRUE(errors::Is(f.store->ApplySynced(Bg(), "gamma", "gamma-value", 0, {}).error(), ErrRefChangedLocally()));
  // A delete of what is not there is no error, whatever was expected.
  for (int64_t expect : {-1, 0, 7}) {
    auto d = f.store->DeleteSynced(Bg(), "nothing", expect);
    ASSERT_TRUE(d.ok()) << expect;
    // No entry was changed, so there is no new sequence to report.
    EXPECT_EQ(*d, 0);
  }
}

// The shared snapshot is handed out again only while both files read the
// same: a write by another store over the same index (another process), an
// edit of the same length, a changed sidecar and a removed index all give a
// fresh picture, and an unreadable index is an error, not the old picture.
TEST(SyncedWrites, SharedSnapshotFollowsTheFilesNotTheStore) {
  Fixture f;
  f.Put("alpha", "alpha-value-1234");
  auto first = f.store->SharedSnapshot(Bg());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto again = f.store->SharedSnapshot(Bg());
  ASSERT_TRUE(again.ok());
  // Compares pointers, not contents: with both files untouched the very same object must be handed
  // out.
  EXPECT_EQ(first->get(), again->get());

  // Shares the index path and the map with the first store, but is a separate Store object, so the
  // first one can learn of its write from the files.
  std::unique_ptr<Store> other = std::move(Store::Open(f.cfg).value());
  ASSERT_FALSE(other->Set(Bg(), "bravo", "bravo-value-5678", "them"));
  auto afterOther = f.store->SharedSnapshot(Bg());
  ASSERT_TRUE(afterOther.ok());
  ASSERT_EQ((*afterOther)->Entries.size(), 2u);
  EXPECT_EQ((*afterOther)->Entries[1].Ref, "bravo");
  EXPECT_EQ((*first)->Entries.size(), 1u);  // a held picture never changes under its holder

  // The same length, one byte apart: the creator's name.
  std::string text = ReadFile(f.cfg.IndexPath);
  const size_t at = text.find("\"them\"");
  ASSERT_NE(at, std::string::npos);
  // Both quoted names are six characters long, so the file keeps its size and a comparison of
  // sizes alone would miss the edit.
  text.replace(at, 6, "\"then\"");
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.cfg.IndexPath, text, 0600));
  auto edited = f.store->SharedSnapshot(Bg());
  ASSERT_TRUE(edited.ok()) << edited.error().Message();
  EXPECT_EQ((*edited)->Entries[1].Creator, "then");

  const std::string side = SidecarPath(f.cfg.IndexPath);
  // The index is left alone here, so a new picture can be due to nothing but the sidecar. One that
  // no longer fits is no error; it is flagged as waiting to be regenerated.
  ASSERT_FALSE(fsutil::WriteFileAtomic(side, "{}\n", 0600));
  auto damagedSide = f.store->SharedSnapshot(Bg());
  ASSERT_TRUE(damagedSide.ok());
  EXPECT_NE(damagedSide->get(), edited->get());
  EXPECT_TRUE((*damagedSide)->RegenerationPending);

  ASSERT_FALSE(fsutil::WriteFileAtomic(f.cfg.IndexPath, "not json", 0600));
  auto broken = f.store->SharedSnapshot(Bg());
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(errors::Is(broken.error(), ErrIndexCorrupt()));

  // An absent index means an empty store, unlike the unparsable one above, which is an error.
  std::filesystem::remove(f.cfg.IndexPath);
  std::filesystem::remove(side);
  auto gone = f.store->SharedSnapshot(Bg());
  ASSERT_TRUE(gone.ok()) << gone.error().Message();
  EXPECT_TRUE((*gone)->Entries.empty());
}

TEST(SyncedWrites, BatchSequencesAndGuards) {
  Fixture f;
  f.Put("a", "value-a-0001");
  f.Put("b", "value-b-0002");
  auto snap = *f.store->Snapshot(Bg());
  // The highest sequence before the batch; the expected numbers below count on from it.
  int64_t top = snap.Seq;
  int64_t b_seq = snap.Entries[1].Seq;
  std::string b_before = f.EntryJSON("b");

  // Set after both Puts. The batch's "big" value has 21 bytes and so is one over the limit, while
  // the 12-byte values fit.
  f.backend->max = 20;
  auto r = f.store->ApplySyncedBatch(
      Bg(), {SetOp("a", "value-a-0003", snap.Entries[0].Seq), SetOp("new1", "value-n-0001", 0),
             SetOp("b", "value-b-0004", b_seq - 1),  // stale
             SetOp("big", std::string(21, 'x'), 0), DelOp("b2", 0), SetOp("new2", "value-n-0002", 0),
             SetOp("bad\x1b", "v", 0), SetOp("neg", "value-x", -2)});
  // The batch as a whole succeeds even though some operations are refused; those errors sit in
  // their own results, in the order the operations were given.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 8u);
  // Only writes that go through take a number. With top at 10, operations 0, 1 and 5 get 11, 12
  // and 13, and the refused ones between them leave no gap.
  EXPECT_EQ((*r)[0].EntrySeq, top + 1);
  EXPECT_EQ((*r)[1].EntrySeq, top + 2);
  EXPECT_EQ((*r)[5].EntrySeq, top + 3);
  EXPECT_TRUE(errors::Is((*r)[2].Err, ErrRefChangedLocally()));
  EXPECT_EQ((*r)[2].EntrySeq, 0);
  EXPECT_TRUE(errors::Is((*r)[3].Err, ErrValueTooLarge()));
  EXPECT_FALSE((*r)[4].Err);  // a delete of nothing
  EXPECT_TRUE(errors::Is((*r)[6].Err, ErrInvalidRef())) << (*r)[6].Err.Message();
  EXPECT_EQ((*r)[6].Ref, "bad\x1b");
  EXPECT_TRUE(errors::Is((*r)[7].Err, ErrInvalidSyncedChange()));
  EXPECT_NE((*r)[7].Err.Message().find("invalid expected entry sequence"), std::string::npos);
  EXPECT_EQ(f.Index().seq, top + 3);
  // A stale operation must leave neither a new stamp nor a pending mark on the entry.
  EXPECT_EQ(f.EntryJSON("b"), b_before);
  EXPECT_EQ(f.backend->values["b"], "value-b-0002");
  EXPECT_EQ(f.backend->values["a"], "value-a-0003");
  // Entry 0 is "a", first written by "me": a synced write also replaces the creator.
  EXPECT_EQ(f.Index().refs[0].creator, "sync");
}

TEST(SyncedWrites, ContentRefusals) {
  Fixture f;
  // Each operation carries one oddity under a ref of its own, so the check for duplicates does not
  // get in the way.
  SyncedOp neg = SetOp("n", "value", 0);
  neg.Meta.RotateTTLDays = -1;
  SyncedOp creator = SetOp("c", "value", 0);
  // The literal is split because the "e" of "evil" is a hex digit and would otherwise be read as
  // part of the escape before it.
  creator.Meta.Creator = "sync\xe2\x80\xae" "evil";  // a right-to-left override
  SyncedOp c1 = SetOp("c1", "value", 0);
  // These two bytes are the UTF-8 form of U+0085, a control character above the ASCII range, so a
  // check for low control bytes alone would not catch it.
  c1.Meta.Creator = "a\xc2\x85";
  SyncedOp prof = SetOp("p", "value", 0);
  // The optional must hold a profile before the next line can index into it.
  prof.Meta.Profile = Profile{};
  (*prof.Meta.Profile)[ProfileMember::kDescription] = ProfileField{"line\nbreak", {}, "sync", "", {}};
  SyncedOp invalid_utf8 = SetOp("u", "value", 0);
  // A lone 0xE9 byte opens a UTF-8 sequence that is never completed. The content check lets it
  // pass and the write succeeds.
  invalid_utf8.Meta.Creator = "caf\xe9" "";  // not refused here
  auto r = f.store->ApplySyncedBatch(Bg(), {neg, creator, c1, prof, invalid_utf8});
  ASSERT_TRUE(r.ok());
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(errors::Is((*r)[i].Err, ErrInvalidSyncedChange())) << i;
  EXPECT_NE((*r)[0].Err.Message().find("negative rotation window"), std::string::npos);
  EXPECT_NE((*r)[1].Err.Message().find("creator contains"), std::string::npos);
  EXPECT_NE((*r)[3].Err.Message().find("profile contains"), std::string::npos);
  EXPECT_FALSE((*r)[4].Err);
}

TEST(SyncedWrites, ARefNamedTwiceFailsBeforeTheLock) {
  Fixture f;
  // Refs are compared after trimming, so "  dup " and "dup" are the same. Which of the two should
  // win is undefined, so the entire batch fails instead of one result.
  auto r = f.store->ApplySyncedBatch(Bg(), {SetOp("dup", "value", 0), DelOp("  dup ", 0)});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidSyncedChange()));
  EXPECT_NE(r.error().Message().find("names the same ref twice"), std::string::npos);
  // This fixture has written nothing yet, so either file could come only from the refused batch.
  EXPECT_FALSE(std::filesystem::exists(f.cfg.IndexPath + ".lock"));
  EXPECT_FALSE(std::filesystem::exists(f.cfg.IndexPath));
  // Refused operations never count as duplicates.
  auto ok = f.store->ApplySyncedBatch(Bg(), {SetOp("dup", "value", -2), SetOp("dup", "value", 0)});
  // The first operation is refused for its expected -2 before duplicates are looked for, which
  // leaves the second as the sole claim on "dup".
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE((*ok)[1].Err);
}

TEST(SyncedWrites, ProfilesMetadataAndBackendFailures) {
  Fixture f;
  Profile p;
  p[ProfileMember::kDescription] = ProfileField{"the key", {}, "sync", "", {}};
  SyncedOp first = SetOp("k", "value-k-0001", 0);
  first.Meta.Profile = p;
  first.Meta.RotateTTLDays = 30;
  auto s1 = f.store->ApplySyncedBatch(Bg(), {first});
  ASSERT_TRUE(s1.ok());
  int64_t seq = (*s1)[0].EntrySeq;
  // Passes the sequence returned by the write before; each write gives the entry a new one, so an
  // older number would be refused.
  auto s2 = f.store->ApplySynced(Bg(), "k", "value-k-0002", seq, {});
  ASSERT_TRUE(s2.ok());
  EXPECT_TRUE(f.Index().refs[0].profile[ProfileMember::kDescription].has_value());  // absent keeps it
  EXPECT_EQ(f.Index().refs[0].rotate_ttl_days, 0);                                   // given as 0
  // A profile that is present but empty clears the stored one, while an absent profile leaves it
  // alone. Callers must keep the two apart.
  SyncedMeta clear;
  clear.Profile = Profile{};
  ASSERT_TRUE(f.store->ApplySynced(Bg(), "k", "value-k-0003", *s2, clear).ok());
  EXPECT_TRUE(f.Index().refs[0].profile.IsZero());

  // One write fails: its result says so without the backend's text; the
  // others are recorded.
  f.backend->fail_write.insert("w2");
  auto r = f.store->ApplySyncedBatch(Bg(), {SetOp("w1", "value-w-0001", 0), SetOp("w2", "value-w-0002", 0)});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)[0].Err);
  EXPECT_EQ((*r)[1].Err.Message(), "secrets: backend write for a synced change failed");
  // The backend's own text stays reachable as a cause, while the message that callers show has a
  // fixed wording.
  EXPECT_NE((*r)[1].Err.Causes().at(0).Message().find("no room for w2"), std::string::npos);
  EXPECT_EQ((*r)[1].EntrySeq, 0);
  // The failed create must leave no entry, not even a pending one. Find points into a temporary
  // document here, so the pointer is good for this comparison and no longer.
  EXPECT_EQ(Find(f.Index(), "w2"), nullptr);
  ASSERT_NE(Find(f.Index(), "w1"), nullptr);
}

TEST(SyncedWrites, ReadValues) {
  Fixture f;
  f.Put("r1", "value-r-0001");
  f.Put("r2", "value-r-0002");
  // The index still lists r2, so the store does ask the backend; a value not found there is left
  // out of the answer without an error.
  f.backend->values.erase("r2");
  auto v = f.store->ReadValues(Bg(), {"r1", " r1", "r2", "unknown"});
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->size(), 1u);
  EXPECT_EQ(v->at("r1"), "value-r-0001");
  // "r1" and " r1" name the same ref after trimming and share one read.
  EXPECT_EQ(f.backend->reads["r1"], 1);
  // A ref without an index entry is dropped before the backend is asked.
  EXPECT_EQ(f.backend->reads["unknown"], 0);
  // Unlike a value that is not there, a read that breaks fails the whole call, so a caller cannot
  // take the gap for a deleted value.
  f.backend->fail_read.insert("r1");
  auto bad = f.store->ReadValues(Bg(), {"r1"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "secrets: backend read for a synced change failed");
  EXPECT_FALSE(f.store->ReadValues(Bg(), {"a/b"}).ok());
}

TEST(SyncedWrites, BatchBackendSavesOnce) {
  testing::ScopedHome home;
  TempDir tmp;
  // Has no prompt, so the passphrase put in by Replace must serve every unlock. Declared before
  // the vault, which keeps its address.
  PassphraseCache cache;
  cache.Replace("pw");
  auto vault = *AgeFileBackend::New(tmp.Join("secrets/vault.age"), &cache, {}, 10);
  ASSERT_FALSE(vault->InitVault(Bg(), "k").Err);
  Config cfg;
  cfg.IndexPath = tmp.Join("secrets/index.json");
  cfg.ManifestsDir = tmp.Join("manifests");
  cfg.Custom = vault;
  cfg.CustomKind = "file";
  auto store = std::move(Store::Open(cfg).value());
  auto r = store->ApplySyncedBatch(
      Bg(), {SetOp("x", "value-x-0001", 0), SetOp("y", "value-y-0002", 0), SetOp("z", "value-z-0003", 0)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)[2].EntrySeq, (*r)[0].EntrySeq + 2);
  // The mark follows the vault's sequence: 1 after init and 2 after one save. A save per value
  // would have brought it to 4.
  EXPECT_EQ(ReadFile(vault->MarkPath()), "2\n");  // one save for the three
  auto v = store->ReadValues(Bg(), {"x", "z"});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("z"), "value-z-0003");
}

TEST(ValueGuardTest, BackfillAndHolds) {
  Fixture f;
  // The quote and the backslash make the JSON form of this value differ from the plain one, so the
  // guard has to know both forms.
  const std::string tricky = "tok\"en\\value-0001-abcdef";
  f.Put("one", tricky);
  f.Put("two", "second-value-ABCDEFGH");
  f.Put("gone", "missing-value-0003");
  f.backend->values.erase("gone");

  auto g0 = *f.store->ValueGuard(Bg());
  EXPECT_EQ(g0.Partial, (std::vector<std::string>{"gone", "one", "two"}));  // fingerprints, no guards yet

  GuardBackfill rep;
  ASSERT_FALSE(f.store->BackfillValueGuards(Bg(), &rep));
  // "one" and "two" can be read and are filled. The value of "gone" is no longer in the map, so it
  // is reported as stuck, which neither fails the call nor keeps the flag from being set.
  EXPECT_EQ(rep.Filled, 2);
  EXPECT_EQ(rep.Stuck, (std::vector<std::string>{"gone"}));
  EXPECT_TRUE(f.Index().value_guards);
  auto g = *f.store->ValueGuard(Bg());
  EXPECT_EQ(g.Incomplete(), 1u);
  EXPECT_TRUE(g.Holds("log: {\"k\":\"tok\\\"en\\\\value-0001-abcdef\"}"));
  EXPECT_TRUE(g.Holds("plain " + tricky + " text"));
  // Differs from the value in its last character alone, so a match on a prefix would be caught
  // here.
  EXPECT_FALSE(g.Holds("tok\"en\\value-0001-abcdeX"));

  // Complete guards and the flag set: nothing is written.
  f.Put("gone", "missing-value-0003");
  ASSERT_FALSE(f.store->BackfillValueGuards(Bg(), &rep));  // fills "gone"
  std::string before = ReadFile(f.cfg.IndexPath);
  ASSERT_FALSE(f.store->BackfillValueGuards(Bg(), &rep));
  // The same report is passed again, so the 0 also shows that counts from earlier calls are not
  // carried over.
  EXPECT_EQ(rep.Filled, 0);
  EXPECT_EQ(ReadFile(f.cfg.IndexPath), before);

  // A new manifest key: every ref is unchecked until a back-fill re-keys it.
  std::filesystem::remove(f.tmp.Join("manifests/manifest.key"));
  f.Put("three", "third-value-IJKLMNOP");  // makes a new key
  // "three" was guarded under the new key when it was written, so it is not listed. The other
  // guards were made with the removed key and cannot be compared any more.
  EXPECT_EQ(f.store->ValueGuard(Bg())->Unchecked, (std::vector<std::string>{"gone", "one", "two"}));
  ASSERT_FALSE(f.store->BackfillValueGuards(Bg(), &rep));
  EXPECT_EQ(rep.Filled, 3);
  EXPECT_EQ(f.store->ValueGuard(Bg())->Incomplete(), 0u);
}

TEST(ValueGuardTest, BackfillSkipsWhatChangedMeanwhile) {
  Fixture f;
  f.Put("rot", "rotating-value-0001");
  f.Put("stay", "steady-value-00002");
  IndexDocument doc = f.Index();
  // An unfinished write on another backend leaves the current value in doubt, so this entry must
  // end up as stuck.
  Find(doc, "stay")->pending = "update";
  Find(doc, "stay")->pending_backend = "elsewhere";
  ASSERT_FALSE(SaveIndex(f.cfg.IndexPath, doc));
  // The value is rotated after the back-fill read it and before its lock.
  f.backend->on_read = [&](const std::string& ref) {
    ASSERT_EQ(ref, "rot");
    // This write happens inside the back-fill's own read, so the entry has moved on by the time
    // the guard would be recorded.
    ASSERT_FALSE(f.store->Set(Bg(), "rot", "rotating-value-0002", "me"));
  };
  GuardBackfill rep;
  ASSERT_FALSE(f.store->BackfillValueGuards(Bg(), &rep));
  // "rot" is neither filled nor stuck: an entry that changed in between is simply left for the
  // next run.
  EXPECT_EQ(rep.Filled, 0);
  EXPECT_EQ(rep.Stuck, (std::vector<std::string>{"stay"}));
  IndexDocument after = f.Index();
  EXPECT_TRUE(after.value_guards);
  // The rotated value was written after the flag was still off, so it has
  // no guard, and certainly not one of the old value.
  EXPECT_FALSE(Find(after, "rot")->guard.has_value());
  ASSERT_FALSE(f.store->BackfillValueGuards(Bg(), &rep));
  // The hook is spent, so this run meets no interference and guards the rotated value.
  EXPECT_EQ(rep.Filled, 1);
  EXPECT_TRUE(f.store->ValueGuard(Bg())->Holds("rotating-value-0002"));
  EXPECT_FALSE(f.store->ValueGuard(Bg())->Holds("rotating-value-0001"));

  // A guard with no forms is neither partial nor unchecked.
  IndexDocument d2 = f.Index();
  // A guard that is present with no forms in it counts as done, which differs from having no guard
  // at all.
  Find(d2, "rot")->guard = StoredValueGuard{};
  ASSERT_FALSE(SaveIndex(f.cfg.IndexPath, d2));
  auto g = *f.store->ValueGuard(Bg());
  // Looks for "rot" alone, since "stay" is still pending and its place in these lists is not the
  // point.
  EXPECT_EQ(std::count(g.Partial.begin(), g.Partial.end(), "rot"), 0);
  EXPECT_EQ(std::count(g.Unchecked.begin(), g.Unchecked.end(), "rot"), 0);
}

}  // namespace
}  // namespace zv::secrets
