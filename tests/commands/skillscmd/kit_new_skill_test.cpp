// `skills kit new-skill` run in-process through the group over a foundation
// kits folder and the personal kit local/mine.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/skillscmd.h"
#include "group_run.h"
#include "kits/personalkitengine/kit_fixture.h"
#include "support/scoped_env.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;
using personalkitengine::KitTest;
using skilltransition::PermOf;

using zv::testing::ReadFile;
using zv::testing::WriteFile;

class NewSkillCmdTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    ASSERT_EQ(::chdir(project_.c_str()), 0);
  }
  void TearDown() override {
    (void)::chdir(cwd_.c_str());
    KitTest::TearDown();
  }


  Ran Run(std::vector<std::string> words) {
    words.insert(words.begin(), {"kit", "new-skill"});
    words.push_back("--kits-dir");
    words.push_back(kits_);
    return RunGroup(OpenerOf(provider_), std::move(words));
  }

  json::Value Data(const Ran& r) {
    auto doc = json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out;
    if (!doc.ok()) return {};
    EXPECT_EQ(doc->GetString("kind"), "skills.kit.new-skill");
    return *doc->Get("data");
  }

  std::string SkillDir() { return kitDir_ + "/skills/my-tool"; }

  zv::testing::ScopedEnv env_;
  std::string cwd_;
};

