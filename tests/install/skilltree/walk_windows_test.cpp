// The Windows tree listing over a fake of the platform interface: root
// opening, handle-relative no-follow opens, identities, listing buffers and
// the refusal of named data streams.
#include "install/skilltree/walk_windows.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fsutil/errors.h"

namespace zv::skilltree::win {
namespace {

constexpr uint32_t kStatusNotFound = 0xC0000034;
// Bit 0x20000000 of a reparse tag marks a name surrogate, an entry that stands for another path.
// The symlink and junction tags (0xA...) have it and the dedup tag (0x8...) does not, which is why
// the tests expect the first two to be refused and the dedup entries to be opened through their
// handler.
constexpr uint32_t kDedupTag = 0x80000013;
constexpr uint32_t kSymlinkTag = 0xA000000C;
constexpr uint32_t kJunctionTag = 0xA0000003;

struct WNode {
  // A node holds what the listing, an open handle and the stream query will report for one entry.
  // Handles and FakePlatform::roots point at nodes without owning them, so a node must stay in
  // place while a walk runs, and its children vector must not grow.
  std::string name;
  uint32_t attrs = 0x20;  // FILE_ATTRIBUTE_ARCHIVE: a plain file
  uint32_t tag = 0;
  std::string content;
  uint32_t idLow = 0;  // assigned by the fake when 0
  // ::$DATA is the unnamed stream, the file's own content, so a default node has nothing the
  // digest would miss.
  std::vector<std::string> streams = {"::$DATA"};
  uint32_t streamError = 0;  // a Windows error for the stream listing
  std::vector<WNode> children;
  // A reparse point that is no link: opening it without the no-follow
  // option reaches this node through its handler.
  std::shared_ptr<WNode> handler;
};

WNode WFile(std::string name, std::string content = "x") {
  WNode n;
  n.name = std::move(name);
  n.content = std::move(content);
  return n;
}
// A folder has no unnamed stream, so its list is emptied and the stream query answers with
// kErrHandleEOF unless a test adds a named one.
WNode WDir(std::string name, std::vector<WNode> children) {
  WNode n;
  n.name = std::move(name);
  n.attrs = kAttrDirectory;
  n.children = std::move(children);
  n.streams = {};
  return n;
}
WNode WReparse(std::string name, uint32_t tag, uint32_t attrs = 0x20) {
  WNode n;
  n.name = std::move(name);
  n.attrs = attrs | kAttrReparsePoint;
  n.tag = tag;
  return n;
}

struct HState {
  WNode* node;
  size_t listPos = 0;
  bool dotsSent = false;
  size_t readPos = 0;
};

// Serves the Platform calls from WNode trees and checks their arguments with EXPECT along the way.
// The handles map holds exactly the open handles, so a test finds a leak by asking whether it is
// empty after the walk, on failing paths too.
class FakePlatform : public Platform {
 public:
  std::map<std::string, WNode*> roots;  // extended path -> node
  std::string cwd = "C:\\work";
  uint32_t volumeFlags = kVolumeNamedStreams;
  uint32_t volumeError = 0;
  bool sendDots = true;
  bool emptyDirNotFound = false;  // an empty directory answers ERROR_FILE_NOT_FOUND
  bool dotsOnlyFirst = false;     // the first batch holds only "." and ".."
  std::vector<uint32_t> listSizes;
  int ntCalls = 0;
  std::map<std::string, int> opensByName;
  // Runs before the lookup, so a change it makes to the tree is already seen by the open that
  // triggered it.
  std::function<void(const std::string& name, uint32_t options)> onNtCreate;
  std::map<Handle, HState> handles;

  Result<std::string> Getwd() override { return cwd; }

  Result<Handle> CreateFileW(const std::u16string& path, uint32_t access, uint32_t share,
                             uint32_t flags) override {
    EXPECT_EQ(access, kAccessRootAndDir);
    EXPECT_EQ(share, kShareAll);
    EXPECT_TRUE(flags & kFlagBackupSemantics);
    // The lookup key is the path in its extended form, which is why roots are registered under
    // kRoot. Error 3 gives the text "The system cannot find the path specified."
    auto it = roots.find(FromUTF16(path));
    if (it == roots.end()) return fsutil::WinErr(3);
    WNode* n = it->second;
    // Without the no-follow flag a reparse point hands over to its handler node, so the caller
    // gets the identity and content of the target.
    if (!(flags & kFlagOpenReparsePoint) && n->handler) n = n->handler.get();
    return Open(n);
  }

