// The commands group over fixture kits: nested files and their flat and
// slash names, front-matter coercion, the merge of kit and install root,
// the install of a nested file under its flat name and the refusals.
#include "commands/listcmd/listcmd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/envelope.h"
#include "support/testenv.h"

namespace zv::listcmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

TEST(CommandNamesTest, FlatAndSlashForms) {
  struct Case {
    std::string rel;
    // Empty when the path can't serve as a command name. The slash form has no such refusal and is
    // a plain string.
    std::optional<std::string> flat;
    std::string slash;
  };
  // The flat form joins the parts with "-", while the slash form puts ":" after the first folder
  // and keeps "/" for the rest: a/b/c.md gives a-b-c and a:b/c. A backslash separates like a
  // slash. Capitals, a leading "_" or ".", a ".." and a missing .md extension leave no flat name,
  // though single dots and underscores inside a name are fine.
  const std::vector<Case> cases = {
      {"plan.md", "plan", "plan"},
      {"git/commit.md", "git-commit", "git:commit"},
      {"a/b/c.md", "a-b-c", "a:b/c"},
      {"git\\commit.md", "git-commit", "git:commit"},
      {"Git/Commit.md", std::nullopt, "Git:Commit"},
      {"README.md", std::nullopt, "README"},
      {"_draft.md", std::nullopt, "_draft"},
      {"git/.hidden.md", std::nullopt, "git:.hidden"},
      {"a..b.md", std::nullopt, "a..b"},
      {"notes.txt", std::nullopt, "notes.txt"},
      {".md", std::nullopt, ""},
      {"v1.2_x.md", "v1.2_x", "v1.2_x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FlatName(c.rel), c.flat) << c.rel;
    EXPECT_EQ(SlashName(c.rel), c.slash) << c.rel;
  }
}

TEST(CommandFrontmatterTest, Coercion) {
  struct Case {
    std::string text;
    std::string description;
    // Optional because an explicit empty list and no usable keywords are different results: []
    // gives an empty list, while an empty string or an absent key gives nullopt.
    std::optional<std::vector<std::string>> keywords;
    std::string hint;
  };
  // A lone string becomes a list of one and isn't split at commas, so "a, b" stays whole; empty
  // items in a list are dropped. Other YAML values turn into text, as 3 does for the hint. Front
  // matter that is absent, unclosed or not valid YAML gives empty fields instead of an error.
  const std::vector<Case> cases = {
      {"---\nkeywords: git\n---\n", "", std::vector<std::string>{"git"}, ""},
      {"---\nkeywords: [git, 2, \"\"]\n---\n", "", std::vector<std::string>{"git", "2"}, ""},
      {"---\nkeywords: []\n---\n", "", std::vector<std::string>{}, ""},
      {"---\nkeywords: \"a, b\"\n---\n", "", std::vector<std::string>{"a, b"}, ""},
      {"---\nkeywords: \"\"\n---\n", "", std::nullopt, ""},
      {"---\ndescription: [a, b]\nargument-hint: 3\n---\n", "[a, b]", std::nullopt, "3"},
      {"---\ndescription: true\n---\n", "true", std::nullopt, ""},
      {"---\r\ndescription: crlf\r\n---\r\n", "crlf", std::nullopt, ""},
      {"no front matter\n", "", std::nullopt, ""},
      {"---\ndescription: [unclosed\n---\n", "", std::nullopt, ""},
      {"---\ndescription: never closed\n", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    CommandFrontmatter fm = ParseFrontmatter(c.text);
    EXPECT_EQ(fm.Description, c.description) << c.text;
    EXPECT_EQ(fm.Keywords, c.keywords) << c.text;
    EXPECT_EQ(fm.ArgumentHint, c.hint) << c.text;
  }
}

struct Ran {
  Error err;
  std::string out, errText;
  int code() const { return err ? errors::ExitCodeFor(err) : 0; }
  // Returns the "data" member of the JSON envelope on stdout. Output that doesn't parse records a
  // test failure and yields a default value, so the caller's next check still runs.
  json::Value Data() const {
    auto v = json::Decode(out);
    EXPECT_TRUE(v.ok()) << out;
    return v.ok() ? *v->Get("data") : json::Value();
  }
};

class CommandsTest : public ::testing::Test {
 protected:
  // Sets the two paths without creating the folders. Tests that need kits write them, and
  // EmptyTreesListNothing depends on both being missing.
  void SetUp() override {
    kits_ = tmp_.Join("kits");
    root_ = tmp_.Join("plugins");
    service_ = std::make_shared<Service>(std::make_shared<const Resolver>(Resolver{kits_, root_}));
  }
  Ran Run(std::vector<std::string> args) {
    // This state lives outside the command tree built below, so it is reset for every run; tests
    // here follow a --json run with a plain one.
    render::ResetJSONOutputState();
    auto root = std::make_unique<cmdtree::Command>("zv");
    // A new tree per run keeps parsed flags such as --force from carrying over, while the shared
    // service lets a test mix command runs with direct service calls.
    root->AddCommand(NewCommandsCmdOver(service_));
    // The tree holds pointers to these local writers, so their text is copied into the result
    // before the function returns.
    io::StringWriter out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    args.insert(args.begin(), "commands");
    root->SetArgs(std::move(args));
    Ran r;
    r.err = root->ExecuteC().err;
    r.out = out.str();
    r.errText = err.str();
    return r;
  }
  // Flattens each command to "key slash-name path", with " *" added when it is installed, so one
  // comparison covers order, names and state.
  std::vector<std::string> Keys(const std::vector<Command>& v) {
    std::vector<std::string> out;
    for (const Command& c : v)
      out.push_back(c.Key() + " " + c.SlashName + " " + c.RelPath + (c.Installed ? " *" : ""));
    return out;
  }
  zv::testing::TempDir tmp_;
  std::string kits_, root_;
  std::shared_ptr<Service> service_;
};

TEST_F(CommandsTest, WalkFindsNestedCommandsAndSkipsTheRest) {
  const std::string c = kits_ + "/velcana/commands/";
  WriteFile(c + "plan.md", "---\ndescription: Plan it\n---\n");
  WriteFile(c + "git/commit.md", "---\ndescription: Commit\nkeywords: [git]\n---\n");
  // Both a-b.md and a/b.md have the flat name a-b. The key must be unique within a kit, and the
  // file at the top level is the one kept.
  WriteFile(c + "a-b.md", "flat wins");
  WriteFile(c + "a/b.md", "nested loses");
  // Covers a hidden folder, an underscore folder, an underscore file inside a good folder, a name
  // with capitals and a wrong extension.
  for (const char* skipped : {".git/x.md", "_wip/y.md", "git/_z.md", "README.md", "n.txt"})
    WriteFile(c + skipped, "x");
  WriteFile(tmp_.Join("outside.md"), "x");
  fs::create_symlink(tmp_.Join("outside.md"), c + "linked.md");
  WriteFile(kits_ + "/Velcana/commands/plan.md", "x");
  WriteFile(kits_ + "/nocommands/agents/x.md", "x");
  auto got = service_->List(ctx::Context::Background(), {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Keys(*got), (std::vector<std::string>{"velcana/a-b a-b a-b.md",
                                                  "velcana/git-commit git:commit git/commit.md",
                                                  "velcana/plan plan plan.md"}));
  Ran r = Run({"show", "velcana/git-commit", "--json"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_EQ(json::Compact(r.Data()),
            R"({"kit":"velcana","name":"git-commit","slash_name":"git:commit",)"
            R"("rel_path":"git/commit.md","description":"Commit","tags":["git"],)"
            R"("installed":false})");
  r = Run({"show", "velcana/plan", "--json"});
  // plan.md has no keywords, so its tags are null and not an empty list.
  EXPECT_TRUE(r.Data().Get("tags")->is_null());
  r = Run({"show", "velcana/git-commit"});
  EXPECT_EQ(r.out,
            "ref:           velcana/git-commit\nname:          git-commit\n"
            "slash_name:    git:commit\nkit:           velcana\nrel_path:      git/commit.md\n"
            "description:   Commit\ntags:          git\nstate:         available\n");
}

TEST_F(CommandsTest, NestedInstallLandsUnderItsFlatName) {
  const std::string text = "---\ndescription: Commit\n---\nbody\n";
  WriteFile(kits_ + "/velcana/commands/git/commit.md", text);
  Ran r = Run({"install", "velcana/git-commit"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  const std::string dest = root_ + "/velcana/commands/git-commit.md";
  EXPECT_EQ(ReadFile(dest), text);
  auto got = service_->List(ctx::Context::Background(), {});
  ASSERT_TRUE(got.ok());
  // Kit file and installed copy share the key velcana/git-commit and merge into one entry. The
  // installed side supplies the names, so the slash form is now git-commit, where the kit file
  // alone would give git:commit.
  EXPECT_EQ(Keys(*got),
            (std::vector<std::string>{"velcana/git-commit git-commit git-commit.md *"}));
  // A second install without --force is refused with exit code 6, even though source and copy are
  // still identical.
  r = Run({"install", "velcana/git-commit"});
  EXPECT_EQ(r.code(), 6);
  EXPECT_EQ(r.err.Message(), "asset already installed: velcana/git-commit (re-run with --force)");
  // The source changes first, so reading "v2" back proves that --force copied the file again.
  WriteFile(kits_ + "/velcana/commands/git/commit.md", "v2");
  r = Run({"install", "velcana/git-commit", "--force"});
  EXPECT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_EQ(ReadFile(dest), "v2");
  r = Run({"show", "velcana/plan"});
  EXPECT_EQ(r.code(), 5);
  EXPECT_EQ(r.err.Message(), "asset not found: velcana/plan");
  r = Run({"remove", "velcana/git-commit"});
  EXPECT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_FALSE(fs::exists(dest));
  // Removing a command that is already gone is a success that sets NotInstalled, not an error. The
  // service is called directly because the flag is on its result.
  auto again = service_->Remove(ctx::Context::Background(), {"velcana", "git-commit"});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->NotInstalled);
}

TEST_F(CommandsTest, ALinkedSourceLeavesThePreviousCopy) {
  WriteFile(kits_ + "/velcana/commands/plan.md", "kit");
  ASSERT_EQ(Run({"install", "velcana/plan"}).code(), 0);
  // The walk ignores links, so a linked file is simply not offered; a link
  // on the way to the file is refused when it is read.
  fs::remove(kits_ + "/velcana/commands/plan.md");
  WriteFile(tmp_.Join("elsewhere/plan.md"), "not the kit's");
  fs::create_symlink(tmp_.Join("elsewhere/plan.md"), kits_ + "/velcana/commands/plan.md");
  // With --force the refusal can't come from the check for an existing install. Exit code 5 is the
  // one for an asset that isn't found, and the earlier copy must still hold "kit", so the lookup
  // has to fail before the destination is touched.
  Ran r = Run({"install", "velcana/plan", "--force"});
  EXPECT_EQ(r.code(), 5) << r.err.Message();
  EXPECT_EQ(ReadFile(root_ + "/velcana/commands/plan.md"), "kit");
}

TEST_F(CommandsTest, SearchScoresAndOrders) {
  const std::string c = kits_ + "/velcana/commands/";
  WriteFile(c + "git/commit.md", "---\ndescription: x\n---\n");
  WriteFile(c + "zz.md", "---\ndescription: git commit helper\n---\n");
  // Has both words in the other order with another between them, so the query has to match word by
  // word and not as a phrase.
  WriteFile(c + "aa.md", "---\ndescription: commit the git tree\n---\n");
  WriteFile(c + "other.md", "---\ndescription: unrelated\n---\n");
  auto hits = service_->Search(ctx::Context::Background(), "git commit");
  ASSERT_TRUE(hits.ok());
  // git-commit: 3+2 per word; aa and zz: 1+1 each, in reference order.
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].Name, "git-commit");
  EXPECT_EQ((*hits)[1].Name, "aa");
  EXPECT_EQ((*hits)[2].Name, "zz");
  // A search without hits exits 0 and gives an empty array, which a script can loop over without a
  // null check.
  Ran r = Run({"search", "email", "--json"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_TRUE(r.Data().Get("commands")->as_array().empty());
}

TEST_F(CommandsTest, EmptyTreesListNothing) {
  // Neither the kits folder nor the install root exists at this point, and listing treats that as
  // empty instead of failing.
  Ran r = Run({"list"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_NE(r.out.find("No commands installed."), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zv::listcmd
