/*
 * Exercises the on-disk store of candidate records, in which a record is a directory named by the
 * 64 hex digits of its ID. StoreFixture prepares a Zolvane home and a finished candidate, and its
 * Record call installs the three files. Tests then damage files, plant links or hold the lock, and
 * check what loading, listing, resolving and updating report. Loading a damaged record is an
 * error, while a listing still succeeds and puts the ID under Unverified. Error and Status values
 * are true on failure, so ASSERT_FALSE around a call means that it worked.
 */
#include "core/skillevolve/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "core/skillevolve/candidate_fixture.h"
#include "platform/lockhome/lockhome.h"

namespace zv::skillevolve {
namespace {

using testing::StoreFixture;
using testing::DetailOf;
namespace fs = std::filesystem;

// Uses lstat so that a link would show its own mode and not that of its target. The mask keeps the
// set-ID and sticky bits, so an exact comparison with 0600 or 0700 also fails when one of those is
// set.
uint32_t PermOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Changes the first match only. A missing match fails loudly; otherwise a change in the file
// layout would leave the record intact and the test would prove nothing.
void Replace(const std::string& path, const std::string& from, const std::string& to) {
  std::string data = zv::testing::ReadFile(path);
  size_t p = data.find(from);
  ASSERT_NE(p, std::string::npos) << from << " not in " << path;
  data.replace(p, from.size(), to);
  zv::testing::WriteFile(path, data);
}

TEST(CandidateStoreTest, RecordingTwiceInstallsThreeFilesThenNone) {
  StoreFixture fx;
  auto first = fx.Record();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The result counts the files installed: 3 for a new record, then 0 because the same record is
  // already there.
  EXPECT_EQ(*first, 3);
  auto second = fx.Record();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*second, 0);

