/*
 * Runs the Grok emitter on real temporary folders: a test fills a map of kit files, writes them
 * out, loads the kit, emits it and compares files, modes, notices and warnings. Native content
 * lands below .grok, while sidecars and index files land in a records folder for each kit below
 * .zolvane. Several tests emit more than once into the same output, where the ownership index
 * saved by one emission decides what the next may overwrite, remove or must leave alone. The order
 * of edits and emissions inside such a test is therefore part of what it checks.
 */
#include "adapters/grok/emitter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adapters/grok/writepolicy.h"
#include "adapters/writefamily/lifecycle.h"
#include "base/json/json.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/testenv.h"

namespace zv::grok {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Built at first use and kept until the program ends, so the returned reference stays valid for
// contexts derived from it.
const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and leaves the permission and special bits. A path that cannot be read gives 0, which matches
// none of the modes expected below.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A dangling link counts as existing because lstat does not follow it, so a negative check also
// rules out a leftover link.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Lists regular files only, as paths relative to the root; empty folders do not show up. A root
// that does not exist sets the error code, which ends the loop at once, so an empty result means
// either no files or no root.
std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), root).string());
  // Directory iteration has no defined order, so the list is sorted to be comparable with a
  // literal one.
  std::sort(out.begin(), out.end());
  return out;
}

