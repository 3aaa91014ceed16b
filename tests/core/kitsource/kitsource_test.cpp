/*
 * Exercises a kit source over a local folder tree: checks of ids and paths, the filter for
 * generated noise, listing, reading, walking, batch reads and held folders. Most tests build kits
 * in a temporary directory, open them with NewLocalFS, and reach the optional abilities through
 * the As... functions on the same Source. Links that resolve inside the root are followed, and
 * reads through links leading out give ErrPathEscape. Several tests change the tree between calls
 * on one source, so what it remembers must be checked again. Combined operations are compared with
 * plainer ones that must give the same result.
 */
#include "core/kitsource/kitsource.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/kitsource/local_fs.h"
#include "platform/fsutil/errors.h"
#include "support/testenv.h"

namespace zv::kitsource {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// The context is a function-local static, so the returned reference stays valid for the whole run.
// Tests that need a cancelled context derive one from it.
const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

TEST(KitIDTest, ValidAndInvalidIdentifiers) {
  // The pattern restricts characters, not their positions, so a lone dash, a leading or trailing
  // dash and digits alone all pass.
  for (const char* ok : {"a", "-", "a--b", "123", "kit-2", "-lead", "trail-"})
    EXPECT_FALSE(KitID(ok).Validate()) << ok;
  // The last entry guards the end anchor: in some regular expression dialects $ also matches
  // before a final newline, and "kit\n" would then pass.
  for (const char* bad : {"", "Kit", "a_b", "a.b", "a b", "caf\xC3\xA9", "kit\n"}) {
    Error e = KitID(bad).Validate();
    ASSERT_TRUE(e) << bad;
    EXPECT_TRUE(errors::Is(e, ErrInvalidKitID()));
  }
  EXPECT_EQ(KitID("Bad").Validate().Message(), "invalid kit id: must match ^[a-z0-9-]+$: \"Bad\"");
  // The offending id is quoted with escapes, so the newline shows as a backslash and an n, and the
  // message stays on one line.
  EXPECT_EQ(KitID("kit\n").Validate().Message(),
            "invalid kit id: must match ^[a-z0-9-]+$: \"kit\\n\"");
}

TEST(RelPathTest, RefusalsAndAcceptedForms) {
  struct Row {
    const char* path;
    const char* want;  // "" = accepted
  };
  const std::string pre =
      "invalid relPath: must be clean, relative, and contain no '..' segments: ";
  // Traversal is judged on the cleaned path: "a/../b" becomes "b" and passes, while "a/../../x"
  // becomes "../x" and fails. A single letter before a colon counts as a drive prefix even in
  // "a:b", and "..a" is just a name that begins with dots.
  std::vector<Row> rows = {
      {"", "path is empty"},
      {"C:\\x", "\"C:\\\\x\" has a drive-letter prefix"},
      {"c:x", "\"c:x\" has a drive-letter prefix"},
      {"a:b", "\"a:b\" has a drive-letter prefix"},
      {"/etc/x", "\"/etc/x\" is absolute"},
      {"..", "\"..\" contains '..' traversal"},
      {"../x", "\"../x\" contains '..' traversal"},
      {"a/../../x", "\"a/../../x\" contains '..' traversal"},
      {"a/../b", ""},
      {"./kit.yaml", ""},
      {"..a", ""},
      {"a//b", ""},
      {"a\\..\\..\\x", ""},  // backslashes are ordinary characters here
  };
  for (const Row& r : rows) {
    Error e = ValidateRelPath(r.path);
    if (*r.want == '\0') {
      EXPECT_FALSE(e) << r.path << ": " << e.Message();
      continue;
    }
    ASSERT_TRUE(e) << r.path;
    EXPECT_EQ(e.Message(), pre + r.want);
    EXPECT_TRUE(errors::Is(e, ErrInvalidRelPath()));
  }
}

TEST(GeneratedNoiseTest, Table) {
  struct Row {
    const char* path;
    bool noise;
  };
  // Letter case matters for some rules only. Lock file names and the .pyc and .pyo endings match
  // in any case, but temp, __pycache__ and coverage_output.txt must match exactly. Depth matters
  // too: a lock file is noise below skills/a/scripts, not directly in skills/a or in
  // skills/a/b/scripts.
  std::vector<Row> rows = {
      {"skills/a/scripts/YARN.LOCK", true},
      {"skills/a/scripts/sub/pnpm-lock.yaml", true},
      {"skills/a/scripts/package-lock.json", true},
      {"skills/a/package-lock.json", false},
      {"skills/a/temp", true},
      {"skills/a/Temp/x", false},
      {"agents/a/temp/x", false},
      {"skills/a/coverage/r.html", true},
      {"skills/a/b/coverage_output.txt", true},
      {"skills/coverage_output.txt", false},
      {"/skills/a/plans/p.md", true},
      {"lib/m.PYC", true},
      {"lib/m.pyo", true},
      {"docs/__pycache__/x.txt", true},
      {"__pycache__", true},
      {"skills/a/SKILL.md", false},
      {"", false},
      // Read after cleaning, each rule at its own depth.
      {"skills//a/./temp/x", true},
      {"x/../skills/a/plans", true},
      {"skills/a/scripts/x/Package-Lock.JSON", true},
      {"skills/a/scripts", false},
      {"skills/a/b/scripts/yarn.lock", false},
      {"skills/a/b/c/coverage_output.txt", true},
      {"skills/a/coverage_output.TXT", false},
      {".pyc", true},
      {"lib/m.tar.Pyo", true},
      {"lib/pyc", false},
      {"lib/m.pycx", false},
      {"lib/__pycache__/", true},
      {"lib/__PYCACHE__/m.py", false},
  };
  for (const Row& r : rows) EXPECT_EQ(ShouldSkipGeneratedRelPath(r.path), r.noise) << r.path;
}

// Gives each test its own root with the kits alpha and beta, plus a folder beside the root for
// links to lead out to.
class LocalFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("kits");
    WriteFile(root_ + "/alpha/kit.yaml", "name: alpha\n");
    WriteFile(root_ + "/beta/skills/s/SKILL.md", "# s\n");
    // The file outside really exists, so a refusal to read it through a link has to come from
    // where it lies and not from its absence.
    WriteFile(dir_.Join("outside/secret.txt"), "secret");
    auto src = NewLocalFS(root_);
    ASSERT_TRUE(src.ok()) << src.error().Message();
    src_ = *src;
  }
  std::string Msg(const Error& e) { return e.Message(); }

  // Declared before the source, so it is destroyed after it: members go in reverse order of
  // declaration.
  TempDir dir_;
  std::string root_;
  std::shared_ptr<const Source> src_;
};

