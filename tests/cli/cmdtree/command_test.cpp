/*
 * Runs word lists through a small command tree and checks the returned error, the command it came
 * back with, the captured output and a log of the actions that ran. Most tests build a fresh Tree
 * and go through its Run, which hands the words to ExecuteC on the root; a few query the tree
 * without running it. Deferred puts a lazily built command on top of a Tree. Flag declarations,
 * hooks and settings made on a tree stay for its later runs, so the order of calls inside a test
 * matters. The hook traversal switch and the file manager guard live outside the tree, and the
 * tests that change them put them back.
 */
#include "cli/cmdtree/command.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/cmdtree/completion.h"

namespace zv::cmdtree {
namespace {

// app
//   kit            (group, persistent --scope)
//     install      (runnable, --target/-t)
//     install-path (runnable)
//   doctor         (runnable, --fix, alias "doc")
//   secret         (hidden, runnable)
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "The app");
  // Borrowed pointers: the tree owns the commands through root, so these are good only while root
  // lives.
  Command* kit;
  Command* install;
  Command* doctor;
  io::StringWriter out, err;
  std::vector<std::string> log;
  // Words given to the last recorded action. Run doesn't clear them, so after a run that stops
  // early they still show an earlier call.
  std::vector<std::string> ran_args;

  Tree() {
    // With both silenced, a failing run leaves nothing in err, and tests can check the returned
    // error alone.
    root->SilenceErrors = true;
    root->SilenceUsage = true;
    root->SetOut(&out);
    root->SetErr(&err);
    root->PersistentFlags().Bool("debug", "d", false, "Debug");

    auto k = std::make_unique<Command>("kit", "Kit management");
    k->PersistentFlags().String("scope", "", "project", "Scope");
    // AddCommand takes ownership and leaves k empty, so the pointer has to come from the reference
    // it returns.
    kit = &root->AddCommand(std::move(k));

    auto i = std::make_unique<Command>("install <kit>", "Install a kit");
    i->Flags().String("target", "t", "", "Target");
    i->Run = Recorder("install");
    install = &kit->AddCommand(std::move(i));
    // The name extends "install" on purpose: a prefix such as "ins" must then yield two
    // candidates, while the exact word "install" must still resolve to the other command.
    auto ip = std::make_unique<Command>("install-path", "Show the install path");
    ip->Run = Recorder("install-path");
    kit->AddCommand(std::move(ip));

    auto d = std::make_unique<Command>("doctor", "Run checks");
    d->Aliases = {"doc"};
    d->Flags().Bool("fix", "", false, "Fix");
    d->Run = Recorder("doctor");
    doctor = &root->AddCommand(std::move(d));

    auto s = std::make_unique<Command>("secret", "Hidden");
    s->Hidden = true;
    s->Run = Recorder("secret");
    root->AddCommand(std::move(s));
  }

  // The action captures this, and the root holds the addresses of out and err, so a Tree has to
  // stay where it was built. The name is captured by value because the parameter is gone by the
  // time the action runs.
  RunFunc Recorder(std::string name) {
    return [this, name](Command&, const std::vector<std::string>& args) -> Error {
      log.push_back("run " + name);
      ran_args = args;
      return {};
    };
  }

  // Output and log are cleared first, so expectations after a call describe that call only.
  // Anything a test wants from an earlier run must be copied before the next one.
  ExecResult Run(std::vector<std::string> args) {
    out.clear();
    err.clear();
    log.clear();
    root->SetArgs(std::move(args));
    return root->ExecuteC();
  }
};

