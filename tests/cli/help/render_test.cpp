#include "cli/help/render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/term/theme.h"

namespace zv::help {
namespace {

using cmdtree::Command;

Error Noop(Command&, const std::vector<std::string>&) { return {}; }

HelpSpec Spec(std::string details, std::vector<std::string> examples = {}) {
  HelpSpec s;
  s.Details = std::move(details);
  s.Examples = std::move(examples);
  return s;
}

// A command with a spec; runnable unless told otherwise.
std::unique_ptr<Command> Cmd(std::string use, std::string summary, HelpSpec spec = {},
                             bool runnable = true) {
  auto c = std::make_unique<Command>(std::move(use), std::move(summary));
  if (runnable) c->Run = Noop;
  ConfigureHelp(c.get(), std::move(spec));
  return c;
}

Command& Add(Command& parent, std::unique_ptr<Command> child, std::string group = {}) {
  child->GroupID = std::move(group);
  return parent.AddCommand(std::move(child));
}

// Commands below a root: only the root (and commands named zv) end their
// help with the footer.
struct Owner {
  std::unique_ptr<Command> root = Cmd("zv", "Root", HelpSpec{}, false);
  Command& Add(std::unique_ptr<Command> child) { return root->AddCommand(std::move(child)); }
};

std::string Help(Command& c, const HelpStyles& s = HelpStyles::Plain(80)) {
  Result<std::string> r = RenderHelpString(c, s);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

HelpStyles Tagged(int width = 80) {
  HelpStyles s;
  s.NoColor = false;
  s.Width = width;
  s.Muted = [](std::string_view t) { return "<m>" + std::string(t) + "</m>"; };
  s.Heading = [](std::string_view t) { return "<h>" + std::string(t) + "</h>"; };
  s.Accent = [](std::string_view t) { return "<a>" + std::string(t) + "</a>"; };
  return s;
}

bool Contains(const std::string& s, const std::string& sub) {
  return s.find(sub) != std::string::npos;
}

// Sets or removes an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct GoldenTree {
  std::unique_ptr<Command> root;
  Command* doctor = nullptr;
  GoldenTree() {
    root = Cmd("zv", "Zolvane CLI",
               Spec("Multi-agent toolkit. Start with project lifecycle commands, then use kit and "
                    "skill commands for finer control.",
                    {"zv init", "zv doctor  # check health"}),
               false);
    root->AddGroup({"life", "Project lifecycle:"});
    root->AddGroup({"diag", "Inspect & diagnose:"});
    HelpSpec doctorSpec = Spec("Checks things.");
    doctorSpec.Effects = "Read-only.";
    doctor = &Add(*root, Cmd("doctor", "Run health checks on the Zolvane installation", doctorSpec),
                  "diag");
    Add(*root, Cmd("misc", "Odds and ends"));
    Add(*root, Cmd("init [dir]", "Initialize a Zolvane project"), "life");
    Command& version = Add(*root, Cmd("version", "Print version information"));
    version.Hidden = true;
  }
};

TEST(FullHelp, RootGolden) {
  GoldenTree t;
  EXPECT_EQ(Help(*t.root),
            "Zolvane CLI\n"
            "\n"
            "Multi-agent toolkit. Start with project lifecycle commands, then use kit and\n"
            "skill commands for finer control.\n"
            "\n"
            "Usage:\n"
            "  zv [command]\n"
            "\n"
            "Examples:\n"
            "  zv init\n"
            "  zv doctor # check health\n"
            "\n"
            "Project lifecycle:\n"
            "  init    Initialize a Zolvane project\n"
            "\n"
            "Inspect & diagnose:\n"
            "  doctor  Run health checks on the Zolvane installation\n"
            "\n"
            "Additional Commands:\n"
            "  misc    Odds and ends\n"
            "\n"
            "Use \"zv [command] --help\" for more info.\n"
            "\n"
            "Docs: https://docs.zolvane.dev\n"
            "Feedback: https://github.com/zolvane/zv/issues\n");
}

TEST(FullHelp, LeafGolden) {
  GoldenTree t;
  EXPECT_EQ(Help(*t.doctor),
            "Run health checks on the Zolvane installation\n"
            "\n"
            "Checks things.\n"
            "\n"
            "Usage:\n"
            "  zv doctor\n"
            "\n"
            "Effects:\n"
            "  Read-only.\n"
            "\n"
            "Exit status:\n"
            "  0 success, 1 command failure, 2 invalid flags or arguments\n");
}

TEST(FullHelp, ColouredExamplesHeadingsAndRows) {
  GoldenTree t;
  std::string out = Help(*t.root, Tagged());
  EXPECT_TRUE(Contains(out, "<h>Usage:</h>\n  zv [command]"));
  EXPECT_TRUE(
      Contains(out, "<h>Examples:</h>\n  <a>zv init</a>\n  <a>zv doctor</a><m> # check health</m>"))
      << out;
  EXPECT_TRUE(Contains(out, "\n  <a>init    </a><m>Initialize a Zolvane project</m>\n")) << out;
  EXPECT_TRUE(Contains(out, "<m>Use \"zv [command] --help\" for more info.</m>")) << out;
  EXPECT_TRUE(Contains(out, "<m>Docs: https://docs.zolvane.dev</m>\n<m>Feedback: ")) << out;
}

TEST(FullHelp, WidthIsTheThemeWidthClampedTo40Through100) {
  std::string details;
  for (int i = 0; i < 80; ++i) details += "word" + std::to_string(i % 10) + " ";
  struct Case {
    int theme, want;
  };
  for (const Case& tc : std::vector<Case>{{200, 100}, {100, 100}, {40, 40}, {10, 40}}) {
    auto c = Cmd("x", "X", Spec(details));
    std::string out = Help(*c, HelpStyles::Plain(tc.theme));
    int widest = 0;
    for (const std::string& line : strutil::Split(out, "\n"))
      widest = std::max(widest, CellWidth(line));
    EXPECT_LE(widest, tc.want) << tc.theme;
    EXPECT_GE(widest, tc.want - 6) << "the details should fill the lines at width " << tc.want;
  }
}

TEST(FullHelp, ScriptedFlagsTurnColourOff) {
  ScopedEnv ni("ZV_NO_INTERACTIVE", nullptr);
  ScopedEnv yes("ZV_YES", nullptr);
  struct Case {
    std::string name;
    std::string flag;  // set on the command line; empty for none
    bool coloured;
  };
  for (const Case& tc : std::vector<Case>{{"nothing set", "", true},
                                          {"--json", "json", false},
                                          {"--quiet", "quiet", false},
                                          {"--no-interactive", "no-interactive", false},
                                          {"--verbose keeps colour", "verbose", true},
                                          {"--yes keeps colour", "yes", true}}) {
    auto c = Cmd("x", "X", Spec("Details."));
    flags::RegisterUniversal(*c);
    if (!tc.flag.empty()) {
      ASSERT_FALSE(c->Flags().Set(tc.flag, "true")) << tc.name;
    }
    std::string out = Help(*c, Tagged());
    EXPECT_EQ(Contains(out, "<h>"), tc.coloured) << tc.name << "\n" << out;
    if (!tc.coloured) {
      EXPECT_FALSE(Contains(out, "<")) << tc.name;
    }
  }
}

TEST(FullHelp, NonInteractiveEnvironmentTurnsColourOff) {
  ScopedEnv ni("ZV_NO_INTERACTIVE", "1");
  auto c = Cmd("x", "X", Spec("Details."));
  flags::RegisterUniversal(*c);
  EXPECT_FALSE(Contains(Help(*c, Tagged()), "<h>"));
}

TEST(FullHelp, SomeUniversalFlagsOnlyKeepColour) {
  auto c = Cmd("x", "X", Spec("Details."));
  c->Flags().Bool("json", "", false, "Output JSON");
  c->Flags().Bool("quiet", "q", false, "Quiet");
  ASSERT_FALSE(c->Flags().Set("json", "true"));
  EXPECT_TRUE(Contains(Help(*c, Tagged()), "<h>Usage:</h>"));
}

TEST(FullHelp, GroupWithOnlyHiddenChildrenListsNothing) {
  Owner o;
  Command& group = o.Add(Cmd("grp", "A group", Spec("Holds things."), false));
  Command& hidden = Add(group, Cmd("secret", "Secret"));
  hidden.Hidden = true;
  std::string out = Help(group);
  EXPECT_EQ(out, "A group\n\nHolds things.\n\nUsage:\n  zv grp\n");
}

TEST(FullHelp, RunnableWithChildrenShowsBothUsageLines) {
  auto root = Cmd("zv", "Root", Spec(""), false);
  Command& parent = Add(*root, Cmd("plan [name]", "Plans"));
  Add(parent, Cmd("list", "List plans"));
  std::string out = Help(parent);
  EXPECT_TRUE(Contains(out, "Usage:\n  zv plan [name]\n  zv plan [command]\n\nCommands:\n")) << out;
  EXPECT_TRUE(Contains(out, "\n  list  List plans\n")) << out;
  EXPECT_TRUE(Contains(out, "Use \"zv plan [command] --help\" for more info.\n")) << out;
  EXPECT_FALSE(Contains(out, "Docs:")) << "only the root and commands named zv get the footer";
}

TEST(FullHelp, CommandNamedZvEndsWithTheFooter) {
  auto root = Cmd("app", "Root", Spec(""), false);
  Command& zv = Add(*root, Cmd("zv", "Nested"));
  std::string out = Help(zv);
  EXPECT_TRUE(strutil::HasSuffix(out,
                                 "\n\nDocs: https://docs.zolvane.dev\nFeedback: "
                                 "https://github.com/zolvane/zv/issues\n"))
      << out;
}

TEST(FullHelp, ChildrenWithoutGroupsAreListedUnderCommands) {
  auto root = Cmd("zv", "Root", Spec(""), false);
  Add(*root, Cmd("b", "Second"));
  Add(*root, Cmd("a", "First"));
  std::string out = Help(*root);
  EXPECT_TRUE(Contains(out, "\n\nCommands:\n  a  First\n  b  Second\n")) << out;
  EXPECT_FALSE(Contains(out, "Additional Commands:"));
}

TEST(FullHelp, ChildInAnUnknownGroupIsNotListed) {
  auto root = Cmd("zv", "Root", Spec(""), false);
  root->AddGroup({"g", "Group:"});
  Add(*root, Cmd("a", "First"), "g");
  Add(*root, Cmd("lost", "In no group of the root"), "nowhere");
  std::string out = Help(*root);
  EXPECT_TRUE(Contains(out, "Group:\n  a     First\n")) << out;
  EXPECT_FALSE(Contains(out, "lost")) << out;
}

TEST(FullHelp, AutomaticAndHiddenHelpCommandsAreListed) {
  auto root = Cmd("zv", "Root", Spec(""), false);
  root->AddGroup({"diag", "Inspect & diagnose:"});
  Add(*root, Cmd("doctor", "Check"), "diag");
  root->SetHelpCommandGroupID("diag");
  root->InitDefaultHelpCmd();
  ASSERT_NE(root->HelpCommand(), nullptr);
  ConfigureHelp(root->HelpCommand(), Spec("Display help for any Zolvane command."));
  std::string out = Help(*root);
  EXPECT_TRUE(
      Contains(out, "Inspect & diagnose:\n  doctor  Check\n  help    Help about any command\n"))
      << out;

  auto other = Cmd("zv", "Root", Spec(""), false);
  Add(*other, Cmd("run", "Run"));
  Command& hiddenHelp = Add(*other, Cmd("help", "My help"));
  hiddenHelp.Hidden = true;
  out = Help(*other);
  EXPECT_TRUE(Contains(out, "Commands:\n  help  My help\n  run   Run\n")) << out;
}

TEST(FullHelp, LongNamesMoveSummariesBelow) {
  auto root = Cmd("zv", "Root", Spec(""), false);
  const std::string name(30, 'n');
  Add(*root, Cmd(name, "A summary that is placed on its own line below the long name"));
  std::string out = Help(*root, HelpStyles::Plain(40));
  EXPECT_TRUE(Contains(out, "Commands:\n  " + name +
                                "  \n  A summary that is placed on its own\n"
                                "  line below the long name\n"))
      << out;
}

TEST(FullHelp, WrappedSummaryContinuesAtTheSummaryColumn) {
  auto root = Cmd("zv", "Root", Spec(""), false);
  Add(*root, Cmd("ab", "one two three four five six seven eight nine ten eleven twelve"));
  std::string out = Help(*root, HelpStyles::Plain(40));
  EXPECT_TRUE(Contains(out,
                       "\n  ab  one two three four five six seven\n"
                       "      eight nine ten eleven twelve\n"))
      << out;
}

TEST(FullHelp, ExitStatusRows) {
  HelpSpec s = Spec("");
  s.ExitCodes = std::vector<ExitCode>{{0, "success"}, {3, "not confirmed"}, {10, "ten"}};
  Owner o;
  Command* c = &o.Add(Cmd("x", "", s));
  EXPECT_EQ(Help(*c),
            "Usage:\n  zv x\n\nExit status:\n  0   success\n  3   not confirmed\n  10  ten\n");

  s.ExitCodes = std::vector<ExitCode>{
      {-1, "negative codes widen the column by their sign"},
      {4, "a long meaning that wraps onto a second line and keeps its column"}};
  Command* d = &o.Add(Cmd("y", "", s));
  EXPECT_EQ(Help(*d, HelpStyles::Plain(40)),
            "Usage:\n  zv y\n\nExit status:\n"
            "  -1  negative codes widen the column by\n"
            "      their sign\n"
            "  4   a long meaning that wraps onto a\n"
            "      second line and keeps its column\n");

  std::string coloured = Help(*c, Tagged());
  EXPECT_TRUE(
      Contains(coloured, "  <m>0 </m>  success\n  <m>3 </m>  not confirmed\n  <m>10</m>  ten"))
      << coloured;
}

TEST(FullHelp, GroupShowsOutputButNoEffectsOrExitStatus) {
  HelpSpec s = Spec("About.");
  s.Effects = "Changes things.";
  s.Output = "Writes a table.";
  s.ExitCodes = std::vector<ExitCode>{{0, "ok"}, {5, "missing"}};
  Owner o;
  Command& group = o.Add(Cmd("grp", "Group", s, false));
  std::string out = Help(group);
  EXPECT_EQ(out, "Group\n\nAbout.\n\nUsage:\n  zv grp\n\nOutput:\n  Writes a table.\n");
}

TEST(FullHelp, OptionsAndInheritedOptions) {
  Owner o;
  o.root->PersistentFlags().String("config", "c", "", "Config file");
  auto c = Cmd("fetch", "Fetch", Spec(""));
  const std::string url = "https://registry.example.invalid/v1/kits/catalog/resolve";
  c->Flags().String("registry-url", "", "", url);
  c->Flags().Bool("yes", "y", false, "Assume yes");
  c->Flags().Bool("secret", "", false, "Hidden flag").Hidden = true;
  Command& fetch = o.Add(std::move(c));
  std::string out = Help(fetch, HelpStyles::Plain(40));
  size_t options = out.find("\n\nOptions:\n");
  size_t inherited = out.find("\n\nInherited options:\n  -c, --config string");
  ASSERT_NE(options, std::string::npos) << out;
  ASSERT_NE(inherited, std::string::npos) << out;
  EXPECT_LT(options, inherited);
  EXPECT_TRUE(Contains(out, "Usage:\n  zv fetch [flags]\n")) << out;
  // The listing cannot break the address; the help cuts it to the width.
  EXPECT_TRUE(Contains(out,
                       "\n                https://registry.example\n"
                       "                .invalid/v1/kits/catalog\n"
                       "                /resolve\n"))
      << out;
  EXPECT_FALSE(Contains(out, "secret"));
  for (const std::string& line : strutil::Split(out, "\n")) EXPECT_LE(CellWidth(line), 40) << line;
  EXPECT_TRUE(strutil::HasSuffix(out,
                                 "\n\nExit status:\n  0 success, 1 command failure, 2\n"
                                 "  invalid flags or arguments\n"))
      << out;
}

TEST(FullHelp, AliasesBlock) {
  Owner o;
  Command& c = o.Add(Cmd("list", "List", Spec("")));
  c.Aliases = {"ls", "l"};
  EXPECT_TRUE(Contains(Help(c), "Usage:\n  zv list\n\nAliases:\n  list, ls, l\n"));
}

TEST(FullHelp, SummaryAndDetailsOptional) {
  auto c = Cmd("x", "", Spec("Only details."));
  EXPECT_TRUE(strutil::HasPrefix(Help(*c), "Only details.\n\nUsage:\n"));
  auto d = Cmd("y", "", Spec(""));
  EXPECT_TRUE(strutil::HasPrefix(Help(*d), "Usage:\n"));
}

TEST(FullHelp, MissingOrMalformedSpecIsAnInternalError) {
  auto root = Cmd("zv", "Root", Spec(""), false);
  Command& bare = root->AddCommand(std::make_unique<Command>("bare", "No spec"));
  Result<std::string> missing = RenderHelpString(bare, HelpStyles::Plain());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "internal help error: command \"zv bare\" is missing configured HelpSpec");

