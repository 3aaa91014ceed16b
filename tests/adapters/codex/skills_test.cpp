#include "adapters/codex/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/framework/sha.h"
#include "base/json/json.h"
#include "platform/fsutil/atomic.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Where a skill's name puts it below the skills root, and whether that is
// strictly inside the root, for plain names and for names that climb, stay
// put or are absolute.
TEST(CodexSkills, ChildPathsOfTheSkillsRoot) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    const char* root;
    const char* child;
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {"/r/skills", "a", "/r/skills/a", true},
      {"/r/skills/", "a", "/r/skills/a", true},
      {"/r//skills", "a.md", "/r/skills/a.md", true},
      {"/", "a", "/a", true},
      {"/r/skills", "a/b", "/r/skills/a/b", true},
      {"/r/skills", "a//", "/r/skills/a", true},
      {"/r/skills", "a/../b", "/r/skills/b", true},
      {"/r/skills", "a/..", "/r/skills", false},
      {"/r/skills", "..", "/r", false},
      {"/r/skills", "../x", "/r/x", false},
      {"/r/skills", ".", "", false},
      {"/r/skills", "", "", false},
      {"/r/skills", "/abs", "", false},
      {"rel", "a", std::string(cwd) + "/rel/a", true},
  };
  for (const Case& c : cases) {
    auto got = NativeSkillChildPath(c.root, c.child);
    ASSERT_TRUE(got.ok()) << c.root << " " << c.child;
    EXPECT_EQ(got->first, c.path) << c.root << " " << c.child;
    EXPECT_EQ(got->second, c.inside) << c.root << " " << c.child;
  }
}

TEST(CodexSkills, SkillNames) {
  struct Case {
    const char* name;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"", "skills/foo/", "foo"},       {"", "skills/foo.md", "foo"},
      {"", "skills/foo/bar", "foo"},    {"code-review", "skills/review/", "code-review"},
      {"", "tools/x.tar.gz", "tools"},  {"", "notes.md", "notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SkillNameFromEntry(c.name, c.path), c.want);
  }
}

// The policy over a kit's lifecycle folder "mine" and a sibling "other",
// both below one parent; the skill file lies in a shared root.
class CodexSkillPolicyTest : public ::testing::Test {
 protected:
  CodexSkillPolicyTest()
      : ctx_(ctx::Context::Background()),
        mine_(dir_.Join("out/mine")),
        root_(dir_.Join("skills")),
        file_(root_ + "/s/SKILL.md") {}

  // A lifecycle folder of this product (known by its Codex plugin) that
  // recorded content for the skill file.
  void Record(const std::string& lifecycle, const std::string& content) {
    WriteFile(lifecycle + "/.zolvane/native-skill-hashes.json",
              "{\"" + file_ + "\": \"" + framework::SHA256Hex(content) + "\"}");
    WriteFile(lifecycle + "/.codex-plugin/plugin.json",
              "{\"name\": \"zv-" + fs::path(lifecycle).filename().string() +
                  "\", \"interface\": {\"author\": \"Zolvane\"}}");
  }

  SkillWritePolicy::Outcome Write(framework::EmitRequest req, const std::string& content) {
    auto policy = SkillWritePolicy::New(mine_, req);
    EXPECT_TRUE(policy.ok()) << policy.error().Message();
    auto got = policy->Write(ctx_, root_, file_, 0600, content);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    warnings_ = policy->Warnings();
    notices_ = policy->Notices();
    return got.ok() ? *got : SkillWritePolicy::Outcome{};
  }

  TempDir dir_;
  ctx::Context ctx_;
  std::string mine_, root_, file_;
  std::vector<std::string> warnings_, notices_;
};

TEST_F(CodexSkillPolicyTest, DecidesPerFile) {
  const std::string other = dir_.Join("out/other");
  struct Case {
    const char* label;
    std::string existing;  // "" for no file
    std::string mine;      // this kit's recorded content; "" for none
    std::string sibling;   // the sibling's recorded content; "" for none
    bool destructive;
    bool written;
    bool owned;
    std::string after;
    std::string message;  // a notice or warning part
  };
  const std::vector<Case> cases = {
      {"a new file", "", "", "", false, true, true, "new", ""},
      {"this kit's unchanged file", "old", "old", "", false, true, true, "new", ""},
      {"this kit's file with CRLF", "a\r\nb\r\n", "a\nb\n", "", false, true, true, "new", ""},
      {"edited by the user", "edited", "old", "", false, false, false, "edited",
       "codex emitter: preserving modified owned skill file"},
      {"nobody's, even with the new bytes", "new", "", "", false, false, false, "new",
       "codex emitter: preserving untracked skill file"},
      {"a sibling's other content", "theirs", "", "theirs", false, false, false, "theirs",
       "codex emitter: deferring to sibling-owned skill file"},
      {"a sibling's equal content", "new", "", "new", false, false, true, "new", ""},
      {"a sibling's equal content with CRLF", "new\r\n", "", "new\n", false, true, true,
       "new\n", ""},
      {"destructive force over the user's", "edited", "old", "", true, true, true, "new", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.Join("out"));
    fs::remove_all(root_);
    fs::create_directories(root_ + "/s");
    if (!c.existing.empty()) WriteFile(file_, c.existing);
    if (!c.mine.empty()) Record(mine_, c.mine);
    if (!c.sibling.empty()) Record(other, c.sibling);
    framework::EmitRequest req;
    req.Force = c.destructive;
    req.DestructiveForceAuthorized = c.destructive;
    const std::string content = std::string(c.label) == "a sibling's equal content with CRLF"
                                    ? "new\n"
                                    : "new";
    SkillWritePolicy::Outcome got = Write(req, content);
    EXPECT_EQ(got.Written, c.written);
    EXPECT_EQ(got.Owned, c.owned);
    EXPECT_EQ(ReadFile(file_), c.after);
    std::vector<std::string> lines = warnings_;
    lines.insert(lines.end(), notices_.begin(), notices_.end());
    if (c.message.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.message + " \"" + file_ + "\"", 0), 0u) << lines[0];
    }
  }
}