// Find walks down by child names and returns the other words in their order. For "kit --scope
// global install", kit matches, --scope is known to take a value so "global" is not tried as a
// child, then install matches; "--scope global" is left over. A "--" ends the walk, which is why
// "kit -- install" stays at kit.
TEST(Find, ResolvesDeepestCommandSkippingFlags) {
  Tree t;
  struct Case {
    std::vector<std::string> words;
    std::string path;
    // Words left once the command names are taken out, with flags and their values still in place
    // for the later parse.
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {{"kit", "install", "x"}, "app kit install", {"x"}},
      {{"--debug", "kit", "install"}, "app kit install", {"--debug"}},
      {{"kit", "--scope", "global", "install"}, "app kit install", {"--scope", "global"}},
      {{"doc", "--fix"}, "app doctor", {"--fix"}},
      {{"kit", "--", "install"}, "app kit", {"--", "install"}},
      // An unknown flag is taken to carry a value: the next word is skipped.
      {{"kit", "--bogus", "install", "x"}, "app kit", {"--bogus", "install", "x"}},
      {{"kit", "install-path"}, "app kit install-path", {}},
  };
  for (const auto& c : cases) {
    FindResult r = t.root->Find(c.words);
    ASSERT_NE(r.cmd, nullptr);
    EXPECT_EQ(r.cmd->CommandPath(), c.path);
    EXPECT_EQ(r.args, c.rest);
  }
}

TEST(Find, UnknownWordAtTheRootSuggests) {
  Tree t;
  FindResult r = t.root->Find({"doctr"});
  ASSERT_TRUE(r.err);
  // The suggestion block ends in a newline, while the bare message below has none.
  EXPECT_EQ(r.err.Message(),
            "unknown command \"doctr\" for \"app\"\n\nDid you mean this?\n\tdoctor\n");
  // Hidden commands are never suggested; nothing close gives the bare line.
  EXPECT_EQ(t.root->Find({"secre"}).err.Message(), "unknown command \"secre\" for \"app\"");
  // Below the root a group takes stray words without a parser error.
  EXPECT_FALSE(t.root->Find({"kit", "instal"}).err);
}

TEST(Suggestions, DistancePrefixAndExplicitWords) {
  Tree t;
  // SuggestFor ties a word to a command it doesn't resemble: "Health" finds doctor only through
  // this entry. Letter case is ignored, as "DOC" and "Health" show, and the search covers just the
  // children of the command asked, so kit offers its own two.
  t.doctor->SuggestFor = {"health"};
  EXPECT_EQ(t.kit->SuggestionsFor("instal"), (std::vector<std::string>{"install", "install-path"}));
  EXPECT_EQ(t.root->SuggestionsFor("DOC"), (std::vector<std::string>{"doctor"}));
  EXPECT_EQ(t.root->SuggestionsFor("Health"), (std::vector<std::string>{"doctor"}));
  EXPECT_TRUE(t.root->SuggestionsFor("zzzzzz").empty());
}

