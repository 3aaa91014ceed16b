/*
 * Runs the path calls of the anchored layer against real temporary directories, planting links,
 * FIFOs, files and folders where a path walk could be led astray. Each test lays out a small tree,
 * opens a Root or HeldRoute on it where the call needs one, makes the call, and then judges the
 * returned error by kind and often by exact text. Many refusals are also checked on disk, by
 * comparing a listing or file contents with what stood there before. An Error tests true when it
 * holds a failure, so ASSERT_FALSE around a call means that the call succeeded.
 */
#include "platform/fsutil/anchored.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/fsutil/errors.h"
#include "support/testenv.h"

namespace zv::fsutil {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Every path below dir, recursively, so a test can show that a refused call
// changed nothing.
std::vector<std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened gives an empty list, the same answer as an empty folder.
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(prefix + n);
    struct stat st;
    // lstat looks at the entry itself, so a link to a folder is listed by name but not entered.
    // This keeps the outside folders out of the listing and stops links such as one to ".." from
    // looping.
    if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // The prefix grows with the depth: for a folder full that holds x, this level adds "full"
      // and the nested call adds "full/x".
      auto sub = Tree(dir + "/" + n, prefix + n + "/");
      out.insert(out.end(), sub.begin(), sub.end());
    }
  }
  ::closedir(d);
  // readdir promises no order, and the lists are compared with ==, so they must be sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// A failed ASSERT here returns from this helper only, and the test that called it runs on.
void MkDir(const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; }
// The arguments are in the order of symlink(2), target first. A relative target is resolved from
// the folder holding the link, so "f.txt" linked at d/link means d/f.txt.
void Link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

TEST(OpenDescendantRootNoFollow, RefusesLinkedOrNonDirectoryComponents) {
  TempDir dir;
  TempDir outside;
  MkDir(dir.Join("a"));
  // With c present in the outside folder, following the link would find a/b/c complete. The
  // refusal below can therefore only come from b being a link, not from something missing.
  MkDir(outside.Join("c"));
  Link(outside.path(), dir.Join("a/b"));  // a link to a real directory
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  auto before = Tree(dir.path());

  auto linked = OpenDescendantRootNoFollow(*root, "a/b/c", /*create=*/true, 0700);
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(errors::Is(linked.error(), ErrPathTraversal()));
  EXPECT_EQ(linked.error().Message(),
            "fsutil: path traversal rejected: linked or non-directory component b");

  // unlink removes the link and not the folder it leads to. A regular file then takes the same
  // name, and the same message is expected for it.
  ASSERT_EQ(::unlink(dir.Join("a/b").c_str()), 0);
  WriteFile(dir.Join("a/b"), "a file");
  // The snapshot is taken again because b has just changed from a link to a file.
  before = Tree(dir.path());
  auto file = OpenDescendantRootNoFollow(*root, "a/b/c", true, 0700);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(),
            "fsutil: path traversal rejected: linked or non-directory component b");
  EXPECT_EQ(Tree(dir.path()), before);
  EXPECT_EQ(Tree(outside.path()), std::vector<std::string>{"c"});
}

TEST(OpenDescendantRootNoFollow, EscapingPathsFailBeforeTouchingTheDisk) {
  TempDir dir;
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  // "a/../../x" starts inside the root but comes to "../x" once the steps are cancelled out. It
  // must be refused although its first component looks harmless.
  for (const char* rel : {"../x", "..", "/etc", "a/../../x"}) {
    auto r = OpenDescendantRootNoFollow(*root, rel, /*create=*/true, 0700);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_TRUE(errors::Is(r.error(), ErrPathTraversal()));
    EXPECT_EQ(r.error().Message(),
              std::string("fsutil: path traversal rejected: ") + rel + " escapes anchored root");
    // A refusal of an unsafe path is a security refusal, however deep in
    // the chain of a command's error it lies.
    EXPECT_EQ(errors::JSONErrorCode(r.error()), "security_violation");
    // The code is looked up through the wrapping error, so adding context to a refusal must keep
    // the cause in the chain.
    EXPECT_EQ(errors::JSONErrorCode(Errorf("init: write {}: {}", rel, r.error())),
              "security_violation");
  }
  // Creation was asked for in each call, so an empty folder shows that not even the "a" of
  // "a/../../x" was made before the refusal.
  EXPECT_TRUE(Tree(dir.path()).empty());
}