  uint32_t NtCreateFile(Handle* out, uint32_t access, Handle root, const std::u16string& name,
                        uint32_t share, uint32_t disposition, uint32_t options) override {
    ++ntCalls;
    EXPECT_TRUE(access & kSynchronize);
    EXPECT_EQ(share, kShareAll);
    EXPECT_EQ(disposition, kFileOpen);
    EXPECT_TRUE(options & kSynchronousIoNonalert);
    EXPECT_TRUE(options & kOpenForBackupIntent);
    std::string n8 = FromUTF16(name);
    if (onNtCreate) onNtCreate(n8, options);
    // The name is matched against the direct children of the open folder, so a path with several
    // parts finds nothing.
    auto h = handles.find(root);
    if (h == handles.end()) return 0xC0000008;  // invalid handle
    for (WNode& c : h->second.node->children) {
      if (c.name != n8) continue;  // the lookup is not case-insensitive
      WNode* target = &c;
      if (!(options & kOpenReparsePoint) && c.handler) target = c.handler.get();
      opensByName[n8]++;
      *out = Open(target);
      return 0;
    }
    return kStatusNotFound;
  }

  uint32_t RtlNtStatusToDosErrorNoTeb(uint32_t status) override {
    return status == kStatusNotFound ? kErrFileNotFound : 6;
  }

  Status GetFileInformationByHandle(Handle h, ByHandleFileInformation* out) override {
    WNode* n = handles.at(h).node;
    out->attrs = n->attrs;
    out->lastWrite = 133000000000000000ULL;
    // Volume and high index are the same for each node, so two nodes differ in identity by idLow
    // alone. Giving two nodes one idLow makes them the same object; changing it makes an entry
    // look replaced.
    out->volume = 0xBEEF;
    out->sizeHigh = static_cast<uint32_t>(n->content.size() >> 32);
    out->sizeLow = static_cast<uint32_t>(n->content.size());
    out->indexHigh = 1;
    out->indexLow = n->idLow;
    return {};
  }

  Status GetFileInformationByHandleEx(Handle h, int cls, void* buf, uint32_t size) override {
    HState& st = handles.at(h);
    std::vector<uint8_t> out;
    if (cls == kFileAttributeTagInfo) {
      EXPECT_EQ(size, 8u);
      uint32_t v[2] = {st.node->attrs, st.node->tag};
      std::memcpy(buf, v, 8);
      return {};
    }
    if (cls == kFileStreamInfo) {
      // An injected error wins over the stream list. An empty list is answered with the
      // end-of-file error, not with an empty success.
      if (st.node->streamError) return fsutil::WinErr(st.node->streamError);
      if (st.node->streams.empty()) return fsutil::WinErr(kErrHandleEOF);
      for (size_t i = 0; i < st.node->streams.size(); ++i)
        AppendStream(&out, st.node->streams[i], i + 1 == st.node->streams.size());
      if (out.size() > size) return fsutil::WinErr(kErrMoreData);
      std::memcpy(buf, out.data(), out.size());
      return {};
    }
    // Directory listing in batches: the dots come first, if wanted, then the children from listPos
    // on. As many records as fit are taken, and the positions move by that number, so the next
    // call goes on behind them.
    EXPECT_EQ(cls, kFileFullDirectoryInfo);
    listSizes.push_back(size);
    std::vector<std::pair<std::string, const WNode*>> pending;
    if (sendDots && !st.dotsSent) {
      pending.push_back({".", st.node});
      pending.push_back({"..", st.node});
    }
    // Holds the children back from the first batch, so the caller gets a listing with nothing
    // usable in it although more follows.
    bool dotsOnly = dotsOnlyFirst && !st.dotsSent;
    if (!dotsOnly)
      for (size_t i = st.listPos; i < st.node->children.size(); ++i)
        pending.push_back({st.node->children[i].name, &st.node->children[i]});
    if (pending.empty()) {
      // File-not-found is answered just for a folder without children whose dots were not sent;
      // otherwise the end of the listing is kErrNoMoreFiles.
      if (st.node->children.empty() && emptyDirNotFound && !st.dotsSent)
        return fsutil::WinErr(kErrFileNotFound);
      return fsutil::WinErr(kErrNoMoreFiles);
    }
    size_t taken = 0, last = 0;
    for (auto& [name, node] : pending) {
      std::vector<uint8_t> rec = DirRecord(name, *node);
      if (out.size() + rec.size() > size) break;
      last = out.size();
      out.insert(out.end(), rec.begin(), rec.end());
      ++taken;
    }
    // Not even one record fits, so the positions stay put and the caller can ask again with a
    // larger buffer.
    if (taken == 0) return fsutil::WinErr(kErrMoreData);
    // Chain the records: each points at the next, the last at nothing.
    for (size_t off = 0; off < last;) {
      // Records are built with a next offset of zero, so the length is worked out again from the
      // name length. The loop ends before last, the offset of the final record.
      uint32_t len = RecordLen(out, off);
      std::memcpy(out.data() + off, &len, 4);
      off += len;
    }
    uint32_t zero = 0;
    std::memcpy(out.data() + last, &zero, 4);
    for (size_t i = 0; i < taken; ++i) {
      if (pending[i].first == "." || pending[i].first == "..")
        st.dotsSent = true;
      else
        ++st.listPos;
    }
    std::memcpy(buf, out.data(), out.size());
    return {};
  }

