/*
 * Exercises the writers that turn a kit's files into an installed tree: category entries,
 * sidecars, exported scripts, inherited hooks and the plugin manifest, with the hook preflight
 * that can stop an install. TreeHome carries the shared state, namely a kits folder with "demo"
 * and its parent "base", the request that reads from it, and the write options. A test fills the
 * kit, puts existing files and ownership records in place, creates a write policy, and passes
 * policy, request and entries to a writer. It then checks bytes, modes and notices. The policy
 * also gathers what was written, which the manifest's digest is computed from, so plugin.json
 * comes after the other files.
 */
#include "adapters/claude_code/plugintree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "adapters/agentmodel/models.h"
#include "adapters/claude_code/agentmodels.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/claude_code/policy.h"
#include "adapters/framework/marker.h"
#include "adapters/hookrefs/plan.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/claude_home_fixture.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::PolicyHome;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Returns 0 for a missing path, so a mode check also fails when the file was not written. lstat
// looks at a symbolic link itself and does not follow it.
uint32_t Mode(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Also true for a dangling symbolic link, since the link itself exists.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A source that reads files but cannot walk folders.
class FlatSource : public kitsource::Source {
 public:
  // Shares ownership of the wrapped source and forwards the three calls below to it. Because no
  // walk is offered, the writers have to skip folder entries while file entries keep working.
  explicit FlatSource(std::shared_ptr<const kitsource::Source> inner) : inner_(std::move(inner)) {}
  Result<bool> Exists(const ctx::Context& ctx, const kitsource::KitID& kit,
                      std::string_view rel) const override {
    return inner_->Exists(ctx, kit, rel);
  }
  Result<std::vector<kitsource::KitID>> List(const ctx::Context& ctx) const override {
    return inner_->List(ctx);
  }
  Result<std::string> Read(const ctx::Context& ctx, const kitsource::KitID& kit,
                           std::string_view rel) const override {
    return inner_->Read(ctx, kit, rel);
  }

 private:
  std::shared_ptr<const kitsource::Source> inner_;
};

// A Claude home and product home (PolicyHome) plus a kits folder holding the
// kit "demo", which extends "base".
class TreeHome : public PolicyHome {
 public:
  // The request shares kit_ by pointer, so a test may still change the kit afterwards, as one does
  // with Extends.
  TreeHome() {
    kit_ = std::make_shared<kitloader::Kit>();
    kit_->Name = "demo";
    kit_->Version = "1.0.0";
    kit_->Description = "Demo kit";
    kit_->Extends = "base";
    req.Kit = kit_;
    // Reads the kits folder when asked, so files that tests add after construction are found.
    auto src = kitsource::NewLocalFS(kits.path());
    // A fatal assertion cannot be used in a constructor, as it returns; a failure is recorded here
    // and the constructor runs on.
    EXPECT_TRUE(src.ok());
    req.Source = *src;
  }
  void Kit(const std::string& rel, const std::string& data) {
    WriteFile(kits.Join("demo/" + rel), data);
  }
  // Puts a file into the parent kit, which the writers turn to when "demo" lacks the path.
  void Parent(const std::string& rel, const std::string& data) {
    WriteFile(kits.Join("base/" + rel), data);
  }
  // Wraps the source that is in the request now, so it has to be called before the writer runs.
  void NoWalk() { req.Source = std::make_shared<FlatSource>(req.Source); }
  // A plan carries path, content and kit of each file, so hook tests need no copies in the kits
  // folder.
  void Plan(std::vector<hookrefs::File> files) {
    auto plan = std::make_shared<hookrefs::Plan>();
    plan->Files = std::move(files);
    req.HookPlan = plan;
  }
  // A plugin-tree policy over <tmp>/zv-demo.
  std::unique_ptr<NativeWritePolicy> PluginPolicy() {
    // The plugin root is passed for both folders, so sidecars land inside the plugin tree. On
    // failure the result is null after a recorded error, and a caller that goes on must check it.
    auto p = NativeWritePolicy::New(false, plugin_root, plugin_root, req);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Message());
    return p.ok() ? std::move(p).value() : nullptr;
  }

  TempDir kits;
  TempDir out;
  // Initialized from out, so out has to stay declared above it.
  std::string plugin_root = out.Join("zv-demo");
  std::shared_ptr<kitloader::Kit> kit_;
  ctx::Context ctx = ctx::Context::Background();
  io::StringWriter scrub;
  // No agent model step is given, which leaves the adapter's own one in force. The options point
  // at scrub, so a copy of them must not outlive this object.
  TreeWriteOptions opts{std::nullopt, &scrub};
};

// --- Path rules ---------------------------------------------------------------

TEST(PluginTreePaths, HookScriptsAndNodeScripts) {
  struct Case {
    const char* path;
    // Also gives the expected mode: 0750 for a hook script, 0600 otherwise.
    bool hook_script;
    bool node;
  };
  // Extensions match in either case (run.SH, tool.JS), and backslashes count as separators. A hook
  // script needs both a place under hooks/ and a script extension: hooks/readme.md and agents/x.sh
  // have one of the two and fail. The extension must be that of the file, so hooks.js/readme and
  // scripts/dir.js/tool do not count.
  const Case cases[] = {
      {"hooks/run.SH", true, false},     {"hooks/a/b.cjs", true, true},
      {"hooks\\lib\\x.mjs", true, true}, {"./hooks/x.js", true, true},
      {"hooks/readme.md", false, false}, {"agents/x.sh", false, false},
      {"scripts/tool.JS", false, true},  {"scripts/tool.py", false, false},
      {"hooks.js/readme", false, false}, {"scripts/dir.js/tool", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHookScriptPath(c.path), c.hook_script) << c.path;
    EXPECT_EQ(TreeFileMode(c.path), c.hook_script ? 0750u : 0600u) << c.path;
    EXPECT_EQ(IsNodeScriptRel(c.path), c.node) << c.path;
  }
}

