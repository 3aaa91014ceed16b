/*
 * Checks when the runtime marker and the hooks manifest are written, and when a marker already on
 * disk may be taken over. PreflightRuntimeMarker goes first and leaves its verdict in the policy;
 * WriteRuntimeMarker and EnsureHooksManifestWritten then act on that same policy and report
 * through a HookFileWrite. Adopting an unrecorded marker adds a step between them, the snapshot of
 * the superseded runtime. Files without a record in the index are kept, with a notice or an error.
 */
#include "adapters/claude_code/runtimemarker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/framework/marker.h"
#include "adapters/framework/observer.h"
#include "adapters/hookrefs/manifest.h"
#include "support/claude_home_fixture.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::PolicyHome;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// The last entry is a bare string without a path, so each export built here also checks that such
// entries are passed over.
kitloader::ExportMap HooksExport(std::vector<std::string> paths) {
  kitloader::Value::List list;
  for (auto& p : paths)
    list.push_back(kitloader::Value::MakeMap({{"path", kitloader::Value::String(p)}}));
  list.push_back(kitloader::Value::String("not an entry"));
  return {{"hooks", kitloader::Value::MakeList(std::move(list))}};
}

// The script is named through ${CLAUDE_PLUGIN_ROOT}; parsing the references has to strip that
// prefix and give hooks/session.cjs.
const char* kManifest =
    "{\"hooks\":{\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node\","
    "\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/session.cjs\"]}]}]}}";

class RuntimeMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    marker = *framework::RuntimeMarkerData("claude-code");
    path = h.R("hooks/.zolvane-runtime.json");
    auto doc = hookrefs::Parse(kManifest);
    ASSERT_TRUE(doc.ok());
    h.req.HookManifest = *doc;
  }
  PolicyHome h;
  std::string marker;
  std::string path;
};

TEST_F(RuntimeMarkerTest, ManifestOnlyKitGetsTheManifestButNoMarker) {
  h.SetExports(HooksExport({"hooks/hooks.json"}));
  // The manifest is the only exported file, so there is no hook script for a marker to vouch for.
  EXPECT_FALSE(RuntimeMarkerDue(h.req));
  auto p = h.Policy();
  ASSERT_FALSE(PreflightRuntimeMarker(h.runtime, *p, nullptr, h.req));
  EXPECT_FALSE(p->runtimeMarkerOwned);
  HookFileWrite out;
  ASSERT_FALSE(WriteRuntimeMarker(h.runtime, *p, h.req, &out));
  // An empty path with no error means that nothing was due.
  EXPECT_TRUE(out.path.empty());
  ASSERT_FALSE(EnsureHooksManifestWritten(ctx::Context::Background(), h.runtime, *p, h.req, &out));
  EXPECT_EQ(out.path, h.R("hooks/hooks.json"));
  EXPECT_EQ(ReadFile(h.R("hooks/hooks.json")), kManifest);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), -1);
}

TEST_F(RuntimeMarkerTest, FreshRootGetsTheMarkerAndAUserManifestIsKept) {
  h.SetExports(HooksExport({"hooks/session.cjs"}));
  WriteFile(h.R("hooks/hooks.json"), "{\"mine\":true}");
  auto p = h.Policy();
  ASSERT_FALSE(PreflightRuntimeMarker(h.runtime, *p, nullptr, h.req));
  HookFileWrite out;
  ASSERT_FALSE(WriteRuntimeMarker(h.runtime, *p, h.req, &out));
  EXPECT_TRUE(out.wrote);
  EXPECT_EQ(ReadFile(path), "{\"schemaVersion\":1,\"runtime\":\"claude-code\"}\n");
  ASSERT_FALSE(EnsureHooksManifestWritten(ctx::Context::Background(), h.runtime, *p, h.req, &out));
  // Empty path plus notice is the sign of a kept file. It has no record in the index, so the
  // user's bytes stay and the call still succeeds.
  EXPECT_TRUE(out.path.empty());
  EXPECT_EQ(out.notice,
            "claude-code emitter: preserving untracked native file \"hooks/hooks.json\"");
  EXPECT_EQ(ReadFile(h.R("hooks/hooks.json")), "{\"mine\":true}");
  auto refs = ParseReferencedHookScripts(h.req);
  ASSERT_TRUE(refs.has_value());
  EXPECT_EQ(*refs, std::set<std::string>{"hooks/session.cjs"});
}

