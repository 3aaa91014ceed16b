/*
 * Checks how a folder becomes an overlay of ops, how that overlay changes a base tree, and how it
 * is laid out as folder files again. An overlay names its base by tree digest, and ops on existing
 * files carry the sha256 of the bytes they expect, so both sides are built from the same
 * constants. Compile reads through a directory view, backed here by a temporary folder or by a map
 * in memory. Refusals are compared as a single string of code, detail and path, plus a part of the
 * message. The last test installs a process-wide hook and must clear it before it can return.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/fault/fault.h"
#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/patch.h"
#include "core/skilloverlay/testtrees.h"
#include "install/skilltree/errors.h"
#include "support/testenv.h"

namespace zv::skilloverlay {
namespace {

using testing::AddOp;
using testing::Coded;
using testing::DeleteOp;
using testing::Envelope;
using testing::F;
using testing::MustTree;
using testing::ReplaceOp;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// These bytes feed the base tree, the expected hashes and the diffs alike. An op hashed from other
// text would fail with expect_mismatch before the behaviour under test is reached.
const std::string kSkill = "---\nname: demo\n---\nbody\n";
const std::string kRun = "#!/bin/sh\necho hi\n";

// Neither file is given a mode, so both get 100644. The cases rely on this: "100644 SKILL.md" in
// modes.txt changes nothing, while 100755 yields a replace.
Tree Base() { return MustTree({F("SKILL.md", kSkill), F("scripts/run.sh", kRun)}); }

// A temporary overlay folder written from path -> content.
struct Folder {
  // Open to the tests, because symlinks cannot be expressed in the map and have to be added after
  // construction.
  TempDir dir;
  // Keys may be nested, such as files/docs/a.md, so this relies on WriteFile creating the parent
  // folders.
  explicit Folder(const std::map<std::string, std::string>& files) {
    for (const auto& [p, c] : files) WriteFile(dir.path() + "/" + p, c);
  }
  // Opens the folder at call time, so entries added after construction are seen. The inner call is
  // qualified because this member hides the free function of the same name. The view is owned here
  // and outlives that call.
  Result<Overlay> Compile(const Tree& base) const {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<DirView> view, OpenDirView(dir.path()));
    return skilloverlay::Compile(*view, base);
  }
};

TEST(ApplyTest, OpsAndTheirConflicts) {
  Tree base = Base();
  // UnifiedDiff returns a pair whose first part is the patch text.
  std::string patch = UnifiedDiff(kSkill, kSkill + "more\n").first;
  // The fields run in the order kind, path, expected sha256, base64 content, mode, patch. A patch
  // op leaves content and mode empty.
  Op patchOp{"patch", "SKILL.md", sha256Hex(kSkill), "", "", patch};
  Result<Tree> changed = Apply(
      Envelope(base, {patchOp, AddOp("scripts/new.sh", "x", "100755"), DeleteOp("scripts/run.sh", kRun)}),
      base);
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_EQ(changed->FindFile("SKILL.md")->Data, kSkill + "more\n");
  EXPECT_EQ(changed->FindFile("scripts/new.sh")->Mode, "100755");
  EXPECT_FALSE(changed->FindFile("scripts/run.sh"));
  EXPECT_EQ(Base().FindFile("scripts/run.sh")->Data, kRun);

  // An overlay without ops is valid and gives back a tree with the same digest.
  Result<Tree> same = Apply(Envelope(base, {}), base);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->Digest(), base.Digest());

  // The length is passed because construction from the bare literal would stop at the NUL and
  // leave just "x". The NUL is what makes the file binary.
  Tree binary = MustTree({F("a.bin", std::string("x\0y\n", 4))});
  struct Case {
    std::string name;
    Overlay overlay;
    Tree base;
    std::string coded, message;
  };
  // Only the digest is changed, and it keeps the right form of 64 hex digits, so the refusal comes
  // from comparing it with the base and not from its syntax.
  Overlay wrongBase = Envelope(base, {});
  wrongBase.BaseTreeDigest = "sha256:" + std::string(64, '0');
  // Codes separate disagreement with the base (overlay.conflict) from a patch that cannot be used
  // (overlay.invalid). The tree.* rows fail on the resulting tree: deleting the sole file of the
  // binary tree leaves nothing, and skill.md is a different path from SKILL.md, so it is not
  // path_exists but a collision by case. An error without a detail or path ends in a bare slash,
  // as in "tree.empty/".
  const std::vector<Case> cases = {
      {"empty base", Envelope(base, {}), Tree(), "overlay.invalid/bad_field", "base tree is empty"},
      {"base mismatch", wrongBase, base, "overlay.conflict/base_mismatch", "overlay names base sha256:000"},
      {"add existing", Envelope(base, {AddOp("SKILL.md", "x")}), base,
       "overlay.conflict/path_exists@SKILL.md", "add names a path the base already has"},
      {"delete missing", Envelope(base, {DeleteOp("gone.md", "x")}), base,
       "overlay.conflict/path_missing@gone.md", "delete names a path the base does not have"},
      {"stale expect", Envelope(base, {DeleteOp("SKILL.md", "old")}), base,
       "overlay.conflict/expect_mismatch@SKILL.md",
       "base file sha256 is " + sha256Hex(kSkill) + ", not the expected " + sha256Hex("old")},
      {"patch binary", Envelope(binary, {Op{"patch", "a.bin", sha256Hex(std::string("x\0y\n", 4)), "", "",
                                            "@@ -1,1 +1,1 @@\n-x\n+y\n"}}),
       binary, "overlay.invalid/binary_target@a.bin", "replace it instead"},
      {"delete all", Envelope(binary, {DeleteOp("a.bin", std::string("x\0y\n", 4))}), binary, "tree.empty/", ""},
      {"case collision", Envelope(base, {AddOp("skill.md", "x")}), base, "tree.case_collision/", ""},
      {"patch mismatch",
       Envelope(base, {Op{"patch", "SKILL.md", sha256Hex(kSkill), "", "", "@@ -1,1 +1,1 @@\n-nope\n+x\n"}}),
       base, "overlay.invalid/patch_mismatch@SKILL.md", ""},
  };
  for (const Case& c : cases) {
    Result<Tree> r = Apply(c.overlay, c.base);
    // Stops the test at the first unexpected success, since the lines below read an error that
    // would not exist.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(Coded(r.error()), c.coded) << c.name;
    // An empty message part is found at position 0, so rows that leave it empty check the code
    // alone.
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << c.name << ": " << r.error().Message();
  }
}

TEST(ApplyTest, DiffPatchOpsRoundTrip) {
  // Replace keeps the mode unless it names one; a replace without content empties.
  Tree base = Base();
  // Content and mode are both empty here, yet they mean different things: no content gives an
  // empty file, no mode leaves the base's 100644 in place.
  Result<Tree> r = Apply(Envelope(base, {Op{"replace", "scripts/run.sh", sha256Hex(kRun), "", "", ""}}), base);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->FindFile("scripts/run.sh")->Data, "");
  EXPECT_EQ(r->FindFile("scripts/run.sh")->Mode, "100644");
}

// A row with three initialisers expects success. A refusal fills in coded as well and leaves ops
// empty, because ops are not compared on that path.
struct CompileCase {
  std::string name;
  std::map<std::string, std::string> files;
  std::vector<Op> ops;  // expected, when coded is "ok"
  std::string coded = "ok";
  std::string message;
};

TEST(CompileTest, FolderForms) {
  Tree base = Base();
  const std::vector<CompileCase> cases = {
      {"empty", {}, {}},
      {"only noise", {{".DS_Store", "x"}, {"Thumbs.db", "y"}}, {}},
      {"identical file", {{"files/SKILL.md", kSkill}}, {}},
      {"identical with base mode", {{"files/SKILL.md", kSkill}, {"modes.txt", "100644 SKILL.md\n"}}, {}},
      {"identical made executable",
       {{"files/SKILL.md", kSkill}, {"modes.txt", "100755 SKILL.md\n"}},
       {ReplaceOp("SKILL.md", kSkill, kSkill, "100755")}},
      {"mode alone", {{"modes.txt", "# comment\n\n100755 scripts/run.sh\r\n"}},
       {ReplaceOp("scripts/run.sh", kRun, kRun, "100755")}},
      {"new file regular mode", {{"files/new.md", "n"}, {"modes.txt", "100644 new.md\n"}},
       {AddOp("new.md", "n")}},
      {"new file executable", {{"files/new.md", "n"}, {"modes.txt", "100755 new.md\n"}},
       {AddOp("new.md", "n", "100755")}},
      {"noise inside files", {{"files/.git/config", "x"}, {"files/docs/.DS_Store", "y"}}, {}},
      {"delete", {{"delete.txt", "scripts/run.sh\n"}}, {DeleteOp("scripts/run.sh", kRun)}},
      {"files and delete", {{"files/SKILL.md", "x"}, {"delete.txt", "SKILL.md\n"}}, {},
       "overlay.invalid/duplicate_path@SKILL.md", "path is changed by both files/ and delete.txt"},
      {"delete twice", {{"delete.txt", "SKILL.md\nSKILL.md\n"}}, {},
       "overlay.invalid/duplicate_path@SKILL.md", "path is changed by both delete.txt and delete.txt"},
      {"patch and modes",
       {{"patches/SKILL.md.diff", UnifiedDiff(kSkill, kSkill + "x\n").first}, {"modes.txt", "100755 SKILL.md\n"}},
       {}, "overlay.invalid/duplicate_path@SKILL.md", "modes.txt names a path changed by patches/"},
      {"patch missing target", {{"patches/README.md.diff", "@@ -1 +1 @@\n-a\n+b\n"}}, {},
       "overlay.invalid/path_missing@README.md", "patch names a path the base does not have"},
      {"patch without suffix", {{"patches/notes.txt", "x"}}, {}, "overlay.invalid/malformed@notes.txt",
       "a patch file name must be the target path plus .diff"},
      {"patch bare suffix", {{"patches/.diff", "x"}}, {}, "overlay.invalid/malformed@.diff", ""},
      {"top file", {{"notes.md", "x"}}, {}, "overlay.invalid/malformed@notes.md",
       "overlay directory entry is not files/, patches/, delete.txt or modes.txt"},
      {"top git", {{".git/HEAD", "x"}}, {}, "overlay.invalid/malformed@.git", ""},
      {"files is a file", {{"files", "x"}}, {}, "overlay.invalid/malformed@files", ""},
      {"bad mode line three", {{"modes.txt", "# a\n\n755 SKILL.md\n"}}, {}, "overlay.invalid/malformed@modes.txt",
       "line 3 is not \"100644 <path>\" or \"100755 <path>\""},
      // The path after the first blank is " SKILL.md", which the path rules
      // accept and the base lacks.
      {"mode path blank", {{"modes.txt", "100755  SKILL.md\n"}}, {}, "overlay.invalid/path_missing@ SKILL.md", ""},
      {"mode twice", {{"modes.txt", "100755 SKILL.md\n100644 SKILL.md\n"}}, {},
       "overlay.invalid/duplicate_path@SKILL.md", "modes.txt names the path twice"},
      {"mode nowhere", {{"modes.txt", "100755 nope.sh\n"}}, {}, "overlay.invalid/path_missing@nope.sh",
       "modes.txt names a path that is neither in files/ nor in the base"},
      {"delete missing", {{"delete.txt", "nope\n"}}, {}, "overlay.invalid/path_missing@nope",
       "delete.txt names a path the base does not have"},
  };
  for (const CompileCase& c : cases) {
    Folder folder(c.files);
    Result<Overlay> o = folder.Compile(base);
    if (c.coded == "ok") {
      ASSERT_TRUE(o.ok()) << c.name << ": " << o.error().Message();
      // The vectors are compared in order, so this checks the order of the ops too.
      EXPECT_EQ(o->Ops, c.ops) << c.name;
      EXPECT_EQ(o->BaseTreeDigest, base.Digest());
      // Skips the refusal checks, which need an error to read.
      continue;
    }
    ASSERT_FALSE(o.ok()) << c.name;
    EXPECT_EQ(Coded(o.error()), c.coded) << c.name;
    EXPECT_NE(o.error().Message().find(c.message), std::string::npos) << c.name << ": " << o.error().Message();
  }
}

TEST(CompileTest, LinksAreRefused) {
  Tree base = Base();
  {
    Folder folder(std::map<std::string, std::string>{{"files/a.md", "x"}});
    ASSERT_EQ(::symlink("/etc/passwd", (folder.dir.path() + "/files/link.md").c_str()), 0);
    Result<Overlay> o = folder.Compile(base);
    ASSERT_FALSE(o.ok());
    // The path here is relative to the overlay folder and keeps files/, unlike errors about ops,
    // which name the target path.
    EXPECT_EQ(Coded(o.error()), "tree.unsupported_entry/@files/link.md");
  }
  {
    // A linked folder is not followed, however deep.
    TempDir elsewhere;
    WriteFile(elsewhere.path() + "/b.md", "y");
    Folder folder(std::map<std::string, std::string>{{"files/docs/a.md", "x"}});
    // The target is a real folder holding b.md, so a walk that followed the link would find a
    // plausible new file, docs/more/b.md, and compile it without complaint.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (folder.dir.path() + "/files/docs/more").c_str()), 0);
    Result<Overlay> o = folder.Compile(base);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(Coded(o.error()), "tree.unsupported_entry/@files/docs/more");
  }
}

TEST(CompileTest, FileCapCountsTheLists) {
  // 4,095 files under files/ and delete.txt make 4,096; modes.txt is one more.
  Tree base = Base();
  std::map<std::string, std::string> files;
  // Zero padding gives the distinct names f0000.md to f4094.md, none of which is in the base.
  for (int i = 0; i < 4095; ++i) files[fmt::format("files/f{:04}.md", i)] = "x";
  files["delete.txt"] = "scripts/run.sh\n";
  // 4,095 + 1 = 4,096 is exactly the cap and still passes. The memory view saves writing thousands
  // of files to disk.
  EXPECT_TRUE(Compile(MemoryDirView(files), base).ok());
  files["modes.txt"] = "100755 SKILL.md\n";
  // A new view is built from the map after modes.txt was added, which brings the count to 4,097.
  // The added line is valid by itself, so the count is the sole reason for refusal.
  Result<Overlay> o = Compile(MemoryDirView(files), base);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(CodeDetail(o.error()).code, "tree.limit_exceeded");
  EXPECT_NE(o.error().Message().find("overlay has more than 4096 files"), std::string::npos);
}

TEST(CompileTest, ListLinesAreCappedAndCarriageReturnsDropped) {
  Tree base = Base();
  // The second line is one byte over the cap. The comment before it shows that the number in the
  // message counts comment lines.
  Result<Overlay> longLine =
      Compile(MemoryDirView(std::map<std::string, std::string>{{"delete.txt", "# ok\n" + std::string(kMaxListLine + 1, 'a') + "\n"}}), base);
  ASSERT_FALSE(longLine.ok());
  EXPECT_EQ(Coded(longLine.error()), "overlay.invalid/malformed@delete.txt");
  EXPECT_NE(longLine.error().Message().find("line 2 exceeds 1048576 bytes"), std::string::npos);
  // "\r\n" and one more "\r" go; the last line needs no line feed.
  Result<Overlay> crlf = Compile(MemoryDirView(std::map<std::string, std::string>{{"delete.txt", "SKILL.md\r\r\n# end"}}), base);
  ASSERT_TRUE(crlf.ok()) << crlf.error().Message();
  // The unterminated "# end" is read as a comment and adds no op, leaving the single delete.
  EXPECT_EQ(crlf->Ops, (std::vector<Op>{DeleteOp("SKILL.md", kSkill)}));
}

TEST(CompileTest, MemoryViewReadsLikeTheDisk) {
  Tree base = Base();
  std::map<std::string, std::string> files = {{"files/docs/new.md", "n"}, {"files/SKILL.md", "changed\n"},
                                              {"modes.txt", "100755 docs/new.md\n"}, {"delete.txt", "scripts/run.sh\n"}};
  Folder folder(files);
  Result<Overlay> onDisk = folder.Compile(base);
  Result<Overlay> inMemory = Compile(MemoryDirView(files), base);
  ASSERT_TRUE(onDisk.ok()) << onDisk.error().Message();
  ASSERT_TRUE(inMemory.ok()) << inMemory.error().Message();
  EXPECT_EQ(*onDisk, *inMemory);
  // Four input files give three ops, because the modes.txt line is folded into the add of
  // docs/new.md. The count also rules out two views that agree merely by both finding nothing.
  EXPECT_EQ(inMemory->Ops.size(), 3u);
}

TEST(LayoutTest, CompileOfLayoutGivesTheSameEnvelope) {
  Tree base = Base();
  std::string patch = UnifiedDiff(kSkill, kSkill + "more\n").first;
  Overlay o = Envelope(base, {Op{"patch", "SKILL.md", sha256Hex(kSkill), "", "", patch},
                              AddOp("z.md", "zed"), AddOp("a.sh", "run", "100755"),
                              ReplaceOp("scripts/run.sh", kRun, kRun, "100755")});
  // Compile returns ops in path order and the final comparison is order-sensitive, so the ops are
  // sorted into SKILL.md, a.sh, scripts/run.sh, z.md first.
  std::sort(o.Ops.begin(), o.Ops.end(), [](const Op& a, const Op& b) { return a.Path < b.Path; });
  Result<std::map<std::string, std::string>> files = Layout(o, base);
  ASSERT_TRUE(files.ok()) << files.error().Message();
  // z.md is added without a mode, so it gets no line here and compiles back to an add without one.
  EXPECT_EQ(files->at("modes.txt"), "100755 a.sh\n100755 scripts/run.sh\n");
  EXPECT_FALSE(files->count("files/scripts/run.sh"));  // a change of mode alone
  Folder folder(*files);
  Result<Overlay> back = folder.Compile(base);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Full equality means the patch came back as a patch and was not turned into a replace with the
  // new content.
  EXPECT_EQ(*back, o);

  // Deletes, and modes.txt sorted by whole lines.
  Tree two = MustTree({F("z.md", "z", "100755"), F("a.sh", "a"), F("d.md", "d")});
  Overlay o2 = Envelope(two, {ReplaceOp("a.sh", "a", "a", "100755"), DeleteOp("d.md", "d"),
                              ReplaceOp("z.md", "z", "z", "100644")});
  Result<std::map<std::string, std::string>> f2 = Layout(o2, two);
  ASSERT_TRUE(f2.ok());
  // Sorting whole lines compares the mode first, so "100644 z.md" precedes "100755 a.sh" although
  // a.sh is the smaller path. The 100644 line is needed because the base has z.md as 100755.
  EXPECT_EQ(*f2, (std::map<std::string, std::string>{{"delete.txt", "d.md\n"},
                                                     {"modes.txt", "100644 z.md\n100755 a.sh\n"}}));
  // A replace with the base bytes and no mode writes nothing.
  Result<std::map<std::string, std::string>> none = Layout(Envelope(two, {ReplaceOp("a.sh", "a", "a")}), two);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  Overlay other = o2;
  // The same overlay was accepted against its own base above. Against another tree, Layout reports
  // bad_field, whereas Apply reports a base mismatch as overlay.conflict.
  EXPECT_EQ(Coded(Layout(other, base).error()), "overlay.invalid/bad_field");
}

TEST(LoadDirTest, ReadsATreeAndRefusesLinks) {
  TempDir dir;
  WriteFile(dir.path() + "/SKILL.md", kSkill);
  WriteFile(dir.path() + "/scripts/run.sh", kRun);
  // The execute bits on disk are what LoadDir turns into mode 100755.
  ASSERT_EQ(::chmod((dir.path() + "/scripts/run.sh").c_str(), 0755), 0);
  WriteFile(dir.path() + "/.git/HEAD", "noise");
  Result<Tree> t = LoadDir(ctx::Context::Background(), dir.path());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Paths(), (std::vector<std::string>{"SKILL.md", "scripts/run.sh"}));
  EXPECT_EQ(t->FindFile("scripts/run.sh")->Mode, "100755");
  EXPECT_EQ(t->Digest(), MustTree({F("SKILL.md", kSkill), F("scripts/run.sh", kRun, "100755")}).Digest());

  // The link points at a regular file inside the same folder and is still refused, so staying
  // within the tree does not make a link acceptable.
  ASSERT_EQ(::symlink("SKILL.md", (dir.path() + "/alias.md").c_str()), 0);
  Result<Tree> linked = LoadDir(ctx::Context::Background(), dir.path());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(CodeDetail(linked.error()).code, "tree.unsupported_entry");
}

// The hook is a plain function and cannot capture, so the path reaches it through this pointer. It
// refers to a local string of the test and is null whenever no rewrite is wanted.
std::string* rewriteTarget = nullptr;
// Acts at a single named point, between the walk and the read. It returns an empty error, meaning
// no injected failure, so LoadDir goes on and has to notice the change itself.
zv::Error RewriteAtReread(std::string_view point) {
  if (point == "skilloverlay.loaddir.reread" && rewriteTarget) WriteFile(*rewriteTarget, "rewritten\n");
  return {};
}

TEST(LoadDirTest, RefusesAFileChangedBetweenTheWalkAndTheRead) {
  TempDir dir;
  WriteFile(dir.path() + "/SKILL.md", kSkill);
  WriteFile(dir.path() + "/b.md", "before");
  std::string skill = dir.path() + "/SKILL.md";
  rewriteTarget = &skill;
  fault::SetHook(&RewriteAtReread);
  Result<Tree> t = LoadDir(ctx::Context::Background(), dir.path());
  // Hook and pointer are cleared before the first assertion, because a failing ASSERT returns at
  // once and would leave the hook pointing at a destroyed string.
  fault::SetHook(nullptr);
  rewriteTarget = nullptr;
  ASSERT_FALSE(t.ok());
  // The new content is 10 bytes against the original 24, so the size alone already differs from
  // what the walk saw.
  EXPECT_EQ(t.error().Message(),
            "skilloverlay: tree.read_failed \"SKILL.md\": file changed while it was read");
}

}  // namespace
}  // namespace zv::skilloverlay
