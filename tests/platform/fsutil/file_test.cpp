#include "platform/fsutil/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/fsutil/errors.h"
#include "platform/fsutil/regular.h"
#include "support/testenv.h"

namespace zv::fsutil {
namespace {

TEST(DirIsOccupied, MissingAndEmptyAreFreeAnyEntryOccupiesOthersFail) {
  zv::testing::TempDir dir;
  EXPECT_FALSE(DirIsOccupied(dir.Join("missing")).value());
  ::mkdir(dir.Join("empty").c_str(), 0750);
  EXPECT_FALSE(DirIsOccupied(dir.Join("empty")).value());
  zv::testing::WriteFile(dir.Join("hidden/.x"), "");
  EXPECT_TRUE(DirIsOccupied(dir.Join("hidden")).value());
  ::mkdir(dir.Join("dangling").c_str(), 0750);
  ASSERT_EQ(::symlink("nowhere", dir.Join("dangling/l").c_str()), 0);
  EXPECT_TRUE(DirIsOccupied(dir.Join("dangling")).value());
  zv::testing::WriteFile(dir.Join("file"), "");
  auto file = DirIsOccupied(dir.Join("file"));
  ASSERT_FALSE(file.ok());
  EXPECT_FALSE(IsNotExist(file.error()));
}

// Nothing at the path (the path or a folder above it missing) is an empty
// answer; what is there is described without following a link; a look
// that fails otherwise (a file where a folder should be) is the error
// Lstat gives.
TEST(LstatIfPresent, MissingIsEmptyPresentIsDescribedOtherFailuresAreErrors) {
  zv::testing::TempDir dir;
  zv::testing::WriteFile(dir.Join("file"), "abc");
  ASSERT_EQ(::symlink("nowhere", dir.Join("link").c_str()), 0);
  for (const char* missing : {"none", "gone/none"}) {
    auto got = LstatIfPresent(dir.Join(missing));
    ASSERT_TRUE(got.ok()) << missing << ": " << got.error().Message();
    EXPECT_FALSE(got->has_value()) << missing;
  }
  auto file = LstatIfPresent(dir.Join("file"));
  ASSERT_TRUE(file.ok() && file->has_value());
  EXPECT_TRUE((*file)->IsRegular());
  EXPECT_EQ((*file)->size, 3);
  EXPECT_EQ((*file)->name, "file");
  auto link = LstatIfPresent(dir.Join("link"));
  ASSERT_TRUE(link.ok() && link->has_value());
  EXPECT_TRUE((*link)->IsSymlink());
  auto below_file = LstatIfPresent(dir.Join("file/x"));
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error().Message(), Lstat(dir.Join("file/x")).error().Message());
}

// A listing holds every entry with the type the file system gave, more
// than one read's worth included, and never "." or ".."; a descriptor that
// is not a folder's gives its errno.
TEST(ListDirFd, ListsEveryEntryWithItsTypeAndReportsANonFolder) {
  zv::testing::TempDir dir;
  const std::string root = dir.Join("d");
  ::mkdir(root.c_str(), 0750);
  ::mkdir((root + "/sub").c_str(), 0750);
  ASSERT_EQ(::symlink("nowhere", (root + "/link").c_str()), 0);
  // Long names, so the listing takes more than one 32 KiB read.
  std::map<std::string, unsigned char> want = {{"sub", DT_DIR}, {"link", DT_LNK}};
  for (int i = 0; i < 300; ++i) {
    const std::string name = std::string(200, 'f') + std::to_string(i);
    zv::testing::WriteFile(root + "/" + name, "");
    want[name] = DT_REG;
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<ListedEntry> got;
  EXPECT_EQ(ListDirFd(fd, &got), 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the descriptor stays open";
  ::close(fd);
  ASSERT_EQ(got.size(), want.size());
  for (const ListedEntry& e : got) {
    auto it = want.find(e.name);
    ASSERT_NE(it, want.end()) << e.name;
    // A file system that gives no type leaves DT_UNKNOWN, which the callers
    // look up themselves.
    if (e.type != DT_UNKNOWN) {
      EXPECT_EQ(e.type, it->second) << e.name;
    }
    want.erase(it);
  }

  zv::testing::WriteFile(dir.Join("file"), "x");
  fd = ::open(dir.Join("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  got.clear();
  EXPECT_EQ(ListDirFd(fd, &got), ENOTDIR);
  EXPECT_TRUE(got.empty());
  ::close(fd);
}

File OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return File(fd, path);
}

// ReadAll sizes its first read from the file; whatever the size, the limit
// or the read position, it returns exactly the bytes up to the end.
TEST(ReadAll, ReturnsExactlyTheRestOfTheFileUpToTheLimit) {
  zv::testing::TempDir dir;
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    size_t size;
    size_t skip;   // bytes read before ReadAll
    size_t limit;
  } cases[] = {
      {0, 0, SIZE_MAX},     {1, 0, SIZE_MAX},      {4096, 0, SIZE_MAX},
      {65536, 0, SIZE_MAX}, {65537, 0, SIZE_MAX},  {200000, 0, SIZE_MAX},
      {5000, 100, SIZE_MAX}, {200000, 70000, SIZE_MAX}, {5000, 0, 4999},
      {5000, 0, 5000},      {5000, 0, 5001},       {200000, 0, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " skip " << c.skip << " limit " << c.limit);
    const std::string content = big.substr(0, c.size);
    zv::testing::WriteFile(dir.Join("f"), content);
    File f = OpenRead(dir.Join("f"));
    std::string skipped(c.skip, '\0');
    ASSERT_EQ(::read(f.fd(), skipped.data(), c.skip), static_cast<ssize_t>(c.skip));
    auto got = f.ReadAll(c.limit);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(*got == content.substr(c.skip, c.limit)) << got->size();
  }
}

// A file whose size says nothing about its content (the kernel's files
// report 0) and one that is not a regular file are still read to the end.
TEST(ReadAll, ReadsFilesWithoutAUsefulSize) {
  File status = OpenRead("/proc/self/status");
  auto got = status.ReadAll();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_NE(got->find("Name:"), std::string::npos);
  EXPECT_EQ(got->back(), '\n');

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string sent(100000, 'p');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    const char* p = sent.data();
    size_t left = sent.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(1);
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  File pipe_end(fds[0], "pipe");
  auto piped = pipe_end.ReadAll();
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(piped.ok()) << piped.error().Message();
  EXPECT_EQ(piped->size(), sent.size());
  EXPECT_TRUE(*piped == sent);
}

}  // namespace
}  // namespace zv::fsutil

namespace zv::fsutil {
namespace {

TEST(OpenWriteTruncate, CreatesPrivateEmptiesOldContentAndRefusesALink) {
  testing::TempDir dir;
  const std::string path = dir.Join("run.log");
  {
    auto f = OpenWriteTruncate(path, 0600);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    ASSERT_TRUE(f->Write("a long first run\n").ok());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  {
    auto f = OpenWriteTruncate(path, 0600);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Write("second\n").ok());
  }
  EXPECT_EQ(testing::ReadFile(path), "second\n");

  ASSERT_EQ(::symlink(path.c_str(), dir.Join("link.log").c_str()), 0);
  auto linked = OpenWriteTruncate(dir.Join("link.log"), 0600);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(testing::ReadFile(path), "second\n");
}

}  // namespace
}  // namespace zv::fsutil

namespace zv::fsutil {
namespace {

// What a repository can plant where a reader expects a file: only a regular
// file is read, and nothing makes the open wait (a FIFO without a writer
// would block a plain open for good; ctest's timeout is the guard).
TEST(ReadRegularNoFollow, ReadsOnlyARegularFileWithinItsLimitAndNeverWaits) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("plain"), "twelve bytes");
  ASSERT_EQ(::symlink(dir.Join("plain").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Join("folder").c_str(), 0700), 0);