// Holds one event that Grok gets and one that it does not: PreToolUse must come out with its
// plugin-root path rewritten, and TeammateIdle must be counted as one dropped group.
const char* kManifest = R"({"hooks": {
  "PreToolUse": [{"matcher": "Bash", "hooks": [
    {"type": "command", "command": "bash", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh", "--strict"]}]}],
  "TeammateIdle": [{"hooks": [{"type": "command", "command": "x"}]}]}})";

// GoogleTest builds a new fixture for each test, so the map, the source and output folders and the
// home folder start fresh. The map describes a kit with one entry of each export kind. Tests
// change the map first and then call WriteKit, since nothing reaches the disk before that.
class GrokEmit : public ::testing::Test {
 protected:
  GrokEmit() {
    // The skill's name differs from its source folder on purpose of the checks below: skills/cook
    // is expected as skills/zv-cook in the output.
    kit_files_["kit.yaml"] =
        "name: guard\nversion: \"1.0.0\"\ndescription: d\nexports:\n"
        "  agents:\n    - {path: agents/reviewer.md}\n"
        "  commands:\n    - {path: commands/ship.md}\n"
        "  hooks:\n    - {name: guard, path: hooks/guard.sh}\n"
        "  mcp_servers:\n    - {name: gh, path: mcp/gh.json}\n"
        "  rules:\n    - {path: rules/style.md}\n"
        "  scripts:\n    - {path: scripts/run.sh}\n"
        "  skills:\n    - {name: zv-cook, path: skills/cook/}\n";
    kit_files_["agents/reviewer.md"] =
        "---\nname: reviewer\nmodel: opus\ntools:\n  - Read\ndescription: reviews\n---\nReview.\n";
    kit_files_["commands/ship.md"] = "Ship it.\n";
    // The export block of kit.yaml does not name this file, yet its events end up in the emitted
    // hooks/guard.json.
    kit_files_["hooks/hooks.json"] = kManifest;
    kit_files_["hooks/guard.sh"] = "#!/bin/sh\nexit 0\n";
    kit_files_["mcp/gh.json"] = "{\"command\": \"gh\"}\n";
    kit_files_["rules/style.md"] = "Use tabs.\n";
    kit_files_["scripts/run.sh"] = "#!/bin/sh\necho run\n";
    kit_files_["skills/cook/SKILL.md"] = "---\nname: zv-cook\n---\nCook.\n";
    kit_files_["skills/cook/refs/list.md"] = "- one\n";
  }

  // Only writes and never deletes: a file from an earlier call stays on disk even when the map no
  // longer has it. To stop exporting a file, a test has to rewrite kit.yaml, as
  // OwnedFilesAcrossRefreshes does.
  void WriteKit(const std::string& kit = "guard") {
    for (const auto& [rel, content] : kit_files_) WriteFile(src_.Join(kit + "/" + rel), content);
  }

  // Loads the kit from disk, so WriteKit must have run before. A change to the map or a further
  // WriteKit calls for a new request, because the kit in an old one was loaded earlier. The checks
  // use EXPECT because ASSERT macros return without a value and do not compile in a function that
  // returns one.
  framework::EmitRequest Request(const std::string& kit = "guard") {
    auto source = kitsource::NewLocalFS(src_.path());
    EXPECT_TRUE(source.ok()) << source.error().Message();
    auto loaded = kitloader::Load(Bg(), **source, kitsource::KitID(kit),
                                  {kitloader::WithUserOverridesDir("")});
    EXPECT_TRUE(loaded.ok()) << loaded.error().Message();
    framework::EmitRequest req;
    if (loaded.ok()) req.Kit = std::make_shared<const kitloader::Kit>(std::move(loaded).value());
    req.Source = *source;
    req.OutDir = out_.path();
    // Lets a test emit again into a records folder that exists; with this off the second emission
    // is refused, as the end of ProjectsEveryExportKind shows.
    req.Merge = true;
    req.SkipActivation = true;
    return req;
  }

  // Makes a new Emitter for each call, so no emitter object carries knowledge from one emission to
  // the next.
  Result<framework::EmitReport> Emit(const framework::EmitRequest& req) {
    return Emitter().Emit(Bg(), req);
  }

  std::string Native(const std::string& rel) const { return out_.Join(".grok/" + rel); }
  std::string Records(const std::string& rel, const std::string& kit = "guard") const {
    return out_.Join(".zolvane/adapters/grok/" + kit + "/" + rel);
  }

  // Refusals uses this home folder to aim a user-wide request at, and to check that no .grok
  // appears in it.
  zv::testing::ScopedHome home_;
  TempDir src_, out_;
  std::map<std::string, std::string> kit_files_;
};

// A kit loaded by a newer loader may carry export keys this emitter does
// not know.
framework::EmitRequest WithExport(framework::EmitRequest req, const std::string& key,
                                  kitloader::Value value) {
  // The request shares a pointer to a const kit, so the kit is copied, changed and put behind a
  // new pointer. Other holders of the old pointer see no change.
  kitloader::Kit kit = *req.Kit;
  kit.Exports[key] = std::move(value);
  req.Kit = std::make_shared<const kitloader::Kit>(std::move(kit));
  return req;
}

// Builds a list with one map that has only a path, the shape a "- {path: ...}" entry has in
// kit.yaml.
kitloader::Value EntryValue(const std::string& path) {
  return kitloader::Value::MakeList(
      {kitloader::Value::MakeMap({{"path", kitloader::Value::String(path)}})});
}

TEST_F(GrokEmit, ProjectsEveryExportKind) {
  WriteKit();
  // The unknown key points at a file that exists and is exported elsewhere, so the skip can only
  // come from the key itself.
  auto rep = Emit(WithExport(Request(), "widgets", EntryValue("rules/style.md")));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();

  EXPECT_EQ(ReadFile(Native("rules/style.md")), "Use tabs.\n");
  // Plain content is expected at 0600, and files that a hook runs at 0750.
  EXPECT_EQ(ModeOf(Native("rules/style.md")), 0600u);
  EXPECT_EQ(ReadFile(Native("agents/reviewer.md")),
            "---\nname: reviewer\ndescription: reviews\n---\nReview.\n");
  EXPECT_EQ(ReadFile(Native("skills/zv-cook/SKILL.md")), kit_files_["skills/cook/SKILL.md"]);
  EXPECT_EQ(ReadFile(Native("skills/zv-cook/refs/list.md")), "- one\n");
  // The script becomes native only because this kit exports hooks too;
  // ScriptsWithoutHooksStaySidecars shows the other outcome. A sidecar copy is kept in both cases.
  EXPECT_EQ(ReadFile(Native("hooks/scripts/run.sh")), kit_files_["scripts/run.sh"]);
  EXPECT_EQ(ModeOf(Native("hooks/scripts/run.sh")), 0750u);
  EXPECT_EQ(ReadFile(Native("hooks/guard/guard.sh")), kit_files_["hooks/guard.sh"]);
  EXPECT_EQ(ModeOf(Native("hooks/guard/guard.sh")), 0750u);
  EXPECT_EQ(ModeOf(Native("hooks/guard/zolvane-grok-envelope-shim.cjs")), 0750u);
  EXPECT_EQ(ModeOf(Native("hooks/guard.json")), 0600u);

  // A build's hook file names the absolute hooks folder with forward slashes.
  auto hooks = json::Decode(ReadFile(Native("hooks/guard.json")));
  ASSERT_TRUE(hooks.ok());
  const std::string root = out_.path() + "/.grok/hooks/guard";
  // The command and its arguments are joined into one string behind node and the shim. The
  // argument ${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh becomes the absolute path of the emitted
  // guard.sh, while bash and --strict pass through as they are.
  EXPECT_EQ(hooks->Get("hooks")->Get("PreToolUse")->At(0)->Get("hooks")->At(0)->GetString(
                "command"),
            "node " + root + "/zolvane-grok-envelope-shim.cjs bash " + root + "/guard.sh --strict");
  EXPECT_EQ(hooks->Get("hooks")->Get("TeammateIdle"), nullptr);

  // Everything Grok Build does not read natively is a sidecar in the records.
  EXPECT_EQ(ReadFile(Records("sidecars/commands/ship.md")), "Ship it.\n");
  EXPECT_EQ(ReadFile(Records("sidecars/scripts/run.sh")), kit_files_["scripts/run.sh"]);
  EXPECT_EQ(ReadFile(Records("sidecars/hooks/guard.sh")), kit_files_["hooks/guard.sh"]);
  // An MCP export leaves two things in the records: the file it names, under its path in the kit,
  // and a JSON list of the export entries.
  EXPECT_EQ(ReadFile(Records("sidecars/mcp_files/mcp/gh.json")), kit_files_["mcp/gh.json"]);
  EXPECT_EQ(ReadFile(Records("sidecars/mcp/export.json")),
            "[\n  {\n    \"name\": \"gh\",\n    \"path\": \"mcp/gh.json\"\n  }\n]\n");
  EXPECT_FALSE(Exists(Records("sidecars/widgets")));
  EXPECT_TRUE(Exists(Records("grok-ownership.json")));
  EXPECT_TRUE(Exists(Records(".zolvane/native-skill-paths.json")));
  EXPECT_TRUE(Exists(Records(".zolvane/native-skill-hashes.json")));

  // The whole list is compared, order included. Scripts have no notice here although a sidecar
  // exists, because they were also projected natively.
  EXPECT_EQ(rep->Notices,
            (std::vector<std::string>{
                "grok: commands export sidecar-preserved; no active native Grok projection",
                "grok: raw hook assets sidecar-preserved; only evidenced Grok events and "
                "referenced files were activated",
                "grok: MCP export preserved as inactive sidecar; config.toml remains user-owned "
                "and unchanged",
            }));
  EXPECT_EQ(rep->CapabilityExclusions, 1);
  EXPECT_EQ(rep->HookGroupsDropped, 1);
  EXPECT_EQ(rep->DroppedHookSummaries,
            std::vector<std::string>{"grok: dropped 1 unsupported TeammateIdle hook group(s)"});
  // The assert has to come first, since back() on an empty vector is undefined.
  ASSERT_FALSE(rep->Warnings.empty());
  EXPECT_EQ(rep->Warnings.back(), "grok: unknown export surface \"widgets\" skipped");
  // 13 files of the kit, the two native indexes and the ownership index.
  const int kitFiles = 13;
  // The 13 are eight files below .grok (the rule, the agent, two skill files, the script,
  // guard.sh, the shim and guard.json) and five sidecars (command, script, hook, MCP file and MCP
  // list).
  EXPECT_EQ(rep->FilesWritten, kitFiles + 3);
  EXPECT_EQ(rep->WrittenPaths.size(), static_cast<size_t>(kitFiles + 3));

  // Again, unchanged: nothing is written, every file is claimed again.
  auto again = Emit(Request());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The count equals the three index files, so none of the 13 kit files was written again. The
  // request lacks the widgets export this time, and the native paths are still equal, as that
  // export never had one.
  EXPECT_EQ(again->FilesWritten, 3);
  EXPECT_EQ(again->NativePaths, rep->NativePaths);
  EXPECT_TRUE(again->PreservedPaths.empty());

  // Without merge or force an occupied record folder is refused.
  framework::EmitRequest fresh = Request();
  fresh.Merge = false;
  auto refused = Emit(fresh);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "grok emitter: lifecycle root \"" +
                                           out_.path() + "/.zolvane/adapters/grok/guard\" exists; "
                                                         "use merge or force");
}