TEST_F(LocalFSTest, NewLocalFSRefusals) {
  EXPECT_EQ(NewLocalFS("").error().Message(), "kitsource: root path must not be empty");
  auto missing = NewLocalFS(dir_.Join("nope"));
  ASSERT_FALSE(missing.ok());
  // Only the beginning is compared, since the rest of the message comes from the failed lookup.
  // The check for a missing file then shows that wrapping keeps the cause.
  EXPECT_EQ(missing.error().Message().rfind(
                "kitsource: resolving root \"" + dir_.Join("nope") + "\": ", 0),
            0u);
  EXPECT_TRUE(fsutil::IsNotExist(missing.error()));
  WriteFile(dir_.Join("plain"), "x");
  // The message names the resolved path, so the expected text is resolved too. The two spellings
  // differ wherever the temporary directory is itself reached through a link.
  std::string real = *EvalSymlinks(dir_.Join("plain"));
  EXPECT_EQ(NewLocalFS(dir_.Join("plain")).error().Message(),
            "kitsource: root \"" + real + "\" is not a directory");
}

TEST_F(LocalFSTest, ListGivesKitFoldersInByteOrder) {
  // Each of the next three folders breaks the id pattern in its own way: a capital letter, a dot
  // and an underscore. They are left out of the list without an error.
  ASSERT_EQ(::mkdir((root_ + "/Gamma").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "/.git").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "/under_score").c_str(), 0755), 0);
  // An empty folder is still listed; a kit.yaml is not needed for that.
  ASSERT_EQ(::mkdir((root_ + "/0-empty").c_str(), 0755), 0);
  WriteFile(root_ + "/file", "x");
  // The link has a valid name and leads to a real kit, yet List leaves it out.
  ASSERT_EQ(::symlink((root_ + "/alpha").c_str(), (root_ + "/link").c_str()), 0);
  auto ids = src_->List(Bg());
  ASSERT_TRUE(ids.ok());
  std::vector<std::string> got;
  for (const KitID& id : *ids) got.push_back(id.str());
  // Byte order puts the digit 0 (0x30) before the lower-case letters (0x61 and up).
  EXPECT_EQ(got, (std::vector<std::string>{"0-empty", "alpha", "beta"}));
}

TEST_F(LocalFSTest, ReadExistsAndRegularFile) {
  EXPECT_EQ(*src_->Read(Bg(), "alpha", "kit.yaml"), "name: alpha\n");
  // There is no folder x in the kit. The read works because the path is cleaned as text to
  // "kit.yaml" before anything is looked up.
  EXPECT_EQ(*src_->Read(Bg(), "alpha", "./x/../kit.yaml"), "name: alpha\n");
  EXPECT_TRUE(*src_->Exists(Bg(), "beta", "skills"));
  EXPECT_TRUE(*src_->Exists(Bg(), "beta", "skills/s/SKILL.md"));
  // A missing name is a plain false from Exists, whereas IsRegularFile below reports the same name
  // as an error.
  EXPECT_FALSE(*src_->Exists(Bg(), "alpha", "missing.txt"));
  // The path "." stands for the kit folder itself.
  EXPECT_TRUE(*src_->Exists(Bg(), "alpha", "."));

  auto* rf = AsRegularFileChecker(*src_);
  ASSERT_NE(rf, nullptr);
  EXPECT_TRUE(*rf->IsRegularFile(Bg(), "alpha", "kit.yaml"));
  EXPECT_FALSE(*rf->IsRegularFile(Bg(), "beta", "skills"));
  auto missing = rf->IsRegularFile(Bg(), "alpha", "missing.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(Msg(missing.error()).rfind("kitsource: stat \"missing.txt\" in kit \"alpha\": ", 0),
            0u);

  auto r = src_->Read(Bg(), "alpha", "missing.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fsutil::IsNotExist(r.error()));
  EXPECT_EQ(Msg(r.error()).rfind("kitsource: reading \"missing.txt\" in kit \"alpha\": ", 0), 0u);

  // Bad ids and paths come back without a prefix.
  EXPECT_TRUE(errors::Is(src_->Read(Bg(), "Alpha", "kit.yaml").error(), ErrInvalidKitID()));
  // Cleaning gives "../x", so the path is refused before any lookup, and the text shows no
  // "kitsource:" in front.
  Error trav = src_->Exists(Bg(), "alpha", "a/../../x").error();
  EXPECT_EQ(Msg(trav),
            "invalid relPath: must be clean, relative, and contain no '..' segments: "
            "\"a/../../x\" contains '..' traversal");
  EXPECT_TRUE(
      errors::Is(rf->IsRegularFile(Bg(), "alpha", "/etc/passwd").error(), ErrInvalidRelPath()));
}

TEST_F(LocalFSTest, LinksAreConfinedToTheRoot) {
  ASSERT_EQ(
      ::symlink(dir_.Join("outside/secret.txt").c_str(), (root_ + "/alpha/escape.txt").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), (root_ + "/alpha/outdir").c_str()), 0);
  // Link text is resolved from the folder holding the link, here alpha, so ".." arrives at the
  // root and the target stays within it.
  ASSERT_EQ(::symlink("../beta/skills/s/SKILL.md", (root_ + "/alpha/sibling.md").c_str()), 0);
  std::string real_secret = *EvalSymlinks(dir_.Join("outside/secret.txt"));
  std::string want =
      "path escape: resolved path is outside kit source root: \"" + real_secret + "\"";
  auto* br = AsBoundedReader(*src_);
  auto* rf = AsRegularFileChecker(*src_);
  ASSERT_NE(br, nullptr);
  // All four ways in must give the same message with no prefix for the operation. It names the
  // resolved target, not the link that was asked for.
  std::vector<Error> errs = {
      src_->Read(Bg(), "alpha", "escape.txt").error(),
      br->ReadBounded(Bg(), "alpha", "escape.txt", 100).error(),
      src_->Exists(Bg(), "alpha", "escape.txt").error(),
      rf->IsRegularFile(Bg(), "alpha", "escape.txt").error(),
  };
  for (const Error& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), want);
    EXPECT_TRUE(errors::Is(e, ErrPathEscape()));
  }
  // A file below a linked folder, even one that does not exist yet.
  EXPECT_TRUE(errors::Is(src_->Exists(Bg(), "alpha", "outdir/new.txt").error(), ErrPathEscape()));
  // A link into a sibling kit under the same root is followed.
  EXPECT_EQ(*src_->Read(Bg(), "alpha", "sibling.md"), "# s\n");
  // Whether a name exists and is a regular file is said of what a link
  // inside the root leads to, never of the link.
  ASSERT_EQ(::symlink("../beta/skills", (root_ + "/alpha/sibling-dir").c_str()), 0);
  // The target would lie inside the root but does not exist. That is no escape: Exists answers
  // false, and IsRegularFile gives an error as for any missing name.
  ASSERT_EQ(::symlink("nowhere.md", (root_ + "/alpha/dangling.md").c_str()), 0);
  EXPECT_TRUE(*src_->Exists(Bg(), "alpha", "sibling.md"));
  EXPECT_TRUE(*rf->IsRegularFile(Bg(), "alpha", "sibling.md"));
  EXPECT_TRUE(*src_->Exists(Bg(), "alpha", "sibling-dir"));
  EXPECT_FALSE(*rf->IsRegularFile(Bg(), "alpha", "sibling-dir"));
  EXPECT_FALSE(*src_->Exists(Bg(), "alpha", "dangling.md"));
  EXPECT_FALSE(rf->IsRegularFile(Bg(), "alpha", "dangling.md").ok());
}