// A given name wins. Without one, the segment after skills/ is taken and .md dropped, so
// skills/review/refs/ still yields review; outside skills/ the first segment serves, as in
// extra/tool giving extra.
TEST(PluginTreePaths, SkillNamesAndTreeRelativePaths) {
  EXPECT_EQ(SkillNameFromExportEntry("zv-review", "skills/review/"), "zv-review");
  EXPECT_EQ(SkillNameFromExportEntry("", "skills/review/"), "review");
  EXPECT_EQ(SkillNameFromExportEntry("", "skills/review/refs/"), "review");
  EXPECT_EQ(SkillNameFromExportEntry("", "skills/lint.md"), "lint");
  EXPECT_EQ(SkillNameFromExportEntry("", "extra/tool"), "extra");

  struct Case {
    const char* category;
    const char* name;
    const char* entry;
    const char* file;
    const char* want;
  };
  // For a named skill the entry's prefix is replaced by skills/<name>: skills/review/refs/a.md
  // under entry skills/review/ becomes skills/zv-review/refs/a.md. Both paths are cleaned before
  // they are compared, as the row with ./ and // shows. An empty name keeps the path, and the
  // agents row keeps it in spite of a name.
  const Case cases[] = {
      {"skills", "zv-review", "skills/review/", "skills/review/refs/a.md",
       "skills/zv-review/refs/a.md"},
      {"skills", "", "skills/review/", "skills/review/SKILL.md", "skills/review/SKILL.md"},
      {"skills", "zv-review", "skills/review", "skills/review", "skills/zv-review"},
      {"skills", "n", "./skills/review/", "skills//review/x.md", "skills/n/x.md"},
      {"agents", "zv-review", "agents/", "agents/a.md", "agents/a.md"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PluginRelPathForEntry(c.category, c.name, c.entry, c.file), c.want) << c.file;
}

// The list is tied to one skill: plans/a.md is skipped below skills/qm-dashboard but kept below
// skills/review. In the public folder it goes by file, so qm-logo.png is skipped and other.png is
// not.
TEST(PluginTreePaths, DashboardSkipList) {
  EXPECT_TRUE(ShouldSkipPluginDirFile("skills/qm-dashboard/plans/a.md"));
  EXPECT_TRUE(ShouldSkipPluginDirFile("skills/qm-dashboard/temp/x/y"));
  EXPECT_TRUE(ShouldSkipPluginDirFile("skills\\qm-dashboard\\server\\coverage_output.txt"));
  EXPECT_TRUE(ShouldSkipPluginDirFile("skills/qm-dashboard/app/public/qm-logo.png"));
  EXPECT_FALSE(ShouldSkipPluginDirFile("skills/qm-dashboard/SKILL.md"));
  EXPECT_FALSE(ShouldSkipPluginDirFile("skills/qm-dashboard/app/public/other.png"));
  EXPECT_FALSE(ShouldSkipPluginDirFile("skills/review/plans/a.md"));
}

TEST(PluginTreePaths, SidecarPathsAndStub) {
  // The category prefix is taken off before it is added again, so schemas does not appear twice. A
  // path outside the category, such as other/b.json, is kept whole below it.
  EXPECT_EQ(SidecarPath("/l", "schemas", "schemas/a/b.json"), "/l/.zolvane/schemas/a/b.json");
  EXPECT_EQ(SidecarPath("/l", "schemas", "other/b.json"), "/l/.zolvane/schemas/other/b.json");
  // The path counts from the folder of the stub. From /p/.zolvane/scripts two steps up reach /p,
  // and a stub one folder deeper needs three.
  EXPECT_EQ(SidecarStubRequirePath("/p/.zolvane/scripts/tool.cjs", "/p/scripts/tool.cjs"),
            "../../scripts/tool.cjs");
  EXPECT_EQ(SidecarStubRequirePath("/p/.zolvane/scripts/a/b.mjs", "/p/scripts/a/b.mjs"),
            "../../../scripts/a/b.mjs");
  // The leading ./ is needed because Node looks up a bare run.js as a package and not as a file.
  EXPECT_EQ(SidecarStubRequirePath("/p/x/stub.js", "/p/x/run.js"), "./run.js");
  EXPECT_EQ(SidecarStubRequirePath("/p/x/stub.js", "/p/x"), "./");
  // No relative path between a relative and an absolute path: the absolute one.
  std::string abs = SidecarStubRequirePath("rel/stub.js", "/abs/run.js");
  EXPECT_EQ(abs, "/abs/run.js");

  EXPECT_EQ(NodeScriptSidecarStub("../../scripts/tool.cjs"),
            "#!/usr/bin/env node\n"
            "// Zolvane sidecar stub: forwards to the runnable script beside hooks.\n"
            "require(\"../../scripts/tool.cjs\");\n");
  // A quote, a backslash, a newline or U+2028 in the path would otherwise break the string
  // literal; older JavaScript treats U+2028 as a line end there. The newline comes out as \x0a.
  EXPECT_EQ(NodeScriptSidecarStub("./a\"b\\c\nd\xe2\x80\xa8"),
            "#!/usr/bin/env node\n"
            "// Zolvane sidecar stub: forwards to the runnable script beside hooks.\n"
            "require(\"./a\\\"b\\\\c\\x0ad\\u2028\");\n");
}

// --- Helpers ------------------------------------------------------------------

TEST(PluginTreeHelpers, ReadFromChainFallsBackToTheDirectParentOnly) {
  TreeHome h;
  h.Kit("agents/own.md", "own");
  h.Parent("agents/inherited.md", "inherited");
  // Sits in a third kit that "demo" does not extend, so the lookup must fail although the file
  // exists in the same kits folder.
  WriteFile(h.kits.Join("root/agents/far.md"), "far");
  auto own = ReadFromChain(h.ctx, "demo", "agents/own.md", h.req);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, "own");
  auto inherited = ReadFromChain(h.ctx, "demo", "agents/inherited.md", h.req);
  ASSERT_TRUE(inherited.ok()) << inherited.error().Message();
  EXPECT_EQ(*inherited, "inherited");
  auto missing = ReadFromChain(h.ctx, "demo", "agents/far.md", h.req);
  ASSERT_FALSE(missing.ok());
  // The error names the kit that was asked for, which lets a user find the entry at fault.
  EXPECT_NE(missing.error().Message().find("demo"), std::string::npos)
      << missing.error().Message();
  // An invalid parent id is never asked.
  h.kit_->Extends = "../base";
  EXPECT_FALSE(ReadFromChain(h.ctx, "demo", "agents/inherited.md", h.req).ok());
}

