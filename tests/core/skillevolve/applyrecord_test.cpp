#include "core/skillevolve/applyrecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/skillevolve/candidate_fixture.h"

namespace zv::skillevolve {
namespace {

using testing::DetailOf;
using testing::StoreFixture;

class ApplyFixture : public StoreFixture {
 public:
  ApplyFixture() {
    EXPECT_TRUE(Record().ok());
    saved_ = NewTextRedactorFn();
    NewTextRedactorFn() = [](const std::string&) -> Result<TextRedactFn> { return testing::QuietRedactor(); };
    Resolver = [this](const ctx::Context&, const std::string& skill) -> Result<skillevolve::Base> {
      Asked.push_back(skill);
      return Now;
    };
    Now = Base;
  }
  ~ApplyFixture() { NewTextRedactorFn() = saved_; }

  RollbackRecord Pending() const {
    RollbackRecord r;
    r.CandidateID = B.Cand.CandidateID;
    r.PersonalKit = "mine";
    r.Identity = "@acme/my-skill";
    r.Kind = "overlay";
    r.OverlayDir = "overlays/@acme/my-skill";
    r.Changes.push_back({"overlays/@acme/my-skill/SKILL.md", true, "", false, false, std::string(64, 'a'), false});
    r.Changes.push_back({"overlays/@acme/my-skill/empty.md", false, "", false, false, std::string(64, 'b'), false});
    r.Changes.push_back({"overlays/@acme/my-skill/bin", false, std::string("\xff\x00\xfe\n", 4), true, true, "", false});
    return r;
  }
  std::string RollbackPath() const { return RecordDir(B.Cand) + "/rollback.json"; }

  skillevolve::Base Now;
  BaseResolver Resolver;
  std::vector<std::string> Asked;

