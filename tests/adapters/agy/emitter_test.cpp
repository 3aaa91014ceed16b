// The global Antigravity projection: both skills roots, agents, the sweep
// of agents the kit dropped, ownership records and the rollback of a failed
// emission; and the plugin folder build.
#include "adapters/agy/emitter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "adapters/agy/policy.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::agy {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Matches a part of any line, so these checks fix neither the position nor the full wording of a
// warning.
bool AnyContains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (Contains(l, part)) return true;
  return false;
}

// The function-local static is built on first use and lives to the end of the program, so the
// returned reference stays valid for every call.
const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// GoogleTest builds a new fixture for each test, so kits, native roots and output start afresh
// under that test's home_. A test writes a manifest with Kit, its sources with File, then runs
// Emit(Request()); repeating these steps acts as a later refresh over what is already on disk.
class AgyEmit : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    config_ = home_.home() + "/gemini/config";
    cli_ = home_.home() + "/gemini/cli";
    // Both native roots are pointed below the test home before any emission; without this the
    // emitter would not write where the checks look.
    env_.Set("ZOLVANE_GEMINI_CONFIG_ROOT", config_);
    env_.Set("ZOLVANE_ANTIGRAVITY_CLI_ROOT", cli_);
    out_ = home_.home() + "/zv/adapters/agy";
  }

  // Writes the whole manifest, so a second call replaces the export list and can drop entries. The
  // argument is pasted under "exports:" and must bring its own indentation and line breaks.
  void Kit(const std::string& exports) {
    WriteFile(kits_ + "/demo/kit.yaml", "name: demo\nversion: \"1.2.0\"\ndescription: demo kit\nexports:\n" + exports);
  }
  void File(const std::string& rel, const std::string& data) {
    WriteFile(kits_ + "/demo/" + rel, data);
  }

  // Loads the kit from disk on each call, so a request made before a later File or Kit call does
  // not stand for the new state. GoogleTest's ASSERT macros need a void function, hence EXPECT
  // with an early return; after a failure the caller gets a partly filled request.
  framework::EmitRequest Request(bool global = true) {
    framework::EmitRequest req;
    auto source = kitsource::NewLocalFS(kits_);
    EXPECT_TRUE(source.ok());
    if (!source.ok()) return req;
    auto loaded = kitloader::Load(Bg(), **source, kitsource::KitID("demo"),
                                  {kitloader::WithUserOverridesDir("")});
    EXPECT_TRUE(loaded.ok()) << loaded.error().Message();
    if (!loaded.ok()) return req;
    req.Kit = std::make_shared<const kitloader::Kit>(std::move(loaded).value());
    req.Source = *source;
    req.OutDir = out_;
    // The ownership records land in .zolvane below this folder. Other kits sit beside it, which is
    // why tests fake a sibling under out_ + "/other".
    req.LifecycleDir = out_ + "/demo";
    req.Global = global;
    return req;
  }

  // Each call uses a new Emitter, so no member state carries over; what a refresh knows of the
  // previous run has to come from the files that run left.
  Result<framework::EmitReport> Emit(const framework::EmitRequest& req) {
    Emitter e;
    return e.Emit(Bg(), req);
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  std::string kits_, config_, cli_, out_;
};

// Covers three outcomes in one tools line: Read maps to read_file, Grep is covered by Read, and
// the scoped Bash grant cannot be mapped and must appear in a warning.
const char* kAgent =
    "---\nname: rev\ndescription: Reviews\ntools: Read, Grep, Bash(git:*)\n---\nReview.\n";

