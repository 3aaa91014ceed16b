// skills evolution apply and rollback over a candidate recorded by skills
// improve against a small kits folder: planning, approval, the order of the
// commit's writes under injected faults, and the undo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "commands/skillscmd/evolution_cmd.h"
#include "commands/skillscmd/evolve_cmds.h"
#include "commands/skillscmd/group_run.h"
#include "core/selfimprove/event.h"
#include "core/selfimprove/review.h"
#include "core/skillevolve/applyrecord.h"
#include "core/skillevolve/errors.h"
#include "core/skillevolve/fixture.h"
#include "core/skillevolve/store.h"
#include "install/skillstate/document.h"
#include "support/faults.h"
#include "support/scoped_env.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;
namespace se = skillevolve;
using se::testing::EvidenceFixture;
using se::testing::ToolResultLine;
using se::testing::ToolUseLine;
using se::testing::UserLine;

// Serves both as the kit's shipped skill and as the start of the draft, which adds one line. That
// line is the whole difference between base and candidate.
constexpr const char* kSkillMD =
    "---\nname: zv-my-skill\ndescription: Fix parser crashes in the lexer module\nallowed-tools: Read\n---\n"
    "# My skill\nRead the lexer source first.\n";
// A fmt template: the bare braces take the kit's name, and the doubled ones come out as single
// literal braces of the inline YAML map.
constexpr const char* kKitYAML =
    "name: {}\nversion: \"1.0.0\"\ndescription: d\nexports:\n  skills:\n"
    "    - {{name: zv-my-skill, path: skills/zv-my-skill/}}\n";

// Runs one skills command in process and gathers what a shell would see, plus the error's message
// and JSON code. The exit code is 0 when no error came back.
Ran RunIn(const ctx::Context& ctx, std::vector<std::string> words) {
  auto cmd = NewSkillsCmdWithVendra(OpenerOf(nullptr));
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->SetContext(ctx);
  // JSON output state outlives a single command, so it is reset before each run; otherwise a
  // --json run could influence the next one in the same test.
  render::ResetJSONOutputState();
  cmd->SetArgs(std::move(words));
  cmdtree::ExecResult r = cmd->ExecuteC();
  return {r.err ? errors::ExitCodeFor(r.err) : 0, out.str(), err.str(), r.err ? r.err.Message() : "",
          r.err ? errors::JSONErrorCode(r.err) : ""};
}

Ran Skills(std::vector<std::string> words) { return RunIn(ctx::Context::Background(), std::move(words)); }

// The tests share one path: Record stores a candidate built from the draft, Plan previews its
// apply, Token takes the approval token from that preview, and ApplyYes commits with it. The kits
// folder, the draft and the personal kit all live under the fixture's temporary home.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Applying needs the skill store; with the variable at 0 the preview still works but the
    // commit is refused, as a later test shows.
    env_.Set("ZOLVANE_SKILL_STORE", "1");
    kits_ = fx_.Home.home() + "/kits";
    AddKit("acme");
    draft_ = fx_.Home.home() + "/draft";
    zv::testing::WriteFile(draft_ + "/files/SKILL.md", std::string(kSkillMD) + "Check unicode input before lexing.\n");
    const std::string cwd = fx_.ProjectDir;
    // The recorded session supplies the evidence that improve works from: a request about the
    // lexer followed by a failing test run. Record refers to it by the name s1.
    fx_.Write("s1", {UserLine(cwd, "fix the bug in the lexer"),
                     ToolUseLine(cwd, "t1", "Bash", json::Value(json::Object{{"command", "go test ./..."}})),
                     ToolResultLine(cwd, "t1", "--- FAIL: TestLex\nFAIL", false)});
    // Only the path is set. The folder does not exist until a test or an apply creates it, and
    // several tests depend on that.
    mine_ = fx_.ZHome + "/kits/personal/mine";
  }

  // Every kit gets the same skill at the same path, so adding a second kit turns the skill into a
  // shared one and changes what the planner does.
  void AddKit(const std::string& name) {
    zv::testing::WriteFile(kits_ + "/" + name + "/skills/zv-my-skill/SKILL.md", kSkillMD);
    zv::testing::WriteFile(kits_ + "/" + name + "/kit.yaml", fmt::format(fmt::runtime(kKitYAML), name));
  }

  // Records the current draft as a candidate and returns its full id. On failure it returns an
  // empty string, which callers must assert on before using it: the id goes into paths and
  // commands.
  std::string Record(const std::string& skill = "my-skill") {
    Ran r = Skills({"improve", skill, "--session", "s1", "--project", "app", "--candidate", draft_, "--kits-dir",
                    kits_, "--json"});
    EXPECT_EQ(r.exit, 0) << r.message << r.err;
    auto v = json::Decode(r.out);
    if (!v.ok()) return "";
    const json::Value* cand = v->Get("data")->Get("candidate");
    return cand && cand->is_object() ? cand->GetString("candidateId") : "";
  }

  // Calls the planner directly, bypassing the command, so tests can inspect the plan itself. With
  // an empty into the planner picks the kit, which is "mine" in these tests.
  Result<skillevolution::EvolveApplyPlan> Plan(const std::string& id, const std::string& into = "") {
    return skillevolution::PlanEvolveApply(ctx::Context::Background(), fx_.ZHome,
                           skillevolution::NewEvolveKits(kits_), id, into);
  }

  // Writes a kit file set as it would be on disk.
  void WriteKit(const std::string& dir, const personalkitengine::kitFiles& files) {
    // Clearing the folder first matters: a leftover file would become part of the kit and change
    // its plan token. Modes are set explicitly so that the result does not depend on the umask.
    fs::remove_all(dir);
    for (const auto& [path, data] : files.files) {
      zv::testing::WriteFile(dir + "/" + path, data);
      ::chmod((dir + "/" + path).c_str(), files.exec.count(path) ? 0755 : 0644);
    }
  }

  // Makes a new plan each time, so the token reflects the kit as it is on disk at this moment. A
  // plan that fails yields an empty string along with a test failure.
  std::string Token(const std::string& id) {
    auto p = Plan(id);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? p->Data.Approval->PlanToken : "";
  }

  // Applies with the token of a fresh preview.
  Ran ApplyYes(const std::string& id) {
    // The token is computed while the arguments are built, before the command starts. Nothing
    // changes in between, so it matches the preview the command makes for itself.
    return Skills({"evolution", "apply", id, "--kits-dir", kits_, "--yes", "--plan", Token(id)});
  }

  // Reads the state back from the stored candidate instead of from command output. The tests see
  // three values: not_applied, applied and rolled_back.
  std::string ApplyState(const std::string& id) {
    auto c = se::LoadCandidate(fx_.ZHome, id);
    EXPECT_TRUE(c.ok());
    return c.ok() ? c->Apply.GetString("state") : "";
  }

  // Maps each regular file's relative path to its bytes. A missing folder gives an empty map, so
  // an absent kit and an empty one compare equal. File modes are not captured and need their own
  // check.
  std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = zv::testing::ReadFile(e.path().string());
    return out;
  }

  EvidenceFixture fx_;
  zv::testing::ScopedEnv env_;
  std::string kits_, draft_, mine_;
};

