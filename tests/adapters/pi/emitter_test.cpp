/*
 * Emits a small demo kit into a project folder and checks the resulting files, modes, report and
 * refusals. The tests lay changed files over the kit, alter the request or edit what was
 * installed, then emit again. Each call of the helper uses a new Emitter, so what the kit owns is
 * carried from one emission to the next by the path and hash files under the extension's .zolvane
 * folder, and the tests on edited files turn on those records. Refusal tests compare the message
 * and check that nothing was written or overwritten. The status line and sentinel tests skip
 * themselves when Node cannot be found.
 */
#include "adapters/pi/emitter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/framework/sha.h"
#include "adapters/pi/hookpolicy.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "pi_fixture.h"
#include "platform/noderunner/resolve.h"
#include "platform/procx/procx.h"
#include "support/nothreads.h"

namespace zv::pi {
namespace {

using testing::Bg;
using testing::Exists;
using testing::ModeOf;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Ends inside the exports block, so the status line test can append another export to it.
const char* kKitYAML =
    "name: demo\nversion: \"1.0.0\"\ndescription: demo\nexports:\n"
    "  skills:\n    - {name: foo, path: skills/foo/}\n"
    "  hooks:\n    - {name: gate, path: hooks/sensitive-file-gate.cjs}\n";

// A closed gate on two of its four tools (so the bridge stays inactive), and
// a handler outside the reviewed allowlist.
const char* kManifest = R"({"hooks": {
  "PreToolUse": [{"matcher": "Read|Write", "hooks": [
    {"type": "command", "command": "node",
     "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/sensitive-file-gate.cjs"]}]}],
  "PostToolUse": [{"matcher": "Bash", "hooks": [
    {"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/other.sh"}]}]}})";

// The name in the front matter is the kit's own; the installed copy must say zv-foo, in line with
// its folder.
const char* kSkill = "---\nname: foo\ndescription: Does foo\n---\nDo foo.\n";

class PiEmitterTest : public testing::PiFixture {
 protected:
  // Writes the full demo kit; a later WriteKit call replaces just the files it names. The kit also
  // holds things that must not be installed: other.sh, whose handler is dropped,
  // bulk-dir-gate.cjs, which the manifest does not mention, and a __pycache__ folder.
  void WriteDemo() {
    WriteKit("demo", {{"kit.yaml", kKitYAML},
                      {"hooks/hooks.json", kManifest},
                      {"hooks/sensitive-file-gate.cjs", "module.exports = 1;\n"},
                      {"hooks/other.sh", "#!/bin/sh\n"},
                      {"hooks/bulk-dir-gate.cjs", "module.exports = 2;\n"},
                      {"skills/foo/SKILL.md", kSkill},
                      {"skills/foo/refs/a.md", "- a\n"},
                      {"skills/foo/__pycache__/x.pyc", "junk"}});
  }

  Result<framework::EmitReport> Emit(const framework::EmitRequest& req) {
    Emitter e;
    return e.Emit(Bg(), req);
  }