TEST_F(GrokEmit, ScriptsWithoutHooksStaySidecars) {
  kit_files_["kit.yaml"] =
      "name: guard\nversion: \"1.0.0\"\ndescription: d\nexports:\n"
      "  scripts:\n    - {path: scripts/run.sh}\n";
  WriteKit();
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_FALSE(Exists(Native("hooks")));
  EXPECT_TRUE(Exists(Records("sidecars/scripts/run.sh")));
  EXPECT_EQ(rep->Notices, std::vector<std::string>{"grok: scripts export sidecar-preserved; no "
                                                   "active native Grok projection"});
  // One sidecar plus the three index files, which are counted even though this kit has no skills.
  EXPECT_EQ(rep->FilesWritten, 4);
}

TEST_F(GrokEmit, MarkdownNamesAndDisabledSkills) {
  // One source file feeds three rules. A name without a Markdown suffix gains one (notes.txt
  // becomes notes.txt.md), Guide.MD passes because the suffix is matched without regard to case,
  // and an entry with no name takes the file name of its path.
  kit_files_["kit.yaml"] =
      "name: guard\nversion: \"1.0.0\"\ndescription: d\nexports:\n"
      "  rules:\n    - {name: notes.txt, path: rules/style.md}\n"
      "    - {name: Guide.MD, path: rules/style.md}\n    - {path: rules/style.md}\n"
      "  skills:\n    - {name: zv-cook, path: skills/cook/}\n"
      "    - {path: skills/lint.md}\n";
  // A skill given as a single file gets a folder named after it, and its text becomes SKILL.md
  // there.
  kit_files_["skills/lint.md"] = "Lint.\n";
  WriteKit();
  framework::EmitRequest req = Request();
  // The key is made of kit, export kind and name. It removes the whole skill, so neither of
  // zv-cook's two files may appear.
  req.DisabledKeys = std::set<std::string>{"guard/skills/zv-cook"};
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(FilesBelow(out_.Join(".grok")),
            (std::vector<std::string>{"rules/Guide.MD", "rules/notes.txt.md", "rules/style.md",
                                      "skills/lint/SKILL.md"}));
  // Prepares the same request again to show that the projections leave out the disabled skill just
  // as the written files do.
  auto prepared = Emitter().Prepare(Bg(), req);
  ASSERT_TRUE(prepared.ok());
  auto projections =
      dynamic_cast<framework::PreparedSkillProjections*>(prepared->get())->SkillProjections(Bg());
  ASSERT_TRUE(projections.ok()) << projections.error().Message();
  ASSERT_EQ(projections->size(), 1u);
  EXPECT_EQ((*projections)[0].Alias, "lint");
  EXPECT_EQ((*projections)[0].Root, Native("skills"));
  ASSERT_EQ((*projections)[0].Files.size(), 1u);
  EXPECT_EQ((*projections)[0].Files[0],
            framework::NewSkillProjectionFile("SKILL.md", kit_files_["skills/lint.md"]));
}

