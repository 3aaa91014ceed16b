/*
 * Runs path comparison, link detection and link restoring on real files and symlinks in temporary
 * folders. SamePathCheck, which answers many questions in turn, is held against the one-shot
 * CanonicalPathForCompare and SamePath. Restoring goes through replaceable LinkCreators: the
 * NoPrivilege fixture puts in a symlink creator that fails for want of the Windows privilege and a
 * junction creator that records its calls, which lets the fallbacks run on any host. A swap lasts
 * beyond the call that made it, so the old creators have to be put back.
 */
#include "platform/fsutil/links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fsutil/errors.h"
#include "platform/fsutil/winnames.h"
#include "support/testenv.h"

namespace zv::fsutil {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

std::string ReadLink(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

TEST(SamePath, IdentityThenFoldedCanonicalForms) {
  TempDir dir;
  WriteFile(dir.Join("real/file"), "x");
  ASSERT_EQ(::link(dir.Join("real/file").c_str(), dir.Join("hard").c_str()), 0);
  ASSERT_EQ(::symlink("real", dir.Join("via").c_str()), 0);

  // Hard links share an inode under unrelated names, so comparing the text alone would call these
  // two different.
  EXPECT_TRUE(SamePath(dir.Join("real/file"), dir.Join("hard")));
  EXPECT_TRUE(SamePath(dir.Join("via/file"), dir.Join("real/./file")));
  // Both missing: compared as folded canonical forms.
  EXPECT_TRUE(SamePath(dir.Join("Missing/File.TXT"), dir.Join("missing/file.txt")));
  // A missing file below a linked directory equals the same file below the target.
  EXPECT_TRUE(SamePath(dir.Join("via/new.txt"), dir.Join("real/new.txt")));
  EXPECT_FALSE(SamePath(dir.Join("real/file"), dir.Join("real/other")));
  // A blank path on one side or an empty one on the other never matches an existing file.
  EXPECT_FALSE(SamePath("  ", dir.Join("real/file")));
  EXPECT_FALSE(SamePath(dir.Join("real/file"), ""));
  // Neither a nor b exists: via is resolved to real and the missing names are put back behind it.
  EXPECT_EQ(CanonicalPathForCompare(dir.Join("via/a/b")), dir.Join("real/a/b"));
}

// One check asked about many paths in turn, each below folders an earlier
// path resolved or failed to resolve, answers as a fresh comparison does.
TEST(SamePathCheck, AnswersAsFreshComparisonsWhateverWasAskedBefore) {
  TempDir dir;
  WriteFile(dir.Join("real/file"), "x");
  ASSERT_EQ(::symlink("real", dir.Join("via").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.Join("dangling").c_str()), 0);
  // Two links in a row: filelink leads to via/file, and via leads to real.
  ASSERT_EQ(::symlink("via/file", dir.Join("filelink").c_str()), 0);
  // The order matters. missing/a comes before both its descendant missing/a/b/c and its parent
  // missing, and via/file comes before a name below it, so earlier answers are there to mislead
  // later ones.
  const std::vector<std::string> paths = {
      dir.Join("missing/a"),       dir.Join("missing/a/b/c"),  dir.Join("missing"),
      dir.Join("via/new/x"),       dir.Join("via/new/x/y"),    dir.Join("via/file"),
      dir.Join("via/file/below"),  dir.Join("real/file/x/y"),  dir.Join("dangling"),
      dir.Join("dangling/x"),      dir.Join("dangling/x/y"),   dir.Join("filelink/x"),
      dir.Join("filelink"),        dir.Join("real/./../via/z"), dir.path(),
      "/",                         "relative/path",
  };
  // One check serves both passes and the comparisons after them, so whatever it remembers stays in
  // play throughout.
  SamePathCheck check;
  // Forwards, then backwards over what the check already knows.
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(check.Canonical(p), CanonicalPathForCompare(p));
  }
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    SCOPED_TRACE(*it);
    EXPECT_EQ(check.Canonical(*it), CanonicalPathForCompare(*it));
  }
  // And the comparisons themselves, after all of the above.
  EXPECT_TRUE(check.Same(dir.Join("via/new/x/y"), dir.Join("real/new/x/y")));
  EXPECT_TRUE(check.Same(dir.Join("filelink"), dir.Join("real/file")));
  // The dangling link is not replaced by the name it points to, so these two stay different.
  EXPECT_FALSE(check.Same(dir.Join("dangling/x"), dir.Join("nowhere/x")));
  EXPECT_FALSE(check.Same(dir.Join("missing/a"), dir.Join("missing/b")));
  EXPECT_FALSE(check.Same(" ", dir.Join("missing")));
  EXPECT_EQ(check.Same(dir.Join("dangling/x"), dir.Join("nowhere/x")),
            SamePath(dir.Join("dangling/x"), dir.Join("nowhere/x")));
}