TEST(OpenDescendantRootNoFollow, CreatesMissingDirectoriesWithTheMode) {
  TempDir dir;
  ::umask(022);
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  MkDir(dir.Join("a"));  // an existing component is used as it is
  // 0710 has no bit in common with the umask 022, so the mask takes nothing away and the exact
  // mode can be expected below.
  auto b = OpenDescendantRootNoFollow(*root, "a/b/c", /*create=*/true, 0710);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->Name(), dir.Join("a/b/c"));
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0710u);
  // The returned root is anchored at c; the caller's root is unchanged.
  ASSERT_FALSE(b->Mkdir("inside", 0700));
  EXPECT_EQ(::access(dir.Join("a/b/c/inside").c_str(), F_OK), 0);
  // "a" exists at the top and not inside c, so finding it shows that the first root still looks
  // from its own folder.
  EXPECT_TRUE(root->Lstat("a").ok());

  // Without creation a missing component is a plain not-exist error, which callers can tell from a
  // traversal refusal.
  auto missing = OpenDescendantRootNoFollow(*root, "x/y", /*create=*/false, 0700);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  // An empty path names the root's own folder, so "a" is found directly below the result.
  auto self = OpenDescendantRootNoFollow(*root, "", false, 0);
  ASSERT_TRUE(self.ok());
  EXPECT_TRUE(self->Lstat("a").ok());
}

TEST(OpenRootNoFollow, OpensBaseNormallyAndDescendantWithoutLinks) {
  TempDir dir;
  MkDir(dir.Join("real"));
  MkDir(dir.Join("real/sub"));
  Link("real", dir.Join("base-link"));
  // The base may itself be a link and is followed; only the part below it is walked strictly.
  auto r = OpenRootNoFollow(dir.Join("base-link"), "sub", false, 0);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Link("sub", dir.Join("real/sublink"));
  // This link stays inside the base and leads to a real folder, yet it is refused: being a link is
  // enough, wherever it goes.
  auto refused = OpenRootNoFollow(dir.Join("real"), "sublink", false, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ErrPathTraversal()));
}

TEST(OpenFileNoFollow, OpensRegularFilesOnly) {
  TempDir dir;
  MkDir(dir.Join("d"));
  WriteFile(dir.Join("d/f.txt"), "hello");
  WriteFile(dir.Join("secret"), "s");
  Link("f.txt", dir.Join("d/link"));
  // If "up" were followed, up/secret would reach the file beside the root, so the list below tries
  // both the link and a path through it.
  Link("..", dir.Join("d/up"));
  // A plain blocking open of a FIFO for reading waits for a writer. None comes here, so a call
  // that waited would hang the test.
  ASSERT_EQ(::mkfifo(dir.Join("d/fifo").c_str(), 0600), 0);
  auto root = Root::Open(dir.Join("d"));
  ASSERT_TRUE(root.ok());

  auto ok = OpenFileNoFollow(*root, "f.txt");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->info.size, 5);
  EXPECT_EQ(*ok->file.ReadAll(), "hello");

  // The list mixes paths refused by their form (the root itself, empty, absolute, climbing) with
  // names that exist but are a link, a FIFO or lie behind a link.
  for (const char* rel : {".", "../secret", "/x", "", "link", "fifo", "up/secret", "up"}) {
    auto r = OpenFileNoFollow(*root, rel);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_TRUE(errors::Is(r.error(), ErrPathTraversal())) << rel << ": " << r.error().Message();
  }
  ASSERT_EQ(::mkdir(dir.Join("d/sub").c_str(), 0700), 0);
  auto is_dir = OpenFileNoFollow(*root, "sub");
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().Message(), "fsutil: path traversal rejected");
  // sub is a real folder, so the walk gets as far as the last name, and its absence is reported as
  // not-exist and not as a traversal.
  auto missing = OpenFileNoFollow(*root, "sub/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(RenameRootNoReplace, NeverReplacesAnExistingName) {
  TempDir dir;
  WriteFile(dir.Join("a"), "A");
  WriteFile(dir.Join("b"), "B");
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  // A plain rename(2) would silently put a over b; here the taken name must come back as ErrExist
  // with both files intact.
  Error err = RenameRootNoReplace(*root, "a", "b");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrExist()));
  EXPECT_EQ(err.Message(), "file already exists");
  EXPECT_EQ(ReadFile(dir.Join("a")), "A");
  EXPECT_EQ(ReadFile(dir.Join("b")), "B");

  ASSERT_FALSE(RenameRootNoReplace(*root, "a", "c"));
  EXPECT_EQ(ReadFile(dir.Join("c")), "A");
  EXPECT_EQ(Tree(dir.path()), (std::vector<std::string>{"b", "c"}));
}