TEST_F(GrokEmit, Refusals) {
  struct Case {
    std::string label;
    std::string exports;  // the exports block of kit.yaml
    std::function<void(framework::EmitRequest&)> change;
    std::string err;
  };
  // The first five cases alter the request and the last four the export block. An OutDir of blanks
  // counts as none, and names are refused both for a blank inside and for climbing out of the
  // folder.
  const std::vector<Case> cases = {
      {"no OutDir", "", [](framework::EmitRequest& r) { r.OutDir = " "; },
       "grok emitter: OutDir is required for project emit"},
      {"no source", "", [](framework::EmitRequest& r) { r.Source = nullptr; },
       "grok emitter: kit and source are required"},
      {"user-wide records inside the root", "",
       [this](framework::EmitRequest& r) {
         // With Global set, the native root is the .grok folder in the home folder instead of the
         // one below OutDir, so records placed inside it are refused in the same way as in the
         // next case.
         r.Global = true;
         r.SkipActivation = false;
         r.LifecycleDir = home_.home() + "/.grok/records";
       },
       "grok emitter: lifecycle metadata must be separate from the native .grok root"},
      {"records inside .grok", "",
       [this](framework::EmitRequest& r) { r.LifecycleDir = out_.Join(".grok/records"); },
       "grok emitter: lifecycle metadata must be separate from the native .grok root"},
      {"rules map", "  rules:\n    style: rules/style.md\n", nullptr,
       "grok emitter: export \"rules\" must be a list"},
      {"rule folder", "  rules:\n    - {name: all, path: rules/}\n", nullptr,
       "grok emitter: rules must be individual Markdown files: \"rules/\""},
      {"unsafe agent", "  agents:\n    - {name: \"a b\", path: agents/reviewer.md}\n", nullptr,
       "grok emitter: unsafe agents name \"a b\""},
      {"climbing skill", "  skills:\n    - {name: \"..\", path: skills/cook/}\n", nullptr,
       "grok emitter: unsafe skills name \"..\""},
  };
  // All cases share one output folder, so each must be refused before it writes anything; a rule
  // left behind would also fail the checks of the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kit_files_["kit.yaml"] =
        "name: guard\nversion: \"1.0.0\"\ndescription: d\nexports:\n" + c.exports;
    if (c.exports.empty())
      kit_files_["kit.yaml"] = "name: guard\nversion: \"1.0.0\"\ndescription: d\n";
    WriteKit();
    framework::EmitRequest req = Request();
    // Cases that only change kit.yaml have no function here, and calling an empty std::function
    // throws.
    if (c.change) c.change(req);
    auto rep = Emit(req);
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().Message(), c.err);
    EXPECT_FALSE(Exists(Native("rules")));
    EXPECT_FALSE(Exists(home_.home() + "/.grok"));
  }
}

