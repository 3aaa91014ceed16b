/*
 * Builds the whole zv command tree with the table's commands installed and compares it with the
 * rows it came from. The RealTree tests look at the tree before and after its commands are
 * prepared, at the rendered help, and at which commands a run builds. The Placeholders tests
 * execute command lines through RunTree and read the error and the output. Whether a command is
 * prepared is state of the tree, so the test that counts built commands makes a new tree for each
 * run.
 */
#include "commands/table/table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/help/configure.h"
#include "cli/help/render.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::table {
namespace {

using cmdtree::Command;

// Install has to fill the deps before they are moved into BuildWithDeps, as the tree is made from
// them.
std::unique_ptr<Command> BuildTree() {
  cmdtree::BuildDeps deps = cmdtree::DefaultBuildDeps();
  Install(deps);
  return cmdtree::BuildWithDeps("", "", "", std::move(deps));
}

// Visits a command before its children. Commands() is read after the visit, so children that the
// visit itself brings in are walked too.
void Walk(Command& cmd, const std::function<void(Command&)>& visit) {
  visit(cmd);
  for (Command* child : cmd.Commands()) Walk(*child, visit);
}

// Every command of the real tree carries a valid spec and renders its help;
// one missing ConfigureHelp or one bad contract anywhere fails here, not at
// a user's first run.
TEST(RealTree, EveryCommandHasAValidSpecAndRendersItsHelp) {
  auto root = BuildTree();
  size_t visited = 0;
  Walk(*root, [&](Command& cmd) {
    ++visited;
    const std::string path = cmd.CommandPath();
    help::SpecLookup lookup = help::HelpSpecFor(&cmd);
    EXPECT_TRUE(lookup.found) << path;
    EXPECT_FALSE(lookup.err) << path << ": " << lookup.err.Message();
    if (lookup.spec.Agent) {
      Error invalid = lookup.spec.Agent->Validate();
      EXPECT_FALSE(invalid) << path << ": " << invalid.Message();
    }
    Result<std::string> text = help::RenderHelpString(cmd, help::HelpStyles::Plain(80));
    // A failed ASSERT leaves only this lambda, so the walk goes on and other broken commands are
    // reported in the same run.
    ASSERT_TRUE(text.ok()) << path << ": " << text.error().Message();
    EXPECT_FALSE(strutil::Contains(*text, "internal help error")) << path;
    EXPECT_TRUE(strutil::Contains(*text, "Usage:\n")) << path;
  });
  // Guards against a walk that saw almost nothing, since the checks above would pass on a tree
  // with no table commands attached. The root counts as one visit, so the root plus one command
  // for each row is enough.
  EXPECT_GT(visited, TopLevelRows().size());
}

TEST(RealTree, EveryTableRowIsAttachedWithItsGroupAndVisibility) {
  auto root = BuildTree();
  for (const CommandRow& row : TopLevelRows()) {
    Command* cmd = root->FindChild(row.Name());
    ASSERT_NE(cmd, nullptr) << row.Use;
    EXPECT_EQ(cmd->Use, row.Use);
    EXPECT_EQ(cmd->Short, row.Summary);
    EXPECT_EQ(cmd->GroupID, row.Group) << row.Use;
    EXPECT_EQ(cmd->Hidden, row.Hidden) << row.Use;
    EXPECT_TRUE(cmd->Aliases.empty()) << row.Use;
    for (const CommandRow& child : row.Children) {
      Command* sub = cmd->FindChild(child.Name());
      ASSERT_NE(sub, nullptr) << row.Name() << " " << child.Use;
      EXPECT_EQ(sub->Use, child.Use);
      EXPECT_EQ(sub->Short, child.Summary);
    }
  }
}

// A subsystem's command is attached by its row and built when first
// prepared; once built it must still be what the row promised the listing
// and the name lookup.
TEST(RealTree, EveryBuiltCommandKeepsWhatItsRowPromised) {
  auto root = BuildTree();
  for (const CommandRow& row : TopLevelRows()) {
    Command* cmd = root->FindChild(row.Name());
    ASSERT_NE(cmd, nullptr) << row.Use;
    EXPECT_TRUE(cmd->IsAvailableCommand() == !row.Hidden) << row.Use;
    // The row's promises are checked on both sides of this call. Availability is read before and
    // after it, because a build that changed the answer would make a listing depend on whether the
    // command had been built yet.
    cmd->EnsurePrepared();
    EXPECT_EQ(cmd->Use, row.Use);
    EXPECT_EQ(cmd->Short, row.Summary);
    EXPECT_EQ(cmd->GroupID, row.Group) << row.Use;
    EXPECT_EQ(cmd->Hidden, row.Hidden) << row.Use;
    EXPECT_TRUE(cmd->Aliases.empty()) << row.Use;
    EXPECT_TRUE(cmd->SuggestFor.empty()) << row.Use;
    EXPECT_TRUE(cmd->IsAvailableCommand() == !row.Hidden) << row.Use;
    // Building must fill in the attached command and not move it out from under the root.
    EXPECT_EQ(cmd->Parent(), root.get()) << row.Use;
  }
}

// The kit group takes its help texts and its children's from its row, by
// the child's name: a child that gets another's text, or none, fails here.
TEST(RealTree, KitGroupAndChildrenShowTheirRowsHelp) {
  auto root = BuildTree();
  const CommandRow* kit = nullptr;
  for (const CommandRow& row : TopLevelRows())
    if (row.Name() == "kit") kit = &row;
  ASSERT_NE(kit, nullptr);
  ASSERT_FALSE(kit->Children.empty());
  Command* group = root->FindChild("kit");
  ASSERT_NE(group, nullptr);
  group->EnsurePrepared();
  EXPECT_EQ(help::HelpSpecFor(group).spec, kit->Spec);
  for (const CommandRow& child : kit->Children) {
    Command* sub = group->FindChild(child.Name());
    ASSERT_NE(sub, nullptr) << child.Use;
    sub->EnsurePrepared();
    help::SpecLookup lookup = help::HelpSpecFor(sub);
    ASSERT_TRUE(lookup.found) << child.Use;
    // Two empty specs would also compare equal, so the row must have details for the comparison
    // below to mean something.
    EXPECT_FALSE(child.Spec.Details.empty()) << child.Use;
    EXPECT_EQ(lookup.spec, child.Spec) << child.Use;
  }
}

TEST(RealTree, RootHelpListsTheFiveGroupsInOrderAndNoHiddenCommand) {
  auto root = BuildTree();
  Result<std::string> text = help::RenderHelpString(*root, help::HelpStyles::Plain(100));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  std::vector<size_t> at;
  for (const char* title :
       {"\nProject lifecycle:\n", "\nKits, skills & agents:\n", "\nRuntime adapters:\n",
        "\nInspect & diagnose:\n", "\nAccount & advanced:\n"}) {
    size_t pos = text->find(title);
    ASSERT_NE(pos, std::string::npos) << title << "\n" << *text;
    at.push_back(pos);
  }
  // The titles were searched for in their wanted order, so rising positions mean that the help
  // shows them in that order.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << *text;
  EXPECT_FALSE(strutil::Contains(*text, "Additional Commands:")) << *text;
  for (const char* hidden :
       {"version", "bootstrap-download", "self-update-handoff", "auto-update-run", "completion"}) {
    // Newline, two spaces and a trailing space match a command's own line in a listing, so the
    // word "version" inside a summary does not count.
    EXPECT_FALSE(strutil::Contains(*text, std::string("\n  ") + hidden + " ")) << hidden;
  }
  EXPECT_TRUE(strutil::Contains(*text, "\n  help ")) << "help is listed";
}

struct RunResult {
  Error err;
  std::string out;
  std::string errText;
};

// Runs one command line and gives back its error and output. The root is pointed at writers local
// to this call, so they are unhooked before the return; a tree used for several runs would
// otherwise keep pointers to dead writers.
RunResult RunTree(Command& root, std::vector<std::string> args) {
  io::StringWriter out, err;
  root.SetOut(&out);
  root.SetErr(&err);
  cmdtree::ExecResult r = cmdtree::Execute(ctx::Context::Background(), root, std::move(args));
  root.SetOut(nullptr);
  root.SetErr(nullptr);
  return {r.err, out.str(), err.str()};
}

// Every row of this build has its command, so the placeholder is shown on
// the api row put back as one: what a row without a command becomes.
std::unique_ptr<Command> TreeWithAPIPlaceholder() {
  auto root = BuildTree();
  for (Command* child : root->Commands()) {
    // Removal may change the list being walked, so the loop stops right after it.
    if (child->Name() == "api") {
      (void)root->RemoveCommand(child);
      break;
    }
  }
  for (const CommandRow& row : TopLevelRows())
    if (row.Name() == "api") root->AddCommand(BuildPlaceholder(row));
  return root;
}

TEST(Placeholders, FailWithExitOneAndOneLine) {
  auto root = TreeWithAPIPlaceholder();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{
           {{"api"}, "api: not available in this build"},
           {{"api", "a/b", "x", "y"}, "api: not available in this build"},
           {{"api", "--json"}, "api: not available in this build"},
       }) {
    RunResult r = RunTree(*root, tc.args);
    ASSERT_TRUE(r.err) << tc.want;
    EXPECT_EQ(r.err.Message(), tc.want);
    // Exit 1 and not 2 shows that the extra words and the flag were accepted and that the command
    // itself failed.
    EXPECT_EQ(errors::ExitCodeFor(r.err), 1);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Placeholders, AcceptTheUniversalFlagsAndShowHelp) {
  auto root = TreeWithAPIPlaceholder();
  RunResult json = RunTree(*root, {"api", "--json", "-q", "-V", "-y", "--no-interactive"});
  ASSERT_TRUE(json.err);
  EXPECT_EQ(json.err.Message(), "api: not available in this build");

  // Help wins over the failing run, so no error is expected here.
  RunResult help = RunTree(*root, {"api", "--help"});
  EXPECT_FALSE(help.err) << help.err.Message();
  EXPECT_TRUE(strutil::HasPrefix(help.out,
                                 "Run a local API + proxy server for Zolvane\n\nUsage:\n"
                                 "  zv api [flags]\n"))
      << help.out;
  EXPECT_TRUE(strutil::Contains(help.out,
                                "\nExit status:\n  0 success, 1 command failure, 2 invalid "
                                "flags or arguments\n"))
      << help.out;
}

TEST(Placeholders, KitIsAGroupThatPrintsItsHelp) {
  auto root = BuildTree();
  RunResult r = RunTree(*root, {"kit"});
  // Naming a group without a child counts as asking for its help, not as a mistake.
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(strutil::HasPrefix(r.out, "Kit management commands\n\nCommands for working with "))
      << r.out;
  EXPECT_TRUE(strutil::Contains(r.out,
                                "\n  install-path         Print the resolved OS install path "
                                "for a kit\n"))
      << r.out;
  EXPECT_TRUE(strutil::Contains(r.out, "Use \"zv kit [command] --help\" for more info.\n"))
      << r.out;
  EXPECT_FALSE(strutil::Contains(r.out, "Exit status:")) << r.out;
}

// A run builds the commands on its path and no other; the root's help
// lists them all without building one.
TEST(RealTree, ARunBuildsOnlyTheCommandsOnItsPath) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> built;
  };
  for (const Case& tc : std::vector<Case>{
           {{"version"}, {}},
           {{"--help"}, {}},
           {{"no-such-command"}, {}},
           {{"kit", "--help"}, {"kit"}},
           {{"help", "secrets"}, {"secrets"}},
       }) {
    // Each case needs a new tree, or commands built by one run could still count in the next.
    auto root = BuildTree();
    RunResult r = RunTree(*root, tc.args);
    std::vector<std::string> built;
    for (const CommandRow& row : TopLevelRows()) {
      // Names are gathered in row order, so a case that builds several must list them in that
      // order.
      if (root->FindChild(row.Name())->Prepared()) built.push_back(row.Name());
    }
    EXPECT_EQ(built, tc.built) << strutil::Join(tc.args, " ") << "\n" << r.out << r.errText;
  }
}

}  // namespace
}  // namespace zv::table
