// The directory walk over real directories: links, FIFOs, sockets and
// devices are refused without being followed or waited on, entries swapped
// during the walk are caught, limits hold, and the digest matches one computed
// independently by the shell.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "install/skilltree/walk.h"
#include "install/skilltree/walk_internal.h"
#include "install/skilltree/walk_posix.h"
#include "platform/fsutil/errors.h"
#include "support/testenv.h"

namespace zv::skilltree {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// The digest of the tree that MakeExample builds. It covers SKILL.md and scripts/run.sh, the
// latter with mode 100755; the .git folder and .DS_Store leave no trace in it. The Windows test
// expects the same value for the same two files, so new contents mean a new digest in both tests.
const std::string kExampleDigest =
    "sha256:43dee95cd1a48c123e824918d1d310d85c4fdcb12076e54ab3b04cb76b16c7f2";

// Sets the mode with an explicit chmod, because the mode a new file gets depends on the umask of
// the process running the tests. The function returns void since a fatal ASSERT needs that; a
// failure leaves Put but not the test that called it.
void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
  WriteFile(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void MakeExample(const TempDir& d) {
  Put(d.Join("SKILL.md"), "# Demo\n");
  Put(d.Join("scripts/run.sh"), "echo hi\n", 0744);
  Put(d.Join(".git/config"), "[core]\n");
  Put(d.Join(".git/objects/aa/bb"), "x");
  Put(d.Join(".DS_Store"), "junk");
}

// An empty string stands for success, so one string comparison serves both for a refusal and, with
// "", for a tree that must be accepted.
std::string Msg(const Result<Manifest>& r) { return r.ok() ? "" : r.error().Message(); }

// Lets a test choose hooks, limits and a thread count, where the FromDir calls here pass at most a
// mode function. A failed open returns at once with no tree to close; after a successful one the
// root is closed whatever WalkTree returned.
Result<Manifest> Walk(const std::string& root, ModeFunc mode = {}, PosixHooks hooks = {},
                      const Limits& limits = defaultLimits, int threads = -1) {
  auto tree = OpenPosixTree(root, std::move(mode), std::move(hooks));
  if (!tree.ok()) return tree.error();
  auto r =
      WalkTree(ctx::Context::Background(), *tree->root, limits, tree->options, HashConfig{threads});
  tree->root->close();
  return r;
}

std::string Shell(const std::string& script) {
  FILE* p = ::popen(script.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the raw wait status, not the exit code, so a script ending with exit 1 shows as
  // (exit 256). The suffix goes into the returned text, so a comparison with a digest fails and
  // shows the cause.
  int rc = ::pclose(p);
  if (rc != 0) out += " (exit " + std::to_string(rc) + ")";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The canonical text built by the shell from the files themselves and
// hashed with sha256sum: noise folders pruned, noise files skipped, paths in
// byte order, mode from the execute bits.
std::string ShellDigest(const std::string& dir) {
  // Pruning applies to folders (-type d), so a plain file named .git is hashed like the rest.
  // $noise is left unquoted so that it splits into separate find arguments. The 0 before $perm
  // makes the shell read it as octal: 0744 & 0111 is 0100, giving 100755, while 0644 & 0111 is 0,
  // giving 100644. Each file becomes one line of mode, hash, size and path, and the last sha256sum
  // covers the header line and all of them.
  const std::string script = R"SH(
set -eu
cd "$1"
noise='-name .git -o -name .hg -o -name .svn -o -name __pycache__ -o -name .pytest_cache'
{
  printf 'zolvane.skill-tree/v1\n'
  find . \( $noise \) -type d -prune -o -type f ! -name .DS_Store ! -name Thumbs.db \
       ! -name desktop.ini -printf '%P\n' |
  LC_ALL=C sort |
  while IFS= read -r p; do
    perm=$(stat -c %a -- "$p")
    if [ $(( 0$perm & 0111 )) -ne 0 ]; then m=100755; else m=100644; fi
    h=$(sha256sum < "$p" | cut -d' ' -f1)
    s=$(stat -c %s -- "$p")
    printf '%s %s %s %s\n' "$m" "$h" "$s" "$p"
  done
} | sha256sum | sed 's/^\([0-9a-f]*\).*/sha256:\1/'
)SH";
  // The script is written beside the tree, since inside it find would list it and change the
  // digest.
  std::string file = dir + ".digest.sh";
  WriteFile(file, script);
  std::string digest = Shell("/bin/sh '" + file + "' '" + dir + "'");
  ::unlink(file.c_str());
  return digest;
}

TEST(FromDirTest, WorkedExampleOnDisk) {
  TempDir d;
  MakeExample(d);
  auto r = FromDir(ctx::Context::Background(), d.path());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Digest, kExampleDigest);
  EXPECT_EQ(r->ModeSource, "recorded");
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(r->Files[1].Mode, "100755");  // 0744 has an execute bit
  // Checks the shell script itself against the fixed digest, which is what lets the generated tree
  // below rely on it.
  EXPECT_EQ(ShellDigest(d.path()), kExampleDigest);
}

TEST(FromDirTest, GeneratedTreeMatchesTheShellDigest) {
  TempDir d;
  std::mt19937 rng(20240611);
  const std::vector<std::string> dirs = {"",           "scripts/",     "assets/img/",
                                         "docs/a b/",  "caf\xC3\xA9/", "\xE4\xB8\xAD\xE6\x96\x87/",
                                         "deep/x/y/z/"};
  for (int i = 0; i < 80; ++i) {
    std::string dir = dirs[rng() % dirs.size()];
    // The index makes each name unique, so the 80 files stay 80. Multiples of 7 get a space and
    // multiples of 5 end in .md; 35 gets both, as "f35 with space.md".
    std::string name =
        "f" + std::to_string(i) + (i % 7 == 0 ? " with space" : "") + (i % 5 == 0 ? ".md" : ".bin");
    size_t size = (i % 9 == 0) ? 0 : rng() % 200000;
    std::string content(size, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    Put(d.Join(dir + name), content, (i % 3 == 0) ? 0755 : 0644);
  }
  Put(d.Join("SKILL.md"), "---\nname: gen\n---\n");
  Put(d.Join("sub/.git"), "gitdir: elsewhere\n");  // a file named .git is not noise
  Put(d.Join(".git/HEAD"), "ref\n");
  Put(d.Join("scripts/__pycache__/m.pyc"), "pyc");
  Put(d.Join("docs/Thumbs.db"), "thumbs");
  Put(d.Join("assets/desktop.ini"), "ini");

  std::string want = ShellDigest(d.path());
  ASSERT_EQ(want.rfind("sha256:", 0), 0u) << want;
  // The digest must not depend on how many threads hash the files, so the same tree is walked
  // again with each setting.
  for (int threads : {0, 1, 4, -1}) {
    auto r = Walk(d.path(), {}, {}, defaultLimits, threads);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Digest, want) << threads << " threads";
    EXPECT_EQ(r->Files.size(), 82u);  // 80, SKILL.md and sub/.git
  }
}

TEST(FromDirTest, ModesFromExecuteBitsOrTheModeFunction) {
  TempDir d;
  Put(d.Join("SKILL.md"), "x", 0644);
  Put(d.Join("a.sh"), "x", 0744);
  Put(d.Join("b.sh"), "x", 0701);
  Put(d.Join("c.sh"), "x", 0600);
  auto r = FromDir(ctx::Context::Background(), d.path());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<std::string> modes;
  for (const auto& f : r->Files) modes.push_back(f.Path + " " + f.Mode);
  EXPECT_EQ(modes, (std::vector<std::string>{"SKILL.md 100644", "a.sh 100755", "b.sh 100755",
                                             "c.sh 100644"}));
  EXPECT_EQ(r->ModeSource, "recorded");

  // A mode function's answer wins where it knows the path; its text is used
  // unchanged, so a bad one is refused by the build.
  auto mode = [](std::string_view path, const FileInfo&) -> std::pair<std::string, bool> {
    // Two answers differ from the disk: SKILL.md is 0644 there but gets a valid 100755 here, and
    // c.sh gets text that is no file mode, so the refusal names c.sh. For other paths the false in
    // the pair leaves the decision to the execute bits.
    if (path == "SKILL.md") return {"100755", true};
    if (path == "c.sh") return {"0600", true};
    return {"", false};
  };
  r = FromDir(ctx::Context::Background(), d.path(), mode);
  EXPECT_EQ(Msg(r), "tree.unsupported_entry: \"c.sh\": mode \"0600\" is not a regular file mode");
}

struct RefusalCase {
  std::string name;
  std::function<bool(const TempDir&)> make;  // false: cannot be made here
  std::string want;
};

bool MakeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path of exactly sizeof(sun_path) bytes is refused too, as no room would be left for the
  // terminating NUL. A long temporary path thus skips the case instead of binding a cut-off name
  // somewhere else.
  if (path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return false;
  }
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  // bind creates the socket entry on disk and close does not remove it, so the entry is still
  // there when the walk runs.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

TEST(FromDirTest, SpecialEntriesAreRefusedNeverFollowed) {
  std::vector<RefusalCase> cases = {
      {"symlink to a FIFO outside",
       [](const TempDir& d) {
         Put(d.Join("SKILL.md"), "x");
         // The FIFO has no writer, so a walk that followed the link and opened it for reading
         // could hang. A leftover of the same name is removed first, as mkfifo fails on an
         // existing path.
         std::string fifo = d.path() + ".fifo";
         ::unlink(fifo.c_str());
         return ::mkfifo(fifo.c_str(), 0600) == 0 &&
                ::symlink(fifo.c_str(), d.Join("link").c_str()) == 0;
       },
       "tree.unsupported_entry: \"link\": not a regular file (type L---------)"},
      {"dangling symlink in a folder",
       [](const TempDir& d) {
         Put(d.Join("SKILL.md"), "x");
         Put(d.Join("docs/a.md"), "x");
         return ::symlink("/nonexistent/zv", d.Join("docs/gone").c_str()) == 0;
       },
       "tree.unsupported_entry: \"docs/gone\": not a regular file (type L---------)"},
      {"symlink to a directory",
       [](const TempDir& d) {
         Put(d.Join("SKILL.md"), "x");
         return ::symlink("/etc", d.Join("etc").c_str()) == 0;
       },
       "tree.unsupported_entry: \"etc\": not a regular file (type L---------)"},
      {"FIFO",
       [](const TempDir& d) {
         Put(d.Join("SKILL.md"), "x");
         return ::mkfifo(d.Join("pipe").c_str(), 0600) == 0;
       },
       "tree.unsupported_entry: \"pipe\": not a regular file (type p---------)"},
      {"socket",
       [](const TempDir& d) {
         Put(d.Join("SKILL.md"), "x");
         return MakeSocket(d.Join("sock"));
       },
       "tree.unsupported_entry: \"sock\": not a regular file (type S---------)"},
      {"character device",
       [](const TempDir& d) {
         Put(d.Join("SKILL.md"), "x");
         // Creating a device node normally needs extra privileges; without them mknod fails and
         // the case is skipped.
         return ::mknod(d.Join("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
       },
       "tree.unsupported_entry: \"null\": not a regular file (type Dc---------)"},
      {"block device",
       [](const TempDir& d) {
         Put(d.Join("SKILL.md"), "x");
         return ::mknod(d.Join("blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
       },
       "tree.unsupported_entry: \"blk\": not a regular file (type D---------)"},
      {"a link named .git is noise",
       [](const TempDir& d) {
         Put(d.Join("SKILL.md"), "x");
         // The name decides before the type: the entry is dropped as noise although it is a link,
         // and following it would lead into the whole file system.
         return ::symlink("/", d.Join(".git").c_str()) == 0;
       },
       ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (!c.make(d)) {
      std::printf("[ SKIPPED  ] %s: cannot be made here\n", c.name.c_str());
      continue;
    }
    auto r = FromDir(ctx::Context::Background(), d.path());
    EXPECT_EQ(Msg(r), c.want) << c.name;
    // A case may leave a FIFO beside the tree (outside it on purpose).
    ::unlink((d.path() + ".fifo").c_str());
  }
}

TEST(FromDirTest, RootMustBeAPlainDirectory) {
  TempDir d;
  Put(d.Join("file"), "x");
  Put(d.Join("dir/SKILL.md"), "x");
  // The link leads to a folder that is accepted when opened directly at the end of this test, so
  // the refusal comes from the link itself.
  ASSERT_EQ(::symlink(d.Join("dir").c_str(), d.Join("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(d.Join("fifo").c_str(), 0600), 0);

  EXPECT_EQ(Msg(FromDir(ctx::Context::Background(), d.Join("file"))),
            "tree.unsupported_entry: tree root is not a plain directory: not a regular file "
            "(type ----------)");
  EXPECT_EQ(Msg(FromDir(ctx::Context::Background(), d.Join("link"))),
            "tree.unsupported_entry: tree root is not a plain directory: not a regular file "
            "(type L---------)");
  EXPECT_EQ(Msg(FromDir(ctx::Context::Background(), d.Join("fifo"))),
            "tree.unsupported_entry: tree root is not a plain directory: not a regular file "
            "(type p---------)");
  auto missing = FromDir(ctx::Context::Background(), d.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            std::string("tree.read_failed: cannot open tree root: lstat: ") +
                fsutil::Errno(ENOENT).Message());
  // The system error has to survive the wrapping in the tree's own error, so that a missing root
  // can still be told from other read failures.
  EXPECT_EQ(fsutil::ErrnoOf(missing.error()), ENOENT);
  EXPECT_TRUE(fsutil::IsNotExist(missing.error()));
  EXPECT_EQ(CodeOf(missing.error()), "tree.read_failed");
  EXPECT_TRUE(FromDir(ctx::Context::Background(), d.Join("dir")).ok());
}

TEST(FromDirTest, NoiseCountsTowardsLimitsButIsNeverEntered) {
  TempDir d;
  Put(d.Join("SKILL.md"), "x");
  // Were .git entered, these 300 files would go past each of the small limits below. As it is, the
  // folder adds one entry and no files.
  for (int i = 0; i < 300; ++i) Put(d.Join(".git/objects/" + std::to_string(i)), "x");
  Put(d.Join(".DS_Store"), std::string(100, 'x'));
  Limits small = defaultLimits;
  small.maxEntries = 3;  // SKILL.md, .git, .DS_Store
  small.maxFiles = 2;    // SKILL.md, .DS_Store
  EXPECT_TRUE(Walk(d.path(), {}, {}, small).ok());
  // SKILL.md has 1 byte and .DS_Store 100, so the tree counts 101: a limit of 100 refuses it
  // although .DS_Store is no part of the digest. Raising it to 101 below lifts that refusal and
  // leaves the file limit as the one that is hit.
  small.maxTreeBytes = 100;
  EXPECT_EQ(Msg(Walk(d.path(), {}, {}, small)),
            "tree.limit_exceeded: \".DS_Store\": tree exceeds 100 bytes");
  small.maxTreeBytes = 101;
  small.maxFiles = 1;
  EXPECT_EQ(Msg(Walk(d.path(), {}, {}, small)),
            "tree.limit_exceeded: \".DS_Store\": tree has more than 1 files");
  small.maxFiles = 2;
  small.maxEntries = 2;
  auto r = Walk(d.path(), {}, {}, small);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(Msg(r).find("tree has more than 2 entries"), std::string::npos) << Msg(r);
}

TEST(FromDirTest, LimitsOnRealFiles) {
  TempDir d;
  // These 4096 empty files are exactly the default limit, and SKILL.md afterwards is number 4097.
  // Up to that point the tree is accepted without a SKILL.md.
  for (int i = 0; i < 4096; ++i) Put(d.Join("f/" + std::to_string(i)), "");
  EXPECT_TRUE(FromDir(ctx::Context::Background(), d.path()).ok());
  Put(d.Join("SKILL.md"), "x");
  EXPECT_NE(
      Msg(FromDir(ctx::Context::Background(), d.path())).find("tree has more than 4096 files"),
      std::string::npos);

  TempDir big;
  // 32 * 1024 * 1024 is 33554432, the limit in the message: one byte more is refused, and the
  // exact size written below is accepted.
  Put(big.Join("assets/big.bin"), std::string(32 * 1024 * 1024 + 1, 'b'));
  EXPECT_EQ(Msg(FromDir(ctx::Context::Background(), big.path())),
            "tree.limit_exceeded: \"assets/big.bin\": file exceeds 33554432 bytes");
  Put(big.Join("assets/big.bin"), std::string(32 * 1024 * 1024, 'b'));
  EXPECT_TRUE(FromDir(ctx::Context::Background(), big.path()).ok());

  Limits small = defaultLimits;
  small.maxTreeBytes = 10;
  Put(big.Join("assets/big.bin"), std::string(10, 'b'));
  EXPECT_TRUE(Walk(big.path(), {}, {}, small).ok());
  Put(big.Join("assets/big.bin"), std::string(11, 'b'));
  for (int threads : {0, 4})
    EXPECT_EQ(Msg(Walk(big.path(), {}, {}, small, threads)),
              "tree.limit_exceeded: \"assets/big.bin\": tree exceeds 10 bytes");
}

// Replaces the entry `name` of dir once, at the moment the hook fires.
struct Swap {
  std::string name;
  std::function<void(const std::string& path)> replace;
  std::string dir;
  bool done = false;
  // The hook holds a pointer to this object, so the Swap has to outlive the walks that use the
  // hook.
  std::function<void(std::string_view)> Hook() {
    return [this](std::string_view n) {
      if (done || n != name) return;
      done = true;
      std::string path = dir + "/" + name;
      // With the old inode still in use, the file system cannot give its number to the
      // replacement, which would make the two look like one object. The entry set aside also lets
      // the test restore the original for its second run.
      std::string aside = dir + "/.aside-" + name;
      ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);  // keep the inode alive
      replace(path);
    };
  }
};

TEST(FromDirTest, EntriesSwappedDuringTheWalkAreRefused) {
  auto toDir = [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); };
  auto toFifo = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  // The link leads to a readable file, so a walk that followed it would succeed and hash foreign
  // content.
  auto toLink = [](const std::string& p) { ASSERT_EQ(::symlink("/etc/passwd", p.c_str()), 0); };
  auto toFile = [](const std::string& p) { Put(p, "other content"); };
  auto toNull = [](const std::string& p) {
    ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  };
  struct Case {
    std::string name;
    std::string entry;  // "f" is a file, "d" a directory
    int moment;         // 0 before the last look, 1 between look and open, 2 after open
    std::function<void(const std::string&)> replace;
    std::string want;
  };
  const std::string changed = "tree.unsupported_entry: \"f\": changed after listing: ";
  // The moment decides the kind of error. A change of type seen by a look is
  // tree.unsupported_entry. A link put in place between look and open meets the no-follow open,
  // which fails with ELOOP and gives tree.read_failed. A swap after the open leaves the walker
  // holding the old object, and the comparison with the path catches it.
  std::vector<Case> cases = {
      {"file became a directory", "f", 0, toDir, changed + "type d---------, want ----------"},
      {"file became a FIFO", "f", 0, toFifo, changed + "not a regular file (type p---------)"},
      {"file became a link", "f", 0, toLink, changed + "not a regular file (type L---------)"},
      {"file became a device", "f", 0, toNull, changed + "not a regular file (type Dc---------)"},
      {"file replaced by another file", "f", 0, toFile,
       changed + "the opened object is not the one at its path"},
      {"file replaced by another file before the open", "f", 1, toFile,
       changed + "the opened object is not the one at its path"},
      {"file replaced by another file after the open", "f", 2, toFile,
       changed + "the opened object is not the one at its path"},
      {"file became a link after the look", "f", 1, toLink,
       std::string("tree.read_failed: \"f\": cannot open: openat: ") +
           fsutil::Errno(ELOOP).Message()},
      {"file became a directory after the open", "f", 2, toDir,
       changed + "type d---------, want ----------"},
      {"directory became a file", "d", 0, toFile,
       "tree.unsupported_entry: \"d\": changed after listing: type ----------, want d---------"},
      {"directory became a link", "d", 0, toLink,
       "tree.unsupported_entry: \"d\": changed after listing: not a regular file (type "
       "L---------)"},
      {"directory replaced by another directory", "d", 2, toDir,
       "tree.unsupported_entry: \"d\": changed after listing: the opened object is not the one "
       "at its path"},
  };
  for (const auto& c : cases) {
    TempDir d;
    Put(d.Join("SKILL.md"), "x");
    if (c.entry == "f")
      Put(d.Join("f"), "content");
    else
      Put(d.Join("d/inner.md"), "content");
    Swap swap{c.entry, c.replace, d.path()};
    PosixHooks hooks;
    (c.moment == 0   ? hooks.beforeOpen
     : c.moment == 1 ? hooks.betweenLookAndOpen
                     : hooks.afterOpen) = swap.Hook();
    // The run with 0 threads comes first and leaves the replacement in place, so the next one
    // starts by undoing the swap; in the reverse order there would be nothing to rename back.
    for (int threads : {0, 4}) {
      swap.done = false;
      if (threads == 4) {
        // Put the original back for the second run.
        std::string path = d.Join(c.entry), aside = d.Join(".aside-" + c.entry);
        // The replacement may be a file, FIFO, link, device or folder; rm -rf removes each of
        // these, and a link without touching its target.
        Shell("rm -rf '" + path + "'");
        ASSERT_EQ(::rename(aside.c_str(), path.c_str()), 0);
      }
      auto r = Walk(d.path(), {}, hooks, defaultLimits, threads);
      EXPECT_TRUE(swap.done) << c.name;
      EXPECT_EQ(Msg(r), c.want) << c.name << " (" << threads << " threads)";
    }
  }
}

}  // namespace
}  // namespace zv::skilltree