// The exchange swaps two files in one step: both names stay present, each
// with the other's file; anything but two regular files is refused and
// nothing moves.
TEST(ExchangeRootFiles, SwapsTwoFilesAndRefusesTheRest) {
  TempDir dir;
  WriteFile(dir.Join("a"), "A");
  WriteFile(dir.Join("b"), "B");
  MkDir(dir.Join("d"));
  Link("a", dir.Join("l"));
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  Error swapped = ExchangeRootFiles(*root, "a", "b");
  // Only a file system that lacks the exchange skips the test; any other error fails it on the
  // next line.
  if (swapped && ExchangeUnsupported(swapped)) GTEST_SKIP() << "no exchange on this file system";
  ASSERT_FALSE(swapped) << swapped.Message();
  EXPECT_EQ(ReadFile(dir.Join("a")), "B");
  EXPECT_EQ(ReadFile(dir.Join("b")), "A");
  const auto before = Tree(dir.path());
  // The link l leads to the regular file a and is still refused, so the type is judged on the
  // entry itself and not on its target.
  struct Case {
    const char* a;
    const char* b;
    const char* message;
  } cases[] = {
      {"a", "a", "exchange requires two different direct child names"},
      {"a", "x/y", "exchange requires two different direct child names"},
      {"a", "d", "exchange entry d is not a regular file"},
      {"l", "b", "exchange entry l is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Error e = ExchangeRootFiles(*root, c.a, c.b);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.message);
  }
  Error missing = ExchangeRootFiles(*root, "a", "none");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(IsNotExist(missing)) << missing.Message();
  EXPECT_EQ(Tree(dir.path()), before);
  // Tree compares names only and would miss a swap of contents, so a is read again: it must still
  // hold the "B" from the one exchange that succeeded.
  EXPECT_EQ(ReadFile(dir.Join("a")), "B");
}

TEST(RenameRootNoReplace, Refusals) {
  TempDir dir;
  WriteFile(dir.Join("f"), "x");
  MkDir(dir.Join("d"));
  Link("f", dir.Join("l"));
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  // The name rules come first: a separator of either kind, ".." and an empty name are refused. A
  // backslash counts although POSIX allows it in a file name. The last two rows have good names
  // but a source of the wrong type.
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  } cases[] = {
      {"a/b", "c", "rename requires two direct child names"},
      {"f", "x\\y", "rename requires two direct child names"},
      {"f", "..", "rename requires two direct child names"},
      {"", "x", "rename requires two direct child names"},
      {"d", "x", "rename source is not a regular file"},
      {"l", "x", "rename source is not a regular file"},
  };
  auto before = Tree(dir.path());
  for (const Case& c : cases) {
    Error err = RenameRootNoReplace(*root, c.from, c.to);
    ASSERT_TRUE(err) << c.from;
    EXPECT_EQ(err.Message(), c.message);
  }
  EXPECT_EQ(Tree(dir.path()), before);
  // A default-constructed Root is open on nothing, and using it must give an error.
  Root none;
  EXPECT_EQ(RenameRootNoReplace(none, "f", "g").Message(), "rename root is unavailable");
  EXPECT_TRUE(IsNotExist(RenameRootNoReplace(*root, "missing", "g")));
}

