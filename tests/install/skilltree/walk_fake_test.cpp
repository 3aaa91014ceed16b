// The walker's logic over an in-memory listing: visiting order, read
// failures and their causes, growth and shrinking of files, what is never
// opened, cancellation, and the hooks a platform listing may supply.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "install/skilltree/walk_internal.h"
#include "platform/fsutil/errors.h"

namespace zv::skilltree {
namespace {

// One entry of the pretend tree. The fakes keep references to nodes and do not copy them, so a
// tree must stay alive and unchanged for as long as its walk runs.
struct Node {
  std::string name;
  FileMode mode = 0644;     // type flags | permissions
  std::string content;      // regular files
  int64_t listedSize = -1;  // size the description gives; -1: content size
  std::vector<Node> children;
  bool listInfo = false;  // readDir carries the description
  std::map<std::string, zv::Error>
      fail;  // op ("lstat", "open", "openDir", "read", "readDir", "stat")
};

Node F(std::string name, std::string content = "x", FileMode mode = 0644) {
  return Node{.name = std::move(name), .mode = mode, .content = std::move(content)};
}
Node D(std::string name, std::vector<Node> children) {
  return Node{.name = std::move(name), .mode = ModeDir | 0755, .children = std::move(children)};
}
// An entry that is neither file nor directory. It has no content, since the walker should refuse
// it by type without opening it.
Node S(std::string name, FileMode type) { return Node{.name = std::move(name), .mode = type}; }

// Files are read and closed on hashing threads, so what they count is atomic.
struct Counters {
  // Counts files and directories together. Tests expect 0 after a walk, also a failed or cancelled
  // one, so a leaked handle of either sort shows.
  std::atomic<int> openHandles = 0;
  std::map<std::string, int> opens;  // by name, counted on the walking thread
  std::map<std::string, int> lstats;
  std::atomic<int64_t> bytesRead = 0;
  // FakeDir calls this before it looks up a planned failure, and FakeFile does not call it. A test
  // can therefore act in the middle of a walk, for example cancel it at a given open.
  std::function<void(const std::string& op, const std::string& name)> onOp;
};

FileInfo Describe(const Node& n) {
  FileInfo i;
  i.name = n.name;
  i.mode = n.mode;
  // Any listedSize from 0 up overrides the true length, which lets a test describe a file that
  // later proves longer or shorter when read.
  i.size = n.listedSize >= 0 ? n.listedSize : static_cast<int64_t>(n.content.size());
  return i;
}

// A default-constructed Error tests false, so callers can write the lookup in an if and carry on
// when no failure was planned for that operation.
zv::Error Fail(const Node& n, const std::string& op) {
  auto it = n.fail.find(op);
  return it == n.fail.end() ? zv::Error() : it->second;
}

class FakeFile : public TreeFile {
 public:
  FakeFile(const Node& n, Counters* c) : n_(n), c_(c) { ++c_->openHandles; }
  // Closing twice is harmless because closed_ guards the count: an explicit Close followed by
  // destruction lowers openHandles once.
  ~FakeFile() override { Close(); }
  Result<size_t> Read(char* buf, size_t len) override {
    if (zv::Error e = Fail(n_, "read")) return e;
    // pos_ never passes the end because k is capped here, so the unsigned subtraction cannot wrap.
    // At the end k is 0, which tells the reader there is no more data.
    size_t k = std::min(len, n_.content.size() - pos_);
    std::copy_n(n_.content.data() + pos_, k, buf);
    pos_ += k;
    c_->bytesRead += static_cast<int64_t>(k);
    return k;
  }
  // The opened file repeats the listed description, size included. A walker can therefore learn of
  // growth or shrinkage only from the bytes it reads.
  Result<FileInfo> Stat() override { return Describe(n_); }
  Status Close() override {
    if (!closed_) --c_->openHandles;
    closed_ = true;
    return {};
  }