// With no personal kit present, planning proposes a new one. The base skill belongs to a single
// kit, so the change becomes an overlay on it and keeps the product identity.
TEST_F(ApplyTest, FirstPlanCreatesMineAsAnOverlay) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  auto p = Plan(id);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Name, "mine");
  EXPECT_TRUE(p->Data.Created);
  EXPECT_EQ(p->Data.Kind, "overlay");
  EXPECT_EQ(p->Data.Identity, "@zolvane/my-skill");
  EXPECT_EQ(p->Data.OverlayDir, "overlays/zv-my-skill");
  ASSERT_FALSE(p->Data.Changes.empty());
  for (const skillevolution::EvolutionChange& c : p->Data.Changes) EXPECT_EQ(c.Action, "create") << c.Path;
  // The manifest comes last in the list of changes, after the overlay files it refers to.
  EXPECT_EQ(p->Data.Changes.back().Path, "personal-kit.yaml");
  // The manifest extends the base's kit at the base's version.
  const std::string& manifest = p->Edited.files.at("personal-kit.yaml");
  EXPECT_NE(manifest.find("kit: acme"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("1.0.0"), std::string::npos) << manifest;
  // 71 characters are the seven of "sha256:" plus 64 hex digits.
  EXPECT_EQ(p->Data.Approval->PlanToken.size(), 71u);
  EXPECT_FALSE(fs::exists(mine_));  // planning writes nothing
}

// Each case prepares one obstacle and expects the same exit code and message from the planner and
// from the command. Exit 6 marks a conflict or refusal, 5 a kit folder without its manifest.
TEST_F(ApplyTest, PlanningRefusals) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  const std::string shortID = skillevolution::ShortCandidateID(id);
  // The setups are stored as functions because they must run inside the loop, after the previous
  // case has been cleared away. An assertion failing in one leaves only that function.
  struct Case {
    std::string name;
    std::function<void()> setup;
    int exit;
    std::string message;
  } cases[] = {
      {"applied slot",
       [&] {
         se::ApplySlot s;
         s.State = "applied";
         s.PersonalKit = "local/work";
         ASSERT_FALSE(se::UpdateApplySlot(ctx::Context::Background(), fx_.ZHome, id, s));
       },
       6, "evolve.apply_conflict: candidate " + id + " is applied in local/work; roll it back first"},
      {"rollback record not rolled back",
       [&] {
         se::RollbackRecord r;
         r.CandidateID = id;
         r.PersonalKit = "work";
         ASSERT_FALSE(se::WriteRollback(ctx::Context::Background(), fx_.ZHome, true, r));
       },
       6,
       "evolve.apply_conflict: an earlier apply of " + id +
           " into local/work is not rolled back (it may have been interrupted); run zv skills evolution rollback " +
           shortID + " first"},
      {"files without a manifest", [&] { zv::testing::WriteFile(mine_ + "/notes.md", "mine\n"); }, 5,
       "ZOLVANE_HOME/kits/personal/mine has files but no personal-kit.yaml"},
      {"a kit extending a Vendra package",
       [&] {
         zv::testing::WriteFile(mine_ + "/personal-kit.yaml",
                                "schema: zolvane.personal-kit/v1\nname: mine\nextends:\n  - kit: acme\n    version: "
                                "\"1.0.0\"\n  - vendra: \"@p/n\"\n    version: 1.0.0\n    releaseDigest: sha256:" +
                                    std::string(64, 'a') + "\n");
       },
       6,
       "evolve.apply_refused: local/mine extends the Vendra package @p/n; evolution does not support Vendra "
       "foundations yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three things are reset before a case: the rollback record, the apply slot and the kit
    // folder. Missing one would let an earlier obstacle answer for a later case. The candidate's
    // folder is named by its id without the first seven characters.
    fs::remove_all(fx_.ZHome + "/state/skill-evolve/candidates/" + id.substr(7) + "/rollback.json");
    ASSERT_FALSE(se::UpdateSlot(ctx::Context::Background(), fx_.ZHome, id, se::kSlotApply,
                                [](std::string) -> Result<std::string> { return std::string(R"({"state":"not_applied"})"); }));
    fs::remove_all(mine_);
    c.setup();
    auto p = Plan(id);
    ASSERT_FALSE(p.ok());
    // EvolveFail turns the planner's error into the form shown to users, which is where the exit
    // code and the prefixed message come from.
    Error shown = skillevolution::EvolveFail(p.error());
    EXPECT_EQ(errors::ExitCodeFor(shown), c.exit);
    EXPECT_EQ(shown.Message(), c.message);
    // The command says the same.
    Ran r = Skills({"evolution", "apply", shortID, "--kits-dir", kits_});
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.message, c.message);
  }
  // A record marked rolled back lets the candidate apply again.
  fs::remove_all(mine_);
  // The kit folder was cleared first because the last case left a manifest that would be refused
  // on its own. What remains is only the finished record, and it must not block.
  se::RollbackRecord done;
  done.CandidateID = id;
  done.PersonalKit = "work";
  done.RolledBack = true;
  ASSERT_FALSE(se::WriteRollback(ctx::Context::Background(), fx_.ZHome, false, done));
  EXPECT_TRUE(Plan(id).ok());
}

