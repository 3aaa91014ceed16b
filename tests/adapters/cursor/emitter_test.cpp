/*
 * Runs the Cursor emitter against real folders and checks what it writes, keeps, removes and
 * refuses. The usual path is to set up kit files and exports, build a request, emit, and compare
 * the disk, the report and the ownership index. That index links one emission to the next: it
 * holds the digest of what the kit last wrote, so a differing file counts as a user's edit.
 * Indexes of sibling kits are read too, and a damaged one stops the emission. Tests that only call
 * Prepare look at planned outputs, and the last two tests cover naming and text scrubbing without
 * a project.
 */
#include "adapters/cursor/emitter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "adapters/cursor/emission.h"
#include "adapters/cursor/homes.h"
#include "adapters/framework/sha.h"
#include "emitter_fixture.h"

namespace zv::cursor {
namespace {

using testfixture::Contains;
using testfixture::CursorProject;
using testfixture::Entry;
using testfixture::List;
using testfixture::Value;

// The shared kit has one skill of each form: a folder with a nested file, and a single Markdown
// file that becomes tidy/SKILL.md. Together they give three native files, the number several tests
// count on.
class CursorEmit : public CursorProject {
 protected:
  void SetUp() override {
    CursorProject::SetUp();
    Kit("skills/review/SKILL.md", "---\nname: review\n---\nReview.\n");
    Kit("skills/review/refs/a.md", "ref a\n");
    Kit("skills/tidy.md", "Tidy.\n");
    // The slash at the end of "skills/review/" marks a folder entry, which brings in the nested
    // refs/a.md without naming it.
    exports = {{"skills", List({Entry("skills/review/"), Entry("skills/tidy.md")})}};
  }
};

TEST_F(CursorEmit, WritesSkillFoldersAndOwnershipIndex) {
  framework::EmitReport r = MustEmit();
  EXPECT_EQ(Read(cursor + "/skills/review/SKILL.md"), "---\nname: review\n---\nReview.\n");
  EXPECT_EQ(Read(cursor + "/skills/review/refs/a.md"), "ref a\n");
  EXPECT_EQ(Read(cursor + "/skills/tidy/SKILL.md"), "Tidy.\n");
  EXPECT_EQ(r.FilesWritten, 4);  // three skill files and the index
  const std::string index = lifecycle + "/cursor-ownership.json";
  EXPECT_TRUE(Contains(r.WrittenPaths, index));
  EXPECT_TRUE(Contains(r.NativePaths, cursor + "/skills/review/refs/a.md"));

  json::Value idx = Index();
  std::vector<std::string> paths = IndexPaths();
  // The order matters in this comparison. It agrees with byte order, in which the capital S of
  // SKILL.md sorts before the r of refs.
  EXPECT_EQ(paths, (std::vector<std::string>{cursor + "/skills/review/SKILL.md",
                                             cursor + "/skills/review/refs/a.md",
                                             cursor + "/skills/tidy/SKILL.md"}));
  EXPECT_EQ(idx.Get("path_hashes")->GetString(cursor + "/skills/tidy/SKILL.md"),
            framework::SHA256Hex("Tidy.\n"));
  // A kit without hooks leaves the key out of the index instead of writing an empty map.
  EXPECT_EQ(idx.Get("hook_hashes"), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((cursor + "/skills/tidy/SKILL.md").c_str(), &st), 0);
  // Masking with 0777 drops the file type bits and leaves the permissions: read and write for the
  // owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case starts from a valid request and spoils one part of it, so the message can be traced to
// that change. Messages are compared in full.
TEST_F(CursorEmit, RefusesRequestsItCannotServe) {
  struct Case {
    const char* name;
    std::function<void(framework::EmitRequest&)> change;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no kit", [](framework::EmitRequest& r) { r.Kit = nullptr; },
       "cursor emitter: kit is required"},
      {"bad kit name",
       [](framework::EmitRequest& r) {
         // Changes a copy and swaps the pointer, so the kit object first put in the request keeps
         // its valid name.
         auto k = std::make_shared<kitloader::Kit>(*r.Kit);
         k->Name = "Bad Name";
         r.Kit = k;
       },
       "cursor emitter: invalid kit name \"Bad Name\": invalid kit id: must match ^[a-z0-9-]+$: "
       "\"Bad Name\""},
      {"no source", [](framework::EmitRequest& r) { r.Source = nullptr; },
       "cursor emitter: source is required"},
      {"no out dir", [](framework::EmitRequest& r) { r.OutDir.clear(); },
       "cursor emitter: resolve cursor root: OutDir is required for project cursor emit"},
      {"global form skipping activation needs OutDir too",
       [](framework::EmitRequest& r) {
         // Request() sets SkipActivation, and with that set Global does not select the Cursor
         // home: the root still comes from OutDir. The error is therefore the same as in the
         // project case above.
         r.OutDir.clear();
         r.Global = true;
       },
       "cursor emitter: resolve cursor root: OutDir is required for project cursor emit"},
      {"destination",
       [](framework::EmitRequest& r) { r.Destination = runtimeinfo::Destination::kBuild; },
       "cursor emitter: destination \"build\" is not supported by this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    framework::EmitRequest req = Request();
    c.change(req);
    auto r = Emit(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Checked once after the loop, which is enough because the cases share one project folder: a
  // write by any of them would still be there.
  EXPECT_FALSE(Exists(cursor));
  EXPECT_FALSE(Exists(project + "/.zolvane"));
}

// A global request writes below the Cursor home (ZOLVANE_CURSOR_HOME's
// .cursor), keeps its records in the lifecycle folder the caller names, and
// takes a project folder it is handed without writing there.
TEST_F(CursorEmit, GlobalFormWritesTheCursorHomeAndTheNamedLifecycleFolder) {
  const std::string base = home_.home() + "/base";
  // The trailing slash must not reach the derived paths; the root expected below is base +
  // "/.cursor" with a single slash.
  env_.Set(kHomeVariable, base + "/");
  const std::string records = home_.zolvane_home() + "/adapters/cursor/demo";
  framework::EmitRequest req = Request();
  req.Global = true;
  // Needed for the global root. With SkipActivation left on, the emitter would resolve the root
  // from OutDir, as the refusal cases show.
  req.SkipActivation = false;
  req.OutDir = home_.zolvane_home() + "/adapters/cursor";
  req.LifecycleDir = records;
  req.ProjectDir = project;
  framework::EmitReport r = MustEmit(req);
  EXPECT_EQ(Read(base + "/.cursor/skills/tidy/SKILL.md"), "Tidy.\n");
  EXPECT_TRUE(Contains(r.WrittenPaths, records + "/cursor-ownership.json"));
  auto idx = json::Decode(Read(records + "/cursor-ownership.json"));
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(idx->Get("path_hashes")->GetString(base + "/.cursor/skills/tidy/SKILL.md"),
            framework::SHA256Hex("Tidy.\n"));
  // Neither the project handed in nor the folder above the Cursor home may receive files; the
  // records belong in LifecycleDir alone.
  EXPECT_FALSE(Exists(cursor));
  EXPECT_FALSE(Exists(base + "/.zolvane"));

  auto paths = emitter.GlobalMutationPaths();
  ASSERT_TRUE(paths.ok());
  // The mutation path is the .cursor folder itself, while the anchor checked next is the home
  // folder above base, not base.
  EXPECT_EQ(*paths, std::vector<std::string>{base + "/.cursor"});
  auto anchors = emitter.GlobalMutationAnchors();
  ASSERT_TRUE(anchors.ok());
  EXPECT_EQ(*anchors, std::vector<std::string>{home_.home()});

  // The projections name the same root and records.
  auto prepared = emitter.Prepare(ctx::Context::Background(), req);
  ASSERT_TRUE(prepared.ok());
  // Projections are reached by casting the prepared object to a second interface, so a null
  // pointer here means the emitter's prepared type no longer implements it.
  auto* sp = dynamic_cast<framework::PreparedSkillProjections*>(prepared->get());
  ASSERT_NE(sp, nullptr);
  auto projections = sp->SkillProjections(ctx::Context::Background());
  ASSERT_TRUE(projections.ok());
  ASSERT_FALSE(projections->empty());
  EXPECT_EQ((*projections)[0].Root, base + "/.cursor/skills");
  EXPECT_EQ((*projections)[0].LifecycleDir, records);

  // With the variable and both home variables gone there is nothing to derive a Cursor home from,
  // so both calls must return an error instead of a relative or empty path.
  env_.Unset(kHomeVariable);
  env_.Unset("HOME");
  env_.Unset("USERPROFILE");
  EXPECT_FALSE(emitter.GlobalMutationPaths().ok());
  EXPECT_FALSE(emitter.GlobalMutationAnchors().ok());
}

// What the owned-write guard does with a file already at the destination,
// by who recorded it and how forceful the request is.
TEST_F(CursorEmit, WriteDecisions) {
  const std::string dest = cursor + "/skills/tidy/SKILL.md";
  const std::string sibling = project + "/.zolvane/adapters/cursor/other";
  const std::string kitBytes = "Tidy.\n";
  // One row describes the state before the emission, the force flags, and what must follow on
  // disk, in the report and in the index.
  struct Case {
    const char* name;
    bool ownedBefore;        // the kit wrote it on an earlier emission
    std::string onDisk;      // what is there now
    bool siblingOwnsIt;      // a sibling kit records what is there now
    bool force, destructive;
    std::string after;       // the file after the emission
    std::string warning, notice;  // "" for none
    bool claimed;
  };
  const std::string edited = "the user's tidy\n";
  const std::string modified =
      "cursor: preserving modified file \"skills/tidy.md\" (use snapshot-authorized --force to "
      "overwrite)";
  // A few rules run through the rows. Force alone changes nothing; overwriting also takes
  // DestructiveForceAuthorized. A sibling's differing file survives even both flags. An edited
  // file the kit wrote earlier stays claimed although it is preserved, whereas a preserved file it
  // never wrote is not claimed. Identical bytes are claimed only when a sibling already records
  // them, so the two kits then share the file.
  const std::vector<Case> cases = {
      {"user-edited owned file", true, edited, false, false, false, edited, modified, "", true},
      {"user-edited owned file, --force alone", true, edited, false, true, false, edited, modified,
       "", true},
      {"user-edited owned file, snapshot-authorized force", true, edited, false, true, true,
       kitBytes, "", "", true},
      {"identical unclaimed file", false, kitBytes, false, false, false, kitBytes,
       "cursor: preserving unowned file \"skills/tidy.md\" (identical content is not claimed "
       "without prior ownership)",
       "", false},
      {"identical file a sibling records", false, kitBytes, true, false, false, kitBytes, "", "",
       true},
      {"other unclaimed file", false, edited, false, false, false, edited,
       "cursor: preserving unowned file \"skills/tidy.md\" (use snapshot-authorized --force to "
       "overwrite)",
       "", false},
      {"other unclaimed file, --force alone", false, edited, false, true, false, edited,
       "cursor: preserving unowned file \"skills/tidy.md\" (use snapshot-authorized --force to "
       "overwrite)",
       "", false},
      {"other unclaimed file, snapshot-authorized force", false, edited, false, true, true,
       kitBytes, "", "", true},
      {"sibling's file", false, edited, true, false, false, edited, "",
       "cursor: deferring to sibling-owned skill file \"skills/tidy.md\"; it updates when the "
       "owning kit refreshes",
       false},
      {"sibling's file, snapshot-authorized force", false, edited, true, true, true, edited,
       "cursor: preserving sibling-owned file \"skills/tidy.md\"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the indexes of this kit and the sibling along with the files, so ownership from one
    // row cannot decide the next.
    std::filesystem::remove_all(project);
    ::mkdir(project.c_str(), 0750);
    // The order sets up the case: this emission records the digest of "Tidy.\n", and the write
    // after it replaces the file behind the index's back. Reversed, the emission would meet the
    // file as an unowned one.
    if (c.ownedBefore) MustEmit();
    zv::testing::WriteFile(dest, c.onDisk);
    // The sibling's digest is that of the bytes now on disk, so its claim is current and the file
    // does not look edited since the sibling wrote it.
    if (c.siblingOwnsIt)
      zv::testing::WriteFile(sibling + "/cursor-ownership.json",
                             "{\"paths\":[\"" + dest + "\"],\"path_hashes\":{\"" + dest + "\":\"" +
                                 framework::SHA256Hex(c.onDisk) + "\"}}");
    framework::EmitRequest req = Request();
    req.Force = c.force;
    req.DestructiveForceAuthorized = c.destructive;
    framework::EmitReport r = MustEmit(req);
    EXPECT_EQ(Read(dest), c.after);
    std::vector<std::string> mine;
    // Narrows the warnings to the tidy skill, since other files of the kit may add their own.
    // Comparing the whole filtered list also catches a repeated warning.
    for (const std::string& w : r.Warnings)
      if (w.find("skills/tidy.md") != std::string::npos) mine.push_back(w);
    EXPECT_EQ(mine, c.warning.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{c.warning});
    std::vector<std::string> notes;
    for (const std::string& n : r.Notices)
      if (n.find("skills/tidy.md") != std::string::npos) notes.push_back(n);
    EXPECT_EQ(notes, c.notice.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{c.notice});
    EXPECT_EQ(Contains(IndexPaths(), dest), c.claimed);
    // A preserved path goes with a warning. Deferring to a sibling gives a notice instead and does
    // not list the path as preserved.
    EXPECT_EQ(Contains(r.PreservedPaths, dest), !c.warning.empty());
    // Replacing what the kit had not last written is reported as forced.
    EXPECT_EQ(Contains(r.ForcedOverwrites, dest), c.after != c.onDisk);
  }
}

// The files an emission may write, known before it runs: what a forced
// install's recovery snapshot must hold.
TEST_F(CursorEmit, OutputRootsNameEveryNativeFileTheEmissionMayWrite) {
  Kit("rules/style.md", "Terse.\n");
  Kit("agents/rev.md", "---\nname: rev\n---\n");
  Kit("hooks/hooks.json", "{}");
  Kit("hooks/lib/run.sh", "#!/bin/sh\n");
  Kit("tools/x.sh", "#!/bin/sh\n");
  Kit("mcp.json", "{}");
  // The rule is exported twice, by file and by folder, yet its destination must appear once in the
  // result.
  exports["rules"] = List({Entry("rules/style.md"), Entry("rules/")});
  // The given name becomes the file name, spaces included, so agents/rev.md goes to "agents/Code
  // Reviewer.md". For the MCP entry below, the name "fs" has no such effect: the output is
  // mcp.json.
  exports["agents"] = List({Entry("agents/rev.md", "Code Reviewer")});
  exports["hooks"] = List({Entry("hooks/hooks.json"), Entry("hooks/lib/run.sh")});
  exports["scripts"] = List({Entry("tools/x.sh")});
  exports["mcp_servers"] = List({Entry("mcp.json", "fs")});
  // The kit has no such file, and no output may be listed for it; nor does its absence make the
  // call fail.
  exports["commands"] = List({Entry("commands/c.md")});
  auto prepared = emitter.Prepare(ctx::Context::Background(), Request());
  ASSERT_TRUE(prepared.ok());
  auto* roots = dynamic_cast<framework::PreparedOutputRoots*>(prepared->get());
  ASSERT_NE(roots, nullptr);
  auto got = roots->OutputRoots();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Hook files keep their subfolder, as in hooks/lib/run.sh, while tools/x.sh lands directly in
  // scripts. The ownership index is not in the list, which covers files below the Cursor root.
  EXPECT_EQ(*got, (std::vector<std::string>{
                      cursor + "/agents/Code Reviewer.md", cursor + "/hooks.json",
                      cursor + "/hooks/lib/run.sh", cursor + "/mcp.json",
                      cursor + "/rules/style.mdc", cursor + "/scripts/x.sh",
                      cursor + "/skills/review/SKILL.md", cursor + "/skills/review/refs/a.md",
                      cursor + "/skills/tidy/SKILL.md"}));
  EXPECT_FALSE(Exists(cursor));
}

// Each of these fails the emission by name, and nothing on disk changes:
// not the files written by the earlier emission, not the index.
TEST_F(CursorEmit, RefusedEmissionsLeaveEveryFileAsItWas) {
  const std::string sibling = project + "/.zolvane/adapters/cursor/other";
  zv::testing::TempDir outside;
  // arrange damages a finished installation. It runs after a successful emission, so it can rely
  // on the skill files and the index being there.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;  // the start of the error
  };
  const std::vector<Case> cases = {
      {"a link from the project to a destination",
       [&] {
         // Moves the real folder out and puts a link in its place, so the old path still resolves
         // and just the link check can stop the write. A failed ASSERT in here leaves the lambda,
         // not the test.
         std::filesystem::rename(cursor + "/skills/tidy", outside.path() + "/tidy");
         ASSERT_EQ(::symlink((outside.path() + "/tidy").c_str(), (cursor + "/skills/tidy").c_str()),
                   0);
       },
       "cursor emitter: refused write through symlink or outside root: "},
      {"a folder where a file goes",
       [&] {
         ::unlink((cursor + "/skills/tidy/SKILL.md").c_str());
         ::mkdir((cursor + "/skills/tidy/SKILL.md").c_str(), 0750);
       },
       "cursor emitter: refusing write over non-regular file \"" + cursor +
           "/skills/tidy/SKILL.md\""},
      {"a null index", [&] { zv::testing::WriteFile(lifecycle + "/cursor-ownership.json", "null"); },
       "cursor emitter: load ownership index: parse ownership index: null is not a valid "
       "ownership index"},
      {"an unparsable index",
       [&] { zv::testing::WriteFile(lifecycle + "/cursor-ownership.json", "{\"paths\":"); },
       "cursor emitter: load ownership index: parse ownership index: "},
      {"a null sibling index",
       [&] { zv::testing::WriteFile(sibling + "/cursor-ownership.json", "null"); },
       "cursor emitter: load sibling ownership: sibling other: parse ownership index: null is not "
       "a valid ownership index"},
      {"an unparsable sibling index",
       [&] { zv::testing::WriteFile(sibling + "/cursor-ownership.json", "[1,"); },
       "cursor emitter: load sibling ownership: sibling other: parse ownership index: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(project);
    // The link case leaves its moved folder here. Renaming onto a folder that is not empty fails,
    // so it has to go before that case could run again.
    std::filesystem::remove_all(outside.path() + "/tidy");
    ::mkdir(project.c_str(), 0750);
    MustEmit();
    // The kit changes, so that a completed emission would write.
    Kit("skills/tidy.md", "Tidy, v2.\n");
    c.arrange();
    // Taken after arrange, so that the damage itself belongs to the baseline and a difference can
    // come from the refused emission alone.
    auto before = zv::testing::TreeContents(project);
    auto outsideBefore = zv::testing::TreeContents(outside.path());
    auto r = Emit();
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix. The tail of some messages, such as the parser's
    // own text, is left open.
    EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u) << r.error().Message();
    EXPECT_EQ(zv::testing::TreeContents(project), before);
    EXPECT_EQ(zv::testing::TreeContents(outside.path()), outsideBefore);
    // Puts the first version back, so the next case again starts from an installation that is
    // older than the changed kit.
    Kit("skills/tidy.md", "Tidy.\n");
  }
}

// Covers two kinds of unusable export: values that are no list, and list items without a usable
// path. The statusline entry is well formed but leads to no output either. The emission still
// succeeds.
TEST_F(CursorEmit, ExportsThatAreNotListsAreIgnored) {
  exports = {{"hooks", Value::String("hooks/hooks.json")},
             {"mcp", Value::MakeMap({{"path", Value::String("mcp.json")}})},
             {"skills", List({Value::String("skills/tidy.md"), Entry("")})},
             {"statusline", List({Entry("statusline/x.js")})}};
  framework::EmitReport r = MustEmit();
  // The one file is the ownership index, which is written even when the kit yields no native
  // files.
  EXPECT_EQ(r.FilesWritten, 1);
  EXPECT_EQ(r.WrittenPaths, std::vector<std::string>{lifecycle + "/cursor-ownership.json"});
  EXPECT_EQ(zv::testing::ListNames(cursor), std::vector<std::string>{});
}

// The lifecycle folder is derived from OutDir, and it is the check of that path which rejects a
// relative folder.
TEST_F(CursorEmit, RelativeOutDirIsRefused) {
  framework::EmitRequest req = Request();
  req.OutDir = "relative/project";
  auto r = Emit(req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("cursor emitter: validate lifecycle root: cursor lifecycle "
                                     "path"),
            std::string::npos)
      << r.error().Message();
}

// A project install from the folder that holds the Cursor home would write
// the project's files over the global Cursor setup; it is refused before
// anything is written, whether the two are one path or meet through a link.
TEST_F(CursorEmit, AProjectWhoseCursorFolderIsTheCursorHomeIsRefused) {
  const std::string linked = home_.home() + "/linked-project";
  ASSERT_EQ(::symlink(project.c_str(), linked.c_str()), 0);
  // Gives the folder a user's setting that a project install could overwrite, so the comparison of
  // the tree has something to lose.
  zv::testing::WriteFile(cursor + "/mcp.json", "{\"mcpServers\": {\"mine\": {}}}\n");
  struct Case {
    const char* name;
    std::string cursor_home_base;  // ZOLVANE_CURSOR_HOME
    std::string out_dir;
  };
  // The link is used once on each side. Comparing the path strings would catch the first case but
  // miss the other two, where the names differ and the folder is the same.
  const std::vector<Case> cases = {
      {"the same folder", project, project},
      {"the project reached through a link", project, linked},
      {"the Cursor home named through a link", linked, project},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("ZOLVANE_CURSOR_HOME", c.cursor_home_base);
    auto before = zv::testing::TreeContents(project);
    framework::EmitRequest req = Request();
    req.OutDir = c.out_dir;
    auto r = Emit(req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("is the Cursor home"), std::string::npos)
        << r.error().Message();
    // The message has to point the user to the global form, which is the way to write to this
    // folder.
    EXPECT_NE(r.error().Message().find("--global"), std::string::npos);
    EXPECT_EQ(zv::testing::TreeContents(project), before);
  }
  // A Cursor home elsewhere leaves the project install as it was.
  env_.Set("ZOLVANE_CURSOR_HOME", home_.home() + "/elsewhere");
  // Shows that the refusal depends on the two folders meeting and not on the variable being set.
  MustEmit();
}

TEST_F(CursorEmit, OccupiedLifecycleFolderNeedsMergeOrForce) {
  framework::EmitRequest req = Request();
  req.Merge = false;
  ::mkdir((project + "/.zolvane").c_str(), 0750);
  ::mkdir((project + "/.zolvane/adapters").c_str(), 0750);
  ::mkdir((project + "/.zolvane/adapters/cursor").c_str(), 0750);
  ::mkdir(lifecycle.c_str(), 0750);
  // This emission also sets up the next step: it writes the index, and that makes the folder
  // occupied.
  EXPECT_TRUE(Emit(req).ok()) << "an empty lifecycle folder is not occupied";
  // Now it holds the index.
  auto r = Emit(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "cursor emitter: lifecycle dir \"" + lifecycle +
                                     "\" already exists; use --force to overwrite");
  // Force is enough here without DestructiveForceAuthorized, unlike for overwriting a user's file.
  req.Force = true;
  EXPECT_TRUE(Emit(req).ok());
}

// One installation goes through its whole life here, and each step builds on the files and index
// left by the step before. Reordering the steps changes what they test.
TEST_F(CursorEmit, UserEditsArePreservedAndStaleFilesRetired) {
  MustEmit();
  zv::testing::WriteFile(cursor + "/skills/review/refs/a.md", "mine\n");
  framework::EmitReport again = MustEmit();
  EXPECT_EQ(Read(cursor + "/skills/review/refs/a.md"), "mine\n");
  EXPECT_TRUE(Contains(again.Warnings,
                       "cursor: preserving modified file \"skills/review/refs/a.md\" (use "
                       "snapshot-authorized --force to overwrite)"));
  EXPECT_TRUE(Contains(again.PreservedPaths, cursor + "/skills/review/refs/a.md"));
  // The claim stays with the digest this kit wrote.
  EXPECT_EQ(Index().Get("path_hashes")->GetString(cursor + "/skills/review/refs/a.md"),
            framework::SHA256Hex("ref a\n"));

  // Force alone still preserves; with destructive authorisation it writes.
  framework::EmitRequest forced = Request();
  forced.Force = true;
  MustEmit(forced);
  EXPECT_EQ(Read(cursor + "/skills/review/refs/a.md"), "mine\n");
  forced.DestructiveForceAuthorized = true;
  MustEmit(forced);
  EXPECT_EQ(Read(cursor + "/skills/review/refs/a.md"), "ref a\n");

  // The kit drops the file skill and the refs file; the user edits the latter.
  zv::testing::WriteFile(cursor + "/skills/review/refs/a.md", "mine again\n");
  ::unlink((kits + "/demo/skills/review/refs/a.md").c_str());
  // tidy is dropped from the exports, while refs/a.md vanishes from a folder that is still
  // exported. Both become stale outputs, though they leave the kit in different ways.
  exports = {{"skills", List({Entry("skills/review/")})}};
  framework::EmitReport dropped = MustEmit();
  // The file still matches its recorded digest, so it can be deleted without losing a user's work.
  EXPECT_FALSE(Exists(cursor + "/skills/tidy/SKILL.md"));
  EXPECT_TRUE(Contains(dropped.Notices,
                       "cursor: removed stale owned skill file \".cursor/skills/tidy/SKILL.md\""));
  EXPECT_EQ(Read(cursor + "/skills/review/refs/a.md"), "mine again\n");
  EXPECT_TRUE(Contains(dropped.Warnings,
                       "cursor: preserving modified stale skill file "
                       "\".cursor/skills/review/refs/a.md\" (no longer emitted by this kit; remove "
                       "it manually if unneeded)"));
  // The claim on the edited stale file is kept. Without it, the last step could not recognise the
  // restored file as the kit's and would leave it behind.
  EXPECT_TRUE(Contains(IndexPaths(), cursor + "/skills/review/refs/a.md"));
  EXPECT_FALSE(Contains(IndexPaths(), cursor + "/skills/tidy/SKILL.md"));

  // Restored to the kit's content, it goes on the next emission.
  zv::testing::WriteFile(cursor + "/skills/review/refs/a.md", "ref a\n");
  // The file on disk matches the recorded digest again, so it is removed and its record goes with
  // it.
  MustEmit();
  EXPECT_FALSE(Exists(cursor + "/skills/review/refs/a.md"));
  EXPECT_FALSE(Contains(IndexPaths(), cursor + "/skills/review/refs/a.md"));
}

TEST_F(CursorEmit, IdenticalUnownedFileIsNotClaimed) {
  zv::testing::WriteFile(cursor + "/skills/tidy/SKILL.md", "Tidy.\n");
  framework::EmitReport r = MustEmit();
  EXPECT_TRUE(Contains(r.Warnings,
                       "cursor: preserving unowned file \"skills/tidy.md\" (identical content is "
                       "not claimed without prior ownership)"));
  // A claim would make the file removable: once the kit dropped the skill, the matching digest
  // would mark the user's file as stale and it would be deleted.
  EXPECT_FALSE(Contains(IndexPaths(), cursor + "/skills/tidy/SKILL.md"));
}

// The kit has no record of this path, so the differing content is taken as the user's and the
// emission goes on with a warning instead of failing.
TEST_F(CursorEmit, DifferentUnownedFileIsPreserved) {
  zv::testing::WriteFile(cursor + "/skills/tidy/SKILL.md", "the user's\n");
  framework::EmitReport r = MustEmit();
  EXPECT_EQ(Read(cursor + "/skills/tidy/SKILL.md"), "the user's\n");
  EXPECT_TRUE(Contains(r.Warnings,
                       "cursor: preserving unowned file \"skills/tidy.md\" (use "
                       "snapshot-authorized --force to overwrite)"));
}

TEST_F(CursorEmit, FolderAtDestinationFailsTheEmission) {
  ::mkdir(cursor.c_str(), 0750);
  ::mkdir((cursor + "/skills").c_str(), 0750);
  ::mkdir((cursor + "/skills/tidy").c_str(), 0750);
  ::mkdir((cursor + "/skills/tidy/SKILL.md").c_str(), 0750);
  auto r = Emit();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "cursor emitter: refusing write over non-regular file \"" +
                                     cursor + "/skills/tidy/SKILL.md\"");
  // No index may be left behind by a failed emission, as it would claim files that were perhaps
  // never written.
  EXPECT_FALSE(Exists(lifecycle + "/cursor-ownership.json"));
}

TEST_F(CursorEmit, LinksOnTheWayAreRefused) {
  zv::testing::TempDir outside;
  ::mkdir(cursor.c_str(), 0750);
  // The link replaces a folder in the middle of the path, so it has to be found by checking the
  // components above the file and not just the destination.
  ASSERT_EQ(::symlink(outside.path().c_str(), (cursor + "/skills").c_str()), 0);
  auto r = Emit();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find(
                "cursor emitter: refused write through symlink or outside root: fsutil: path "
                "traversal rejected: linked path component"),
            std::string::npos)
      << r.error().Message();
  // An empty target shows that the refusal came before a file or folder was made through the link.
  EXPECT_TRUE(zv::testing::ListNames(outside.path()).empty());
}

TEST_F(CursorEmit, LinkedDestinationFileIsRefused) {
  zv::testing::TempDir outside;
  zv::testing::WriteFile(outside.path() + "/target", "keep\n");
  ::mkdir(cursor.c_str(), 0750);
  ::mkdir((cursor + "/skills").c_str(), 0750);
  ::mkdir((cursor + "/skills/tidy").c_str(), 0750);
  // Here the last component is the link. Writing through it would replace the content of a file
  // outside the project, which is why "keep" is read back at the end.
  ASSERT_EQ(::symlink((outside.path() + "/target").c_str(),
                      (cursor + "/skills/tidy/SKILL.md").c_str()),
            0);
  auto r = Emit();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("refused write through symlink or outside root"),
            std::string::npos)
      << r.error().Message();
  EXPECT_EQ(Read(outside.path() + "/target"), "keep\n");
}

TEST_F(CursorEmit, EntryNamesCannotLeaveTheCursorRoot) {
  Kit("rules/x.md", "x\n");
  // From .cursor/rules the three steps up pass .cursor and the project and end in the home folder,
  // and ".mdc" is added to the name. The path is thus home + "/escape.mdc", which the error must
  // name in its resolved form.
  exports = {{"rules", List({Entry("rules/x.md", "../../../escape")})}};
  auto r = Emit();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "cursor emitter: native path \"" + home_.home() +
                                     "/escape.mdc\" escaped cursor root \"" + cursor + "\"");
  EXPECT_FALSE(Exists(home_.home() + "/escape.mdc"));
}

TEST_F(CursorEmit, DisabledSkillIsNotWritten) {
  framework::EmitRequest req = Request();
  // The key joins the kit name, the export kind and the skill name, not the path of the entry:
  // "skills/review/" in kit demo becomes "demo/skills/review".
  req.DisabledKeys = std::set<std::string>{"demo/skills/review"};
  framework::EmitReport r = MustEmit(req);
  EXPECT_FALSE(Exists(cursor + "/skills/review"));
  EXPECT_TRUE(Exists(cursor + "/skills/tidy/SKILL.md"));
  // Leaving out a disabled skill is the user's choice and gives no warning.
  EXPECT_TRUE(r.Warnings.empty());
}

TEST_F(CursorEmit, SiblingKitOwnershipIsRespected) {
  // A sibling kit owns the tidy skill with other content.
  const std::string sibling = project + "/.zolvane/adapters/cursor/other";
  zv::testing::WriteFile(cursor + "/skills/tidy/SKILL.md", "Other tidy.\n");
  // The sibling's index is written by hand with the digest of the bytes on disk, as if that kit
  // had been emitted before.
  zv::testing::WriteFile(
      sibling + "/cursor-ownership.json",
      "{\"paths\":[\"" + cursor + "/skills/tidy/SKILL.md\"],\"path_hashes\":{\"" + cursor +
          "/skills/tidy/SKILL.md\":\"" + framework::SHA256Hex("Other tidy.\n") + "\"}}");
  framework::EmitReport r = MustEmit();
  EXPECT_EQ(Read(cursor + "/skills/tidy/SKILL.md"), "Other tidy.\n");
  EXPECT_TRUE(Contains(r.Notices,
                       "cursor: deferring to sibling-owned skill file \"skills/tidy.md\"; it "
                       "updates when the owning kit refreshes"));
  // The path stays with the sibling alone, so dropping the skill from this kit later cannot delete
  // the other kit's file.
  EXPECT_FALSE(Contains(IndexPaths(), cursor + "/skills/tidy/SKILL.md"));

  // A sibling index that is not JSON stops the emission, naming it.
  zv::testing::WriteFile(sibling + "/cursor-ownership.json", "{oops");
  // Sibling claims cannot be known from a broken index, so the emission stops instead of treating
  // the sibling's files as unowned.
  auto bad = Emit();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind(
                "cursor emitter: load sibling ownership: sibling other: parse ownership index: ", 0),
            0u)
      << bad.error().Message();
}