  const std::string dir = fx.RecordDir(fx.B.Cand);
  std::vector<std::string> names;
  // The store must hold exactly this one entry, so a leftover staging directory would fail here as
  // well. Cutting 7 characters drops the "sha256:" label.
  for (const auto& e : fs::directory_iterator(fx.ZHome + "/state/skill-evolve/candidates"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{fx.B.Cand.CandidateID.substr(7)});
  for (const char* f : {"candidate.json", "overlay.json", "evidence.json"}) EXPECT_EQ(PermOf(dir + "/" + f), 0600u) << f;
  // The directories above the record are checked too, since the store creates them on the way.
  for (const std::string& d : {fx.ZHome + "/state", fx.ZHome + "/state/skill-evolve",
                               fx.ZHome + "/state/skill-evolve/candidates", dir})
    EXPECT_EQ(PermOf(d), 0700u) << d;

  std::string cand = zv::testing::ReadFile(dir + "/candidate.json");
  EXPECT_EQ(cand.rfind("{\n  \"schema\": \"zolvane.skill-evolution-candidate/v1\",\n", 0), 0u) << cand;
  // Together with the next line this asks for exactly one newline at the end.
  EXPECT_EQ(cand.back(), '\n');
  EXPECT_NE(cand[cand.size() - 2], '\n');
  std::string ov = zv::testing::ReadFile(dir + "/overlay.json");
  // The overlay file holds the encoder's bytes as they are, without the final newline that the
  // other two files have.
  EXPECT_EQ(ov, *skilloverlay::Encode(fx.B.Overlay));
  EXPECT_NE(ov.back(), '\n');
  std::string ev = zv::testing::ReadFile(dir + "/evidence.json");
  EXPECT_EQ(ev.rfind("{\n  \"schema\": \"zolvane.skill-evidence/v1\",\n", 0), 0u);
  EXPECT_EQ(ev.back(), '\n');

  auto loaded = LoadCandidate(fx.ZHome, fx.B.Cand.CandidateID);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->RecordDigest, fx.B.Cand.RecordDigest);
  EXPECT_EQ(*SlotState(json::Encode(loaded->Evaluation)), "not_evaluated");
  EXPECT_EQ(*SlotState(json::Encode(loaded->Apply)), "not_applied");
  // Absent findings are written as null in the file and must come back as no value, not as an
  // empty list.
  EXPECT_FALSE(loaded->Findings.has_value());
}

TEST(CandidateStoreTest, RecordIdentityDependsOnEvidenceBaseAndOverlay) {
  StoreFixture fx;
  // The draft and the base stay the same and only the evidence differs, so a different ID can come
  // only from the evidence.
  Report more = testing::MakeReport(
      {testing::MakeItem("e1", "failure", "s1", "the lexer crashed on unicode input"),
       testing::MakeItem("e2", "failure", "s2", "the lexer crashed again")},
      {testing::MakeSession("s1", "bugfix"), testing::MakeSession("s2", "bugfix")});
  auto other = testing::BuildFrom(testing::DefaultDraft(), fx.Base, more);
  EXPECT_NE(other.Cand.CandidateID, fx.B.Cand.CandidateID);
  // Rebuilds the ID from the evidence digest, the skill name, the digest of the base tree and the
  // overlay digest, to show that it depends on content and not on when or where it was recorded.
  auto want = CandidateID(fx.Evidence.EvidenceDigest, "@acme/my-skill", fx.Base.Tree.Digest(), "",
                          fx.B.Cand.Overlay.OverlayDigest);
  EXPECT_EQ(*want, fx.B.Cand.CandidateID);
}

// Any byte changed in any record file makes the record untrusted.
TEST(CandidateStoreTest, ChangedByteInAnyRecordFileIsCorrupt) {
  // The second row swaps null for an empty list, which still parses but no longer fits the digest.
  // The third turns one key into three, giving "confidence": "low", "extra": 1, "x": "low". That
  // is valid JSON, but the unknown keys are refused as a wrong format before the digest is
  // compared.
  struct Case {
    const char* file;
    const char* from;
    const char* to;
    const char* detail;  // how the detail begins after "the ... of <id>"
  } cases[] = {
      {"candidate.json", "\"confidence\": \"low\"", "\"confidence\": \"lox\"", "does not match its record digest"},
      {"candidate.json", "\"findings\": null", "\"findings\": []", "does not match its record digest"},
      {"candidate.json", "\"confidence\"", "\"confidence\": \"low\", \"extra\": 1, \"x\"", "is not a"},
      {"overlay.json", "\"path\":\"SKILL.md\"", "\"path\":\"SKILL.me\"", "overlay"},
      {"evidence.json", "the lexer crashed", "the lexer crashes", "evidence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.to);
    // A new home for each row, so that the damage of one row cannot cause the failure of the next.
    StoreFixture fx;
    ASSERT_TRUE(fx.Record().ok());
    Replace(fx.RecordDir(fx.B.Cand) + "/" + c.file, c.from, c.to);
    auto loaded = LoadCandidate(fx.ZHome, fx.B.Cand.CandidateID);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(CodeOf(loaded.error()), kCodeStoreCorrupt);
    EXPECT_NE(DetailOf(loaded.error()).find(c.detail), std::string::npos) << DetailOf(loaded.error());
    auto list = ListCandidates(fx.ZHome);
    // One broken record must not make the whole listing fail.
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->Candidates.empty());
    EXPECT_EQ(list->Unverified, std::vector<std::string>{fx.B.Cand.CandidateID});
  }
}

// The first row adds a note to the slot and the record still loads, so slot contents lie outside
// the record digest, unlike the fields in the previous test. What a slot does need is a state that
// is not empty; the other two rows lack it.
TEST(CandidateStoreTest, SlotEditsByHand) {
  struct Case {
    const char* to;
    bool loads;
    const char* slot;
  } cases[] = {
      {"\"state\": \"reviewed\", \"note\": 1", true, ""},
      {"\"nostate\": \"x\"", false, "evaluation"},
      {"\"state\": \"\"", false, "evaluation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    StoreFixture fx;
    ASSERT_TRUE(fx.Record().ok());
    Replace(fx.RecordDir(fx.B.Cand) + "/candidate.json", "\"state\": \"not_evaluated\"", c.to);
    auto loaded = LoadCandidate(fx.ZHome, fx.B.Cand.CandidateID);
    EXPECT_EQ(loaded.ok(), c.loads);
    if (!c.loads) {
      EXPECT_EQ(DetailOf(loaded.error()), "the evaluation slot of " + fx.B.Cand.CandidateID + " is invalid");
    }
  }
}

TEST(CandidateStoreTest, RecordDirectoryWithoutCandidateIsNeverOverwritten) {
  StoreFixture fx;
  // A directory with the right name but no candidate.json is treated as damage. The store neither
  // fills it in nor removes it, so whatever happened there stays visible.
  ASSERT_FALSE(fsutil::MkdirAll(fx.RecordDir(fx.B.Cand), 0700));
  auto r = fx.Record();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), kCodeStoreCorrupt);
  EXPECT_EQ(DetailOf(r.error()),
            "the record of " + fx.B.Cand.CandidateID + " has no candidate.json; the record was left unchanged");
  EXPECT_TRUE(fs::is_empty(fx.RecordDir(fx.B.Cand)));
}