TEST_F(ApplyTest, IntoNamesTheKitAndAnInvalidNameIsRefused) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  // Naming a kit that does not exist is allowed: the plan targets kits/personal/work under the
  // home instead of "mine".
  auto work = Plan(id, "work");
  ASSERT_TRUE(work.ok()) << work.error().Message();
  EXPECT_EQ(work->Data.PersonalKit, "local/work");
  EXPECT_EQ(work->KitDir, fx_.ZHome + "/kits/personal/work");
  // Capitals and the underscore make the name invalid. That is a usage error with exit 2, not a
  // conflict with exit 6.
  auto bad = Plan(id, "Bad_Name");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errors::ExitCodeFor(skillevolution::EvolveFail(bad.error())), 2);
  EXPECT_EQ(errors::JSONErrorCode(skillevolution::EvolveFail(bad.error())), "validation_failed");
}

// The token must stand for the complete state of the kit that was previewed. Approval given for
// one state then cannot be used after a file, its bytes or its mode has changed.
TEST_F(ApplyTest, UnchangedKitGivesNoChangesAndTheTokenFollowsEveryFile) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  auto first = Plan(id);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The kit already holds exactly what the apply would write.
  WriteKit(mine_, first->Edited);
  // Replanning over the finished result must find nothing left to do, and Created turns false
  // because the kit now exists.
  auto same = Plan(id);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_TRUE(same->Changes.empty());
  EXPECT_TRUE(same->Data.Changes.empty());
  EXPECT_FALSE(same->Data.Created);
  // The JSON keeps an empty array, so a reader can loop over changes without first checking that
  // the member is there.
  EXPECT_EQ(json::Encode(*same->Data.ToJSON().Get("changes")), "[]");
  const std::string token = same->Data.Approval->PlanToken;
  EXPECT_EQ(Token(id), token);  // stable
  // Touching any file of the kit, inside the target folder or not, or only
  // its executable mark, changes the token.
  struct Touch {
    std::string name;
    std::function<void()> apply;
  } touches[] = {
      {"a new file outside the overlay", [&] { zv::testing::WriteFile(mine_ + "/README.md", "notes\n"); }},
      {"the manifest's bytes",
       [&] {
         std::string m = zv::testing::ReadFile(mine_ + "/personal-kit.yaml");
         zv::testing::WriteFile(mine_ + "/personal-kit.yaml", m + "# mine\n");
       }},
      {"an executable mark", [&] { ::chmod((mine_ + "/personal-kit.yaml").c_str(), 0755); }},
  };
  for (const Touch& t : touches) {
    SCOPED_TRACE(t.name);
    // Every round starts from the same kit, and the assertion confirms that the token is back at
    // its base value. A difference afterwards comes from that one touch alone.
    WriteKit(mine_, first->Edited);
    ASSERT_EQ(Token(id), token);
    t.apply();
    EXPECT_NE(Token(id), token);
  }
}