TEST_F(CursorEmit, InvisibleCharactersAreStrippedFromTextOnly) {
  // The three bytes are a zero-width space in UTF-8. The literal is split because "d" is a hex
  // digit and would otherwise be read as part of the \x8B escape.
  Kit("skills/tidy.md", "Ti\xE2\x80\x8B" "dy.\n");
  // The same bytes in an image must survive, since removing them would corrupt the file. The
  // capital extension checks that case does not matter.
  Kit("skills/review/logo.PNG", "\x89PNG\xE2\x80\x8B");
  framework::EmitReport r = MustEmit();
  EXPECT_EQ(Read(cursor + "/skills/tidy/SKILL.md"), "Tidy.\n");
  EXPECT_EQ(Read(cursor + "/skills/review/logo.PNG"), "\x89PNG\xE2\x80\x8B");
  // The digest is that of the stripped text on disk. With the digest of the kit's raw bytes, the
  // next emission would take its own output for a user's edit.
  EXPECT_EQ(Index().Get("path_hashes")->GetString(cursor + "/skills/tidy/SKILL.md"),
            framework::SHA256Hex("Tidy.\n"));
}

// "null" is valid JSON, so it passes the parser and needs a check of its own. Reading it as an
// empty index would drop the kit's claims without notice.
TEST_F(CursorEmit, OwnershipIndexThatIsNullIsRefused) {
  zv::testing::WriteFile(lifecycle + "/cursor-ownership.json", "null");
  auto r = Emit();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "cursor emitter: load ownership index: parse ownership index: null is not a valid "
            "ownership index");
}