// Missing and empty folders both give false without an error, so a caller need not test for
// existence first. Errors are left for paths that cannot be listed.
TEST(PluginTreeHelpers, DirIsOccupied) {
  TempDir d;
  auto missing = DirIsOccupied(d.Join("none"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  auto empty = DirIsOccupied(d.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(*empty);
  WriteFile(d.Join("x"), "1");
  auto occupied = DirIsOccupied(d.path());
  ASSERT_TRUE(occupied.ok());
  EXPECT_TRUE(*occupied);
  EXPECT_FALSE(DirIsOccupied(d.Join("x")).ok());  // a file cannot be listed
}

// --- Category entries ---------------------------------------------------------

TEST(WritePluginEntries, NativeSkillsAreRerootedUnderTheirNames) {
  TreeHome h;
  h.Kit("skills/review/SKILL.md", "review skill\n");
  h.Kit("skills/review/refs/a.md", "ref\n");
  h.Kit("skills/plain/SKILL.md", "plain\n");
  h.Kit("skills/single.md", "single\n");
  auto p = h.Policy();
  TreeWriteResult r;
  Status err = WritePluginEntries(h.ctx, h.runtime, "skills", *p, h.req,
                                  {{"zv-review", "skills/review/"},
                                   {"", "skills/plain/"},
                                   {"", "skills/single.md"}},
                                  &r, h.opts);
  // A Status is true when it holds an error, so ASSERT_FALSE means success throughout these tests.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(h.R("skills/zv-review/SKILL.md")), "review skill\n");
  EXPECT_EQ(ReadFile(h.R("skills/zv-review/refs/a.md")), "ref\n");
  // The entry's name takes the place of the kit's folder name; the skill must not appear under
  // both.
  EXPECT_FALSE(Exists(h.R("skills/review")));
  EXPECT_EQ(ReadFile(h.R("skills/plain/SKILL.md")), "plain\n");
  EXPECT_EQ(ReadFile(h.R("skills/single.md")), "single\n");
  EXPECT_EQ(Mode(h.R("skills/single.md")), 0600u);
  EXPECT_EQ(Mode(h.R("skills/zv-review/refs")), 0750u);
  // Two files from the renamed skill and one from each of the other entries; the folders created
  // on the way are not counted.
  EXPECT_EQ(r.filesWritten, 4);
  // Follows the order of the entries, and inside the folder entry SKILL.md comes before refs/a.md.
  EXPECT_EQ(r.writtenPaths,
            (std::vector<std::string>{h.R("skills/zv-review/SKILL.md"),
                                      h.R("skills/zv-review/refs/a.md"),
                                      h.R("skills/plain/SKILL.md"), h.R("skills/single.md")}));
  EXPECT_TRUE(r.notices.empty());
}

TEST(WritePluginEntries, DisabledSkillIsSkippedOnlyInTheSkillsCategory) {
  TreeHome h;
  h.Kit("skills/review/SKILL.md", "s\n");
  h.Kit("skills/keep/SKILL.md", "k\n");
  h.Kit("commands/review.md", "c\n");
  // Keys have the form kit/category/name. A key for the command is set as well, so that
  // commands/review.md being written shows the key has no effect there.
  h.req.DisabledKeys = std::set<std::string>{"demo/skills/review", "demo/commands/review"};
  auto p = h.Policy();
  TreeWriteResult r;
  ASSERT_FALSE(WritePluginEntries(h.ctx, h.runtime, "skills", *p, h.req,
                                  {{"", "skills/review/"}, {"", "skills/keep/"}}, &r, h.opts));
  ASSERT_FALSE(WritePluginEntries(h.ctx, h.runtime, "commands", *p, h.req,
                                  {{"review", "commands/review.md"}}, &r, h.opts));
  EXPECT_FALSE(Exists(h.R("skills/review")));
  EXPECT_TRUE(Exists(h.R("skills/keep/SKILL.md")));
  EXPECT_TRUE(Exists(h.R("commands/review.md")));
  EXPECT_TRUE(r.notices.empty());
  // The result adds up over both calls: skills/keep/SKILL.md and commands/review.md.
  EXPECT_EQ(r.filesWritten, 2);
}

TEST(WritePluginEntries, FolderFromTheParentAndMissingFileNamesTheKit) {
  TreeHome h;
  // The kit itself has no rules folder, so the folder entry is walked in "base".
  h.Parent("rules/a.md", "parent rule\n");
  auto p = h.Policy();
  TreeWriteResult r;
  ASSERT_FALSE(WritePluginEntries(h.ctx, h.runtime, "rules", *p, h.req, {{"", "rules/"}}, &r,
                                  h.opts));
  EXPECT_EQ(ReadFile(h.R("rules/a.md")), "parent rule\n");

  Status err = WritePluginEntries(h.ctx, h.runtime, "rules", *p, h.req, {{"", "rules/none.md"}},
                                  &r, h.opts);
  ASSERT_TRUE(err);
  // Reads the same path straight from the source to get the underlying text. The emitter's message
  // must end with the error of the kit's own read.
  auto own = h.req.Source->Read(h.ctx, "demo", "rules/none.md");
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(err.Message(), "claude-code emitter: read \"rules/none.md\" from kit \"demo\": " +
                               own.error().Message());
  EXPECT_EQ(r.filesWritten, 1);  // what was written before the failure stays reported
}

TEST(WritePluginEntries, SourceWithoutWalkGivesANoticeForTreeFolders) {
  TreeHome h;
  h.Kit("rules/a.md", "r\n");
  h.Kit("rules/b.md", "file entry\n");
  h.NoWalk();
  auto p = h.Policy();
  TreeWriteResult r;
  ASSERT_FALSE(WritePluginEntries(h.ctx, h.runtime, "rules", *p, h.req,
                                  {{"", "rules/"}, {"", "rules/b.md"}}, &r, h.opts));
  // The notice covers the folder entry alone; the file entry after it is still written, so the
  // skip does not end the run.
  EXPECT_EQ(r.notices, std::vector<std::string>{
                           "skipped directory entry \"rules/\" - source does not support WalkDir"});
  EXPECT_FALSE(Exists(h.R("rules/a.md")));
  EXPECT_TRUE(Exists(h.R("rules/b.md")));

  // Sidecars and script collection skip the same folder without a notice, so an empty result from
  // them is no proof that the kit has no files.
  TreeWriteResult side;
  ASSERT_FALSE(WriteSidecarEntries(h.ctx, h.lifecycle, "schemas", *p, h.req, {{"", "rules/"}},
                                   &side, h.opts));
  EXPECT_TRUE(side.notices.empty());
  EXPECT_EQ(side.filesWritten, 0);
  auto scripts = CollectScriptFiles(h.ctx, {{"", "rules/"}}, h.req);
  ASSERT_TRUE(scripts.ok());
  EXPECT_TRUE(scripts->empty());
}

// hooks/ has to be the first segment of the kit path. commands/hooks/run.sh has a hooks folder and
// a script extension, and still gets the 0600 of an ordinary file.
TEST(WritePluginEntries, HookScriptModeFollowsTheKitPath) {
  TreeHome h;
  h.Kit("agents/x.sh", "#!/bin/sh\n");
  h.Kit("commands/hooks/run.sh", "#!/bin/sh\n");
  auto p = h.Policy();
  TreeWriteResult r;
  ASSERT_FALSE(
      WritePluginEntries(h.ctx, h.runtime, "agents", *p, h.req, {{"", "agents/x.sh"}}, &r, h.opts));
  ASSERT_FALSE(WritePluginEntries(h.ctx, h.runtime, "commands", *p, h.req, {{"", "commands/"}}, &r,
                                  h.opts));
  EXPECT_EQ(Mode(h.R("agents/x.sh")), 0600u);
  EXPECT_EQ(Mode(h.R("commands/hooks/run.sh")), 0600u);
}

// A skill's helper script that its owner may run in the kit stays runnable
// where it is installed, natively and in a plugin tree, also when an earlier
// install left a copy without the bit; other files stay private.
TEST(WritePluginEntries, AnExecutableKitFileKeepsItsOwnersExecuteBit) {
  TreeHome h;
  h.Kit("skills/probe/SKILL.md", "---\nname: probe\ndescription: d\n---\nx\n");
  h.Kit("skills/probe/scripts/helper.sh", "#!/bin/sh\necho ok\n");
  h.Kit("skills/probe/scripts/data.txt", "data\n");
  h.Kit("commands/run.sh", "#!/bin/sh\n");
  // 0755 here and 0700 below both end as 0700: the owner's execute bit is added to the usual 0600,
  // and the bits for group and others are not carried over.
  ASSERT_EQ(::chmod(h.kits.Join("demo/skills/probe/scripts/helper.sh").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(h.kits.Join("demo/commands/run.sh").c_str(), 0700), 0);
  // An older copy with other bytes and without the execute bit. Recording it as owned is what lets
  // the native install replace it, and the replacement must bring the new mode along with the
  // content.
  WriteFile(h.R("skills/probe/scripts/helper.sh"), "#!/bin/sh\necho old\n");
  ::chmod(h.R("skills/probe/scripts/helper.sh").c_str(), 0600);
  h.Own(h.R("skills/probe/scripts/helper.sh"), "#!/bin/sh\necho old\n");
  for (bool plugin : {false, true}) {
    SCOPED_TRACE(plugin ? "plugin tree" : "native");
    // Policy and root have to be switched together, because the plugin policy was created for
    // plugin_root.
    auto p = plugin ? h.PluginPolicy() : h.Policy();
    const std::string root = plugin ? h.plugin_root : h.runtime;
    TreeWriteResult r;
    ASSERT_FALSE(WritePluginEntries(h.ctx, root, "skills", *p, h.req, {{"probe", "skills/probe/"}},
                                    &r, h.opts));
    ASSERT_FALSE(
        WritePluginEntries(h.ctx, root, "commands", *p, h.req, {{"", "commands/run.sh"}}, &r, h.opts));
    EXPECT_EQ(Mode(root + "/skills/probe/scripts/helper.sh"), 0700u);
    EXPECT_EQ(ReadFile(root + "/skills/probe/scripts/helper.sh"), "#!/bin/sh\necho ok\n");
    EXPECT_EQ(Mode(root + "/skills/probe/scripts/data.txt"), 0600u);
    EXPECT_EQ(Mode(root + "/skills/probe/SKILL.md"), 0600u);
    EXPECT_EQ(Mode(root + "/commands/run.sh"), 0700u);
  }
}

TEST(WritePluginEntries, PreservedUserFileIsReportedNotOwned) {
  TreeHome h;
  // The description keeps the missing-description warning away, so that the preservation notice is
  // the one notice expected below.
  h.Kit("agents/a.md", "---\ndescription: kit\n---\nkit\n");
  // No ownership record goes with this file, so it counts as the user's: the bytes stay, and the
  // path is left out of writtenPaths, which would claim it for the kit.
  WriteFile(h.R("agents/a.md"), "mine\n");
  auto p = h.Policy();
  TreeWriteResult r;
  ASSERT_FALSE(
      WritePluginEntries(h.ctx, h.runtime, "agents", *p, h.req, {{"", "agents/a.md"}}, &r, h.opts));
  EXPECT_EQ(ReadFile(h.R("agents/a.md")), "mine\n");
  EXPECT_EQ(r.filesWritten, 0);
  EXPECT_TRUE(r.writtenPaths.empty());
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_NE(r.notices[0].find("preserving untracked native file \"agents/a.md\""),
            std::string::npos)
      << r.notices[0];
}

TEST(WritePluginEntries, ContentFilterRunsBeforeTheWrite) {
  TreeHome h;
  // The literal is split before the b because b is a hex digit and would be read as part of the
  // escape.
  h.Kit("rules/a.md", "a\xe2\x80\x8b" "b\n");  // a zero-width space
  auto p = h.Policy();
  TreeWriteResult r;
  ASSERT_FALSE(
      WritePluginEntries(h.ctx, h.runtime, "rules", *p, h.req, {{"", "rules/a.md"}}, &r, h.opts));
  EXPECT_EQ(ReadFile(h.R("rules/a.md")), "ab\n");
}

TEST(WritePluginEntries, UnsafeNamesAndPathsAreRefusedBeforeAnyWrite) {
  TreeHome h;
  h.Kit("skills/review/SKILL.md", "s\n");
  auto p = h.Policy();
  // Covers a climb out of the tree, separators of both kinds and a bare "..". The kit path is
  // valid here, so the name alone causes the refusal.
  for (const char* name : {"../../../escape", "a/b", "..", "a\\b"}) {
    TreeWriteResult r;
    Status err = WritePluginEntries(h.ctx, h.runtime, "skills", *p, h.req,
                                    {{name, "skills/review/"}}, &r, h.opts);
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.Message().find("unsafe skill name"), std::string::npos) << err.Message();
    EXPECT_EQ(r.filesWritten, 0);
  }
  // Here the name is empty and the entry's own path leaves the kit, which is refused with a
  // different message.
  TreeWriteResult r;
  Status err =
      WritePluginEntries(h.ctx, h.runtime, "rules", *p, h.req, {{"", "../outside.md"}}, &r, h.opts);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("unsafe kit path"), std::string::npos) << err.Message();
  EXPECT_FALSE(Exists(h.runtime + "/../outside.md"));
  // The policy is shared by all the attempts above, so its empty list shows that none of them got
  // as far as a write.
  EXPECT_TRUE(p->writtenPaths.empty());
}

// A native install has no plugin root for Claude Code to put in command and
// skill bodies: both spellings of the variable there name the runtime root
// (the project's through its variable); other files, and every file of a
// plugin tree, keep the text as the kit wrote it.
TEST(WritePluginEntries, NativeCommandAndSkillBodiesGetThePluginRootRewritten) {
  const std::string body =
      "Run !`bash \"${CLAUDE_PLUGIN_ROOT}/scripts/x.sh\"` or $CLAUDE_PLUGIN_ROOT/scripts/y.sh.\n";
  const std::string agent = "---\nname: a\ndescription: d\n---\n" + body;
  for (const char* mode : {"global", "project", "plugin tree"}) {
    SCOPED_TRACE(mode);
    TreeHome h;
    // In the "plugin tree" pass nativeRoot stays unset and want stays equal to body. The files go
    // to the same runtime root in the three passes, so the options alone decide whether text is
    // rewritten.
    TreeWriteOptions opts = h.opts;
    std::string want = body;
    if (std::string(mode) == "global") {
      // The second value is the project flag. False inserts the runtime root as an absolute path;
      // true inserts ${CLAUDE_PROJECT_DIR:-$PWD}/.claude, which does not tie the text to one
      // location.
      opts.nativeRoot = TreeWriteOptions::NativeRoot{h.runtime, false};
      want = "Run !`bash \"" + h.runtime + "/scripts/x.sh\"` or " + h.runtime + "/scripts/y.sh.\n";
    } else if (std::string(mode) == "project") {
      opts.nativeRoot = TreeWriteOptions::NativeRoot{h.runtime, true};
      want = "Run !`bash \"${CLAUDE_PROJECT_DIR:-$PWD}/.claude/scripts/x.sh\"` or "
             "${CLAUDE_PROJECT_DIR:-$PWD}/.claude/scripts/y.sh.\n";
    }
    h.Kit("commands/ship.md", body);
    h.Kit("skills/probe/SKILL.md", body);
    h.Kit("skills/probe/scripts/run.sh", body);
    h.Kit("agents/a.md", agent);
    auto p = h.Policy();
    TreeWriteResult r;
    ASSERT_FALSE(WritePluginEntries(h.ctx, h.runtime, "commands", *p, h.req,
                                    {{"", "commands/ship.md"}}, &r, opts));
    ASSERT_FALSE(WritePluginEntries(h.ctx, h.runtime, "skills", *p, h.req,
                                    {{"probe", "skills/probe/"}}, &r, opts));
    ASSERT_FALSE(
        WritePluginEntries(h.ctx, h.runtime, "agents", *p, h.req, {{"", "agents/a.md"}}, &r, opts));
    EXPECT_EQ(ReadFile(h.R("commands/ship.md")), want);
    EXPECT_EQ(ReadFile(h.R("skills/probe/SKILL.md")), want);
    // Being inside a skill folder is not enough: the helper script keeps the variable although
    // SKILL.md beside it is rewritten.
    EXPECT_EQ(ReadFile(h.R("skills/probe/scripts/run.sh")), body);
    EXPECT_EQ(ReadFile(h.R("agents/a.md")), agent);
  }
}

// An agent that Claude Code would refuse for want of a description is still
// written, with one warning naming its file; an agent with one gets none.
TEST(WritePluginEntries, AnAgentWithoutADescriptionIsNamedInAWarning) {
  TreeHome h;
  h.Kit("agents/good.md", "---\nname: good\ndescription: Does things\n---\nBody.\n");
  h.Kit("agents/bare.md", "---\nname: bare\n---\nBody.\n");
  // An empty description counts as missing, just like front matter without the key and a file
  // without front matter.
  h.Kit("agents/blank.md", "---\nname: blank\ndescription: \"\"\n---\nBody.\n");
  h.Kit("agents/plain.md", "No front matter at all.\n");
  auto p = h.Policy();
  TreeWriteResult r;
  ASSERT_FALSE(WritePluginEntries(h.ctx, h.runtime, "agents", *p, h.req, {{"", "agents/"}}, &r,
                                  h.opts));
  // Collects the files that were named, so that a warning too many fails the comparison as well as
  // one too few.
  std::vector<std::string> named;
  for (const std::string& n : r.notices)
    for (const char* f : {"good", "bare", "blank", "plain"})
      if (n.find("\"agents/" + std::string(f) + ".md\" has no description") != std::string::npos)
        named.push_back(f);
  EXPECT_EQ(named, (std::vector<std::string>{"bare", "blank", "plain"}));
  EXPECT_TRUE(Exists(h.R("agents/bare.md")));
  // The check called on its own answers with an empty string when there is nothing to warn about.
  EXPECT_EQ(MissingAgentDescriptionWarning("agents/good.md", ReadFile(h.R("agents/good.md"))), "");
}

// The agent model step is handed the agent's name and told whether the kit
// owns the file after the write.
TEST(WritePluginEntries, AgentFilesGoThroughTheAgentModelStep) {
  TreeHome h;
  h.Kit("agents/Reviewer.MD", "---\nmodel: opus\n---\nbody\n");
  h.Kit("agents/dir/helper.md", "---\nmodel: opus\n---\nhelp\n");
  h.Kit("agents/notes.txt", "not an agent\n");
  h.Kit("commands/c.md", "---\nmodel: opus\n---\n");
  // Has no ownership record, so the policy will keep it. The step still runs for this agent, and
  // finish is then told that the file was not accepted.
  WriteFile(h.R("agents/dir/helper.md"), "user's own\n");
  std::vector<std::string> applied, reconciled;
  std::vector<std::pair<std::string, bool>> finished;
  AgentModelStep step;
  // Replaces the model in a copy of the content. If a file without "opus", such as notes.txt, were
  // handed in, find would give npos and replace would throw, so a wrongly chosen file cannot pass
  // unnoticed.
  step.apply = [&](const std::string& agent, std::string_view content,
                   const framework::EmitRequest&, std::vector<std::string>* warnings) {
    applied.push_back(agent);
    // Pushed for both agents, so twice in the first call, to see that the notices keep a single
    // copy.
    warnings->push_back("same warning");
    std::string s(content);
    return s.replace(s.find("opus"), 4, "sonnet");
  };
  // Gets two texts: the kit's bytes, which must still say opus, and the text after apply. What it
  // returns is written, as the added last line shows in Reviewer.MD.
  step.reconcile = [&](NativeWritePolicy&, const std::string& agent, const std::string& dest,
                       std::string_view kit_content, const framework::EmitRequest&,
                       std::string desired) -> Result<std::string> {
    reconciled.push_back(agent + "@" + dest);
    EXPECT_NE(kit_content.find("opus"), std::string_view::npos);
    return desired + "reconciled\n";
  };
  // Runs after the write, since accepted depends on what the policy did with the file.
  step.finish = [&](NativeWritePolicy&, const std::string& dest, bool accepted) {
    finished.emplace_back(dest, accepted);
    return std::vector<std::string>{"finished " + dest};
  };
  TreeWriteOptions opts{step, &h.scrub};
  auto p = h.Policy();
  TreeWriteResult r;
  ASSERT_FALSE(WritePluginEntries(h.ctx, h.runtime, "agents", *p, h.req,
                                  {{"code-reviewer", "agents/Reviewer.MD"},
                                   {"", "agents/dir/"},
                                   {"", "agents/notes.txt"}},
                                  &r, opts));
  ASSERT_FALSE(WritePluginEntries(h.ctx, h.runtime, "commands", *p, h.req,
                                  {{"", "commands/c.md"}}, &r, opts));
  // The entry's name goes before the file name, hence code-reviewer; in a folder entry without a
  // name it is the file name without .md. The .MD extension is recognized too, while notes.txt and
  // the command do not reach the step.
  EXPECT_EQ(applied, (std::vector<std::string>{"code-reviewer", "helper"}));
  EXPECT_EQ(reconciled, (std::vector<std::string>{"code-reviewer@" + h.R("agents/Reviewer.MD"),
                                                  "helper@" + h.R("agents/dir/helper.md")}));
  EXPECT_EQ(finished, (std::vector<std::pair<std::string, bool>>{
                          {h.R("agents/Reviewer.MD"), true}, {h.R("agents/dir/helper.md"), false}}));
  EXPECT_EQ(ReadFile(h.R("agents/Reviewer.MD")), "---\nmodel: sonnet\n---\nbody\nreconciled\n");
  EXPECT_EQ(ReadFile(h.R("agents/notes.txt")), "not an agent\n");
  EXPECT_EQ(ReadFile(h.R("commands/c.md")), "---\nmodel: opus\n---\n");
  // The application's warning once; each finish warning; the preservation notice.
  EXPECT_EQ(std::count(r.notices.begin(), r.notices.end(), "same warning"), 1);
  EXPECT_TRUE(Contains(r.notices, "finished " + h.R("agents/Reviewer.MD")));
  EXPECT_TRUE(Contains(r.notices, "finished " + h.R("agents/dir/helper.md")));

  // A reconcile failure ends the run unchanged.
  step.reconcile = [](NativeWritePolicy&, const std::string&, const std::string&, std::string_view,
                      const framework::EmitRequest&,
                      std::string) -> Result<std::string> { return Error::New("live unreadable"); };
  // The earlier options hold their own copy of the step, so the replaced reconcile takes effect
  // only through a new options value.
  TreeWriteOptions failing{step, &h.scrub};
  Status err = WritePluginEntries(h.ctx, h.runtime, "agents", *p, h.req,
                                  {{"", "agents/Reviewer.MD"}}, &r, failing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "live unreadable");
}

// Without a step in the options the adapter's own agent model step runs:
// the configured model is written, a model the user edited in the live file
// is kept, and both outcomes are recorded.
TEST(WritePluginEntries, DefaultAgentModelStepAppliesAndReconciles) {
  TreeHome h;
  // The kit asks for opus; the overrides below turn that into claude-sonnet-4, so a freshly
  // written agent ends up equal to last.
  const std::string kit_agent = "---\nname: x\ndescription: d\nmodel: opus\n---\nbody\n";
  h.Kit("agents/writer.md", kit_agent);
  h.Kit("agents/team/reviewer.md", kit_agent);
  const std::string reviewer = h.R("agents/team/reviewer.md");
  // The last install wrote the configured model; the user changed it since.
  const std::string last = "---\nname: x\ndescription: d\nmodel: claude-sonnet-4\n---\nbody\n";
  WriteFile(reviewer, "---\nname: x\ndescription: d\nmodel: my-model\n---\nbody\n");
  // Records the bytes of the last install and not those on disk. The difference between the two is
  // how a later change by the user can be told.
  h.Own(reviewer, last);
  h.req.ModelTierOverrides = std::map<std::string, std::string>{{"opus", "claude-sonnet-4"}};
  h.req.AgentModelReconcile = agentmodel::Reconcile{};
  // Both halves of the baseline name claude-sonnet-4. The configured model still agrees with that
  // and the live my-model does not, so the change lies on the user's side and is kept.
  h.req.AgentModelReconcile->Base[agentmodel::PathKey(reviewer)] =
      agentmodel::Baseline{{"claude-sonnet-4", ""}, {"claude-sonnet-4", ""}};
  auto p = h.Policy();
  TreeWriteResult r;
  // Built without a step, so the adapter's own one is used.
  TreeWriteOptions opts;
  opts.scrubWarnings = &h.scrub;
  Status err = WritePluginEntries(h.ctx, h.runtime, "agents", *p, h.req,
                                  {{"", "agents/writer.md"}, {"", "agents/team/"}}, &r, opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(h.R("agents/writer.md")), last);
  EXPECT_EQ(ReadFile(reviewer), "---\nname: x\ndescription: d\nmodel: my-model\n---\nbody\n");
  // reviewer.md counts as written although its model is the user's: the file still belongs to the
  // kit and stays in the record of the install.
  EXPECT_EQ(r.writtenPaths, (std::vector<std::string>{h.R("agents/writer.md"), reviewer}));
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_EQ(r.notices[0].rfind("claude-code: agent \"reviewer\" keeps model my-model", 0), 0u)
      << r.notices[0];
  auto records = AgentModelRecords(*p);
  // One record for each agent in the order of writing: writer took the configured model, reviewer
  // is marked as drift.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Agent, "writer");
  EXPECT_TRUE(records[0].Materialized);
  EXPECT_EQ(records[1].Agent, "reviewer");
  EXPECT_TRUE(records[1].Drift);
}

// --- Sidecars -------------------------------------------------------------------

TEST(WriteSidecarEntries, FilesAndFoldersLandUnderTheLifecycleRecords) {
  TreeHome h;
  h.Kit("schemas/a.json", "{}\n");
  h.Kit("schemas/nested/b.json", "[]\n");
  // Only "base" has this file, so a single sidecar file falls back to the parent as well.
  h.Parent("schemas/parent.json", "\"p\"\n");
  auto p = h.Policy();
  TreeWriteResult r;
  Status err = WriteSidecarEntries(
      h.ctx, h.lifecycle, "schemas", *p, h.req,
      {{"", "schemas/a.json"}, {"", "schemas/nested/"}, {"", "schemas/parent.json"}}, &r, h.opts);
  ASSERT_FALSE(err) << err.Message();
  // Sidecars go below the lifecycle root under .zolvane and the category, which is not repeated
  // from the kit path.
  std::string base = h.lifecycle + "/.zolvane/schemas/";
  EXPECT_EQ(ReadFile(base + "a.json"), "{}\n");
  EXPECT_EQ(ReadFile(base + "nested/b.json"), "[]\n");
  EXPECT_EQ(ReadFile(base + "parent.json"), "\"p\"\n");
  EXPECT_EQ(Mode(base + "a.json"), 0600u);
  EXPECT_EQ(r.filesWritten, 3);
  EXPECT_EQ(r.writtenPaths.size(), 3u);
  // The runtime root must stay free of them, since that is the folder the category entries are
  // written to.
  EXPECT_FALSE(Exists(h.R("schemas")));

  // A missing sidecar source fails the call; the message starts with the step and names the kit.
  Status missing = WriteSidecarEntries(h.ctx, h.lifecycle, "schemas", *p, h.req,
                                       {{"", "schemas/none.json"}}, &r, h.opts);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message().rfind("sidecar: read \"schemas/none.json\" from kit \"demo\": ", 0),
            0u)
      << missing.Message();
}

// --- Script export ------------------------------------------------------------------

TEST(ScriptExport, PluginTreeGetsRunnableCopiesAndStubs) {
  TreeHome h;
  h.Kit("scripts/tool.cjs", "console.log(1)\n");
  h.Kit("scripts/tool.py", "print(1)\n");
  h.Kit("scripts/a/b.mjs", "export {}\n");
  // Reads the contents into memory. WriteScriptExport is not given the request, so it has to work
  // from this list.
  auto planned =
      CollectScriptFiles(h.ctx, {{"", "scripts/tool.cjs"}, {"", "scripts/tool.py"}, {"", "scripts/a/"}},
                         h.req);
  ASSERT_TRUE(planned.ok()) << planned.error().Message();
  ASSERT_EQ(planned->size(), 3u);
  // The three parts are the kit path, the path below scripts/, and the content. The second one
  // places the sidecar, here .zolvane/scripts/a/b.mjs.
  EXPECT_EQ((*planned)[2], (PlannedScriptFile{"scripts/a/b.mjs", "a/b.mjs", "export {}\n"}));

  auto p = h.PluginPolicy();
  ScriptExportResult r;
  Status err = WriteScriptExport(h.ctx, h.plugin_root, h.plugin_root, *p, *planned, &r, h.opts);
  ASSERT_FALSE(err) << err.Message();
  const std::string& root = h.plugin_root;
  EXPECT_EQ(ReadFile(root + "/scripts/tool.cjs"), "console.log(1)\n");
  // The export chooses 0750 itself; by TreeFileMode a path under scripts/ would get 0600.
  EXPECT_EQ(Mode(root + "/scripts/tool.cjs"), 0750u);
  EXPECT_EQ(Mode(root + "/scripts/tool.py"), 0750u);
  // For a Node script the sidecar is a stub that requires the runnable copy, so the code exists
  // once. tool.py cannot be forwarded with require and is stored with its own content.
  EXPECT_EQ(ReadFile(root + "/.zolvane/scripts/tool.cjs"),
            NodeScriptSidecarStub("../../scripts/tool.cjs"));
  EXPECT_EQ(ReadFile(root + "/.zolvane/scripts/a/b.mjs"),
            NodeScriptSidecarStub("../../../scripts/a/b.mjs"));
  EXPECT_EQ(ReadFile(root + "/.zolvane/scripts/tool.py"), "print(1)\n");
  // Sidecars get no execute bit, stub or not; the copies under scripts/ are the ones meant to be
  // run.
  EXPECT_EQ(Mode(root + "/.zolvane/scripts/tool.py"), 0600u);
  EXPECT_EQ(Mode(root + "/.zolvane/scripts/tool.cjs"), 0600u);
  // Three runnable copies and three sidecars.
  EXPECT_EQ(r.filesWritten, 6);
  EXPECT_EQ(r.runnableCopies,
            (std::vector<std::string>{root + "/scripts/tool.cjs", root + "/scripts/tool.py",
                                      root + "/scripts/a/b.mjs"}));
  EXPECT_EQ(r.sidecarFiles.size(), 3u);
}

TEST(ScriptExport, NativeStubRequiresTheCopyInTheRuntimeRoot) {
  TreeHome h;
  h.Kit("scripts/tool.js", "x\n");
  auto planned = CollectScriptFiles(h.ctx, {{"", "scripts/tool.js"}}, h.req);
  ASSERT_TRUE(planned.ok());
  auto p = h.Policy();
  ScriptExportResult r;
  // Runtime and lifecycle root are passed separately here: the copy goes to the first, the stub to
  // the second.
  ASSERT_FALSE(WriteScriptExport(h.ctx, h.runtime, h.lifecycle, *p, *planned, &r, h.opts));
  std::string stub = ReadFile(h.lifecycle + "/.zolvane/scripts/tool.js");
  // Computed from the two roots, as the number of steps up depends on where they lie. The stub's
  // folder is the starting point, not the stub.
  auto want = pathx::Rel(h.lifecycle + "/.zolvane/scripts", h.R("scripts/tool.js"));
  ASSERT_TRUE(want.ok());
  EXPECT_NE(stub.find("require(\"" + *want + "\");"), std::string::npos) << stub;
  EXPECT_EQ(ReadFile(h.R("scripts/tool.js")), "x\n");
}

TEST(ScriptExport, CollectErrors) {
  TreeHome h;
  // For a missing file the message names "demo", whereas the missing folder below is reported for
  // "base".
  auto missing = CollectScriptFiles(h.ctx, {{"", "scripts/none.sh"}}, h.req);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind(
                "claude-code scripts: read \"scripts/none.sh\" from kit \"demo\": ", 0),
            0u);
  auto walk = CollectScriptFiles(h.ctx, {{"", "scripts/nodir/"}}, h.req);
  ASSERT_FALSE(walk.ok());
  // Neither the kit nor its parent has the folder: the parent is walked.
  EXPECT_EQ(walk.error().Message().rfind(
                "claude-code scripts: walk \"scripts/nodir/\" in kit \"base\": ", 0),
            0u)
      << walk.error().Message();
}