TEST(CandidateStoreTest, StoreComponentThatIsNotAPlainDirectoryRefuses) {
  StoreFixture fx;
  // The link leads to a real, empty directory, so only its being a link can cause the refusal.
  // That the directory stays empty shows that nothing was written through it.
  ASSERT_FALSE(fsutil::MkdirAll(fx.ZHome + "/elsewhere", 0700));
  fs::create_directory_symlink(fx.ZHome + "/elsewhere", fx.ZHome + "/state");
  auto r = fx.Record();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(DetailOf(r.error()), "ZOLVANE_HOME/state is not a plain directory");
  EXPECT_TRUE(fs::is_empty(fx.ZHome + "/elsewhere"));

  StoreFixture fy;
  zv::testing::WriteFile(fy.ZHome + "/state/skill-evolve", "x");
  auto r2 = fy.Record();
  ASSERT_FALSE(r2.ok());
  // The messages name the place relative to ZOLVANE_HOME, and a plain file is worded differently
  // from a link.
  EXPECT_EQ(DetailOf(r2.error()), "ZOLVANE_HOME/state/skill-evolve is not a directory");
}

TEST(CandidateStoreTest, StaleStagingIsSweptAndYoungStagingSurvives) {
  StoreFixture fx;
  const std::string store = fx.ZHome + "/state/skill-evolve/candidates";
  const std::string old = store + "/.staging-00000000000000aa", young = store + "/.staging-00000000000000bb";
  zv::testing::WriteFile(old + "/candidate.json", "partial");
  zv::testing::WriteFile(young + "/candidate.json", "partial");
  // The age limit is 15 minutes: 15 minutes and 1 second is swept, 14 minutes is kept, since a
  // young directory may belong to a writer still at work. The times are set after the files are
  // written because creating a file renews the time of its directory.
  auto past = fs::file_time_type::clock::now() - std::chrono::minutes(15) - std::chrono::seconds(1);
  fs::last_write_time(old, past);
  fs::last_write_time(young, fs::file_time_type::clock::now() - std::chrono::minutes(14));
  // Recording does the sweeping; no separate call is needed.
  ASSERT_TRUE(fx.Record().ok());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young + "/candidate.json"));
  auto list = ListCandidates(fx.ZHome);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->Candidates.size(), 1u);
  // The surviving staging directory is not taken for a damaged record.
  EXPECT_TRUE(list->Unverified.empty());
}

TEST(CandidateStoreTest, ListingSkipsWhatIsNotARecordDirectory) {
  StoreFixture fx;
  // A home where nothing was ever recorded gives an empty listing, not an error.
  auto empty = ListCandidates(fx.ZHome);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Candidates.empty() && empty->Unverified.empty());
  ASSERT_TRUE(fx.Record().ok());
  const std::string store = fx.ZHome + "/state/skill-evolve/candidates/";
  zv::testing::WriteFile(store + std::string(64, 'a'), "a file named like a record");
  // Record names use lower-case hex, so 64 capital letters do not make one.
  ASSERT_FALSE(fsutil::MkdirAll(store + std::string(64, 'B'), 0700));
  // A link named like a record, even to a real record, is no record.
  fs::create_directory_symlink(fx.RecordDir(fx.B.Cand), store + std::string(64, 'c'));
  // The file, the upper-case directory and the link are left out entirely. Unverified is kept for
  // real directories with a record name whose contents fail the checks.
  auto list = ListCandidates(fx.ZHome);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->Candidates.size(), 1u);
  EXPECT_EQ(list->Candidates[0].CandidateID, fx.B.Cand.CandidateID);
  EXPECT_TRUE(list->Unverified.empty());
}