TEST(RenameNoReplaceBetween, MovesDirectoriesAndFilesBetweenRoots) {
  TempDir dir;
  MkDir(dir.Join("src"));
  MkDir(dir.Join("dst"));
  MkDir(dir.Join("src/tree"));
  WriteFile(dir.Join("src/tree/inner.txt"), "in");
  WriteFile(dir.Join("src/file"), "f");
  WriteFile(dir.Join("dst/taken"), "keep");
  Link("file", dir.Join("src/link"));
  auto src = Root::Open(dir.Join("src"));
  auto dst = Root::Open(dir.Join("dst"));
  ASSERT_TRUE(src.ok() && dst.ok());

  // Unlike RenameRootNoReplace, this call takes a folder as its source, and the contents move
  // along with it.
  ASSERT_FALSE(RenameNoReplaceBetween(*src, "tree", *dst, "moved"));
  EXPECT_EQ(ReadFile(dir.Join("dst/moved/inner.txt")), "in");
  ASSERT_FALSE(RenameNoReplaceBetween(*src, "file", *dst, "file2"));

  WriteFile(dir.Join("src/again"), "new");
  Error taken = RenameNoReplaceBetween(*src, "again", *dst, "taken");
  EXPECT_TRUE(errors::Is(taken, ErrExist()));
  EXPECT_EQ(ReadFile(dir.Join("dst/taken")), "keep");
  EXPECT_EQ(ReadFile(dir.Join("src/again")), "new");

  // The link's target "file" has already moved to dst, so the link dangles by now. The refusal is
  // still about its type and is not a not-exist error.
  Error link = RenameNoReplaceBetween(*src, "link", *dst, "l");
  ASSERT_TRUE(link);
  EXPECT_TRUE(errors::Is(link, ErrPathTraversal()));
  EXPECT_EQ(link.Message(),
            "rename source link is not a regular file or directory: fsutil: path traversal "
            "rejected");
  EXPECT_EQ(Tree(dir.Join("dst")),
            (std::vector<std::string>{"file2", "moved", "moved/inner.txt", "taken"}));
}

TEST(RemoveRootDir, RemovesOnlyAnEmptyRealDirectory) {
  TempDir dir;
  TempDir outside;
  MkDir(dir.Join("empty"));
  MkDir(dir.Join("full"));
  WriteFile(dir.Join("full/x"), "x");
  MkDir(outside.Join("target"));
  // The target is an empty folder, which could be removed if the link were followed. The outside
  // listing below shows that it stays.
  Link(outside.Join("target"), dir.Join("linked"));
  WriteFile(dir.Join("file"), "f");
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());

  EXPECT_FALSE(RemoveRootDir(*root, "empty"));
  EXPECT_TRUE(RemoveRootDir(*root, "full"));
  EXPECT_TRUE(RemoveRootDir(*root, "linked"));
  EXPECT_TRUE(RemoveRootDir(*root, "file"));
  EXPECT_EQ(Tree(dir.path()), (std::vector<std::string>{"file", "full", "full/x", "linked"}));
  EXPECT_EQ(Tree(outside.path()), std::vector<std::string>{"target"});
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/abs"})
    EXPECT_EQ(RemoveRootDir(*root, bad).Message(),
              "anchored directory removal requires one child name")
        << bad;
}

