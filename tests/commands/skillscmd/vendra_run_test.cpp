/*
 * Checks what a Vendra-backed skills command tells the user while it runs and when it fails. Each
 * case builds a fixture command with some universal flags set, makes a VendraRun from it and reads
 * the buffered stderr. The flags have to be set before NewVendraRun is called, since the cases
 * expect the run to follow them.
 */
#include "commands/skillscmd/vendra_run.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "cli/flags/flags.h"
#include "cli/render/envelope.h"
#include "core/skillsource/errors.h"
#include "core/vendrasource/client.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skillscmd {
namespace {

// A command with the universal flags set as given, writing into buffers.
struct Fixture {
  cmdtree::Command cmd{"x"};
  io::StringWriter out, err;
  // Registration has to come before Set, which needs the flags to exist; Set gives an error that
  // is false on success. The JSON output state outlives one command, so it is cleared here to keep
  // an earlier case from affecting this one.
  explicit Fixture(std::vector<std::string> set) {
    flags::RegisterUniversal(cmd);
    cmd.SetOut(&out);
    cmd.SetErr(&err);
    for (const std::string& f : set) EXPECT_FALSE(cmd.Flags().Set(f, "true"));
    render::ResetJSONOutputState();
  }
};

TEST(VendraRunTest, NoticesStepAndWarnFollowTheFlags) {
  {
    Fixture f({});
    VendraRun run = NewVendraRun(f.cmd);
    run.Notices({"offline_stale"});
    EXPECT_NE(f.err.str().find(
                  "[!] Vendra is offline; showing verified cached data, which may be stale."),
              std::string::npos);
    EXPECT_EQ(f.err.str().find("Vendra reported"), std::string::npos);
    run.Step("resolving {}", "@p/s");
    EXPECT_EQ(f.err.str().find("[~]"), std::string::npos);  // not without --verbose
  }
  {
    Fixture f({});
    VendraRun run = NewVendraRun(f.cmd);
    // offline_stale has its own sentence, so of these three codes two are left, joined in their
    // given order.
    run.Notices({"keys_unavailable", "offline_stale", "frontmatter_unparsed"});
    EXPECT_NE(f.err.str().find("[!] Vendra reported: keys_unavailable, frontmatter_unparsed\n"),
              std::string::npos)
        << f.err.str();
    EXPECT_NE(f.err.str().find("Re-run with --json to read them in the warnings field."),
              std::string::npos);
    run.Warn("careful");
    EXPECT_NE(f.err.str().find("[!] careful\n"), std::string::npos);
  }
  {
    Fixture f({"verbose"});
    VendraRun run = NewVendraRun(f.cmd);
    run.Step("resolving {}", "@p/s");
    EXPECT_EQ(f.err.str(), "[~] resolving @p/s\n");
  }
  // json and quiet each win over verbose, and silence warnings as well as steps.
  for (const std::vector<std::string>& quiet :
       {std::vector<std::string>{"json"}, {"quiet"}, {"verbose", "quiet"}, {"verbose", "json"}}) {
    Fixture f(quiet);
    VendraRun run = NewVendraRun(f.cmd);
    run.Notices({"offline_stale", "yanked"});
    run.Step("x");
    run.Warn("y");
    EXPECT_EQ(f.err.str(), "") << quiet.front();
  }
}

TEST(VendraRunTest, FailWritesOneEnvelopeWithTheExitCode) {
  Fixture f({"json"});
  VendraRun run = NewVendraRun(f.cmd);
  const Error got = run.Fail(skilltransition::ClassifyVendraError(
      skillsource::Errorf(skillsource::kCodeUntrusted, "token=abcdef1234567890 bad")));
  EXPECT_TRUE(f.cmd.SilenceUsage);
  EXPECT_EQ(errors::ExitCodeFor(got), 7);
  const std::string e = f.err.str();
  // First and last position agree when the key occurs once, but also when it is missing; the
  // searches below rule out an empty stderr.
  EXPECT_EQ(e.find("\"schema_version\""), e.rfind("\"schema_version\"")) << e;
  EXPECT_NE(e.find("\"exit_code\":7"), std::string::npos) << e;
  EXPECT_NE(e.find("\"error_code\":\"security_violation\""), std::string::npos) << e;
  EXPECT_EQ(f.out.str(), "");
  EXPECT_TRUE(render::JSONErrorWritten());
}

}  // namespace
}  // namespace zv::skillscmd
