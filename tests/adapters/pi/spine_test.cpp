// The two stages of a Pi emission: what Prepare fixes, what Apply takes
// from its options, and what a cancelled or repeated Apply does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/pi/emitter.h"
#include "base/errors/error.h"
#include "pi_fixture.h"

namespace zv::pi {
namespace {

using testing::Bg;
using testing::Exists;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Runs the Pi emitter as a whole and in its two stages, where Prepare reads the kit and hands back
// an object whose Apply writes it under options of its own. One demo kit, with a skill, a hook
// script and the script's support folder, serves all the tests. They differ in what they change
// between two steps: the request, the kit on disk, an emitted file or a record under .zolvane.
// Where a second emission is tested, a first one lays down the files and records it is checked
// against.
const char* kKitYAML =
    "name: demo\nversion: \"1.0.0\"\ndescription: demo\nexports:\n"
    "  skills:\n    - {name: foo, path: skills/foo/}\n"
    "  hooks:\n    - {name: screen, path: hooks/input-screen.cjs}\n"
    "    - {name: lib, path: hooks/lib/}\n";

// The script's path stands in args, apart from the command node. Its file name is what a later
// test searches for to see that hooks.json was generated anew.
const char* kManifest = R"({"hooks": {"PreToolUse": [{"matcher": "Read", "hooks": [
    {"type": "command", "command": "node",
     "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/input-screen.cjs"]}]}]}})";

class PiSpineTest : public testing::PiFixture {
 protected:
  // Writes the kit without emitting it, so that a test can choose between Emit and the separate
  // stages. The script input-screen.cjs requires ./lib/util.cjs and could not load if it were
  // copied alone; util.test.cjs is there to be left out.
  void WriteDemo() {
    WriteKit("demo", {{"kit.yaml", kKitYAML},
                      {"hooks/hooks.json", kManifest},
                      {"hooks/input-screen.cjs", "require('./lib/util.cjs');\n"},
                      {"hooks/lib/util.cjs", "module.exports = {};\n"},
                      {"hooks/lib/util.test.cjs", "test();\n"},
                      {"skills/foo/SKILL.md", "---\nname: foo\n---\nFoo.\n"}});
  }
};