TEST_F(CodexSkillPolicyTest, LinksAndFoldersAreRefused) {
  WriteFile(dir_.Join("target.md"), "x");
  fs::create_directories(root_ + "/s");
  fs::create_symlink(dir_.Join("target.md"), file_);
  auto policy = SkillWritePolicy::New(mine_, {});
  ASSERT_TRUE(policy.ok());
  auto got = policy->Write(ctx_, root_, file_, 0600, "new");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "codex emitter: refusing skill write over non-regular or linked path \"" + file_ + "\"");
  EXPECT_EQ(ReadFile(dir_.Join("target.md")), "x");

  // A broken hashes record stops the policy before anything is written.
  WriteFile(mine_ + "/.zolvane/native-skill-hashes.json", "[1]");
  auto broken = SkillWritePolicy::New(mine_, {});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message().rfind("codex emitter: parse native skill hashes: ", 0), 0u)
      << broken.error().Message();
}

// The index takes the digest of a file this run wrote from the write only
// while the file is still the one written; a file replaced or changed since
// is read and hashed again, so the record always matches the disk.
TEST(CodexSkillIndex, RecordsTheBytesOnDiskWhateverTheWriteKnew) {
  struct Case {
    const char* label;
    const char* later;  // the bytes on disk at index time
    bool replace;       // a new file in its place, else changed in place
  };
  const Case cases[] = {
      {"unchanged", "written\n", false},
      {"replaced", "replaced\n", true},
      {"grown in place", "written\nmore\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string out = dir.Join("out/kit");
    const std::string file = dir.Join("skills/s/doc.md");
    fs::create_directories(out);
    fs::create_directories(dir.Join("skills/s"));
    ASSERT_FALSE(fsutil::WriteFileAtomicNoFollow(file, "written\n", 0600));
    NativeSkillCopy copy;
    copy.Path = file;
    copy.Hash = framework::SHA256Hex("written\n");
    copy.Look = *fsutil::Lstat(file);
    if (c.replace) {
      ASSERT_FALSE(fsutil::WriteFileAtomicNoFollow(file, c.later, 0600));
    } else if (std::string(c.later) != "written\n") {
      FILE* f = std::fopen(file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.later, f);
      std::fclose(f);
    }
    ASSERT_FALSE(WriteNativeSkillIndex(ctx::Context::Background(), out, {file}, false, {}, {}, {{file, copy}}));
    auto hashes = json::Decode(ReadFile(out + "/.zolvane/native-skill-hashes.json"));
    ASSERT_TRUE(hashes.ok());
    EXPECT_EQ(hashes->GetString(file), framework::SHA256Hex(c.later));
  }
}

// The note of known bytes is the one the shared line-ending rule records.
TEST(CodexSkillIndex, LineEndingNoteIsTheSharedRulesNote) {
  const std::string cases[] = {
      "",           "plain\n",        "a\r\nb\r\n",   "\r\n",      "\r\r\n",
      "lone\rcr",   "ends in cr\r",   "\r\n\r\n\r",   "\n\r\n\r",  std::string("\0\r\n\0", 4),
  };
  std::string noise;
  uint32_t x = 8;
  for (int i = 0; i < 1 << 16; ++i) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24 & 0x0f ? x >> 16 : '\r'));
  std::vector<std::string> all(std::begin(cases), std::end(cases));
  all.push_back(noise);
  for (const std::string& c : all) {
    SCOPED_TRACE(c.size() > 64 ? "noise" : ::testing::PrintToString(c));
    framework::LineEndingHashes want;
    framework::Note(&want, c, framework::SHA256Hex);
    EXPECT_EQ(LineEndingNote(c, framework::SHA256Hex(c)), want);
  }
}

}  // namespace
}  // namespace zv::codex
