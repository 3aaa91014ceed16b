#include "cli/cmdtree/tree.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/help/helpspec.h"
#include "cli/render/envelope.h"

namespace zv::cmdtree {
namespace {

using Words = std::vector<std::string>;

std::string Join(const Words& w) { return strutil::Join(w, " "); }

TEST(JSONRequested, Table) {
  const std::vector<std::pair<Words, bool>> cases = {
      {{}, false},
      {{"--json"}, true},
      {{"doctor", "--json"}, true},
      {{"--json=false", "doctor", "--json"}, true},  // the last occurrence wins
      {{"--json", "--json=false"}, false},
      {{"--json=yes"}, false},
      {{"--json=1"}, true},
      {{"--json=T"}, true},
      {{"--json=True"}, true},
      {{"--json=F"}, false},
      {{"--json="}, false},
      {{"--", "--json"}, false},
      {{"run", "--", "--json"}, false},
      {{"--name", "--json"}, true},  // textual: a flag's value counts too
      {{"-json"}, false},
  };
  for (const auto& [words, want] : cases) {
    EXPECT_EQ(JSONRequested(words), want) << Join(words);
  }
}

TEST(ExtractFullHelpFlag, Table) {
  struct Case {
    Words in;
    Words out;
    bool full;
  };
  const std::vector<Case> cases = {
      {{"help", "--all"}, {"help"}, true},
      {{"doctor", "--help", "--full"}, {"doctor", "--help"}, true},
      {{"--all", "-h"}, {"-h"}, true},
      {{"kit", "--help=true", "--all", "--full"}, {"kit", "--help=true"}, true},
      {{"doctor", "--all"}, {"doctor", "--all"}, false},  // no help request: kept
      {{"--help", "--", "--all"}, {"--help", "--", "--all"}, false},
      {{"--help"}, {"--help"}, false},                                    // nothing removed
      {{"doctor", "help", "--all"}, {"doctor", "help", "--all"}, false},  // help not first
      {{"--all", "help"}, {"help"}, true},
      {{"--help=false", "--all"}, {"--help=false", "--all"}, false},
      {{"--", "-h", "--all"}, {"--", "-h", "--all"}, false},
  };
  for (const auto& c : cases) {
    auto [out, full] = ExtractFullHelpFlag(c.in);
    EXPECT_EQ(out, c.out) << Join(c.in);
    EXPECT_EQ(full, c.full) << Join(c.in);
  }
}

TEST(RootHelpOnly, Table) {
  const std::vector<std::pair<Words, bool>> cases = {
      {{"-V", "--help"}, true},
      {{"-hV"}, true},
      {{"-Vh"}, true},
      {{"-h"}, true},
      {{"--help=true", "--verbose=1", "--all"}, true},
      {{"-V"}, false},  // nothing asks for help
      {{"--verbose", "--full"}, false},
      {{}, false},
      {{"-hVx"}, false},
      {{"doctor", "-h"}, false},
      {{"--help=false"}, false},
      {{"-h", "--json"}, false},
      {{"--hV"}, false},
  };
  for (const auto& [words, want] : cases) {
    EXPECT_EQ(RootHelpOnly(words), want) << Join(words);
  }
}

// A small tree through the real builder: "doctor" (universal flags, runnable)
// in the diagnostics group and "kit" with "install" in the kits group.
struct Built {
  std::unique_ptr<Command> root;
  io::StringWriter out, err;
  Metadata seen;
  std::vector<std::string> log;

