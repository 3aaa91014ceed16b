#include "adapters/claude_code/linkedpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/errors/error.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

void MakeDir(const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; }
void Link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

TEST(LinkedPathPosixQuote, Cases) {
  struct {
    std::string in, want;
  } cases[] = {
      {"/home/u/.claude", "/home/u/.claude"},
      {"/home/u/my claude", "'/home/u/my claude'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"a-b_c.d/e:f=g,h@i+j%k", "a-b_c.d/e:f=g,h@i+j%k"},
      {"$HOME", "'$HOME'"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkedPathPosixQuote(c.in), c.want) << c.in;
}

TEST(LinkedRuntimePathError, GlobalHomeJunctionOnWindowsSetsTheEnvironment) {
  LinkedRuntimePathError e;
  e.Kind = LinkedRuntimePathKind::Home;
  e.Path = "C:\\Users\\u\\.claude";
  e.Target = "D:\\it's\\claude";
  e.TargetResolved = true;
  e.Global = true;
  e.Windows = true;
  EXPECT_EQ(e.RemediationCommand(),
            "$env:ZOLVANE_CLAUDE_HOME = 'D:\\it''s\\claude'; zv update --global --yes");
  EXPECT_EQ(e.NextStep(),
            "run `$env:ZOLVANE_CLAUDE_HOME = 'D:\\it''s\\claude'; zv update --global --yes` to "
            "install into the link target, which Claude Code keeps reading through the link (set "
            "ZOLVANE_CLAUDE_HOME in your shell profile to keep it for later runs)");
  EXPECT_EQ(e.PublicHint().substr(0, 5), "Run `");
  EXPECT_EQ(e.PublicHint().back(), '.');
}

TEST(LinkedRuntimePathError, ProjectHomeOffersCopyThenRerun) {
  LinkedRuntimePathError e;
  e.Path = "C:\\p\\.claude";
  e.Target = "C:\\shared";
  e.TargetResolved = true;
  e.Windows = true;
  EXPECT_EQ(e.NextStep(),
            "replace the link with a real directory holding a copy of its contents (`cmd /c rmdir "
            "'C:\\p\\.claude'; Copy-Item -Recurse -LiteralPath 'C:\\shared' -Destination "
            "'C:\\p\\.claude'`), then run `zv update --yes`");
  e.Windows = false;
  e.Path = "/p/.claude/";
  e.Target = "/shared dir/";
  EXPECT_EQ(e.RemediationCommand(),
            "rm /p/.claude && cp -pR '/shared dir' /p/.claude; zv update --yes");
}

TEST(LinkedRuntimePathError, ReplaceCommands) {
  using K = LinkedRuntimePathKind;
  struct {
    K kind;
    bool copying, windows;
    std::string want;
  } cases[] = {
      {K::File, true, true,
       "Remove-Item -LiteralPath 'C:\\s.json'; Copy-Item -LiteralPath 'C:\\t.json' -Destination "
       "'C:\\s.json'"},
      {K::File, false, true, "Remove-Item -LiteralPath 'C:\\s.json'"},
      {K::Dir, false, true,
       "cmd /c rmdir 'C:\\s.json'; New-Item -ItemType Directory -Path 'C:\\s.json' | Out-Null"},
      {K::File, true, false, "rm 'C:\\s.json' && cp -p 'C:\\t.json' 'C:\\s.json'"},
      {K::Dir, false, false, "rm 'C:\\s.json' && mkdir 'C:\\s.json'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        LinkedRuntimePathReplaceCommand(c.kind, "C:\\s.json", "C:\\t.json", c.copying, c.windows),
        c.want);
  }
  EXPECT_EQ(LinkedRuntimePathReplaceCommand(K::File, "/a", "", true, false), "");
}

TEST(LinkedRuntimePathError, UnresolvedAndUnreadableTargets) {
  LinkedRuntimePathError e;
  e.Kind = LinkedRuntimePathKind::Dir;
  e.Path = "/h/agents/team";
  e.Target = "/gone";
  e.Windows = false;
  EXPECT_EQ(e.NextStep(),
            "the link target /gone is missing or is not a directory; restore or mount it, then run "
            "`zv update --yes` (to stop using the link instead, run `rm /h/agents/team && mkdir "
            "/h/agents/team` first)");
  EXPECT_EQ(e.RemediationCommand(), "zv update --yes");
  e.Target.clear();
  EXPECT_EQ(e.NextStep(),
            "it is a reparse point Zolvane cannot read, so move its contents into a real directory "
            "at /h/agents/team yourself, then run `zv update --yes`");
}

TEST(LinkedRuntimePathError, BlankRerunUsesTheDefaultAndWhyNamesTheAction) {
  LinkedRuntimePathError e;
  e.Path = "/h";
  e.Rerun = "   ";
  EXPECT_EQ(e.RerunCommand(), "zv update --yes");
  e.Global = true;
  EXPECT_EQ(e.RerunCommand(), "zv update --global --yes");
  e.Rerun = " zv update -y -g ";
  EXPECT_EQ(e.RerunCommand(), "zv update -y -g");
  EXPECT_EQ(e.Why("update"),
            "The Claude Code home /h is a link, and Zolvane does not write through a linked Claude "
            "Code path, so the update stopped before writing anything into the Claude Code home.");
}

TEST(LinkedNativeDirError, CommandsAndNextSteps) {
  LinkedNativeDirError e;
  e.Path = "/h/agents";
  e.Target = "/t/it's";
  e.RuntimeRoot = "/h";
  e.Windows = false;
  e.Rerun = "  ";
  EXPECT_EQ(e.RemediationCommand(), "");
  EXPECT_EQ(e.NextStep(),
            "replace the link with a real directory holding a copy of its target, then rerun the "
            "same zv command");
  e.Rerun = "zv update -y";
  EXPECT_EQ(e.RemediationCommand(),
            "test -d '/t/it'\\''s' && rm /h/agents && mkdir /h/agents && cp -R '/t/it'\\''s/.' "
            "/h/agents/ && zv update -y");
  EXPECT_EQ(e.Error(),
            "claude-code emitter: /h/agents is a link to /t/it's, and Zolvane does not write "
            "through a linked directory in the Claude Code home, so it stopped before writing "
            "anything into /h; replace the link with a real directory holding a copy of its "
            "target, then rerun: `" +
                e.RemediationCommand() + "`");
  e.TargetMissing = true;
  EXPECT_EQ(e.CommandFor("zv update -y"),
            "test ! -e '/t/it'\\''s' && rm /h/agents && mkdir /h/agents && zv update -y");
  e.Windows = true;
  EXPECT_EQ(e.CommandFor("zv update -y"),
            "$ErrorActionPreference = 'Stop'; if (Test-Path -LiteralPath '/t/it''s') { throw 'the "
            "link target exists again; rerun the same zv command' }; "
            "[System.IO.Directory]::Delete('/h/agents'); New-Item -ItemType Directory -Path "
            "'/h/agents' | Out-Null; zv update -y");
  e.Rerun.clear();
  EXPECT_EQ(e.PublicHint(),
            "The link target is missing, so replace the link with an empty directory, then rerun "
            "the same zv command.");
}

// ---- the checks over a real file system ----

struct Fixture {
  ScopedHome home;
  TempDir tmp;
  std::string claude;
  Fixture() {
    claude = tmp.Join("claude");
    ::mkdir(claude.c_str(), 0755);
    ::setenv("ZOLVANE_CLAUDE_HOME", claude.c_str(), 1);
  }
  LinkCheckInput Input(std::vector<std::string> rels) const {
    LinkCheckInput in;
    in.Request.Destination = runtimeinfo::Destination::kNativeGlobal;
    in.StagedRels = std::move(rels);
    return in;
  }
};

TEST(LinkedPathChecks, LinkedClaudeHomeIsAGlobalResolvedHome) {
  Fixture f;
  std::string real = f.tmp.Join("real");
  MakeDir(real);
  std::string linked = f.tmp.Join("linked");
  Link(real, linked);
  ::setenv("ZOLVANE_CLAUDE_HOME", linked.c_str(), 1);
  zv::Error err = RefuseLinkedRuntimePaths(f.Input({"agents/a.md"}));
  auto rec = errors::As<LinkedRuntimePathError>(err);
  ASSERT_TRUE(rec) << err.Message();
  EXPECT_EQ(rec->Kind, LinkedRuntimePathKind::Home);
  EXPECT_TRUE(rec->TargetResolved);
  EXPECT_TRUE(rec->Global);
  EXPECT_EQ(rec->Target, real);
  EXPECT_EQ(rec->RemediationCommand(), "ZOLVANE_CLAUDE_HOME=" + real + " zv update --global --yes");
  EXPECT_EQ(errors::PublicHint(err), rec->PublicHint());
}

TEST(LinkedPathChecks, FirstLevelDirIsANativeDirFindingDeeperIsARuntimeFinding) {
  Fixture f;
  std::string target = f.tmp.Join("elsewhere");
  MakeDir(target);
  MakeDir(target + "/team");
  Link(target, f.claude + "/agents");
  auto in = f.Input({"agents/team/a.md"});
  EXPECT_FALSE(RefuseLinkedRuntimePaths(in)) << "a first-level link is the directory check's";
  zv::Error err = RefuseLinkedNativeDirs(in);
  auto rec = errors::As<LinkedNativeDirError>(err);
  ASSERT_TRUE(rec) << err.Message();
  EXPECT_EQ(rec->Path, f.claude + "/agents");
  EXPECT_EQ(rec->Target, target);
  EXPECT_FALSE(rec->TargetMissing);
  EXPECT_EQ(rec->RuntimeRoot, f.claude);

  ::unlink((f.claude + "/agents").c_str());
  MakeDir(f.claude + "/agents");
  Link(target + "/team", f.claude + "/agents/team");
  err = RefuseLinkedRuntimePaths(in);
  auto deep = errors::As<LinkedRuntimePathError>(err);
  ASSERT_TRUE(deep) << err.Message();
  EXPECT_EQ(deep->Kind, LinkedRuntimePathKind::Dir);
  EXPECT_EQ(deep->Path, f.claude + "/agents/team");
  EXPECT_TRUE(deep->TargetResolved);
}

// Paths sharing folders are each judged by where a link stands in them: a
// link that is one path's last component is another's intermediate folder,
// and a missing folder says nothing about a sibling whose name begins alike.
TEST(LinkedPathChecks, EachPathIsJudgedByWhereTheLinkStandsInIt) {
  struct Case {
    const char* name;
    std::vector<std::string> rels;
    std::string link;  // relative to the home, made a link to a folder
    std::string runtime_finding, native_finding;
  };
  const Case cases[] = {
      {"a link first seen as a leaf, then as a folder on the way",
       {"agents/team", "agents/team/a.md", "agents/z.md"},
       "agents/team",
       "agents/team",
       "agents/team"},
      {"a missing folder and a linked one of a longer name",
       {"skills/new/a.md", "skills/newer/x/y.md"},
       "skills/newer/x",
       "skills/newer/x",
       "skills/newer/x"},
      {"a missing first-level folder and a linked one of a longer name",
       {"skill/a/b.md", "skills/x/c.md"},
       "skills/x",
       "skills/x",
       "skills/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string target = f.tmp.Join("elsewhere");
    MakeDir(target);
    // The folders above the link, made one by one below the home.
    for (size_t at = c.link.find('/'); at != std::string::npos; at = c.link.find('/', at + 1))
      MakeDir(f.claude + "/" + c.link.substr(0, at));
    Link(target, f.claude + "/" + c.link);
    auto in = f.Input(c.rels);
    zv::Error err = RefuseLinkedRuntimePaths(in);
    auto rt = errors::As<LinkedRuntimePathError>(err);
    ASSERT_TRUE(rt) << err.Message();
    EXPECT_EQ(rt->Kind, LinkedRuntimePathKind::Dir);
    EXPECT_EQ(rt->Path, f.claude + "/" + c.runtime_finding);
    err = RefuseLinkedNativeDirs(in);
    auto nd = errors::As<LinkedNativeDirError>(err);
    ASSERT_TRUE(nd) << err.Message();
    EXPECT_EQ(nd->Path, f.claude + "/" + c.native_finding);
  }
}

TEST(LinkedPathChecks, DanglingLinkedDirHasItsTargetMissing) {
  Fixture f;
  Link(f.tmp.Join("deleted"), f.claude + "/commands");
  zv::Error err = RefuseLinkedNativeDirs(f.Input({"commands/x.md"}));
  auto rec = errors::As<LinkedNativeDirError>(err);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->TargetMissing);
  EXPECT_EQ(rec->Target, f.tmp.Join("deleted"));
}

TEST(LinkedPathChecks, SettingsLinkIsAFileOrADirByItsTarget) {
  Fixture f;
  std::string file = f.tmp.Join("settings-real.json");
  WriteFile(file, "{}");
  Link(file, f.claude + "/settings.json");
  zv::Error err = RefuseLinkedRuntimePaths(f.Input({}));
  auto rec = errors::As<LinkedRuntimePathError>(err);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Kind, LinkedRuntimePathKind::File);
  EXPECT_TRUE(rec->TargetResolved);
  EXPECT_EQ(rec->Target, file);

  ::unlink((f.claude + "/settings.json").c_str());
  Link(f.tmp.path(), f.claude + "/settings.json");
  err = RefuseLinkedRuntimePaths(f.Input({}));
  rec = errors::As<LinkedRuntimePathError>(err);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Kind, LinkedRuntimePathKind::Dir);
}