// A user's edit of an owned file survives a refresh unless force is
// authorized; a file the kit no longer exports is removed when unchanged
// and kept (and disowned) when the user changed it.
TEST_F(GrokEmit, OwnedFilesAcrossRefreshes) {
  kit_files_["kit.yaml"] =
      "name: guard\nversion: \"1.0.0\"\ndescription: d\nexports:\n"
      "  rules:\n    - {path: rules/style.md}\n    - {path: rules/old.md}\n"
      "    - {path: rules/mine.md}\n";
  kit_files_["rules/old.md"] = "old\n";
  kit_files_["rules/mine.md"] = "mine\n";
  WriteKit();
  // This emission records the three rules as owned, which the refresh below depends on.
  ASSERT_TRUE(Emit(Request()).ok());

  // Sets up three states for the refresh: style.md is edited and still exported, mine.md is edited
  // and no longer exported, and old.md is untouched and no longer exported.
  WriteFile(Native("rules/style.md"), "my own style\n");
  WriteFile(Native("rules/mine.md"), "edited\n");
  kit_files_["kit.yaml"] =
      "name: guard\nversion: \"1.0.0\"\ndescription: d\nexports:\n"
      "  rules:\n    - {path: rules/style.md}\n";
  // The kit's own text changes as well, so the refresh has new bytes to write and must choose
  // between them and the user's edit.
  kit_files_["rules/style.md"] = "Use spaces.\n";
  WriteKit();
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(Native("rules/style.md")), "my own style\n");
  EXPECT_FALSE(Exists(Native("rules/old.md")));
  EXPECT_EQ(ReadFile(Native("rules/mine.md")), "edited\n");
  // Warnings about stale rules name the absolute path, as the index does; the one about the live
  // rule is relative to .grok.
  const std::string grok = out_.path() + "/.grok/rules/";
  EXPECT_EQ(rep->Warnings,
            (std::vector<std::string>{
                "grok: preserving modified rule \"rules/style.md\"; snapshot-authorized --force "
                "is required",
                "grok: preserving modified stale rule \"" + grok + "mine.md\"",
                "grok: removed stale owned rule \"" + grok + "old.md\"",
            }));

  // The modified rule's old claim is carried, the stale ones are dropped.
  const std::string index = ReadFile(Records("grok-ownership.json"));
  EXPECT_NE(index.find(grok + "style.md"), std::string::npos) << index;
  EXPECT_EQ(index.find(grok + "mine.md"), std::string::npos) << index;
  EXPECT_EQ(index.find(grok + "old.md"), std::string::npos) << index;

  // Authorized force overwrites the modified rule.
  framework::EmitRequest forced = Request();
  forced.Force = true;
  forced.DestructiveForceAuthorized = true;
  rep = Emit(forced);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(Native("rules/style.md")), "Use spaces.\n");
  // The disowned file is the user's now: nothing touches it.
  EXPECT_EQ(ReadFile(Native("rules/mine.md")), "edited\n");
}