TEST(ValidateNoLinkPath, Cases) {
  TempDir dir;
  TempDir outside;
  // The root lies one level below the temporary folder, so that a sibling such as "other" is a
  // path outside it.
  const std::string r = dir.Join("r");
  MkDir(r);
  MkDir(r + "/a");
  MkDir(r + "/a/b");
  Link(outside.path(), r + "/linkdir");
  WriteFile(r + "/plain", "x");
  WriteFile(outside.Join("t"), "t");
  Link(outside.Join("t"), r + "/final");
  Link(outside.Join("missing"), r + "/dangling");

  EXPECT_FALSE(ValidateNoLinkPath(r, r + "/a/b/file", false));
  // Components that do not exist yet pass, since there is nothing there to be a link. A
  // destination can thus be checked before its folders are made.
  EXPECT_FALSE(ValidateNoLinkPath(r, r + "/new/deeper/file", false));
  EXPECT_FALSE(ValidateNoLinkPath(r, r, false));
  EXPECT_FALSE(ValidateNoLinkPath(r, r + "/plain", false));

  // The path named in each message is the first offending component and not the whole path asked
  // for: r/linkdir/x is reported as r/linkdir.
  struct Case {
    std::string path;
    bool allow_final;
    std::string message;
  } cases[] = {
      {dir.Join("other"), false,
       "fsutil: path traversal rejected: " + dir.Join("other") + " escapes " + r},
      {r + "/linkdir/x", false,
       "fsutil: path traversal rejected: linked path component " + r + "/linkdir"},
      {r + "/final", false,
       "fsutil: path traversal rejected: linked path component " + r + "/final"},
      {r + "/plain/x", false,
       "fsutil: path traversal rejected: non-directory path component " + r + "/plain"},
  };
  for (const Case& c : cases) {
    Error err = ValidateNoLinkPath(r, c.path, c.allow_final);
    ASSERT_TRUE(err) << c.path;
    EXPECT_TRUE(errors::Is(err, ErrPathTraversal()));
    EXPECT_EQ(err.Message(), c.message);
  }
  // A permitted final link must resolve.
  EXPECT_FALSE(ValidateNoLinkPath(r, r + "/final", true));
  Error dangling = ValidateNoLinkPath(r, r + "/dangling", true);
  ASSERT_TRUE(dangling);
  // Only the start of the message is compared, because the reason for the failed resolve follows
  // it.
  EXPECT_EQ(dangling.Message().rfind("fsutil: resolve linked destination " + r + "/dangling: ", 0),
            0u)
      << dangling.Message();

  Error rel = ValidateNoLinkPath("r", r, false);
  ASSERT_TRUE(rel);
  EXPECT_TRUE(errors::Is(rel, ErrPathNotAbsolute()));
  EXPECT_EQ(rel.Message(), "fsutil: path must be absolute: root=r path=" + r);

  // A root that is itself reached through a link is resolved first, so a
  // path below it is not "redirected".
  Link(r, dir.Join("rlink"));
  EXPECT_FALSE(ValidateNoLinkPath(dir.Join("rlink"), dir.Join("rlink/a/b/f"), false));
}

// A root checked before is judged as it is now: replaced by a link to
// another folder, paths below it are neither "redirected" nor let through
// a link planted there.
TEST(ValidateNoLinkPath, ARootChangedSinceAnEarlierCheckIsResolvedAgain) {
  TempDir dir;
  TempDir outside;
  const std::string r = dir.Join("r");
  MkDir(r);
  MkDir(r + "/a");
  EXPECT_FALSE(ValidateNoLinkPath(r, r + "/a/f", false));

  const std::string other = dir.Join("other");
  MkDir(other);
  MkDir(other + "/a");
  Link(outside.path(), other + "/a/l");
  ASSERT_EQ(::rename(r.c_str(), dir.Join("r-old").c_str()), 0);
  Link(other, r);
  Error err = ValidateNoLinkPath(r, r + "/a/f", false);
  EXPECT_FALSE(err) << err.Message();
  // Following the root itself does not extend to links below it: a/l is refused in the new folder
  // too.
  Error linked = ValidateNoLinkPath(r, r + "/a/l/x", false);
  ASSERT_TRUE(linked);
  EXPECT_TRUE(errors::Is(linked, ErrPathTraversal()));

  // Back to a real folder at the same path: judged as that folder again.
  ASSERT_EQ(::unlink(r.c_str()), 0);
  ASSERT_EQ(::rename(dir.Join("r-old").c_str(), r.c_str()), 0);
  err = ValidateNoLinkPath(r, r + "/a/f", false);
  EXPECT_FALSE(err) << err.Message();
}