  static bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

TEST_F(PiEmitterTest, ProjectsSkillsAndTheHookExtensionIntoTheProject) {
  WriteDemo();
  auto rep = Emit(Request("demo"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();

  const std::string skills = project() + "/.pi/skills/zv-foo/";
  // Only the name line is rewritten; the description and the body come through byte for byte.
  EXPECT_EQ(ReadFile(skills + "SKILL.md"), "---\nname: zv-foo\ndescription: Does foo\n---\nDo foo.\n");
  EXPECT_EQ(ReadFile(skills + "refs/a.md"), "- a\n");
  EXPECT_FALSE(Exists(skills + "__pycache__"));
  // Mode 0600 means that the owner alone can read and write the installed file.
  EXPECT_EQ(ModeOf(skills + "SKILL.md"), 0600u);

  const std::string e = ext("demo") + "/";
  // The manifest is translated, not copied. The matcher Read|Write becomes the list read, write;
  // the handler takes its id from the script's file name and gains its failureMode. PostToolUse is
  // missing altogether, since its one handler was dropped.
  EXPECT_EQ(ReadFile(e + "hooks.json"),
            "{\n  \"version\": 1,\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n"
            "        \"matcher\": [\n          \"read\",\n          \"write\"\n        ],\n"
            "        \"handlers\": [\n          {\n            \"id\": \"sensitive-file-gate.cjs\",\n"
            "            \"command\": \"node\",\n            \"args\": [\n"
            "              \"${CLAUDE_PLUGIN_ROOT}/hooks/sensitive-file-gate.cjs\"\n            ],\n"
            "            \"failureMode\": \"closed\"\n          }\n        ]\n      }\n    ]\n  }\n}\n");
  EXPECT_EQ(ReadFile(e + "hooks/.zolvane-runtime.json"), "{\"schemaVersion\":1,\"runtime\":\"pi\"}\n");
  EXPECT_EQ(ReadFile(e + "security-sentinel.cjs"), std::string(SecuritySentinelModule()));
  EXPECT_EQ(ReadFile(e + "hooks/sensitive-file-gate.cjs"), "module.exports = 1;\n");
  // Only the scripts of handlers Pi keeps travel; the bridge module needs
  // full security coverage.
  EXPECT_FALSE(Exists(e + "hooks/other.sh"));
  EXPECT_FALSE(Exists(e + "index.ts"));
  EXPECT_EQ(ModeOf(e + "hooks.json"), 0600u);

  // Lists absolute paths of files outside this extension folder. The extension's own files are
  // tracked separately in extension-hashes.json.
  auto paths = json::Decode(ReadFile(e + ".zolvane/native-skill-paths.json"));
  ASSERT_TRUE(paths.ok());
  // The skill's files, and the agent runner every emission writes.
  ASSERT_EQ(paths->as_array().size(), 3u);
  // The indexed checks pin the order of the list too: the path under extensions comes before those
  // under skills.
  EXPECT_EQ(paths->as_array()[0].as_string(),
            project() + "/.pi/extensions/zolvane-agent/index.ts");
  EXPECT_EQ(paths->as_array()[1].as_string(), skills + "SKILL.md");
  EXPECT_EQ(paths->as_array()[2].as_string(), skills + "refs/a.md");
  auto hashes = json::Decode(ReadFile(e + ".zolvane/native-skill-hashes.json"));
  ASSERT_TRUE(hashes.ok());
  EXPECT_EQ(hashes->GetString(skills + "SKILL.md"),
            framework::SHA256Hex(ReadFile(skills + "SKILL.md")));
  // Keys here are relative to the extension folder, unlike the absolute paths in
  // native-skill-hashes.json.
  auto leaves = json::Decode(ReadFile(e + ".zolvane/extension-hashes.json"));
  ASSERT_TRUE(leaves.ok());
  EXPECT_EQ(leaves->GetString("hooks.json"), framework::SHA256Hex(ReadFile(e + "hooks.json")));
  // The four are hooks.json, security-sentinel.cjs, hooks/sensitive-file-gate.cjs and
  // hooks/.zolvane-runtime.json. The hash file does not list itself.
  EXPECT_EQ(leaves->as_object().size(), 4u);

  EXPECT_TRUE(Has(rep->Warnings,
                  "pi emitter: dropped 1 hook handler(s) outside the reviewed allowlist"));
  // The missing pairs follow from the manifest. The file gate covers read and write but must also
  // cover bash and edit; the bulk gate is not wired at all, so both of its tools, bash and read,
  // are named.
  EXPECT_TRUE(Has(rep->Warnings,
                  "pi emitter: hook bridge not activated - the kit lacks Zolvane's failure-closed "
                  "security coverage (missing bulk-dir-gate.cjs on bash, bulk-dir-gate.cjs on "
                  "read, sensitive-file-gate.cjs on bash, sensitive-file-gate.cjs on edit), so Pi "
                  "does not load this kit's hooks, rules, output styles, statusline, or ask_user "
                  "tool"));
  EXPECT_EQ(rep->HookGroupsDropped, 1);
  EXPECT_EQ(rep->DroppedHookSummaries,
            std::vector<std::string>{
                "PostToolUse: 1 handler(s) dropped; not in the reviewed allowlist - other.sh"});
  // Four leaves, their hashes, two skill files, the agent runner and the
  // two index files.
  EXPECT_EQ(rep->FilesWritten, 10);
  EXPECT_TRUE(Has(rep->NativePaths, skills + "SKILL.md"));
  EXPECT_TRUE(Has(rep->WrittenPaths, e + ".zolvane/extension-hashes.json"));
  EXPECT_TRUE(rep->PreservedPaths.empty());
}

// With no thread to be had, the skill files' hashes are worked out as each
// is claimed: every written file is recorded with the hash of its bytes.
using PiEmitterDeathTest = PiEmitterTest;
TEST_F(PiEmitterDeathTest, NoThreadToBeHadStillRecordsEveryHash) {
  // In this style the child process starts the test binary again and runs this test from its
  // beginning, so it sets up a kit of its own, and the ban on new threads stays confined to the
  // child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteDemo();
  const std::string skills = project() + "/.pi/skills/zv-foo/";
  const std::string index = ext("demo") + "/.zolvane/native-skill-hashes.json";
  // Each exit code from 2 to 5 names the step that failed, because gtest failures inside the child
  // would not reach the parent. _Exit ends the child at once, without destructors or exit
  // handlers.
  EXPECT_EXIT(
      {
        if (!zv::testing::RefuseNewThreads()) std::_Exit(2);
        if (!Emit(Request("demo")).ok()) std::_Exit(3);
        auto hashes = json::Decode(ReadFile(index));
        // The skill's two files and the agent runner.
        if (!hashes.ok() || hashes->as_object().size() != 3) std::_Exit(4);
        for (const char* rel : {"SKILL.md", "refs/a.md"}) {
          const std::string path = skills + rel;
          if (hashes->GetString(path) != framework::SHA256Hex(ReadFile(path))) std::_Exit(5);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PiEmitterTest, ASecondEmissionWritesNothingButTheIndexAndListsEveryFile) {
  WriteDemo();
  ASSERT_TRUE(Emit(Request("demo")).ok());
  auto rep = Emit(Request("demo"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(rep->FilesWritten, 2);  // the native index is always rewritten
  // WrittenPaths keeps listing files whose bytes did not change, so its length is not the number
  // of writes; that is what FilesWritten counts.
  EXPECT_TRUE(Has(rep->WrittenPaths, ext("demo") + "/hooks.json"));
  EXPECT_TRUE(Has(rep->WrittenPaths, ext("demo") + "/.zolvane/extension-hashes.json"));
  EXPECT_TRUE(Has(rep->NativePaths, project() + "/.pi/skills/zv-foo/refs/a.md"));
}

// Prepare is where the plan can be inspected: the roots and the skills are both available while
// the project folder does not yet exist.
TEST_F(PiEmitterTest, PrepareWritesNothingAndNamesItsSkills) {
  WriteDemo();
  Emitter e;
  auto prepared = e.Prepare(Bg(), Request("demo"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  EXPECT_FALSE(Exists(project()));
  // The prepared emission offers these views as separate interfaces, so each is reached by a cast
  // that gives null when it is not implemented.
  auto* roots = dynamic_cast<framework::PreparedOutputRoots*>(prepared->get());
  ASSERT_NE(roots, nullptr);
  auto r = roots->OutputRoots();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{project() + "/.pi/extensions/zolvane-agent",
                                          project() + "/.pi/extensions/zolvane-hooks-demo",
                                          project() + "/.pi/skills"}));
  auto* skills = dynamic_cast<framework::PreparedSkillProjections*>(prepared->get());
  ASSERT_NE(skills, nullptr);
  auto got = skills->SkillProjections(Bg());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Alias, "zv-foo");
  EXPECT_EQ((*got)[0].Root, project() + "/.pi/skills");
  // The skill's files live under .pi/skills, but their ownership records are kept in the kit's
  // extension folder.
  EXPECT_EQ((*got)[0].LifecycleDir, ext("demo"));
  // The __pycache__ file is already left out at this stage, not just when the files are written.
  ASSERT_EQ((*got)[0].Files.size(), 2u);
  EXPECT_EQ((*got)[0].Files[0].Path, "SKILL.md");
  EXPECT_EQ((*got)[0].Files[1].Path, "refs/a.md");
  // Checked again because working out the projections comes after the first check and must not
  // write either.
  EXPECT_FALSE(Exists(project()));
}

// Every refusal of Prepare, and none of them writes anything.
TEST_F(PiEmitterTest, RefusesWhatItCannotInstallBeforeWriting) {
  // An empty yaml or manifest and a null change each mean that this part of the demo stays as it
  // is, so a case states just what it breaks.
  struct Case {
    const char* label;
    std::string yaml;      // kit.yaml ("" keeps the demo kit's)
    std::string manifest;  // hooks/hooks.json ("" keeps the demo kit's)
    std::function<void(framework::EmitRequest&)> change;
    std::string want;
  };
  const std::string head = "name: demo\nversion: \"1.0.0\"\ndescription: demo\nexports:\n";
  // The folder cases differ in which rule they break. The first lifecycle folder has the wrong
  // last name; the next has the right name but sits below sub/ instead of in the project's own
  // extension folder; the global one would do for a project install, but a global install accepts
  // the Pi profile's folder instead.
  const std::vector<Case> cases = {
      {"no output folder", "", "", [](framework::EmitRequest& r) { r.OutDir = ""; },
       "pi emitter: project output directory is required"},
      {"lifecycle folder of another name", "", "",
       [this](framework::EmitRequest& r) { r.LifecycleDir = project() + "/.pi/extensions/other"; },
       "pi emitter: extension root must end in \"zolvane-hooks-demo\""},
      {"lifecycle folder outside the project", "", "",
       [this](framework::EmitRequest& r) {
         // The project is named explicitly, so the root is judged against it and not against a
         // folder derived from the lifecycle path.
         r.ProjectDir = project();
         r.LifecycleDir = project() + "/sub/.pi/extensions/zolvane-hooks-demo";
       },
       "pi emitter: extension root \"" + project() +
           "/sub/.pi/extensions/zolvane-hooks-demo\" is outside the project-local Pi extension "
           "directory"},
      {"global install into a project's extension folder", "", "",
       [this](framework::EmitRequest& r) {
         r.Global = true;
         r.LifecycleDir = ext("demo");
       },
       "pi emitter: extension root \"" + project() +
           "/.pi/extensions/zolvane-hooks-demo\" is outside the active Pi profile extension "
           "directory"},
      {"another runtime's destination", "", "",
       [](framework::EmitRequest& r) { r.Destination = runtimeinfo::Destination::kNativeProject; },
       "pi emitter: destination \"claude-native-project\" is not supported by this build"},
      {"no kit", "", "", [](framework::EmitRequest& r) { r.Kit.reset(); },
       "pi emitter: kit is required"},
      {"no source", "", "", [](framework::EmitRequest& r) { r.Source.reset(); },
       "pi emitter: source is required"},
      {"two names for one folder",
       head + "  skills:\n    - {name: foo, path: skills/foo/}\n    - {name: zv-foo, path: "
              "skills/foo/}\n",
       "", nullptr, "pi emitter: skill names \"foo\" and \"zv-foo\" both resolve to \"zv-foo\""},
      {"unportable skill name", head + "  skills:\n    - {name: Foo, path: skills/foo/}\n", "",
       nullptr, "pi emitter: skill name \"Foo\" is not portable"},
      {"two status lines",
       head + "  statusline:\n    - {name: a, path: a.cjs}\n    - {name: b, path: b.cjs}\n", "",
       nullptr, "pi emitter: statusline export must contain exactly one file"},
      {"widened closed gate", "",
       R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [{"type": "command", "command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/bulk-dir-gate.cjs"]}]}]}})",
       nullptr,
       "pi hook bridge: handler \"bulk-dir-gate.cjs\" on PreToolUse is reviewed for matcher "
       "bash|read, not *; widening a failure-closed security gate needs review"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteDemo();
    if (!c.yaml.empty()) WriteKit("demo", {{"kit.yaml", c.yaml}});
    if (!c.manifest.empty()) WriteKit("demo", {{"hooks/hooks.json", c.manifest}});
    framework::EmitRequest req = Request("demo");
    // Calling an empty std::function throws, so the cases without a change have to be skipped
    // here.
    if (c.change) c.change(req);
    auto rep = Emit(req);
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().Message(), c.want);
    // Neither the project nor the Pi profile in the home folder may exist after a refusal,
    // whichever of the two the request aimed at.
    EXPECT_FALSE(Exists(project()));
    EXPECT_FALSE(Exists(home_.home() + "/.pi"));
    // Removes the overlaid kit, so that no file from this case can influence the next.
    std::filesystem::remove_all(kits());
  }
}

// The output folder sits below the profile's agent folder. It does not exist yet, so the refusal
// rests on the path alone.
TEST_F(PiEmitterTest, RefusesAProjectInsideThePiProfile) {
  WriteDemo();
  framework::EmitRequest req = Request("demo");
  req.OutDir = home_.home() + "/.pi/agent/work";
  auto rep = Emit(req);
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message(), "pi emitter: refusing to mutate global Pi profile path \"" +
                                       home_.home() + "/.pi/agent/work\"");
  EXPECT_FALSE(Exists(home_.home() + "/.pi"));
}