 private:
  const Node& n_;
  Counters* c_;
  size_t pos_ = 0;
  bool closed_ = false;
};

class FakeDir : public TreeDir {
 public:
  FakeDir(const Node& n, Counters* c) : n_(n), c_(c) { ++c_->openHandles; }
  ~FakeDir() override { close(); }
  Status close() override {
    if (!closed_) --c_->openHandles;
    closed_ = true;
    return {};
  }
  Result<FileInfo> lstat(std::string_view name) override {
    const Node* ch = Child(name);
    // Counted before the outcome is known, so failed looks are included.
    c_->lstats[std::string(name)]++;
    Op("lstat", name);
    if (!ch) return fsutil::Errno(ENOENT);
    if (zv::Error e = Fail(*ch, "lstat")) return e;
    return Describe(*ch);
  }
  Result<std::unique_ptr<TreeFile>> open(std::string_view name) override {
    // Unlike lstat, which answers ENOENT for an unknown name, open and OpenDir must be given the
    // name of an existing child.
    const Node* ch = Child(name);
    c_->opens[std::string(name)]++;
    Op("open", name);
    if (zv::Error e = Fail(*ch, "open")) return e;
    return std::unique_ptr<TreeFile>(std::make_unique<FakeFile>(*ch, c_));
  }
  Result<std::unique_ptr<TreeDir>> OpenDir(std::string_view name) override {
    const Node* ch = Child(name);
    // Shares the map with open, so a count of zero for a name means it was opened neither as a
    // file nor as a directory.
    c_->opens[std::string(name)]++;
    Op("openDir", name);
    if (zv::Error e = Fail(*ch, "openDir")) return e;
    return std::unique_ptr<TreeDir>(std::make_unique<FakeDir>(*ch, c_));
  }
  // Fills the batch up to n entries in listing order and remembers its place in next_. With three
  // children and n = 2, the first call on an empty batch adds two and returns success; the second,
  // on an emptied batch, adds one and returns the end marker with it. The caller must therefore
  // use the batch before acting on the status. A planned failure likewise arrives only once the
  // last child has been handed out.
  Status ReadDir(int n, std::vector<DirEntry>* batch) override {
    Op("readDir", n_.name);
    while (static_cast<int>(batch->size()) < n && next_ < n_.children.size()) {
      const Node& ch = n_.children[next_++];
      // Without listInfo the entry carries a name only, and the walker has to call lstat to learn
      // its type.
      batch->push_back(DirEntry{ch.name, ch.listInfo ? std::optional(Describe(ch)) : std::nullopt});
    }
    if (next_ < n_.children.size()) return {};
    if (zv::Error e = Fail(n_, "readDir")) return e;
    return ErrEndOfData();
  }
  Result<FileInfo> stat() override {
    if (zv::Error e = Fail(n_, "stat")) return e;
    return Describe(n_);
  }