// None of these paths has to exist, as only the text is judged. "/base/a/../b" comes to "/base/b"
// and is inside, while "/base/../other" comes to "/other" and is not. "/Basement" merely begins
// with the letters of "/Base", so whole components must be compared.
TEST(IsUnderBase, LexicalContainment) {
  EXPECT_TRUE(IsUnderBase("/base", "/base/x"));
  EXPECT_TRUE(IsUnderBase("/base", "/base"));
  EXPECT_TRUE(IsUnderBase("/base/", "/base/a/../b"));
  EXPECT_FALSE(IsUnderBase("/Base", "/Basement"));
  EXPECT_FALSE(IsUnderBase("/base", "/base/../other"));
  EXPECT_FALSE(IsUnderBase("/base", "relative"));
}


// The held folders answer for the next file below them, and the name that
// led to one must still lead to the same folder: swapped for a link, or
// for another real folder, it is refused.
TEST(HeldRoute, ChecksEveryFolderItHoldsAgainForEachFile) {
  TempDir dir;
  TempDir outside;
  const std::string r = dir.path();
  WriteFile(r + "/a/b/one", "1");
  WriteFile(r + "/a/b/two", "2");
  WriteFile(r + "/a/c/three", "3");
  // The outside copy has the same name and content, so reading the file could not reveal that the
  // wrong folder was reached.
  WriteFile(outside.Join("b/two"), "2");
  auto root = Root::Open(r);
  ASSERT_TRUE(root.ok());
  HeldRoute route(*root);

  auto one = route.Check("a/b/one");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(one->base, "one");
  struct stat st;
  // The result gives an open folder and a base name, and the folder also serves for siblings:
  // "two" is found through the descriptor returned for "one".
  ASSERT_EQ(::fstatat(one->dir, "two", &st, AT_SYMLINK_NOFOLLOW), 0);
  auto gone = route.Check("a/b/missing");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotExist(gone.error()));

  // An open descriptor follows its folder through a rename, so the one held for a/b now refers to
  // a/old. Only looking at the name again can show that a/b leads elsewhere.
  ASSERT_EQ(::rename((r + "/a/b").c_str(), (r + "/a/old").c_str()), 0);
  Link(outside.Join("b"), r + "/a/b");
  auto linked = route.Check("a/b/two");
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(errors::Is(linked.error(), ErrPathTraversal()));
  EXPECT_EQ(linked.error().Message(),
            "fsutil: path traversal rejected: linked path component " + r + "/a/b");

  ASSERT_EQ(::unlink((r + "/a/b").c_str()), 0);
  // The first folder still exists as a/old, so this one is sure to have a different identity. It
  // is a real folder with the same file in it, which leaves that identity as the only sign of the
  // swap.
  MkDir(r + "/a/b");
  WriteFile(r + "/a/b/two", "2");
  auto swapped = route.Check("a/b/two");
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().Message(),
            "fsutil: path traversal rejected: path component " + r + "/a/b changed during the walk");

  // A folder not held yet is opened without following a link, and a final
  // link is refused.
  Link(outside.Join("b/two"), r + "/a/c/four");
  auto final_link = route.Check("a/c/four");
  ASSERT_FALSE(final_link.ok());
  EXPECT_EQ(final_link.error().Message(),
            "fsutil: path traversal rejected: linked path component " + r + "/a/c/four");
  Link(outside.path(), r + "/x");
  auto fresh = route.Check("x/b/two");
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().Message(),
            "fsutil: path traversal rejected: linked path component " + r + "/x");
  // The refusals before this do not spoil the route: an untouched folder under the same root still
  // answers.
  EXPECT_TRUE(route.Check("a/c/three").ok());
}

}  // namespace
}  // namespace zv::fsutil