TEST(CandidateStoreTest, ARecordFileSwappedForALinkIsUnverified) {
  StoreFixture fx;
  ASSERT_TRUE(fx.Record().ok());
  const std::string path = fx.RecordDir(fx.B.Cand) + "/overlay.json";
  const std::string outside = fx.Home.home() + "/overlay.json";
  // The copy outside has the same bytes, so every digest would still fit. The record fails only
  // because its file is now reached through a link.
  fs::copy_file(path, outside);
  fs::remove(path);
  fs::create_symlink(outside, path);
  auto list = ListCandidates(fx.ZHome);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->Candidates.empty());
  EXPECT_EQ(list->Unverified, std::vector<std::string>{fx.B.Cand.CandidateID});
  EXPECT_EQ(CodeOf(LoadCandidate(fx.ZHome, fx.B.Cand.CandidateID).error()), kCodeStoreCorrupt);
}

TEST(CandidateStoreTest, ResolvesPrefixesAndFullIDs) {
  StoreFixture fx;
  ASSERT_TRUE(fx.Record().ok());
  const std::string id = fx.B.Cand.CandidateID, hex = id.substr(7);
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Eight digits is the shortest prefix accepted. The next two lines show that surrounding white
  // space, the label and capital digits are tolerated, and that the result is the full lower-case
  // ID.
  EXPECT_EQ(*ResolveCandidateID(fx.ZHome, hex.substr(0, 8)), id);
  EXPECT_EQ(*ResolveCandidateID(fx.ZHome, "  sha256:" + hex.substr(0, 12) + "\n"), id);
  EXPECT_EQ(*ResolveCandidateID(fx.ZHome, "sha256:" + upper), id);
  // A full ID resolves without the store; loading it then says it is missing.
  const std::string absent = "sha256:" + std::string(64, 'e');
  EXPECT_EQ(*ResolveCandidateID(fx.ZHome, std::string(64, 'E')), absent);
  auto missing = LoadCandidate(fx.ZHome, absent);
  EXPECT_EQ(CodeOf(missing.error()), kCodeCandidateNotFound);
  // Upper-case digits are no ID for the loader.
  EXPECT_EQ(CodeOf(LoadCandidate(fx.ZHome, "sha256:" + upper).error()), kCodeInvalidRequest);

  // Seven digits is one short of the minimum. The request is refused as malformed, even though a
  // record with that beginning exists.
  auto seven = ResolveCandidateID(fx.ZHome, hex.substr(0, 7));
  EXPECT_EQ(CodeOf(seven.error()), kCodeInvalidRequest);
  EXPECT_EQ(DetailOf(seven.error()),
            "\"" + hex.substr(0, 7) + "\" is not a candidate ID or a prefix of at least 8 hex characters");
  // Long enough but not hex, so the request itself is invalid. The zeros below are well formed and
  // merely match nothing, which is a different code.
  EXPECT_EQ(CodeOf(ResolveCandidateID(fx.ZHome, "zzzzzzzzzz").error()), kCodeInvalidRequest);
  auto none = ResolveCandidateID(fx.ZHome, "00000000");
  EXPECT_EQ(CodeOf(none.error()), kCodeCandidateNotFound);
  EXPECT_EQ(DetailOf(none.error()), "no candidate 00000000 is recorded");

  // Two record directories under one prefix: ambiguous, with the count; an
  // unverified record still matches.
  const std::string store = fx.ZHome + "/state/skill-evolve/candidates/";
  zv::testing::WriteFile(store + "abcdef01" + std::string(56, '1') + "/candidate.json", "{}");
  ASSERT_FALSE(fsutil::MkdirAll(store + "abcdef01" + std::string(56, '2'), 0700));
  auto two = ResolveCandidateID(fx.ZHome, "abcdef01");
  EXPECT_EQ(CodeOf(two.error()), kCodeCandidateNotFound);
  EXPECT_EQ(DetailOf(two.error()), "abcdef01 matches 2 candidates; give more of the ID");
  // The ninth digit singles out the first directory. Its candidate.json is only {}, so resolving
  // works and the damage is reported when the record is loaded.
  auto one = ResolveCandidateID(fx.ZHome, "abcdef011");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(CodeOf(LoadCandidate(fx.ZHome, *one).error()), kCodeStoreCorrupt);
}

