// skills resolve and read through the registry client against its loopback
// stand-in.
#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/skillscmd.h"
#include "core/vendrasource/release_fixture.h"
#include "platform/digest/sha256.h"

namespace zv::skillscmd {
namespace {

using vendrasource::fixture::EntriesOf;
using vendrasource::fixture::kFiles;
using vendrasource::fixture::Tar;

// Runs the real client and command together; the fixture base supplies the published release, the
// digest and the served files.
class ReadStandinTest : public vendrasource::fixture::ReleaseTest {
 protected:
  void SetUp() override {
    Publish(kFiles, Tar(EntriesOf(kFiles)));
    for (const auto& f : kFiles) ServeFile(f.path, {200, "text/plain", f.content});
    // The reference pins version and digest together, so it names one exact release.
    ref_ = "@acme/tool@1.2.3@" + digest_;
  }
  struct Ran {
    int exit = 0;
    std::string out, err, message, jsonCode;
  };
  // Builds a new command for each call, so no flags or arguments carry over between runs. The exit
  // status is 0 when no error came back, otherwise the code that belongs to the error.
  Ran Run(std::vector<std::string> words) {
    auto cmd = NewSkillsCmdWithVendra(
        [this](cmdtree::Command&) -> Result<std::shared_ptr<skillsource::Provider>> {
          return std::shared_ptr<skillsource::Provider>(NewClient());
        });
    io::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    // The JSON output state lives outside the command object, so a --json run could otherwise
    // affect a later plain one.
    render::ResetJSONOutputState();
    cmd->SetArgs(std::move(words));
    cmdtree::ExecResult r = cmd->ExecuteC();
    return {r.err ? errors::ExitCodeFor(r.err) : 0, out.str(), err.str(),
            r.err ? r.err.Message() : "", r.err ? errors::JSONErrorCode(r.err) : ""};
  }
  std::string ref_;
};

TEST_F(ReadStandinTest, ReadsAVerifiedDataFileAndNeverRequestsAScript) {
  Ran r = Run({"read", ref_, "docs/guide.md", "--json"});
  ASSERT_EQ(r.exit, 0) << r.message;
  auto doc = json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  const json::Value* d = doc->Get("data");
  EXPECT_EQ(d->GetString("content"), "A guide.\n");
  EXPECT_EQ(d->Get("provenance")->GetString("sha256"), digest::Sha256Hex("A guide.\n"));
  EXPECT_EQ(d->Get("provenance")->GetString("releaseDigest"), digest_);
  EXPECT_EQ(d->Get("provenance")->Get("publisher")->GetString("handle"), "acme");

  Ran script = Run({"read", ref_, "scripts/run.sh"});
  EXPECT_EQ(script.exit, 2) << script.message;
  // Zero requests shows that the script was refused before any fetch, not dropped after its
  // download.
  EXPECT_EQ(requestsTo(filePath("scripts/run.sh")), 0u);
  EXPECT_EQ(script.out, "");
}

TEST_F(ReadStandinTest, OfflineWithTheVerifiedCacheSucceedsAndWithoutItFails) {
  Ran fresh = Run({"resolve", ref_});
  ASSERT_EQ(fresh.exit, 0) << fresh.message;
  Advance(600);
  // Removing the host cuts the registry off. The first resolve must come before this, because it
  // leaves the cached data the second one falls back on.
  resolver_->Remove("registry.test");
  Ran stale = Run({"resolve", ref_});
  ASSERT_EQ(stale.exit, 0) << stale.message;
  EXPECT_NE(stale.out.find("  cache           offline, stale\n"), std::string::npos) << stale.out;
  EXPECT_NE(stale.err.find("Vendra is offline; showing verified cached data, which may be stale."),
            std::string::npos)
      << stale.err;
  // Version 9.9.9 was not resolved earlier, so there is no cache to fall back on and the lost
  // connection is what gets reported.
  Ran uncached = Run({"resolve", "@acme/tool@9.9.9"});
  EXPECT_EQ(uncached.exit, 1) << uncached.message;
  EXPECT_EQ(uncached.jsonCode, "network_error");
}

}  // namespace
}  // namespace zv::skillscmd