// A link planted on the way into the project's Pi folder never redirects a
// write, even one pointing back inside the project.
TEST_F(PiEmitterTest, LinkedFoldersOnTheWayAreRefused) {
  struct Case {
    const char* link;  // below project()
    const char* want;  // start of the refusal
  };
  // With .pi itself linked, the skills path and the runner path are both unsafe. The message names
  // the skills path, which shows that it is checked first.
  const std::vector<Case> cases = {
      {".pi/skills", "pi emitter: unsafe skills path"},
      {".pi/extensions", "pi emitter: unsafe agent runner path"},
      {".pi", "pi emitter: unsafe skills path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    WriteDemo();
    const std::string target = dir_.Join("elsewhere");
    std::filesystem::create_directories(target);
    // The link needs an existing parent folder: project/.pi for the first two cases, and the
    // project itself for the last.
    std::filesystem::create_directories(std::filesystem::path(project() + "/" + c.link).parent_path());
    std::filesystem::create_directory_symlink(target, project() + "/" + c.link);
    auto rep = Emit(Request("demo"));
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().Message().rfind(c.want, 0), 0u) << rep.error().Message();
    // An empty target proves that nothing was written through the link before the refusal.
    EXPECT_TRUE(std::filesystem::is_empty(target));
    // remove_all deletes a link without following it, so the target folder has to be removed
    // separately.
    std::filesystem::remove_all(project());
    std::filesystem::remove_all(target);
  }
}