// Walks through the states of a marker found on disk. Its bytes must match first, with CRLF
// tolerated if it is recorded; then a record makes it owned, and without one both a snapshot
// function and an existing index are needed to adopt it.
TEST_F(RuntimeMarkerTest, OwnershipOfAnExistingMarker) {
  h.SetExports(HooksExport({"hooks/session.cjs"}));
  struct Case {
    const char* name;
    std::string on_disk;
    bool recorded;
    bool snapshot;
    bool other_record;    // the index exists but does not name the marker
    std::string outcome;  // "owned", "adopt", "not owned", "modified"
    // Expected CRLF flag of the ownership error; read only in rows that are refused.
    bool crlf = false;
  };
  const std::string crlf_marker = "{\"schemaVersion\":1,\"runtime\":\"claude-code\"}\r\n";
  const Case cases[] = {
      {"recorded", marker, true, false, false, "owned"},
      {"recorded with CRLF", crlf_marker, true, false, false, "owned"},
      {"unrecorded with CRLF", crlf_marker, false, false, false, "not owned", true},
      {"foreign bytes even when recorded", "{\"runtime\":\"x\"}\n", true, false, false, "modified"},
      {"unrecorded, snapshot and an index", marker, false, true, true, "adopt"},
      {"unrecorded, snapshot, empty index", marker, false, true, false, "not owned"},
      {"unrecorded, index, no snapshot", marker, false, false, true, "not owned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row keeps files and records of one row out of the next.
    PolicyHome hh;
    hh.SetExports(HooksExport({"hooks/session.cjs"}));
    std::string mpath = hh.R("hooks/.zolvane-runtime.json");
    WriteFile(mpath, c.on_disk);
    // The record holds the LF marker whatever is on disk, which is why the foreign bytes come out
    // as modified.
    if (c.recorded) hh.Own(mpath, marker);
    // Recording another file makes an index exist that says nothing about the marker, one of the
    // two conditions for adoption.
    if (c.other_record) {
      WriteFile(hh.R("agents/a.md"), "a");
      hh.Own(hh.R("agents/a.md"), "a");
    }
    auto p = hh.Policy();
    // Left empty when the row has no snapshot, which tells the preflight that none can be taken.
    framework::HookRuntimeSnapshotFunc snap;
    if (c.snapshot)
      snap = [](const ctx::Context&, const std::vector<std::string>&) {
        return Result<framework::HookRuntimeSnapshot>(framework::HookRuntimeSnapshot{"b-1", ""});
      };
    Error err = PreflightRuntimeMarker(hh.runtime, *p, snap, hh.req);
    const auto* e = errors::As<framework::RuntimeMarkerOwnershipError>(err);
    if (c.outcome == "owned" || c.outcome == "adopt") {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_TRUE(p->runtimeMarkerOwned);
      // Owned is set in both accepted outcomes; only a filled adoption field tells them apart.
      EXPECT_EQ(!p->runtimeMarkerAdoption.empty(), c.outcome == "adopt");
    } else {
      ASSERT_NE(e, nullptr) << err.Message();
      EXPECT_EQ(e->Modified, c.outcome == "modified");
      EXPECT_EQ(e->CRLF, c.crlf);
      EXPECT_EQ(e->Kit, "demo");
      EXPECT_EQ(e->Path, mpath);
      EXPECT_FALSE(p->runtimeMarkerOwned);
    }
    if (c.outcome != "adopt") continue;
    // The adoption: snapshot first, then the write takes the marker over.
    ASSERT_FALSE(p->SnapshotSupersededHookRuntime(ctx::Context::Background()));
    EXPECT_EQ(p->hookRuntimeSnapshot.ID, "b-1");
    HookFileWrite out;
    ASSERT_FALSE(WriteRuntimeMarker(hh.runtime, *p, hh.req, &out));
    EXPECT_TRUE(p->runtimeMarkerAdopted);
    // The bytes are already right, so nothing is written. Adoption consists of queueing the
    // marker's hash for the index, as the next check shows.
    EXPECT_FALSE(out.wrote);
    EXPECT_EQ(p->pendingHashes[mpath], framework::HashBytes(marker));
  }
}

TEST_F(RuntimeMarkerTest, LinkOrDirectoryAtTheMarkerPathCollides) {
  h.SetExports(HooksExport({"hooks/session.cjs"}));
  ::mkdir(h.R("hooks").c_str(), 0750);
  ::mkdir(path.c_str(), 0750);
  auto p = h.Policy();
  EXPECT_EQ(PreflightRuntimeMarker(h.runtime, *p, nullptr, h.req).Message(),
            "claude-code emitter: refusing runtime marker collision at \"" + path + "\"");
  ::rmdir(path.c_str());
  // The link leads to a file with exactly the right bytes, so a check of the content alone would
  // accept it. The link itself is the reason to refuse.
  WriteFile(h.R("elsewhere.json"), marker);
  ASSERT_EQ(::symlink(h.R("elsewhere.json").c_str(), path.c_str()), 0);
  EXPECT_EQ(PreflightRuntimeMarker(h.runtime, *p, nullptr, h.req).Message(),
            "claude-code emitter: refusing runtime marker collision at \"" + path + "\"");
}

// Skips the preflight on purpose: the policy holds no adoption, and the write has to fail by
// itself instead of leaving an unowned marker in use.
TEST_F(RuntimeMarkerTest, UnrecordedMarkerThePolicyWouldKeepFailsTheWrite) {
  h.SetExports(HooksExport({"hooks/session.cjs"}));
  WriteFile(path, marker);
  auto p = h.Policy();
  HookFileWrite out;
  Error err = WriteRuntimeMarker(h.runtime, *p, h.req, &out);
  EXPECT_EQ(err.Message(),
            "claude-code emitter: runtime marker \"" + path + "\" is not owned by this install");
  EXPECT_EQ(
      out.notice,
      "claude-code emitter: preserving untracked native file \"hooks/.zolvane-runtime.json\"");
}

}  // namespace
}  // namespace zv::claude_code
