// The global form of the OMP emitter: the profile folder as the native root,
// records in a lifecycle folder of their own, the guards of that form, the
// fault points between a receipt save, a write and its settle, and the
// setup path's targets.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "adapters/framework/sha.h"
#include "adapters/omp/emitter.h"
#include "adapters/omp/omp_fixture.h"
#include "adapters/omp/ownership.h"
#include "adapters/omp/policy.h"
#include "adapters/omp/register.h"
#include "base/ctx/context.h"
#include "support/child.h"
#include "support/dirlist.h"
#include "support/faults.h"

namespace zv::omp {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::FilesBelow;
using testing::List;
using testing::OMPFixture;
using kitloader::Value;
using zv::testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// The helper agent as it must look once an override has replaced its opus model and added a
// thinking level.
const std::string kAgentWithOverride =
    "---\nname: helper\nmodel: \"anthropic/x\"\nthinking-level: high\n---\nHelp.\n";

// Lays out a kit with one skill, one rule and one agent, and two sibling trees below dir_:
// omp-home for the profile and zv-home for the records. Tests that run several cases delete both
// trees to start afresh.
class OMPGlobalTest : public OMPFixture {
 protected:
  OMPGlobalTest() {
    profile = dir_.Join("omp-home/agent");
    records = dir_.Join("zv-home/adapters/omp/demo");
    // GlobalMutationPaths and InstallTargets take no argument that names the profile, so this
    // variable is what points them at the test's folder.
    env_.Set("ZOLVANE_OMP_HOME", profile);
    // This skill has no name key; the emitted copy gains "name: review", which the later
    // expectations rely on.
    KitFile("skills/review/SKILL.md", "---\ndescription: Reviews\n---\nReview.\n");
    KitFile("rules/style.md", "# Style guide\nUse tabs.\n");
    KitFile("agents/helper.md", "---\nname: helper\nmodel: opus\n---\nHelp.\n");
  }

  // OutDir is the parent of the records folder, not the profile: with "demo" as the last part,
  // LifecycleDir lies one level below it.
  framework::EmitRequest Global(kitloader::ExportMap exports) {
    auto req = Request(std::move(exports));
    req.Global = true;
    req.SkipActivation = false;
    req.OutDir = dir_.Join("zv-home/adapters/omp");
    req.LifecycleDir = records;
    return req;
  }

  // One entry of each kind, so a full emission must leave exactly three claims.
  kitloader::ExportMap Kinds() {
    return {{"skills", List({Entry("skills/review/")})},
            {"rules", List({Entry("rules/style.md")})},
            {"agents", List({Entry("agents/helper.md")})}};
  }