// --- Hook plan files ---------------------------------------------------------------

TEST(CopyCoreInheritedHooks, WritesThePlanExceptWhatWasJustWritten) {
  TreeHome h;
  // Three kinds in one plan: a file that was just written by an earlier step, a script, and a
  // plain document that comes from the parent.
  h.Plan({{"hooks/hooks.json", "{}", "demo"},
          {"hooks/run.SH", "#!/bin/sh\n", "demo"},
          {"hooks/lib/readme.md", "doc\n", "base"}});
  auto p = h.Policy();
  TreeWriteResult r;
  // The doubled slash must not matter: paths are cleaned before they are compared, otherwise
  // hooks.json would be written a second time.
  Status err = CopyCoreInheritedHooks(h.ctx, h.runtime, *p, {h.runtime + "/hooks//hooks.json"},
                                      h.req, &r, h.opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(h.R("hooks/hooks.json")));
  EXPECT_EQ(Mode(h.R("hooks/run.SH")), 0750u);
  EXPECT_EQ(Mode(h.R("hooks/lib/readme.md")), 0600u);
  EXPECT_EQ(Mode(h.R("hooks/lib")), 0750u);
  EXPECT_EQ(r.filesWritten, 2);
  EXPECT_EQ(r.writtenPaths,
            (std::vector<std::string>{h.R("hooks/run.SH"), h.R("hooks/lib/readme.md")}));

  // A null plan is an error and is not taken as "nothing to copy".
  h.req.HookPlan = nullptr;
  Status none = CopyCoreInheritedHooks(h.ctx, h.runtime, *p, {}, h.req, &r, h.opts);
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Message(), "claude-code emitter: prepared hook plan is missing");
}

