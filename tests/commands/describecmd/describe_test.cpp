// describe over a small tree of its own: resolution by name and alias, the
// node kinds, hidden children and flags, the agent view's defaulting, and
// the failures with their exit codes; and, through the built zv, that the
// description of a real command carries what its --help shows.
#include "commands/describecmd/describecmd.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "support/testenv.h"

namespace zv::describecmd {
namespace {

// Handler for the leaves of the tree: it ignores its input and returns a default Error, which
// tests false and so counts as success.
Error Noop(cmdtree::Command&, const std::vector<std::string>&) { return Error(); }

// Builds a command that has a Run handler, which makes it a runnable leaf. A command built without
// one, such as kit, only groups its children.
std::unique_ptr<cmdtree::Command> Leaf(std::string use, std::string short_text) {
  auto c = std::make_unique<cmdtree::Command>(std::move(use), std::move(short_text));
  c->Run = Noop;
  return c;
}

// zv { kit { install (alias "add"), list }, secret (hidden), zeta (alias
// "kit" on a later name), describe }.
std::unique_ptr<cmdtree::Command> Tree() {
  auto root = std::make_unique<cmdtree::Command>("zv", "the root");
  // Declared persistent on the root, so the description of kit install must list it with the scope
  // "inherited" and not "local".
  root->PersistentFlags().Bool("trace", "", false, "trace everything");
  auto kit = std::make_unique<cmdtree::Command>("kit", "Kits");
  auto install = Leaf("install <ref>", "Install a kit");
  // Given out of alphabetical order on purpose: the alias test expects ["add","i"], so it fails if
  // the description stops sorting aliases.
  install->Aliases = {"i", "add"};
  flags::RegisterUniversal(*install);
  // Each Mark call finds its flag by name, so the flag has to be registered first. The results are
  // dropped, so a misspelt name would show up only later, as a missing ":required" or as
  // secret-knob turning up in the flag list.
  install->Flags().String("target", "t", "here", "where to put it");
  (void)install->MarkFlagRequired("target");
  install->Flags().Bool("secret-knob", "", false, "hidden");
  (void)install->Flags().MarkHidden("secret-knob");
  help::HelpSpec spec;
  spec.Details = "Installs.";
  spec.ExitCodes = std::vector<help::ExitCode>{{0, "success"}, {6, "already installed"}};
  // Only some members are set. The contract then reads "declared" as a whole, while a member left
  // out, such as idempotent, must still read "unspecified".
  help::AgentContract a;
  a.Mutates = true;
  a.OutputFraming = "ndjson";
  a.OutputKinds = {"kit.install"};
  spec.Agent = a;
  // Takes a plain pointer, so it has to run before install is moved into kit; after the move the
  // local pointer is null.
  help::ConfigureHelp(install.get(), spec);
  kit->AddCommand(std::move(install));
  kit->AddCommand(Leaf("list", "List kits"));
  root->AddCommand(std::move(kit));
  auto secret = Leaf("secret", "Hidden one");
  secret->Hidden = true;
  root->AddCommand(std::move(secret));
  auto zeta = Leaf("zeta", "Later by name");
  // The alias begins with the name of the kit group, so a lookup that matched by prefix would
  // confuse the two words.
  zeta->Aliases = {"kit2"};
  root->AddCommand(std::move(zeta));
  // The command under test is itself part of the tree. RunDescribe reaches it through the root,
  // and it can describe itself.
  root->AddCommand(NewCmd());
  return root;
}

// Result of one run. code() gives 0 for an empty error and otherwise asks errors::ExitCodeFor, so
// tests can check exit codes without starting a process.
struct Ran {
  Error err;
  std::string out, errText;
  int code() const { return err ? errors::ExitCodeFor(err) : 0; }
  // Returns the "data" member by value because the decoded document dies with this call. Text that
  // is not JSON is recorded as a test failure and gives a null value. Text that is JSON must have
  // a "data" member, since the pointer is followed unchecked.
  json::Value Data() const {
    auto v = json::Decode(out);
    EXPECT_TRUE(v.ok()) << out;
    return v.ok() ? *v->Get("data") : json::Value();
  }
};

// Runs "zv describe <args>" in this process. The JSON output state is reset and a new tree is
// built each time, so flags parsed in one run, such as --json, cannot leak into the next. Errors
// are kept in the result and not asserted here, because some tests expect them.
Ran RunDescribe(std::vector<std::string> args) {
  render::ResetJSONOutputState();
  auto root = Tree();
  io::StringWriter out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  args.insert(args.begin(), "describe");
  root->SetArgs(std::move(args));
  Ran r;
  r.err = root->ExecuteC().err;
  r.out = out.str();
  r.errText = err.str();
  return r;
}

// With no words after it, describe takes the root itself as its subject.
TEST(DescribeTest, RootIsANamespaceOfItsAvailableChildren) {
  Ran r = RunDescribe({"--json"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  auto v = json::Decode(r.out);
  EXPECT_EQ(v->Get("kind")->as_string(), "command.describe");
  const json::Value d = r.Data();
  EXPECT_EQ(d.Get("node")->as_string(), "namespace");
  std::vector<std::string> names;
  // "completion" is skipped, so the test holds whether or not the parser adds that command. The
  // names come back sorted, although Tree() adds kit and zeta before describe.
  for (const json::Value& s : d.Get("subcommands")->as_array())
    if (s.Get("name")->as_string() != "completion") names.push_back(s.Get("name")->as_string());
  // The hidden command and the parser's help command are not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"describe", "kit", "zeta"}));
  // Nothing declared: empty arrays, and every contract member unspecified.
  EXPECT_TRUE(d.Get("examples")->as_array().empty());
  EXPECT_TRUE(d.Get("exit_codes")->as_array().empty());
  EXPECT_EQ(d.Get("agent")->Get("status")->as_string(), "unspecified");
  EXPECT_EQ(d.Get("agent")->Get("protocol")->as_string(), "unspecified");
  // The two views differ when no contract is declared: JSON spells out "unspecified" for the
  // members, while the text view drops the whole section.
  r = RunDescribe({});
  EXPECT_EQ(r.out.find("Agent contract"), std::string::npos) << r.out;
}

TEST(DescribeTest, AnAliasResolvesToTheCommandItself) {
  Ran r = RunDescribe({"kit", "add", "--json"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  const json::Value d = r.Data();
  // The path and name are those of the command found, not the word typed: "kit add" reports "zv
  // kit install".
  EXPECT_EQ(d.Get("path")->as_string(), "zv kit install");
  EXPECT_EQ(d.Get("name")->as_string(), "install");
  EXPECT_EQ(json::Compact(*d.Get("aliases")), R"(["add","i"])");
  EXPECT_EQ(d.Get("node")->as_string(), "leaf");
  EXPECT_EQ(json::Compact(*d.Get("exit_codes")),
            R"([{"code":0,"meaning":"success"},{"code":6,"meaning":"already installed"}])");
  // ndjson names no protocol; undeclared members read unspecified.
  const json::Value* a = d.Get("agent");
  EXPECT_EQ(a->Get("status")->as_string(), "declared");
  EXPECT_EQ(a->Get("mutates")->as_string(), "true");
  EXPECT_EQ(a->Get("idempotent")->as_string(), "unspecified");
  EXPECT_EQ(a->Get("protocol")->as_string(), "none");
  EXPECT_EQ(a->Get("output_framing_source")->as_string(), "declared");
  // Each flag is flattened to name:scope, plus ":required" where it applies, so one comparison
  // covers membership, order and marks. Local flags come first by name, then inherited ones, and
  // the hidden secret-knob must be absent.
  std::vector<std::string> flags;
  for (const json::Value& f : d.Get("flags")->as_array())
    flags.push_back(f.Get("name")->as_string() + ":" + f.Get("scope")->as_string() +
                    (f.Get("required")->as_bool() ? ":required" : ""));
  EXPECT_EQ(flags, (std::vector<std::string>{"json:local", "no-interactive:local", "quiet:local",
                                             "target:local:required", "verbose:local",
                                             "yes:local", "trace:inherited"}));
  r = RunDescribe({"kit", "install"});
  // The newline inside the expected text matters: it shows that nothing, not even the default
  // "here", follows the usage words.
  EXPECT_NE(r.out.find("  -t, --target (string, required)  where to put it\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  --trace (bool, inherited)  trace everything\n"), std::string::npos);
  EXPECT_NE(r.out.find("Agent contract"), std::string::npos);
  // JSON gives the protocol as "none", whereas the text view must leave the line out.
  EXPECT_EQ(r.out.find("protocol"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  output         ndjson (declared)\n"), std::string::npos) << r.out;
}

TEST(DescribeTest, AnAliasBeforeALaterNameWins) {
  // "kit2" is only zeta's alias; "kit" is the kit group's own name.
  EXPECT_EQ(RunDescribe({"kit2", "--json"}).Data().Get("path")->as_string(), "zv zeta");
  EXPECT_EQ(RunDescribe({"kit", "--json"}).Data().Get("path")->as_string(), "zv kit");
}

// Hiding affects listings only. The root's subcommands omit "secret", yet naming it directly works
// and the node line says that it is hidden.
TEST(DescribeTest, HiddenCommandsCanBeDescribed) {
  Ran r = RunDescribe({"secret"});
  ASSERT_EQ(r.code(), 0);
  EXPECT_NE(r.out.find("Node: leaf, runnable, hidden\n"), std::string::npos) << r.out;
}

TEST(DescribeTest, UnknownWordsExitFiveAndPointAtTheParent) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // The message names the deepest command that did match, and the suggested command lists that
  // one's children: for "kit foo" it is "zv kit". The "ins" case shows that the start of "install"
  // is not accepted as a short form.
  const std::vector<Case> cases = {
      {{"nope"},
       "unknown command \"nope\" for \"zv\"; run \"zv describe\" to list its subcommands"},
      {{"kit", "foo"},
       "unknown command \"foo\" for \"zv kit\"; run \"zv describe kit\" to list its subcommands"},
      {{"kit", "ins"},
       "unknown command \"ins\" for \"zv kit\"; run \"zv describe kit\" to list its subcommands"},
  };
  for (const Case& c : cases) {
    Ran r = RunDescribe(c.words);
    EXPECT_EQ(r.code(), 5);
    EXPECT_EQ(r.err.Message(), c.message);
    // The error must also match the sentinel, so callers can recognise it without comparing
    // message text.
    EXPECT_TRUE(errors::Is(r.err, ErrUnknownCommand()));
  }
  std::vector<std::string> json_words = {"nope", "--json"};
  Ran r = RunDescribe(json_words);
  // The envelope is the first line of stderr. Without a line break, find gives npos and substr
  // takes the whole text.
  auto env = json::Decode(r.errText.substr(0, r.errText.find('\n')));
  ASSERT_TRUE(env.ok()) << r.errText;
  EXPECT_EQ(env->Get("error_code")->as_string(), "not_found");
  EXPECT_TRUE(r.out.empty());
}

TEST(DescribeTest, DescribeDescribesItself) {
  Ran r = RunDescribe({"describe"});
  ASSERT_EQ(r.code(), 0);
  for (const char* want : {"  0   success\n", "  5   no command matches the given path\n",
                           "  output         json-envelope (declared)\n",
                           "  output kinds   command.describe\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // Quiet drops the description but keeps the exit code.
  r = RunDescribe({"describe", "--quiet"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_TRUE(r.out.empty());
}

// The real tree: the description of kit install shows what its help shows.
TEST(DescribeBinaryTest, MatchesTheHelpOfARealCommand) {
  zv::testing::TempDir home;
  auto described = zv::testing::RunZv(home.path(), {"describe", "kit", "install", "--json"});
  ASSERT_EQ(described.exit_code, 0) << described.err;
  auto env = json::Decode(described.out);
  ASSERT_TRUE(env.ok()) << described.out;
  EXPECT_EQ(env->Get("kind")->as_string(), "command.describe");
  // Points into env, so env has to stay alive and unchanged for the rest of the test.
  const json::Value* d = env->Get("data");
  EXPECT_EQ(d->Get("path")->as_string(), "zv kit install");
  auto help = zv::testing::RunZv(home.path(), {"kit", "install", "--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  // Help wraps long lines: compare with runs of white space as one blank.
  auto words = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      // A blank is added only after a non-blank character, so leading white space vanishes and
      // each run shrinks to one: "a\n   b" becomes "a b". The same function is applied to the
      // meanings, so both sides compare alike.
      const bool space = c == ' ' || c == '\n' || c == '\t';
      if (!space) {
        out += c;
      } else if (!out.empty() && out.back() != ' ') {
        out += ' ';
      }
    }
    return out;
  };
  const std::string shown = words(help.out);
  // Without this check an empty list would let the loop below pass without comparing anything.
  ASSERT_FALSE(d->Get("exit_codes")->as_array().empty());
  for (const json::Value& e : d->Get("exit_codes")->as_array())
    EXPECT_NE(shown.find(words(e.Get("meaning")->as_string())), std::string::npos)
        << e.Get("meaning")->as_string();
  // The comparison runs one way, from description to help. Inherited flags are left out of it.
  for (const json::Value& f : d->Get("flags")->as_array())
    if (f.Get("scope")->as_string() == "local") {
      EXPECT_NE(shown.find("--" + f.Get("name")->as_string()), std::string::npos)
          << f.Get("name")->as_string();
    }
  EXPECT_EQ(d->Get("agent")->Get("status")->as_string(), "declared");
}

}  // namespace
}  // namespace zv::describecmd
