// The agents group over fixture kit trees: what counts as an agent, what its
// front matter gives, the merge of the two trees, the exit codes and JSON
// kinds of the generic commands, and the install and remove that must not
// be steered by a planted link or lose a copy on a failed write.
#include "commands/agentscmd/agentscmd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/envelope.h"
#include "platform/env/env.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::agentscmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// The front matter must end with a newline, because the closing "---" is appended directly and has
// to start its own line.
std::string Agent(const std::string& frontmatter, const std::string& body = "Do the work.\n") {
  return "---\n" + frontmatter + "---\n" + body;
}

// The outcome of one command run: the error it returned and the text it wrote to each stream.
struct Ran {
  Error err;
  std::string out, errText;
  int code() const { return err ? errors::ExitCodeFor(err) : 0; }
  // Decodes the captured standard output. Bad JSON is recorded as a test failure with the text
  // shown, and an empty value is returned.
  json::Value Out() const {
    auto v = json::Decode(out);
    EXPECT_TRUE(v.ok()) << out;
    return v.ok() ? *v : json::Value();
  }
};

class AgentsTest : public ::testing::Test {
 protected:
  // Sets paths and writes no file, so each test builds the kit tree and the install tree it needs.
  void SetUp() override {
    kits_ = tmp_.Join("kits");
    root_ = tmp_.Join("plugins");
    resolver_ = std::make_shared<const Resolver>(Resolver{kits_, root_});
    service_ = std::make_shared<Service>(resolver_);
  }

  // Runs one "agents" subcommand in a fresh command tree over the shared service. Files left by
  // one run are seen by the next, which the install, conflict and force sequences rely on.
  Ran Run(std::vector<std::string> args) {
    // This state lives outside the command tree, so it is reset or an earlier --json run could
    // carry over into this one.
    render::ResetJSONOutputState();
    auto root = std::make_unique<cmdtree::Command>("zv");
    root->AddCommand(NewAgentsCmdOver(service_));
    io::StringWriter out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    // Callers pass the subcommand and its flags; the group name is put in front here.
    args.insert(args.begin(), "agents");
    root->SetArgs(std::move(args));
    Ran r;
    r.err = root->ExecuteC().err;
    r.out = out.str();
    r.errText = err.str();
    return r;
  }

  // Turns agents into short strings for comparison, with a star for an installed one:
  // "torvik/planner*" is installed, "torvik/scout" is offered by a kit.
  std::vector<std::string> Keys(const std::vector<agentscmd::Agent>& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents) out.push_back(a.Key() + (a.Installed ? "*" : ""));
    return out;
  }

  // Goes to the service directly, without the command layer. A failure is recorded and an empty
  // list returned, so the caller's comparison still runs.
  std::vector<agentscmd::Agent> List(const kitassets::Filter& f = {}) {
    auto got = service_->List(ctx::Context::Background(), f);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return got.ok() ? *got : std::vector<agentscmd::Agent>{};
  }

  // Declared first and so destroyed last, after the service that works on its paths.
  zv::testing::TempDir tmp_;
  std::string kits_, root_;
  std::shared_ptr<const Resolver> resolver_;
  std::shared_ptr<Service> service_;
};

TEST_F(AgentsTest, OnlyLowerCaseMarkdownFilesOfRealKitFoldersAreAgents) {
  WriteFile(kits_ + "/torvik/agents/planner.md", Agent("description: Plans\n"));
  // Dots and underscores are fine inside a name, and a file without front matter still counts. The
  // name loses just its final ".md", giving "code_rev.iew".
  WriteFile(kits_ + "/torvik/agents/code_rev.iew.md", "no front matter");
  // These carry valid front matter, so it is the file name or the depth that excludes them.
  for (const char* skipped : {"README.md", "_draft.md", ".hidden.md", "notes.txt", "plan.MD",
                              "sub/deep.md"})
    WriteFile(kits_ + "/torvik/agents/" + skipped, Agent("description: x\n"));
  // The file name is acceptable here; the capital letter in the kit folder rules it out.
  WriteFile(kits_ + "/Torvik/agents/shouting.md", Agent("description: x\n"));
  WriteFile(tmp_.Join("elsewhere/agents/linked.md"), Agent("description: x\n"));
  // The link leads to a well-formed agents folder, so the agent is missing from the list because
  // its kit folder is a link.
  fs::create_directory_symlink(tmp_.Join("elsewhere"), kits_ + "/linked");
  EXPECT_EQ(Keys(List()), (std::vector<std::string>{"torvik/code_rev.iew", "torvik/planner"}));
}