TEST(PreflightNativeHookRuntimeClosure, UnrecordedSupportFileStopsTheInstall) {
  TreeHome h;
  h.Plan({{"hooks/lib/util.cjs", "module.exports = 2\n", "demo"},
          {"hooks/run.cjs", "other\n", "demo"}});
  // Differs from the plan's content and has no ownership record, which makes it "untracked".
  WriteFile(h.R("hooks/lib/util.cjs"), "module.exports = 1\n");
  WriteFile(h.R("hooks/run.cjs"), "user's\n");  // not under a support folder
  auto p = h.Policy();
  Status err = PreflightNativeHookRuntimeClosure(h.runtime, *p, h.req);
  ASSERT_TRUE(err);
  // Looks for the typed error inside the status, so a caller can read the fields and need not
  // parse the message.
  const auto* e = errors::As<framework::HookRuntimeCollisionError>(err);
  ASSERT_NE(e, nullptr) << err.Message();
  EXPECT_EQ(e->Target, "claude-code");
  EXPECT_EQ(e->Kit, "demo");
  EXPECT_EQ(e->Kind, "untracked");
  EXPECT_EQ(e->RelPath, "hooks/lib/util.cjs");
  EXPECT_TRUE(e->Global);
  EXPECT_FALSE(e->RefreshAdoption);
  // When the preflight stops, no destination has been marked as protected.
  EXPECT_TRUE(p->protectedPaths.empty());

  // A file the kit recorded and the user changed is "modified owned".
  h.Own(h.R("hooks/lib/util.cjs"), "module.exports = 0\n");
  // Takes a new policy because the record was added after the first one was created.
  auto owned = h.Policy();
  Error modified = PreflightNativeHookRuntimeClosure(h.runtime, *owned, h.req);
  const auto* m = errors::As<framework::HookRuntimeCollisionError>(modified);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Kind, "modified owned");

  // An authorized forced install does not stop; the destinations are protected.
  h.req.Force = true;
  h.req.DestructiveForceAuthorized = true;
  auto forced = h.Policy();
  ASSERT_FALSE(PreflightNativeHookRuntimeClosure(h.runtime, *forced, h.req));
  // Maps the absolute destination to the kit path. hooks/run.cjs is missing from it although the
  // plan holds it and the disk differs, because it does not lie under a support folder.
  EXPECT_EQ(forced->protectedPaths,
            (std::map<std::string, std::string>{{h.R("hooks/lib/util.cjs"), "hooks/lib/util.cjs"}}));
}