TEST_F(GrokEmit, ForeignFilesAreKept) {
  kit_files_["kit.yaml"] =
      "name: guard\nversion: \"1.0.0\"\ndescription: d\nexports:\n"
      "  rules:\n    - {path: rules/style.md}\n    - {path: rules/same.md}\n";
  kit_files_["rules/same.md"] = "same\n";
  WriteKit();
  // Both files exist before the first emission, so no index claims them. One differs from the kit
  // and one is equal to it. Claiming the equal one would expose the user's file to removal once
  // the kit stopped exporting it.
  WriteFile(Native("rules/style.md"), "the user's\n");
  WriteFile(Native("rules/same.md"), "same\n");
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(Native("rules/style.md")), "the user's\n");
  // The kit lists style.md first, yet same.md is reported first, so warnings do not follow the
  // order of kit.yaml.
  EXPECT_EQ(rep->Warnings,
            (std::vector<std::string>{
                "grok: preserving identical unowned rule \"rules/same.md\"; identical bytes do "
                "not establish ownership",
                "grok: preserving unowned rule \"rules/style.md\"; snapshot-authorized --force is "
                "required",
            }));
  // A kept foreign file is reported as preserved and not among the native paths.
  EXPECT_TRUE(rep->NativePaths.empty());
  EXPECT_EQ(rep->PreservedPaths.size(), 2u);
}

