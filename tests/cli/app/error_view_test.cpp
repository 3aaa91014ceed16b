// The failure presentation of the process entry: error views in text mode,
// redacted envelopes in JSON mode.
#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/app/entry.h"
#include "cli/cmdtree/tree.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/tui/tui.h"
#include "support/scoped_env.h"

namespace zv::app {
namespace {

using Words = std::vector<std::string>;
using cmdtree::Command;

struct Tree {
  std::unique_ptr<Command> root;
  io::StringWriter out, err;
  Error result;
  testing::ScopedEnv env;

  Tree() {
    // Plain lines whatever the test's own standard output is.
    env.Set("NO_COLOR", "1");
    cmdtree::BuildDeps deps;
    deps.AttachGroupedChildren = [this](Command& r, const cmdtree::Metadata&) {
      auto fail = std::make_unique<Command>("fail", "Fails as told");
      flags::RegisterUniversal(*fail);
      fail->GroupID = cmdtree::kGroupDiagnostics;
      fail->Run = [this](Command&, const Words&) { return result; };
      help::ConfigureHelp(fail.get(), help::HelpSpec{"Fails."});
      r.AddCommand(std::move(fail));
    };
    root = cmdtree::buildWithDeps("", "", "", std::move(deps));
    root->SetOut(&out);
    root->SetErr(&err);
  }
  int Run(const Words& args) {
    out.clear();
    err.clear();
    return run(ctx::Context::Background(), *root, args, err);
  }
};

TEST(ErrorPresentation, MultiLineErrorShowsItsRedactedFirstLine) {
  Tree t;
  t.result = Error::New(
      "sync failed for https://vault.example/api?key=abcdef\nresponse: token=abcdefghijklmnop");
  EXPECT_EQ(t.Run({"fail"}), 1);
  EXPECT_EQ(t.err.str(),
            "Error: sync failed for https://vault.example/api?[redacted]\n"
            "  -> Re-run with --verbose for diagnostic details.\n");
  for (const char* verbose : {"-V", "--verbose"}) {
    EXPECT_EQ(t.Run({"fail", verbose}), 1);
    EXPECT_EQ(t.err.str(), "Error: " + t.result.Message() + "\n") << verbose;
  }
  EXPECT_EQ(t.out.str(), "");
}

TEST(ErrorPresentation, JSONEnvelopeTextIsRedacted) {
  Tree t;
  t.result =
      Error::New("push failed: Authorization: Bearer abcdefghijklmnopqrstuvwxyz").WithExitCode(6);
  EXPECT_EQ(t.Run({"fail", "--json"}), 6);
  EXPECT_EQ(t.err.str(),
            "{\"schema_version\":1,\"error\":\"push failed: Authorization: Bearer [redacted]\","
            "\"error_code\":\"conflict\",\"exit_code\":6}\n");
}

TEST(ErrorPresentation, UnknownCommandGetsSuggestionsAsItsHint) {
  Tree t;
  EXPECT_EQ(t.Run({"fial"}), 1);
  EXPECT_EQ(t.err.str(),
            "Error: unknown command \"fial\" for \"zv\"\n"
            "  -> Did you mean `zv fail`? Run `zv --help` to list its commands.\n");
  EXPECT_EQ(t.Run({"nothing-like-it"}), 1);
  EXPECT_EQ(t.err.str(),
            "Error: unknown command \"nothing-like-it\" for \"zv\"\n"
            "  -> Run `zv --help` to list its commands.\n");
}

TEST(ErrorPresentation, CancelledFormShowsNoError) {
  Tree t;
  t.result = Errorf("kit init: {}", tui::ErrCancelled());
  EXPECT_EQ(t.Run({"fail"}), 1);
  EXPECT_EQ(t.err.str(), "");
  EXPECT_TRUE(isUserCancel(t.result));
}

TEST(ErrorPresentation, SignInHint) {
  Tree t;
  t.result = Error::New("registry: login required");
  EXPECT_EQ(t.Run({"fail"}), 1);
  EXPECT_EQ(t.err.str(),
            "Error: registry: login required\n  -> Run `zv login`, then re-run this command.\n");
}

}  // namespace
}  // namespace zv::app