 private:
  const Node* Child(std::string_view name) const {
    for (const Node& ch : n_.children)
      if (ch.name == name) return &ch;
    return nullptr;
  }
  void Op(const std::string& op, std::string_view name) {
    if (c_->onOp) c_->onOp(op, std::string(name));
  }
  const Node& n_;
  Counters* c_;
  size_t next_ = 0;
  bool closed_ = false;
};

struct Run {
  Result<Manifest> result;
  std::string msg;
};

// Runs WalkTree on a fake root with the package's default limits and threads = 0 unless the test
// says otherwise. The counters belong to the caller and add up over several walks.
Run Walk(const Node& root, Counters* c, const WalkOptions& opts = {},
         const Limits& limits = defaultLimits, int threads = 0,
         const ctx::Context& ctx = ctx::Context::Background()) {
  FakeDir dir(root, c);
  auto r = WalkTree(ctx, dir, limits, opts, HashConfig{threads});
  dir.close();
  // The message is copied out before r is moved into the returned Run.
  std::string msg = r.ok() ? "" : r.error().Message();
  return Run{std::move(r), msg};
}

std::string Sha(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return HexLower(md, len);
}

// Builds the kind of error a system call gives, with operation and path. The expected messages
// keep the operation but not this path, because the refusal already names the entry.
zv::Error Enoent(const std::string& op, const std::string& name) {
  return fsutil::NewPathError(op, name, fsutil::Errno(ENOENT));
}

TEST(WalkerTest, TheFirstSpecialEntryVisitedIsReported) {
  Counters c;
  // Children are visited in listing order, and a directory is walked before its next sibling. Here
  // a/l1 comes before p, and in the second tree p is listed ahead of a, so p is reported although
  // a sorts first.
  Node root = D("", {F("SKILL.md"), D("a", {S("l1", ModeSymlink)}), S("p", ModeNamedPipe)});
  EXPECT_EQ(Walk(root, &c).msg,
            "tree.unsupported_entry: \"a/l1\": not a regular file (type L---------)");
  Node other = D("", {F("SKILL.md"), S("p", ModeNamedPipe), D("a", {S("l1", ModeSymlink)})});
  EXPECT_EQ(Walk(other, &c).msg,
            "tree.unsupported_entry: \"p\": not a regular file (type p---------)");
  EXPECT_EQ(c.openHandles, 0);
  EXPECT_EQ(c.opens.count("p"), 0u);
}

TEST(WalkerTest, ALaterWalkFailureIsReportedInPlaceOfASpecialEntry) {
  Counters c;
  // The link does not end the walk. The walker goes on and then meets the failure to open z, which
  // takes the place of the refusal it was holding.
  Node broken = F("z");
  broken.fail["open"] = Enoent("openat", "z");
  Node root = D("", {S("link", ModeSymlink), F("SKILL.md"), broken});
  EXPECT_EQ(Walk(root, &c).msg, std::string("tree.read_failed: \"z\": cannot open: openat: ") +
                                    fsutil::Errno(ENOENT).Message());
}

TEST(WalkerTest, ReadFailuresNameTheStepAndKeepTheCause) {
  struct Case {
    std::string name;
    Node root;
    std::string want;
  };
  // Takes the node by value and returns the altered copy, so each case gets a tree of its own.
  auto with = [](Node n, const std::string& op, zv::Error e) {
    n.fail[op] = std::move(e);
    return n;
  };
  const std::string enoent = fsutil::Errno(ENOENT).Message();
  // Each case plants one failure at one step, and the message names that step. Failures at the
  // root have no path to quote. The listing case for d also has a readable file before it, so the
  // failure comes after some work has already been done.
  std::vector<Case> cases = {
      {"describe", D("", {with(F("a"), "lstat", Enoent("fstatat", "a"))}),
       "tree.read_failed: \"a\": cannot describe: fstatat: " + enoent},
      {"open", D("", {with(F("a"), "open", Enoent("openat", "a"))}),
       "tree.read_failed: \"a\": cannot open: openat: " + enoent},
      {"read", D("", {with(F("a"), "read", fsutil::NewPathError("read", "a", fsutil::Errno(EIO)))}),
       std::string("tree.read_failed: \"a\": cannot read: read: ") + fsutil::Errno(EIO).Message()},
      {"open directory", D("", {with(D("d", {F("x")}), "openDir", Enoent("openat", "d"))}),
       "tree.read_failed: \"d\": cannot open directory: openat: " + enoent},
      {"describe directory", D("", {with(D("d", {F("x")}), "stat", Enoent("fstat", "d"))}),
       "tree.read_failed: \"d\": cannot describe: fstat: " + enoent},
      {"list directory", D("", {F("a"), with(D("d", {F("x")}), "readDir", Enoent("readdir", "d"))}),
       "tree.read_failed: \"d\": cannot list directory: readdir: " + enoent},
      {"list root", with(D("", {F("a")}), "readDir", Enoent("readdir", ".")),
       "tree.read_failed: cannot list directory: readdir: " + enoent},
      {"describe root", with(D("", {F("a")}), "stat", Enoent("fstat", ".")),
       "tree.read_failed: cannot describe tree root: fstat: " + enoent},
      {"an error without a path stays whole", D("", {with(F("a"), "open", fsutil::Errno(EACCES))}),
       std::string("tree.read_failed: \"a\": cannot open: ") + fsutil::Errno(EACCES).Message()},
  };
  for (const auto& k : cases) {
    Counters c;
    auto r = Walk(k.root, &c);
    EXPECT_EQ(r.msg, k.want) << k.name;
    ASSERT_FALSE(r.result.ok()) << k.name;
    EXPECT_NE(fsutil::ErrnoOf(r.result.error()), 0) << k.name;  // the cause stays reachable
    EXPECT_EQ(c.openHandles, 0) << k.name;
  }
}

TEST(WalkerTest, GrowingAndShrinkingFiles) {
  const int64_t mib = 1024 * 1024;
  // Both settings must give the same answer, so a result may not depend on how hashing is spread
  // over threads.
  for (int threads : {0, 3}) {
    Counters c;
    Node grown = F("grown", std::string(40 * mib, 'g'));
    // The listed 100 bytes pass the file limit, so only reading can find out that the 40 MiB of
    // content exceed it.
    grown.listedSize = 100;
    auto r = Walk(D("", {F("SKILL.md"), grown}), &c, {}, defaultLimits, threads);
    EXPECT_EQ(r.msg, "tree.limit_exceeded: \"grown\": file exceeds 33554432 bytes");
    // Nothing past the limit is read: one byte over it at most.
    EXPECT_EQ(c.bytesRead, 32 * mib + 1 + 1);  // plus SKILL.md
    EXPECT_EQ(c.openHandles, 0);

    Node shrunk = F("shrunk", "0123456789");
    shrunk.listedSize = 100;
    Counters c2;
    auto ok = Walk(D("", {shrunk}), &c2, {}, defaultLimits, threads);
    // A shorter file is not an error: size and hash both come from the 10 bytes read, not from the
    // 100 listed.
    ASSERT_TRUE(ok.result.ok()) << ok.msg;
    EXPECT_EQ(ok.result->Files[0].Size, 10);
    EXPECT_EQ(ok.result->Files[0].SHA256, Sha("0123456789"));
  }
}

TEST(WalkerTest, TreeTotalUsesTheBytesActuallyRead) {
  Limits lim = defaultLimits;
  lim.maxTreeBytes = 20;
  for (int threads : {0, 4}) {
    // a grows from 5 to 25 bytes: the tree total fails at a, not at b.
    Node a = F("a", std::string(25, 'a'));
    a.listedSize = 5;
    Counters c;
    // By the listing the tree holds 5 + 3 = 8 bytes and fits. The error must name a also with four
    // threads, whatever order the files finish hashing in.
    EXPECT_EQ(Walk(D("", {a, F("b", std::string(3, 'b'))}), &c, {}, lim, threads).msg,
              "tree.limit_exceeded: \"a\": tree exceeds 20 bytes");
    // a shrinks from 15 to 5 bytes: 5 + 12 fits, though 15 + 12 would not.
    Node s = F("a", std::string(5, 'a'));
    s.listedSize = 15;
    Counters c2;
    auto r = Walk(D("", {s, F("b", std::string(12, 'b'))}), &c2, {}, lim, threads);
    EXPECT_TRUE(r.result.ok()) << r.msg << " (" << threads << " threads)";
  }
}

TEST(WalkerTest, NoiseAndBadPathsAreNeverOpened) {
  Counters c;
  std::vector<Node> many;
  for (int i = 0; i < 50; ++i) many.push_back(F("o" + std::to_string(i)));
  // The faulty name stands last, so the walker has handled the noise and the docs directory by
  // then and their counters mean something.
  Node root = D("", {F("SKILL.md"), F(".DS_Store", "junk"), D(".git", many),
                     D("docs", {F("Thumbs.db"), F("ok.md")}), F("bad ")});
  auto r = Walk(root, &c);
  EXPECT_EQ(r.msg, "tree.unsafe_path: \"bad \": segment \"bad \" ends with a space or dot");
  EXPECT_EQ(c.opens.count(".DS_Store"), 0u);
  EXPECT_EQ(c.opens.count("Thumbs.db"), 0u);
  EXPECT_EQ(c.opens.count(".git"), 0u);
  EXPECT_EQ(c.opens.count("bad "), 0u);
  // Not even a look at a child of .git: the directory is skipped as a whole, which also spares the
  // cost of its 50 files.
  EXPECT_EQ(c.lstats.count("o1"), 0u);
  // Counters are keyed by bare name, not by path, so a name used in two directories would be added
  // together.
  EXPECT_EQ(c.opens["ok.md"], 1);

  // A directory whose path breaks the rules is recorded, not entered.
  Counters c2;
  auto bad = Walk(D("", {F("SKILL.md"), D("CON", {F("x")})}), &c2);
  EXPECT_EQ(bad.msg,
            "tree.unsafe_path: \"CON\": segment \"CON\" is a Windows reserved device name");
  EXPECT_EQ(c2.opens.count("CON"), 0u);
}

TEST(WalkerTest, ListingInformationSparesTheLook) {
  Counters c;
  Node a = F("a");
  a.listInfo = true;
  Node b = F("b");
  auto r = Walk(D("", {a, b}), &c);
  ASSERT_TRUE(r.result.ok()) << r.msg;
  EXPECT_EQ(c.lstats["a"], 1);  // only the check of the opened file
  EXPECT_EQ(c.lstats["b"], 2);  // the look, then the check
}

TEST(WalkerTest, CancellationStopsTheWalkAndClosesEverything) {
  for (int threads : {0, 4}) {
    auto cancellable = ctx::WithCancel(ctx::Context::Background());
    Counters c;
    int seen = 0;
    c.onOp = [&](const std::string& op, const std::string&) {
      // Directories arrive as "openDir" and do not count, so this fires at the fifth file. The
      // hook runs before the fake creates the handle, so that file still opens after the
      // cancellation and has to be closed too.
      if (op == "open" && ++seen == 5) cancellable.cancel();
    };
    std::vector<Node> files;
    for (int i = 0; i < 20; ++i)
      files.push_back(F("f" + std::to_string(i), std::string(1000, 'x')));
    // Two nested directories give the walker a chain of open handles to release when it stops.
    Node root = D("", {D("a", {D("b", files)})});
    auto r = Walk(root, &c, {}, defaultLimits, threads, cancellable.ctx);
    EXPECT_EQ(r.msg, "skilltree: walk tree: context canceled");
    ASSERT_FALSE(r.result.ok());
    EXPECT_TRUE(errors::Is(r.result.error(), errors::ErrCanceled()));
    EXPECT_EQ(c.openHandles, 0) << threads;
  }
  auto done = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the start, the call reports the cancellation and not the directory that does
  // not exist, so the context is checked first.
  done.cancel();
  auto r = FromDirWithLimits(done.ctx, "/nonexistent", defaultLimits, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "skilltree: walk tree: context canceled");
}

TEST(WalkerTest, AssumedModesAndModeFunctions) {
  // The modes on disk are mixed, so a walker that used them would give 100755 for two of the
  // files.
  Node root = D("", {F("SKILL.md", "x", 0755), F("run.sh", "x", 0755), F("b", "x", 0644)});
  WalkOptions opts;
  opts.assumeModes = true;
  Counters c;
  auto r = Walk(root, &c, opts);
  ASSERT_TRUE(r.result.ok()) << r.msg;
  EXPECT_EQ(r.result->ModeSource, "assumed");
  for (const auto& f : r.result->Files) EXPECT_EQ(f.Mode, "100644") << f.Path;

  // The second value says whether the mode is known. It is true for all files here, so the
  // manifest counts as recorded although assumeModes is still set.
  opts.mode = [](std::string_view p, const FileInfo&) -> std::pair<std::string, bool> {
    return {p == "run.sh" ? "100755" : "100644", true};
  };
  r = Walk(root, &c, opts);
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result->ModeSource, "recorded");
  // Sorted by bytes the files are SKILL.md, b and run.sh, which puts run.sh at index 2.
  EXPECT_EQ(r.result->Files[2].Path, "run.sh");
  EXPECT_EQ(r.result->Files[2].Mode, "100755");