TEST(CandidateStoreTest, MalformedIDsAreRefusedAndLongOnesShortened) {
  std::string longID(100, 'x');
  auto r = CandidateDirName(longID);
  ASSERT_FALSE(r.ok());
  // The 100 characters are quoted as 79 and an ellipsis, 80 in all, which keeps the message short.
  EXPECT_EQ(DetailOf(r.error()), "\"" + std::string(79, 'x') + "…\" is not a candidate ID (sha256:<64 hex>)");
  EXPECT_FALSE(CandidateDirName("sha256:" + std::string(63, 'a')).ok());
  // The bare 64 digits are refused here, although ResolveCandidateID accepts them. Input typed by
  // a user has to be resolved first.
  EXPECT_FALSE(CandidateDirName(std::string(64, 'a')).ok());
  // The result is relative to the Zolvane home, and the file name is simply appended.
  EXPECT_EQ(*CandidateRel("sha256:" + std::string(64, 'a'), "rollback.json"),
            "state/skill-evolve/candidates/" + std::string(64, 'a') + "/rollback.json");
}

TEST(CandidateStoreTest, SlotStateNeedsAnObjectWithAState) {
  // Malformed text, null and a list share one message. A state that is missing, empty or not a
  // string shares the other.
  struct Case {
    const char* bytes;
    const char* want;  // the state, or the error text
    bool ok;
  } cases[] = {
      {R"({"state":"evaluated","x":[1]})", "evaluated", true},
      {"null", "slot is not an object", false},
      {"[]", "slot is not an object", false},
      {"not json", "slot is not an object", false},
      {R"({"state":""})", "slot has no state", false},
      {R"({"state":3})", "slot has no state", false},
      {R"({})", "slot has no state", false},
  };
  for (const Case& c : cases) {
    auto s = SlotState(c.bytes);
    ASSERT_EQ(s.ok(), c.ok) << c.bytes;
    EXPECT_EQ(s.ok() ? *s : s.error().Message(), c.want) << c.bytes;
    if (!s.ok()) {
      // These errors carry no evolve code. Loading and updating report a bad slot with a code and
      // wording of their own.
      EXPECT_EQ(CodeOf(s.error()), "");
    }
  }
}

TEST(CandidateStoreTest, UpdateSlotKeepsIdentityAndDigest) {
  StoreFixture fx;
  ASSERT_TRUE(fx.Record().ok());
  const std::string id = fx.B.Cand.CandidateID;
  std::string seen;
  // The callback receives the current slot as compact JSON and returns the whole new slot, so
  // anything it leaves out is gone.
  Status st = UpdateSlot(ctx::Context::Background(), fx.ZHome, id, "evaluation", [&](std::string cur) -> Result<std::string> {
    seen = cur;
    // The uneven spacing is deliberate: read back and encoded again, the slot comes out compact.
    return std::string(R"({ "state" : "evaluated", "verdict": "improved" })");
  });
  ASSERT_FALSE(st) << st.Message();
  EXPECT_EQ(seen, R"({"state":"not_evaluated"})");
  auto c = LoadCandidate(fx.ZHome, id);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->CandidateID, id);
  // A slot update must leave the record digest alone. An update that hashed the slot too would
  // change it and fail here.
  EXPECT_EQ(c->RecordDigest, fx.B.Cand.RecordDigest);
  EXPECT_EQ(json::Encode(c->Evaluation), R"({"state":"evaluated","verdict":"improved"})");
  // Rewriting the file must not loosen its mode.
  EXPECT_EQ(PermOf(fx.RecordDir(fx.B.Cand) + "/candidate.json"), 0600u);

  // The same slot again writes nothing.
  auto before = fs::last_write_time(fx.RecordDir(fx.B.Cand) + "/candidate.json");
  std::string bytes = zv::testing::ReadFile(fx.RecordDir(fx.B.Cand) + "/candidate.json");
  ASSERT_FALSE(UpdateSlot(ctx::Context::Background(), fx.ZHome, id, "evaluation",
                          [](std::string cur) -> Result<std::string> { return cur; }));
  EXPECT_EQ(zv::testing::ReadFile(fx.RecordDir(fx.B.Cand) + "/candidate.json"), bytes);
  // Equal bytes alone would not reveal a rewrite with the same content, so the modification time
  // is compared as well.
  EXPECT_EQ(fs::last_write_time(fx.RecordDir(fx.B.Cand) + "/candidate.json"), before);
}