// An overlay would alter a skill that two kits provide, so the plan makes a separate local copy.
// Its identity moves from @zolvane to @local, and the folder loses the zv- prefix.
TEST_F(ApplyTest, ASharedSkillForksAndAReservedNameIsRenamed) {
  AddKit("other");  // two kits ship the skill: it is shared
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  auto p = Plan(id);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Data.Kind, "fork");
  EXPECT_EQ(p->Data.Identity, "@local/my-skill");
  EXPECT_EQ(p->Data.OverlayDir, "overlays/my-skill");
  // The fork's SKILL.md is named by its alias, not the product's reserved
  // name, in what the kit composes.
  auto resolved =
      skillevolution::ResolveKitFiles(ctx::Context::Background(), skillevolution::NewEvolveKits(kits_), p->Edited);
  ASSERT_TRUE(resolved.ok()) << resolved.error().Message();
  // Looks at the composed skill instead of the files in the plan: renaming must hold in the end
  // result, and the line added by the draft must still be there.
  const personalkit::Inputs* in = resolved->Inputs("@local/my-skill");
  ASSERT_NE(in, nullptr);
  auto md = in->Composition.FindFile("SKILL.md");
  ASSERT_TRUE(md);
  EXPECT_EQ(personalkitengine::SkillName(md->Data), "my-skill");
  EXPECT_NE(md->Data.find("Check unicode input before lexing."), std::string::npos);
}

// A skill that the personal kit owns needs no overlay or fork. The apply edits its own folder,
// including a new script whose executable mark has to survive.
TEST_F(ApplyTest, ALocalSkillIsEditedInPlaceWithItsModes) {
  zv::testing::WriteFile(mine_ + "/personal-kit.yaml",
                         "schema: zolvane.personal-kit/v1\nname: mine\nextends:\n  - kit: acme\n    version: "
                         "\"1.0.0\"\nskills:\n  - identity: \"@local/notes\"\n    alias: notes\n    dir: skills/notes\n");
  const std::string md = "---\nname: notes\ndescription: Fix parser crashes in the lexer module\n---\n# Notes\n";
  zv::testing::WriteFile(mine_ + "/skills/notes/SKILL.md", md);
  // The default draft belongs to zv-my-skill, so it is removed before one for notes is written.
  // The candidate would otherwise carry the wrong skill's text.
  fs::remove_all(draft_);
  zv::testing::WriteFile(draft_ + "/files/SKILL.md", md + "Check unicode input before lexing.\n");
  zv::testing::WriteFile(draft_ + "/files/check.sh", "#!/bin/sh\nexit 0\n");
  // Modes travel beside the files in a text list: this line marks check.sh as an executable
  // regular file, whatever mode the draft on disk has.
  zv::testing::WriteFile(draft_ + "/modes.txt", "100755 check.sh\n");
  const std::string id = Record("notes");
  ASSERT_FALSE(id.empty());
  auto p = Plan(id);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Data.Kind, "local");
  EXPECT_EQ(p->Data.Identity, "@local/notes");
  EXPECT_EQ(p->Data.OverlayDir, "skills/notes");
  EXPECT_FALSE(p->Data.Created);
  // The new script keeps its executable mark, so the kit composes the
  // candidate (the proof inside planning passed).
  EXPECT_TRUE(p->Edited.exec.count("skills/notes/check.sh"));
  // Files holds the kit as it is and Edited as it would become. An in-place edit adds no entry, so
  // the manifest must be identical in both.
  EXPECT_EQ(p->Edited.files.at("personal-kit.yaml"), p->Files.files.at("personal-kit.yaml"));
  // The candidate stacks on mine: only mine takes it.
  EXPECT_TRUE(Plan(id, "mine").ok());
  // The candidate was made from the skill inside "mine", so another kit has no matching base to
  // put it on.
  auto work = Plan(id, "work");
  ASSERT_FALSE(work.ok());
  EXPECT_EQ(skillevolution::EvolveFail(work.error()).Message(),
            "evolve.apply_conflict: the candidate stacks on the overlay of mine; apply it there, not into work");
  // Applied and rolled back, the script's mode comes and goes with it.
  ASSERT_EQ(ApplyYes(id).exit, 0);
  struct stat st {};
  ASSERT_EQ(::stat((mine_ + "/skills/notes/check.sh").c_str(), &st), 0);
  // Tests the owner's execute bit on the real file, since a snapshot compares contents only.
  EXPECT_NE(st.st_mode & 0100, 0u);
  ASSERT_EQ(Skills({"evolution", "rollback", skillevolution::ShortCandidateID(id)}).exit, 0);
  EXPECT_FALSE(fs::exists(mine_ + "/skills/notes/check.sh"));
  EXPECT_EQ(zv::testing::ReadFile(mine_ + "/skills/notes/SKILL.md"), md);
}