// Goes through the three levels for one edited hooks.json: without force the whole emission is
// refused, with Force alone the hook files are held back while the rest goes out, and with
// DestructiveForceAuthorized as well the edit is overwritten.
TEST_F(PiEmitterTest, AnEditedExtensionFileNeedsForceAndAuthorization) {
  WriteDemo();
  ASSERT_TRUE(Emit(Request("demo")).ok());
  const std::string hooks = ext("demo") + "/hooks.json";
  const std::string skill = project() + "/.pi/skills/zv-foo/SKILL.md";
  WriteFile(hooks, "{\"mine\": true}\n");
  // Changes the skill along with the edit, so that its text shows in each step whether the other
  // categories were written.
  WriteKit("demo", {{"skills/foo/SKILL.md", "---\nname: foo\n---\nNew text.\n"}});

  auto refused = Emit(Request("demo"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "pi emitter: preserve modified extension file \"" + hooks +
                                           "\"; use --force after preview and backup");
  // The old skill text proves that the refusal comes before any part is written, not halfway
  // through.
  EXPECT_EQ(ReadFile(skill), "---\nname: zv-foo\ndescription: Does foo\n---\nDo foo.\n");

  framework::EmitRequest forced = Request("demo");
  forced.Force = true;
  auto held = Emit(forced);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  EXPECT_EQ(ReadFile(hooks), "{\"mine\": true}\n");
  EXPECT_TRUE(Has(held->PreservedPaths, hooks));
  // The sentinel was not edited, yet it is held back too: the files of the bridge are updated
  // together or not at all, so that versions do not mix.
  EXPECT_TRUE(Has(held->PreservedPaths, ext("demo") + "/security-sentinel.cjs"));
  EXPECT_TRUE(Has(held->Warnings, "pi: hook bridge in \"" + ext("demo") +
                                      "\" left at its previous version because a file in it is "
                                      "modified; snapshot-authorized --force is required to "
                                      "update it"));
  EXPECT_TRUE(Has(held->Warnings, "pi: preserving modified file \"" + hooks +
                                      "\"; snapshot-authorized --force is required"));
  // The other categories still go out: the skill was the kit's own output.
  EXPECT_EQ(ReadFile(skill), "---\nname: zv-foo\n---\nNew text.\n");

  // Force is still set from the step before; this flag is the additional permission to overwrite
  // the user's bytes.
  forced.DestructiveForceAuthorized = true;
  auto over = Emit(forced);
  ASSERT_TRUE(over.ok()) << over.error().Message();
  EXPECT_NE(ReadFile(hooks).find("sensitive-file-gate.cjs"), std::string::npos);
  // With the edit overwritten nothing is held back any more, so the kit again owns the whole set.
  EXPECT_TRUE(over->PreservedPaths.empty());
}

TEST_F(PiEmitterTest, AnEditedSkillFileIsRefusedOrPreservedWithItsOwnedHash) {
  WriteDemo();
  ASSERT_TRUE(Emit(Request("demo")).ok());
  const std::string skill = project() + "/.pi/skills/zv-foo/SKILL.md";
  // Taken before the edit, while the file still holds the kit's bytes; the last check of this test
  // depends on that.
  const std::string ownedHash = framework::SHA256Hex(ReadFile(skill));
  WriteFile(skill, "my own notes\n");

  auto refused = Emit(Request("demo"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "pi emitter: preserve modified file \"" + skill +
                                           "\"; use --force after preview and backup");

  framework::EmitRequest forced = Request("demo");
  forced.Force = true;
  auto kept = Emit(forced);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(ReadFile(skill), "my own notes\n");
  EXPECT_TRUE(Has(kept->PreservedPaths, skill));
  EXPECT_TRUE(Has(kept->Warnings, "pi: preserving modified file \"" + skill +
                                      "\"; snapshot-authorized --force is required"));
  auto hashes = json::Decode(ReadFile(ext("demo") + "/.zolvane/native-skill-hashes.json"));
  ASSERT_TRUE(hashes.ok());
  // The record keeps the hash of what the kit wrote, not of the user's text. If it took over the
  // new hash, the next emission would see the edited file as unmodified and could overwrite it.
  EXPECT_EQ(hashes->GetString(skill), ownedHash);
}

// Ownership comes from the kit's records and not from the content. The file was there before the
// first emission, so it is preserved although its bytes are exactly what would be written, and it
// is not claimed in NativePaths. Without this rule a later emission could change or delete a file
// the user made.
TEST_F(PiEmitterTest, IdenticalBytesNoKitRecordedStayTheUsers) {
  WriteDemo();
  const std::string skill = project() + "/.pi/skills/zv-foo/SKILL.md";
  WriteFile(skill, "---\nname: zv-foo\ndescription: Does foo\n---\nDo foo.\n");
  auto rep = Emit(Request("demo"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_TRUE(Has(rep->PreservedPaths, skill));
  EXPECT_FALSE(Has(rep->NativePaths, skill));
}

TEST_F(PiEmitterTest, AnMCPExportBecomesTheInactiveSidecar) {
  WriteDemo();
  framework::EmitRequest req = Request("demo");
  // The request's kit is replaced by an altered copy, which puts the export straight into the
  // loaded kit without going through kit.yaml.
  auto kit = std::make_shared<kitloader::Kit>(*req.Kit);
  kit->Exports["mcp"] = kitloader::Value::MakeMap(
      {{"servers", kitloader::Value::MakeMap({{"x", kitloader::Value::String("y")}})}});
  req.Kit = kit;
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string mcp = project() + "/.pi/mcp.json";
  // The value under mcp is written as it stands, with servers at the top level and no mcp key
  // around it.
  EXPECT_EQ(ReadFile(mcp), "{\n  \"servers\": {\n    \"x\": \"y\"\n  }\n}\n");
  EXPECT_TRUE(Has(rep->NativePaths, mcp));
  EXPECT_TRUE(Has(rep->Notices,
                  "pi emitter: MCP export preserved as inactive sidecar; Pi settings remain "
                  "user-owned and unchanged"));
  // Counted as an exclusion although the file is written, because Pi's settings are not changed to
  // use it.
  EXPECT_EQ(rep->CapabilityExclusions, 1);
}

TEST_F(PiEmitterTest, AStatusLineGoesIntoTheExtensionAndIsSyntaxChecked) {
  // The syntax check runs node --check, so without Node there is nothing to test here.
  if (!noderunner::Resolve().ok()) GTEST_SKIP() << "no Node.js to check the script with";
  WriteDemo();
  WriteKit("demo", {{"kit.yaml", std::string(kKitYAML) +
                                     "  statusline:\n    - {name: bar, path: statusline/bar.cjs}\n"},
                    {"statusline/bar.cjs", "console.log('ok');\n"}});
  auto rep = Emit(Request("demo"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // The installed name is built from the kit's name, so neither the export name bar nor the file
  // name bar.cjs appears in it.
  EXPECT_EQ(ReadFile(ext("demo") + "/zv-demo-statusline.cjs"), "console.log('ok');\n");

  // The stray semicolon makes this a syntax error, which is found without running the script.
  WriteKit("demo", {{"statusline/bar.cjs", "console.log(;\n"}});
  auto bad = Emit(Request("demo"));
  ASSERT_FALSE(bad.ok());
  // Only the start is compared, since what follows is Node's own output and differs between its
  // versions.
  EXPECT_EQ(bad.error().Message().rfind(
                "pi emitter: invalid statusline source \"statusline/bar.cjs\": node --check: ", 0),
            0u)
      << bad.error().Message();
}

// The sentinel turns a clean exit after a recorded crash into exit code 70.
TEST_F(PiEmitterTest, TheSentinelFailsAGateClosedAfterARecordedCrash) {
  auto node = noderunner::Resolve();
  if (!node.ok()) GTEST_SKIP() << "no Node.js to run the sentinel with";
  const std::string d = dir_.Join("gate");
  WriteFile(d + "/security-sentinel.cjs", std::string(SecuritySentinelModule()));
  // The recorder does nothing itself, so the sentinel has to notice the call to recordCrash and
  // cannot rely on a trace left by it.
  WriteFile(d + "/crash-recorder.cjs", "exports.recordCrash = () => {};\n");
  struct Case {
    const char* script;
    int want;
  };
  // The first two cases end cleanly after a recorded crash, once by process.exit(0) and once by
  // reaching the end of the script, and both must give 70. Loading the recorder without calling it
  // changes nothing, and a gate that already fails with 2 keeps its own code.
  const std::vector<Case> cases = {
      {"require('./crash-recorder.cjs').recordCrash(); process.exit(0);", 70},
      {"require('./crash-recorder.cjs').recordCrash();", 70},
      {"require('./crash-recorder.cjs'); process.exit(0);", 0},
      {"require('./crash-recorder.cjs').recordCrash(); process.exit(2);", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The gate is written beside the recorder, because its relative require is resolved from the
    // gate's own folder.
    WriteFile(d + "/gate.cjs", c.script);
    procx::RunSpec run;
    run.program = *node;
    // --require loads the sentinel before the gate script, so it is in place by the time the gate
    // loads the recorder.
    run.args = {"--require", d + "/security-sentinel.cjs", d + "/gate.cjs"};
    auto out = procx::Run(Bg(), run);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(out->exit_code, c.want) << out->err;
  }
}

}  // namespace
}  // namespace zv::pi