  bare.Annotations[std::string(kSpecAnnotation)] = "{";
  Result<std::string> malformed = RenderHelpString(bare, HelpStyles::Plain());
  ASSERT_FALSE(malformed.ok());
  EXPECT_TRUE(strutil::HasPrefix(malformed.error().Message(),
                                 "internal help error: command \"zv bare\" has malformed HelpSpec: "
                                 "malformed help spec annotation for command \"zv bare\": json: "))
      << malformed.error().Message();
}

TEST(ApplyHelp, HelpFunctionWritesHelpOrOneErrorLine) {
  GoldenTree t;
  Command& bare = t.root->AddCommand(std::make_unique<Command>("bare", "No spec"));
  bare.Run = Noop;
  ApplyHelp(*t.root, HelpStyles::Plain(80));
  io::StringWriter out, err;
  t.root->SetOut(&out);
  t.root->SetErr(&err);

  t.doctor->GetHelpFunc()(*t.doctor, {});
  EXPECT_EQ(out.str(), Help(*t.doctor));
  EXPECT_EQ(err.str(), "");

  out.clear();
  bare.GetHelpFunc()(bare, {});
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "internal help error: command \"zv bare\" is missing configured HelpSpec\n");
}

TEST(ApplyHelp, SortsChildrenByNameEverywhere) {
  GoldenTree t;
  Command& misc = *t.root->FindChild("misc");
  Add(misc, Cmd("zeta", "Z"));
  Add(misc, Cmd("alpha", "A"));
  ApplyHelp(*t.root, HelpStyles::Plain(80));
  std::vector<std::string> top, nested;
  for (Command* c : t.root->Commands()) top.push_back(c->Name());
  for (Command* c : misc.Commands()) nested.push_back(c->Name());
  EXPECT_EQ(top, (std::vector<std::string>{"doctor", "init", "misc", "version"}));
  EXPECT_EQ(nested, (std::vector<std::string>{"alpha", "zeta"}));
}