// Approving in the self-improve review must go through the same preview, token and commit as
// evolution apply, and must also leave a decision in the review state.
TEST_F(ApplyTest, ReviewApprovalOfAPersonalKitSkillAppliesLikeApply) {
  zv::testing::WriteFile(mine_ + "/personal-kit.yaml",
                         "schema: zolvane.personal-kit/v1\nname: mine\nextends:\n  - kit: acme\n    version: "
                         "\"1.0.0\"\nskills:\n  - identity: \"@local/notes\"\n    alias: notes\n    dir: skills/notes\n");
  const std::string md = "---\nname: notes\ndescription: Fix parser crashes in the lexer module\n---\n# Notes\n";
  zv::testing::WriteFile(mine_ + "/skills/notes/SKILL.md", md);
  fs::remove_all(draft_);
  zv::testing::WriteFile(draft_ + "/files/SKILL.md", md + "Check unicode input before lexing.\n");
  const std::string id = Record("notes");
  ASSERT_FALSE(id.empty());
  const std::string shortID = skillevolution::ShortCandidateID(id);
  // The recorder found a problem of the skill in a session.
  selfimprove::RefKey key{};
  // The event gives the review something to decide about: a problem seen for the skill notes. It
  // is written straight to the events file, one JSON object per line, without running a hook.
  selfimprove::Event e;
  e.RecordedAt = selfimprove::FormatTime(selfimprove::Clock::now());
  e.Runtime = "claude-code";
  e.HookEvent = "Stop";
  e.SessionRef = selfimprove::OpaqueRef(key, "ses", "s1");
  e.ProjectRef = selfimprove::OpaqueRef(key, "prj", "/p");
  e.Skill = {"notes", "unresolved"};
  e.Signal = {"denied_tool_call", "strong", "user_denied"};
  // The id and the fingerprint are computed from the event, so they are set only after the other
  // fields have their final values.
  e.EventID = selfimprove::EventIDOf(e);
  e.Fingerprint = selfimprove::FingerprintOf(e);
  zv::testing::WriteFile(selfimprove::EventsPath(fx_.ZHome), json::Encode(e.ToJSON()) + "\n");

  const auto before = Snapshot(mine_);
  Ran preview = Skills({"self-improve", "review", "approve", shortID, "--kits-dir", kits_});
  ASSERT_EQ(preview.exit, 0) << preview.message;
  EXPECT_TRUE(preview.out.starts_with("would apply " + id + ": local skills/notes of @local/notes in local/mine\n"))
      << preview.out;
  // Approval without a token is refused before anything is written: the kit is unchanged and no
  // review file exists yet.
  Ran noPlan = Skills({"self-improve", "review", "approve", shortID, "--kits-dir", kits_, "--yes"});
  EXPECT_EQ(noPlan.exit, 2) << noPlan.message;
  EXPECT_EQ(Snapshot(mine_), before);
  EXPECT_FALSE(fs::exists(selfimprove::ReviewPath(fx_.ZHome)));
  Ran done = Skills({"self-improve", "review", "approve", shortID, "--kits-dir", kits_, "--yes", "--plan", Token(id),
                     "--json"});
  ASSERT_EQ(done.exit, 0) << done.message << done.err;
  auto v = json::Decode(done.out);
  ASSERT_TRUE(v.ok());
  // The output is that of the apply command itself, so readers of its JSON need no second format
  // for approvals made through the review.
  EXPECT_EQ(v->GetString("kind"), "skills.evolution.apply");
  EXPECT_EQ(v->Get("data")->GetString("status"), "applied");
  EXPECT_NE(Snapshot(mine_), before);
  auto review = selfimprove::LoadReview(fx_.ZHome);
  ASSERT_TRUE(review.ok());
  // The decision is filed under the skill's name and carries the candidate's full id, although the
  // command was given the short one.
  ASSERT_TRUE(review->Decisions.count("notes"));
  EXPECT_EQ(review->Decisions.at("notes").Value, "approved");
  EXPECT_EQ(review->Decisions.at("notes").CandidateID, id);
}