TEST(PreflightNativeHookRuntimeClosure, MissingOrOwnedFilesAreProtected) {
  TreeHome h;
  h.Plan({{"hooks/lib/a.cjs", "a\n", "demo"}, {"hooks/notifications/b.cjs", "b\n", "demo"}});
  WriteFile(h.R("hooks/notifications/b.cjs"), "b old\n");
  // Record and disk agree, so replacing "b old" with the plan's newer bytes overwrites nothing of
  // the user's. a.cjs is absent from disk and passes as well.
  h.Own(h.R("hooks/notifications/b.cjs"), "b old\n");
  auto p = h.Policy();
  ASSERT_FALSE(PreflightNativeHookRuntimeClosure(h.runtime, *p, h.req));
  EXPECT_EQ(p->protectedPaths.size(), 2u);
  // operator[] would add an empty entry for an unknown key, so the size is checked before this
  // line.
  EXPECT_EQ(p->protectedPaths[h.R("hooks/lib/a.cjs")], "hooks/lib/a.cjs");

  h.req.HookPlan = nullptr;
  EXPECT_EQ(PreflightNativeHookRuntimeClosure(h.runtime, *p, h.req).Message(),
            "claude-code emitter: prepared hook plan is missing");
}

// --- Plugin manifest ---------------------------------------------------------------