TEST(CandidateStoreTest, UpdateSlotRefusesBadSlotsAndNames) {
  StoreFixture fx;
  ASSERT_TRUE(fx.Record().ok());
  const std::string id = fx.B.Cand.CandidateID;
  const std::string path = fx.RecordDir(fx.B.Cand) + "/candidate.json";
  const std::string bytes = zv::testing::ReadFile(path);
  // The fault lies in the value handed in and not in the stored record, so the code is invalid
  // request and not store corrupt.
  for (const char* bad : {"[]", R"({"state":""})", R"({"other":1})"}) {
    Status st = UpdateSlot(ctx::Context::Background(), fx.ZHome, id, "apply",
                           [&](std::string) -> Result<std::string> { return std::string(bad); });
    EXPECT_EQ(CodeOf(st), kCodeInvalidRequest) << bad;
    EXPECT_EQ(DetailOf(st), "the new apply slot must be a JSON object with a state") << bad;
  }
  // An error returned by the callback reaches the caller with its own code, which lets a command
  // stop an update for its own reasons.
  Status own = UpdateSlot(ctx::Context::Background(), fx.ZHome, id, "apply",
                          [](std::string) -> Result<std::string> { return MakeError("evolve.custom", "mine"); });
  EXPECT_EQ(CodeOf(own), "evolve.custom");
  Status name = UpdateSlot(ctx::Context::Background(), fx.ZHome, id, std::string(50, 's'),
                           [](std::string c) -> Result<std::string> { return c; });
  // The 50 characters of the slot name are quoted as 39 and an ellipsis.
  EXPECT_EQ(DetailOf(name), "unknown candidate slot \"" + std::string(39, 's') + "…\"");
  // Checked after all the refusals above, so none of them may have touched the file.
  EXPECT_EQ(zv::testing::ReadFile(path), bytes);
  Status missing = UpdateSlot(ctx::Context::Background(), fx.ZHome, "sha256:" + std::string(64, '0'), "apply",
                              [](std::string c) -> Result<std::string> { return c; });
  EXPECT_EQ(CodeOf(missing), kCodeCandidateNotFound);
}

TEST(CandidateStoreTest, UpdateSlotMeetingAConcurrentChangeWritesNothing) {
  StoreFixture fx;
  ASSERT_TRUE(fx.Record().ok());
  const std::string id = fx.B.Cand.CandidateID;
  const std::string path = fx.RecordDir(fx.B.Cand) + "/candidate.json";
  std::string afterInner;
  // The inner update has to finish while the outer callback is still running. The callback must
  // therefore not run under a lock that the inner call would wait for; the outer update has to
  // notice the change afterwards instead.
  Status st = UpdateSlot(ctx::Context::Background(), fx.ZHome, id, "evaluation", [&](std::string) -> Result<std::string> {
    // Another writer changes the other slot while this mutation runs.
    Status inner = UpdateSlot(ctx::Context::Background(), fx.ZHome, id, "apply", [](std::string) -> Result<std::string> {
      return std::string(R"({"state":"applied"})");
    });
    EXPECT_FALSE(inner) << inner.Message();
    afterInner = zv::testing::ReadFile(path);
    return std::string(R"({"state":"evaluated"})");
  });
  EXPECT_EQ(CodeOf(st), kCodeSlotConflict);
  EXPECT_EQ(DetailOf(st), "the record of " + id +
                              " changed while its evaluation slot was updated; nothing was written. Run the command again");
  // The file must be exactly as the inner update left it. Writing the outer result from its older
  // copy would have undone the apply slot.
  EXPECT_EQ(zv::testing::ReadFile(path), afterInner);
  auto c = LoadCandidate(fx.ZHome, id);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(json::Encode(c->Evaluation), R"({"state":"not_evaluated"})");
  EXPECT_EQ(json::Encode(c->Apply), R"({"state":"applied"})");
}