 private:
  RedactorFactory saved_;
};

TEST(ApplyRecordTest, LoadRecordedRecomposesAgainstTheCurrentBase) {
  ApplyFixture fx;
  auto rec = LoadRecorded(ctx::Context::Background(), fx.ZHome, fx.B.Cand.CandidateID, fx.Resolver);
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  EXPECT_EQ(fx.Asked, std::vector<std::string>{"@acme/my-skill"});  // the identity, not the ref
  EXPECT_EQ(rec->Tree.Digest(), fx.B.Cand.Overlay.CompositionDigest);
  EXPECT_EQ(rec->Evidence.EvidenceDigest, fx.B.Cand.EvidenceDigest);
  // Re-evaluating a record is deterministic.
  auto a = EvaluateRecorded(ctx::Context::Background(), fx.ZHome, {}, *rec);
  auto b = EvaluateRecorded(ctx::Context::Background(), fx.ZHome, {}, *rec);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Digest, b->Digest);
  EXPECT_EQ(a->CandidateID, fx.B.Cand.CandidateID);
}

TEST(ApplyRecordTest, AMovedBaseIsRefused) {
  struct Case {
    std::string name;
    std::function<void(Base&)> move;
  } cases[] = {
      {"tree", [](Base& b) { b.Tree = testing::MakeTree({{"SKILL.md", std::string(testing::kBaseSkillMD) + "x\n"}}); }},
      {"prior overlay", [](Base& b) { b.PriorOverlayDigest = "sha256:" + std::string(64, 'd'); }},
      {"identity", [](Base& b) { b.Identity = "@acme/other"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyFixture fx;
    c.move(fx.Now);
    auto rec = LoadRecorded(ctx::Context::Background(), fx.ZHome, fx.B.Cand.CandidateID, fx.Resolver);
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(CodeOf(rec.error()), kCodeBaseChanged);
    EXPECT_EQ(DetailOf(rec.error()), "the base of @acme/my-skill moved since candidate " + fx.B.Cand.CandidateID +
                                         " was recorded; draft and record a new candidate");
  }
}

TEST(ApplyRecordTest, RollbackRecordRoundTripsTheBeforeImage) {
  ApplyFixture fx;
  ASSERT_FALSE(WriteRollback(ctx::Context::Background(), fx.ZHome, true, fx.Pending()));
  struct stat st{};
  ASSERT_EQ(::stat(fx.RollbackPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = zv::testing::ReadFile(fx.RollbackPath());
  EXPECT_EQ(text.rfind("{\n  \"schema\": \"zolvane.skill-evolution-rollback/v1\",\n  \"candidateId\"", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("rolledBack"), std::string::npos);
  auto r = LoadRollback(fx.ZHome, fx.B.Cand.CandidateID);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Changes.size(), 3u);
  EXPECT_TRUE(r->Changes[0].BeforeAbsent);
  EXPECT_FALSE(r->Changes[1].BeforeAbsent);
  EXPECT_EQ(r->Changes[1].Before, "");
  EXPECT_EQ(r->Changes[2].Before, std::string("\xff\x00\xfe\n", 4));
  EXPECT_TRUE(r->Changes[2].BeforeExecutable);
  EXPECT_TRUE(r->Changes[2].AfterAbsent);
  // The empty file is recorded with neither "before" nor "beforeAbsent".
  auto v = json::Decode(text);
  const json::Value& empty = v->Get("changes")->as_array()[1];
  EXPECT_FALSE(empty.Get("before"));
  EXPECT_FALSE(empty.Get("beforeAbsent"));
  // The candidate record itself is untouched.
  EXPECT_TRUE(LoadCandidate(fx.ZHome, fx.B.Cand.CandidateID).ok());
}

TEST(ApplyRecordTest, OneApplyInForceAtATime) {
  ApplyFixture fx;
  const ctx::Context bg = ctx::Context::Background();
  ASSERT_FALSE(WriteRollback(bg, fx.ZHome, true, fx.Pending()));
  const std::string pending = zv::testing::ReadFile(fx.RollbackPath());
  RollbackRecord other = fx.Pending();
  other.PersonalKit = "theirs";
  Status again = WriteRollback(bg, fx.ZHome, true, other);
  EXPECT_EQ(CodeOf(again), kCodeApplyConflict);
  EXPECT_EQ(DetailOf(again), "an earlier apply of " + fx.B.Cand.CandidateID +
                                 " into mine is not rolled back; run zv skills evolution rollback first");
  EXPECT_EQ(zv::testing::ReadFile(fx.RollbackPath()), pending);
  // The write that marks the apply undone takes no flag and goes through.
  RollbackRecord undone = fx.Pending();
  undone.RolledBack = true;
  undone.RollbackBackup = "snap-2";
  ASSERT_FALSE(WriteRollback(bg, fx.ZHome, false, undone));
  // A rolled-back record gives way to a new apply.
  ASSERT_FALSE(WriteRollback(bg, fx.ZHome, true, other));
  auto now = LoadRollback(fx.ZHome, fx.B.Cand.CandidateID);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->PersonalKit, "theirs");
  EXPECT_FALSE(now->RolledBack);
}

TEST(ApplyRecordTest, AFailedKitWriteReleasesTheRecord) {
  ApplyFixture fx;
  const ctx::Context bg = ctx::Context::Background();
  RollbackRecord rec = fx.Pending();
  ASSERT_FALSE(WriteRollback(bg, fx.ZHome, true, rec));
  // A change that already shows as written keeps the record pending.
  auto kept = ReleaseUnwritten(bg, fx.ZHome, rec, [](const RollbackChange& c) { return c.AfterAbsent; });
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_FALSE(*kept);
  EXPECT_EQ(CodeOf(WriteRollback(bg, fx.ZHome, true, rec)), kCodeApplyConflict);
  // Nothing written: released, and the next apply may open a record.
  auto released = ReleaseUnwritten(bg, fx.ZHome, rec, [](const RollbackChange&) { return false; });
  ASSERT_TRUE(released.ok()) << released.error().Message();
  EXPECT_TRUE(*released);
  auto r = LoadRollback(fx.ZHome, fx.B.Cand.CandidateID);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->RolledBack);
  EXPECT_EQ(r->RollbackBackup, "");
  EXPECT_FALSE(WriteRollback(bg, fx.ZHome, true, rec));
  // A record some other writer changed meanwhile is left alone.
  RollbackRecord stale = rec;
  stale.OverlayDir = "somewhere/else";
  auto notMine = ReleaseUnwritten(bg, fx.ZHome, stale, [](const RollbackChange&) { return false; });
  ASSERT_TRUE(notMine.ok());
  EXPECT_FALSE(*notMine);
}

TEST(ApplyRecordTest, InvalidOrMissingRollbackRecords) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& id)> content;
    std::string code, detail;
  } cases[] = {
      {"other candidate",
       [](const std::string&) {
         return R"({"schema":"zolvane.skill-evolution-rollback/v1","candidateId":"sha256:)" + std::string(64, '9') +
                R"(","changes":[]})";
       },
       "store.corrupt", "is invalid"},
      {"schema",
       [](const std::string& id) {
         return R"({"schema":"zolvane.skill-evolution-rollback/v1 ","candidateId":")" + id + R"(","changes":[]})";
       },
       "store.corrupt", "is invalid"},
      {"bad base64",
       [](const std::string& id) {
         return R"({"schema":"zolvane.skill-evolution-rollback/v1","candidateId":")" + id +
                R"(","changes":[{"path":"a","before":"!!!"}]})";
       },
       "store.corrupt", "is invalid"},
      {"unknown keys are fine",
       [](const std::string& id) {
         return R"({"schema":"zolvane.skill-evolution-rollback/v1","candidateId":")" + id +
                R"(","later":true,"changes":[{"path":"a","before":"aGk=","new":1}]})";
       },
       "", ""},
      {"too large", [](const std::string&) { return std::string(33554433, ' '); }, "store.corrupt", "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyFixture fx;
    zv::testing::WriteFile(fx.RollbackPath(), c.content(fx.B.Cand.CandidateID));
    auto r = LoadRollback(fx.ZHome, fx.B.Cand.CandidateID);
    EXPECT_EQ(CodeOf(r.ok() ? Error() : r.error()), c.code);
    if (!r.ok()) {
      EXPECT_NE(DetailOf(r.error()).find(c.detail), std::string::npos) << DetailOf(r.error());
    } else {
      EXPECT_EQ(r->Changes.at(0).Before, "hi");
    }
  }
  ApplyFixture fx;
  auto none = LoadRollback(fx.ZHome, fx.B.Cand.CandidateID);
  EXPECT_EQ(CodeOf(none.error()), kCodeApplyConflict);
  EXPECT_EQ(DetailOf(none.error()), fx.B.Cand.CandidateID + " has no rollback record; it was never applied");
  // With the flag and no record at all the write goes ahead.
  EXPECT_FALSE(WriteRollback(ctx::Context::Background(), fx.ZHome, true, fx.Pending()));
  // A rollback record for a candidate that is not recorded is refused.
  RollbackRecord stray = fx.Pending();
  stray.CandidateID = "sha256:" + std::string(64, '7');
  EXPECT_EQ(CodeOf(WriteRollback(ctx::Context::Background(), fx.ZHome, true, stray)), kCodeCandidateNotFound);
}