TEST(WritePluginJSON, VersionFollowsTheTreeContent) {
  TreeHome h;
  h.Kit("agents/a.md", "one\n");
  // Emits the tree with the given content, writes the manifest and returns its version line from
  // the key to the line end. The category entries must be written before the manifest, whose
  // version is derived from them.
  auto version_of = [&](const std::string& content) {
    h.Kit("agents/a.md", content);
    auto p = h.PluginPolicy();
    p->forceAuthorized = true;  // rewrite the tree each round
    TreeWriteResult r;
    EXPECT_FALSE(WritePluginEntries(h.ctx, h.plugin_root, "agents", *p, h.req,
                                    {{"", "agents/a.md"}}, &r, h.opts));
    auto w = WritePluginJSON(h.plugin_root, *p, h.req);
    EXPECT_TRUE(w.ok()) << w.error().Message();
    EXPECT_EQ(w->filesWritten, 1);
    EXPECT_EQ(w->path, h.plugin_root + "/.claude-plugin/plugin.json");
    std::string text = ReadFile(h.plugin_root + "/.claude-plugin/plugin.json");
    EXPECT_EQ(Mode(h.plugin_root + "/.claude-plugin/plugin.json"), 0600u);
    EXPECT_NE(text.find("\"name\": \"zv-demo\""), std::string::npos) << text;
    // The manifest ends without a line break, and the byte comparison of a later run would notice
    // one.
    EXPECT_NE(text.back(), '\n');
    size_t at = text.find("\"version\": \"");
    return text.substr(at, text.find('\n', at) - at);
  };
  std::string v1 = version_of("one\n");
  // The plugin.json of the first round is already in the tree at this point, which is the
  // condition that the equality below is about.
  std::string again = version_of("one\n");
  std::string v2 = version_of("two\n");
  EXPECT_EQ(v1, again);  // plugin.json itself does not enter the digest
  EXPECT_NE(v1, v2);
  // The kit's version 1.0.0 comes first, and the part derived from the content follows the plus
  // sign.
  EXPECT_NE(v1.find("1.0.0+"), std::string::npos) << v1;
}