TEST_F(AgyEmit, GlobalEmissionWritesBothRootsAgentsNoteAndRecords) {
  Kit("  skills:\n    - {path: skills/review.md}\n    - {path: skills/tree/}\n"
      "  agents:\n    - {path: agents/rev.md}\n  commands:\n    - {path: c.md}\n");
  File("skills/review.md", "---\nname: review\n---\nReview.\n");
  File("skills/tree/SKILL.md", "tree skill\n");
  File("skills/tree/ref/notes.md", "notes\n");
  File("agents/rev.md", kAgent);
  File("c.md", "cmd\n");
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // Skills go to both roots, and a folder export keeps its inner layout, here ref/notes.md.
  for (const std::string& root : {config_, cli_}) {
    EXPECT_EQ(ReadFile(root + "/skills/review/SKILL.md"), "---\nname: review\n---\nReview.\n");
    EXPECT_EQ(ReadFile(root + "/skills/tree/ref/notes.md"), "notes\n");
  }
  const std::string agent = ReadFile(config_ + "/agents/rev/agent.md");
  // The subagent line is added and the rewritten tools line comes last, directly before the
  // closing fence.
  EXPECT_TRUE(Contains(agent, "subagent: true\ntools: [read_file]\n---\nReview.\n")) << agent;
  // 6 skill files, 1 agent, the note and two records.
  EXPECT_EQ(rep->FilesWritten, 10);
  EXPECT_TRUE(AnyContains(rep->Warnings, "rev (Bash(git:*))"));
  // An export kind the adapter does not project is skipped with a warning and does not fail the
  // emission.
  EXPECT_TRUE(AnyContains(rep->Warnings, "agy: export key \"commands\" skipped"));
  // Uses back(), so this warning must stay the last one; adding a warning after it breaks the
  // test.
  EXPECT_TRUE(Contains(rep->Warnings.back(), "global-only emitter"));
  // Three skill files in two roots make six, plus one agent in the config root only. The routing
  // note and the records count as written files but not as native paths.
  EXPECT_EQ(rep->NativePaths.size(), 7u);
  const std::string hashes = ReadFile(out_ + "/demo/.zolvane/native-skill-hashes.json");
  // The hash record is a JSON object keyed by the absolute path of the native file.
  EXPECT_TRUE(Contains(hashes, "\"" + config_ + "/agents/rev/agent.md\": \"")) << hashes;
  EXPECT_EQ(hashes.back(), '\n');
  EXPECT_TRUE(fs::exists(out_ + "/demo/AGY-MODEL-ROUTING.md"));

  // A refresh of unchanged content rewrites every owned file.
  auto again = Emit(Request());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->FilesWritten, 10);
  EXPECT_TRUE(again->PreservedPaths.empty());
}