TEST(LinkedPathChecks, SkillStoreSkipsSkillsAndMissingDirsPass) {
  Fixture f;
  MakeDir(f.claude + "/skills");
  std::string target = f.tmp.Join("demo");
  MakeDir(target);
  Link(target, f.claude + "/skills/demo");
  auto in = f.Input({"skills/demo/x/SKILL.md", "rules/not/yet/here.md"});
  in.SkillStoreOn = true;
  EXPECT_FALSE(RefuseLinkedRuntimePaths(in));
  EXPECT_FALSE(RefuseLinkedNativeDirs(in));
  in.SkillStoreOn = false;
  EXPECT_TRUE(errors::As<LinkedRuntimePathError>(RefuseLinkedRuntimePaths(in)));
  EXPECT_TRUE(errors::As<LinkedNativeDirError>(RefuseLinkedNativeDirs(in)));
}

TEST(LinkedPathChecks, ProjectHomeAndOtherDestinations) {
  Fixture f;
  std::string project = f.tmp.Join("proj");
  MakeDir(project);
  std::string target = f.tmp.Join("shared");
  MakeDir(target);
  Link(target, project + "/.claude");
  LinkCheckInput in;
  in.Request.Destination = runtimeinfo::Destination::kNativeProject;
  in.Request.OutDir = project + "/.claude/";
  zv::Error err = RefuseLinkedRuntimePaths(in);
  auto rec = errors::As<LinkedRuntimePathError>(err);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Kind, LinkedRuntimePathKind::Home);
  EXPECT_FALSE(rec->Global);
  EXPECT_EQ(rec->RerunCommand(), "zv update --yes");
  in.Request.Destination = runtimeinfo::Destination::kBuild;
  EXPECT_FALSE(RefuseLinkedRuntimePaths(in));
  EXPECT_FALSE(RefuseLinkedNativeDirs(in));
}

TEST(LinkedPathChecks, SharedFiles) {
  Fixture f;
  std::string file = f.tmp.Join("real.json");
  WriteFile(file, "{}");
  Link(file, f.claude + "/settings.json");
  zv::Error err = LinkedSharedFileError(f.claude + "/settings.json");
  auto rec = errors::As<LinkedRuntimePathError>(err);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Global);
  EXPECT_EQ(rec->RuntimeHome, f.claude);

  std::string dir = f.tmp.Join("cfgdir");
  MakeDir(dir);
  std::string linked = f.tmp.Join("linkdir");
  Link(dir, linked);
  zv::Error perr = LinkedSharedFileParentError(linked + "/settings.json");
  auto parent = errors::As<LinkedRuntimePathError>(perr);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->Kind, LinkedRuntimePathKind::Home);
  EXPECT_FALSE(parent->Global);
  EXPECT_FALSE(LinkedSharedFileParentError(linked + "/.claude.json"));
  zv::Error oerr = LinkedSharedFileParentError(linked + "/x.toml");
  auto other = errors::As<LinkedRuntimePathError>(oerr);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Kind, LinkedRuntimePathKind::Dir);
}

}  // namespace
}  // namespace zv::claude_code