// A dry run keeps the kit files it read and scrubbed for the real run of
// the same emission: the real run writes those bytes without reading the
// kit again and gives the scrub's warning again; a file over the budget is
// not kept and is read again, and a kept file is used once.
TEST(WritePluginEntries, KitFilesADryRunKeptAreTakenOnce) {
  zv::testing::ScopedEnv env;
  // The warning text is compared exactly, so a value from the shell must not affect it.
  env.Unset("ZOLVANE_QUIET_EMITTER");
  TreeHome h;
  h.Kit("commands/a.md", "a\xE2\x80\x8B" "b\n");  // the scrub drops U+200B
  h.Kit("commands/b.md", "bee\n");
  const std::vector<ExportEntry> entries = {{"", "commands/a.md"}, {"", "commands/b.md"}};
  ScrubbedReads reads;
  reads.keep = true;
  // Counted after the scrub: a.md shrinks from 6 bytes to the 3 of "ab\n" and fits exactly, while
  // "bee\n" has 4 and does not fit.
  reads.budget = 3;  // room for "ab\n" only
  TreeWriteOptions opts = h.opts;
  opts.reads = &reads;
  // Each run gets a root and a policy of its own, but reads is shared through opts and carries the
  // kept files from one run to the next.
  auto emit_into = [&](const std::string& root) {
    auto p = NativeWritePolicy::New(false, root, root, h.req);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    TreeWriteResult r;
    Error err = WritePluginEntries(h.ctx, root, "commands", **p, h.req, entries, &r, opts);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r.filesWritten, 2);
  };
  const std::string warning = "[!] skill emit: stripped 1 invisible chars from commands/a.md\n";

  emit_into(h.out.Join("dry/zv-demo"));
  EXPECT_EQ(ReadFile(h.out.Join("dry/zv-demo/commands/a.md")), "ab\n");
  EXPECT_EQ(ReadFile(h.out.Join("dry/zv-demo/commands/b.md")), "bee\n");
  EXPECT_EQ(h.scrub.str(), warning);
  ASSERT_EQ(reads.files.size(), 1u);
  EXPECT_EQ(reads.bytes, 3u);

  // Changing both files tells the two sources apart: old bytes in the next run can come only from
  // what was kept, new bytes only from the kit.
  h.Kit("commands/a.md", "changed\n");
  h.Kit("commands/b.md", "changed too\n");
  // The real run takes from the store and adds nothing to it.
  reads.keep = false;
  emit_into(h.out.Join("real/zv-demo"));
  EXPECT_EQ(ReadFile(h.out.Join("real/zv-demo/commands/a.md")), "ab\n");
  EXPECT_EQ(ReadFile(h.out.Join("real/zv-demo/commands/b.md")), "changed too\n");
  // The changed a.md has nothing to strip, so the second warning must have been kept together with
  // the bytes.
  EXPECT_EQ(h.scrub.str(), warning + warning);
  // Taking a file removes its entry and gives its 3 bytes back to the budget.
  EXPECT_TRUE(reads.files.empty());
  EXPECT_EQ(reads.bytes, 0u);

  // Nothing is kept any more, so a.md is read from the kit with its new content, and the number of
  // warnings stays at two.
  emit_into(h.out.Join("again/zv-demo"));
  EXPECT_EQ(ReadFile(h.out.Join("again/zv-demo/commands/a.md")), "changed\n");
  EXPECT_EQ(h.scrub.str(), warning + warning);
}

// The manifest's digest is that of the tree on disk: a file changed after
// the emission wrote it counts with its new bytes, even when it kept its
// size and its modification time, or was replaced by another file.
TEST(WritePluginJSON, DigestCountsFilesChangedAfterTheirWrite) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"untouched", [](const std::string&) {}},
      {"rewritten in place, time put back",
       [](const std::string& path) {
         // The times are saved before the write and put back with nanoseconds. "TWO" covers "one"
         // and leaves the line break, so size and modification time are as before and only the
         // bytes tell the change.
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "TWO", 3, 0), 3);
         ::close(fd);
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"replaced by another file",
       [](const std::string& path) {
         // Has the same length as "one\n", but the rename puts another file at the path.
         WriteFile(path + ".new", "six\n");
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    TreeHome h;
    h.Kit("commands/a.md", "one\n");
    h.Kit("commands/b.md", "bee\n");
    auto p = h.PluginPolicy();
    ASSERT_TRUE(p);
    TreeWriteResult r;
    ASSERT_FALSE(WritePluginEntries(h.ctx, h.plugin_root, "commands", *p, h.req,
                                    {{"", "commands/a.md"}, {"", "commands/b.md"}}, &r, h.opts));
    // Has to happen between the writes and the manifest, which is the span the digest must not
    // miss.
    c.change(h.plugin_root + "/commands/a.md");
    // Opens the tree anew and computes the expected digest from disk. This is done before
    // plugin.json is written, from the same written and preserved paths that the policy holds.
    auto tree = PluginTree::Open(h.plugin_root);
    ASSERT_TRUE(tree.ok());
    auto fresh = tree->ContentDigest(p->writtenPaths, p->preservedPaths);
    ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
    tree->Close();
    auto w = WritePluginJSON(h.plugin_root, *p, h.req);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    std::string text = ReadFile(h.plugin_root + "/.claude-plugin/plugin.json");
    EXPECT_NE(text.find("\"version\": \"" + PluginManifestVersion("1.0.0", *fresh) + "\""),
              std::string::npos)
        << c.name << ": " << text;
  }
}

TEST(WritePluginJSON, KeptUserManifestIsNotReported) {
  TreeHome h;
  // There is no ownership record for this manifest, so it is the user's and must survive byte for
  // byte.
  WriteFile(h.plugin_root + "/.claude-plugin/plugin.json", "{\"name\":\"mine\"}");
  auto p = h.PluginPolicy();
  auto w = WritePluginJSON(h.plugin_root, *p, h.req);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // A count of zero and an empty path tell the caller that the manifest is not the kit's; the
  // notice gives the reason.
  EXPECT_EQ(w->filesWritten, 0);
  EXPECT_TRUE(w->path.empty());
  EXPECT_NE(w->notice.find("preserving untracked plugin file"), std::string::npos) << w->notice;
  EXPECT_EQ(ReadFile(h.plugin_root + "/.claude-plugin/plugin.json"), "{\"name\":\"mine\"}");
}

TEST(PluginTreeBuild, KeepsOutputStylesAndScriptsAsSidecars) {
  TreeHome h;
  h.Kit("output-styles/terse.md", "terse\n");
  h.Kit("scripts/tool.cjs", "x\n");
  auto p = h.PluginPolicy();
  TreeWriteResult r;
  // The plugin root takes the place of the lifecycle root, so the sidecars end up inside the tree
  // under .zolvane.
  ASSERT_FALSE(WriteSidecarEntries(h.ctx, h.plugin_root, "output-styles", *p, h.req,
                                   {{"", "output-styles/"}}, &r, h.opts));
  ASSERT_FALSE(WriteSidecarEntries(h.ctx, h.plugin_root, "scripts", *p, h.req,
                                   {{"", "scripts/tool.cjs"}}, &r, h.opts));
  EXPECT_EQ(ReadFile(h.plugin_root + "/.zolvane/output-styles/terse.md"), "terse\n");
  // Holds the script's own bytes: the stub comes from WriteScriptExport, and this writer copies
  // what the kit has.
  EXPECT_EQ(ReadFile(h.plugin_root + "/.zolvane/scripts/tool.cjs"), "x\n");
  // Neither category may appear at the top of the plugin tree, where the runnable copies of an
  // export would go.
  EXPECT_FALSE(Exists(h.plugin_root + "/output-styles"));
  EXPECT_FALSE(Exists(h.plugin_root + "/scripts"));
}

}  // namespace
}  // namespace zv::claude_code