TEST(IsLink, LinksOnly) {
  TempDir dir;
  WriteFile(dir.Join("f"), "x");
  ASSERT_EQ(::symlink("f", dir.Join("l").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("p").c_str(), 0600), 0);
  // lstat gives the mode of the link itself; stat would report that of its target.
  auto mode = [](const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return static_cast<uint32_t>(st.st_mode);
  };
  EXPECT_TRUE(IsLink(dir.Join("l"), mode(dir.Join("l"))));
  EXPECT_FALSE(IsLink(dir.Join("f"), mode(dir.Join("f"))));
  EXPECT_FALSE(IsLink(dir.Join("p"), mode(dir.Join("p"))));
  EXPECT_FALSE(IsLink(dir.path(), mode(dir.path())));
}

TEST(LstatReparseTag, ReportsLinksAsReparsePointsWithoutFollowing) {
  TempDir dir;
  WriteFile(dir.Join("f"), "x");
  ASSERT_EQ(::mkdir(dir.Join("d").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("d", dir.Join("l").c_str()), 0);
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  auto l = LstatReparseTag(*root, "l");
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->read);
  EXPECT_EQ(l->tag, kReparseTagSymlink);
  // The link may carry other attribute bits, so only the reparse bit is compared. The plain folder
  // below must have the directory bit and nothing else.
  EXPECT_EQ(l->attributes & kFileAttributeReparsePoint, kFileAttributeReparsePoint);
  auto d = LstatReparseTag(*root, "d");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->tag, 0u);
  EXPECT_EQ(d->attributes, kFileAttributeDirectory);
  auto missing = LstatReparseTag(*root, "nope");
  ASSERT_FALSE(missing.ok());
  // The error has to name the failed call and the path as given, relative to the root.
  const PathError* pe = errors::As<PathError>(missing.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op, "lstat");
  EXPECT_EQ(pe->path, "nope");
}

TEST(RestoreLink, RecreatesLinksAndLeavesCorrectOnesAlone) {
  TempDir dir;
  ::umask(022);
  ASSERT_EQ(::mkdir(dir.Join("target").c_str(), 0700), 0);
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  // sub does not exist yet and has to be made on the way. An ok result has two forms: an empty
  // optional means the link is in place, a filled one carries a warning.
  auto made = RestoreLink(*root, "sub/dirlink", dir.Join("sub/dirlink"), "../target", true);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_FALSE(made->has_value());
  EXPECT_EQ(ReadLink(dir.Join("sub/dirlink")), "../target");
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("sub").c_str(), &st), 0);
  // The parent is private to its owner. Made with 0777 under the umask above, it would show 0755.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // target/x does not exist, and a link to a missing file is still made.
  auto file = RestoreSymlink(*root, "filelink", dir.Join("filelink"), "target/x", false);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(ReadLink(dir.Join("filelink")), "target/x");

  // Already pointing at the saved target: nothing to do, even with creators
  // that would fail.
  auto old = SwapLinkCreators({[](const Root&, std::string_view, const std::string&,
                                  const std::string&, bool) { return Error::New("must not run"); },
                               nullptr});
  auto again = RestoreLink(*root, "filelink", dir.Join("filelink"), "target/x", false);
  // The real creators go back before the last call, which must fail over the entry in the way and
  // not with the error of the stub.
  SwapLinkCreators(old);
  EXPECT_TRUE(again.ok());

  // A different entry in the way is an error, not a warning.
  auto other = RestoreLink(*root, "filelink", dir.Join("filelink"), "elsewhere", false);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(IsExist(other.error()));
}

TEST(RestoreLink, DirectoryLinkParentMustBeTheDirectoryOnDisk) {
  TempDir dir;
  TempDir other;
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  // The relative name lies below one folder and the full path below another. Both parents exist,
  // so only comparing them can reveal the mismatch, and the link must not have been made by then.
  auto r = RestoreLink(*root, "l", other.Join("l"), "/x", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "symbolic link parent of " + other.Join("l") + " changed during restore");
  EXPECT_EQ(ReadLink(dir.Join("l")), "<none>");
}

