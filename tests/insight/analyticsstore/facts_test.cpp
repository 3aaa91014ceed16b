/*
 * Covers what a generation of facts must look like, how it is published, and what readers see
 * before, during and after. Facts pass through normalisation, either in the generation's flat list
 * or as runs checked beforehand by CheckFacts, and then go into a new file that takes the store's
 * place. PublishGeneration does this in one call, while GenerationWriter does it in steps: Begin,
 * Add for each run, Finish. Readers and writers exclude each other, so tests close or drop a
 * reader before they publish. Values are chosen so that a lost, reordered or mixed row shows up in
 * the numbers read back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "insight/analyticsstore/database.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::analyticsstore {
namespace {

ctx::Context Bg() { return ctx::Context::Background(); }
using std::chrono::milliseconds;

// The count-once records read back as written (every byte of a key, the
// high ones too), only for their own generation and only whole.
TEST(SourceResponsesForm, ReadsBackWholeAndOnlyForItsGeneration) {
  // The records go to the edges of the form: a key of 0xff bytes, an empty time text, an empty
  // list, and numbers up to UINT64_MAX.
  const std::vector<SourceResponses> records = {
      {std::string(32, 'a'), "2026-01-01T00:00:00.5Z", {0, 1, 0x8070605040302010ull, UINT64_MAX}, 2, 0xff00},
      {std::string(32, '\xff'), "", {}, 0, 0},
      {std::string(32, 'c'), "t", {42}, 1, 42},
  };
  const std::string bytes = EncodeSourceResponses(7, records);
  std::vector<SourceResponses> back;
  ASSERT_TRUE(DecodeSourceResponses(bytes, 7, &back));
  EXPECT_EQ(back, records);
  EXPECT_FALSE(DecodeSourceResponses(bytes, 8, &back));
  // Cut to nothing, to half and by one byte. With the extra byte below, this shows that the length
  // must match exactly.
  for (size_t n : {size_t{0}, bytes.size() / 2, bytes.size() - 1})
    EXPECT_FALSE(DecodeSourceResponses(std::string_view(bytes).substr(0, n), 7, &back)) << n;
  EXPECT_FALSE(DecodeSourceResponses(bytes + "x", 7, &back));
}

// 32 bytes, the size of the keyed hash that HMACIdentity returns.
std::string Bytes(char c) { return std::string(32, c); }

// A fact that passes normalisation as it stands, so a test that changes one field knows that this
// field decided the outcome.
Fact Valid() {
  Fact f;
  f.Kind = "session";
  f.Metric = "tokens";
  f.Dimension = "runtime";
  f.Bucket = "codex";
  f.Identity = Bytes('i');
  f.Value = 5;
  f.Occurred = FromUnixNano(1'700'000'000'000'000'000);
  return f;
}

// n shifts the publish time by nanoseconds so that generations can be told apart. One root
// manifest is included because a complete generation without any is refused.
Generation Gen(int n, char digest = 'd') {
  Generation g;
  g.SourceConfigDigest = Bytes(digest);
  g.PublishedAt = FromUnixNano(1'700'000'000'000'000'000 + n);
  g.Complete = true;
  g.RootManifests.push_back({"codex-sessions", Bytes('r'), Bytes('m'), "present"});
  return g;
}

TEST(AnalyticsFacts, NormalisationAndRefusals) {
  struct Case {
    const char* name;
    std::function<void(Fact&)> change;
    const char* error;  // "" when accepted
    std::function<void(const Fact&)> check;
  };
  // Two treatments are told apart. A runtime or provider that is not listed becomes "unknown" and
  // is accepted, while a malformed kit, an impossible date or an unknown kind is refused with the
  // field named in the message.
  const Case cases[] = {
      {"runtime trimmed and lowered", [](Fact& f) { f.Runtime = "  CODEX "; }, "",
       [](const Fact& f) { EXPECT_EQ(f.Runtime, "codex"); }},
      {"unlisted runtime", [](Fact& f) { f.Runtime = "vim"; }, "",
       [](const Fact& f) { EXPECT_EQ(f.Runtime, "unknown"); }},
      {"unlisted runtime bucket", [](Fact& f) { f.Bucket = "vim"; }, "",
       [](const Fact& f) { EXPECT_EQ(f.Bucket, "unknown"); }},
      {"provider bucket",
       [](Fact& f) {
         f.Dimension = "provider";
         f.Bucket = "mistral";
       },
       "", [](const Fact& f) { EXPECT_EQ(f.Bucket, "unknown"); }},
      {"skill dimension keeps its own field",
       [](Fact& f) {
         f.Dimension = "skill";
         // Free text in the bucket is folded to "unknown" under this dimension; the skill's name
         // survives in its own field, with capitals and colon kept.
         f.Bucket = "Anything At All";
         f.Skill = "Zv:My_Skill";
       },
       "",
       [](const Fact& f) {
         EXPECT_EQ(f.Bucket, "unknown");
         EXPECT_EQ(f.Skill, "Zv:My_Skill");
       }},
      {"model with slash and colon",
       [](Fact& f) {
         // Slash and colon pass under the model dimension. The next row puts similar text under
         // date and is refused.
         f.Dimension = "model";
         f.Bucket = "openai/gpt-5:high";
       },
       "", nullptr},
      {"model text elsewhere", [](Fact& f) { f.Dimension = "date", f.Bucket = "openai/gpt-5"; },
       "analyticsstore: invalid analytics fact: dimension", nullptr},
      {"kit in capitals", [](Fact& f) { f.Kit = "Kit"; }, "analyticsstore: invalid analytics fact: kit",
       nullptr},
      {"thirtieth of February", [](Fact& f) { f.DateBucket = "2025-02-30"; },
       "analyticsstore: invalid analytics fact: date bucket", nullptr},
      {"leap day", [](Fact& f) { f.DateBucket = "2024-02-29"; }, "", nullptr},
      {"no identity", [](Fact& f) { f.Identity.clear(); },
       "analyticsstore: invalid analytics fact: aggregate values", nullptr},
      {"negative value", [](Fact& f) { f.Value = -1; },
       "analyticsstore: invalid analytics fact: aggregate values", nullptr},
      {"zero time", [](Fact& f) { f.Occurred = Time{}; },
       "analyticsstore: invalid analytics fact: aggregate values", nullptr},
      {"unknown kind", [](Fact& f) { f.Kind = "mood"; }, "analyticsstore: invalid analytics fact: kind",
       nullptr},
  };
  for (const Case& c : cases) {
    Fact f = Valid();
    c.change(f);
    auto n = NormalizeFact(f);
    if (*c.error == '\0') {
      ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().Message();
      if (c.check) c.check(*n);
    } else {
      ASSERT_FALSE(n.ok()) << c.name;
      EXPECT_EQ(n.error().Message(), c.error) << c.name;
      // The messages differ by field, but the refusals share one error that callers can test for.
      EXPECT_TRUE(errors::Is(n.error(), ErrInvalidFact()));
    }
  }

  Generation g = Gen(1);
  // The bound is inclusive: kMaxFacts facts pass and one more is refused.
  g.Facts.assign(kMaxFacts, Valid());
  EXPECT_FALSE(ValidateGeneration(g));
  g.Facts.push_back(Valid());
  EXPECT_EQ(ValidateGeneration(g).Message(), "analyticsstore: invalid analytics fact: generation");
  // Facts are normalised in runs side by side: every one of a large
  // generation is, and of two refused far apart the first decides.
  g = Gen(1);
  g.Facts.assign(20000, Valid());
  // The last fact is the one a split into runs would most easily leave out.
  g.Facts.back().Runtime = "  CODEX ";
  ASSERT_FALSE(NormalizeGeneration(g));
  EXPECT_EQ(g.Facts.back().Runtime, "codex");
  g.Facts[15000].Kind = "mood";
  // The fault at 3000 is set after the one at 15000 but stands before it, so kit is reported. Once
  // it is mended, kind at 15000 comes through.
  g.Facts[3000].Kit = "Kit";
  EXPECT_EQ(NormalizeGeneration(g).Message(), "analyticsstore: invalid analytics fact: kit");
  g.Facts[3000] = Valid();
  EXPECT_EQ(NormalizeGeneration(g).Message(), "analyticsstore: invalid analytics fact: kind");
  g = Gen(1);
  // An incomplete generation is refused even though its manifests are in order.
  g.Complete = false;
  EXPECT_EQ(ValidateGeneration(g).Message(), "analyticsstore: invalid analytics fact: generation");
  g = Gen(1);
  g.RootManifests.clear();
  EXPECT_EQ(ValidateGeneration(g).Message(),
            "analyticsstore: invalid analytics fact: complete root manifests");
  g = Gen(1);
  // The same root named twice is refused, even with identical content.
  g.RootManifests.push_back(g.RootManifests.front());
  EXPECT_EQ(ValidateGeneration(g).Message(),
            "analyticsstore: invalid analytics fact: duplicate root manifest");
}

class Enabled : public ::testing::Test {
 protected:
  // The memo is cleared before enabling, so no check passed in an earlier test counts for this
  // store. If the assertion fails, gtest does not run the test body.
  void SetUp() override {
    ResetIntegrityMemo();
    Verdict v = EnableStore(Bg(), home_.zolvane_home(), milliseconds(100), std::nullopt);
    ASSERT_EQ(StateText(v.state), "ready") << v.err.Message();
  }
  std::string z() const { return home_.zolvane_home(); }
  zv::testing::ScopedHome home_;
};

TEST_F(Enabled, APublishedGenerationReplacesTheLastWhole) {
  {
    OpenResult r = OpenRead(Bg(), z(), milliseconds(100));
    ASSERT_EQ(StateText(r.state), "ready");
    // A store without a generation answers in different ways: asking for the generation is an
    // error, the facts are an empty list, and the parser question is true since no checkpoint
    // speaks against it.
    EXPECT_TRUE(errors::Is(r.store->CurrentGeneration(Bg()).error(), ErrNoCurrentGeneration()));
    EXPECT_TRUE(*r.store->CurrentCheckpointsUseParser(Bg(), 3));
    EXPECT_TRUE(r.store->CurrentFacts(Bg())->empty());
    // The same input gives the same 32 bytes. Empty input and input of 4097 bytes are refused.
    auto a = r.store->HMACIdentity(Bg(), "project:/x");
    auto b = r.store->HMACIdentity(Bg(), "project:/x");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(r.store->HMACIdentity(Bg(), "").error().Message(),
              "analyticsstore: invalid analytics fact: identity input");
    EXPECT_TRUE(r.store->HMACIdentity(Bg(), std::string(4097, 'x')).error());
    ASSERT_FALSE(r.store->Close());
    // After Close the store answers with an error of its own.
    EXPECT_EQ(r.store->HMACIdentity(Bg(), "x").error().Message(), "analyticsstore: closed store");
  }
  Generation one = Gen(1, 'a');
  Fact runtime = Valid();
  // Left unnormalised on purpose: publishing has to normalise facts itself.
  runtime.Runtime = " CODEX ";
  one.Facts = {runtime, Valid()};
  one.Checkpoints = {{Bytes('c'), Bytes('m'), 3, 10, FromUnixNano(5)}};
  ASSERT_EQ(StateText(PublishGeneration(Bg(), z(), milliseconds(100), one).state), "ready");
  // One fact against the two before, and parser version 4 against 3, so anything left of the first
  // generation would show in the counts and checks below.
  Generation two = Gen(2, 'b');
  two.Facts = {Valid()};
  two.Checkpoints = {{Bytes('c'), Bytes('m'), 4, 10, FromUnixNano(5)}};
  ASSERT_EQ(StateText(PublishGeneration(Bg(), z(), milliseconds(100), two).state), "ready");

  OpenResult r = OpenRead(Bg(), z(), milliseconds(100));
  ASSERT_EQ(StateText(r.state), "ready");
  EXPECT_EQ(r.store->CurrentGeneration(Bg())->SourceConfigDigest, Bytes('b'));
  EXPECT_EQ(*r.store->CurrentFactCount(Bg()), 1);
  EXPECT_FALSE(*r.store->CurrentCheckpointsUseParser(Bg(), 3));
  EXPECT_EQ(r.store->CurrentCheckpoints(Bg())->front().ParserVersion, 4);
  EXPECT_EQ(r.store->CurrentRootManifests(Bg())->size(), 1u);
  EXPECT_EQ(*r.store->Db().QueryInt("SELECT count(*) FROM generations"), 1);
  // The cast gives text whatever type the value is stored as. It must be the publish time of the
  // second generation.
  EXPECT_EQ(*r.store->Db().QueryText("SELECT CAST(value AS TEXT) FROM settings WHERE key = "
                                     "'last_success_unix_nano'"),
            std::to_string(UnixNano(two.PublishedAt)));
  ASSERT_FALSE(r.store->Close());

  Generation bad = Gen(3);
  bad.Facts = {Valid()};
  bad.Facts[0].Kind = "mood";
  // A generation refused for its facts is reported as stale.
  Verdict stale = PublishGeneration(Bg(), z(), milliseconds(100), bad);
  EXPECT_EQ(StateText(stale.state), "stale");
}

// A generation is written into a file of its own that replaces the store:
// the identity key and every other setting go with it, generation numbers
// keep rising, a publish that fails on the way leaves the last generation
// whole and no file of its own behind, and a file a stopped publish left is
// no obstacle.
TEST_F(Enabled, APublishReplacesTheFileAndKeepsTheKey) {
  auto paths = ResolvePaths(z());
  ASSERT_TRUE(paths.ok());
  std::string key;
  {
    OpenResult r = OpenRead(Bg(), z(), milliseconds(100));
    ASSERT_EQ(StateText(r.state), "ready");
    // The key itself is not read. Its hash of a fixed input stands for it: if the key changed, the
    // hash would too.
    key = *r.store->HMACIdentity(Bg(), "project:/x");
  }
  {
    auto db = sqlitedb::DB::Open(paths->database, {});
    ASSERT_TRUE(db.ok());
    // A setting the store knows nothing of, to show that settings are carried over whole and not
    // from a fixed list.
    ASSERT_FALSE(db->Exec("INSERT INTO settings(key, value) VALUES ('note', 'kept')"));
  }
  auto publish = [&](int n, int64_t value) {
    Generation g = Gen(n, 'a');
    Fact f = Valid();
    f.Value = value;
    g.Facts = {f};
    g.Responses = {{Bytes('c'), "2026-01-01T00:00:00Z", {7, 9}, 0, 0}};
    g.Checkpoints = {{Bytes('c'), Bytes('m'), 3, 10, FromUnixNano(5)}};
    return PublishGeneration(Bg(), z(), milliseconds(100), g);
  };
  // Opens the store afresh and checks what must survive a publish: key, note, journal mode and
  // responses. It returns the generation's id with the value of its one fact, or -1 when there is
  // not exactly one.
  auto current = [&]() {
    OpenResult r = OpenRead(Bg(), z(), milliseconds(100));
    EXPECT_EQ(StateText(r.state), "ready");
    std::vector<Fact> facts = *r.store->CurrentFacts(Bg());
    EXPECT_EQ(*r.store->HMACIdentity(Bg(), "project:/x"), key);
    EXPECT_EQ(*r.store->Db().QueryText("SELECT value FROM settings WHERE key = 'note'"), "kept");
    // SQLite records WAL mode in the database file, so the file that takes the store's place must
    // be in that mode too.
    EXPECT_EQ(*r.store->Db().QueryText("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(r.store->CurrentSourceResponses(Bg())->size(), 1u);
    int64_t id = *r.store->Db().QueryInt("SELECT id FROM generations WHERE is_current = 1");
    return std::pair<int64_t, int64_t>{id, facts.size() == 1 ? facts[0].Value : -1};
  };
  ASSERT_EQ(StateText(publish(1, 5).state), "ready");
  auto [first, v1] = current();
  EXPECT_EQ(v1, 5);
  {
    // The fault holds for this block only; the publish further down runs without it.
    zv::testing::ScopedFault fault("analyticsstore.publish=fail");
    EXPECT_NE(StateText(publish(2, 6).state), "ready");
  }
  EXPECT_NE(::access(paths->Building().c_str(), F_OK), 0);
  // Both the id and the value are those of the first publish, so the failed one changed nothing.
  EXPECT_EQ(current(), std::make_pair(first, int64_t{5}));
  // The leftover is not even a database, so the next publish cannot build on it and has to start
  // the file anew.
  zv::testing::WriteFile(paths->Building(), "left by a publish that stopped");
  ASSERT_EQ(::chmod(paths->Building().c_str(), 0600), 0);
  ASSERT_EQ(StateText(publish(3, 7).state), "ready");
  auto [third, v3] = current();
  // Asserts only that the number rises, not by how much; the failed publish may or may not have
  // used one up.
  EXPECT_GT(third, first);
  EXPECT_EQ(v3, 7);
  EXPECT_NE(::access(paths->Building().c_str(), F_OK), 0);
}

// A generation written while its facts come: the runs go into the file in
// the order they were added, across the inserts of many rows and the ones
// left over, with the generation's own facts after them; readers are kept
// out while it is written; and a writer that is let go, refused a run or
// stopped at its last step leaves the last generation whole, no file of its
// own, and the lease free for the next.
TEST_F(Enabled, AWriterKeepsItsRunsInOrderOrLeavesTheStoreAsItWas) {
  auto paths = ResolvePaths(z());
  ASSERT_TRUE(paths.ok());
  // Values count up from the given start, so the order of the rows can be read from the values
  // alone.
  auto facts = [](int from, int n) {
    std::vector<Fact> out;
    for (int i = from; i < from + n; ++i) {
      Fact f = Valid();
      f.Value = i;
      out.push_back(f);
    }
    return out;
  };
  auto values = [&]() {
    OpenResult r = OpenRead(Bg(), z(), milliseconds(100));
    EXPECT_EQ(StateText(r.state), "ready");
    std::vector<int64_t> out;
    if (!r.store) return out;
    // Rowids follow the order of insertion here, so this order shows how the runs were written.
    auto st = r.store->Db().Prepare("SELECT value FROM facts ORDER BY rowid");
    EXPECT_TRUE(st.ok());
    EXPECT_FALSE(sqlitedb::ForEachRow(*st, [&](const sqlitedb::Stmt& row) -> Error {
      out.push_back(row.Int(0));
      return {};
    }));
    return out;
  };
  Generation first = Gen(1);
  // 1000 lies outside the values the failing writers use, so a row of theirs could not pass for
  // it.
  first.Facts = facts(1000, 1);
  ASSERT_EQ(StateText(PublishGeneration(Bg(), z(), milliseconds(100), first).state), "ready");

  struct Failure {
    const char* name;
    const char* fault;  // "" for none
    // Runs on a writer that has begun and returns the verdict that ended it, which must not be
    // ready.
    std::function<Verdict(GenerationWriter&)> steps;
  };
  const Failure failures[] = {
      {"let go unfinished", "",
       [&](GenerationWriter& w) {
         EXPECT_EQ(StateText(w.Add(Bg(), CheckFacts(facts(1, 70))).state), "ready");
         // Finish is not called. The verdict is made up for the loop's check, and the cleanup is
         // left to the writer going out of scope.
         return Verdict{State::kStale, {}};
       }},
      {"a refused run", "",
       [&](GenerationWriter& w) {
         EXPECT_EQ(StateText(w.Add(Bg(), CheckFacts(facts(1, 3))).state), "ready");
         std::vector<Fact> bad = facts(4, 2);
         // The second fact of the run is bad, which refuses the run as a whole.
         bad[1].Kind = "mood";
         Verdict refused = w.Add(Bg(), CheckFacts(bad));
         EXPECT_EQ(StateText(refused.state), "stale");
         // Once a run is refused the writer stays refused: Finish is stale although this
         // generation is valid in itself.
         EXPECT_EQ(StateText(w.Finish(Bg(), Gen(2)).state), "stale");
         return refused;
       }},
      {"an invalid generation", "",
       [&](GenerationWriter& w) {
         EXPECT_EQ(StateText(w.Add(Bg(), CheckFacts(facts(1, 3))).state), "ready");
         Generation g = Gen(2);
         // Here the fault comes at the end, after a good run has already been added.
         g.RootManifests.clear();
         return w.Finish(Bg(), g);
       }},
      {"stopped before the rename", "analyticsstore.publish=fail",
       [&](GenerationWriter& w) {
         EXPECT_EQ(StateText(w.Add(Bg(), CheckFacts(facts(1, 3))).state), "ready");
         return w.Finish(Bg(), Gen(2));
       }},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    {
      // Declared before the writer, so the fault is still in force when the writer is destroyed.
      std::optional<zv::testing::ScopedFault> fault;
      if (*f.fault) fault.emplace(f.fault);
      GenerationWriter w;
      ASSERT_EQ(StateText(w.Begin(Bg(), z(), milliseconds(100)).state), "ready");
      // The inner block has to end before the checks below: the writer gives up its file and its
      // lease when it goes, and values() could not open the store while the lease was held.
      EXPECT_NE(StateText(f.steps(w).state), "ready");
    }
    EXPECT_NE(::access(paths->Building().c_str(), F_OK), 0);
    EXPECT_EQ(values(), std::vector<int64_t>{1000});
  }

  GenerationWriter w;
  ASSERT_EQ(StateText(w.Begin(Bg(), z(), milliseconds(100)).state), "ready");
  // The writer holds the store between its steps, so a reader is turned away after 20ms.
  EXPECT_NE(StateText(OpenRead(Bg(), z(), milliseconds(20)).state), "ready");
  // Runs of 70, 1 and 130 facts give the values 0 to 200. Finish adds 201 and 202 from the flat
  // list, then 203 to 207 from the generation's own run, which makes 208 in all.
  for (auto [from, n] : {std::pair{0, 70}, std::pair{70, 1}, std::pair{71, 130}})
    ASSERT_EQ(StateText(w.Add(Bg(), CheckFacts(facts(from, n))).state), "ready");
  Generation g = Gen(2);
  g.Facts = facts(201, 2);
  g.FactRuns.push_back(CheckFacts(facts(203, 5)));
  ASSERT_EQ(StateText(w.Finish(Bg(), g).state), "ready");
  std::vector<int64_t> want(208);
  for (int i = 0; i < 208; ++i) want[i] = i;
  EXPECT_EQ(values(), want);
  EXPECT_NE(::access(paths->Building().c_str(), F_OK), 0);
}

TEST_F(Enabled, AReaderBesidePublishesSeesOnlyWholeGenerations) {
  constexpr int kPublishes = 100, kFacts = 50;
  // The publisher sets this last, after a failure as well, so the reading loop ends either way.
  // The failure text is a plain string and is read here only after the join.
  std::atomic<bool> done{false};
  std::string failure;
  std::thread publisher([&] {
    for (int n = 1; n <= kPublishes && failure.empty(); ++n) {
      Generation g = Gen(n, static_cast<char>('A' + n % 26));
      for (int i = 0; i < kFacts; ++i) {
        Fact f = Valid();
        f.Identity = Bytes(static_cast<char>(i));
        // The facts of generation n carry the value n, so a read that mixed two generations would
        // show two values.
        f.Value = n;
        g.Facts.push_back(f);
      }
      // Readers come and go; a publish that found them all the time tries again.
      Verdict v;
      do {
        // Only contention is tried again: a busy store, or a permission verdict whose cause is the
        // lease. Any other verdict ends the loop and is kept as the failure.
        v = PublishGeneration(Bg(), z(), milliseconds(2000), g);
      } while (v.state == State::kBusy ||
               (v.state == State::kPermission && errors::Is(v.err, ErrLeaseBusy())));
      if (v.state != State::kReady) failure = std::string(StateText(v.state)) + " " + v.err.Message();
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    OpenResult r = OpenRead(Bg(), z(), milliseconds(50));
    // A reader turned away by a publish in progress is expected here and simply tries again.
    if (r.state != State::kReady) continue;
    auto facts = r.store->CurrentFacts(Bg());
    ASSERT_TRUE(facts.ok()) << facts.error().Message();
    // Before the first publish the store is ready but holds no facts; such a read proves nothing
    // and is not counted.
    if (facts->empty()) continue;
    ++reads;
    ASSERT_EQ(facts->size(), static_cast<size_t>(kFacts));
    for (const Fact& f : *facts) ASSERT_EQ(f.Value, facts->front().Value);
    // Lets go of the store before the pause, since the publisher cannot get in while a reader
    // holds it.
    r.store.reset();
    // Leave the publisher a gap between two reads.
    std::this_thread::sleep_for(milliseconds(1));
  }
  publisher.join();
  EXPECT_EQ(failure, "");
  // Without one real read the checks in the loop would have passed untested.
  EXPECT_GT(reads, 0);
}

// Facts handed over in runs after the flat list are checked, counted and
// published as if they were one list: the same facts either way give the
// same current facts, the first refusal in order decides, and the bound
// on a generation's facts counts the runs.
TEST_F(Enabled, FactsInRunsArePublishedAsOneList) {
  std::vector<Fact> facts;
  for (int i = 0; i < 7; ++i) {
    Fact f = Valid();
    f.Identity = Bytes(static_cast<char>('a' + i));
    // Mixes values that need normalising with ones that do not, so both ways in must normalise
    // alike.
    f.Runtime = i % 2 ? " CODEX " : "claude-code";
    f.Value = i;
    facts.push_back(f);
  }
  // Puts the first facts in the flat list and cuts the rest into runs of the given sizes, then
  // publishes and reads back. The sizes must add up to the whole list, which the check on the
  // position enforces.
  auto publishedAs = [&](size_t flat, std::vector<size_t> runs) {
    Generation g = Gen(1);
    g.Facts.assign(facts.begin(), facts.begin() + static_cast<ptrdiff_t>(flat));
    size_t at = flat;
    for (size_t n : runs) {
      g.FactRuns.push_back(CheckFacts({facts.begin() + static_cast<ptrdiff_t>(at),
                                       facts.begin() + static_cast<ptrdiff_t>(at + n)}));
      at += n;
    }
    EXPECT_EQ(at, facts.size());
    Verdict v = PublishGeneration(Bg(), z(), milliseconds(100), g);
    EXPECT_EQ(StateText(v.state), "ready") << v.err.Message();
    OpenResult r = OpenRead(Bg(), z(), milliseconds(100));
    return *r.store->CurrentFacts(Bg());
  };
  const std::vector<Fact> whole = publishedAs(facts.size(), {});
  ASSERT_EQ(whole.size(), facts.size());
  // With no flat list and an empty run in the middle, 3 + 0 + 4 still covers the seven facts.
  EXPECT_EQ(publishedAs(0, {3, 0, 4}), whole);
  EXPECT_EQ(publishedAs(2, {1, 4}), whole);

  // Rows go in many to an insert: every fact of a generation larger than
  // one insert, and of the rest after the last full one, is there whole.
  facts.clear();
  // 197 facts, later split as 10 + 100 + 1 + 86, so the bounds of the runs fall at uneven places.
  for (int i = 0; i < 64 * 3 + 5; ++i) {
    Fact f = Valid();
    // Padded with zeros to 32 bytes: the right size for an identity, and sorting as text gives the
    // order of the numbers.
    f.Identity = fmt::format("{:032}", i);
    f.Kind = i % 3 ? "usage" : "skill";
    // Some facts leave the source hash and the date empty, and these must read back as empty.
    f.SourceHMAC = i % 5 ? Bytes('s') : "";
    f.DateBucket = i % 2 ? "2026-01-02" : "";
    f.Value = i;
    facts.push_back(f);
  }
  std::vector<Fact> back = publishedAs(10, {100, 1, 86});
  auto byIdentity = [](const Fact& a, const Fact& b) { return a.Identity < b.Identity; };
  // The facts are compared as a set, since this part does not depend on the order they are read
  // in.
  std::sort(back.begin(), back.end(), byIdentity);
  EXPECT_EQ(back, facts);

  // A run keeps its first refusal; of refusals in several runs, and in
  // the flat list before them, the first in the facts' order decides.
  Fact mood = Valid(), kit = Valid(), caps = Valid();
  mood.Kind = "mood";
  kit.Kit = "Kit";
  caps.Runtime = " CODEX ";
  // Kit comes before mood, so kit is the refusal kept. The fact ahead of both is normalised all
  // the same.
  CheckedFacts checked = CheckFacts({caps, kit, mood});
  EXPECT_EQ(checked.List()[0].Runtime, "codex");
  EXPECT_EQ(checked.Refusal().Message(), "analyticsstore: invalid analytics fact: kit");
  Generation g = Gen(1);
  // The run with the bad kind precedes the one with the bad kit. When the flat list then gets a
  // bad kit, that one decides, because the flat list comes first.
  g.FactRuns = {CheckFacts({Valid(), Valid()}), CheckFacts({mood}), CheckFacts({kit})};
  EXPECT_EQ(NormalizeGeneration(g).Message(), "analyticsstore: invalid analytics fact: kind");
  g.Facts = {Valid(), kit};
  EXPECT_EQ(NormalizeGeneration(g).Message(), "analyticsstore: invalid analytics fact: kit");
  g = Gen(1);
  // One below the bound in the flat list plus one in a run is just allowed; one more run of a
  // single fact goes over.
  g.Facts.assign(kMaxFacts - 1, Valid());
  g.FactRuns = {CheckFacts({Valid()})};
  EXPECT_FALSE(ValidateGeneration(g));
  g.FactRuns.push_back(CheckFacts({Valid()}));
  EXPECT_EQ(ValidateGeneration(g).Message(), "analyticsstore: invalid analytics fact: generation");
}

// The lookups of a published file hold every usage fact of the generation
// and nothing else, whatever the order the kinds come in, so that readers
// going by source or by window find what a read of the whole table finds.
TEST_F(Enabled, ThePublishedLookupsHoldEveryUsageFactAndNoOther) {
  std::vector<Fact> all;
  // 137 facts, of which 40 go in the flat list and 97 in the run.
  for (int i = 0; i < 64 * 2 + 9; ++i) {
    Fact f = Valid();
    f.Identity = fmt::format("{:032}", i);
    // Usage facts are scattered among the others: 0 and 1 are usage, 2 is a session, 3 a skill.
    // Lookup entries must therefore skip rows at uneven distances.
    f.Kind = (i % 4 == 1 || i % 7 == 0) ? "usage" : (i % 2 ? "skill" : "session");
    f.Metric = i % 3 ? "tokens" : "input_tokens";
    f.Dimension = "model";
    f.Bucket = i % 5 ? "claude-sonnet-4" : "gpt-5";
    f.SourceHMAC = Bytes(static_cast<char>('a' + i % 6));
    // Only eleven different times, so many facts share one, and they do not rise with the row
    // order.
    f.Occurred = FromUnixNano(1'700'000'000'000'000'000 + 1000 * (i % 11));
    all.push_back(f);
  }
  // Some in the flat list, the rest in a run after it.
  Generation g = Gen(1);
  g.Facts.assign(all.begin(), all.begin() + 40);
  g.FactRuns.push_back(CheckFacts({all.begin() + 40, all.end()}));
  ASSERT_EQ(StateText(PublishGeneration(Bg(), z(), milliseconds(100), g).state), "ready");
  OpenResult r = OpenRead(Bg(), z(), milliseconds(100));
  ASSERT_EQ(StateText(r.state), "ready");
  sqlitedb::DB& db = r.store->Db();
  // The full check compares every lookup's entries with the rows they stand for.
  EXPECT_EQ(*db.QueryText("PRAGMA integrity_check"), "ok");
  const int64_t id = *db.QueryInt("SELECT id FROM generations WHERE is_current = 1");
  int64_t usage = 0, window = 0, one_source = 0;
  for (const Fact& f : all) {
    if (f.Kind != "usage") continue;
    ++usage;
    // Counted from the list in memory, so the expected numbers do not rest on the queries under
    // test.
    window += f.Metric == "tokens" && f.Bucket == "gpt-5";
    one_source += f.SourceHMAC == Bytes('b');
  }
  // Zero matches on both sides would agree without showing anything.
  ASSERT_GT(window, 0);
  ASSERT_GT(one_source, 0);
  std::string hexB;  // Bytes('b') as an SQL literal's digits
  // 0x62 is the letter b, repeated for the 32 bytes.
  for (int i = 0; i < 32; ++i) hexB += "62";
  struct Case {
    const char* lookup;
    std::string where;
    int64_t want;
  };
  // Each lookup is asked once for a part of its entries and once for the whole. The conditions
  // meant for the whole hold for every usage fact: each has a source hash and a metric that is not
  // empty.
  const std::vector<Case> cases = {
      {"facts_source_lookup", "source_hmac IS NOT NULL", usage},
      {"facts_source_lookup", "source_hmac = x'" + hexB + "'", one_source},
      {"facts_window_lookup", "metric = 'tokens' AND dimension = 'model' AND bucket = 'gpt-5'", window},
      {"facts_window_lookup", "metric > ''", usage},
  };
  for (const Case& c : cases) {
    // INDEXED BY makes SQLite fail the query if it cannot use that index, so a scan of the table
    // cannot hide a missing entry. The condition on kind has to be there, as an index over usage
    // facts only can serve no query without it.
    auto n = db.QueryInt(fmt::format("SELECT count(*) FROM facts INDEXED BY {} WHERE generation_id "
                                     "= {} AND kind = 'usage' AND {}",
                                     c.lookup, id, c.where));
    ASSERT_TRUE(n.ok()) << c.lookup << ": " << n.error().Message();
    EXPECT_EQ(*n, c.want) << c.lookup << " " << c.where;
  }
}

// The count of the current generation's facts leaves out those of any
// other generation a store still holds (one kept by an older version).
TEST_F(Enabled, TheFactCountIsTheCurrentGenerations) {
  auto count = [&]() {
    OpenResult r = OpenRead(Bg(), z(), milliseconds(100));
    return *r.store->CurrentFactCount(Bg());
  };
  EXPECT_EQ(count(), 0);
  Generation g = Gen(1);
  g.Facts.assign(3, Valid());
  ASSERT_EQ(StateText(PublishGeneration(Bg(), z(), milliseconds(100), g).state), "ready");
  EXPECT_EQ(count(), 3);
  {
    // Foreign keys are on, so the generation's row has to go in before the facts that refer to it.
    auto db = sqlitedb::DB::Open(*StorePath(z()), {.foreign_keys = true});
    ASSERT_TRUE(db.ok());
    // Copies the three facts into generation 100, which is not current. The table then holds six
    // rows, and the count must still be 3.
    ASSERT_FALSE(db->Exec(
        "INSERT INTO generations(id, source_config_digest, published_at_unix_nano, is_current, "
        "complete) VALUES (100, zeroblob(32), 1, 0, 1); "
        "INSERT INTO facts SELECT 100, source_hmac, kind, metric, dimension, bucket, runtime, "
        "status, identity_hmac, project_hmac, skill_slug, kit, source, date_bucket, "
        "duration_bucket, value, occurred_at_unix_nano FROM facts"));
  }
  EXPECT_EQ(count(), 3);
}

TEST(AnalyticsPublish, NothingIsPublishedIntoAStoreThatIsNotSetUp) {
  // A bare home in place of the fixture, since here the store must not be enabled.
  zv::testing::ScopedHome home;
  Generation g = Gen(1);
  Verdict v = PublishGeneration(Bg(), home.zolvane_home(), milliseconds(50), g);
  EXPECT_EQ(StateText(v.state), "missing");
  // Missing is a state and not a failure: the verdict carries no error, and no database is created
  // on the way.
  EXPECT_FALSE(v.err);
  auto paths = ResolvePaths(home.zolvane_home());
  EXPECT_NE(::access(paths->database.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zv::analyticsstore