  // A new Emitter for each call means that a second emission can learn of the first only from what
  // is on disk.
  Result<framework::EmitReport> Emit(const framework::EmitRequest& req) {
    Emitter e;
    return e.Emit(ctx::Context::Background(), req);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed load is
  // reported and yields an empty index, so callers never dereference an error.
  OwnershipIndex Index() {
    auto idx = LoadOwnership(records, "demo");
    EXPECT_TRUE(idx.ok()) << idx.error().Message();
    return idx.ok() ? *idx : OwnershipIndex{};
  }

  // Neither folder may hold the other; the guard test moves LifecycleDir to break this both ways.
  std::string profile;
  std::string records;
};

TEST_F(OMPGlobalTest, WritesTheProfileAndKeepsRecordsApart) {
  auto req = Global(Kinds());
  // The override is keyed by the agent's name, and its two values are the model and the thinking
  // level.
  req.AgentModelOverrides =
      std::map<std::string, agentmodel::Override>{{"helper", {"anthropic/x", "high"}}};
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();

  auto files = FilesBelow(profile);
  EXPECT_EQ(files["skills/review/SKILL.md"], "---\nname: review\ndescription: Reviews\n---\nReview.\n");
  EXPECT_TRUE(files.count("rules/style.md")) << "no rule in the profile";
  EXPECT_EQ(files["agents/helper.md"], kAgentWithOverride);
  // The profile gets no AGENTS.md section and no records of zv's.
  EXPECT_FALSE(files.count("AGENTS.md"));
  // The folder above the profile is checked as well, since a root taken one level too high would
  // leave its files there.
  EXPECT_FALSE(PathExists(dir_.Join("omp-home/AGENTS.md")));
  EXPECT_FALSE(PathExists(dir_.Join("omp-home/.zolvane")));
  EXPECT_FALSE(PathExists(out));

  OwnershipIndex idx = Index();
  ASSERT_EQ(idx.Claims.size(), 3u);
  for (const OwnershipClaim& c : idx.Claims) {
    SCOPED_TRACE(c.Path);
    EXPECT_FALSE(c.Pending);
    // rfind with position 0 tests for a prefix only. The slash keeps a sibling such as "agent-old"
    // from passing as the profile.
    EXPECT_EQ(c.Path.rfind(profile + "/", 0), 0u);
    // The claim must hold the hash of the bytes on disk, after the name and model rewrites, not of
    // the kit's source file.
    EXPECT_EQ(c.SHA256, framework::SHA256Hex(ReadFile(c.Path)));
  }
  EXPECT_TRUE(PathExists(records + "/.zolvane/native-skill-paths.json"));

  // A second emission writes nothing new and keeps every claim.
  auto again = Emit(req);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Compares paths and contents together, so an extra, lost or altered file fails here.
  EXPECT_EQ(FilesBelow(profile), files);
  EXPECT_EQ(Index().Claims.size(), 3u);
}

TEST_F(OMPGlobalTest, GuardsRefuseWithNothingWritten) {
  struct Case {
    const char* label;
    // Runs after the folders are wiped and may change the request, the disk or both.
    std::function<void(framework::EmitRequest&)> setup;
    // Only the start is compared, because some messages go on with details such as a path.
    std::string messageStart;
  };
  const std::string elsewhere = dir_.Join("elsewhere");
  const std::vector<Case> cases = {
      {"records inside the profile",
       [&](auto& r) { r.LifecycleDir = profile + "/records"; },
       "omp emitter: lifecycle metadata must be separate from the native .omp root"},
      {"records holding the profile",
       [&](auto& r) { r.LifecycleDir = dir_.Join("omp-home"); },
       "omp emitter: lifecycle metadata must be separate from the native .omp root"},
      {"the profile a link below its anchor",
       [&](auto&) {
         // The link's target and its parent folder must both exist first. Only the last part of
         // the profile path, "agent", is the link; omp-home above it is a real folder.
         fs::create_directories(elsewhere);
         fs::create_directories(dir_.Join("omp-home"));
         fs::create_directory_symlink(elsewhere, profile);
       },
       "omp emitter: unsafe native root: "},
      {"an entry name outside the safe characters",
       [&](auto& r) {
         // Copies the kit and swaps the request's pointer, so the kit the request held before is
         // not altered.
         auto k = std::make_shared<kitloader::Kit>(*r.Kit);
         k->Exports = {{"skills", List({Entry("skills/review/", "re view")})}};
         r.Kit = k;
       },
       "omp emitter: unsafe skills name \"re view\""},
      {"Pi records in the profile without force",
       [&](auto&) { fs::create_directories(profile + "/extensions/zolvane-hooks-other/.zolvane"); },
       "omp emitter: OMP profile \"" + profile +
           "\" holds Pi adapter records (zolvane-hooks-other); pass --force to install OMP "
           "beside them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.Join("omp-home"));
    fs::remove_all(dir_.Join("zv-home"));
    // remove_all deletes a link itself and not what it points to, so the target folder needs its
    // own removal.
    fs::remove_all(elsewhere);
    auto req = Global(Kinds());
    c.setup(req);
    // Taken after setup, so that files a case puts there itself are not mistaken for the emitter's
    // output.
    const auto before = FilesBelow(dir_.path());
    auto rep = Emit(req);
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().Message().rfind(c.messageStart, 0), 0u) << rep.error().Message();
    EXPECT_EQ(FilesBelow(dir_.path()), before);
    EXPECT_FALSE(PathExists(records + "/omp-ownership.json"));
  }
}

TEST_F(OMPGlobalTest, PiRecordsAreJoinedOnlyWithForceAndTheSharedProfileIsNamed) {
  fs::create_directories(profile + "/extensions/zolvane-hooks-other/.zolvane");
  auto req = Global(Kinds());
  // The same folder makes the guard test's emission fail; with Force it succeeds and the refusal
  // turns into the first warning.
  req.Force = true;
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  ASSERT_FALSE(rep->Warnings.empty());
  EXPECT_NE(rep->Warnings.front().find("Pi adapter records"), std::string::npos);
  EXPECT_TRUE(PathExists(profile + "/skills/review/SKILL.md"));

  // A Pi profile that holds no records yet only warns.
  fs::remove_all(dir_.Join("omp-home"));
  fs::remove_all(dir_.Join("zv-home"));
  env_.Set("PI_CODING_AGENT_DIR", profile);
  // Force is not set here, so this also shows that sharing the folder alone does not stop the
  // emission.
  auto shared = Emit(Global(Kinds()));
  ASSERT_TRUE(shared.ok()) << shared.error().Message();
  ASSERT_EQ(shared->Warnings.size(), 1u);
  EXPECT_NE(shared->Warnings[0].find("is also the active Pi profile"), std::string::npos);
}

// A crash between a receipt save and the write, or between the write and
// its settle, is settled by the next emission: what the kit wrote is owned,
// and a file that someone else put in the unwritten place is not taken.
TEST_F(OMPGlobalTest, AKilledEmissionIsSettledByTheNext) {
  const std::string skill = profile + "/skills/review/SKILL.md";
  const std::string want = "---\nname: review\ndescription: Reviews\n---\nReview.\n";
  struct Case {
    const char* point;
    // Whether the skill file is on disk at the moment of the kill. The claim is pending at both
    // points.
    bool written;
  };
  for (const Case& c : std::vector<Case>{{kFaultReceiptSaved, false}, {kFaultWritten, true}}) {
    SCOPED_TRACE(c.point);
    fs::remove_all(dir_.Join("omp-home"));
    fs::remove_all(dir_.Join("zv-home"));
    // A single skill keeps the state after the kill simple: one claim and at most one file.
    auto req = Global({{"skills", List({Entry("skills/review/")})}});
    // SIGKILL cannot be caught, so the emission runs in a child and the parent inspects what it
    // left on disk. The callback's exit code is reached only if the fault did not fire, and then
    // the signaled check fails.
    auto st = zv::testing::RunInChild([&] {
      zv::testing::ScopedFault f(std::string(c.point) + "=kill");
      return Emit(req).ok() ? 0 : 1;
    });
    ASSERT_TRUE(st.signaled) << "the child was not stopped at " << c.point;
    ASSERT_EQ(st.signal, SIGKILL);
    EXPECT_EQ(PathExists(skill), c.written);
    OwnershipIndex stopped = Index();
    ASSERT_EQ(stopped.Claims.size(), 1u);
    EXPECT_TRUE(stopped.Claims[0].Pending);

    // The fault was set inside the child's callback, so this emission runs to its end.
    ASSERT_TRUE(Emit(req).ok());
    EXPECT_EQ(ReadFile(skill), want);
    OwnershipIndex settled = Index();
    ASSERT_EQ(settled.Claims.size(), 1u);
    EXPECT_FALSE(settled.Claims[0].Pending);
    EXPECT_EQ(settled.Claims[0].SHA256, framework::SHA256Hex(want));
  }

  // The pending claim of an unwritten file is no proof: a file the user put
  // there meanwhile is kept and not claimed.
  fs::remove_all(dir_.Join("omp-home"));
  fs::remove_all(dir_.Join("zv-home"));
  auto req = Global({{"skills", List({Entry("skills/review/")})}});
  auto st = zv::testing::RunInChild([&] {
    zv::testing::ScopedFault f(std::string(kFaultReceiptSaved) + "=kill");
    return Emit(req).ok() ? 0 : 1;
  });
  ASSERT_TRUE(st.signaled);
  // The text must differ from the kit's output, or the checks below could not tell whose file
  // survived.
  WriteFile(skill, "the user's own skill\n");
  auto rep = Emit(req);
  // The foreign file does not make the emission fail; it is left alone and the call still
  // succeeds.
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(skill), "the user's own skill\n");
  // No claim, or one still pending, is accepted for this path. Only a settled claim would mean
  // that the kit took the file as its own.
  for (const OwnershipClaim& c : Index().Claims)
    EXPECT_FALSE(c.Path == skill && !c.Pending) << "the user's file was claimed";
}

TEST_F(OMPGlobalTest, MutationPathsAndSetupTargetsShareTheProfile) {
  Emitter e;
  auto paths = e.GlobalMutationPaths();
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(*paths, (std::vector<std::string>{profile + "/skills", profile + "/rules",
                                              profile + "/agents", profile + "/AGENTS.md"}));
  auto anchors = e.GlobalMutationAnchors();
  ASSERT_TRUE(anchors.ok());
  // The profile comes first and then the folder that holds it; the comparison is by order.
  EXPECT_EQ(*anchors, (std::vector<std::string>{profile, dir_.Join("omp-home")}));

  SetupInstallable s;
  // The same four places as the mutation paths, but with rules before skills, and the order counts
  // here too.
  std::vector<framework::TargetPath> want = {{"omp", "rules_dir", profile + "/rules"},
                                             {"omp", "skills_dir", profile + "/skills"},
                                             {"omp", "agents_dir", profile + "/agents"},
                                             {"omp", "agents_md", profile + "/AGENTS.md"}};
  EXPECT_EQ(s.InstallTargets(), want);
  auto built = s.BuildConfig({});
  ASSERT_TRUE(built.ok());
  EXPECT_TRUE(built->empty());
}

// Of the five skills only "review" and "ok.2" may be written: "..", a name with a slash and one
// with a space are dropped without an error.
TEST(OMPMapKitContent, SafeSkillsThenTheAppendedSection) {
  framework::KitContent content;
  content.KitName = "demo";
  content.Skills = {{"review", "", "R\n", ""}, {"..", "", "x", ""}, {"a/b", "", "x", ""},
                    {"has space", "", "x", ""}, {"ok.2", "", "O\n", ""}};
  content.AgentsMDContent = "Be kind.\n";
  SetupInstallable s;
  struct Case {
    const char* label;
    std::vector<framework::ContentPath> targets;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"both targets, the last of each kind wins",
       {{"omp", "skill", "/old"}, {"omp", "skill", "/p/skills"}, {"omp", "agents_md", "/p/A.md"}},
       {"/p/skills/review/SKILL.md", "/p/skills/ok.2/SKILL.md", "/p/A.md"}},
      {"another adapter's rows only", {{"pi", "skill", "/p/skills"}}, {}},
      {"an empty skill path", {{"omp", "skill", ""}, {"omp", "agents_md", "/p/A.md"}},
       {"/p/A.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto writes = s.MapKitContent(content, c.targets);
    std::vector<std::string> got;
    for (const framework::Write& w : writes) {
      got.push_back(w.Path);
      EXPECT_EQ(w.Mode, 0600u);
      // Skill files are whole writes, while the AGENTS.md text is marked for appending so that
      // what the file already holds can stay.
      EXPECT_EQ(w.AppendMode, w.Path == "/p/A.md");
      if (w.AppendMode) {
        EXPECT_NE(w.Content.find("Be kind."), std::string::npos);
        EXPECT_NE(w.Content.find("demo"), std::string::npos);
      }
    }
    // Comparing the full list also fixes the order: skills as the kit lists them, then the
    // appended section.
    EXPECT_EQ(got, c.paths);
  }
  // Content of white space alone counts as none. The skills are still there, but no skill target
  // is given, so nothing is left to write.
  content.AgentsMDContent = " \n";
  EXPECT_TRUE(s.MapKitContent(content, {{"omp", "agents_md", "/p/A.md"}}).empty());
}

}  // namespace
}  // namespace zv::omp