  opts.mode = [](std::string_view p, const FileInfo&) -> std::pair<std::string, bool> {
    if (p == "run.sh") return {"100755", true};
    // One file without a known mode is enough to mark the whole manifest as assumed. That file
    // gets 100644, while run.sh keeps the mode the function gave.
    return {"", false};
  };
  r = Walk(root, &c, opts);
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result->ModeSource, "assumed");
  EXPECT_EQ(r.result->Files[0].Mode, "100644");  // SKILL.md: 0755 on disk, assumed
  EXPECT_EQ(r.result->Files[2].Mode, "100755");
}

TEST(WalkerTest, PlatformHooks) {
  Node root = D("", {F("SKILL.md"), D("d", {F("notes.txt")})});
  WalkOptions opts;
  // The hook returns the reason for a refusal, or an empty string to accept the entry.
  opts.streamRefusal = [](const FileInfo& i) {
    return i.name == "notes.txt" ? std::string("carries a stream") : std::string();
  };
  Counters c;
  EXPECT_EQ(Walk(root, &c, opts).msg, "tree.unsafe_path: \"d/notes.txt\": carries a stream");
  opts.streamRefusal = [](const FileInfo& i) {
    // The root is described with an empty name, so this refuses only the root, and the message has
    // no path to quote.
    return i.name.empty() ? std::string("root stream") : std::string();
  };
  EXPECT_EQ(Walk(root, &c, opts).msg, "tree.unsafe_path: root stream");

  WalkOptions typed;
  // An error from this hook ends the walk with the hook's own code and path. The reason in a
  // Classification is used only when the type is refused: SKILL.md gets one too and still passes
  // on the way to d.
  typed.entryType = [](const FileInfo& i) -> Result<Classification> {
    if (i.name == "d") return MakeError("tree.read_failed", "d", "file attributes are unavailable");
    return Classification{i.Type(), "custom reason"};
  };
  EXPECT_EQ(Walk(root, &c, typed).msg, "tree.read_failed: \"d\": file attributes are unavailable");
  EXPECT_EQ(Walk(D("", {S("x", ModeSocket)}), &c, typed).msg,
            "tree.unsupported_entry: \"x\": custom reason");
  // The root itself is a regular file here. It is refused with a wording of its own that names no
  // path and still ends with the hook's reason.
  EXPECT_EQ(Walk(F("", "x"), &c, typed).msg,
            "tree.unsupported_entry: tree root is not a plain directory: custom reason");

  // Without sameFile the identity check is skipped; with it, a mismatch fails.
  WalkOptions never;
  // SKILL.md is the first file opened, so it is the first whose identity is compared and the one
  // that is reported.
  never.sameFile = [](const FileInfo&, const FileInfo&) { return false; };
  EXPECT_EQ(Walk(root, &c, never).msg,
            "tree.unsupported_entry: \"SKILL.md\": changed after listing: the opened object is "
            "not the one at its path");
  // The counter is shared by all walks of this test, so it also covers those that failed at the
  // root or right after opening a file.
  EXPECT_EQ(c.openHandles, 0);
}

}  // namespace
}  // namespace zv::skilltree
