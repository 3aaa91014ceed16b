#include "cli/cmdtree/unknown.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "cli/cmdtree/tree.h"

namespace zv::cmdtree {
namespace {

using Words = std::vector<std::string>;

// A small tree shaped like zv's: runnable leaves, a group without a run
// action, hidden and deprecated commands, aliases and hyphenated names.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("zv");
  bool ran = false;

  Command& Add(Command& parent, const std::string& use, bool runnable = true) {
    auto c = std::make_unique<Command>(use, use + " summary");
    if (runnable)
      c->Run = [this](Command&, const Words&) {
        ran = true;
        return Error();
      };
    return parent.AddCommand(std::move(c));
  }

  Tree() {
    root->SuggestionsMinimumDistance = 2;
    root->SilenceErrors = true;
    root->SilenceUsage = true;
    for (const char* name :
         {"sessions", "versions", "secrets", "diagnostics", "content", "content-search", "setup"})
      Add(*root, name);
    Add(*root, "auto-update-run").Hidden = true;
    Add(*root, "legacy").Deprecated = "use setup";
    Add(*root, "projects").Aliases = {"proj"};
    Command& kit = Add(*root, "kit", false);
    kit.PersistentFlags().String("target", "t", "", "where to `install`");
    kit.Flags().Bool("dry-run", "", false, "only show");
    for (const char* name : {"install", "install-path", "init", "uninstall"}) Add(kit, name);
    Command& empty = Add(*root, "empty", false);
    Add(empty, "secret-child").Hidden = true;
    root->SortCommandsByName();
    kit.SortCommandsByName();
  }

  std::optional<UnknownCommandError> Find(const Words& words) {
    return FindUnknownCommand(*root, words);
  }
};

TEST(FindUnknownCommand, SuggestionsInOrder) {
  struct Case {
    Words words;
    std::string name, path;
    std::vector<std::string> suggestions;
  };
  const std::vector<Case> cases = {
      {{"sesions"}, "sesions", "zv", {"zv sessions", "zv versions"}},
      {{"kit", "instal"}, "instal", "zv kit", {"zv kit install", "zv kit install-path"}},
      {{"diag"}, "diag", "zv", {"zv diagnostics"}},
      {{"conent"}, "conent", "zv", {"zv content", "zv content-search"}},
      {{"auto-update-ru"}, "auto-update-ru", "zv", {}},
      {{"legac"}, "legac", "zv", {}},
      {{"prog"}, "prog", "zv", {"zv projects"}},  // by alias
      {{"SESSIONS2"}, "SESSIONS2", "zv", {"zv sessions"}},
      {{"bogus"}, "bogus", "zv", {}},
      {{"kit", "--", "bogus"}, "bogus", "zv kit", {}},
      {{"kit", "--target", "x", "bogus"}, "bogus", "zv kit", {}},
      {{"kit", "-t", "x", "bogus"}, "bogus", "zv kit", {}},
      {{"kit", "--dry-run", "bogus"}, "bogus", "zv kit", {}},
      {{"kit", "--target=x", "bogus"}, "bogus", "zv kit", {}},
  };
  for (const Case& c : cases) {
    Tree t;
    std::optional<UnknownCommandError> got = t.Find(c.words);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->Path, c.path) << c.name;
    EXPECT_EQ(got->Suggestions, c.suggestions) << c.name;
  }
}

TEST(FindUnknownCommand, NothingToReport) {
  const std::vector<Words> cases = {
      {},
      {"sessions"},
      {"sessions", "extra", "words"},  // a runnable command owns its words
      {"kit"},                         // the group's help
      {"kit", "bogus", "--help"},
      {"kit", "-h", "bogus"},
      {"kit", "--help=true", "bogus"},
      {"kit", "--unknown-flag", "bogus"},  // the parser reports the flag
      {"kit", "-z", "bogus"},
      {"kit", "install", "x"},
      {"empty", "whatever"},  // no available child: a leaf
      {"__complete", "sesions"},
      {"__completeNoDesc", "kit", "instal"},
  };
  for (const Words& words : cases) {
    Tree t;
    EXPECT_FALSE(t.Find(words).has_value()) << ::testing::PrintToString(words);
  }
}

TEST(UnknownCommandError, TextSummaryAndHint) {
  Error e = MakeUnknownCommandError({"sesions", "zv", {"zv sessions", "zv versions"}});
  EXPECT_EQ(
      e.Message(),
      "unknown command \"sesions\" for \"zv\"\n\nDid you mean this?\n\tsessions\n\tversions\n");
  EXPECT_EQ(errors::PublicSummary(e), "unknown command \"sesions\" for \"zv\"");
  EXPECT_EQ(errors::PublicHint(e),
            "Did you mean `zv sessions` or `zv versions`? Run `zv --help` to list its commands.");
  EXPECT_EQ(errors::ExitCodeFor(e), 1);
  ASSERT_NE(AsUnknownCommandError(e), nullptr);
  EXPECT_EQ(AsUnknownCommandError(e)->Name, "sesions");

  Error none = MakeUnknownCommandError({"bogus", "zv kit", {}});
  EXPECT_EQ(none.Message(), "unknown command \"bogus\" for \"zv kit\"");
  EXPECT_EQ(errors::PublicHint(none), "Run `zv kit --help` to list its commands.");

  Error three = MakeUnknownCommandError({"x", "zv", {"zv a", "zv b", "zv c"}});
  EXPECT_EQ(errors::PublicHint(three),
            "Did you mean `zv a`, `zv b` or `zv c`? Run `zv --help` to list its commands.");
}