  explicit Built(BuildDeps deps = {}, std::string version = "") {
    auto attach = deps.AttachGroupedChildren;
    deps.AttachGroupedChildren = [this, attach](Command& root, const Metadata& m) {
      seen = m;
      auto doctor = std::make_unique<Command>("doctor", "Run health checks");
      flags::RegisterUniversal(*doctor);
      doctor->Flags().Bool("fix", "", false, "Repair what can be repaired");
      doctor->GroupID = kGroupDiagnostics;
      doctor->Run = [this](Command& c, const std::vector<std::string>&) -> Error {
        log.push_back("doctor");
        if (c.Flags().Changed("fix")) return Error::New("cannot fix");
        return {};
      };
      help::ConfigureHelp(doctor.get(), help::HelpSpec{"Checks."});
      root.AddCommand(std::move(doctor));
      auto kit = std::make_unique<Command>("kit", "Kit management commands");
      kit->GroupID = kGroupKits;
      auto install = std::make_unique<Command>("install", "Install a kit");
      install->Run = [this](Command&, const std::vector<std::string>&) -> Error {
        log.push_back("install");
        return {};
      };
      help::ConfigureHelp(install.get(), help::HelpSpec{"Installs."});
      kit->AddCommand(std::move(install));
      help::ConfigureHelp(kit.get(), help::HelpSpec{"Kits."});
      root.AddCommand(std::move(kit));
      if (attach) attach(root, m);
    };
    root = BuildWithDeps(version, "", "", std::move(deps));
    root->SetOut(&out);
    root->SetErr(&err);
  }
  ExecResult Run(Words args) {
    out.clear();
    err.clear();
    return Execute(ctx::Context::Background(), *root, std::move(args));
  }
};

TEST(BuildTree, RootSettingsGroupsAndBuiltIns) {
  Built b;
  EXPECT_EQ(b.seen.Version, "dev");
  EXPECT_EQ(b.seen.Commit, "none");
  EXPECT_EQ(b.seen.Date, "unknown");
  EXPECT_EQ(b.root->Use, "zv");
  EXPECT_EQ(b.root->Short, "Zolvane CLI");
  EXPECT_TRUE(TraverseRunHooks());
  std::vector<std::string> ids, titles;
  for (const Group& g : b.root->Groups()) {
    ids.push_back(g.ID);
    titles.push_back(g.Title);
  }
  EXPECT_EQ(ids, (Words{"lifecycle", "kits", "adapters", "diagnostics", "advanced"}));
  EXPECT_EQ(titles, (Words{"Project lifecycle:", "Kits, skills & agents:", "Runtime adapters:",
                           "Inspect & diagnose:", "Account & advanced:"}));
  Command* version = b.root->FindChild("version");
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(version->Hidden);
  Command* help = b.root->FindChild("help");
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->GroupID, kGroupDiagnostics);
  Command* completion = b.root->FindChild("completion");
  ASSERT_NE(completion, nullptr);
  EXPECT_TRUE(completion->Hidden);
  Words shells;
  for (Command* c : completion->Commands()) shells.push_back(c->Name());
  EXPECT_EQ(shells, (Words{"bash", "fish", "powershell", "zsh"}));
  // Every command of the tree carries a help spec.
  std::function<void(Command&)> check = [&](Command& c) {
    EXPECT_TRUE(help::HelpSpecFor(&c).found) << c.CommandPath();
    for (Command* k : c.Commands()) check(*k);
  };
  check(*b.root);
  // Children are sorted by name.
  Words names;
  for (Command* c : b.root->Commands()) names.push_back(c->Name());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(BuildTree, PreRunChainOrderAndHooksOfEveryAncestor) {
  BuildDeps deps;
  std::vector<std::string> log;
  auto step = [&log](std::string name) -> PreRunStep {
    return [&log, name](RunFunc prev) -> RunFunc {
      return [&log, name, prev](Command& c, const std::vector<std::string>& a) -> Error {
        if (prev) ZV_TRY_STATUS(prev(c, a));
        log.push_back(name);
        return {};
      };
    };
  };
  deps.AutoUpdateTrigger = step("trigger");
  deps.CLIPathBackfill = step("backfill");
  deps.SkillStoreScope = step("scope");
  deps.RuntimeHomeSettle = step("retarget");
  Built b(std::move(deps));
  b.root->FindChild("kit")->PersistentPreRun = [&log](Command&, const std::vector<std::string>&) {
    log.push_back("kit");
    return Error();
  };
  ASSERT_FALSE(b.Run({"kit", "install"}).err);
  EXPECT_EQ(log, (Words{"trigger", "backfill", "scope", "retarget", "kit"}));
  EXPECT_EQ(b.log, (Words{"install"}));
  // Not for help, version or flag errors.
  log.clear();
  (void)b.Run({"kit", "install", "--help"});
  (void)b.Run({"--version"});
  (void)b.Run({"doctor", "--bogus"});
  EXPECT_TRUE(log.empty());
}

TEST(BuildTree, EmptyChainSlotsStillRun) {
  Built b;
  ASSERT_FALSE(b.Run({"doctor"}).err);
  EXPECT_EQ(b.log, (Words{"doctor"}));
}

TEST(ExecuteTree, VersionFlag) {
  Built b({}, "3.4.0-beta.1");
  for (const char* flag : {"--version", "-v"}) {
    ExecResult r = b.Run({flag});
    EXPECT_FALSE(r.err);
    EXPECT_EQ(b.out.str(), "zv 3.4.0-beta.1\n");
    EXPECT_EQ(b.err.str(), "");
  }
  ExecResult r = b.Run({"doctor", "--version"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "unknown flag: --version");
  EXPECT_EQ(errors::ExitCodeFor(r.err), 2);
}

TEST(ExecuteTree, FlagErrorPrintsTextAndUsage) {
  Built b;
  ExecResult r = b.Run({"doctor", "--bogus"});
  ASSERT_TRUE(r.err);
  const FlagParseError* fpe = AsFlagParseError(r.err);
  ASSERT_NE(fpe, nullptr);
  EXPECT_FALSE(fpe->JSON);
  EXPECT_EQ(fpe->Err.Message(), "unknown flag: --bogus");
  EXPECT_EQ(errors::ExitCodeFor(r.err), 2);
  const std::string& e = b.err.str();
  EXPECT_EQ(e.rfind("unknown flag: --bogus\n\nUsage:\n  zv doctor [flags]\n", 0), 0u) << e;
  EXPECT_NE(e.find("--fix"), std::string::npos);
  EXPECT_EQ(b.out.str(), "");
  EXPECT_TRUE(b.log.empty());
}

TEST(ExecuteTree, FlagErrorInJSONWritesOneEnvelope) {
  for (Words args : {Words{"doctor", "--bogus", "--json"}, Words{"doctor", "--json", "--bogus"},
                     Words{"--json"}}) {
    Built b;
    ExecResult r = b.Run(args);
    ASSERT_TRUE(r.err);
    const FlagParseError* fpe = AsFlagParseError(r.err);
    ASSERT_NE(fpe, nullptr);
    EXPECT_TRUE(fpe->JSON);
    std::string want = std::string("{\"schema_version\":1,\"error\":\"") +
                       (args.size() == 1 ? "unknown flag: --json" : "unknown flag: --bogus") +
                       "\",\"error_code\":\"validation_failed\",\"exit_code\":2}\n";
    EXPECT_EQ(b.err.str(), want);
    EXPECT_EQ(b.out.str(), "");
    EXPECT_TRUE(render::JSONErrorWritten());
  }
}

TEST(ExecuteTree, VerboseAtTheRootGetsRemediation) {
  Built b;
  ExecResult r = b.Run({"-V"});
  ASSERT_TRUE(r.err);
  const FlagParseError* fpe = AsFlagParseError(r.err);
  ASSERT_NE(fpe, nullptr);
  EXPECT_EQ(fpe->Reason, "cli.verbose_needs_command");
  auto rem = errors::RemediationOf(r.err);
  ASSERT_TRUE(rem.has_value());
  EXPECT_EQ(rem->steps.size(), 3u);
  EXPECT_EQ(b.err.str().rfind(
                "unknown shorthand flag: 'V' in -V\n"
                "  -> -V is --verbose, a per-command diagnostic flag; it is not the version "
                "flag.\n"
                "  -> Put -V after the command for extra diagnostics: `zv <command> -V`, for "
                "example `zv doctor -V`.\n"
                "  -> Run `zv --version` to print the version.\n\nUsage:\n",
                0),
            0u)
      << b.err.str();

  r = b.Run({"--verbose"});
  EXPECT_EQ(AsFlagParseError(r.err)->Reason, "cli.verbose_needs_command");
  // Below the root -V is an ordinary flag error.
  r = b.Run({"kit", "install", "-V"});
  ASSERT_NE(AsFlagParseError(r.err), nullptr);
  EXPECT_EQ(AsFlagParseError(r.err)->Reason, "");
}

TEST(ExecuteTree, VerboseWithHelpShowsRootHelp) {
  for (Words args : {Words{"-V", "--help"}, Words{"-hV"}, Words{"-Vh"}}) {
    Built b;
    ExecResult r = b.Run(args);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_NE(b.out.str().find("Usage:"), std::string::npos);
    EXPECT_EQ(b.err.str(), "");
  }
}

TEST(ExecuteTree, FullHelpAnnotationLastsOneRun) {
  Built b;
  ASSERT_FALSE(b.Run({"help", "--all"}).err);
  EXPECT_EQ(b.root->Annotations[kFullHelpAnnotation], "true");
  ASSERT_FALSE(b.Run({"doctor", "--help", "--full"}).err);
  EXPECT_EQ(b.root->Annotations.count(kFullHelpAnnotation), 1u);
  ASSERT_FALSE(b.Run({"doctor"}).err);
  EXPECT_EQ(b.root->Annotations.count(kFullHelpAnnotation), 0u);
  // --all without a help request stays a flag and fails.
  ExecResult r = b.Run({"doctor", "--all"});
  ASSERT_NE(AsFlagParseError(r.err), nullptr);
  EXPECT_EQ(r.err.Message(), "unknown flag: --all");
}

TEST(ExecuteTree, RunsStartClean) {
  Built b;
  render::AddEnvelopeNotice("stale", "from an earlier run");
  render::MarkJSONErrorWritten();
  render::MarkJSONResultWritten();
  ASSERT_FALSE(b.Run({"doctor"}).err);
  EXPECT_TRUE(render::CurrentEnvelopeNotices().empty());
  EXPECT_FALSE(render::JSONErrorWritten());
  EXPECT_FALSE(render::JSONResultWritten());
}

TEST(ExecuteTree, UnknownRootWordFailsWithExitOne) {
  Built b;
  ExecResult r = b.Run({"doctr"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(AsFlagParseError(r.err), nullptr);
  EXPECT_EQ(errors::ExitCodeFor(r.err), 1);
  EXPECT_EQ(r.err.Message().rfind("unknown command \"doctr\" for \"zv\"", 0), 0u);
  EXPECT_TRUE(b.log.empty());
}

TEST(ExecuteTree, NoArgumentsShowRootHelp) {
  Built b;
  ASSERT_FALSE(b.Run({}).err);
  EXPECT_NE(b.out.str().find("Usage:"), std::string::npos);
  // The hidden commands are not listed; help is, under its group.
  EXPECT_EQ(b.out.str().find("\n  completion"), std::string::npos);
  EXPECT_EQ(b.out.str().find("\n  version "), std::string::npos);
  size_t group = b.out.str().find("Inspect & diagnose:");
  ASSERT_NE(group, std::string::npos);
  EXPECT_NE(b.out.str().find("  help", group), std::string::npos);
}

TEST(ExecuteTree, CompletionIsHiddenButRuns) {
  Built b;
  ASSERT_FALSE(b.Run({"completion", "bash"}).err);
  EXPECT_NE(b.out.str().find("complete -o default -F"), std::string::npos);
}

TEST(VersionCommand, PlainQuietAndJSON) {
  Built b({}, "");
  ASSERT_FALSE(b.Run({"version"}).err);
  EXPECT_EQ(b.out.str(), "zv dev\n");  // a writer that is not a terminal: plain
  ASSERT_FALSE(b.Run({"version", "extra", "words"}).err);
  EXPECT_EQ(b.out.str(), "zv dev\n");
  ASSERT_FALSE(b.Run({"version", "--quiet"}).err);
  EXPECT_EQ(b.out.str(), "");
  for (Words args : {Words{"version", "--json"}, Words{"version", "--json", "-q"}}) {
    ASSERT_FALSE(b.Run(args).err);
    auto doc = json::Decode(b.out.str());
    ASSERT_TRUE(doc.ok()) << b.out.str();
    const json::Object& o = doc->as_object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : o) keys.push_back(k);
    EXPECT_EQ(keys, (Words{"schema_version", "kind", "data"}));
    EXPECT_EQ(o.Find("kind")->as_string(), "version");
    std::vector<std::string> data_keys;
    for (const auto& [k, v] : o.Find("data")->as_object()) data_keys.push_back(k);
    EXPECT_EQ(data_keys, (Words{"version", "commit", "compiler", "date"}));
    EXPECT_EQ(o.Find("data")->as_object().Find("version")->as_string(), "dev");
    EXPECT_EQ(o.Find("data")->as_object().Find("commit")->as_string(), "none");
    EXPECT_EQ(o.Find("data")->as_object().Find("date")->as_string(), "unknown");
  }
}

// A run of `version` with nothing but its flags leaves the table's commands
// unattached; everything else attaches them, and the version run's output,
// exit and pre-run hooks are those of a tree that has them all.
TEST(VersionCommand, BareRunLeavesTheTableOutAndRunsTheSame) {
  const std::vector<std::pair<Words, bool>> cases = {
      {{"version"}, false},
      {{"version", "--json"}, false},
      {{"version", "-q", "--json=true"}, false},
      {{"version", "--bogus"}, false},
      {{"version", "--help"}, true},
      {{"version", "--help=true"}, true},
      {{"version", "-h"}, true},
      {{"version", "-qh"}, true},
      {{"version", "extra"}, true},
      {{"version", "--", "-q"}, true},
      {{"--json", "version"}, true},
      {{"doctor"}, true},
      {{"versions"}, true},
      {{}, true},
  };
  for (const auto& [args, attached] : cases) {
    std::vector<std::string> hooks[2];
    auto runWith = [&args](std::vector<std::string>& log, Words processArgs) {
      BuildDeps deps;
      deps.ProcessArgs = std::move(processArgs);
      deps.AutoUpdateTrigger = [&log](RunFunc prev) -> RunFunc {
        return [&log, prev](Command& c, const std::vector<std::string>& a) -> Error {
          if (prev) ZV_TRY_STATUS(prev(c, a));
          log.push_back("trigger");
          return {};
        };
      };
      auto b = std::make_unique<Built>(std::move(deps));
      int code = errors::ExitCodeFor(b->Run(args).err);
      std::string out = b->out.str(), err = b->err.str();
      return std::make_tuple(std::move(b), out, err, code);
    };
    auto [lean, leanOut, leanErr, leanCode] = runWith(hooks[0], args);
    auto [full, fullOut, fullErr, fullCode] = runWith(hooks[1], {});
    Command* doctor = lean->root->Find({"doctor"}).cmd;
    EXPECT_EQ(doctor != nullptr && doctor != lean->root.get(), attached) << Join(args);
    EXPECT_EQ(leanOut, fullOut) << Join(args);
    EXPECT_EQ(leanErr, fullErr) << Join(args);
    EXPECT_EQ(leanCode, fullCode) << Join(args);
    EXPECT_EQ(hooks[0], hooks[1]) << Join(args);
  }
}

}  // namespace
}  // namespace zv::cmdtree