TEST(CandidateStoreTest, RecordFileSwappedForALinkIsAConflict) {
  StoreFixture fx;
  ASSERT_TRUE(fx.Record().ok());
  const std::string id = fx.B.Cand.CandidateID;
  const std::string path = fx.RecordDir(fx.B.Cand) + "/candidate.json";
  const std::string outside = fx.Home.home() + "/outside.json";
  // The copy has the same bytes as the file that was read, so comparing content would find no
  // change. The conflict must come from the name now being a link.
  Status st = UpdateSlot(ctx::Context::Background(), fx.ZHome, id, "evaluation", [&](std::string) -> Result<std::string> {
    fs::copy_file(path, outside);
    fs::remove(path);
    fs::create_symlink(outside, path);
    return std::string(R"({"state":"evaluated"})");
  });
  EXPECT_EQ(CodeOf(st), kCodeSlotConflict);
  // Had the update followed the link, the new state would show up in the outside file.
  EXPECT_EQ(zv::testing::ReadFile(outside).find("\"evaluated\""), std::string::npos);
}

TEST(CandidateStoreTest, ReplacingARecordFileNeverFollowsALinkAtItsName) {
  StoreFixture fx;
  ASSERT_TRUE(fx.Record().ok());
  const std::string outside = fx.Home.home() + "/outside.json";
  zv::testing::WriteFile(outside, "keep");
  // This name is not one of the three files that recording installs, so the link is the only thing
  // there before the replacement.
  const std::string planted = fx.RecordDir(fx.B.Cand) + "/rollback.json";
  fs::create_symlink(outside, planted);
  ASSERT_FALSE(ReplaceRecordFile(fx.ZHome, fx.B.Cand.CandidateID, "rollback.json", "new"));
  EXPECT_EQ(zv::testing::ReadFile(outside), "keep");
  // The link itself is replaced by a regular file, and the file it pointed to keeps its text.
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(zv::testing::ReadFile(planted), "new");
  EXPECT_EQ(PermOf(planted), 0600u);
}

TEST(CandidateStoreTest, LockHeldElsewhereIsBusyAndHeldByCallerIsNotTakenAgain) {
  StoreFixture fx;
  // The result stays in scope to the end of the test, so the lock is still held during both
  // recordings below. A wait of zero is enough because nothing else uses this home.
  auto held = lockhome::AcquirePath(ctx::Context::Background(), lockhome::KitLifecycleLockPath(fx.ZHome),
                                    std::chrono::seconds(0));
  ASSERT_TRUE(held.ok()) << held.error().Message();
  // A patience already over: the lock's first short wait only.
  ctx::Context impatient =
      lockhome::WithKitLifecycleLockPatience(ctx::Context::Background(), ctx::Clock::now(), nullptr);
  auto ov = skilloverlay::Encode(fx.B.Overlay);
  auto ev = EncodeEvidence(fx.Evidence);
  auto busy = RecordCandidate(impatient, fx.ZHome, *ov, fx.B.Cand, *ev);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(),
            "evolve.store_busy: another Zolvane operation holds the kit lifecycle lock; retry in a few seconds");
  // The refused call left no record directory, so the second call has all three files to install.
  EXPECT_FALSE(fs::exists(fx.RecordDir(fx.B.Cand)));
  // The holder marks its context: the store works under the caller's lock.
  auto mine = RecordCandidate(lockhome::WithKitLifecycleLockHeld(ctx::Context::Background()), fx.ZHome, *ov,
                              fx.B.Cand, *ev);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  EXPECT_EQ(*mine, 3);
}

TEST(CandidateStoreTest, RecordingNeedsAHome) {
  StoreFixture fx;
  // The two payloads do not fit the candidate either, yet the missing home is what gets reported,
  // so it is checked before them.
  auto r = RecordCandidate(ctx::Context::Background(), "", "{}", fx.B.Cand, "{}");
  EXPECT_EQ(DetailOf(r.error()), "the Zolvane home is not set");
}

}  // namespace
}  // namespace zv::skillevolve
