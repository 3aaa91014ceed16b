/*
 * Checks the write rules shared by a family of adapters: hashing, text normalisation, path checks
 * and observed writes. Each call takes a Member, which sets the error prefix and how strict some
 * checks are, so the same call is tried with different members. Paths are checked against a root
 * before use, and writes report to callbacks carried in the context. An Error converts to true
 * when it holds a failure, so EXPECT_FALSE on a call means that it succeeded.
 */
#include "adapters/writefamily/lifecycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/dsh/writepolicy.h"
#include "adapters/grok/writepolicy.h"
#include "adapters/opencode/fixture.h"
#include "adapters/opencode/writepolicy.h"
#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"

namespace zv::opencode {

// The write-policy family OpenCode builds on.
using namespace ::zv::writefamily;
namespace {

using testing::Bg;
using testing::Exists;
using testing::Get;
using testing::ModeOf;
using testing::Put;

const Member& kOC = OpenCodeMember();
const Member& kGrok = grok::GrokMember();
const Member& kDSH = dsh::DshMember();

TEST(FamilyDigest, HashIsLowerHexSHA256) {
  // Both values are the well-known SHA-256 digests of these inputs, so the check does not lean on
  // the code's own output. Empty input has a digest too and is not an error.
  EXPECT_EQ(HashBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FamilyNormalize, BinaryIsDecidedByTheFirst8000Bytes) {
  // Index 7999 is the 8000th byte and the last one inspected. One place further the NUL is out of
  // sight and the content counts as text.
  std::string at7999(8100, 'a');
  at7999[7999] = '\0';
  std::string at8000(8100, 'a');
  at8000[8000] = '\0';
  EXPECT_TRUE(LooksBinary(at7999));
  EXPECT_FALSE(LooksBinary(at8000));
  // Binary content keeps even what normalisation would drop.
  std::string bin = "\xEF\xBB\xBF" + at7999.substr(3);
  // The three-byte mark took the place of three letters, so the NUL is still at index 7999 and the
  // content still counts as binary.
  EXPECT_EQ(NormalizeContent(bin), bin);
  // A random-looking asset whose first NUL comes after byte 512 keeps every
  // byte, invalid UTF-8 included.
  std::string blob;
  // The remainder lies between 0 and 254, so adding 1 never gives a zero byte. The only NUL is
  // therefore the one set at 700 below.
  for (int i = 0; i < 4096; ++i) blob += static_cast<char>(1 + (i * 151 + 77) % 255);
  blob[700] = '\0';
  ASSERT_EQ(blob.find('\0'), 700u);
  EXPECT_EQ(NormalizeContent(blob), blob);
}

TEST(FamilyNormalize, TextLosesInvisibleCharactersButKeepsLineEndings) {
  // The literal with the zero-width space is split in two because a "b" straight after \x8B would
  // be read as another hex digit of the escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xEF\xBB\xBFhello\r\n", "hello\r\n"},
      {"a\xE2\x80\x8B"
       "b\n",
       "ab\n"},
      {"e\xCC\x81 \n", "\xC3\xA9 \n"},  // NFC composes; trailing space stays
      {"x\xE2\x80\xAEy", "xy"},         // bidirectional override
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeContent(c.in), c.want) << c.in;
}

class FamilyPaths : public ::testing::Test {
 protected:
  // Creating root_ also creates base_, its parent. The tests need both: a path can leave the
  // native root and still lie inside the project.
  void SetUp() override {
    base_ = dir_.path() + "/project";
    root_ = base_ + "/.opencode";
    std::filesystem::create_directories(root_);
  }
  zv::testing::TempDir dir_;
  std::string base_, root_;
};

TEST_F(FamilyPaths, SafeDestinationRefusals) {
  // The input is trimmed first, so blanks are reported as an empty name. The escape check works on
  // the resolved path: "skills/../../x" climbs out of "skills" and then out of root_, ending at
  // base_ + "/x".
  struct Case {
    std::string rel, want;
  } cases[] = {
      {"", "opencode: invalid relative destination \"\""},
      {"   ", "opencode: invalid relative destination \"\""},
      {".", "opencode: invalid relative destination \".\""},
      {"/etc/passwd", "opencode: invalid relative destination \"/etc/passwd\""},
      {"..", "opencode: destination \"" + base_ + "\" escapes native root \"" + root_ + "\""},
      {"skills/../../x", "opencode: destination \"" + base_ +
                             "/x\" escapes native root \"" + root_ + "\""},
  };
  for (const Case& c : cases) {
    auto got = SafeDestination(kOC, base_, root_, c.rel);
    ASSERT_FALSE(got.ok()) << c.rel;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto ok = SafeDestination(kOC, base_, root_, "  agents/x.md ");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, root_ + "/agents/x.md");
  auto grok = SafeDestination(kGrok, base_, root_, "");
  ASSERT_FALSE(grok.ok());
  EXPECT_EQ(grok.error().Message(), "grok: invalid relative destination \"\"");
}

TEST_F(FamilyPaths, SafeDestinationRefusesLinksAndFilesOnTheWay) {
  std::filesystem::create_directories(dir_.path() + "/elsewhere");
  // One path runs through a link to a folder outside the root, the other through a regular file
  // where a folder is needed. Both must be refused with the same error kind.
  ASSERT_EQ(::symlink((dir_.path() + "/elsewhere").c_str(), (root_ + "/skills").c_str()), 0);
  Put(root_ + "/agents", "a file where a folder should be");
  for (const std::string rel : {"skills/a/SKILL.md", "agents/x.md"}) {
    auto got = SafeDestination(kOC, base_, root_, rel);
    ASSERT_FALSE(got.ok()) << rel;
    EXPECT_TRUE(strutil::HasPrefix(got.error().Message(),
                                   "opencode: unsafe native destination \"" + root_ + "/" + rel +
                                       "\": "))
        << got.error().Message();
    EXPECT_TRUE(errors::Is(got.error(), fsutil::ErrPathTraversal()));
  }
}

TEST_F(FamilyPaths, LifecycleRootMayBeALinkOnlyForOpenCode) {
  const std::string real = dir_.path() + "/real";
  std::filesystem::create_directories(real);
  const std::string linked = dir_.path() + "/lifecycle";
  ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
  const std::string file = linked + "/opencode-ownership.json";
  // OpenCode accepts the linked root, and also raises no error for the file, which does not exist
  // yet.
  EXPECT_FALSE(ValidateLifecyclePath(kOC, linked, file, false));
  // Passing true lets the file be absent, so this refusal can only come from the linked root.
  Error g = ValidateLifecyclePath(kGrok, linked, file, true);
  ASSERT_TRUE(g);
  EXPECT_TRUE(strutil::HasPrefix(g.Message(), "grok: unsafe lifecycle path \"" + file + "\": "))
      << g.Message();
}

TEST_F(FamilyPaths, LifecycleFileThatIsALinkIsRefusedByEveryMember) {
  const std::string root = dir_.path() + "/lc";
  std::filesystem::create_directories(root);
  Put(dir_.path() + "/target", "x");
  const std::string file = root + "/index.json";
  // The root is a real folder here and only the last part is a link, so accepting a linked root
  // does not extend to the file itself.
  ASSERT_EQ(::symlink((dir_.path() + "/target").c_str(), file.c_str()), 0);
  Error oc = ValidateLifecyclePath(kOC, root, file, false);
  ASSERT_TRUE(oc);
  EXPECT_TRUE(errors::Is(oc, fsutil::ErrPathTraversal())) << oc.Message();
  Error d = ValidateLifecyclePath(kDSH, root, file, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d.Message(), "dsh: lifecycle path \"" + file + "\" is a symlink");
}

TEST_F(FamilyPaths, LifecyclePathEscapesAndMissingFiles) {
  const std::string root = dir_.path() + "/lc";
  // The root has not been created at this point, so the escape is found without it being on disk.
  Error oc = ValidateLifecyclePath(kOC, root, dir_.path() + "/other", false);
  ASSERT_TRUE(oc);
  EXPECT_EQ(oc.Message(), "opencode: lifecycle file \"" + dir_.path() +
                              "/other\" escapes metadata root \"" + root + "\"");
  // The file does lie below the root by name, but a relative root is refused.
  Error g = ValidateLifecyclePath(kGrok, "rel/root", "rel/root/x", true);
  ASSERT_TRUE(g);
  EXPECT_EQ(g.Message(), "grok: lifecycle path \"rel/root/x\" escapes \"rel/root\"");
  std::filesystem::create_directories(root);
  // The last argument decides about a missing file: true accepts it, false returns an error that
  // IsNotExist recognises.
  EXPECT_FALSE(ValidateLifecyclePath(kGrok, root, root + "/missing", true));
  Error missing = ValidateLifecyclePath(kGrok, root, root + "/missing", false);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(fsutil::IsNotExist(missing)) << missing.Message();
}

// Log of the callbacks in the order they ran. The callbacks hold a plain pointer to it, so it must
// outlive the context made by Observed.
struct Seen {
  std::vector<std::string> calls;
};

// Builds a context whose observer logs each step for one member. An empty failBefore means
// success; a set one makes the first callback fail and so tests a refused write.
ctx::Context Observed(const Member& m, Seen* seen, Error failBefore = {}) {
  return WithMutationObserver(
      Bg(), m,
      [seen, failBefore](const std::string& p) {
        seen->calls.push_back("before " + p);
        return failBefore;
      },
      [seen](const std::string& p, std::string_view data, uint32_t mode) {
        // The mode is logged in decimal, so 0600 appears as 384 in the expected text.
        seen->calls.push_back("after " + p + " " + std::string(data) + " " + std::to_string(mode));
        return Error();
      },
      [seen](const std::string& p) {
        seen->calls.push_back("removed " + p);
        return Error();
      });
}

TEST_F(FamilyPaths, LifecycleWriteTellsTheObserverAroundTheWrite) {
  const std::string root = dir_.path() + "/lc";
  Seen seen;
  ctx::Context c = Observed(kOC, &seen);
  // The parent folder does not exist yet. The write creates it with mode 0750, while the file gets
  // the mode that was passed.
  ASSERT_FALSE(WriteLifecycleFile(c, kOC, root, root + "/.zolvane/x.json", "{}", 0600));
  EXPECT_EQ(Get(root + "/.zolvane/x.json"), "{}");
  EXPECT_EQ(ModeOf(root + "/.zolvane/x.json"), 0600u);
  EXPECT_EQ(ModeOf(root + "/.zolvane"), 0750u);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"before " + root + "/.zolvane/x.json",
                                                  "after " + root + "/.zolvane/x.json {} 384"}));
  // Another member's observer is not told.
  Seen other;
  // The observer is registered for one member and the write is made for another, so the write
  // succeeds and the log stays empty.
  ctx::Context g = Observed(kGrok, &other);
  ASSERT_FALSE(WriteLifecycleFile(g, kOC, root, root + "/y.json", "1", 0600));
  EXPECT_TRUE(other.calls.empty());
  // No observer at all: the write simply happens.
  ASSERT_FALSE(WriteLifecycleFile(Bg(), kDSH, root, root + "/z.json", "2", 0600));
  EXPECT_EQ(Get(root + "/z.json"), "2");
}