TEST_F(LocalFSTest, FolderSwappedForALinkAfterAReadIsResolvedAgain) {
  WriteFile(root_ + "/beta/skills/s/refs/a.md", "inside");
  WriteFile(dir_.Join("outside/refs/a.md"), "outside");
  // The first read lets the source remember the folder; without it the swap below would test
  // nothing but a first lookup.
  EXPECT_EQ(*src_->Read(Bg(), "beta", "skills/s/refs/a.md"), "inside");
  // The folder is moved away and a link out of the root takes its place.
  ASSERT_EQ(::rename((root_ + "/beta/skills/s/refs").c_str(), dir_.Join("moved").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside/refs").c_str(), (root_ + "/beta/skills/s/refs").c_str()),
            0);
  // The same path string would now lead to a file that exists and holds "outside". Success here
  // would mean that the remembered folder was trusted without another look.
  auto r = src_->Read(Bg(), "beta", "skills/s/refs/a.md");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrPathEscape()));
  // A folder above it swapped the same way.
  ASSERT_EQ(::unlink((root_ + "/beta/skills/s/refs").c_str()), 0);
  WriteFile(root_ + "/beta/skills/s/refs/a.md", "inside again");
  EXPECT_EQ(*src_->Read(Bg(), "beta", "skills/s/refs/a.md"), "inside again");
  // Copies the layout below s, so that following the link at the higher level would find a file
  // under the very same path.
  WriteFile(dir_.Join("outside/s2/refs/a.md"), "outside");
  ASSERT_EQ(::rename((root_ + "/beta/skills/s").c_str(), dir_.Join("moved2").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside/s2").c_str(), (root_ + "/beta/skills/s").c_str()), 0);
  EXPECT_TRUE(errors::Is(src_->Read(Bg(), "beta", "skills/s/refs/a.md").error(), ErrPathEscape()));
  // A file replaced by a link out of the root inside a remembered folder.
  ASSERT_EQ(::unlink((root_ + "/beta/skills/s").c_str()), 0);
  WriteFile(root_ + "/beta/skills/s/refs/b.md", "b");
  EXPECT_EQ(*src_->Read(Bg(), "beta", "skills/s/refs/b.md"), "b");
  // This time the folders stay as they are and only the last name changes, so checking the folders
  // alone would not notice the swap.
  ASSERT_EQ(::unlink((root_ + "/beta/skills/s/refs/b.md").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside/secret.txt").c_str(),
                      (root_ + "/beta/skills/s/refs/b.md").c_str()),
            0);
  EXPECT_TRUE(errors::Is(src_->Read(Bg(), "beta", "skills/s/refs/b.md").error(), ErrPathEscape()));
}

TEST_F(LocalFSTest, ReadRefusesNamesTheRootedViewCannotOpen) {
  // These files are really created, so the expected "invalid argument" cannot be mistaken for a
  // missing file.
  WriteFile(root_ + "/alpha/a:b", "x");
  WriteFile(root_ + "/alpha/CON.txt", "x");
  WriteFile(root_ + "/alpha/bad\xFFname", "x");
  // Every folder on the way is held to the same rules.
  WriteFile(root_ + "/alpha/CON/x.txt", "x");
  WriteFile(root_ + "/alpha/sub:dir/deep/x.txt", "x");
  WriteFile(root_ + "/alpha/ok/bad\xFF/x.txt", "x");
  WriteFile(root_ + "/alpha/ok/AUX", "x");
  // The detour in "x/../a:b" is needed: a bare "a:b" would already fail the path check as a drive
  // prefix. Cleaned, it becomes "a:b" and gets as far as the open. In "sub:dir" more than one
  // letter stands before the colon, so it needs no detour.
  for (const char* name : {"x/../a:b", "CON.txt", "bad\xFFname", "CON/x.txt",
                           "sub:dir/deep/x.txt", "ok/bad\xFF/x.txt", "ok/AUX"}) {
    auto r = src_->Read(Bg(), "alpha", name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(Msg(r.error()).find("in kit \"alpha\": open "), std::string::npos) << Msg(r.error());
    EXPECT_NE(Msg(r.error()).find("invalid argument"), std::string::npos);
  }
}

TEST_F(LocalFSTest, ANulIsRefusedOnlyInASkillText) {
  // The length is passed because a string built from the literal alone would stop at the NUL and
  // hold just "a".
  const std::string nul("a\0b", 3);
  // The rule looks at the last path component, which must be exactly SKILL.md, case included. A
  // folder of that name does not bring the files in it under the rule.
  struct Case {
    const char* path;
    bool refused;
  } cases[] = {
      {"SKILL.md", true},        {"skills/s/SKILL.md", true}, {"skills/s/XSKILL.md", false},
      {"skills/s/SKILL.mdx", false}, {"skills/s/skill.md", false}, {"skills/SKILL.md/x", false},
  };
  for (const Case& c : cases) {
    WriteFile(root_ + "/nuls/" + c.path, nul);
    auto r = src_->Read(Bg(), "nuls", c.path);
    auto bounded = AsBoundedReader(*src_)->ReadBounded(Bg(), "nuls", c.path, 100);
    // The batch reader has no place for an error; a refused file comes back as an empty optional.
    auto many = AsRegularFilesReader(*src_)->ReadRegularFiles(Bg(), "nuls", {c.path});
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_NE(r.error().Message().find("NUL character in a SKILL.md"), std::string::npos);
      EXPECT_FALSE(bounded.ok()) << c.path;
      EXPECT_FALSE(many[0]) << c.path;
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, nul);
      EXPECT_EQ(*bounded, nul);
      EXPECT_EQ(many[0], nul) << c.path;
    }
  }
}