// Only the destination separates this request from the plugin build below: that one also passes
// false for global but sets kBuild, and succeeds.
TEST_F(AgyEmit, ProjectEmissionIsRefusedBeforeAnythingIsCreated) {
  Kit("  skills:\n    - {path: skills/review.md}\n");
  File("skills/review.md", "x\n");
  auto rep = Emit(Request(false));
  ASSERT_FALSE(rep.ok());
  EXPECT_TRUE(Contains(rep.error().Message(), "project emit is not supported"));
  // The refusal has to come before any folder is made; the kit sources lie elsewhere, so their
  // presence does not affect these checks.
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(AgyEmit, LinkInSecondRootRestoresFirstRootAndRemovesItsFolders) {
  Kit("  skills:\n    - {path: skills/review.md}\n");
  File("skills/review.md", "new\n");
  fs::create_directories(cli_ + "/skills");
  fs::create_directories(home_.home() + "/elsewhere");
  // The link stands at the skill's folder, not at the file, so the emitter has to check the
  // parents of the destination as well as the destination itself.
  fs::create_symlink(home_.home() + "/elsewhere", cli_ + "/skills/review");
  auto rep = Emit(Request());
  ASSERT_FALSE(rep.ok());
  EXPECT_TRUE(Contains(rep.error().Message(), "refused native write through linked path"))
      << rep.error().Message();
  EXPECT_FALSE(fs::exists(config_ + "/skills/review/SKILL.md"));
  EXPECT_FALSE(fs::exists(config_ + "/skills"));
  // The folders the emission made are gone again, the root included.
  EXPECT_FALSE(fs::exists(config_));
  // Nothing may have been written through the link into its target.
  EXPECT_TRUE(fs::is_empty(home_.home() + "/elsewhere"));
}

TEST_F(AgyEmit, FailureRestoresReplacedFileBytes) {
  Kit("  skills:\n    - {path: skills/review.md}\n");
  File("skills/review.md", "v1\n");
  ASSERT_TRUE(Emit(Request()).ok());
  File("skills/review.md", "v2\n");
  // The first emission left a regular file here. It is swapped for a folder of the same name, so
  // the second root fails while the first has a v2 copy to put in place.
  fs::remove(cli_ + "/skills/review/SKILL.md");
  fs::create_directories(cli_ + "/skills/review/SKILL.md");  // a folder in the way
  auto rep = Emit(Request());
  ASSERT_FALSE(rep.ok());
  EXPECT_TRUE(Contains(rep.error().Message(), "non-regular or linked path"));
  // The rollback must bring back the bytes from before this emission, v1, and not merely delete
  // the file as it would for a newly created one.
  EXPECT_EQ(ReadFile(config_ + "/skills/review/SKILL.md"), "v1\n");
}

TEST_F(AgyEmit, UserEditIsPreservedAndKeepsItsClaim) {
  Kit("  skills:\n    - {path: skills/review.md}\n");
  File("skills/review.md", "v1\n");
  ASSERT_TRUE(Emit(Request()).ok());
  const std::string dest = config_ + "/skills/review/SKILL.md";
  WriteFile(dest, "mine\n");
  File("skills/review.md", "v2\n");
  // The second round starts from the record written by the first preserving round. It would fail
  // if that round had stored the digest of the edited bytes or dropped the path, since the edit
  // could then pass as the kit's own file or lose its claim.
  for (int round = 0; round < 2; ++round) {
    auto rep = Emit(Request());
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(ReadFile(dest), "mine\n");
    // Ownership is decided per file: the edit in the config root does not hold back the update in
    // the other root.
    EXPECT_EQ(ReadFile(cli_ + "/skills/review/SKILL.md"), "v2\n");
    // Exactly one path is reported, as the copy in the other root was still as the kit wrote it.
    EXPECT_EQ(rep->PreservedPaths, std::vector<std::string>{dest});
    EXPECT_TRUE(AnyContains(rep->Warnings, "preserving unowned or modified native file "
                                           "\"skills/review.md\""));
    // The old claim (v1's digest) carries over, so uninstall still finds it.
    const std::string hashes = ReadFile(out_ + "/demo/.zolvane/native-skill-hashes.json");
    EXPECT_TRUE(Contains(hashes, dest)) << hashes;
  }
  // With Force but without destructive authorisation it stays too.
  auto req = Request();
  req.Force = true;
  ASSERT_TRUE(Emit(req).ok());
  EXPECT_EQ(ReadFile(dest), "mine\n");
  // Replacing a user's edit takes both flags; Force alone has just left it in place.
  req.DestructiveForceAuthorized = true;
  ASSERT_TRUE(Emit(req).ok());
  EXPECT_EQ(ReadFile(dest), "v2\n");
}

TEST_F(AgyEmit, SiblingKitFileIsSharedOrDeferredTo) {
  Kit("  skills:\n    - {path: skills/review.md}\n");
  File("skills/review.md", "different\n");
  const std::string dest = config_ + "/skills/review/SKILL.md";
  // Another kit installed a skill file at the same place.
  WriteFile(dest, "same\n");
  const std::string other = out_ + "/other/.zolvane/";
  // A sibling's claim consists of two files that must agree: a JSON array of paths and a JSON
  // object from path to digest. The digest is made with HashNativeBytes so that it matches the
  // bytes on disk.
  WriteFile(other + "native-skill-paths.json", "[\"" + dest + "\"]\n");
  WriteFile(other + "native-skill-hashes.json",
            "{\"" + dest + "\": \"" + HashNativeBytes("same\n") + "\"}\n");
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(dest), "same\n");
  EXPECT_TRUE(AnyContains(rep->Notices, "deferring to sibling-owned skill file"));
  // A file this kit defers to must not enter its own record, or it would claim bytes that it did
  // not install.
  EXPECT_FALSE(Contains(ReadFile(out_ + "/demo/.zolvane/native-skill-paths.json"), dest));
  // The same bytes are shared: owned by both kits, not rewritten.
  File("skills/review.md", "same\n");
  rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_TRUE(Contains(ReadFile(out_ + "/demo/.zolvane/native-skill-paths.json"), dest));
  // Sharing equal bytes is the normal case and gives no notice, unlike the deferral before it.
  EXPECT_TRUE(rep->Notices.empty());
  // A damaged sibling record blocks the emission.
  WriteFile(other + "native-skill-hashes.json", "null");
  rep = Emit(Request());
  ASSERT_FALSE(rep.ok());
  EXPECT_TRUE(Contains(rep.error().Message(), "sibling other: agy native ownership: null hash"))
      << rep.error().Message();
}