// Runs each of its tests with symlink creation refused for lack of privilege. SetUp keeps the
// previous creators in old_ and TearDown restores them, so the refusal does not reach other tests.
class NoPrivilege : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = SwapLinkCreators(
        {[](const Root&, std::string_view, const std::string&, const std::string&, bool) {
           // The Windows code sits inside a link error, so it has to be found through the chain
           // and not on the outermost error.
           return NewLinkError("symlink", "t", "p", WinErr(kWinPrivilegeNotHeld));
         },
         [this](const std::string& full, const std::string& target) {
           // Only the arguments are recorded and nothing is made on disk.
           junction_calls.push_back({full, target});
           return junction_error;
         }});
  }
  void TearDown() override { SwapLinkCreators(old_); }
  std::vector<std::pair<std::string, std::string>> junction_calls;
  // Empty means the junction succeeds. It is read when the creator runs, so a test may set it
  // after SetUp.
  Error junction_error;
  LinkCreators old_;
};

TEST_F(NoPrivilege, DirectoryLinkBecomesAJunction) {
  TempDir dir;
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  auto r = RestoreLink(*root, "skills/linked", dir.Join("skills/linked"), "../store/s1", true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->has_value());
  ASSERT_EQ(junction_calls.size(), 1u);
  EXPECT_EQ(junction_calls[0].first, dir.Join("skills/linked"));
  // A junction needs an absolute target, so the relative one is resolved from the folder of the
  // link: ../store/s1 seen from skills gives store/s1 below the root.
  EXPECT_EQ(junction_calls[0].second, dir.Join("store/s1"));
  // The junction directory was made through the root and stays.
  struct stat st;
  // The stub makes nothing, so the directory found here came from RestoreLink.
  EXPECT_EQ(::lstat(dir.Join("skills/linked").c_str(), &st), 0);
}

TEST_F(NoPrivilege, WarningsCarryTheElevatedCommand) {
  TempDir dir;
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  // A junction can only stand for a directory, so a file link goes straight to the warning. The
  // result is still ok.
  auto file = RestoreLink(*root, "a.md", "C:\\p\\a.md", "C:\\t\\a.md", false);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->has_value());
  EXPECT_EQ((*file)->Path, "C:\\p\\a.md");
  EXPECT_EQ((*file)->Target, "C:\\t\\a.md");
  EXPECT_EQ((*file)->Command, "cmd /c mklink \"C:\\p\\a.md\" \"C:\\t\\a.md\"");
  EXPECT_EQ((*file)->String(),
            "could not recreate symbolic link C:\\p\\a.md -> C:\\t\\a.md without symlink "
            "privilege; from an elevated prompt or with Developer Mode enabled, run: cmd /c "
            "mklink \"C:\\p\\a.md\" \"C:\\t\\a.md\"");
  EXPECT_TRUE(junction_calls.empty());

  // RestoreSymlink tries no junction even for a directory; it warns, and the command gains /D.
  auto dir_link = RestoreSymlink(*root, "d", "C:\\p\\d", "C:\\t\\d", true);
  ASSERT_TRUE(dir_link.ok());
  ASSERT_TRUE(dir_link->has_value());
  EXPECT_EQ((*dir_link)->Command, "cmd /c mklink /D \"C:\\p\\d\" \"C:\\t\\d\"");
  EXPECT_TRUE(junction_calls.empty());
}

TEST_F(NoPrivilege, FailedJunctionFallsBackToWarningAndRemovesItsDirectory) {
  TempDir dir;
  junction_error = Error::New("set junction reparse point: denied");
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  auto r = RestoreLink(*root, "j", dir.Join("j"), "/abs/target", true);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(junction_calls.size(), 1u);
  // The directory made for the junction must be gone, since mklink refuses a name that already
  // exists.
  EXPECT_NE(::access(dir.Join("j").c_str(), F_OK), 0);
}

TEST_F(NoPrivilege, NamesThatCmdWouldInterpretGetNoCommand) {
  TempDir dir;
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  // A quote would end the quoted argument, % and ! can expand variables in cmd, and a line break
  // would end the command. Such a target gives an error instead of a warning with a command to
  // copy.
  for (const char* target : {"C:\\t\" & calc & \"", "%COMSPEC%", "a!b!", "x\ny"}) {
    auto r = RestoreLink(*root, "l", "C:\\p\\l", target, false);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_NE(r.error().Message().find("cannot be passed to an elevated command safely"),
              std::string::npos);
  }
}

TEST(IsSymlinkPrivilegeError, FoundInChain) {
  EXPECT_TRUE(IsSymlinkPrivilegeError(WinErr(kWinPrivilegeNotHeld)));
  EXPECT_TRUE(IsSymlinkPrivilegeError(NewLinkError("symlink", "a", "b", WinErr(1314))));
  EXPECT_FALSE(IsSymlinkPrivilegeError(WinErr(kWinAccessDenied)));
  // EPERM and access denied are refusals too, but neither counts as the missing privilege.
  EXPECT_FALSE(IsSymlinkPrivilegeError(Errno(EPERM)));
}

}  // namespace
}  // namespace zv::fsutil