TEST(ApplyHelp, UsageFunctionWritesTheUsageText) {
  GoldenTree t;
  ApplyHelp(*t.root, HelpStyles::Plain(80));
  io::StringWriter out;
  t.root->SetOut(&out);
  ASSERT_FALSE(t.root->GetUsageFunc()(*t.root));
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  zv [command]\n"
            "\n"
            "Project lifecycle:\n"
            "  init    Initialize a Zolvane project\n"
            "\n"
            "Inspect & diagnose:\n"
            "  doctor  Run health checks on the Zolvane installation\n"
            "\n"
            "Additional Commands:\n"
            "  misc    Odds and ends\n"
            "\n"
            "Use \"zv [command] --help\" for more info.\n");
}

TEST(ApplyHelp, ThemeWithoutColourWritesNoEscapes) {
  GoldenTree t;
  ApplyHelp(*t.root, term::NoColorTheme());
  io::StringWriter out;
  t.root->SetOut(&out);
  t.root->GetHelpFunc()(*t.root, {});
  EXPECT_EQ(out.str(), Help(*t.root));
}

TEST(StylesFromTheme, TakesWidthAndColourFromTheTheme) {
  term::Capabilities caps;
  caps.IsTTY = true;
  caps.NoColor = false;
  caps.Profile = term::ColorProfile::TrueColor;
  caps.Width = 123;
  HelpStyles s = StylesFromTheme(term::NewTheme(caps));
  EXPECT_FALSE(s.NoColor);
  EXPECT_EQ(s.Width, 123);
  EXPECT_EQ(HelpWidth(s), 100);
  EXPECT_TRUE(Contains(s.Heading("Usage:"), "\x1b["));
  EXPECT_TRUE(StylesFromTheme(term::NoColorTheme()).NoColor);
}

}  // namespace
}  // namespace zv::help