TEST_F(AgentsTest, NothingAnywhereIsAnEmptyListNotAFailure) {
  Ran r = Run({"list"});
  EXPECT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_NE(r.out.find("No agents installed."), std::string::npos) << r.out;
  // The JSON form keeps its usual kind and gives an empty array, so a reader needs no special case
  // for no agents.
  r = Run({"list", "--json"});
  EXPECT_EQ(r.Out().Get("kind")->as_string(), "assets.list");
  EXPECT_TRUE(r.Out().Get("data")->Get("agents")->as_array().empty());
}

TEST_F(AgentsTest, FrontMatterFields) {
  struct Case {
    std::string name, text;
    std::string description, model, memory;
    std::vector<std::string> tools, tags;
  };
  // As long as the whole read limit, so the closing line that follows it always falls beyond what
  // is parsed.
  const std::string big(kitassets::kFrontmatterLimit, 'x');
  // Tools is one comma-separated string: parts are trimmed and empty ones dropped, so "Read ,,
  // Grep , " gives Read and Grep. Keywords are used when tags are empty and ignored otherwise. A
  // field of the wrong type empties the whole record, so even the valid description "d" is lost.
  // The same happens when the opening line is missing or no closing line is found.
  const std::vector<Case> cases = {
      {"full",
       Agent("name: ignored\ndescription: Reviews code\nmodel: opus\nmemory: project\n"
             "tools: Read ,, Grep , \ntags: [review]\nkeywords: [a, b]\n"),
       "Reviews code", "opus", "project", {"Read", "Grep"}, {"review"}},
      {"keywords when tags are empty", Agent("tags: []\nkeywords: [code, review]\n"), "", "", "",
       {}, {"code", "review"}},
      {"tools as a list spoils the record", Agent("description: d\ntools: [Read]\n"), "", "", "",
       {}, {}},
      {"tags as one string spoils the record", Agent("description: d\ntags: review\n"), "", "",
       "", {}, {}},
      {"crlf opening", "---\r\ndescription: Windows\r\n---\r\n", "Windows", "", "", {}, {}},
      {"no opening line", "description: d\n---\n", "", "", "", {}, {}},
      {"closing beyond the read limit", "---\ndescription: d\n" + big + "\n---\n", "", "", "",
       {}, {}},
      {"unclosed", "---\ndescription: d\n", "", "", "", {}, {}},
  };
  for (const Case& c : cases) {
    AgentFrontmatter fm = ParseAgentFrontmatter(c.text);
    EXPECT_EQ(fm.Description, c.description) << c.name;
    EXPECT_EQ(fm.Model, c.model) << c.name;
    EXPECT_EQ(fm.Memory, c.memory) << c.name;
    EXPECT_EQ(fm.Tools, c.tools) << c.name;
    EXPECT_EQ(fm.Tags, c.tags) << c.name;
  }
}

