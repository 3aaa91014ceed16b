/*
 * Checks how a staged kit is turned into the layout one runtime expects, and how the specification
 * for the combined bundle kit is made. Each fixture test writes kit.yaml with Stage, adds neutral
 * files, registers a fake emitter that writes native output, and calls Project. It then reads the
 * tree back: which skill folders moved, which native files replaced neutral ones, which records
 * are gone and how paths inside files were rewritten. The last two tests call the export and
 * bundle functions directly, without a file tree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "core/kitpackage/fake_services.h"
#include "core/kitpackage/neutral_fixture.h"
#include "core/kitpackage/projection.h"
#include "support/testenv.h"

namespace zv::kitpackage {
namespace {

using testing::FakeServices;
using testing::ModeOf;
using testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

using testing::Bg;

// A staged kit "kit" in a package root, as staging leaves it.
class PackageFamilyTest : public ::testing::Test {
 protected:
  std::string Root() const { return dir_->Join("pkg"); }
  // Starts over in a new, empty package root.
  void Fresh() { dir_ = std::make_unique<TempDir>(); }
  std::string Kit(const std::string& rel = "") const {
    return Root() + "/kit" + (rel.empty() ? "" : "/" + rel);
  }
  // Writes only kit.yaml; the files it names are up to the test. The argument is pasted below
  // "exports:" and must bring its own two-space indentation. An empty argument leaves "exports:"
  // without a value.
  void Stage(const std::string& skillsYAML) {
    WriteFile(Kit("kit.yaml"),
              "name: \"kit\"\nversion: \"1.0.0\"\ndescription: \"d\"\nexports:\n" + skillsYAML);
  }
  Error Project(const std::string& runtime) {
    return EmitRuntimeProjection(Bg(), runtime, Root(), "kit", svc_);
  }

  // Held by pointer so that Fresh can swap it in the middle of a test. Fresh leaves svc_ alone:
  // emitters and recorded calls carry over.
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  FakeServices svc_;
};

// Three cases in one list: a name that differs from its folder, no name, and a skill that is a
// single file. Only the first has to move, from skills/report-writer/ to skills/zv-report-writer/.
const char* kMovingSkills =
    "  skills:\n"
    "    - name: \"zv-report-writer\"\n      path: \"skills/report-writer/\"\n"
    "    - name: \"\"\n      path: \"skills/same/\"\n"
    "    - name: \"notes\"\n      path: \"skills/notes.md\"\n";

TEST_F(PackageFamilyTest, KestruneMovesSkillsToTheirRuntimePathsWithoutAnEmitter) {
  Stage(kMovingSkills);
  WriteFile(Kit("skills/report-writer/SKILL.md"), "rw");
  WriteFile(Kit("skills/report-writer/scripts/go.sh"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(Kit("skills/report-writer/scripts/go.sh").c_str(), 0700), 0);
  WriteFile(Kit("skills/same/SKILL.md"), "same");
  WriteFile(Kit("skills/notes.md"), "notes");
  ASSERT_FALSE(Project("kestrune"));
  // This runtime is served by moving folders alone, so the services must never be asked to emit.
  EXPECT_TRUE(svc_.emitted.empty());
  EXPECT_EQ(ReadFile(Kit("skills/zv-report-writer/SKILL.md")), "rw");
  // Modes are normalised by the execute bit: the script staged with 0700 ends as 0755, while a
  // file without the bit ends as 0600.
  EXPECT_EQ(ModeOf(Kit("skills/zv-report-writer/scripts/go.sh")), 0755u);
  EXPECT_EQ(ModeOf(Kit("skills/zv-report-writer/SKILL.md")), 0600u);
  EXPECT_FALSE(PathExists(Kit("skills/report-writer")));
  EXPECT_EQ(ReadFile(Kit("skills/same/SKILL.md")), "same");
  EXPECT_EQ(ReadFile(Kit("skills/notes.md")), "notes");
  // The rewritten kit.yaml differs in one path only; names, order and the two skills that stay
  // keep their values.
  EXPECT_EQ(ReadFile(Kit("kit.yaml")),
            "name: \"kit\"\nversion: \"1.0.0\"\ndescription: \"d\"\nexports:\n  skills:\n"
            "    - name: \"zv-report-writer\"\n      path: \"skills/zv-report-writer/\"\n"
            "    - name: \"\"\n      path: \"skills/same/\"\n"
            "    - name: \"notes\"\n      path: \"skills/notes.md\"\n");
}

// For these runtimes the emitter writes into the kit folder itself. Its native skills then take
// the place of the neutral ones, and its bookkeeping folder is removed.
TEST_F(PackageFamilyTest, ProjectTreeRuntimesTakeTheNativeSkillsAndDropTheirRecords) {
  for (const std::string runtime : {"cursor", "dsh", "grok", "omp", "opencode"}) {
    SCOPED_TRACE(runtime);
    // Without a new root, files left by the previous runtime could satisfy the checks for this
    // one.
    Fresh();
    Stage("  skills:\n    - name: \"\"\n      path: \"skills/zv-report-writer/\"\n");
    WriteFile(Kit("skills/zv-report-writer/SKILL.md"), "neutral");
    // The records of another adapter, which must outlive the removal of this runtime's own.
    WriteFile(Kit(".zolvane/adapters/other/keep.json"), "{}");
    // The runtime is captured by value because the lambda is stored in svc_ and outlives the loop
    // variable.
    svc_.emitters[runtime] = [&, runtime](const PackageEmitRequest& req) {
      EXPECT_EQ(req.OutDir, Kit());
      EXPECT_TRUE(req.Merge);
      EXPECT_TRUE(req.SkipActivation);
      EXPECT_EQ(req.Kit->Name, "kit");
      WriteFile(req.OutDir + "/." + runtime + "/skills/report-writer/SKILL.md", "native");
      // A plain file directly under the native skills folder is not a skill and must not be
      // carried over.
      WriteFile(req.OutDir + "/." + runtime + "/skills/stray.txt", "not a folder");
      WriteFile(req.OutDir + "/.zolvane/adapters/" + runtime + "/records.json", "{}");
      // Written for each runtime in the loop, though the folder belongs to just one of them; the
      // check at the end tells the two cases apart.
      WriteFile(req.OutDir + "/.grok/hooks/kit.json",
                "{\"command\": \"" + Root() + "/kit/hooks/a.sh\", \"w\": \"C:\\\\x\\\\y\"}");
      return Error();
    };
    ASSERT_FALSE(Project(runtime));
    EXPECT_EQ(ReadFile(Kit("skills/report-writer/SKILL.md")), "native");
    // The unnamed skill loses the "zv-" of its folder: skills/zv-report-writer/ becomes
    // skills/report-writer/, and kit.yaml follows.
    EXPECT_FALSE(PathExists(Kit("skills/zv-report-writer")));
    EXPECT_FALSE(PathExists(Kit("skills/stray.txt")));
    EXPECT_FALSE(PathExists(Kit(".zolvane/adapters/" + runtime)));
    EXPECT_TRUE(PathExists(Kit(".zolvane/adapters/other/keep.json")));
    EXPECT_NE(ReadFile(Kit("kit.yaml")).find("path: \"skills/report-writer/\""), std::string::npos);
    std::string hooks = ReadFile(Kit(".grok/hooks/kit.json"));
    // For the folder's own runtime the package root is cut from the path, leaving
    // "kit/hooks/a.sh". The rest of the text, with its escaped backslashes, must stay as it was.
    // Other runtimes leave the file untouched.
    if (runtime == "grok")
      EXPECT_EQ(hooks, "{\"command\": \"kit/hooks/a.sh\", \"w\": \"C:\\\\x\\\\y\"}");
    else
      EXPECT_NE(hooks.find(Root()), std::string::npos);
  }
}

TEST_F(PackageFamilyTest, EmptyAdaptersFolderGoesTheKitRecordsFolderStays) {
  Stage("");
  svc_.emitters["cursor"] = [&](const PackageEmitRequest& req) {
    WriteFile(req.OutDir + "/.zolvane/adapters/cursor/records.json", "{}");
    return Error();
  };
  ASSERT_FALSE(Project("cursor"));
  EXPECT_FALSE(PathExists(Kit(".zolvane/adapters")));
  EXPECT_TRUE(PathExists(Kit(".zolvane")));
  EXPECT_EQ(ReadFile(Kit("kit.yaml")),
            "name: \"kit\"\nversion: \"1.0.0\"\ndescription: \"d\"\nexports:\n");
}

// Here the emitter gets the package root and creates zv-kit beside kit. The projection has to
// bring that folder's content into kit and leave no zv-kit behind.
TEST_F(PackageFamilyTest, ClaudeCodePluginFolderBecomesTheKitFolder) {
  Stage("  skills:\n    - name: \"\"\n      path: \"skills/zv-review/\"\n");
  WriteFile(Kit("skills/zv-review/SKILL.md"), "neutral");
  svc_.emitters["claude-code"] = [&](const PackageEmitRequest& req) {
    EXPECT_EQ(req.OutDir, Root());
    WriteFile(req.OutDir + "/zv-kit/.claude-plugin/plugin.json", "{\"name\": \"zv-kit\"}");
    WriteFile(req.OutDir + "/zv-kit/skills/review/SKILL.md", "plugin form");
    return Error();
  };
  ASSERT_FALSE(Project("claude-code"));
  EXPECT_EQ(ReadFile(Kit(".claude-plugin/plugin.json")), "{\"name\": \"zv-kit\"}");
  EXPECT_EQ(ReadFile(Kit("skills/review/SKILL.md")), "plugin form");
  EXPECT_FALSE(PathExists(Root() + "/zv-kit"));
  // The plugin's skills/review takes over from the neutral skills/zv-review, so a skill is not
  // shipped twice.
  EXPECT_FALSE(PathExists(Kit("skills/zv-review")));
}

TEST_F(PackageFamilyTest, CodexRecordsGoAndHookPathsBecomeKitRelative) {
  Stage("");
  svc_.emitters["codex"] = [&](const PackageEmitRequest& req) {
    EXPECT_EQ(req.OutDir, Root());
    // Written beside the kit folder, not in it, so this tree has to be removed from the package
    // root.
    WriteFile(Root() + "/.agents/skills/x/SKILL.md", "x");
    WriteFile(Kit(".zolvane/native-skill-paths.json"), "{}");
    WriteFile(Kit(".zolvane/line-ending-hashes.json"), "{}");
    WriteFile(Kit("codex-ownership.json"), "{}");
    WriteFile(Kit(".codex/config.toml"), "x = 1\n");
    // Keys are out of order and the text is on one line on purpose. The expected file is sorted,
    // indented and has < and > escaped, so the JSON is parsed and written anew. A value that is
    // exactly the kit folder becomes "kit", one with a tail becomes "kit/hooks/a.sh <in>", and the
    // number passes through.
    WriteFile(Kit(".codex/hooks.json"), R"({"z": [{"command": ")" + Kit() +
                                            R"(/hooks/a.sh <in>", "n": 3}], "a": ")" + Kit() +
                                            R"("})");
    return Error();
  };
  ASSERT_FALSE(Project("codex"));
  EXPECT_FALSE(PathExists(Root() + "/.agents"));
  EXPECT_FALSE(PathExists(Kit(".zolvane/native-skill-paths.json")));
  EXPECT_FALSE(PathExists(Kit("codex-ownership.json")));
  EXPECT_TRUE(PathExists(Kit(".zolvane")));
  EXPECT_TRUE(PathExists(Kit(".codex/config.toml")));
  EXPECT_EQ(ReadFile(Kit(".codex/hooks.json")),
            "{\n  \"a\": \"kit\",\n  \"z\": [\n    {\n      \"command\": \"kit/hooks/a.sh "
            "\\u003cin\\u003e\",\n      \"n\": 3\n    }\n  ]\n}\n");
}

// The native folder is looked up by the skill's name, or by its folder when it has none. The
// destination differs: the unnamed zv-tools ends in skills/tools, but the explicit name zv-extra
// keeps its prefix and ends in skills/zv-extra.
TEST_F(PackageFamilyTest, PiCopiesEachSkillFromItsNativeFolder) {
  Stage(
      "  skills:\n    - name: \"\"\n      path: \"skills/zv-tools/\"\n"
      "    - name: \"zv-extra\"\n      path: \"skills/extra/\"\n");
  WriteFile(Kit("skills/zv-tools/SKILL.md"), "neutral");
  WriteFile(Kit("skills/extra/SKILL.md"), "neutral");
  // Captured by reference, so the second half can make the same emitter leave out one skill.
  bool writeExtra = true;
  svc_.emitters["pi"] = [&](const PackageEmitRequest& req) {
    EXPECT_EQ(req.OutDir, Kit());
    WriteFile(Kit(".pi/skills/zv-tools/SKILL.md"), "pi tools");
    if (writeExtra) WriteFile(Kit(".pi/skills/zv-extra/SKILL.md"), "pi extra");
    WriteFile(Kit(".pi/extensions/zolvane-hooks-kit/index.ts"), "ext");
    WriteFile(Kit(".pi/extensions/zolvane-hooks-kit/.zolvane/records.json"), "{}");
    return Error();
  };
  ASSERT_FALSE(Project("pi"));
  EXPECT_EQ(ReadFile(Kit("skills/tools/SKILL.md")), "pi tools");
  EXPECT_EQ(ReadFile(Kit("skills/zv-extra/SKILL.md")), "pi extra");
  EXPECT_FALSE(PathExists(Kit("skills/zv-tools")));
  EXPECT_FALSE(PathExists(Kit("skills/extra")));
  EXPECT_TRUE(PathExists(Kit(".pi/extensions/zolvane-hooks-kit/index.ts")));
  // Records inside the extension folder go, while the extension's own index.ts stays.
  EXPECT_FALSE(PathExists(Kit(".pi/extensions/zolvane-hooks-kit/.zolvane")));

  // A declared skill without native output is an error that names the skill; the neutral text is
  // not used in its place.
  Fresh();
  Stage("  skills:\n    - name: \"zv-extra\"\n      path: \"skills/extra/\"\n");
  writeExtra = false;
  Error e = Project("pi");
  EXPECT_EQ(e.Message().rfind("materialize pi skill \"zv-extra\": ", 0), 0u) << e.Message();
}

// The link points to an existing regular file, so a check that followed links would accept it and
// copy content from outside the package. The error names the link itself.
TEST_F(PackageFamilyTest, EmittedLinkIsRefused) {
  Stage("");
  WriteFile(dir_->Join("outside.txt"), "x");
  svc_.emitters["grok"] = [&](const PackageEmitRequest& req) {
    WriteFile(req.OutDir + "/.grok/skills/s/SKILL.md", "s");
    EXPECT_EQ(
        ::symlink(dir_->Join("outside.txt").c_str(), (req.OutDir + "/.grok/skills/s/l").c_str()),
        0);
    return Error();
  };
  EXPECT_EQ(Project("grok").Message(), "materialize grok skill \"s\": emitted package file " +
                                           Kit(".grok/skills/s/l") + " is not regular");
}

// An unknown runtime fails before the services are called and before the kit is loaded, as no kit
// has been staged yet. The later cases then add one thing at a time.
TEST_F(PackageFamilyTest, FailuresBeforeAndFromTheEmitter) {
  EXPECT_EQ(Project("portable").Message(), "unsupported runtime \"portable\"");
  EXPECT_TRUE(svc_.emitted.empty());
  // Creates the package root but no kit.yaml, so the next failure comes from loading the kit.
  WriteFile(Root() + "/.keep", "");
  Error missing = Project("kestrune");
  EXPECT_EQ(missing.Message().rfind("load staged package kit kit: ", 0), 0u) << missing.Message();
  Stage("");
  EXPECT_EQ(Project("opencode").Message(), "no emitter for opencode");
  // The unnamed zv-a leads to the folder a, and the name "A" to the folder A. They differ only in
  // case and are refused, since on a file system that ignores case they would be one folder.
  Stage(
      "  skills:\n    - name: \"\"\n      path: \"skills/zv-a/\"\n"
      "    - name: \"A\"\n      path: \"skills/other/\"\n");
  Error collide = Project("kestrune");
  EXPECT_NE(collide.Message().find("both project to runtime path"), std::string::npos)
      << collide.Message();
}

TEST(RuntimePackageExportsTest, OnlyFolderSkillsMove) {
  kitloader::ExportMap ex;
  auto entry = [](std::string n, std::string p) {
    return kitloader::Value::MakeMap(
        {{"name", kitloader::Value::String(n)}, {"path", kitloader::Value::String(p)}});
  };
  // Only the entry with a folder path changes: "skills/zv-a/" becomes "skills/a/" and "b.md"
  // stays.
  ex["skills"] = kitloader::Value::MakeList({entry("", "skills/zv-a/"), entry("b", "b.md")});
  // The same path under another kind must stay as it is: the kind decides, not the path.
  ex["agents"] = kitloader::Value::MakeList({entry("", "skills/zv-a/")});
  // A kind with an empty list is dropped, which is why two kinds are left out of three.
  ex["rules"] = kitloader::Value::MakeList({});
  kitloader::ExportMap got = RuntimePackageExports(ex);
  ASSERT_EQ(got.size(), 2u);
  auto skills = EntryList(got.at("skills"));
  EXPECT_EQ(skills[0].Path, "skills/a/");
  EXPECT_EQ(skills[1].Path, "b.md");
  EXPECT_EQ(EntryList(got.at("agents"))[0].Path, "skills/zv-a/");
  // The rewritten entry keeps both of its keys, the empty name included.
  EXPECT_EQ(got.at("skills").as_list()[0].as_map().size(), 2u);
}

TEST(BundleStageSpecTest, VersionDescriptionAndMergedExports) {
  FakeServices svc;
  kitloader::Kit torvik, velcana;
  torvik.Version = "1.4.0";
  auto entry = [](std::string n, std::string p) {
    return kitloader::Value::MakeMap(
        {{"name", kitloader::Value::String(n)}, {"path", kitloader::Value::String(p)}});
  };
  torvik.Exports["agents"] = kitloader::Value::MakeList({entry("a", "agents/a.md")});
  // Both kits export an agent named "a"; the kit later in the list wins, so agents/v.md is
  // expected.
  velcana.Exports["agents"] = kitloader::Value::MakeList({entry("a", "agents/v.md")});
  // The kits are passed by address and have to outlive the call.
  ResolvedSourceKit spec = BundleStageSpec({&torvik, &velcana}, {{"torvik", "1.4.0", ""}},
                                           {{"torvik"}, {"velcana"}}, svc);
  EXPECT_EQ(spec.KitID.str(), "bundle");
  EXPECT_EQ(spec.Kit->Name, "bundle");
  EXPECT_EQ(spec.Kit->Version, "1.4.0");
  EXPECT_EQ(spec.Kit->Description, "Zolvane torvik and velcana bundle");
  EXPECT_EQ(spec.Kit->Extends, "");
  EXPECT_EQ(EntryList(spec.Kit->Exports.at("agents"))[0].Path, "agents/v.md");
  EXPECT_EQ(spec.Chains.size(), 2u);
  // A version of only spaces counts as none, and so does an empty list of kits; both give "0.0.0".
  torvik.Version = "  ";
  EXPECT_EQ(BundleStageSpec({&torvik, &velcana}, {}, {}, svc).Kit->Version, "0.0.0");
  EXPECT_EQ(BundleStageSpec({}, {}, {}, svc).Kit->Version, "0.0.0");
}

}  // namespace
}  // namespace zv::kitpackage
