/*
 * Checks the user's own override file, <dir>/<id>/kit.yaml, which is applied on top of a kit after
 * its extends chain has been folded. The fixture sets up a two-kit chain, an overrides directory
 * under a temporary home and a writer that captures warnings; tests then write an override file,
 * load the kit and compare the exports, the warning or the exact error. Covered are the digest
 * pin, path containment, file type and size, and how the directory is chosen. The warning writer
 * gathers text across loads, so a test that loads more than once clears it before checking it
 * again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/io/writer.h"
#include "core/kitloader/internal.h"
#include "core/kitloader/kitloader.h"
#include "kits_fixture.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitloader {
namespace {

using testing::Bg;
using testing::KitsDir;
using zv::testing::WriteFile;

// The SHA-256 of kBody (computed outside this code base).
const std::string kBody =
    "name: mine\nversion: \"9\"\ndescription: mine\noverrides:\n  rules: [mine]\n";
// Covers the exact bytes of kBody, so a change to that text, even in white space, needs a new
// digest.
const std::string kBodyDigest = "207aad774d7ccf087974d4aacb8d84a87b5c659090f4a82821bee850bcb75dd5";

std::string J(const ExportMap& m) {
  json::Value j;
  EXPECT_TRUE(ToJSON(Value::MakeMap(m), &j));
  return json::Compact(j);
}

// The directory lies under the temporary home, which lets loads pass the containment check without
// a waiver. It is not created here, so a test can also start with no overrides directory at all.
class UserOverridesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that values from the surrounding environment can neither silence the warning nor
    // move the directory.
    env_.Unset("ZOLVANE_QUIET_OVERRIDES");
    env_.Unset("ZOLVANE_OVERRIDES_DIR");
    dir_ = home_.home() + "/ov";
    kits_.Add("base", "exports:\n  rules: [r1]\n  skills: [{name: a, path: skills/a/}]\n");
    kits_.Add("kit", "extends: base\n");
  }
  std::string File() const { return dir_ + "/kit/kit.yaml"; }
  void WriteOverride(const std::string& text) { WriteFile(File(), text); }
  // Every call opens the source and reads the files afresh, so a test can rewrite the override or
  // a kit and simply load again.
  Result<Kit> LoadWith(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithUserOverridesDir(dir_), WithWarnWriter(warn_)};
    opts.insert(opts.end(), extra.begin(), extra.end());
    return Load(Bg(), *kits_.Source(), "kit", opts);
  }
  std::string Err() {
    auto k = LoadWith();
    EXPECT_FALSE(k.ok());
    return k.ok() ? "" : k.error().Message();
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  KitsDir kits_;
  std::string dir_;
  io::StringWriter warn_;
};

// A missing directory and a directory without a file for this kit both succeed with an empty
// optional, which is distinct from an error, and neither writes a warning.
TEST_F(UserOverridesTest, NoDirectoryOrNoFileLeavesTheKitAsItIs) {
  Kit kit;
  kit.Name = "kit";
  auto none = ApplyUserOverrides(Bg(), kit, "kit", dir_, &warn_, false);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  WriteFile(dir_ + "/other/kit.yaml", kBody);
  auto other = ApplyUserOverrides(Bg(), kit, "kit", dir_, &warn_, false);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  EXPECT_EQ(warn_.str(), "");
  EXPECT_EQ(J(LoadWith()->Exports),
            R"({"rules":["r1"],"skills":[{"name":"a","path":"skills/a/"}]})");
}

// The chain gives rules [r1] and skills [a]. The override replaces rules with [mine], the append
// then makes it [mine, more], skills gains b, and schemas is created by the merge because no kit
// declared it. Name, version and extends remain those of the kit.
TEST_F(UserOverridesTest, AppliesOnTopWithAWarning) {
  // The name need not be the kit's; exports without extends are ignored.
  WriteOverride(
      "name: someone-else\nversion: x\ndescription: y\n"
      "exports:\n  agents: [ignored]\n"
      "overrides:\n  rules: [mine]\n"
      "appends:\n  rules: [more]\n  skills: [{name: b, path: skills/b/}]\n"
      "merges:\n  schemas: {s: 1}\n");
  auto k = LoadWith();
  ASSERT_TRUE(k.ok()) << k.error().Message();
  EXPECT_EQ(k->Name, "kit");
  EXPECT_EQ(k->Version, "kit-1");
  EXPECT_EQ(k->Extends, "base");
  EXPECT_EQ(J(k->Exports),
            R"({"rules":["mine","more"],"schemas":{"s":1},)"
            R"("skills":[{"name":"a","path":"skills/a/"},{"name":"b","path":"skills/b/"}]})");
  EXPECT_EQ(warn_.str(), "[!] user override active: " + File() + "\n");
}

TEST_F(UserOverridesTest, QuietVariable) {
  WriteOverride(kBody);
  env_.Set("ZOLVANE_QUIET_OVERRIDES", "1");
  ASSERT_TRUE(LoadWith().ok());
  EXPECT_EQ(warn_.str(), "");
  // Only the exact value 1 silences the warning; other values that look true do not. The writer is
  // cleared each round, or the text from an earlier value would satisfy the check.
  for (const char* v : {"true", "0", "yes"}) {
    env_.Set("ZOLVANE_QUIET_OVERRIDES", v);
    warn_.clear();
    ASSERT_TRUE(LoadWith().ok());
    EXPECT_NE(warn_.str(), "") << v;
  }
}

TEST_F(UserOverridesTest, DigestPins) {
  struct Row {
    std::string text;
    bool ok;
  };
  std::string wrong = kBodyDigest;
  // Changes one character to a different hex digit, so the pin keeps its length and form and fails
  // only on comparison.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  std::string upper;
  for (char c : kBodyDigest)
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The pin line is removed before hashing, so a file can carry its own digest, at the front or
  // the end, quoted or not, in either letter case. The edited row adds a line after the digest was
  // taken, which changes the hash.
  std::vector<Row> rows = {
      {"sha256: " + kBodyDigest + "\n" + kBody, true},
      {kBody + "sha256: \"" + kBodyDigest + "\"\n", true},
      {"sha256: " + upper + "\n" + kBody, true},
      {"sha256: \"\"\n" + kBody, true},  // an empty pin is no pin
      {"sha256: " + wrong + "\n" + kBody, false},
      {"sha256: " + kBodyDigest + "\n" + kBody + "# edited\n", false},
  };
  for (const Row& r : rows) {
    WriteOverride(r.text);
    auto k = LoadWith();
    EXPECT_EQ(k.ok(), r.ok) << r.text;
    if (k.ok()) {
      EXPECT_EQ(J(k->Exports), R"({"rules":["mine"],"skills":[{"name":"a","path":"skills/a/"}]})");
    }
  }
  WriteOverride("sha256: " + wrong + "\n" + kBody);
  // The computed digest in the message is that of the text without its pin line, so it is the
  // value a correct pin would hold.
  EXPECT_EQ(Err(), "kitloader: user overrides: sha256 mismatch for " + File() + ": declared \"" +
                       wrong + "\", computed \"" + kBodyDigest + "\"");
}

TEST(StripSHA256LineTest, Table) {
  struct Row {
    std::string in, out;
  };
  // A line is removed together with its line ending when, after leading spaces or tabs, it starts
  // with the key and a colon. Depth does not matter, so a nested key goes too, but a list item
  // stays because of its dash, and so does a longer key such as sha256x. The remaining bytes, CRLF
  // endings included, must come through unchanged for the digest to match.
  std::vector<Row> rows = {
      {"a\nsha256: x\nb\n", "a\nb\n"},
      {"a\nb\nsha256: x", "a\nb\n"},  // the line feed before a final pin stays
      {"  sha256: x\r\na\r\n", "a\r\n"},
      {"x:\n  nested:\n    sha256: y\n", "x:\n  nested:\n"},
      {"list:\n  - sha256: y\n", "list:\n  - sha256: y\n"},
      {"sha256x: 1\n", "sha256x: 1\n"},
      {"\tsha256:\n", ""},
      {"a\r\n\r\n", "a\r\n\r\n"},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(StripSHA256Line(r.in), r.out) << r.in;
}

TEST_F(UserOverridesTest, RefusalsEndTheLoad) {
  zv::testing::TempDir outside;
  WriteFile(outside.Join("kit.yaml"), kBody);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/kit").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.Join("kit.yaml").c_str(), File().c_str()), 0);
  // The message shows resolved paths, and the temporary folder may itself be reached through a
  // link, so the expected text is built from realpath.
  char* real_out = ::realpath(outside.Join("kit.yaml").c_str(), nullptr);
  char* real_dir = ::realpath(dir_.c_str(), nullptr);
  EXPECT_EQ(Err(), std::string("kitloader: user overrides: path escape: ") + real_out +
                       " is outside " + real_dir);
  ::free(real_out);
  ::free(real_dir);
  ::unlink(File().c_str());

  // A link that stays inside the directory is followed.
  WriteFile(dir_ + "/shared.yaml", kBody);
  // A relative target is resolved from the folder holding the link, here ov/kit, so it leads to
  // ov/shared.yaml.
  ASSERT_EQ(::symlink("../shared.yaml", File().c_str()), 0);
  EXPECT_TRUE(LoadWith().ok());
  ::unlink(File().c_str());

  // An override must have the same required head fields as a kit, although its name and version
  // are not carried into the result.
  WriteOverride("version: x\ndescription: y\n");
  EXPECT_EQ(Err(), "kitloader: " + File() + ": required field \"name\" is missing");

  // With extends, the override counts as a child kit and exports becomes an error; without
  // extends, exports is merely ignored.
  WriteOverride("name: x\nversion: x\ndescription: y\nextends: base\nexports:\n  rules: [a]\n");
  EXPECT_EQ(Err(), "kitloader: " + File() +
                       ": child kit (extends=\"base\") must not declare top-level \"exports:\" - "
                       "use \"overrides:\" instead");

  // The digest passes, the warning is written, then the directive fails.
  warn_.clear();
  WriteOverride("name: x\nversion: x\ndescription: y\nappends:\n  schemas: [a]\n");
  // Replaces the base kit so that the inherited schemas is a map, which the append cannot extend.
  kits_.Add("base", "exports:\n  schemas: {a: 1}\n");
  EXPECT_EQ(Err(),
            "kitloader: user overrides: appends: field \"schemas\" parent value is not a list");
  EXPECT_EQ(warn_.str(), "[!] user override active: " + File() + "\n");
}

TEST_F(UserOverridesTest, SizeLimitAndIrregularFiles) {
  std::string exact = kBody + "# ";
  // Pads to exactly kMaxKitYAMLBytes, the largest size that still loads. The single line feed
  // added next is enough to cross the limit.
  exact += std::string(kMaxKitYAMLBytes - exact.size() - 1, 'x') + "\n";
  WriteOverride(exact);
  EXPECT_TRUE(LoadWith().ok());
  WriteOverride(exact + "\n");
  EXPECT_EQ(Err(), "kitloader: user overrides: " + File() + " exceeds 1 MiB limit");

  ::unlink(File().c_str());
  // The old file has to be removed first, since mkfifo fails on an existing path. As no writer
  // ever opens the FIFO, the load must reject it without waiting for data.
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  EXPECT_EQ(Err(), "kitloader: user overrides: read " + File() + ": not a regular file");
  ::unlink(File().c_str());
  ASSERT_EQ(::mkdir(File().c_str(), 0755), 0);
  std::string dir_err = Err();
  EXPECT_EQ(dir_err.rfind("kitloader: user overrides: read " + File() + ": ", 0), 0u) << dir_err;
}

TEST_F(UserOverridesTest, DefaultDirectoryFromTheEnvironment) {
  WriteOverride(kBody);
  env_.Set("ZOLVANE_OVERRIDES_DIR", dir_);
  // No directory option is given, so the environment variable decides where the override is read
  // from.
  auto k = Load(Bg(), *kits_.Source(), "kit", {WithWarnWriter(warn_)});
  ASSERT_TRUE(k.ok()) << k.error().Message();
  EXPECT_EQ(J(k->Exports), R"({"rules":["mine"],"skills":[{"name":"a","path":"skills/a/"}]})");
  // Ancestors' own override files are not read.
  WriteFile(dir_ + "/base/kit.yaml",
            "name: b\nversion: x\ndescription: y\noverrides:\n  rules: []\n");
  EXPECT_EQ(J(Load(Bg(), *kits_.Source(), "kit", {WithWarnWriter(warn_)})->Exports),
            R"({"rules":["mine"],"skills":[{"name":"a","path":"skills/a/"}]})");
  // Switched off, as every install-path load does.
  EXPECT_EQ(J(Load(Bg(), *kits_.Source(), "kit", {WithUserOverridesDir("")})->Exports),
            R"({"rules":["r1"],"skills":[{"name":"a","path":"skills/a/"}]})");
  // Outside the home only with the waiver.
  zv::testing::TempDir project;
  // Uses a second temporary folder outside the home. The same directory is refused without the
  // waiver and applied with it, so the waiver lifts only the containment rule.
  WriteFile(project.Join(".zolvane/overrides/kit/kit.yaml"), kBody);
  std::string pdir = project.Join(".zolvane/overrides");
  EXPECT_FALSE(Load(Bg(), *kits_.Source(), "kit", {WithUserOverridesDir(pdir)}).ok());
  auto waived =
      Load(Bg(), *kits_.Source(), "kit",
           {WithUserOverridesDir(pdir), WithAllowExternalOverrides(), WithWarnWriter(warn_)});
  ASSERT_TRUE(waived.ok()) << waived.error().Message();
  EXPECT_EQ(waived->Exports.at("rules").as_list()[0].as_string(), "mine");
}

}  // namespace
}  // namespace zv::kitloader