  auto plain = ReadRegularNoFollow(dir.Join("plain"), 12);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(*plain, "twelve bytes");
  auto over = ReadRegularNoFollow(dir.Join("plain"), 11);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(errors::Is(over.error(), ErrTooLarge())) << over.error().Message();
  EXPECT_NE(over.error().Message().find(dir.Join("plain")), std::string::npos);

  auto link = ReadRegularNoFollow(dir.Join("link"), 100);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(ErrnoOf(link.error()), ELOOP) << link.error().Message();
  for (const char* name : {"fifo", "folder"}) {
    SCOPED_TRACE(name);
    auto got = ReadRegularNoFollow(dir.Join(name), 100);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(errors::Is(got.error(), ErrNotRegular())) << got.error().Message();
    EXPECT_NE(got.error().Message().find(dir.Join(name)), std::string::npos);
  }
  auto device = ReadRegularNoFollow("/dev/zero", 100);
  ASSERT_FALSE(device.ok());
  EXPECT_TRUE(errors::Is(device.error(), ErrNotRegular()));
  auto missing = ReadRegularNoFollow(dir.Join("missing"), 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));

  // The open descriptor blocks again: a reader of it sees plain reads.
  auto opened = OpenRegularNoFollow(dir.Join("plain"));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(::fcntl(opened->fd(), F_GETFL) & O_NONBLOCK, 0);

  // The optional form answers "nothing readable there" for all of those.
  for (const char* name : {"link", "fifo", "folder", "missing"}) {
    auto got = ReadRegularIfPresent(dir.Join(name));
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().Message();
    EXPECT_FALSE(got->has_value()) << name;
  }
  EXPECT_EQ(ReadRegularIfPresent(dir.Join("plain"))->value_or(""), "twelve bytes");
}

}  // namespace
}  // namespace zv::fsutil