TEST_F(LocalFSTest, ReadBoundedLimits) {
  WriteFile(root_ + "/alpha/ten.txt", "0123456789");
  WriteFile(root_ + "/alpha/empty.txt", "");
  auto* br = AsBoundedReader(*src_);
  // The limit is inclusive: ten bytes pass at 10 and fail at 9. Going over gives an error and
  // never a shortened result.
  EXPECT_EQ(*br->ReadBounded(Bg(), "alpha", "ten.txt", 10), "0123456789");
  auto over = br->ReadBounded(Bg(), "alpha", "ten.txt", 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(Msg(over.error()), "kitsource: \"ten.txt\" in kit \"alpha\" exceeds 9-byte read limit");
  EXPECT_TRUE(errors::Is(over.error(), ErrReadLimit()));
  // Zero is a valid limit, met only by an empty file.
  EXPECT_EQ(*br->ReadBounded(Bg(), "alpha", "empty.txt", 0), "");
  EXPECT_FALSE(br->ReadBounded(Bg(), "alpha", "ten.txt", 0).ok());
  // The kit "nokit" does not exist, yet the message is about the limit, so the limit is checked
  // first.
  EXPECT_EQ(Msg(br->ReadBounded(Bg(), "nokit", "x", -1).error()),
            "kitsource: bounded read limit must be non-negative");
  EXPECT_EQ(Msg(br->ReadBounded(Bg(), "beta", "skills", 100).error()),
            "kitsource: \"skills\" in kit \"beta\" is not a regular file");
  EXPECT_EQ(Msg(br->ReadBounded(Bg(), "alpha", "missing", 100).error())
                .rfind("kitsource: opening \"missing\" in kit \"alpha\": ", 0),
            0u);
}

// Opening a pipe for reading normally waits for a writer, and there is none here. A blocking open
// would hang the test, not fail it.
TEST_F(LocalFSTest, ReadBoundedOfAPipeDoesNotBlock) {
  ASSERT_EQ(::mkfifo((root_ + "/alpha/fifo").c_str(), 0600), 0);
  auto r = AsBoundedReader(*src_)->ReadBounded(Bg(), "alpha", "fifo", 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Msg(r.error()), "kitsource: \"fifo\" in kit \"alpha\" is not a regular file");
}

TEST_F(LocalFSTest, CancelledContextComesBackUnchanged) {
  auto c = ctx::WithCancel(Bg());
  c.cancel();
  // Comparing the whole message shows that cancellation is passed on without the "kitsource:"
  // prefix that other read errors carry.
  EXPECT_EQ(src_->Read(c.ctx, "alpha", "kit.yaml").error().Message(),
            errors::ErrCanceled().Message());
  EXPECT_TRUE(errors::Is(src_->List(c.ctx).error(), errors::ErrCanceled()));
  EXPECT_TRUE(errors::Is(
      AsDirWalker(*src_)->WalkDir(c.ctx, "beta", "", [](const std::string&) { return Error(); }),
      errors::ErrCanceled()));
}

// Walks a folder and returns the paths seen, including those seen before an error. With err given,
// the walk's error is stored there, and success overwrites an older error; without it, any error
// fails the test.
std::vector<std::string> Walk(const Source& src, const KitID& kit, const std::string& dir,
                              Error* err = nullptr) {
  std::vector<std::string> got;
  Error e = AsDirWalker(src)->WalkDir(Bg(), kit, dir, [&](const std::string& rel) {
    got.push_back(rel);
    return Error();
  });
  if (err)
    *err = e;
  else
    EXPECT_FALSE(e) << e.Message();
  return got;
}

TEST_F(LocalFSTest, WalkDirOrderAndNoise) {
  const std::string k = root_ + "/walk/";
  // Mixes real files with noise of several kinds, and adds "a-b" next to "a" to pin down the sort
  // order.
  for (const char* f : {"kit.yaml", "skills/b/SKILL.md", "skills/a/SKILL.md",
                        "skills/a/scripts/run.sh", "skills/a/scripts/yarn.lock",
                        "skills/a/temp/t.txt", "skills/a/x.pyc", "skills/a/__pycache__/m.py",
                        "skills/a/deep/__pycache__/n.py", "skills/a-b/SKILL.md", "agents/z.md"})
    WriteFile(k + f, "x");
  std::vector<std::string> all = Walk(*src_, "walk", "");
  // Names are sorted folder by folder, not as whole paths. As whole strings "skills/a-b/" would
  // come before "skills/a/", since "-" is 0x2D and "/" is 0x2F; by name, "a" comes before "a-b".
  // Files and folders share one order, so kit.yaml falls between agents and skills.
  EXPECT_EQ(all, (std::vector<std::string>{"agents/z.md", "kit.yaml", "skills/a/SKILL.md",
                                           "skills/a/scripts/run.sh", "skills/a-b/SKILL.md",
                                           "skills/b/SKILL.md"}));
  std::vector<std::string> skills = Walk(*src_, "walk", "skills/");
  // A slash at the end of the starting folder makes no difference.
  EXPECT_EQ(skills, Walk(*src_, "walk", "skills"));
  EXPECT_EQ(skills.front(), "skills/a/SKILL.md");
  // Starting inside a noise folder is no error; the filter still applies and nothing is listed.
  EXPECT_EQ(Walk(*src_, "walk", "skills/a/__pycache__").size(), 0u);
  // Paths are relative to the kit folder as named: a folder reached through
  // a link is listed where the link leads (outside the kit folder named,
  // for a kit that is itself a link, where no skill rule applies).
  ASSERT_EQ(::symlink("walk", (root_ + "/alias").c_str()), 0);
  EXPECT_EQ(Walk(*src_, "alias", ""), all);
  // The start folder is resolved through the link first and then expressed from the alias folder,
  // hence the leading "../walk". The yarn.lock that the walk above dropped is listed here.
  EXPECT_EQ(Walk(*src_, "alias", "skills/a/scripts"),
            (std::vector<std::string>{"../walk/skills/a/scripts/run.sh",
                                      "../walk/skills/a/scripts/yarn.lock"}));
  // The link's own name does not appear below: files reached through skills/c are listed under
  // skills/a, with the noise of that folder still left out.
  ASSERT_EQ(::symlink("a", (k + "skills/c").c_str()), 0);
  EXPECT_EQ(Walk(*src_, "walk", "skills/c"),
            (std::vector<std::string>{"skills/a/SKILL.md", "skills/a/scripts/run.sh"}));

  Error e;
  Walk(*src_, "walk", "kit.yaml", &e);
  EXPECT_EQ(e.Message(), "kitsource: WalkDir: \"kit.yaml\" in kit \"walk\" is not a directory");
  Walk(*src_, "Walk", "", &e);
  EXPECT_EQ(e.Message(), "kitsource: WalkDir: invalid kit id: must match ^[a-z0-9-]+$: \"Walk\"");
  // The path check sits behind the resolving step, so its message is wrapped twice, once for the
  // walk and once for the folder.
  Walk(*src_, "walk", "../alpha", &e);
  EXPECT_EQ(e.Message().rfind("kitsource: WalkDir: resolving \"../alpha\" in kit \"walk\": "
                              "invalid relPath",
                              0),
            0u);
}

// A walk remembers the folders it went through, and the root is known from
// the start; each, swapped after a walk and a read, is looked at again: a
// link out of the root is refused, a new folder in its place is read.
TEST(LocalFSSwapTest, FoldersSwappedAfterAWalkAreResolvedAgain) {
  // In each case one level of the path is replaced, from the walked folder up to the root, after
  // the source has used all of them.
  struct Case {
    const char* name;
    const char* swapped;  // below the root; "" is the root itself
    bool link_out;        // a link out of the root, or else a new folder
  };
  const Case cases[] = {
      {"walked folder to a link", "beta/skills/s", true},
      {"folder above the walked one to a link", "beta/skills", true},
      {"kit folder to a link", "beta", true},
      {"root to a link", "", true},
      {"walked folder to a new folder", "beta/skills/s", false},
      {"kit folder to a new folder", "beta", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.Join("kits");
    // The same relative path exists below both the root and the outside folder, so whichever level
    // is swapped, a followed link would find a file.
    const std::string file = "beta/skills/s/refs/a.md";
    WriteFile(root + "/" + file, "inside");
    WriteFile(dir.Join("out/") + file, "outside");
    auto src = NewLocalFS(root);
    ASSERT_TRUE(src.ok()) << src.error().Message();
    std::vector<std::string> read;
    // Reads from inside the callback, so the file is opened while the walk is still under way and
    // both operations share what the source remembers.
    Error walked = AsDirWalker(**src)->WalkDir(Bg(), "beta", "skills/s", [&](const std::string& rel) {
      auto r = (*src)->Read(Bg(), "beta", rel);
      read.push_back(r.ok() ? *r : r.error().Message());
      return Error();
    });
    ASSERT_FALSE(walked) << walked.Message();
    ASSERT_EQ(read, (std::vector<std::string>{"inside"}));

    const std::string target = *c.swapped ? root + "/" + c.swapped : root;
    // Moves the old folder and does not delete it. It still exists under another name, so the
    // replacement is certain to be a different folder to the file system.
    ASSERT_EQ(::rename(target.c_str(), dir.Join("moved").c_str()), 0);
    if (c.link_out) {
      // For "beta/skills/s" the link leads to out/beta/skills/s. For the root it leads to out
      // itself, so the rest of the path still fits.
      const std::string out = *c.swapped ? dir.Join("out/") + c.swapped : dir.Join("out");
      ASSERT_EQ(::symlink(out.c_str(), target.c_str()), 0);
    } else {
      // Cuts the swapped part off the file path. "beta/skills/s" has 13 characters, which leaves
      // "/refs/a.md" to append to the target.
      const std::string below = file.substr(std::string(c.swapped).size());
      WriteFile(target + below, "replaced");
    }
    auto again = (*src)->Read(Bg(), "beta", "skills/s/refs/a.md");
    if (c.link_out) {
      // The value is printed only when the assertion fails, and that happens only when there is a
      // value to print.
      ASSERT_FALSE(again.ok()) << *again;
      EXPECT_TRUE(errors::Is(again.error(), ErrPathEscape())) << again.error().Message();
    } else {
      ASSERT_TRUE(again.ok()) << again.error().Message();
      EXPECT_EQ(*again, "replaced");
    }
  }
}

// A kit folder that is itself a link out of the root can be walked, but what
// the walk lists is still refused when read.
TEST_F(LocalFSTest, FilesOfAWalkedKitLinkedOutOfTheRootAreRefused) {
  WriteFile(dir_.Join("outside/kit/skills/s/SKILL.md"), "outside");
  ASSERT_EQ(::symlink(dir_.Join("outside/kit").c_str(), (root_ + "/gone").c_str()), 0);
  // Starts once at the kit folder, which is the link itself, and once at a folder reached through
  // it.
  for (const char* walked : {"", "skills/s"}) {
    SCOPED_TRACE(walked);
    // Collects refusals from both kinds of read and from the walk, since either stage may be the
    // one to refuse.
    std::vector<Error> errs;
    Error e = AsDirWalker(*src_)->WalkDir(Bg(), "gone", walked, [&](const std::string& rel) {
      errs.push_back(src_->Read(Bg(), "gone", rel).error());
      errs.push_back(AsBoundedReader(*src_)->ReadBounded(Bg(), "gone", rel, 100).error());
      return Error();
    });
    if (e) errs.push_back(e);
    // Without this the loop below would pass on an empty list, which is what a walk that found
    // nothing and reported nothing would give.
    ASSERT_FALSE(errs.empty());
    for (const Error& err : errs) EXPECT_TRUE(errors::Is(err, ErrPathEscape())) << err.Message();
  }
}

// What a walk of a folder found and read, as text: the files with their
// contents or read errors, then the walk's own error.
std::string WalkAndRead(const Source& src, const KitID& kit, const std::string& dir) {
  std::string out;
  // A failed read becomes text and the callback still reports success, so one refused file does
  // not end the walk and later files stay in the comparison.
  Error e = AsDirWalker(src)->WalkDir(Bg(), kit, dir, [&](const std::string& rel) {
    auto r = src.Read(Bg(), kit, rel);
    out += rel + "=" + (r.ok() ? *r : r.error().Message()) + "\n";
    return Error();
  });
  return out + (e ? e.Message() : "");
}

// A folder that last changed well before it was walked is walked again from
// what was found, until it changes: each change after the first walk shows
// in the next one exactly as a source made afresh finds it.
TEST(LocalFSWalkAgainTest, ChangesAfterAWalkShowInTheNextOne) {
  // Each change gets the path of the walked folder and of the folder outside the root, and makes
  // one edit between two walks.
  struct Case {
    const char* name;
    std::function<void(const std::string& s, const std::string& outside)> change;
  };
  const Case cases[] = {
      {"file added", [](const std::string& s, const std::string&) { WriteFile(s + "/b.md", "b"); }},
      {"file removed",
       [](const std::string& s, const std::string&) { ASSERT_EQ(::unlink((s + "/a.md").c_str()), 0); }},
      {"folder swapped for a link out of the root",
       [](const std::string& s, const std::string& outside) {
         // The folder is moved into the outside tree under a new name, because refs there is
         // already taken by the link's target.
         ASSERT_EQ(::rename((s + "/refs").c_str(), (outside + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink((outside + "/refs").c_str(), (s + "/refs").c_str()), 0);
       }},
      {"file swapped for a link out of the root",
       [](const std::string& s, const std::string& outside) {
         ASSERT_EQ(::unlink((s + "/a.md").c_str()), 0);
         ASSERT_EQ(::symlink((outside + "/refs/r.md").c_str(), (s + "/a.md").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.Join("kits");
    const std::string s = root + "/beta/skills/s";
    const std::string outside = dir.Join("outside");
    WriteFile(s + "/a.md", "a");
    WriteFile(s + "/refs/r.md", "r");
    WriteFile(outside + "/refs/r.md", "outside");
    // The folder last changed an hour ago.
    struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    // Has to follow the writes above, since creating entries in a folder updates its modification
    // time. Only this folder is set back, not refs inside it.
    ASSERT_EQ(::utimensat(AT_FDCWD, s.c_str(), times, 0), 0);
    auto src = NewLocalFS(root);
    ASSERT_TRUE(src.ok()) << src.error().Message();
    // The first walk gives the source something to reuse and confirms the starting state, so a
    // later difference can only come from the change.
    EXPECT_EQ(WalkAndRead(**src, "beta", "skills/s"),
              "skills/s/a.md=a\nskills/s/refs/r.md=r\n");
    // A failed assertion inside a change leaves only that lambda; the test then goes on with the
    // tree half changed.
    c.change(s, outside);
    // Set back the folder's modification time as well: its change time
    // still moves on.
    ASSERT_EQ(::utimensat(AT_FDCWD, s.c_str(), times, 0), 0);
    auto fresh = NewLocalFS(root);
    ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
    // The expected text comes from a new source with nothing remembered, so the cases need not
    // spell out the results and error texts.
    std::string want = WalkAndRead(**fresh, "beta", "skills/s");
    EXPECT_EQ(WalkAndRead(**src, "beta", "skills/s"), want);
  }
}

TEST_F(LocalFSTest, WalkDirLinksAndCallbackErrors) {
  const std::string k = root_ + "/walk/";
  WriteFile(k + "a.txt", "x");
  WriteFile(k + "c.txt", "x");
  ASSERT_EQ(::symlink("a.txt", (k + "b-link.txt").c_str()), 0);
  // A link to a regular file inside the root passes as a file.
  EXPECT_EQ(Walk(*src_, "walk", ""), (std::vector<std::string>{"a.txt", "b-link.txt", "c.txt"}));

  ASSERT_EQ(::symlink("../beta", (k + "b-dir").c_str()), 0);
  Error e;
  std::vector<std::string> got = Walk(*src_, "walk", "", &e);
  EXPECT_EQ(e.Message(), "kitsource: WalkDir: \"b-dir\" in kit \"walk\" is not a regular file");
  // "b-dir" sorts after "a.txt" and before "b-link.txt", so the walk ends there with one file
  // delivered. Paths already handed to the callback are not taken back.
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt"}));

  ::unlink((k + "b-dir").c_str());
  ASSERT_EQ(::symlink(dir_.Join("outside/secret.txt").c_str(), (k + "b-out").c_str()), 0);
  Walk(*src_, "walk", "", &e);
  // "b-out" comes after "b-link.txt" in the order. The escape is wrapped with the name being
  // checked, but can still be recognised by its identity.
  EXPECT_EQ(
      e.Message().rfind("kitsource: WalkDir: checking file type for \"b-out\": path escape", 0),
      0u);
  EXPECT_TRUE(errors::Is(e, ErrPathEscape()));

  ::unlink((k + "b-out").c_str());
  Error stop = Error::New("stop here");
  Error got_err = AsDirWalker(*src_)->WalkDir(Bg(), "walk", "", [&](const std::string& rel) {
    return rel == "b-link.txt" ? stop : Error();
  });
  // Compares identity, not text: the callback's error has to come back as the same error, without
  // the walk's prefix.
  EXPECT_EQ(got_err.Identity(), stop.Identity());
}

// A walk that reads gives, file by file, what a walk and then a read of
// each path give: the same paths, bytes and refusals (a NUL in a SKILL.md, a
// name the rooted view cannot open), a link to a file inside the root read
// through the link, and the same walk errors.
TEST_F(LocalFSTest, WalkDirReadGivesWhatWalkAndReadGive) {
  const std::string k = root_ + "/walk/";
  WriteFile(k + "a.txt", "alpha\n");
  WriteFile(k + "skills/s/SKILL.md", "---\nname: s\n---\n");
  WriteFile(k + "skills/s/refs/deep.md", "deep\n");
  WriteFile(k + "skills/zero/SKILL.md", std::string("one\ntwo\0three", 13));
  WriteFile(k + "CON.txt", "reserved");
  ASSERT_EQ(::symlink("a.txt", (k + "b-link.txt").c_str()), 0);

  using Got = std::vector<std::pair<std::string, std::string>>;
  // Labels the result, so that a file whose contents happen to look like an error message cannot
  // be taken for one.
  auto outcome = [](const Result<std::string>& r) {
    return r.ok() ? "bytes: " + *r : "error: " + r.error().Message();
  };
  for (const char* dir : {"", "skills", "skills/s/"}) {
    SCOPED_TRACE(dir);
    Got want;
    // The expected list comes from the two-step way: walk, then read each path by name on the same
    // source.
    Error walked = AsDirWalker(*src_)->WalkDir(Bg(), "walk", dir, [&](const std::string& rel) {
      want.emplace_back(rel, outcome(src_->Read(Bg(), "walk", rel)));
      return Error();
    });
    // The walk succeeds although some reads are refused; a bad file concerns only its own entry.
    ASSERT_FALSE(walked) << walked.Message();
    Got got;
    const DirReader* reader = AsDirReader(*src_);
    ASSERT_NE(reader, nullptr);
    Error read = reader->WalkDirRead(Bg(), "walk", dir,
                                     [&](const std::string& rel, Result<std::string> data) {
                                       got.emplace_back(rel, outcome(data));
                                       return Error();
                                     });
    ASSERT_FALSE(read) << read.Message();
    EXPECT_EQ(got, want);
  }
  // The outcomes themselves, for the cases above.
  Got all;
  ASSERT_FALSE(AsDirReader(*src_)->WalkDirRead(
      Bg(), "walk", "", [&](const std::string& rel, Result<std::string> data) {
        all.emplace_back(rel, outcome(data));
        return Error();
      }));
  // Capital letters sort before small ones, so CON.txt comes before a.txt, and SKILL.md before
  // refs in the skill folder.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].second.rfind("error: kitsource: reading \"CON.txt\" in kit \"walk\": open ", 0),
            0u) << all[0].second;
  EXPECT_EQ(all[1], (std::pair<std::string, std::string>{"a.txt", "bytes: alpha\n"}));
  EXPECT_EQ(all[2], (std::pair<std::string, std::string>{"b-link.txt", "bytes: alpha\n"}));
  EXPECT_EQ(all[3], (std::pair<std::string, std::string>{"skills/s/SKILL.md",
                                                         "bytes: ---\nname: s\n---\n"}));
  EXPECT_EQ(all[4], (std::pair<std::string, std::string>{"skills/s/refs/deep.md", "bytes: deep\n"}));
  EXPECT_EQ(all[5].second,
            "error: kitsource: reading \"skills/zero/SKILL.md\" in kit \"walk\": line 2: NUL "
            "character in a SKILL.md");

  // Walk errors are the walk's own, and an error from the callback ends it.
  ASSERT_EQ(::symlink("../beta", (k + "b-dir").c_str()), 0);
  Error e = AsDirReader(*src_)->WalkDirRead(Bg(), "walk", "",
                                            [](const std::string&, Result<std::string>) {
                                              return Error();
                                            });
  EXPECT_EQ(e.Message(), "kitsource: WalkDir: \"b-dir\" in kit \"walk\" is not a regular file");
  Error stop = Error::New("stop here");
  std::vector<std::string> seen;
  // Starts in skills, away from the "b-dir" link in the kit folder, so the callback's error is the
  // only thing that can end this walk.
  e = AsDirReader(*src_)->WalkDirRead(Bg(), "walk", "skills",
                                      [&](const std::string& rel, Result<std::string>) {
                                        seen.push_back(rel);
                                        return stop;
                                      });
  EXPECT_EQ(e.Identity(), stop.Identity());
  EXPECT_EQ(seen, (std::vector<std::string>{"skills/s/SKILL.md"}));
}

TEST_F(LocalFSTest, ReadRegularFilesGivesReadsBytesOnlyForPlainRegularFiles) {
  const std::string k = root_ + "/many/";
  WriteFile(k + "hooks/a.sh", "alpha\n");
  WriteFile(k + "hooks/b.sh", "");
  WriteFile(k + "hooks/sub/c.sh", "gamma");
  WriteFile(k + "top.txt", "top");
  WriteFile(k + "hooks/CON.sh", "reserved");
  WriteFile(k + "skills/z/SKILL.md", std::string("a\0b", 3));
  WriteFile(k + "real/d.sh", "delta");
  ASSERT_EQ(::symlink("a.sh", (k + "hooks/link.sh").c_str()), 0);
  ASSERT_EQ(::symlink("real", (k + "linked").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), (k + "out").c_str()), 0);
  ASSERT_EQ(::mkfifo((k + "hooks/fifo").c_str(), 0600), 0);
  const RegularFilesReader* reader = AsRegularFilesReader(*src_);
  ASSERT_NE(reader, nullptr);
  struct Case {
    std::string path;
    // An empty optional means the reader gives no answer for that path, which is different from an
    // empty string, the right answer for an empty file.
    std::optional<std::string> want;
  } cases[] = {
      {"hooks/a.sh", "alpha\n"},
      {"hooks/b.sh", ""},
      {"hooks/sub/c.sh", "gamma"},
      {"top.txt", "top"},
      // A folder reached through a link inside the root, as Read takes it.
      {"linked/d.sh", "delta"},
      {"hooks/a.sh", "alpha\n"},
      // Left to the caller: a link, a folder, a pipe, nothing there, a
      // name the rooted view refuses, bytes Read refuses, a folder that
      // leads out of the root, paths that are not kit paths.
      {"hooks/link.sh", std::nullopt},
      {"hooks/sub", std::nullopt},
      {"hooks/fifo", std::nullopt},
      {"hooks/none.sh", std::nullopt},
      {"none/x.sh", std::nullopt},
      {"hooks/CON.sh", std::nullopt},
      {"skills/z/SKILL.md", std::nullopt},
      {"out/secret.txt", std::nullopt},
      {"../alpha/kit.yaml", std::nullopt},
      {"", std::nullopt},
  };
  // Results are matched to requests by position. The path hooks/a.sh is asked for twice, and each
  // request must fill its own slot.
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.path);
  auto got = reader->ReadRegularFiles(Bg(), "many", paths);
  ASSERT_EQ(got.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(got[i], cases[i].want);
    // Whatever it gives is what Read gives.
    if (got[i]) {
      // This holds in one direction only: Read would also follow hooks/link.sh to its target,
      // while the batch reader gives nothing for it.
      EXPECT_EQ(*src_->Read(Bg(), "many", paths[i]), *got[i]);
    }
  }
  // Nothing for a kit that is not one, or when the context is done.
  EXPECT_EQ(reader->ReadRegularFiles(Bg(), "Many", {"hooks/a.sh"}),
            std::vector<std::optional<std::string>>(1));
  auto done = ctx::WithCancel(Bg());
  done.cancel();
  // A vector of one empty optional: even a refused call returns a slot for each path, so callers
  // can index the result without checking its size.
  EXPECT_EQ(reader->ReadRegularFiles(done.ctx, "many", {"hooks/a.sh"}),
            std::vector<std::optional<std::string>>(1));
  // A folder read before and then swapped for a link out of the root is
  // not followed.
  WriteFile(dir_.Join("outside/hooks/a.sh"), "outside");
  // The earlier batch has read this folder, so the source may remember it. The file behind the new
  // link exists and must still not be returned.
  ASSERT_EQ(::rename((k + "hooks").c_str(), dir_.Join("moved-hooks").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside/hooks").c_str(), (k + "hooks").c_str()), 0);
  EXPECT_EQ(reader->ReadRegularFiles(Bg(), "many", {"hooks/a.sh"}),
            std::vector<std::optional<std::string>>(1));
}

// What a walk gave, in order: each path with its bytes or error, then how
// the walk ended. stop_after: the walk's callback fails at that call.
std::string WalkTranscript(const std::function<Error(const ReadWalkFunc&)>& walk,
                           int stop_after = -1) {
  std::string out;
  int calls = 0;
  Error end = walk([&](const std::string& path, Result<std::string> data) -> Error {
    out += path + (data.ok() ? " = " + *data : " ! " + data.error().Message()) + "\n";
    // The count starts at one, so a value of 2 records two entries and fails on the second. The
    // default -1 is never reached and lets the walk run to its end.
    if (++calls == stop_after) return Error::New("stopped by the caller");
    return {};
  });
  return out + "end: " + (end ? end.Message() : "ok");
}

TEST_F(LocalFSTest, AHeldFolderWalksTheFoldersInItAsWalkDirReadDoes) {
  const std::string k = root_ + "/many/";
  WriteFile(k + "skills/plain/SKILL.md", "# plain\n");
  WriteFile(k + "skills/plain/ref.txt", "ref");
  WriteFile(k + "skills/plain/sub/deep/notes.md", "notes");
  WriteFile(k + "skills/plain/__pycache__/x.pyc", "noise");
  WriteFile(k + "skills/plain/z.pyc", "noise");
  ASSERT_EQ(::mkdir((k + "skills/empty").c_str(), 0700), 0);
  WriteFile(k + "real-skill/SKILL.md", "# real\n");
  ASSERT_EQ(::symlink("../real-skill", (k + "skills/linked").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), (k + "skills/out").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (k + "skills/dangling").c_str()), 0);
  WriteFile(k + "skills/file", "not a folder");
  WriteFile(k + "skills/__pycache__/y.txt", "noise");
  WriteFile(k + "skills/nul/SKILL.md", std::string("a\n\0b", 4));
  // Sorts after SKILL.md, so the transcript shows whether the walk goes on past the refused file.
  WriteFile(k + "skills/nul/after.txt", "after");
  WriteFile(k + "skills/res/CON.txt", "reserved");
  WriteFile(k + "skills/pipe/a.txt", "a");
  ASSERT_EQ(::mkfifo((k + "skills/pipe/fifo").c_str(), 0600), 0);
  WriteFile(k + "skills/a/b/SKILL.md", "# deeper\n");
  // The reference walks use a source of their own, so nothing the tested source remembers can
  // shape the expected transcripts.
  auto ref_src = NewLocalFS(root_);
  ASSERT_TRUE(ref_src.ok());
  const DirReader* ref = AsDirReader(**ref_src);
  const DirHolder* holder = AsDirHolder(*src_);
  ASSERT_NE(ref, nullptr);
  ASSERT_NE(holder, nullptr);
  std::unique_ptr<HeldDir> held = holder->HoldDir(Bg(), "many", "skills");
  ASSERT_NE(held, nullptr);
  // Paths are named from the kit folder, not from the held one. Some cases lie outside the held
  // folder, or in another kit, and must still be answered as WalkDirRead answers them.
  struct Case {
    const char* kit;
    const char* dir;
    int stop_after;
  } cases[] = {
      {"many", "skills/plain", -1},
      {"many", "skills/plain/", -1},
      {"many", "skills/plain", 2},
      {"many", "skills/empty", -1},
      {"many", "skills/linked", -1},
      {"many", "skills/out", -1},
      {"many", "skills/dangling", -1},
      {"many", "skills/file", -1},
      {"many", "skills/none", -1},
      {"many", "skills/__pycache__", -1},
      {"many", "skills/nul", -1},
      {"many", "skills/res", -1},
      {"many", "skills/pipe", -1},
      {"many", "skills/a/b", -1},
      {"many", "skills/a", -1},
      {"many", "skills/../skills/plain", -1},
      {"many", "skills//plain", -1},
      {"many", "real-skill", -1},
      {"many", "skills", -1},
      {"many", "../alpha", -1},
      {"many", "", -1},
      {"beta", "skills/s", -1},
      {"Many", "skills/plain", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kit) + " " + c.dir);
    // Both sides get the same stopping point, so an early end must come after the same files and
    // with the same error.
    const std::string want = WalkTranscript(
        [&](const ReadWalkFunc& fn) { return ref->WalkDirRead(Bg(), c.kit, c.dir, fn); },
        c.stop_after);
    const std::string got = WalkTranscript(
        [&](const ReadWalkFunc& fn) { return held->WalkDirRead(Bg(), c.kit, c.dir, fn); },
        c.stop_after);
    EXPECT_EQ(got, want);
  }
  // The walks read what is there, not a copy of an earlier walk.
  WriteFile(k + "skills/plain/later.txt", "later");
  // No new hold is taken after the file is written; the folder held since before has to show it.
  EXPECT_NE(WalkTranscript([&](const ReadWalkFunc& fn) {
              return held->WalkDirRead(Bg(), "many", "skills/plain", fn);
            }).find("skills/plain/later.txt = later"),
            std::string::npos);
  auto done = ctx::WithCancel(Bg());
  done.cancel();
  EXPECT_EQ(WalkTranscript([&](const ReadWalkFunc& fn) {
              return held->WalkDirRead(done.ctx, "many", "skills/plain", fn);
            }),
            WalkTranscript([&](const ReadWalkFunc& fn) {
              return ref->WalkDirRead(done.ctx, "many", "skills/plain", fn);
            }));

  // Nothing is held where no folder of the kit is, or when the context is
  // done.
  for (const char* dir : {"skills/none", "skills/file", "skills/out", "skills/dangling", "..",
                          "../alpha", ""}) {
    SCOPED_TRACE(dir);
    // Failure is a null pointer with no reason given, even for a link out of the root. The kit
    // folder itself, named by the empty path, cannot be held either.
    EXPECT_EQ(holder->HoldDir(Bg(), "many", dir), nullptr);
  }
  EXPECT_EQ(holder->HoldDir(Bg(), "Many", "skills"), nullptr);
  EXPECT_EQ(holder->HoldDir(done.ctx, "many", "skills"), nullptr);
  // A folder reached through a link inside the root is held as the walk
  // resolves it.
  ASSERT_EQ(::symlink("skills", (k + "skills-link").c_str()), 0);
  std::unique_ptr<HeldDir> via_link = holder->HoldDir(Bg(), "many", "skills-link");
  ASSERT_NE(via_link, nullptr);
  EXPECT_EQ(WalkTranscript([&](const ReadWalkFunc& fn) {
              // The folder is still named through the link, though what is held is where the link
              // leads.
              return via_link->WalkDirRead(Bg(), "many", "skills-link/plain", fn);
            }),
            WalkTranscript([&](const ReadWalkFunc& fn) {
              return ref->WalkDirRead(Bg(), "many", "skills-link/plain", fn);
            }));

  // A held folder swapped for a link out of the root is not followed: its
  // folders still come from the folder held.
  WriteFile(dir_.Join("outside/skills/plain/SKILL.md"), "outside");
  // The held object was taken before this move and is used after it, while the old path now leads
  // out of the root.
  ASSERT_EQ(::rename((k + "skills").c_str(), dir_.Join("moved-skills").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside/skills").c_str(), (k + "skills").c_str()), 0);
  const std::string swapped = WalkTranscript(
      [&](const ReadWalkFunc& fn) { return held->WalkDirRead(Bg(), "many", "skills/plain", fn); });
  // The expected text is written out this time: a walk by name would meet the link, so the
  // reference source no longer gives the right answer.
  EXPECT_NE(swapped.find("skills/plain/SKILL.md = # plain\n"), std::string::npos) << swapped;
  // The word is the content of the file behind the link and also part of the path escape message,
  // so its absence rules out both a followed link and a refusal.
  EXPECT_EQ(swapped.find("outside"), std::string::npos) << swapped;
}

TEST(EvalSymlinksTest, RelativeStaysRelativeAndLinksResolve) {
  TempDir dir;
  WriteFile(dir.Join("real/f.txt"), "x");
  ASSERT_EQ(::symlink("real", dir.Join("rel").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("abs").c_str()), 0);
  // Resolves the temporary directory itself, which may lie behind a link. Given a null buffer,
  // realpath allocates the result and the caller has to free it.
  char* base = ::realpath(dir.path().c_str(), nullptr);
  std::string real = std::string(base) + "/real/f.txt";
  ::free(base);
  EXPECT_EQ(*EvalSymlinks(dir.Join("rel/f.txt")), real);
  EXPECT_EQ(*EvalSymlinks(dir.Join("abs/./f.txt")), real);
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf);
  // The working directory belongs to the whole process. The results are therefore collected first
  // and checked only after changing back, since a failed assertion in between would leave later
  // tests in this directory.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto r = EvalSymlinks("rel/f.txt");
  auto up = EvalSymlinks("real/../rel");
  auto missing = EvalSymlinks("real/none/x");
  // The lenient form accepts a missing tail: "rel" is resolved to "real", and "none/x" is appended
  // as it stands.
  auto lenient = EvalSymlinksLenient("rel/none/x");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(*r, "real/f.txt");
  // "real/../rel" comes down to "rel", which is a link and is resolved in turn.
  EXPECT_EQ(*up, "real");
  EXPECT_TRUE(fsutil::IsNotExist(missing.error()));
  EXPECT_EQ(*lenient, "real/none/x");
}

}  // namespace
}  // namespace zv::kitsource

namespace zv::kitsource {
namespace {

TEST(LocalFSRelativeRootTest, ARelativeRootStaysRelative) {
  TempDir dir;
  WriteFile(dir.Join("kits/a/kit.yaml"), "a");
  WriteFile(dir.Join("other/x.txt"), "x");
  // From kits/a the two steps up arrive at the temporary directory, one level above the root, so
  // the target lies outside it.
  ASSERT_EQ(::symlink("../../other/x.txt", dir.Join("kits/a/out.txt").c_str()), 0);
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto src = NewLocalFS("./kits/");
  std::string read, escape;
  // A plain condition stands here in place of an assertion, so the working directory is restored
  // even when opening fails. Both reads happen before that, while the relative root still means
  // this folder.
  if (src.ok()) {
    auto r = (*src)->Read(Bg(), "a", "kit.yaml");
    read = r.ok() ? *r : r.error().Message();
    escape = (*src)->Read(Bg(), "a", "out.txt").error().Message();
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(src.ok()) << src.error().Message();
  EXPECT_EQ(read, "a");
  // The resolved target is given from the working directory: kits/a/../../other/x.txt comes down
  // to other/x.txt. An absolute path here would mean that the root had been made absolute.
  EXPECT_EQ(escape, "path escape: resolved path is outside kit source root: \"other/x.txt\"");
}

}  // namespace
}  // namespace zv::kitsource