TEST(Execute, RunsTheResolvedCommandWithItsFlags) {
  Tree t;
  // The three flags have three owners: -t belongs to install, --scope to kit and -d to the root.
  // With their values consumed, "k1" is the only positional word left.
  ExecResult r = t.Run({"kit", "install", "-t", "codex", "--scope=global", "-d", "k1"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.cmd, t.install);
  EXPECT_EQ(t.log, (std::vector<std::string>{"run install"}));
  EXPECT_EQ(t.ran_args, (std::vector<std::string>{"k1"}));
  // Persistent flags of the ancestors are readable through the set of the command that ran, so an
  // action needs no access to its parents.
  EXPECT_EQ(*t.install->Flags().GetString("target"), "codex");
  EXPECT_EQ(*t.install->Flags().GetString("scope"), "global");
  EXPECT_TRUE(*t.install->Flags().GetBool("debug"));
  // The persistent flag object is shared with its owner.
  EXPECT_TRUE(t.root->PersistentFlags().Changed("debug"));
}

TEST(Execute, FlagErrorsGoThroughTheNearestHook) {
  Tree t;
  std::vector<std::string> seen;
  // The hook sits on the root but receives the command whose flags failed to parse, here doctor.
  // The error it returns replaces the original in the result.
  t.root->SetFlagErrorFunc([&](Command& c, const Error& e) {
    seen.push_back(c.CommandPath() + ": " + e.Message());
    return Errorf("wrapped: {}", e);
  });
  ExecResult r = t.Run({"doctor", "--bogus"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.cmd, t.doctor);
  EXPECT_EQ(r.err.Message(), "wrapped: unknown flag: --bogus");
  EXPECT_EQ(seen, (std::vector<std::string>{"app doctor: unknown flag: --bogus"}));
  // A flag error ends the run before the action is reached.
  EXPECT_TRUE(t.log.empty());

  // A local flag of the root is not inherited.
  t.root->Flags().Bool("rootonly", "", false, "");
  r = t.Run({"doctor", "--rootonly"});
  EXPECT_EQ(r.err.Message(), "wrapped: unknown flag: --rootonly");

  // A child's own hook wins over the root's.
  t.doctor->SetFlagErrorFunc([](Command&, const Error&) { return Error::New("doctor's own"); });
  EXPECT_EQ(t.Run({"doctor", "-Z"}).err.Message(), "doctor's own");
}

TEST(Execute, HelpFlagShowsHelpAndSucceeds) {
  Tree t;
  std::vector<std::string> helped;
  // This hook replaces the help output for the whole tree, so the test sees which command help was
  // asked for without comparing its text.
  t.root->SetHelpFunc(
      [&](Command& c, const std::vector<std::string>&) { helped.push_back(c.CommandPath()); });
  for (auto args : std::vector<std::vector<std::string>>{
           {"doctor", "--help"}, {"doctor", "-h"}, {"doctor", "--help=true", "x"}}) {
    // Run resets the log and the writers but not this list, which would otherwise grow with each
    // case.
    helped.clear();
    ExecResult r = t.Run(args);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(helped, (std::vector<std::string>{"app doctor"}));
    EXPECT_TRUE(t.log.empty());
  }
  // A group without a run action shows its help.
  helped.clear();
  EXPECT_FALSE(t.Run({"kit"}).err);
  EXPECT_EQ(helped, (std::vector<std::string>{"app kit"}));
  // -h inside a cluster still parses the other letters: an unknown one fails.
  EXPECT_EQ(t.Run({"-hV"}).err.Message(), "unknown shorthand flag: 'V' in -V");
}

TEST(Execute, VersionFlagOnTheRootOnly) {
  Tree t;
  // A version text on the root is what makes --version and -v acceptable there; Tree declares
  // neither flag.
  t.root->Version = "1.2.3";
  // The expected output is this text as it stands, newline included.
  t.root->SetVersionTemplate("app 1.2.3\n");
  for (auto flag : {"--version", "-v"}) {
    ExecResult r = t.Run({flag});
    EXPECT_FALSE(r.err);
    EXPECT_EQ(t.out.str(), "app 1.2.3\n");
  }
  EXPECT_EQ(t.Run({"doctor", "--version"}).err.Message(), "unknown flag: --version");
  EXPECT_EQ(t.Run({"doctor", "-v"}).err.Message(), "unknown shorthand flag: 'v' in -v");
}

// With traversal on, persistent pre hooks run from the root down and persistent post hooks from
// the command up. With it off only the nearest persistent hook of each kind runs, so kit's hides
// the root's. The command's own PreRun and PostRun sit directly around the action in both modes.
TEST(Execute, HooksRunInOrder) {
  for (bool traverse : {true, false}) {
    SCOPED_TRACE(traverse);
    SetTraverseRunHooks(traverse);
    Tree t;
    // The inner lambda outlives this call, so it copies the name; t is held by reference and
    // outlives the run.
    auto hook = [&t](std::string name) {
      return [&t, name](Command& c, const std::vector<std::string>&) -> Error {
        // c is the command being run, not the owner of the hook, hence "(install)" in each
        // expected entry.
        t.log.push_back(name + "(" + c.Name() + ")");
        return {};
      };
    };
    t.root->PersistentPreRun = hook("root-pre");
    t.kit->PersistentPreRun = hook("kit-pre");
    t.install->PreRun = hook("install-pre");
    t.install->PostRun = hook("install-post");
    t.kit->PersistentPostRun = hook("kit-post");
    t.root->PersistentPostRun = hook("root-post");
    ASSERT_FALSE(t.Run({"kit", "install"}).err);
    if (traverse) {
      EXPECT_EQ(t.log,
                (std::vector<std::string>{
                    "root-pre(install)", "kit-pre(install)", "install-pre(install)", "run install",
                    "install-post(install)", "kit-post(install)", "root-post(install)"}));
    } else {
      EXPECT_EQ(t.log,
                (std::vector<std::string>{"kit-pre(install)", "install-pre(install)", "run install",
                                          "install-post(install)", "kit-post(install)"}));
    }
  }
  // The switch isn't part of the tree, so without this line it would carry over into later tests.
  SetTraverseRunHooks(false);
}

TEST(Execute, FirstErrorEndsTheSequence) {
  SetTraverseRunHooks(true);
  Tree t;
  bool post_ran = false;
  // An empty Error means success, so the sequence goes on to the action and "boom" can only come
  // from there.
  t.root->PersistentPreRun = [](Command&, const std::vector<std::string>&) { return Error(); };
  t.doctor->Run = [](Command&, const std::vector<std::string>&) { return Error::New("boom"); };
  t.doctor->PostRun = [&](Command&, const std::vector<std::string>&) {
    post_ran = true;
    return Error();
  };
  EXPECT_EQ(t.Run({"doctor"}).err.Message(), "boom");
  EXPECT_FALSE(post_ran);

  t.root->PersistentPreRun = [](Command&, const std::vector<std::string>&) {
    return Error::New("pre failed");
  };
  // The recorder is put back so that the empty log below proves the action was not reached.
  t.doctor->Run = t.Recorder("doctor");
  EXPECT_EQ(t.Run({"doctor"}).err.Message(), "pre failed");
  EXPECT_TRUE(t.log.empty());
  SetTraverseRunHooks(false);
}

// The four runs that must not count end in help, version output, a flag error and the help of a
// group without an action. The final plain run of doctor raises the counter to 1, which shows that
// the hook was attached all along.
TEST(Execute, HooksDoNotRunForHelpVersionOrFlagErrors) {
  SetTraverseRunHooks(true);
  Tree t;
  t.root->Version = "1";
  int pre = 0;
  t.root->PersistentPreRun = [&](Command&, const std::vector<std::string>&) {
    ++pre;
    return Error();
  };
  // An empty help hook keeps the help text out of the way; only the counter matters here.
  t.root->SetHelpFunc([](Command&, const std::vector<std::string>&) {});
  (void)t.Run({"doctor", "--help"});
  (void)t.Run({"--version"});
  (void)t.Run({"doctor", "--bogus"});
  (void)t.Run({"kit"});
  EXPECT_EQ(pre, 0);
  (void)t.Run({"doctor"});
  EXPECT_EQ(pre, 1);
  SetTraverseRunHooks(false);
}

// Each case sets a check on doctor and runs it with the given words. Limits are inclusive:
// RangeArgs(1, 2) accepts two words and refuses three. MatchAll hands on the message of the check
// that failed, here the minimum, since zero words satisfy the maximum. UsageError leaves the
// message alone and changes the exit code to 2.
TEST(Execute, PositionalChecks) {
  Tree t;
  struct Case {
    PositionalArgs check;
    std::vector<std::string> words;
    std::string want;  // empty: passes
    int exit_code = 0;  // 0: not checked
  };
  const std::vector<Case> cases = {
      {NoArgs(), {"x"}, "unknown command \"x\" for \"app doctor\""},
      {NoArgs(), {}, ""},
      {ExactArgs(1), {}, "accepts 1 arg(s), received 0"},
      {ExactArgs(1), {"a"}, ""},
      {MaximumNArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
      {MinimumNArgs(2), {"a"}, "requires at least 2 arg(s), only received 1"},
      {RangeArgs(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {RangeArgs(1, 2), {"a", "b"}, ""},
      {MatchAll({MinimumNArgs(1), MaximumNArgs(1)}),
       {},
       "requires at least 1 arg(s), only received 0"},
      {UsageError(ExactArgs(1)), {}, "accepts 1 arg(s), received 0", 2},
      {UsageError(ExactArgs(1)), {"a"}, ""},
  };
  for (const auto& c : cases) {
    // The same tree serves all cases, so each one overwrites the previous check.
    t.doctor->Args = c.check;
    std::vector<std::string> words = {"doctor"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    ExecResult r = t.Run(words);
    EXPECT_EQ(r.err ? r.err.Message() : "", c.want);
    // A misuse keeps the check's words and says so in its exit code.
    if (c.exit_code != 0) {
      EXPECT_EQ(errors::ExitCodeFor(r.err), c.exit_code) << c.want;
    }
  }
}

// The constraints add up on one command, so each later step has to satisfy the earlier ones to
// reach its own error. The last call sets both a and b, which meets the required flag and the
// together group, and leaves only the clash between fix and b.
TEST(Execute, RequiredFlagsAndGroups) {
  Tree t;
  t.doctor->Flags().String("a", "", "", "");
  t.doctor->Flags().String("b", "", "", "");
  ASSERT_FALSE(t.doctor->MarkFlagRequired("a"));
  EXPECT_EQ(t.Run({"doctor"}).err.Message(), "required flag(s) \"a\" not set");
  EXPECT_FALSE(t.Run({"doctor", "--a=1"}).err);

  // "--a=1" alone now fails although it passed a moment ago: the required flag is there, but the
  // group also wants b.
  t.doctor->MarkFlagsRequiredTogether({"a", "b"});
  EXPECT_EQ(t.Run({"doctor", "--a=1"}).err.Message(),
            "if any flags in the group [a b] are set they must all be set; missing [b]");
  t.doctor->MarkFlagsMutuallyExclusive({"fix", "b"});
  EXPECT_EQ(t.Run({"doctor", "--a=1", "--b=2", "--fix"}).err.Message(),
            "if any flags in the group [fix b] are set none of the others can be; [b fix] were all "
            "set");
}

// A run starts by putting flags back to their defaults, not by cleaning up at its end. That is why
// fix can still be read as true after the first run and is false after the second.
TEST(Execute, FlagValuesDoNotLeakIntoTheNextRun) {
  Tree t;
  ASSERT_FALSE(t.Run({"doctor", "--fix", "-d"}).err);
  EXPECT_TRUE(*t.doctor->Flags().GetBool("fix"));
  ASSERT_FALSE(t.Run({"doctor"}).err);
  EXPECT_FALSE(*t.doctor->Flags().GetBool("fix"));
  // debug belongs to the root and is shared, so this also shows that inherited flags are reset.
  EXPECT_FALSE(t.doctor->Flags().Changed("debug"));
}

// Words after the command name reach the action untouched, even the "--" that parsing would
// otherwise consume as a terminator.
TEST(Execute, DisabledFlagParsingPassesEveryWord) {
  Tree t;
  t.doctor->DisableFlagParsing = true;
  ASSERT_FALSE(t.Run({"doctor", "--anything", "--", "x"}).err);
  EXPECT_EQ(t.ran_args, (std::vector<std::string>{"--anything", "--", "x"}));
}

TEST(Execute, ContextAndStreamsAreInherited) {
  Tree t;
  auto c = ctx::WithCancel(ctx::Context::Background());
  // Only the root gets the context and the writers; doctor has none of its own and must find them
  // through its parent.
  t.root->SetContext(c.ctx);
  bool done_seen = false;
  t.doctor->Run = [&](Command& cmd, const std::vector<std::string>&) -> Error {
    done_seen = cmd.Context().Done();
    return cmd.OutOrStdout().Write("hello\n");
  };
  // Cancelling after SetContext still reaches the command, as both refer to the same cancellation
  // state. The run isn't refused for it: the action starts and has to look at Done itself.
  c.cancel();
  ASSERT_FALSE(t.Run({"doctor"}).err);
  EXPECT_TRUE(done_seen);
  EXPECT_EQ(t.out.str(), "hello\n");
}

TEST(Execute, UnknownRootWordIsReturnedWithTheRoot) {
  Tree t;
  ExecResult r = t.Run({"bogus"});
  ASSERT_TRUE(r.err);
  // No child matched, so the result carries the command where the search ended.
  EXPECT_EQ(r.cmd, t.root.get());
  EXPECT_EQ(r.err.Message(), "unknown command \"bogus\" for \"app\"");
  EXPECT_EQ(t.err.str(), "");  // silenced: the caller presents it
}

TEST(Execute, UnsilencedErrorsArePrintedByTheParser) {
  Tree t;
  // SilenceUsage stays on, so the error line is the whole output.
  t.root->SilenceErrors = false;
  t.doctor->Run = [](Command&, const std::vector<std::string>&) { return Error::New("boom"); };
  (void)t.Run({"doctor"});
  EXPECT_EQ(t.err.str(), "Error: boom\n");
}

TEST(BuiltIns, HelpCommandShowsTheTargetsHelp) {
  Tree t;
  std::vector<std::string> helped;
  t.root->SetHelpFunc(
      [&](Command& c, const std::vector<std::string>&) { helped.push_back(c.CommandPath()); });
  // The words after help are resolved like a command path from the root, and the hook gets the
  // command they lead to, not the help command.
  ASSERT_FALSE(t.Run({"help", "kit", "install"}).err);
  EXPECT_EQ(helped, (std::vector<std::string>{"app kit install"}));
  // Tree never adds a help command; the run above did.
  Command* help = t.root->HelpCommand();
  ASSERT_NE(help, nullptr);
  EXPECT_TRUE(help->IsDefaultHelpCommand());
  EXPECT_FALSE(help->IsAvailableCommand());
  // The target's help sees the automatic -h flag.
  EXPECT_NE(t.install->Flags().Lookup("help"), nullptr);

  t.root->SetUsageFunc([](Command& c) { return c.OutOrStdout().Write("usage of root\n"); });
  // An unknown topic isn't a failure: the notice goes to err, the root's usage goes to out, and
  // the returned error stays empty.
  ASSERT_FALSE(t.Run({"help", "bogus"}).err);
  EXPECT_EQ(t.err.str(), "Unknown help topic [`bogus`]\n");
  EXPECT_EQ(t.out.str(), "usage of root\n");
}

TEST(BuiltIns, HelpCommandJoinsItsGroup) {
  Tree t;
  t.root->AddGroup({"diag", "Diagnose:"});
  // Creates the help command without a run, so that its group can be checked directly.
  t.root->InitDefaultHelpCmd();
  t.root->SetHelpCommandGroupID("diag");
  EXPECT_EQ(t.root->HelpCommand()->GroupID, "diag");
}

TEST(BuiltIns, CompletionCommandWritesScripts) {
  Tree t;
  // Hiding affects listings only: the command can still be found by name and run.
  t.root->Completion.HiddenDefaultCmd = true;
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    ASSERT_FALSE(t.Run({"completion", shell}).err);
    // The script calls the program back with this request word, so a script lacking it could offer
    // nothing.
    EXPECT_NE(t.out.str().find("__complete"), std::string::npos);
    EXPECT_NE(t.out.str().find("app"), std::string::npos);
  }
  Command* comp = t.root->FindChild("completion");
  ASSERT_NE(comp, nullptr);
  EXPECT_TRUE(comp->Hidden);
  // Each shell is a subcommand of its own, as the path in the message shows, and takes no
  // positional words.
  EXPECT_EQ(t.Run({"completion", "bash", "extra"}).err.Message(),
            "unknown command \"extra\" for \"app completion bash\"");
  // Descriptions can be left out of the requests the script makes.
  ASSERT_FALSE(t.Run({"completion", "bash", "--no-descriptions"}).err);
  // The longer word is looked for because it begins with "__complete", so a search for the short
  // one would match either form.
  EXPECT_NE(t.out.str().find("__completeNoDesc"), std::string::npos);
}

// The last word of a request is the one being completed. The reply has one candidate per line,
// with a tab and its description unless the NoDesc form was used, then a closing line of a colon
// and a number. For "ki" that is "kit", its description and ":4".
TEST(BuiltIns, CompletionRequests) {
  Tree t;
  ASSERT_FALSE(t.Run({"__complete", "ki"}).err);
  EXPECT_EQ(t.out.str(), "kit\tKit management\n:4\n");
  ASSERT_FALSE(t.Run({"__completeNoDesc", "kit", "ins"}).err);
  EXPECT_EQ(t.out.str(), "install\ninstall-path\n:4\n");
  ASSERT_FALSE(t.Run({"__complete", "doctor", "--f"}).err);
  EXPECT_EQ(t.out.str(), "--fix\tFix\n:4\n");
  // The value of a flag is left to the shell.
  ASSERT_FALSE(t.Run({"__complete", "kit", "install", "--target", ""}).err);
  EXPECT_EQ(t.out.str(), ":0\n");
  // The request command is added only once it is called, and stays hidden.
  Command* req = t.root->FindChild("__complete");
  ASSERT_NE(req, nullptr);
  EXPECT_TRUE(req->Hidden);
  // A second tree is needed because the request command stays in the first one once a request has
  // added it.
  Tree fresh;
  ASSERT_FALSE(fresh.Run({"doctor"}).err);
  EXPECT_EQ(fresh.root->FindChild("__complete"), nullptr);
}

TEST(Names, PathsUseLinesAndAvailability) {
  Tree t;
  EXPECT_EQ(t.install->Name(), "install");
  EXPECT_EQ(t.install->CommandPath(), "app kit install");
  // The name is the first word of the use text; the rest, "<kit>", returns only in the use line.
  // "[flags]" is appended to that.
  EXPECT_EQ(t.install->UseLine(), "app kit install <kit> [flags]");
  EXPECT_EQ(t.doctor->NameAndAliases(), "doctor, doc");
  // kit has no action of its own and is available through its runnable children. The empty group
  // below has neither, so it counts only as a help topic.
  EXPECT_TRUE(t.kit->IsAvailableCommand());
  EXPECT_FALSE(t.root->FindChild("secret")->IsAvailableCommand());
  auto empty_group = std::make_unique<Command>("empty", "Nothing inside");
  Command& g = t.root->AddCommand(std::move(empty_group));
  EXPECT_FALSE(g.IsAvailableCommand());
  EXPECT_TRUE(g.IsAdditionalHelpTopicCommand());
}

// The sets are worked out from the command's place in the tree, so no run is needed first. For
// install, target is local, while scope from kit and debug from the root are inherited.
TEST(Flags, LocalAndInheritedSets) {
  Tree t;
  FlagSet local = t.install->LocalFlags();
  FlagSet inherited = t.install->InheritedFlags();
  EXPECT_NE(local.Lookup("target"), nullptr);
  EXPECT_EQ(local.Lookup("scope"), nullptr);
  EXPECT_NE(inherited.Lookup("scope"), nullptr);
  EXPECT_NE(inherited.Lookup("debug"), nullptr);
  EXPECT_EQ(inherited.Lookup("target"), nullptr);
  // Own persistent flags are local to their owner.
  EXPECT_NE(t.kit->LocalFlags().Lookup("scope"), nullptr);
  // scope is declared on kit but persistent, so it is in kit's local set and missing from this
  // narrower one.
  EXPECT_EQ(t.kit->LocalNonPersistentFlags().Lookup("scope"), nullptr);
}

// A command attached by name whose real declaration is built on first look:
// the way a large table keeps a start from building commands it never runs.
struct Deferred {
  Tree t;
  // Counts calls of the factory; a second build would replace commands that callers may already
  // point to.
  int builds = 0;
  Command* tools = nullptr;

  Deferred() {
    // The factory captures this and may run long after the constructor, so a Deferred must not
    // move.
    auto stub = NewDeferredCommand("tools", "Tools", [this] {
      ++builds;
      auto real = std::make_unique<Command>("tools", "Tools");
      real->PersistentFlags().String("profile", "p", "default", "Profile");
      real->PersistentPreRun = [this](Command&, const std::vector<std::string>&) -> Error {
        t.log.push_back("tools pre-run");
        return {};
      };
      for (const char* name : {"zip", "lint"}) {
        auto sub = std::make_unique<Command>(std::string(name) + " [file]", name);
        sub->Run = [this, name = std::string(name)](Command& c,
                                                    const std::vector<std::string>& args) -> Error {
          // The "?" would show up in the log if profile could not be read through the subcommand,
          // that is, if the parent's persistent flag had not been adopted.
          t.log.push_back("run " + name + " " + c.Flags().GetString("profile").value_or("?"));
          t.ran_args = args;
          return {};
        };
        // Both levels are added out of alphabetical order, zip before lint and b before a, so that
        // sorting has a visible effect.
        for (const char* leaf : {"b", "a"}) sub->AddCommand(std::make_unique<Command>(leaf, leaf));
        real->AddCommand(std::move(sub));
      }
      return real;
    });
    // Set on the stub and not on the real declaration, to show that adoption keeps what the stub
    // had.
    stub->GroupID = "extra";
    t.root->AddGroup({"extra", "Extra:"});
    // The pointer stays valid after the build, since the stub takes over the declaration instead
    // of being replaced by it.
    tools = &t.root->AddCommand(std::move(stub));
  }
};

TEST(Adoption, NothingIsBuiltUntilTheCommandIsLookedAt) {
  Deferred d;
  ASSERT_FALSE(d.t.Run({"doctor"}).err);
  // Listing the command in the root's help needs only the name and short text of the stub.
  EXPECT_FALSE(d.t.Run({"--help"}).err);
  EXPECT_TRUE(strutil::Contains(d.t.out.str(), "tools")) << d.t.out.str();
  EXPECT_EQ(d.builds, 0);
  EXPECT_FALSE(d.tools->Prepared());
}

TEST(Adoption, TheAdoptedDeclarationRunsInThePlaceOfTheStub) {
  Deferred d;
  // -p exists only in the deferred declaration and comes before the subcommand. The build must
  // therefore happen during the search, or "fast" could not be told from a child name and lint
  // would not be found.
  ExecResult r = d.t.Run({"tools", "-p", "fast", "lint", "x.txt"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(d.t.log, (std::vector<std::string>{"tools pre-run", "run lint fast"}));
  EXPECT_EQ(d.t.ran_args, std::vector<std::string>{"x.txt"});
  EXPECT_EQ(r.cmd->CommandPath(), "app tools lint");
  // The stub's place stays: its parent, group and the word it was called by.
  EXPECT_EQ(d.tools->Parent(), d.t.root.get());
  EXPECT_EQ(d.tools->GroupID, "extra");
  EXPECT_EQ(d.tools->CalledAs(), "tools");
  EXPECT_FALSE(d.tools->Runnable());
  // The second run uses the commands already built: profile is back at its default and the build
  // count stays at 1.
  ASSERT_FALSE(d.t.Run({"tools", "zip"}).err);
  EXPECT_EQ(d.t.log, (std::vector<std::string>{"tools pre-run", "run zip default"}));
  EXPECT_EQ(d.builds, 1);
}

TEST(Adoption, ADirectCallBuildsAndRunsWhatWasAdopted) {
  Deferred d;
  // Calls the action directly, without ExecuteC, so the build has to be triggered from the stub's
  // own action.
  Error err = d.tools->Run(*d.tools, {});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(d.builds, 1);
  // The adopted declaration is a group: the call shows its help.
  EXPECT_TRUE(strutil::Contains(d.t.out.str(), "app tools [command]")) << d.t.out.str();
}

TEST(Adoption, AnAdoptedSubtreeIsSortedWhenTheTreeSortsOnPreparation) {
  Deferred d;
  // Must be set before the first look, because Commands() below is what builds the subtree. The
  // declared order zip, lint with leaves b, a then comes out as lint, a, b, zip, a, b.
  d.t.root->SetSortChildrenOnPrepare(true);
  std::vector<std::string> order;
  for (Command* sub : d.tools->Commands()) {
    order.push_back(sub->Name());
    for (Command* leaf : sub->Commands()) order.push_back(leaf->Name());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"lint", "a", "b", "zip", "a", "b"}));
}

TEST(FileManagerGuard, ExplainsAndStopsBeforeAnyCommand) {
  Tree t;
  // A reference to shared state: changes through g affect later runs of any tree, hence the saved
  // copy.
  FileManagerGuard& g = GetFileManagerGuard();
  FileManagerGuard saved = g;
  g.StartedByFileManager = [] { return true; };
  // Zero display time, so the test doesn't wait while the text is shown.
  g.DisplayFor = std::chrono::milliseconds(0);
  ExecResult r = t.Run({"doctor"});
  // Copied now because the next Run clears err.
  std::string shown = t.err.str();
  // The fake check still answers true, so this run passes only because Enabled is off.
  g.Enabled = false;
  ExecResult off = t.Run({"doctor"});
  // Restored before the first ASSERT, which would leave the function on failure and skip anything
  // after it.
  g = saved;
  ASSERT_TRUE(r.err);
  EXPECT_EQ(errors::ExitCodeFor(r.err), 1);
  EXPECT_TRUE(errors::SuppressErrorBox(r.err));
  EXPECT_EQ(shown, kFileManagerGuardText);
  EXPECT_FALSE(off.err);
  EXPECT_EQ(t.log, (std::vector<std::string>{"run doctor"}));
}

}  // namespace
}  // namespace zv::cmdtree