TEST_F(ApplyTest, PreviewApprovalAndApply) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  const std::string shortID = skillevolution::ShortCandidateID(id);
  auto p = Plan(id);
  ASSERT_TRUE(p.ok());
  // The rest of the test depends on this: a plan with reasons for review demands a token, while
  // one without them would accept --yes alone.
  ASSERT_FALSE(p->Reasons.empty()) << "the fixture's candidate needs review";
  const std::string token = p->Data.Approval->PlanToken;

  // Without --yes the command is a preview. It prints the changes, the reasons and a ready command
  // holding the same token that the planner returned directly.
  Ran preview = Skills({"evolution", "apply", shortID, "--kits-dir", kits_});
  ASSERT_EQ(preview.exit, 0) << preview.message;
  EXPECT_NE(preview.out.find("would apply " + id + ": overlay overlays/zv-my-skill of @zolvane/my-skill in local/mine\n"),
            std::string::npos)
      << preview.out;
  EXPECT_NE(preview.out.find("  the personal kit local/mine is created\n"), std::string::npos);
  EXPECT_NE(preview.out.find("  create ZOLVANE_HOME/kits/personal/mine/personal-kit.yaml\n"), std::string::npos);
  EXPECT_NE(preview.out.find("  review: "), std::string::npos);
  EXPECT_NE(preview.out.find("approve with: --yes --plan " + token + "\nnext: zv skills evolution apply " + shortID +
                             " --yes --plan " + token + "\n"),
            std::string::npos)
      << preview.out;
  EXPECT_FALSE(fs::exists(mine_));
  // --dry-run wins over --yes.
  Ran dry = Skills({"evolution", "apply", shortID, "--kits-dir", kits_, "--yes", "--dry-run", "--json"});
  ASSERT_EQ(dry.exit, 0) << dry.message;
  auto v = json::Decode(dry.out);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->GetString("kind"), "skills.evolution.apply");
  EXPECT_EQ(v->Get("data")->GetString("status"), "preview");
  EXPECT_TRUE(v->Get("data")->Get("approval"));
  EXPECT_FALSE(fs::exists(mine_));

  // --yes without --plan: exit 2, with both remediation steps.
  Ran noPlan = Skills({"evolution", "apply", shortID, "--kits-dir", kits_, "--yes", "--json"});
  EXPECT_EQ(noPlan.exit, 2) << noPlan.message;
  EXPECT_EQ(noPlan.jsonCode, "validation_failed");
  EXPECT_TRUE(noPlan.message.starts_with("evolve.approval_required: the apply needs review (")) << noPlan.message;
  // The suggested command repeats --kits-dir, because without it the same short id would be
  // planned against another kits folder. Both streams are searched, so the test does not depend on
  // which one carries the advice.
  EXPECT_NE((noPlan.out + noPlan.err).find("zv skills evolution apply " + shortID + " --kits-dir " + kits_ + " --yes --plan " + token),
            std::string::npos)
      << "OUT" << noPlan.out << "ERR" << noPlan.err;
  // A token of another preview: exit 6.
  Ran stale = Skills({"evolution", "apply", shortID, "--kits-dir", kits_, "--yes", "--plan", "sha256:" + std::string(64, '0')});
  EXPECT_EQ(stale.exit, 6) << stale.message;
  EXPECT_TRUE(stale.message.starts_with("evolve.plan_stale: the --plan token is not the token of the current preview"));
  EXPECT_FALSE(fs::exists(mine_));

  // With the skill store off the preview works and the apply does not.
  env_.Set("ZOLVANE_SKILL_STORE", "0");
  EXPECT_EQ(Skills({"evolution", "apply", shortID, "--kits-dir", kits_}).exit, 0);
  Ran off = Skills({"evolution", "apply", shortID, "--kits-dir", kits_, "--yes", "--plan", token});
  EXPECT_EQ(off.exit, 2) << off.message;
  EXPECT_NE(off.message.find("needs the skill store"), std::string::npos) << off.message;
  EXPECT_FALSE(fs::exists(mine_));
  env_.Set("ZOLVANE_SKILL_STORE", "1");

  // The applied plan.
  Ran done = Skills({"evolution", "apply", shortID, "--kits-dir", kits_, "--yes", "--plan", token, "--json"});
  ASSERT_EQ(done.exit, 0) << done.message << done.err;
  auto applied = json::Decode(done.out);
  ASSERT_TRUE(applied.ok());
  const json::Value* d = applied->Get("data");
  EXPECT_EQ(d->GetString("status"), "applied");
  EXPECT_FALSE(d->Get("approval"));
  EXPECT_FALSE(d->Get("backup"));  // only new files: no snapshot
  // The count covers more than the kit: two writes are added to the listed changes, for the
  // bookkeeping that marks the apply and makes its rollback possible.
  EXPECT_EQ(d->Get("sideEffects")->Get("filesWritten")->number_text(),
            std::to_string(d->Get("changes")->as_array().size() + 2));
  ASSERT_EQ(d->Get("next")->as_array().size(), 3u);
  EXPECT_EQ(d->Get("next")->as_array()[1].as_string(), "zv skills evolution rollback " + shortID + "   # undo this apply");
  EXPECT_TRUE(fs::exists(mine_ + "/personal-kit.yaml"));
  EXPECT_EQ(ApplyState(id), "applied");
  // The record must exist and be open after a successful apply, as the rollback works from it.
  auto rb = se::LoadRollback(fx_.ZHome, id);
  ASSERT_TRUE(rb.ok());
  EXPECT_FALSE(rb->RolledBack);
  EXPECT_EQ(rb->PersonalKit, "mine");
  // Applied once; a second apply is refused.
  EXPECT_EQ(Skills({"evolution", "apply", shortID, "--kits-dir", kits_, "--yes", "--plan", token}).exit, 6);
}

// Works on copies of one plan and changes only the fields that Approve reads, so verdicts can be
// tried without running an evaluation.
TEST_F(ApplyTest, ARegressedVerdictIsRefusedOnlyWhenApplying) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  auto p = Plan(id);
  ASSERT_TRUE(p.ok());
  for (const std::string verdict : {"regressed", "blocked"}) {
    SCOPED_TRACE(verdict);
    skillevolution::EvolveApplyPlan q = *p;
    q.Evaluation.Verdict = verdict;
    q.Evaluation.Reasons = {"r1", "r2"};
    // Approve derives the approval from the verdict and the reasons, so it has to be called again
    // after either is changed.
    q.Approve();
    EXPECT_EQ(q.Data.Approval->Refused, "the evaluation verdict is " + verdict + ": r1; r2");
    // A refused plan asks for no flags and suggests no next command, since no approval could make
    // it pass.
    EXPECT_TRUE(q.Data.Approval->Required.empty());
    EXPECT_TRUE(q.Data.Next.empty());
    EXPECT_NE(q.Data.Plain().find("refused: the evaluation verdict is " + verdict), std::string::npos);
  }
  skillevolution::EvolveApplyPlan ok = *p;
  ok.Evaluation.Verdict = "inconclusive";
  ok.Approve();
  EXPECT_TRUE(ok.Data.Approval->Refused.empty());
  // An inconclusive verdict does not refuse. It needs two approvals here, against the single --yes
  // once the review reasons are cleared below.
  EXPECT_EQ(ok.Data.Approval->Required.size(), 2u);
  // No reasons: --yes alone, and any --plan is ignored.
  skillevolution::EvolveApplyPlan clean = *p;
  clean.Reasons.clear();
  clean.Approve();
  EXPECT_EQ(clean.Data.Approval->Required, std::vector<std::string>{"--yes"});
  // The check returns an error value, so false means accepted: with no reasons to review, a wrong
  // token and an empty one both pass.
  EXPECT_FALSE(clean.CheckPlanToken("anything", "preview"));
  EXPECT_FALSE(clean.CheckPlanToken("", "preview"));
}