TEST_F(AgyEmit, StaleSweepRemovesDroppedKeepsEditedLeavesSibling) {
  Kit("  agents:\n    - {path: agents/a.md}\n    - {path: agents/b.md}\n"
      "    - {path: agents/c.md}\n    - {path: agents/d.md}\n");
  for (const char* n : {"a", "b", "c", "d"})
    File(std::string("agents/") + n + ".md",
         std::string("---\ndescription: ") + n + "\ntools: [Read]\n---\nBody\n");
  ASSERT_TRUE(Emit(Request()).ok());
  const std::string agents = config_ + "/agents";
  // b edited by the user, c now blocked, d claimed by a sibling; a stays.
  WriteFile(agents + "/b/agent.md", "edited\n");
  // Agent c stays in the manifest, but its denylist cannot be expressed as an allowlist. Its
  // earlier copy must go, because it would otherwise stay active with the old tool policy.
  File("agents/c.md", "---\ndescription: c\ndisallowedTools: [Bash]\n---\nBody\n");
  const std::string d = agents + "/d/agent.md";
  const std::string other = out_ + "/other/.zolvane/";
  WriteFile(other + "native-skill-paths.json", "[\"" + d + "\"]\n");
  // Hashes the bytes now on disk, so the sibling's claim on d is valid and the sweep has to
  // respect it.
  WriteFile(other + "native-skill-hashes.json",
            "{\"" + d + "\": \"" + HashNativeBytes(ReadFile(d)) + "\"}\n");
  // The new manifest drops b and d. Together with the blocked c this gives the sweep three
  // candidates, each with a different outcome.
  Kit("  agents:\n    - {path: agents/a.md}\n    - {path: agents/c.md}\n");
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_TRUE(fs::exists(agents + "/a/agent.md"));
  EXPECT_EQ(ReadFile(agents + "/b/agent.md"), "edited\n");
  // The emptied folder goes along with agent.md.
  EXPECT_FALSE(fs::exists(agents + "/c"));
  EXPECT_TRUE(fs::exists(d));
  EXPECT_TRUE(AnyContains(rep->Warnings, "agy: kept agent \"b\" that this kit no longer projects"));
  EXPECT_TRUE(AnyContains(rep->Warnings, "agy: removed the earlier copy of blocked agent \"c\""));
  // Leaving a file to its sibling is not worth a warning; only b and c are reported.
  EXPECT_FALSE(AnyContains(rep->Warnings, "/d/agent.md"));
  EXPECT_EQ(rep->PreservedPaths, std::vector<std::string>{agents + "/b/agent.md"});
  const std::string paths = ReadFile(out_ + "/demo/.zolvane/native-skill-paths.json");
  // The edited b stays in the record although the kit no longer exports it, so this kit's claim on
  // it survives the refresh.
  EXPECT_TRUE(Contains(paths, agents + "/b/agent.md"));
  EXPECT_FALSE(Contains(paths, agents + "/c/agent.md"));
  // Under a forced refresh the edited file is left unrecorded.
  auto req = Request();
  req.Force = true;
  rep = Emit(req);
  ASSERT_TRUE(rep.ok());
  EXPECT_TRUE(AnyContains(rep->Warnings, "agy: left agent \"b\""));
  EXPECT_FALSE(Contains(ReadFile(out_ + "/demo/.zolvane/native-skill-paths.json"),
                        agents + "/b/agent.md"));
}

// The build writes one folder per kit below OutDir and keeps its own record,
// agy-plugin-files.json, to tell its files from edited ones. The steps build on each other: a
// first build, an identical one, rules over the limit, an edited file, then a forced build.
TEST_F(AgyEmit, PluginBuildIsStableAndGuardsEdits) {
  Kit("  skills:\n    - {path: skills/review.md}\n  agents:\n    - {path: agents/rev.md}\n"
      "  rules:\n    - {path: rules/a.md}\n  hooks:\n    - {path: h.json}\n");
  File("skills/review.md", "skill\n");
  File("agents/rev.md", kAgent);
  // The 23999 letters and the line break make exactly 24000 bytes, the largest size allowed. The
  // front matter would add 13 more, so the test also shows that it is removed before counting.
  File("rules/a.md", "---\nx: 1\n---\n" + std::string(23999, 'r') + "\n");
  File("h.json", "{}");
  auto req = Request(false);
  req.Destination = runtimeinfo::Destination::kBuild;
  // A build takes no lifecycle folder; its record lies inside the plugin folder.
  req.LifecycleDir.clear();
  req.OutDir = home_.home() + "/out";
  const std::string dir = req.OutDir + "/demo";
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_TRUE(Contains(ReadFile(dir + "/plugin.json"), "\"name\": \"zolvane-demo\""));
  EXPECT_EQ(ReadFile(dir + "/rules/AGENTS.md").size(), 24000u);
  // Agents are flat files in a plugin, while the global projection uses agents/rev/agent.md.
  EXPECT_TRUE(fs::exists(dir + "/agents/rev.md"));
  EXPECT_EQ(ReadFile(dir + "/skills/review/SKILL.md"), "skill\n");
  EXPECT_TRUE(AnyContains(rep->Warnings, "agy: hooks skipped"));
  const std::string before = ReadFile(dir + "/.zolvane/agy-plugin-files.json");
  // Runs without Force over the files of the first build, so it succeeds only if the record
  // recognises them. The record must come out byte for byte the same.
  ASSERT_TRUE(Emit(req).ok());
  EXPECT_EQ(ReadFile(dir + "/.zolvane/agy-plugin-files.json"), before);

  // One byte more and the rules are left out with the limit warning.
  File("rules/a.md", std::string(24000, 'r') + "\n");
  rep = Emit(req);
  ASSERT_TRUE(rep.ok());
  EXPECT_TRUE(AnyContains(rep->Warnings, "24001 bytes, above Antigravity's 24000-byte"));
  // The earlier build did create this folder, so leaving the rules out also means removing their
  // old copy.
  EXPECT_FALSE(fs::exists(dir + "/rules"));

  // Both sides change: the file in the plugin folder and its source. Building on would overwrite
  // the edit, so the build has to stop and name the file.
  WriteFile(dir + "/agents/rev.md", "edited\n");
  File("agents/rev.md", std::string(kAgent) + "more\n");
  rep = Emit(req);
  ASSERT_FALSE(rep.ok());
  EXPECT_TRUE(Contains(rep.error().Message(), "1 file(s) in " + dir +
                                                  " were not written by the previous Zolvane "
                                                  "build or were edited since (agents/rev.md)"))
      << rep.error().Message();
  // Force alone is enough for a build folder, whereas the global roots also need
  // DestructiveForceAuthorized.
  req.Force = true;
  ASSERT_TRUE(Emit(req).ok());
  EXPECT_TRUE(Contains(ReadFile(dir + "/agents/rev.md"), "more\n"));
}

}  // namespace
}  // namespace zv::agy

