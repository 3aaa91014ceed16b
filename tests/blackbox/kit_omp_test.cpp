// Black-box tests of `zv kit install --target omp`: a global install into
// the OMP profile folder with the records in the product home, a project
// install's AGENTS.md section beside the user's text, and the refusal to
// share a profile with Pi's records unasked. OMP itself cannot be installed
// here, so the tests check the files it reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The tests compare the installed SKILL.md with this string byte for byte, so the skill must
// arrive unchanged, while the agent and the rule are only searched for parts of their text.
const char* kSkill = "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n";

// Writes the whole demo kit and can be called again on the same folder: only the rule's text then
// differs, which is how a test gives the installer a changed source. The agent's "sonnet" is there
// to be overridden by the user's configuration in the global test.
void WriteKit(const std::string& kits, const std::string& rule = "Be terse.\n") {
  const std::string k = kits + "/demo";
  WriteFile(k + "/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  agents:\n    - {path: agents/reviewer.md}\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n"
            "  rules:\n    - {path: rules/style.md}\n");
  WriteFile(k + "/agents/reviewer.md",
            "---\nname: reviewer\nmodel: sonnet\ndescription: Reviews changes\n---\nReview.\n");
  WriteFile(k + "/skills/hello/SKILL.md", kSkill);
  WriteFile(k + "/rules/style.md", rule);
}