TEST_F(FamilyPaths, FailingBeforeCallbackKeepsTheOldFile) {
  const std::string root = dir_.path() + "/lc";
  Put(root + "/x.json", "old");
  for (const Member& m : {kOC, kGrok}) {
    Seen seen;
    ctx::Context c = Observed(m, &seen, Error::New("journal full"));
    // The callback runs before the file is touched, so its failure stops the write and "old"
    // survives. Without that order a change could reach the disk with nothing noted about it.
    Error e = WriteLifecycleFile(c, m, root, root + "/x.json", "new", 0600);
    ASSERT_TRUE(e);
    // Only a member with AnchoredLifecycle set wraps the callback's error with the path; for the
    // other one it comes through unchanged.
    EXPECT_EQ(e.Message(), !m.AnchoredLifecycle ? "journal full"
                                                : "grok: prepare lifecycle mutation \"" + root +
                                                      "/x.json\": journal full");
    EXPECT_EQ(Get(root + "/x.json"), "old");
  }
}

TEST(FamilyObservers, MissingStaleAndRemovalReachOnlyTheirMember) {
  std::vector<std::string> got;
  ctx::Context c = WithMissingStaleObserver(Bg(), kDSH, [&](const std::string& p) {
    got.push_back(p);
  });
  // The path is cleaned before it is passed on, so the observer gets "/a/c". The call for another
  // member on the next line is not reported.
  NoteMissingStale(c, kDSH, "/a/b/../c");
  NoteMissingStale(c, kOC, "/x");
  EXPECT_EQ(got, (std::vector<std::string>{"/a/c"}));
  // With no observer in the context there is nobody to tell, and that counts as success.
  EXPECT_FALSE(AfterRemoval(Bg(), kOC, "/x"));
}

}  // namespace
}  // namespace zv::opencode