// Two kits in one project export the same runnable script: equal bytes are
// shared, different bytes defer to the kit that wrote them first.
TEST_F(GrokEmit, SiblingKitsShareOrDefer) {
  // The hooks export is needed for the script to become native, and all three kits then want the
  // same path, hooks/scripts/run.sh.
  const std::string yaml = "version: \"1.0.0\"\ndescription: d\nexports:\n"
                           "  hooks:\n    - {path: hooks/guard.sh}\n"
                           "  scripts:\n    - {path: scripts/run.sh}\n";
  kit_files_.erase("kit.yaml");
  kit_files_["kit.yaml"] = "name: guard\n" + yaml;
  WriteKit("guard");
  kit_files_["kit.yaml"] = "name: other\n" + yaml;
  WriteKit("other");
  ASSERT_TRUE(Emit(Request("guard")).ok());
  auto shared = Emit(Request("other"));
  ASSERT_TRUE(shared.ok()) << shared.error().Message();
  // The second kit lists the shared path as its own too, and only once, although the first kit
  // wrote the file.
  EXPECT_EQ(std::count(shared->NativePaths.begin(), shared->NativePaths.end(),
                       Native("hooks/scripts/run.sh")),
            1);

  kit_files_["kit.yaml"] = "name: third\n" + yaml;
  // Only the third kit gets the new script: the copies of the other two were written to their own
  // source folders before the map changed.
  kit_files_["scripts/run.sh"] = "#!/bin/sh\necho third\n";
  WriteKit("third");
  auto deferred = Emit(Request("third"));
  ASSERT_TRUE(deferred.ok()) << deferred.error().Message();
  EXPECT_EQ(ReadFile(Native("hooks/scripts/run.sh")), "#!/bin/sh\necho run\n");
  // Deferring is a notice in a plain refresh; under force the same conflict is reported as a
  // warning instead.
  EXPECT_NE(std::find(deferred->Notices.begin(), deferred->Notices.end(),
                      "grok: deferring to sibling-owned hook_script \"hooks/scripts/run.sh\"; it "
                      "updates when the owning kit refreshes"),
            deferred->Notices.end());

  // Under authorized force the sibling's file is still not overwritten.
  framework::EmitRequest forced = Request("third");
  forced.Force = true;
  forced.DestructiveForceAuthorized = true;
  auto kept = Emit(forced);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(ReadFile(Native("hooks/scripts/run.sh")), "#!/bin/sh\necho run\n");
  EXPECT_NE(std::find(kept->Warnings.begin(), kept->Warnings.end(),
                      "grok: preserving sibling-owned hook_script \"hooks/scripts/run.sh\""),
            kept->Warnings.end());
}

// An emission that stops between saving a pending claim and writing, or
// between writing and its final save, is finished by the next one without
// taking over bytes the kit cannot prove are its own.
TEST_F(GrokEmit, InterruptedWritesAreRecognised) {
  kit_files_["kit.yaml"] =
      "name: guard\nversion: \"1.0.0\"\ndescription: d\nexports:\n"
      "  rules:\n    - {path: rules/style.md}\n";
  WriteKit();
  WriteFile(Native("rules/style.md"), "the user's\n");
  framework::EmitRequest forced = Request();
  forced.Force = true;
  forced.DestructiveForceAuthorized = true;
  // The first callback runs before a file is changed, the second one after, and an error from
  // either ends the emission at that point. This context stops ahead of the native write.
  ctx::Context stop_before =
      writefamily::WithMutationObserver(Bg(), GrokMember(),
                                        [](const std::string& path) -> Error {
                                          // The records path contains /adapters/grok/ without a
                                          // dot, so it does not match and the pending claim is
                                          // still saved. Only the native write is stopped.
                                          if (path.find("/.grok/") != std::string::npos)
                                            return Error::New("stopped");
                                          return {};
                                        },
                                        {});
  auto rep = Emitter().Emit(stop_before, forced);
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message(), "grok: prepare native mutation \"" + Native("rules/style.md") +
                                       "\": stopped");
  EXPECT_EQ(ReadFile(Native("rules/style.md")), "the user's\n");

  // Without authorization the user's file is released, not resumed.
  rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(Native("rules/style.md")), "the user's\n");
  // The wording differs from the plain unowned case in ForeignFilesAreKept, which shows that this
  // emission read the pending claim left by the stopped one.
  EXPECT_EQ(rep->Warnings,
            std::vector<std::string>{
                "grok: preserving unowned rule \"rules/style.md\"; an interrupted --force write "
                "did not land and snapshot-authorized --force is required"});

  // Written, but stopped before the index was saved: the next emission
  // finds its own bytes and settles the claim without writing.
  ctx::Context stop_after = writefamily::WithMutationObserver(
      Bg(), GrokMember(), {}, [](const std::string& path, std::string_view, uint32_t) -> Error {
        // Stops after the native file is in place, so the failed emission leaves the kit's bytes
        // on disk, as checked below, with the claim unsettled.
        if (path.find("/.grok/") != std::string::npos) return Error::New("stopped");
        return {};
      });
  rep = Emitter().Emit(stop_after, forced);
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(ReadFile(Native("rules/style.md")), kit_files_["rules/style.md"]);
  rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // Only the three index files are counted, so the rule was adopted by its bytes and not written
  // again.
  EXPECT_EQ(rep->FilesWritten, 3);
  EXPECT_TRUE(rep->Warnings.empty());
  EXPECT_EQ(rep->NativePaths, std::vector<std::string>{Native("rules/style.md")});
  // A settled claim must leave no pending entry in the saved index.
  EXPECT_EQ(ReadFile(Records("grok-ownership.json")).find("pending"), std::string::npos);
}