namespace zv::agy {
namespace {

TEST_F(AgyEmit, RecordsAreSortedIndentedAndHtmlEscaped) {
  // Replaces the root set in SetUp with one whose name holds an ampersand, the character whose
  // escaping is tested.
  env_.Set("ZOLVANE_GEMINI_CONFIG_ROOT", home_.home() + "/a&b");
  Kit("  skills:\n    - {path: skills/x.md}\n    - {path: skills/off.md}\n");
  File("skills/x.md", "x\n");
  File("skills/off.md", "off\n");
  auto req = Request();
  // A disabled key is made of kit, export kind and item name; skills/off.md therefore answers to
  // demo/skills/off.
  req.DisabledKeys = std::set<std::string>{"demo/skills/off"};
  ASSERT_TRUE(Emit(req).ok());
  const std::string a = home_.home() + "/a\\u0026b/skills/x/SKILL.md";
  const std::string c = cli_ + "/skills/x/SKILL.md";
  // Both paths begin with the test home, so the order rests on "/a" against "/gemini" and the
  // config path comes first, escaped or not.
  const std::string first = a < c ? a : c, second = a < c ? c : a;
  EXPECT_EQ(ReadFile(out_ + "/demo/.zolvane/native-skill-paths.json"),
            "[\n  \"" + first + "\",\n  \"" + second + "\"\n]\n");
  // Both roots receive the same bytes, so one digest serves both entries.
  const std::string h = HashNativeBytes("x\n");
  EXPECT_EQ(ReadFile(out_ + "/demo/.zolvane/native-skill-hashes.json"),
            "{\n  \"" + first + "\": \"" + h + "\",\n  \"" + second + "\": \"" + h + "\"\n}\n");
  EXPECT_FALSE(fs::exists(cli_ + "/skills/off"));
}

TEST_F(AgyEmit, AgentWithoutFrontmatterIsWrittenAndNamedInWarnings) {
  Kit("  agents:\n    - {path: agents/plain.md}\n");
  File("agents/plain.md", "Just do it.\n");
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // The source has no name key, so the folder name can only come from the file name.
  const std::string text = ReadFile(config_ + "/agents/plain/agent.md");
  // The comment follows two line breaks after the text as it was.
  EXPECT_EQ(text.rfind("Just do it.\n\n\n<!-- Zolvane agy:", 0), 0u) << text;
  // There is no front matter to extend and none is made up; the missing settings are reported
  // through the warnings below.
  EXPECT_FALSE(Contains(text, "subagent: true"));
  EXPECT_TRUE(AnyContains(rep->Warnings, "read-only default tool set: plain"));
  EXPECT_TRUE(AnyContains(rep->Warnings, "add a description to load them: plain"));
  EXPECT_TRUE(AnyContains(rep->Warnings, "agy: wrote 1 agent(s)"));
}

}  // namespace
}  // namespace zv::agy