TEST_F(PiSpineTest, SupportFilesOfTheHooksTravelWithTheirScripts) {
  WriteDemo();
  Emitter e;
  auto rep = e.Emit(Bg(), Request("demo"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(ext("demo") + "/hooks/input-screen.cjs"), "require('./lib/util.cjs');\n");
  // The lib folder keeps its place beside the script, so the relative require still resolves.
  EXPECT_EQ(ReadFile(ext("demo") + "/hooks/lib/util.cjs"), "module.exports = {};\n");
  EXPECT_FALSE(Exists(ext("demo") + "/hooks/lib/util.test.cjs"));
}

TEST_F(PiSpineTest, APreparedEmissionIsUnaffectedByLaterChangesToTheRequest) {
  WriteDemo();
  framework::EmitRequest req = Request("demo");
  Emitter e;
  auto prepared = e.Prepare(Bg(), req);
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  // Had the prepared emission kept a reference to this request, it would now write into other or
  // find its kit gone.
  req.OutDir = dir_.Join("other");
  req.Kit.reset();
  // The kit changes on disk after Prepare: Apply writes what Prepare read.
  WriteKit("demo", {{"skills/foo/SKILL.md", "---\nname: foo\n---\nChanged.\n"}});
  framework::ApplyOptions opts;
  opts.Merge = true;
  opts.FreshResetDiscards = {project() + "/.pi/skills"};
  auto rep = (*prepared)->Apply(Bg(), opts);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // The body is Foo. and not Changed., and the folder is the one the request named when Prepare
  // ran.
  EXPECT_EQ(ReadFile(project() + "/.pi/skills/zv-foo/SKILL.md"), "---\nname: zv-foo\n---\nFoo.\n");
  EXPECT_FALSE(Exists(dir_.Join("other")));
}

TEST_F(PiSpineTest, ApplyTakesForceFromItsOptions) {
  WriteDemo();
  Emitter e;
  ASSERT_TRUE(e.Emit(Bg(), Request("demo")).ok());
  const std::string skill = project() + "/.pi/skills/zv-foo/SKILL.md";
  WriteFile(skill, "edited\n");
  framework::EmitRequest req = Request("demo");
  req.Force = true;  // the request's flag is replaced by the options'
  auto prepared = e.Prepare(Bg(), req);
  ASSERT_TRUE(prepared.ok());
  // Default options carry no Force, so the edited skill is refused although the request had the
  // flag set.
  auto refused = (*prepared)->Apply(Bg(), framework::ApplyOptions{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "pi emitter: preserve modified file \"" + skill +
                                           "\"; use --force after preview and backup");
  framework::ApplyOptions force;
  force.Force = true;
  // The same prepared object is applied a second time, so a refused Apply must leave it usable.
  // Force alone turns the refusal into success but keeps the user's text.
  auto kept = (*prepared)->Apply(Bg(), force);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(ReadFile(skill), "edited\n");
}

TEST_F(PiSpineTest, ACancelledApplyWritesNothing) {
  WriteDemo();
  Emitter e;
  auto prepared = e.Prepare(Bg(), Request("demo"));
  ASSERT_TRUE(prepared.ok());
  // Prepare ran under a live context, so the cancellation can take effect in Apply alone.
  auto c = ctx::WithCancel(Bg());
  c.cancel();
  auto rep = (*prepared)->Apply(c.ctx, framework::ApplyOptions{});
  ASSERT_FALSE(rep.ok());
  EXPECT_TRUE(errors::Is(rep.error(), errors::ErrCanceled())) << rep.error().Message();
  // Even the project folder must be absent, so creating an empty output folder would already fail
  // this.
  EXPECT_FALSE(Exists(project()));
}

TEST_F(PiSpineTest, AnEditedBridgeWithoutHashRecordIsOverwrittenUnderForce) {
  WriteDemo();
  Emitter e;
  ASSERT_TRUE(e.Emit(Bg(), Request("demo")).ok());
  // Without the hash record there is nothing to tell the edited hooks.json from earlier output.
  // Here Force replaces the file and writes the record again, unlike an edited skill, which Force
  // alone keeps.
  std::filesystem::remove(ext("demo") + "/.zolvane/extension-hashes.json");
  WriteFile(ext("demo") + "/hooks.json", "{}\n");
  framework::EmitRequest req = Request("demo");
  req.Force = true;
  auto rep = e.Emit(Bg(), req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_NE(ReadFile(ext("demo") + "/hooks.json").find("input-screen.cjs"), std::string::npos);
  EXPECT_TRUE(Exists(ext("demo") + "/.zolvane/extension-hashes.json"));
}

// A recorded index naming a path outside the kit's roots stops a merging
// emission before it writes.
TEST_F(PiSpineTest, APoisonedRecordedIndexStopsAMergingEmission) {
  WriteDemo();
  Emitter e;
  ASSERT_TRUE(e.Emit(Bg(), Request("demo")).ok());
  // The path lies inside the project but not below its .pi folder, so belonging to the project is
  // not enough for an index entry.
  const std::string outside = project() + "/src/main.c";
  WriteFile(ext("demo") + "/.zolvane/native-skill-paths.json", "[\"" + outside + "\"]\n");
  // The kit's text changes so that a write would be visible: the skill on disk must still say Foo.
  // after the refusal.
  WriteKit("demo", {{"skills/foo/SKILL.md", "---\nname: foo\n---\nNew.\n"}});
  auto rep = e.Emit(Bg(), Request("demo"));
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message().rfind("pi emitter: poisoned skill index: pi native path \"" +
                                            outside + "\" is outside project skills",
                                        0),
            0u)
      << rep.error().Message();
  EXPECT_EQ(ReadFile(project() + "/.pi/skills/zv-foo/SKILL.md"), "---\nname: zv-foo\n---\nFoo.\n");
}

}  // namespace
}  // namespace zv::pi