// Stops the commit at three points to pin its order: rollback record first, then the kit's files,
// then the candidate's slots. A run that ends early therefore leaves a record from which the kit
// can be restored.
TEST_F(ApplyTest, CommitFaults) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  const std::string shortID = skillevolution::ShortCandidateID(id);
  // The store fails before it writes anything: the record is freed and the
  // candidate applies again at once.
  {
    // The fault lasts until the end of the block, so the checks and the plan that follow run
    // without it.
    zv::testing::ScopedFault f("skillstore.activate.before-journal=fail");
    Ran r = ApplyYes(id);
    EXPECT_NE(r.exit, 0);
    EXPECT_EQ(r.err.find("stays pending"), std::string::npos) << r.err;
  }
  auto rb = se::LoadRollback(fx_.ZHome, id);
  ASSERT_TRUE(rb.ok());
  // Freeing the record means marking it as rolled back. No file was written, so there is nothing
  // to undo and no reason to block the next attempt.
  EXPECT_TRUE(rb->RolledBack);
  EXPECT_TRUE(Snapshot(mine_).empty());
  EXPECT_EQ(ApplyState(id), "not_applied");
  EXPECT_TRUE(Plan(id).ok());

  // The kit is written but the slots are not: the record stays pending and
  // the candidate's slots are unchanged.
  {
    zv::testing::ScopedFault f("skillscmd.evolve-apply.before-slots=fail");
    Ran r = ApplyYes(id);
    EXPECT_NE(r.exit, 0);
  }
  rb = se::LoadRollback(fx_.ZHome, id);
  ASSERT_TRUE(rb.ok());
  // The open record is the only sign that the kit was touched: the manifest is on disk while the
  // slot still says not_applied.
  EXPECT_FALSE(rb->RolledBack);
  EXPECT_TRUE(fs::exists(mine_ + "/personal-kit.yaml"));
  EXPECT_EQ(ApplyState(id), "not_applied");
  // A pending record blocks the next apply until the rollback.
  Ran blocked = Skills({"evolution", "apply", shortID, "--kits-dir", kits_});
  EXPECT_EQ(blocked.exit, 6);
  EXPECT_NE(blocked.message.find("is not rolled back (it may have been interrupted)"), std::string::npos);
  // Rollback goes by the record, not by the slot, so it also undoes an apply that never got as far
  // as marking the candidate.
  Ran back = Skills({"evolution", "rollback", shortID});
  ASSERT_EQ(back.exit, 0) << back.message << back.err;
  EXPECT_TRUE(Snapshot(mine_).empty());

  // The transaction fails after the files are in place: the record stays
  // pending and the run says so.
  {
    zv::testing::ScopedFault f("skillstore.activate.after-commit=fail");
    Ran r = ApplyYes(id);
    EXPECT_NE(r.exit, 0);
    // Here the store has already put the files in place when it fails, so freeing the record would
    // lose the way back. The message tells the user that it is still open.
    EXPECT_NE(r.err.find("the rollback record of " + shortID + " stays pending"), std::string::npos) << r.err;
  }
  rb = se::LoadRollback(fx_.ZHome, id);
  ASSERT_TRUE(rb.ok());
  EXPECT_FALSE(rb->RolledBack);
}