TEST(ApplyRecordTest, ApplySlotReplacesWhateverWasThere) {
  ApplyFixture fx;
  const std::string id = fx.B.Cand.CandidateID;
  ApplySlot slot;
  slot.State = "applied";
  slot.PersonalKit = "local/mine";
  slot.Identity = "@acme/my-skill";
  slot.Kind = "overlay";
  slot.OverlayDir = "overlays/@acme/my-skill";
  slot.EvaluationDigest = "sha256:" + std::string(64, 'e');
  slot.Verdict = "improved";
  slot.Changes = 2;
  slot.Backup = "snap-1";
  ASSERT_FALSE(UpdateApplySlot(ctx::Context::Background(), fx.ZHome, id, slot));
  auto c = LoadCandidate(fx.ZHome, id);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->RecordDigest, fx.B.Cand.RecordDigest);
  EXPECT_EQ(json::Encode(c->Apply),
            R"({"schema":"zolvane.skill-evolution-apply/v1","state":"applied","personalKit":"local/mine",)"
            R"("identity":"@acme/my-skill","kind":"overlay","overlayDir":"overlays/@acme/my-skill","evaluationDigest":")" +
                slot.EvaluationDigest + R"(","verdict":"improved","changes":2,"backup":"snap-1"})");
  auto [parsed, ok] = ParseApplySlot(json::Encode(c->Apply));
  ASSERT_TRUE(ok);
  EXPECT_EQ(parsed.Changes, 2);
  slot.State = "rolled_back";
  slot.RollbackBackup = "snap-2";
  ASSERT_FALSE(UpdateApplySlot(ctx::Context::Background(), fx.ZHome, id, slot));
  auto [back, ok2] = ParseApplySlot(json::Encode(LoadCandidate(fx.ZHome, id)->Apply));
  EXPECT_TRUE(ok2);
  EXPECT_EQ(back.State, "rolled_back");
  EXPECT_EQ(back.RollbackBackup, "snap-2");
  slot.State.clear();
  EXPECT_EQ(CodeOf(UpdateApplySlot(ctx::Context::Background(), fx.ZHome, id, slot)), kCodeInvalidRequest);
  EXPECT_FALSE(ParseApplySlot(R"({"state":"not_applied"})").second);
  EXPECT_FALSE(ParseApplySlot(R"({"schema":"zolvane.skill-evolution-apply/v2","state":"applied"})").second);
}

}  // namespace
}  // namespace zv::skillevolve