// Builds the argument list only; the caller runs it. Since --yes is in the list for each install,
// a refusal seen in these tests comes from something other than a missing confirmation.
std::vector<std::string> Install(const std::string& kits, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"kit", "install", "demo",       "--target", "omp",
                                "--local", "--kits-dir", kits, "--yes"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(ZvKitInstallOMP, GlobalInstallWritesTheProfileWithSettledRecordsInTheProductHome) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  const std::string profile = work.Join("omp/agent");
  // Must be in place before the install, which is expected to turn these settings into the agent's
  // front matter: the model replaces the kit's own, and reasoning_effort comes out as
  // thinking-level.
  WriteFile(home.zolvane_home() + "/config.yaml",
            "agent_models:\n  omp:\n    agents:\n      reviewer:\n"
            "        model: anthropic/claude-opus-4\n        reasoning_effort: high\n");
  RunOptions opts;
  opts.cwd = work.path();
  // The profile lies in the work folder and not under the test home, so the files OMP reads and
  // the product's own records can be checked apart.
  opts.env["ZOLVANE_OMP_HOME"] = profile;

  RunResult r = RunZv(home.home(), Install(kits, {"--global"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(ReadFile(profile + "/skills/hello/SKILL.md"), kSkill);
  EXPECT_TRUE(Contains(ReadFile(profile + "/rules/style.md"), "Be terse."));
  const std::string agent = ReadFile(profile + "/agents/reviewer.md");
  EXPECT_TRUE(Contains(agent, "model: \"anthropic/claude-opus-4\"\n")) << agent;
  EXPECT_TRUE(Contains(agent, "thinking-level: high\n")) << agent;
  EXPECT_FALSE(Contains(agent, "sonnet")) << agent;
  // With --global the rule becomes a file under rules/ and no AGENTS.md section is written, unlike
  // the project install below.
  EXPECT_FALSE(fs::exists(profile + "/AGENTS.md"));
  // The profile is omp/agent, so this looks beside it: no record folder may appear in the
  // profile's parent.
  EXPECT_FALSE(fs::exists(work.Join("omp/.zolvane")));

  const std::string records = home.zolvane_home() + "/adapters/omp/demo";
  auto idx = zv::json::Decode(ReadFile(records + "/omp-ownership.json"));
  ASSERT_TRUE(idx.ok()) << idx.error().Message();
  const zv::json::Value* claims = idx->Get("claims");
  ASSERT_NE(claims, nullptr);
  // One agent, one skill and one rule make three claims. The fixed count also keeps the loop below
  // from passing on an empty list.
  ASSERT_EQ(claims->as_array().size(), 3u);
  for (const zv::json::Value& c : claims->as_array()) {
    const zv::json::Value* pending = c.Get("pending");
    // A settled claim may either lack the pending field or carry it as false.
    EXPECT_TRUE(pending == nullptr || !pending->as_bool()) << c.Get("path")->as_string();
    // rfind with position 0 tests for a prefix. The added slash keeps a sibling such as omp/agent2
    // from matching.
    EXPECT_EQ(c.Get("path")->as_string().rfind(profile + "/", 0), 0u);
  }
  EXPECT_TRUE(fs::exists(records + "/.zolvane/install-manifest.json"));
}

TEST(ZvKitInstallOMP, ProjectSectionSitsBesideTheUsersTextAndAnEditIsKept) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  const std::string proj = work.Join("proj");
  // A section under another kit's name, which installing demo must leave as it is.
  const std::string other =
      "<!-- ZOLVANE-OMP:START:other -->\nOther kit.\n<!-- ZOLVANE-OMP:END:other -->\n";
  const std::string mine = "# My project\n\nMy own words.\n\n";
  WriteFile(proj + "/AGENTS.md", mine + other);
  RunOptions opts;
  opts.cwd = proj;
  // Names a folder that does not exist yet; its absence after the install shows that a project
  // install leaves the profile alone.
  opts.env["ZOLVANE_OMP_HOME"] = work.Join("unused");

  RunResult r = RunZv(home.home(), Install(kits), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string text = ReadFile(proj + "/AGENTS.md");
  // The old content must still open the file unchanged, so the new section can only come after it.
  EXPECT_EQ(text.rfind(mine + other, 0), 0u) << text;
  EXPECT_TRUE(Contains(text.substr(mine.size() + other.size()), "Be terse.")) << text;
  EXPECT_EQ(ReadFile(proj + "/.omp/skills/hello/SKILL.md"), kSkill);
  EXPECT_FALSE(fs::exists(work.Join("unused")));

  // The user edits the kit's section; the next install keeps the edit and
  // says so.
  std::string edited = text;
  // Nine is the length of "Be terse.", so exactly the rule's sentence is swapped. Neither the
  // user's text nor the other kit's section holds it, so the edit falls in demo's section.
  edited.replace(edited.find("Be terse."), 9, "Be verbose.");
  WriteFile(proj + "/AGENTS.md", edited);
  // The kit's rule changes too, so the installer has new text to write and keeping the edit is a
  // real choice; --force must not override it.
  WriteKit(kits, "Be brief.\n");
  RunResult again = RunZv(home.home(), Install(kits, {"--force"}), opts);
  ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
  // Comparing the whole file also rules out a second demo section with "Be brief." added after the
  // edited one.
  EXPECT_EQ(ReadFile(proj + "/AGENTS.md"), edited);
  EXPECT_TRUE(Contains(again.out + again.err, "preserving the edited section of kit \"demo\""))
      << again.out << again.err;
}

// Both with the folder named for OMP alone and with it also the active Pi
// profile: a forced install into the Pi profile must judge OMP's own files by
// OMP's names, not Pi's.
class ZvKitInstallOMPBesidePi : public ::testing::TestWithParam<bool> {};

TEST_P(ZvKitInstallOMPBesidePi, AProfileHoldingPiRecordsNeedsForce) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  const std::string profile = work.Join("shared/agent");
  // Stands for what another kit's Pi install left behind. The refusal has to name this extension
  // folder, zolvane-hooks-other.
  WriteFile(profile + "/extensions/zolvane-hooks-other/.zolvane/native-skill-paths.json", "[]\n");
  RunOptions opts;
  opts.cwd = work.path();
  opts.env["ZOLVANE_OMP_HOME"] = profile;
  // Both variables then name the same folder; without the parameter only OMP's does.
  if (GetParam()) opts.env["PI_CODING_AGENT_DIR"] = profile;
  // Covers the kits and the shared profile alike, so the comparison after the refused run shows
  // that it wrote nothing there before stopping.
  const auto before = zv::testing::TreeContents(work.path());

  RunResult r = RunZv(home.home(), Install(kits, {"--global"}), opts);
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.err, "holds Pi adapter records (zolvane-hooks-other)")) << r.err;
  EXPECT_EQ(zv::testing::TreeContents(work.path()), before);

  RunResult forced = RunZv(home.home(), Install(kits, {"--global", "--force"}), opts);
  ASSERT_EQ(forced.exit_code, 0) << forced.err << forced.out;
  EXPECT_EQ(ReadFile(profile + "/skills/hello/SKILL.md"), kSkill);
  // Forcing lets the install go ahead but does not silence the notice about Pi's records.
  EXPECT_TRUE(Contains(forced.out + forced.err, "Pi adapter records")) << forced.out << forced.err;
  EXPECT_TRUE(Contains(ReadFile(profile + "/agents/reviewer.md"), "Review.")) << forced.err;
  // The forced install shares the profile and does not take it over: Pi's record file has to
  // survive.
  EXPECT_TRUE(
      fs::exists(profile + "/extensions/zolvane-hooks-other/.zolvane/native-skill-paths.json"));

  // A second forced run reconciles against the first one's records.
  RunResult again = RunZv(home.home(), Install(kits, {"--global", "--force"}), opts);
  // The profile now holds OMP's files from the first forced run beside Pi's record, and the agent
  // must still be there afterwards.
  ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
  EXPECT_TRUE(Contains(ReadFile(profile + "/agents/reviewer.md"), "Review."));
}

// Bool() runs the test with false and then true. The name function labels the two runs OMPOnly and
// AlsoActivePiProfile, which is easier to read in a report than an index; GoogleTest requires such
// names to be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(PiProfile, ZvKitInstallOMPBesidePi, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("AlsoActivePiProfile")
                                          : std::string("OMPOnly");
                         });

}  // namespace