// Follows one apply through a dry run, a conflict, a partial manual undo and the real rollback,
// comparing the entire kit folder after each step.
TEST_F(ApplyTest, Rollback) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  const std::string shortID = skillevolution::ShortCandidateID(id);
  // A kit with a file the apply rewrites, so the rollback has a "write".
  auto first = Plan(id);
  ASSERT_TRUE(first.ok());
  // The manifest will be rewritten and so needs its old bytes back, while README.md is no part of
  // the apply and must come through untouched.
  WriteKit(mine_, [&] {
    personalkitengine::kitFiles k;
    k.files["personal-kit.yaml"] =
        "schema: zolvane.personal-kit/v1\nname: mine\nextends:\n  - kit: acme\n    version: \"1.0.0\"\n";
    k.files["README.md"] = "mine\n";
    return k;
  }());
  const auto before = Snapshot(mine_);
  ASSERT_EQ(ApplyYes(id).exit, 0);
  const auto after = Snapshot(mine_);
  ASSERT_NE(after, before);

  // Dry run: every restored file, and nothing changes.
  Ran dry = Skills({"evolution", "rollback", shortID, "--dry-run", "--json"});
  ASSERT_EQ(dry.exit, 0) << dry.message;
  auto v = json::Decode(dry.out);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->GetString("kind"), "skills.evolution.rollback");
  EXPECT_EQ(v->Get("data")->GetString("status"), "preview");
  EXPECT_EQ(v->Get("data")->Get("next")->as_array()[0].as_string(), "zv skills evolution rollback " + shortID);
  EXPECT_EQ(Snapshot(mine_), after);

  // An edited file: nothing is restored, even the untouched ones.
  std::string overlayFile;
  // Any file created by the apply will do; the loop keeps the last overlay path in map order.
  for (const auto& [path, _] : after)
    if (path.starts_with("overlays/")) overlayFile = path;
  ASSERT_FALSE(overlayFile.empty());
  zv::testing::WriteFile(mine_ + "/" + overlayFile, "edited by hand\n");
  Ran conflict = Skills({"evolution", "rollback", shortID});
  EXPECT_EQ(conflict.exit, 6);
  EXPECT_EQ(conflict.message, "evolve.apply_conflict: the personal kit mine changed since the apply (" + overlayFile +
                                  "); nothing was rolled back");
  // The expected state is the applied kit plus the manual edit. Comparing the full map shows that
  // the check covers all files before the first one is restored.
  auto edited = after;
  edited[overlayFile] = "edited by hand\n";
  EXPECT_EQ(Snapshot(mine_), edited);

  // The user put that file back by hand (it was absent before): skipped,
  // the others restored.
  fs::remove(mine_ + "/" + overlayFile);
  // Deleting the file matches its state before the apply, so it no longer counts as a conflict,
  // although it differs from what the apply wrote.
  Ran ok = Skills({"evolution", "rollback", shortID, "--json"});
  ASSERT_EQ(ok.exit, 0) << ok.message << ok.err;
  auto done = json::Decode(ok.out);
  ASSERT_TRUE(done.ok());
  const json::Value* d = done->Get("data");
  EXPECT_EQ(d->GetString("status"), "rolled_back");
  for (const json::Value& c : d->Get("changes")->as_array()) EXPECT_NE(c.GetString("path"), overlayFile);
  EXPECT_TRUE(d->Get("backup"));  // the manifest was rewritten: a snapshot
  // The manifest has its old bytes, the files the apply created are gone, and the README is as it
  // was.
  EXPECT_EQ(Snapshot(mine_), before);
  EXPECT_EQ(ApplyState(id), "rolled_back");

  // A second run is refused.
  Ran again = Skills({"evolution", "rollback", shortID});
  EXPECT_EQ(again.exit, 6);
  EXPECT_EQ(again.message, "evolve.apply_conflict: candidate " + id + " is already rolled back");
}

// Covers rollbacks with little or nothing left to restore: a kit folder deleted by the user, a run
// that ended between its two records, and an id that was never applied.
TEST_F(ApplyTest, RollbackOfADeletedKitAndResume) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  const std::string shortID = skillevolution::ShortCandidateID(id);
  ASSERT_EQ(ApplyYes(id).exit, 0);
  // The apply only created files; the folder is gone: nothing to write,
  // and the records are still marked.
  fs::remove_all(mine_);
  Ran r = Skills({"evolution", "rollback", shortID, "--json"});
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  auto v = json::Decode(r.out);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::Encode(*v->Get("data")->Get("changes")), "[]");
  // With no kit file to touch, the two writes are the bookkeeping alone.
  EXPECT_EQ(v->Get("data")->Get("sideEffects")->Get("filesWritten")->number_text(), "2");
  EXPECT_FALSE(v->Get("data")->Get("backup"));
  EXPECT_FALSE(fs::exists(mine_));
  EXPECT_EQ(ApplyState(id), "rolled_back");
  EXPECT_TRUE(se::LoadRollback(fx_.ZHome, id)->RolledBack);

  // Marked, but the slot still says applied (a run that ended between its
  // writes): the next run completes the slot with the recorded snapshot.
  se::RollbackRecord rec = *se::LoadRollback(fx_.ZHome, id);
  // A made-up snapshot name that no real run would produce. Finding it later in the output and the
  // slot proves that it was copied from the record.
  rec.RollbackBackup = "snap-1";
  ASSERT_FALSE(se::WriteRollback(ctx::Context::Background(), fx_.ZHome, false, rec));
  auto c = se::LoadCandidate(fx_.ZHome, id);
  auto [slot, parsed] = se::ParseApplySlot(json::Encode(c->Apply));
  ASSERT_TRUE(parsed);
  // Only the state is set back; the slot's other values stay as the apply and rollback left them.
  // Record and slot now disagree, as after an interrupted run.
  slot.State = "applied";
  ASSERT_FALSE(se::UpdateApplySlot(ctx::Context::Background(), fx_.ZHome, id, slot));
  Ran resume = Skills({"evolution", "rollback", shortID, "--json"});
  // A record already marked rolled back normally means exit 6. It succeeds here because the slot
  // had not caught up, and the next call is refused once both agree.
  ASSERT_EQ(resume.exit, 0) << resume.message;
  EXPECT_EQ(json::Decode(resume.out)->Get("data")->GetString("backup"), "snap-1");
  c = se::LoadCandidate(fx_.ZHome, id);
  EXPECT_EQ(c->Apply.GetString("state"), "rolled_back");
  EXPECT_EQ(c->Apply.GetString("rollbackBackup"), "snap-1");
  EXPECT_EQ(Skills({"evolution", "rollback", shortID}).exit, 6);
  // Never applied at all.
  Ran never = Skills({"evolution", "rollback", std::string(8, 'f')});
  EXPECT_EQ(never.exit, 5);
}

}  // namespace
}  // namespace zv::skillscmd