TEST_F(NewSkillCmdTest, ScaffoldsAndDeclaresTheSkillInOneCommit) {
  const std::string before = ReadFile(kitDir_ + "/personal-kit.yaml");
  Ran dry = Run({"mine", "my-tool", "--dry-run", "--json"});
  ASSERT_EQ(dry.exit, 0) << dry.message << dry.err;
  EXPECT_FALSE(fs::exists(SkillDir()));
  EXPECT_EQ(ReadFile(kitDir_ + "/personal-kit.yaml"), before);

  Ran r = Run({"mine", "my-tool", "--json"});
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  json::Value d = Data(r), dd = Data(dry);
  EXPECT_TRUE(dd.Get("dryRun")->as_bool());
  EXPECT_FALSE(d.Get("dryRun")->as_bool());
  for (const char* key : {"files", "compositionDigest", "manifest", "identity", "dir"})
    EXPECT_EQ(json::Encode(*d.Get(key)), json::Encode(*dd.Get(key))) << key;
  EXPECT_EQ(d.GetString("identity"), "@local/my-tool");
  EXPECT_EQ(d.GetString("alias"), "my-tool");
  EXPECT_EQ(d.GetString("dir"), "ZOLVANE_HOME/kits/personal/mine/skills/my-tool");
  EXPECT_EQ(d.GetString("source"), "scaffold");
  EXPECT_FALSE(d.GetString("compositionDigest").empty());
  EXPECT_EQ(d.GetString("next"), "zv skills kit apply mine");
  EXPECT_EQ(ReadFile(SkillDir() + "/SKILL.md"),
            "---\nname: my-tool\ndescription: Describe what my-tool does and when to use it.\n---\n\n"
            "# my-tool\n\nWrite the instructions of this skill here.\n");
  const std::string manifest = ReadFile(kitDir_ + "/personal-kit.yaml");
  EXPECT_EQ(manifest, d.GetString("manifest"));
  EXPECT_NE(manifest.find("@local/my-tool"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("skills/my-tool"), std::string::npos) << manifest;

  // The second run finds the identity already declared.
  Ran again = Run({"mine", "my-tool"});
  EXPECT_EQ(again.exit, 6) << again.message;
  EXPECT_EQ(ReadFile(kitDir_ + "/personal-kit.yaml"), manifest);
}

TEST_F(NewSkillCmdTest, CopiesAFolderRenamingItsSkillAndKeepingExecutables) {
  const std::string from = scoped_.home() + "/drafts/tool";
  WriteFile(from + "/SKILL.md", "---\nname: draft\ndescription: d\n---\nbody\n");
  WriteFile(from + "/scripts/go.sh", "echo go\n");
  ASSERT_EQ(::chmod((from + "/scripts/go.sh").c_str(), 0755), 0);
  WriteFile(from + "/notes.md", "notes\n");
  Ran r = Run({"mine", "my-tool", "--from-dir", from, "--json"});
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  json::Value d = Data(r);
  EXPECT_TRUE(d.Get("renamed")->as_bool());
  EXPECT_EQ(d.GetString("source"), "from-dir");
  EXPECT_EQ(json::Encode(*d.Get("files")), R"(["SKILL.md","notes.md","scripts/go.sh"])");
  EXPECT_EQ(json::Encode(*d.Get("scripts")), R"(["scripts/go.sh"])");
  EXPECT_EQ(ReadFile(SkillDir() + "/SKILL.md"), "---\nname: my-tool\ndescription: d\n---\nbody\n");
  EXPECT_EQ(PermOf(SkillDir() + "/scripts/go.sh"), 0755u);
  EXPECT_EQ(PermOf(SkillDir() + "/notes.md"), 0644u);
}

TEST_F(NewSkillCmdTest, RefusesSecretsAndMachinePathsWithoutRepeatingThem) {
  struct Case {
    std::string name, content;
  };
  const std::vector<Case> cases = {
      {"private key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
                      "-----END OPENSSH PRIVATE KEY-----\n"},
      {"home path", "config lives in " + scoped_.home() + "/private/config\n"},
  };
  const std::string before = ReadFile(kitDir_ + "/personal-kit.yaml");
  for (const Case& c : cases) {
    const std::string from = scoped_.home() + "/drafts/" + std::to_string(&c - cases.data());
    WriteFile(from + "/SKILL.md", "---\nname: my-tool\n---\nbody\n");
    WriteFile(from + "/notes.md", c.content);
    Ran r = Run({"mine", "my-tool", "--from-dir", from});
    EXPECT_EQ(r.exit, 7) << c.name << ": " << r.message;
    EXPECT_NE(r.message.find("would carry a secret or a local path, so nothing was written"),
              std::string::npos)
        << r.message;
    EXPECT_EQ(r.message.find("BEGIN OPENSSH"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(scoped_.home() + "/private"), std::string::npos) << r.message;
    EXPECT_FALSE(fs::exists(SkillDir())) << c.name;
    EXPECT_EQ(ReadFile(kitDir_ + "/personal-kit.yaml"), before) << c.name;
  }
}

TEST_F(NewSkillCmdTest, RefusesBadInputBeforeWriting) {
  const std::string before = ReadFile(kitDir_ + "/personal-kit.yaml");
  const std::string noName = scoped_.home() + "/drafts/noname";
  WriteFile(noName + "/SKILL.md", "no front matter\n");
  struct Case {
    std::vector<std::string> words;
    int exit;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"mine", "My-tool"}, 2, ""},
      {{"mine", "my--tool"}, 2, ""},
      {{"mine", "tool-"}, 2, ""},
      {{"mine", std::string(65, 'a')}, 2, ""},
      {{"mine", "zv-tool"}, 2, ""},
      {{"mine", "my-tool", "--description", "two\nlines"}, 2, "--description must be one line"},
      {{"mine", "my-tool", "--from-dir", scoped_.home() + "/nowhere"}, 2, "--from-dir: "},
      {{"mine", "my-tool", "--from-dir", noName}, 2, "has no frontmatter name to set to my-tool"},
      {{"other", "my-tool"}, 5, "zv skills kit init other --extends <kit>"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.words);
    EXPECT_EQ(r.exit, c.exit) << c.words[1] << ": " << r.message;
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(scoped_.home() + "/nowhere"), std::string::npos) << r.message;
  }
  EXPECT_EQ(ReadFile(kitDir_ + "/personal-kit.yaml"), before);
  EXPECT_FALSE(fs::exists(kitDir_ + "/skills"));

  // A folder already standing there is never overwritten.
  WriteFile(SkillDir() + "/keep.md", "mine\n");
  Ran r = Run({"mine", "my-tool"});
  EXPECT_EQ(r.exit, 6) << r.message;
  EXPECT_NE(r.message.find("ZOLVANE_HOME/kits/personal/mine/skills/my-tool already exists"),
            std::string::npos)
      << r.message;
  EXPECT_EQ(ReadFile(kitDir_ + "/personal-kit.yaml"), before);
}

}  // namespace
}  // namespace zv::skillscmd