TEST(UnknownCommandError, SummaryMasksASecretWord) {
  Error e = MakeUnknownCommandError({"token=abcdefghijklmnopqr", "zv", {}});
  EXPECT_EQ(errors::PublicSummary(e), "unknown command \"token=[redacted]\" for \"zv\"");
  EXPECT_EQ(e.Message(), "unknown command \"token=abcdefghijklmnopqr\" for \"zv\"");
  Error odd = MakeUnknownCommandError({"tab\there\"", "zv", {}});
  EXPECT_EQ(odd.Message(), "unknown command \"tab\\there\\\"\" for \"zv\"");
}

TEST(UnknownCommandRun, StopsBeforeAnyHook) {
  Tree t;
  bool pre_ran = false;
  t.root->PersistentPreRun = [&](Command&, const Words&) {
    pre_ran = true;
    return Error();
  };
  io::StringWriter out, err;
  t.root->SetOut(&out);
  t.root->SetErr(&err);
  ExecResult r = Execute(ctx::Context::Background(), *t.root, {"kit", "instal", "--bogus"});
  ASSERT_TRUE(r.err);
  ASSERT_NE(AsUnknownCommandError(r.err), nullptr);
  EXPECT_EQ(r.cmd->CommandPath(), "zv kit");
  EXPECT_FALSE(pre_ran);
  EXPECT_FALSE(t.ran);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");

  r = Execute(ctx::Context::Background(), *t.root, {"sessions"});
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(t.ran);
}

TEST(CommandSuggestions, Rules) {
  Tree t;
  Command* kit = t.root->FindChild("kit");
  // Within two edits ("init") or a prefix ("install", "install-path"), in name order.
  EXPECT_EQ(CommandSuggestions(*kit, "ins"),
            (std::vector<std::string>{"zv kit init", "zv kit install", "zv kit install-path"}));
  kit->DisableSuggestions = true;
  EXPECT_TRUE(CommandSuggestions(*kit, "instal").empty());
  // A distance of zero or less counts as 2.
  kit->DisableSuggestions = false;
  kit->SuggestionsMinimumDistance = -1;
  EXPECT_EQ(CommandSuggestions(*kit, "unistal"), (std::vector<std::string>{"zv kit uninstall"}));
  EXPECT_EQ(kit->SuggestionsMinimumDistance, 2);
  // Suggest-for words.
  t.root->FindChild("setup")->SuggestFor = {"configure"};
  EXPECT_EQ(CommandSuggestions(*t.root, "Configure"), (std::vector<std::string>{"zv setup"}));
}

TEST(Helpers, SmallFunctions) {
  EXPECT_EQ(Levenshtein("", ""), 0u);
  EXPECT_EQ(Levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(Levenshtein("sesions", "versions"), 2u);
  EXPECT_EQ(Levenshtein("abc", ""), 3u);
  EXPECT_EQ(Levenshtein("é", "e"), 2u);  // bytes, not characters
  EXPECT_EQ(JoinOr({}), "");
  EXPECT_EQ(JoinOr({"a"}), "a");
  EXPECT_EQ(JoinOr({"a", "b"}), "a or b");
  EXPECT_EQ(JoinOr({"a", "b", "c"}), "a, b or c");
  EXPECT_TRUE(HelpRequested({"x", "-h"}));
  EXPECT_TRUE(HelpRequested({"--help=false"}));
  EXPECT_FALSE(HelpRequested({"--", "--help"}));
  EXPECT_FALSE(HelpRequested({"--helpme"}));
  EXPECT_EQ(ParserUnknownWord(Error::New("unknown command \"a\\\"b\" for \"zv\"")), "a\"b");
  EXPECT_EQ(ParserUnknownWord(Error::New("unknown flag: --x")), "");
  EXPECT_EQ(ParserUnknownWord(Error::New("unknown command \"unterminated")), "");
  EXPECT_EQ(ParserUnknownWord(Error()), "");
}

TEST(FirstPositional, Walk) {
  Tree t;
  Command* kit = t.root->FindChild("kit");
  EXPECT_EQ(FirstPositional(*kit, {"-", "x"}), "-");
  EXPECT_EQ(FirstPositional(*kit, {"", "x"}), "");
  EXPECT_EQ(FirstPositional(*kit, {"--"}), "");
  EXPECT_EQ(FirstPositional(*kit, {"--target"}), "");
  EXPECT_EQ(FirstPositional(*kit, {"-tx", "word"}), "word");
  Command raw("raw");
  raw.DisableFlagParsing = true;
  EXPECT_EQ(FirstPositional(raw, {"--flag", "x"}), "--flag");
  EXPECT_EQ(FirstPositional(raw, {}), "");
}

}  // namespace
}  // namespace zv::cmdtree