TEST_F(AgentsTest, AnInstalledCopyHidesTheKitsAndShowPrefersIt) {
  WriteFile(kits_ + "/torvik/agents/planner.md", Agent("description: kit copy\n"));
  WriteFile(kits_ + "/torvik/agents/scout.md", Agent("description: scouts\n"));
  WriteFile(root_ + "/torvik/agents/planner.md", Agent("description: installed copy\n"));
  WriteFile(root_ + "/other/agents/solo.md", Agent("description: only installed\n"));
  std::vector<agentscmd::Agent> all = List();
  // The result is ordered by key across both trees. The planner exists in both but appears once,
  // as the installed copy; solo has no kit behind it and is listed all the same.
  EXPECT_EQ(Keys(all),
            (std::vector<std::string>{"other/solo*", "torvik/planner*", "torvik/scout"}));
  EXPECT_EQ(all[1].Description, "installed copy");
  // The filter holds a kit name and then a list of tags; an empty part does not narrow the result.
  EXPECT_EQ(Keys(List({"torvik", {}})),
            (std::vector<std::string>{"torvik/planner*", "torvik/scout"}));

  Ran r = Run({"show", "torvik/planner"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  // Model, memory, tools and tags are not set in this agent, so their lines are left out instead
  // of printed empty.
  EXPECT_EQ(r.out,
            "ref:         torvik/planner\nname:        planner\nkit:         torvik\n"
            "description: installed copy\nstate:       installed\n");
  r = Run({"show", "torvik/scout", "--json"});
  EXPECT_EQ(r.Out().Get("kind")->as_string(), "assets.show");
  // Compared as text, which fixes the order of the fields and shows that unset ones are omitted.
  EXPECT_EQ(json::Compact(*r.Out().Get("data")),
            R"({"kit":"torvik","name":"scout","description":"scouts","installed":false})");
}

TEST_F(AgentsTest, TagFilterNarrowsToAgentsCarryingEveryTag) {
  WriteFile(kits_ + "/torvik/agents/a.md", Agent("tags: [Review, security]\n"));
  WriteFile(kits_ + "/torvik/agents/b.md", Agent("keywords: [review]\n"));
  WriteFile(kits_ + "/torvik/agents/c.md", Agent("description: none\n"));
  // Tags match without regard to case, so "Review" in a.md is found by "review". The agent b.md
  // matches through its keywords, which stand in for its missing tags.
  EXPECT_EQ(Keys(List({"", {"review"}})), (std::vector<std::string>{"torvik/a", "torvik/b"}));
  // Both tags are required: b.md has review but not security, and drops out.
  EXPECT_EQ(Keys(List({"", {"review", "SECURITY"}})), (std::vector<std::string>{"torvik/a"}));
  Ran r = Run({"list", "--tag", "security", "--json"});
  EXPECT_EQ(r.Out().Get("data")->Get("agents")->as_array().size(), 1u);
}

TEST_F(AgentsTest, SearchScoresNameDescriptionAndTags) {
  WriteFile(kits_ + "/torvik/agents/code-reviewer.md", Agent("description: checks things\n"));
  WriteFile(kits_ + "/torvik/agents/helper.md",
            Agent("description: Helps review code\ntags: [code-review]\n"));
  WriteFile(kits_ + "/velcana/agents/aaa.md", Agent("description: review\n"));
  WriteFile(kits_ + "/velcana/agents/zzz.md", Agent("description: nothing here\n"));
  // The query is split into words with case and extra spaces ignored, so this searches for "code"
  // and "review". The first two agents tie at 6 and are then ordered by key; zzz scores nothing
  // and is left out.
  auto hits = service_->Search(ctx::Context::Background(), "  Code   Review ");
  ASSERT_TRUE(hits.ok());
  // helper: 1+1 from the description and 2+2 from its tag; code-reviewer:
  // 3+3 from its name; aaa: 1.
  EXPECT_EQ(Keys(*hits),
            (std::vector<std::string>{"torvik/code-reviewer", "torvik/helper", "velcana/aaa"}));
  // The service treats a blank query as a search with no hits, while the command below refuses it
  // as a usage error with exit code 2.
  auto none = service_->Search(ctx::Context::Background(), "   ");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  Ran r = Run({"search", " "});
  EXPECT_EQ(r.code(), 2);
  EXPECT_EQ(r.err.Message(), "search: query is required");
}

TEST_F(AgentsTest, SummaryLineCutsLongDescriptions) {
  agentscmd::Agent a;
  a.Kit = "torvik";
  a.Name = "planner";
  // One character over the limit of 60: the text is cut to 57 and three dots bring it back to 60.
  // Exactly 60, tested next, stays whole.
  a.Description = std::string(61, 'd');
  EXPECT_EQ(a.SummaryLine(),
            "torvik/planner                           available  " + std::string(57, 'd') + "...");
  a.Description = std::string(60, 'd');
  a.Installed = true;
  EXPECT_EQ(a.SummaryLine(),
            "torvik/planner                           installed  " + std::string(60, 'd'));
}

TEST_F(AgentsTest, ExitCodesAndMessagesOfTheGenericCommands) {
  WriteFile(kits_ + "/torvik/agents/planner.md", Agent("description: Plans\n"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // The order matters, as the rows share one install root. The first plain install of planner
  // succeeds, the second finds that copy and conflicts, and the one with --force replaces it. A
  // capital letter makes the reference itself invalid, which gives code 2 and not the 5 of an
  // unknown asset.
  const std::vector<Case> cases = {
      {{"show", "torvik/ghost"}, 5, "asset not found: torvik/ghost"},
      {{"install", "torvik/ghost"}, 5, "asset not found: torvik/ghost"},
      {{"install", "Torvik/planner"}, 2,
       "invalid asset ref: expected <kit>/<asset> with [a-z0-9._-] segments: \"Torvik/planner\""},
      {{"install", "torvik/planner"}, 0, ""},
      {{"install", "torvik/planner"}, 6,
       "asset already installed: torvik/planner (re-run with --force)"},
      {{"install", "torvik/planner", "--force"}, 0, ""},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.args);
    EXPECT_EQ(r.code(), c.code) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err ? r.err.Message() : "", c.message) << c.args[0] << " " << c.args[1];
  }
  // The copy from the table above is still installed, so this run conflicts as well. With --json
  // the failure is reported as an envelope on the error stream.
  Ran r = Run({"install", "torvik/planner", "--json"});
  EXPECT_EQ(r.code(), 6);
  // The envelope is the first line; the bare parser here prints the error after it.
  auto env = json::Decode(r.errText.substr(0, r.errText.find('\n')));
  ASSERT_TRUE(env.ok()) << r.errText;
  EXPECT_EQ(env->Get("error_code")->as_string(), "conflict");
  int64_t code = 0;
  ASSERT_TRUE(env->Get("exit_code")->GetInt64(&code));
  EXPECT_EQ(code, 6);
  r = Run({"install", "torvik/planner", "--force", "--json"});
  EXPECT_EQ(r.Out().Get("kind")->as_string(), "assets.install");
  r = Run({"remove", "torvik/planner", "--json"});
  EXPECT_EQ(r.Out().Get("kind")->as_string(), "assets.remove");
  // Remove takes the file away but leaves its folder and the kit's own source in place.
  EXPECT_FALSE(fs::exists(root_ + "/torvik/agents/planner.md"));
  EXPECT_TRUE(fs::is_directory(root_ + "/torvik/agents"));
  EXPECT_TRUE(fs::exists(kits_ + "/torvik/agents/planner.md"));
}

TEST_F(AgentsTest, InstallCopiesTheBytesWithPrivateMode) {
  const std::string text = Agent("description: Plans\nmodel: opus\n");
  WriteFile(kits_ + "/torvik/agents/planner.md", text);
  auto got = service_->Install(ctx::Context::Background(), {"torvik", "planner"}, {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The returned agent describes the state after the copy, so it is already marked installed.
  EXPECT_TRUE(got->first.Installed);
  EXPECT_EQ(got->first.Model, "opus");
  EXPECT_EQ(got->second.FilesWritten, 1);
  const std::string dest = root_ + "/torvik/agents/planner.md";
  EXPECT_EQ(ReadFile(dest), text);
  // The copy can be read and written by its owner alone. The mask keeps just the permission bits
  // for the comparison.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The report says where the copy went and that no runtime loads it from
  // there, with the command that does register the kit's agents.
  EXPECT_EQ(got->second.Path, dest);
  EXPECT_NE(got->second.NotLoaded.find("no runtime loads an agent from there by itself"),
            std::string::npos)
      << got->second.NotLoaded;
  EXPECT_NE(got->second.NotLoaded.find("zv kit install torvik --local --kits-dir "),
            std::string::npos)
      << got->second.NotLoaded;
  Ran r = Run({"install", "torvik/planner", "--force"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_NE(r.out.find("    wrote " + dest + "\n"), std::string::npos) << r.out;
  r = Run({"install", "torvik/planner", "--force", "--json"});
  const json::Value doc = r.Out();
  const json::Value* data = doc.Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->GetString("path"), dest);
  // The JSON form carries the same warning as the text report, as a flag a program can test.
  EXPECT_FALSE(data->Get("runtime_loads")->as_bool());
}

// A link anywhere on the way into the install root, or at the destination,
// must not send the write outside it.
TEST_F(AgentsTest, ForceNeverWritesThroughAPlantedLink) {
  WriteFile(kits_ + "/torvik/agents/planner.md", Agent("description: new\n"));
  const std::string outside = tmp_.Join("outside");
  WriteFile(outside + "/agents/planner.md", "precious");
  WriteFile(outside + "/target.md", "precious");
  struct Case {
    // Each row places a link at a different depth of root/kit/agents/file, and names the words the
    // refusal must contain.
    std::string name;
    std::function<void()> plant;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"kit folder",
       [&] {
         fs::create_directories(root_);
         // With this link in place, the install path for planner leads to the "precious" file in
         // the outside folder.
         fs::create_directory_symlink(outside, root_ + "/torvik");
       },
       "a link or a file is in the way"},
      {"kind folder",
       [&] {
         fs::create_directories(root_ + "/torvik");
         fs::create_directory_symlink(outside + "/agents", root_ + "/torvik/agents");
       },
       "a link or a file is in the way"},
      {"destination",
       [&] {
         fs::create_directories(root_ + "/torvik/agents");
         // Here the folders are real and the link is the destination file itself, which gets its
         // own message.
         fs::create_symlink(outside + "/target.md", root_ + "/torvik/agents/planner.md");
       },
       "it is a link"},
  };
  for (const Case& c : cases) {
    // Deletes the links of the previous row, not what they point to, so the outside files survive
    // the cleanup.
    fs::remove_all(root_);
    c.plant();
    // Without force the link must be the reported reason too, not an existing copy; with force it
    // must still stop the write.
    for (bool force : {false, true}) {
      auto got = service_->Install(ctx::Context::Background(), {"torvik", "planner"}, {force, false});
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().Message().find(c.refusal), std::string::npos)
          << c.name << ": " << got.error().Message();
    }
    // Remove walks the same path, so it has to refuse as well or it would delete a file outside
    // the root.
    auto removed = service_->Remove(ctx::Context::Background(), {"torvik", "planner"});
    EXPECT_FALSE(removed.ok()) << c.name;
    EXPECT_EQ(ReadFile(outside + "/agents/planner.md"), "precious") << c.name;
    EXPECT_EQ(ReadFile(outside + "/target.md"), "precious") << c.name;
    // Still a single entry, so no temporary file was left beside the outside copy either.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside + "/agents"), {}), 1) << c.name;
  }
}

TEST_F(AgentsTest, ALinkedSourceIsRefusedAndNothingIsWritten) {
  // The target holds valid front matter, so the refusal comes from the link and not from the
  // content.
  WriteFile(tmp_.Join("secret.md"), Agent("description: not a kit file\n"));
  fs::create_directories(kits_ + "/torvik/agents");
  fs::create_symlink(tmp_.Join("secret.md"), kits_ + "/torvik/agents/planner.md");
  auto got = service_->Install(ctx::Context::Background(), {"torvik", "planner"}, {});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("refusing to install symlinked source"), std::string::npos)
      << got.error().Message();
  EXPECT_FALSE(fs::exists(root_ + "/torvik/agents/planner.md"));
}

TEST_F(AgentsTest, AFailedWriteKeepsThePreviousCopyWhole) {
  WriteFile(kits_ + "/torvik/agents/planner.md", Agent("description: new\n"));
  const std::string dest = root_ + "/torvik/agents/planner.md";
  WriteFile(dest, "previous copy");
  {
    // Makes the copy fail just before the rename that would put it in place. The inner block ends
    // the fault before the files are checked.
    zv::testing::ScopedFault fault("assets.copy.before-rename=fail");
    // Force is needed to get this far, since a copy is already installed.
    auto got = service_->Install(ctx::Context::Background(), {"torvik", "planner"}, {true, false});
    ASSERT_FALSE(got.ok());
    // The cause can still be recognised in the error the service returns.
    EXPECT_TRUE(errors::Is(got.error(), zv::testing::ErrInjectedFault()));
  }
  EXPECT_EQ(ReadFile(dest), "previous copy");
  // The one entry is the old copy, so the unfinished temporary file was cleaned up.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/torvik/agents"), {}), 1);
}

TEST_F(AgentsTest, RemoveDeletesOnlyACopyThatStillMatchesTheKit) {
  const std::string text = Agent("description: Plans\n");
  WriteFile(kits_ + "/torvik/agents/planner.md", text);
  const std::string dest = root_ + "/torvik/agents/planner.md";
  struct Case {
    std::string name;
    std::function<void()> setup;
    // The expected result: whether the call succeeds, whether it reports that nothing was
    // installed, and whether something remains at the destination afterwards.
    bool ok, not_installed, left;
  };
  // Removing what is not there succeeds and says so, and a folder with the agent's file name
  // counts as not there and stays. A copy with notes added no longer matches the kit, so it is an
  // error and the notes are kept. Identical bytes are the case that deletes.
  const std::vector<Case> cases = {
      {"not installed", [] {}, true, true, false},
      {"folder in its place", [&] { fs::create_directories(dest); }, true, true, true},
      {"edited copy", [&] { WriteFile(dest, text + "my notes\n"); }, false, false, true},
      {"same bytes", [&] { WriteFile(dest, text); }, true, false, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    c.setup();
    auto got = service_->Remove(ctx::Context::Background(), {"torvik", "planner"});
    EXPECT_EQ(got.ok(), c.ok) << c.name << ": " << (got.ok() ? "" : got.error().Message());
    // The result has a value to read just when the call succeeded.
    if (got.ok()) {
      EXPECT_EQ(got->NotInstalled, c.not_installed) << c.name;
    }
    EXPECT_EQ(fs::exists(dest), c.left) << c.name;
  }
  // An installed copy whose kit no longer offers it is not provably ours.
  WriteFile(root_ + "/orphan/agents/x.md", text);
  auto got = service_->Remove(ctx::Context::Background(), {"orphan", "x"});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("differs from the kit's copy"), std::string::npos);
  // The refusal is classed as a conflict, like installing over an existing copy.
  EXPECT_EQ(errors::JSONErrorCode(got.error()), "conflict");
  EXPECT_TRUE(fs::exists(root_ + "/orphan/agents/x.md"));
}

TEST_F(AgentsTest, PluginDeliveryFoldersAreNeverTouched) {
  // The agent exists in both trees and force is set below, so the kit's name is what leads to the
  // refusal.
  WriteFile(kits_ + "/zv-torvik/agents/planner.md", Agent("description: d\n"));
  WriteFile(root_ + "/zv-torvik/agents/planner.md", Agent("description: d\n"));
  auto installed = service_->Install(ctx::Context::Background(), {"zv-torvik", "planner"}, {true, false});
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().Message().find("belongs to plugin delivery"), std::string::npos);
  auto removed = service_->Remove(ctx::Context::Background(), {"zv-torvik", "planner"});
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(fs::exists(root_ + "/zv-torvik/agents/planner.md"));
}

TEST(AgentsResolverTest, RootsFromTheEnvironment) {
  zv::testing::ScopedHome home;
  {
    // The inner block undoes these overrides before the second set is applied.
    env::ScopedOverride o;
    // An empty kits setting behaves like an unset one and gives "./kits"; the install root falls
    // back to a folder under the home directory.
    o.Unset("ZOLVANE_PLUGIN_DIR").Set("ZOLVANE_KITS_DIR", "");
    auto r = NewResolverFromEnv();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->KitsDir, "./kits");
    EXPECT_EQ(r->InstallRoot, home.home() + "/.claude/plugins");
  }
  env::ScopedOverride o;
  // With both folders given, the home directory is not needed, so leaving HOME unset must not
  // cause an error.
  o.Set("ZOLVANE_PLUGIN_DIR", "/p").Set("ZOLVANE_KITS_DIR", "/k").Unset("HOME");
  auto r = NewResolverFromEnv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->KitsDir, "/k");
  EXPECT_EQ(r->InstallRoot, "/p");
}

}  // namespace
}  // namespace zv::agentscmd