  Status GetVolumeInformationByHandleW(Handle, uint32_t* flags) override {
    if (volumeError) return fsutil::WinErr(volumeError);
    *flags = volumeFlags;
    return {};
  }

  Status CloseHandle(Handle h) override {
    // Handle numbers only count up, so one that was closed is not given out again, and a second
    // close erases nothing and fails here.
    EXPECT_EQ(handles.erase(h), 1u) << "handle closed twice";
    return {};
  }

  Result<size_t> ReadFile(Handle h, char* buf, size_t n) override {
    HState& st = handles.at(h);
    size_t k = std::min(n, st.node->content.size() - st.readPos);
    std::memcpy(buf, st.node->content.data() + st.readPos, k);
    st.readPos += k;
    return k;
  }

  void AddRoot(const std::string& path, WNode* n) { roots[path] = n; }

 private:
  Handle Open(WNode* n) {
    // An id is given at the first open and kept, so later opens of the node show one identity. A
    // test that sets idLow itself, such as 42 or 77, keeps its value.
    if (n->idLow == 0) n->idLow = nextId_++;
    Handle h = nextHandle_++;
    handles[h] = HState{n};
    return h;
  }
  static uint32_t RecordLen(const std::vector<uint8_t>& out, size_t off) {
    uint32_t nameLen;
    std::memcpy(&nameLen, out.data() + off + 60, 4);
    uint32_t len = 68 + nameLen;
    // Rounds up to the next multiple of 8. The name SKILL.md takes 16 bytes, so 68 + 16 = 84
    // becomes 88.
    return (len + 7) & ~7u;
  }
  static std::vector<uint8_t> DirRecord(const std::string& name, const WNode& n) {
    std::u16string n16 = ToUTF16(name).value();
    uint32_t nameLen = static_cast<uint32_t>(n16.size() * 2);
    std::vector<uint8_t> rec((68 + nameLen + 7) & ~7u, 0);
    uint64_t mtime = 133000000000000000ULL, size = n.content.size();
    std::memcpy(rec.data() + 24, &mtime, 8);
    std::memcpy(rec.data() + 40, &size, 8);
    std::memcpy(rec.data() + 56, &n.attrs, 4);
    std::memcpy(rec.data() + 60, &nameLen, 4);
    std::memcpy(rec.data() + 64, &n.tag, 4);  // EaSize holds the reparse tag
    std::memcpy(rec.data() + 68, n16.data(), nameLen);
    return rec;
  }
  static void AppendStream(std::vector<uint8_t>* out, const std::string& name, bool last) {
    std::u16string n16 = ToUTF16(name).value();
    uint32_t nameLen = static_cast<uint32_t>(n16.size() * 2);
    // For ::$DATA, 7 characters or 14 bytes, the record is 24 + 14 = 38, rounded up to 40 bytes.
    // The next offset equals this length, or 0 in the last record.
    uint32_t len = (24 + nameLen + 7) & ~7u;
    std::vector<uint8_t> rec(len, 0);
    uint32_t next = last ? 0 : len;
    std::memcpy(rec.data(), &next, 4);
    std::memcpy(rec.data() + 4, &nameLen, 4);
    std::memcpy(rec.data() + 24, n16.data(), nameLen);
    out->insert(out->end(), rec.begin(), rec.end());
  }
  Handle nextHandle_ = 100;
  uint32_t nextId_ = 1;
};

const std::string kRoot = "\\\\?\\C:\\skills\\x";

std::string Sha(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return HexLower(md, len);
}

struct WalkResult {
  Result<Manifest> result;
  std::string msg;
};

// Walks with a thread count of 0 and closes the root before returning, so that a test can check
// p.handles right after. The message is taken before the result is moved out; it is empty on
// success.
WalkResult WalkFake(FakePlatform& p, const std::string& root = "C:\\skills\\x",
                    ModeFunc mode = {}) {
  auto tree = OpenWindowsTree(p, root, std::move(mode));
  if (!tree.ok()) return WalkResult{tree.error(), tree.error().Message()};
  auto r = WalkTree(ctx::Context::Background(), *tree->root, defaultLimits, tree->options,
                    HashConfig{0});
  tree->root->close();
  std::string msg = r.ok() ? "" : r.error().Message();
  return WalkResult{std::move(r), msg};
}

TEST(WindowsListingTest, PathsOfTheRoot) {
  EXPECT_EQ(ExtendedPath("C:\\skills\\x"), "\\\\?\\C:\\skills\\x");
  EXPECT_EQ(ExtendedPath("\\\\server\\share\\x"), "\\\\?\\UNC\\server\\share\\x");
  EXPECT_EQ(ExtendedPath("\\\\?\\C:\\x"), "\\\\?\\C:\\x");
  EXPECT_EQ(ExtendedPath("\\\\.\\C:\\x"), "\\\\.\\C:\\x");
  EXPECT_EQ(AbsPath("skills\\x", "C:\\work"), "C:\\work\\skills\\x");
  // The .. removes sub, the forward slashes count as separators and the single dot is dropped. In
  // the network path below, \\srv\share is the root, so a\.. cancels out behind it.
  EXPECT_EQ(AbsPath("..\\skills/./x", "C:\\work\\sub"), "C:\\work\\skills\\x");
  EXPECT_EQ(AbsPath("D:\\a\\b", "C:\\work"), "D:\\a\\b");
  EXPECT_EQ(AbsPath("\\\\srv\\share\\a\\..\\b", "C:\\work"), "\\\\srv\\share\\b");

  // A relative root is made absolute against the current directory.
  WNode root = WDir("", {WFile("SKILL.md")});
  FakePlatform p;
  p.cwd = "C:\\skills";
  p.AddRoot(kRoot, &root);
  EXPECT_TRUE(WalkFake(p, "x").result.ok());
  EXPECT_EQ(WalkFake(p, "y").msg,
            "tree.read_failed: cannot open tree root: The system cannot find the path specified.");
}

TEST(WindowsListingTest, WalksATreeWithAssumedModes) {
  WNode root =
      WDir("", {WFile("SKILL.md", "# Demo\n"), WDir("scripts", {WFile("run.sh", "echo hi\n")})});
  // The zone.identifier stream is tolerated: the walk below succeeds, while NamedStreamsAreRefused
  // shows :notes:$DATA being refused.
  root.children[0].streams = {"::$DATA", ":zone.identifier:$DATA"};
  FakePlatform p;
  p.AddRoot(kRoot, &root);
  auto r = WalkFake(p);
  ASSERT_TRUE(r.result.ok()) << r.msg;
  EXPECT_EQ(r.result->ModeSource, "assumed");
  ASSERT_EQ(r.result->Files.size(), 2u);
  EXPECT_EQ(r.result->Files[1].Mode, "100644");
  EXPECT_EQ(r.result->Files[1].SHA256, Sha("echo hi\n"));
  EXPECT_TRUE(p.handles.empty()) << p.handles.size() << " handles left open";

  // With modes from the stored manifest, the worked example's digest comes back.
  auto known = [](std::string_view path, const FileInfo&) -> std::pair<std::string, bool> {
    return {path == "scripts/run.sh" ? "100755" : "100644", true};
  };
  auto recorded = WalkFake(p, "C:\\skills\\x", known);
  ASSERT_TRUE(recorded.result.ok()) << recorded.msg;
  EXPECT_EQ(recorded.result->ModeSource, "recorded");
  EXPECT_EQ(recorded.result->Digest,
            "sha256:43dee95cd1a48c123e824918d1d310d85c4fdcb12076e54ab3b04cb76b16c7f2");
}

TEST(WindowsListingTest, RootRefusals) {
  const std::string notPlain = "tree.unsupported_entry: tree root is not a plain directory: ";
  struct Case {
    std::string name;
    WNode root;
    std::string want;
  };
  WNode junction = WReparse("", kJunctionTag, kAttrDirectory);
  WNode link = WReparse("", kSymlinkTag, kAttrDirectory);
  WNode file = WFile("");
  std::vector<Case> cases = {
      {"junction", junction,
       notPlain + "name-surrogate reparse point (symlink, junction or mount point)"},
      {"directory symbolic link", link,
       notPlain + "name-surrogate reparse point (symlink, junction or mount point)"},
      {"regular file", file, notPlain + "not a regular file (type ----------)"},
  };
  for (auto& c : cases) {
    FakePlatform p;
    p.AddRoot(kRoot, &c.root);
    EXPECT_EQ(WalkFake(p).msg, c.want) << c.name;
    EXPECT_TRUE(p.handles.empty()) << c.name;
  }
}

TEST(WindowsListingTest, RootBehindAReparsePointOpensThroughItsHandler) {
  auto target = std::make_shared<WNode>(WDir("", {WFile("SKILL.md")}));
  WNode root = WReparse("", kDedupTag, kAttrDirectory);
  root.streams = {};
  root.handler = target;
  // Same object through the handler: the walk goes on with the second handle.
  root.idLow = target->idLow = 42;
  FakePlatform p;
  p.AddRoot(kRoot, &root);
  auto r = WalkFake(p);
  EXPECT_TRUE(r.result.ok()) << r.msg;
  EXPECT_TRUE(p.handles.empty());

  target->idLow = 43;  // another object behind the reparse point
  // The root was checked through the first handle, so a different identity behind the second means
  // the check no longer covers what would be walked.
  EXPECT_EQ(WalkFake(p).msg, "tree.unsupported_entry: tree root changed after it was checked");
  EXPECT_TRUE(p.handles.empty());
}

TEST(WindowsListingTest, SpecialEntriesAreNeverFollowed) {
  struct Case {
    uint32_t tag;
    std::string want;
  };
  std::vector<Case> cases = {
      {kSymlinkTag, "name-surrogate reparse point (symlink, junction or mount point)"},
      {kJunctionTag, "name-surrogate reparse point (symlink, junction or mount point)"},
      {kTagAFUnix, "socket reparse point"},
      {kTagLxFifo, "FIFO reparse point"},
      {kTagLxChr, "character device reparse point"},
      {kTagLxBlk, "block device reparse point"},
  };
  for (const auto& c : cases) {
    WNode root = WDir("", {WFile("SKILL.md"), WReparse("odd", c.tag)});
    root.children[1].handler = std::make_shared<WNode>(WFile("target", "secret"));
    FakePlatform p;
    p.AddRoot(kRoot, &root);
    EXPECT_EQ(WalkFake(p).msg, "tree.unsupported_entry: \"odd\": " + c.want);
    // The listing's own description refuses it: it is not even opened.
    EXPECT_EQ(p.opensByName.count("odd"), 0u);
    EXPECT_EQ(p.opensByName.count("target"), 0u);
    EXPECT_TRUE(p.handles.empty());
  }
}

TEST(WindowsListingTest, ReparseFileThatIsNoLinkIsReadThroughItsHandler) {
  WNode root = WDir("", {WFile("SKILL.md"), WReparse("cloud.txt", kDedupTag)});
  auto handler = std::make_shared<WNode>(WFile("cloud.txt", "hydrated"));
  root.children[1].handler = handler;
  // Equal ids make the reparse point and its handler one object, as the walker's identity check
  // demands. The reparse node itself has no content, so the hash of "hydrated" shows that the
  // handler was read.
  root.children[1].idLow = handler->idLow = 77;
  FakePlatform p;
  p.AddRoot(kRoot, &root);
  auto r = WalkFake(p);
  ASSERT_TRUE(r.result.ok()) << r.msg;
  EXPECT_EQ(r.result->Files[1].SHA256, Sha("hydrated"));
  // A handler that leads elsewhere is caught by the walker's identity check.
  handler->idLow = 78;
  EXPECT_EQ(WalkFake(p).msg,
            "tree.unsupported_entry: \"cloud.txt\": changed after listing: the opened object is "
            "not the one at its path");
}

TEST(WindowsListingTest, NamedStreamsAreRefused) {
  const std::string refusal =
      "carries the alternate data stream \":notes:$DATA\", which the tree digest cannot cover; "
      "remove it with Remove-Item -Path <file or folder> -Stream \"notes\", or copy the files "
      "into a fresh folder";
  {
    WNode root = WDir("", {WFile("SKILL.md")});
    root.children[0].streams = {"::$DATA", ":notes:$DATA"};
    FakePlatform p;
    p.AddRoot(kRoot, &root);
    EXPECT_EQ(WalkFake(p).msg, "tree.unsafe_path: \"SKILL.md\": " + refusal);
  }
  {
    WNode root = WDir("", {WFile("SKILL.md"), WDir("docs", {WFile("a.md")})});
    // A folder's own named stream is refused too, with the folder's path; for the root, below, the
    // message has no path.
    root.children[1].streams = {":notes:$DATA"};
    FakePlatform p;
    p.AddRoot(kRoot, &root);
    EXPECT_EQ(WalkFake(p).msg, "tree.unsafe_path: \"docs\": " + refusal);
  }
  {
    WNode root = WDir("", {WFile("SKILL.md")});
    root.streams = {":notes:$DATA"};
    FakePlatform p;
    p.AddRoot(kRoot, &root);
    EXPECT_EQ(WalkFake(p).msg, "tree.unsafe_path: " + refusal);
    EXPECT_TRUE(p.handles.empty());
  }
  EXPECT_EQ(StreamShortName(":notes:$DATA"), "notes");
  EXPECT_EQ(StreamShortName(":a:b:$DATA"), "a:b");
}

TEST(WindowsListingTest, StreamsThatCannotBeListed) {
  const std::string cannot = "The parameter is incorrect.";
  struct Case {
    uint32_t flags;
    uint32_t volumeError;
    std::string want;
  };
  // A stream query answered with invalid parameter is accepted when the volume reports that it
  // stores no named streams. If the volume stores them, or cannot be described at all, the entry
  // is refused, since an unseen stream cannot be ruled out.
  std::vector<Case> cases = {
      {0, 0, ""},
      {kVolumeNamedStreams, 0,
       "tree.unsafe_path: \"SKILL.md\": its data streams cannot be listed (" + cannot +
           ") on a volume that stores named streams, so the tree digest cannot be shown to cover "
           "them"},
      {0, 5,
       "tree.unsafe_path: \"SKILL.md\": its data streams cannot be listed (" + cannot +
           ") and its volume cannot be described (Access is denied.), so the tree digest cannot "
           "be shown to cover them"},
  };
  for (const auto& c : cases) {
    WNode root = WDir("", {WFile("SKILL.md")});
    root.children[0].streamError = kErrInvalidParameter;
    FakePlatform p;
    p.volumeFlags = c.flags;
    p.volumeError = c.volumeError;
    p.AddRoot(kRoot, &root);
    EXPECT_EQ(WalkFake(p).msg, c.want);
  }
  // Another stream listing error is a read failure of the entry.
  WNode root = WDir("", {WFile("SKILL.md")});
  root.children[0].streamError = 5;
  FakePlatform p;
  p.AddRoot(kRoot, &root);
  EXPECT_EQ(WalkFake(p).msg, "tree.read_failed: \"SKILL.md\": cannot open: Access is denied.");
  root.children[0].streamError = 0;
  root.streamError = 5;
  EXPECT_EQ(WalkFake(p).msg,
            "tree.read_failed: cannot list data streams of tree root: Access is denied.");
  EXPECT_TRUE(p.handles.empty());
}

TEST(WindowsListingTest, ListingBuffers) {
  // Many entries: the buffer starts at 8 KiB and doubles when a batch fills
  // more than half of it, up to 64 KiB.
  std::vector<WNode> many;
  // A name with a three-digit number has 27 characters, so its record is 68 + 54 = 122, rounded up
  // to 128 bytes. The whole listing is about 50 KB, too much for a first batch of 8 KiB and a
  // second of 16 KiB.
  for (int i = 0; i < 400; ++i)
    many.push_back(WFile("file-with-a-longer-name-" + std::to_string(i)));
  WNode root = WDir("", many);
  FakePlatform p;
  p.AddRoot(kRoot, &root);
  auto r = WalkFake(p);
  ASSERT_TRUE(r.result.ok()) << r.msg;
  EXPECT_EQ(r.result->Files.size(), 400u);
  ASSERT_GE(p.listSizes.size(), 3u);
  EXPECT_EQ(p.listSizes[0], 8192u);
  EXPECT_EQ(p.listSizes[1], 16384u);
  for (uint32_t s : p.listSizes) EXPECT_LE(s, 65536u);

  // A record larger than the buffer asks for more room.
  WNode wide = WDir("", {WFile(std::string(5000, 'n'))});
  FakePlatform q;
  // With the dots sent, the first batch would hold them and succeed. Without them the one record,
  // 68 + 10000 rounded up to 10072 bytes, does not fit in 8192, and the retry with 16384 gets it;
  // the name is then refused for its length.
  q.sendDots = false;
  q.AddRoot(kRoot, &wide);
  EXPECT_EQ(WalkFake(q).msg,
            "tree.unsafe_path: \"" + std::string(5000, 'n') + "\": path exceeds 512 bytes");
  EXPECT_EQ(q.listSizes[0], 8192u);
  EXPECT_EQ(q.listSizes[1], 16384u);
  // One that does not fit in 64 KiB fails the listing.
  WNode huge = WDir("", {WFile(std::string(32766, 'n'))});
  FakePlatform h;
  h.AddRoot(kRoot, &huge);
  EXPECT_EQ(WalkFake(h).msg, "tree.read_failed: cannot list directory: Windows error 234");
  EXPECT_TRUE(h.handles.empty());
}

TEST(WindowsListingTest, EmptyAndDotOnlyListings) {
  WNode root = WDir("", {WFile("SKILL.md"), WDir("empty", {})});
  FakePlatform p;
  p.sendDots = false;
  p.emptyDirNotFound = true;  // no "." and "..": the first call finds nothing
  p.AddRoot(kRoot, &root);
  EXPECT_TRUE(WalkFake(p).result.ok()) << WalkFake(p).msg;

  FakePlatform d;
  // The first batch of each folder brings the dots alone. Taking it for the end of the listing
  // would lose SKILL.md.
  d.dotsOnlyFirst = true;
  d.AddRoot(kRoot, &root);
  auto r = WalkFake(d);
  ASSERT_TRUE(r.result.ok()) << r.msg;
  EXPECT_EQ(r.result->Files.size(), 1u);
}

TEST(WindowsListingTest, IdentitiesAndForeignDescriptions) {
  // Built without an identity, as a listing describes an entry, so it does not count as the same
  // file even when compared with itself.
  FileInfo listed = MakeInfo("a", 0x20, 0, 1, 0, std::nullopt);
  FileInfo h1 = MakeInfo("a", 0x20, 0, 1, 0, FileID{1, 2, 3});
  FileInfo h2 = MakeInfo("", 0x20, 0, 1, 0, FileID{1, 2, 3});
  FileInfo other = MakeInfo("a", 0x20, 0, 1, 0, FileID{1, 2, 4});
  EXPECT_FALSE(SameWindowsFile(listed, listed));
  EXPECT_TRUE(SameWindowsFile(h1, h2));
  EXPECT_FALSE(SameWindowsFile(h1, other));
  // A description not made by MakeInfo carries no Windows attributes: it yields no stream refusal,
  // and asking for its type is an error rather than a guess.
  FileInfo foreign;
  foreign.name = "x";
  EXPECT_FALSE(SameWindowsFile(foreign, foreign));
  EXPECT_EQ(WindowsStreamRefusal(foreign), "");
  auto t = WindowsEntryType(foreign);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "tree.read_failed: \"x\": file attributes are unavailable");