TEST_F(CursorEmit, SkillProjectionsMatchWhatApplyWrites) {
  auto prepared = emitter.Prepare(ctx::Context::Background(), Request());
  ASSERT_TRUE(prepared.ok());
  auto* sp = dynamic_cast<framework::PreparedSkillProjections*>(prepared->get());
  ASSERT_NE(sp, nullptr);
  auto projections = sp->SkillProjections(ctx::Context::Background());
  ASSERT_TRUE(projections.ok());
  EXPECT_FALSE(Exists(cursor)) << "projections write nothing";
  // There is one projection for each skill, not for each file; the files are listed inside, with
  // paths relative to the skill's folder.
  ASSERT_EQ(projections->size(), 2u);
  EXPECT_EQ((*projections)[0].Alias, "review");
  EXPECT_EQ((*projections)[0].Root, cursor + "/skills");
  EXPECT_EQ((*projections)[0].LifecycleDir, lifecycle);
  ASSERT_EQ((*projections)[0].Files.size(), 2u);
  EXPECT_EQ((*projections)[0].Files[1].Path, "refs/a.md");
  // The digest is known before the file is written, so a caller can compare a planned skill with
  // what is on disk.
  EXPECT_EQ((*projections)[1].Files[0].SHA256, framework::SHA256Hex("Tidy.\n"));
}