TEST_F(GrokEmit, LinksAreNeverWrittenThrough) {
  WriteKit();
  // A real, writable folder as the link target: a write through either link would succeed and show
  // up in the last check.
  TempDir outside;
  // The native root itself, and a content folder inside it.
  ASSERT_EQ(::symlink(outside.path().c_str(), out_.Join(".grok").c_str()), 0);
  auto rep = Emit(Request());
  ASSERT_FALSE(rep.ok());
  EXPECT_NE(rep.error().Message().find("grok emitter: unsafe native root: "), std::string::npos)
      << rep.error().Message();
  // Removes only the link, not the folder behind it. A real .grok then takes its place, so the
  // second attempt gets past the root check and meets the link at rules.
  ASSERT_EQ(::unlink(out_.Join(".grok").c_str()), 0);
  ASSERT_EQ(::mkdir(out_.Join(".grok").c_str(), 0750), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), out_.Join(".grok/rules").c_str()), 0);
  rep = Emit(Request());
  ASSERT_FALSE(rep.ok());
  EXPECT_NE(rep.error().Message().find("grok: unsafe native destination"), std::string::npos)
      << rep.error().Message();
  EXPECT_TRUE(FilesBelow(outside.path()).empty());
}

TEST_F(GrokEmit, PreparedEmissionWritesNothingUntilApplied) {
  WriteKit();
  auto prepared = Emitter().Prepare(Bg(), Request());
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  EXPECT_TRUE(FilesBelow(out_.path()).empty());
  // Output roots and skill projections are separate interfaces of the prepared emission, reached
  // by a cast that gives null when one is not offered.
  auto* roots = dynamic_cast<framework::PreparedOutputRoots*>(prepared->get());
  ASSERT_NE(roots, nullptr);
  auto got = roots->OutputRoots();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{out_.path() + "/.grok",
                                            out_.path() + "/.zolvane/adapters/grok/guard"}));
  auto* skills = dynamic_cast<framework::PreparedSkillProjections*>(prepared->get());
  ASSERT_NE(skills, nullptr);
  auto projections = skills->SkillProjections(Bg());
  ASSERT_TRUE(projections.ok()) << projections.error().Message();
  ASSERT_EQ(projections->size(), 1u);
  // Checked again because asking for roots and projections must not write either; files may appear
  // only with Apply.
  EXPECT_TRUE(FilesBelow(out_.path()).empty());
  framework::ApplyOptions opts;
  opts.Merge = true;
  ASSERT_TRUE((*prepared)->Apply(Bg(), opts).ok());
  EXPECT_TRUE(Exists(Native("skills/zv-cook/SKILL.md")));
  EXPECT_EQ(Emitter().Target(), "grok");
}

}  // namespace
}  // namespace zv::grok