  // Modes: read-only drops the write bits; the type comes from the tag first.
  EXPECT_EQ(ModeString(MakeInfo("f", 0x1, 0, 0, 0, std::nullopt).mode), "-r--r--r--");
  EXPECT_EQ(ModeString(MakeInfo("d", kAttrDirectory, 0, 0, 0, std::nullopt).mode), "drwxrwxrwx");
  // Both the folder bit and the reparse bit are set; the junction tag decides, so the type is L
  // and not d.
  EXPECT_EQ(
      ModeString(
          MakeInfo("j", kAttrDirectory | kAttrReparsePoint, kJunctionTag, 0, 0, std::nullopt).mode),
      "Lrw-rw-rw-");
  // 116444736000000000 is the start of 1970 in steps of 100 nanoseconds from 1601, so it maps to
  // 0.
  EXPECT_EQ(MakeInfo("t", 0, 0, 0, 116444736000000000ULL, std::nullopt).mtime_unix_nanos, 0);
}

TEST(WindowsListingTest, EntrySwappedDuringTheWalk) {
  WNode root = WDir("", {WFile("SKILL.md"), WFile("f", "first")});
  FakePlatform p;
  p.AddRoot(kRoot, &root);
  // The fake reads idLow when a handle is asked, so after the swap an earlier handle on f would
  // also report 999. The test works because the walker took the opened file's identity before this
  // check.
  int lstats = 0;
  p.onNtCreate = [&](const std::string& name, uint32_t options) {
    // The listing describes f, so its second open is the walker's check
    // after opening it: swap the file now.
    if (name == "f" && (options & kOpenReparsePoint) && ++lstats == 2) root.children[1].idLow = 999;
  };
  EXPECT_EQ(WalkFake(p).msg,
            "tree.unsupported_entry: \"f\": changed after listing: the opened object is not the "
            "one at its path");
  EXPECT_TRUE(p.handles.empty());
}

TEST(WindowsListingTest, NamesAreCheckedBeforeAnySystemCall) {
  WNode root = WDir("", {WFile("SKILL.md")});
  FakePlatform p;
  p.AddRoot(kRoot, &root);
  auto tree = OpenWindowsTree(p, "C:\\skills\\x", {});
  ASSERT_TRUE(tree.ok());
  int before = p.ntCalls;
  // The empty name and one of 32767 characters are refused; one of 32766, tried below, gets
  // through to the platform, where it is simply not found.
  for (std::string name : {std::string(), std::string(32767, 'a')}) {
    auto r = tree->root->lstat(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(fsutil::WinCodeOf(r.error()), kErrInvalidName);
  }
  EXPECT_EQ(p.ntCalls, before);
  auto missing = tree->root->lstat(std::string(32766, 'a'));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(fsutil::WinCodeOf(missing.error()), kErrFileNotFound);
  EXPECT_TRUE(fsutil::IsNotExist(missing.error()));
  EXPECT_EQ(p.ntCalls, before + 1);
  tree->root->close();
}

TEST(WindowsListingTest, MalformedListings) {
  std::vector<uint8_t> shortRec(40, 0);
  EXPECT_EQ(ParseFullDirInfo(shortRec).error().Message(),
            "directory listing record at 0 is truncated");
  std::vector<uint8_t> rec(80, 0);
  // The first record ends at 68 + 4 = 72, so the next offset is possible, but 8 of the 80 bytes
  // remain for the second, less than its header of 68.
  uint32_t next = 72, nameLen = 4;
  std::memcpy(rec.data(), &next, 4);
  std::memcpy(rec.data() + 60, &nameLen, 4);
  EXPECT_EQ(ParseFullDirInfo(rec).error().Message(), "directory listing record at 72 is truncated");
  // A UTF-16 name has an even number of bytes, so 3 is refused though 68 + 3 fits. The 40 further
  // down fails for size: 68 + 40 = 108 is more than the buffer's 80.
  nameLen = 3;
  std::memcpy(rec.data() + 60, &nameLen, 4);
  EXPECT_EQ(ParseFullDirInfo(rec).error().Message(), "directory listing name at 0 is truncated");
  nameLen = 40;
  std::memcpy(rec.data() + 60, &nameLen, 4);
  EXPECT_EQ(ParseFullDirInfo(rec).error().Message(), "directory listing name at 0 is truncated");

  std::vector<uint8_t> s(20, 0);
  EXPECT_EQ(ParseStreamInfo(s).error().Message(), "stream listing record at 0 is truncated");
  std::vector<uint8_t> s2(32, 0);
  EXPECT_EQ(ParseStreamInfo(s2).error().Message(),
            "stream listing name at 0 is empty or truncated");
  // 24 + 5 fits in the 32 bytes, so the odd length alone causes the refusal; the zero length
  // before it was refused as an empty name.
  uint32_t odd = 5;
  std::memcpy(s2.data() + 4, &odd, 4);
  EXPECT_EQ(ParseStreamInfo(s2).error().Message(),
            "stream listing name at 0 is empty or truncated");
}

}  // namespace
}  // namespace zv::skilltree::win