// A given name wins over the path in all three functions, and only the rule form may change it, by
// adding ".mdc" where that ending is absent: "style.md" becomes "style.md.mdc", while "lint.mdc"
// stays. Without a name, "skills/review/SKILL.md" gives the skill its folder name, "review", but a
// rule or agent its file name, "SKILL".
TEST(CursorNames, EntryNameDerivations) {
  struct Case {
    std::string name, path, skill, rule, agent;
  };
  std::vector<Case> cases = {
      {"", "skills/review/", "review", "review.mdc", "review"},
      {"", "skills/review/SKILL.md", "review", "SKILL.mdc", "SKILL"},
      {"", "skills/tidy.md", "tidy", "tidy.mdc", "tidy"},
      {"", "extra/x/", "extra", "x.mdc", "x"},
      {"", "rules/style.mdc", "rules", "style.mdc", "style"},
      {"style.md", "rules/a.md", "style.md", "style.md.mdc", "style.md"},
      {"lint.mdc", "rules/a.md", "lint.mdc", "lint.mdc", "lint.mdc"},
      {"Code Reviewer", "agents/cr.md", "Code Reviewer", "Code Reviewer.mdc", "Code Reviewer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.path);
    EXPECT_EQ(SkillNameFromEntry(c.name, c.path), c.skill);
    EXPECT_EQ(RuleDestName(c.name, c.path), c.rule);
    EXPECT_EQ(AgentNameFromEntry(c.name, c.path), c.agent);
  }
  // A path below the folder of its own kind keeps its subfolders, so git/commit.md stays whole.
  // Elsewhere just the file name is left, so two such files with the same name would get the same
  // key.
  EXPECT_EQ(ExportRelToKey("commands", "commands/git/commit.md"), "git/commit.md");
  EXPECT_EQ(ExportRelToKey("commands", "docs/commit.md"), "commit.md");
  EXPECT_EQ(ExportRelToKey("scripts", "tools/x.sh"), "x.sh");
}

TEST(CursorScrub, TextTestByLabel) {
  EXPECT_TRUE(IsTextPath("README"));
  // The dot belongs to the folder name, so it must not be read as an extension of README.
  EXPECT_TRUE(IsTextPath("a.v1/README"));
  EXPECT_TRUE(IsTextPath("a/b.md"));
  EXPECT_FALSE(IsTextPath("a/b.PNG"));
  EXPECT_FALSE(IsTextPath("a/b.tar.gz"));
  // The explicit length keeps the bytes after the zero, where a plain literal would end at "a". A
  // zero byte marks the content as binary, so the zero-width space stays even though the label
  // ends in .md.
  auto [zero, removed] = ScrubbedContent(std::string("a\0\xE2\x80\x8B", 5), "x.md");
  EXPECT_EQ(zero, std::string("a\0\xE2\x80\x8B", 5));
  EXPECT_EQ(removed, 0u);
  auto [bom, n] = ScrubbedContent("\xEF\xBB\xBFhi", "x.md");
  EXPECT_EQ(bom, "hi");
  // The byte order mark takes three bytes but counts as one, so the number is of characters
  // removed and not of bytes.
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace zv::cursor
