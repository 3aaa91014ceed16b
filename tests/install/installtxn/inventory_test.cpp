/*
 * Checks how installed kits are found on disk and turned into records with health, provenance and
 * warnings. The fixture supplies path resolvers and receipt readers as plain functions, so a test
 * lays out folders and small JSON receipts in a temporary home or project and then collects.
 * Collection covers the global locations and, when a project path is given, the project's own;
 * discovery returns the global installs in a shorter form. The later tests call the path helpers
 * directly, with no services involved.
 */
#include "install/installtxn/inventory.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Receipts in these tests are small JSON documents; "status" and "reason"
// stand for the outcome of the strict check.
std::optional<InventoryManifest> ParseReceipt(const std::string& dir) {
  std::error_code ec;
  std::string path = dir + "/.zolvane/install-manifest.json";
  // The overload taking an error code reports a failed lookup as false instead of throwing, so a
  // missing receipt gives an empty result.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto v = json::Decode(testing::ReadFile(path));
  if (!v.ok() || !v->is_object()) return std::nullopt;
  InventoryManifest m;
  m.Kit = v->GetString("kit");
  m.KitVersion = v->GetString("kit_version");
  // The block is optional. A receipt without it leaves Provenance unset, which differs from a
  // block whose fields are empty strings.
  if (const json::Value* p = v->Get("provenance")) {
    // The fields are filled by position and are all read as strings, so swapping two lines would
    // still compile and put values in the wrong fields.
    m.Provenance = InventoryProvenance{p->GetString("origin"),
                                       p->GetString("registry_version"),
                                       p->GetString("channel"),
                                       p->GetString("required_cli_version"),
                                       p->GetString("emitted_by_cli"),
                                       p->GetString("runtime"),
                                       p->GetString("scope"),
                                       p->GetString("delivery_mode")};
  }
  if (const json::Value* e = v->Get("last_emit")) {
    m.LastEmit = InventoryLastEmit{e->GetString("result"), e->GetString("emitted_by_cli")};
  }
  return m;
}

// Stands in for the strict check and lets a receipt choose its own outcome. No file gives
// "absent", undecodable JSON gives "invalid" with "malformed", and a receipt that names no status
// counts as "valid". That is why a bare "{}" is enough for many tests.
InventoryInspection FakeInspect(const std::string& dir, const std::string&) {
  std::string path = dir + "/.zolvane/install-manifest.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return {"absent", "", std::nullopt};
  auto v = json::Decode(testing::ReadFile(path));
  std::string status = v.ok() ? v->GetString("status") : "invalid";
  std::string reason = v.ok() ? v->GetString("reason") : "malformed";
  if (status.empty()) status = "valid";
  InventoryInspection ins{status, reason, std::nullopt};
  // The manifest is attached for valid receipts only. An invalid one that must still show its
  // version, such as k-mod below, has to be read through read_manifest.
  if (status == "valid") ins.Manifest = ParseReceipt(dir);
  return ins;
}

// Holds a scoped home, a temporary project folder and the services, which a test may alter before
// it collects. No receipts exist at the start, so each record comes from what the test wrote.
class InventoryTest : public ::testing::Test {
 protected:
  InventoryTest() {
    const std::string h = home_.home();
    svc_.installable_targets = {"claude-code", "codex", "opencode"};
    // This list differs from the one above on purpose for the tests: pi is scanned globally
    // through its own folder, and the order here is the order in which resolver warnings appear.
    svc_.global_lifecycle_targets = {"codex", "pi", "opencode"};
    svc_.project_lifecycle_path = [](const std::string& proj, const std::string& rt,
                                     const std::string& kit) -> Result<std::string> {
      return proj + "/.zolvane/adapters/" + rt + "/" + kit;
    };
    // The home path is captured by value, so these functions do not refer back to the
    // constructor's local string after it returns.
    svc_.global_adapter_path = [h](const std::string& kit,
                                   const std::string& rt) -> Result<std::string> {
      return h + "/.zolvane/adapters/" + rt + "/" + kit;
    };
    svc_.global_own_install_path = [h](const std::string& kit,
                                       const std::string& rt) -> Result<std::string> {
      // Asking for another runtime's own folder returns an error, and a resolver error becomes a
      // warning. A test that expects no warnings therefore also notices a wrong question.
      if (rt != "pi") return Error::New("asked for a runtime without its own folder: " + rt);
      return h + "/.pi/agent/extensions/zolvane-hooks-" + kit;
    };
    svc_.global_plugin_path = [h](const std::string& kit) -> Result<std::string> {
      return h + "/.claude/plugins/zv-" + kit;
    };
    svc_.inspect_manifest = FakeInspect;
    svc_.read_manifest = ParseReceipt;
  }

  std::string Global(const std::string& rt, const std::string& kit) const {
    return home_.home() + "/.zolvane/adapters/" + rt + "/" + kit;
  }
  static void Receipt(const std::string& dir, const std::string& body) {
    WriteFile(dir + "/.zolvane/install-manifest.json", body);
  }
  // Builds a full receipt whose runtime, scope and delivery mode can be made to agree or disagree
  // with the folder it is put in. The emitting CLI version appears in last_emit and is left out of
  // provenance, so a test can see the fallback.
  static std::string Trusted(const std::string& kit, const std::string& rt,
                             const std::string& scope, const std::string& mode) {
    return R"({"kit":")" + kit + R"(","kit_version":"1.2.0","provenance":{"origin":"registry",)"
           R"("registry_version":"1.2.0","channel":"stable","required_cli_version":"0.9.0",)"
           R"("runtime":")" + rt + R"(","scope":")" + scope + R"(","delivery_mode":")" + mode +
           R"("},"last_emit":{"result":"applied","emitted_by_cli":"0.9.1"}})";
  }
  // Returns the first record with that kit name, or null. The pointer refers into the caller's
  // vector and lasts only as long as that vector does, so do not pass a temporary.
  const InstallRecord* Find(const std::vector<InstallRecord>& recs, const std::string& kit) {
    for (const auto& r : recs) {
      if (r.Kit == kit) return &r;
    }
    return nullptr;
  }

  testing::ScopedHome home_;
  testing::TempDir project_;
  InventoryServices svc_;
};

TEST_F(InventoryTest, TrustedGlobalReceiptFillsProvenanceAndIsDiscovered) {
  Receipt(Global("codex", "alpha"), Trusted("alpha", "codex", "global", "native"));
  auto res = CollectInstallInventoryResult(svc_, "");
  ASSERT_EQ(res.records.size(), 1u);
  const InstallRecord& r = res.records[0];
  EXPECT_EQ(r.Kit, "alpha");
  EXPECT_EQ(r.Runtime, "codex");
  EXPECT_EQ(r.Scope, "global");
  EXPECT_EQ(r.DeliveryMode, "native");
  EXPECT_EQ(r.Destination, Global("codex", "alpha"));
  EXPECT_EQ(r.SourceVersion, "1.2.0");
  EXPECT_EQ(r.Origin, "registry");
  EXPECT_EQ(r.RegistryVersion, "1.2.0");
  EXPECT_EQ(r.RequiredCLIVersion, "0.9.0");
  EXPECT_EQ(r.Channel, "stable");
  EXPECT_EQ(r.ChannelSource, "receipt");
  EXPECT_EQ(r.LastEmit, "applied");
  EXPECT_EQ(r.EmittedByCLI, "0.9.1");  // from the last emit, provenance has none
  EXPECT_EQ(r.Health, "ok");
  EXPECT_TRUE(r.ReceiptRecorded);
  EXPECT_TRUE(r.IdentityTrusted);
  EXPECT_EQ(r.Warning, "");
  EXPECT_TRUE(res.warnings.empty());

  // Discovery reads the same disk state and must agree with the collected record on kit, version,
  // delivery mode, runtime and folder.
  auto found = DiscoverGlobalKitInstalls(svc_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (GlobalKitInstall{"alpha", "1.2.0", "native", "codex",
                                        Global("codex", "alpha")}));
}

TEST_F(InventoryTest, ReceiptForAnotherRouteIsUntrustedAndNotDiscovered) {
  // The folder is the global one for codex, but the receipt says its scope is "project". That
  // single difference makes the identity fail to match.
  Receipt(Global("codex", "alpha"), Trusted("alpha", "codex", "project", "native"));
  auto recs = CollectInstallInventory(svc_, "");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Health, "unknown");
  EXPECT_FALSE(recs[0].IdentityTrusted);
  EXPECT_TRUE(recs[0].ReceiptRecorded);
  EXPECT_EQ(recs[0].Warning, "receipt identity does not match destination route");
  // The receipt does name an origin, "registry". The record leaves it empty, so provenance from a
  // receipt that does not match its route is not passed on.
  EXPECT_EQ(recs[0].Origin, "");
  EXPECT_TRUE(DiscoverGlobalKitInstalls(svc_).empty());
}

TEST_F(InventoryTest, HealthFollowsTheReceiptCheck) {
  struct Case {
    std::string kit, body, health;
    bool trusted;
    std::string version;
  };
  // Identity and health are judged apart. A modified or unavailable payload still counts as a
  // known kit, while a malformed receipt does not, although its version is still shown when it can
  // be read.
  const std::vector<Case> cases = {
      {"k-ok", R"({"kit":"k-ok","kit_version":"1.0.0","provenance":{"channel":"beta"}})", "ok",
       true, "1.0.0"},
      {"k-mod", R"({"status":"invalid","reason":"payload_modified","kit_version":"2.0.0"})",
       "modified", true, "2.0.0"},
      {"k-miss", R"({"status":"invalid","reason":"payload_unavailable"})", "incomplete", true,
       ""},
      {"k-bad", R"({"status":"invalid","reason":"malformed","kit_version":"3.0.0"})", "unknown",
       false, "3.0.0"},
  };
  // The receipts go side by side under one runtime and are collected in one pass, so a bad one
  // must not hide its neighbours.
  for (const auto& c : cases) Receipt(Global("opencode", c.kit), c.body);
  auto recs = CollectInstallInventory(svc_, "");
  ASSERT_EQ(recs.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kit);
    const InstallRecord* r = Find(recs, c.kit);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Health, c.health);
    EXPECT_EQ(r->IdentityTrusted, c.trusted);
    EXPECT_TRUE(r->ReceiptRecorded);
    EXPECT_EQ(r->SourceVersion, c.version);
  }
}

TEST_F(InventoryTest, ChannelIsCanonicalOrWarned) {
  // The channel is trimmed and lowercased, so "  Beta " becomes "beta" and is accepted with the
  // receipt as its source.
  Receipt(Global("codex", "beta-kit"),
          R"({"kit":"beta-kit","provenance":{"channel":"  Beta "}})");
  // Provenance is present but has no channel. The record is still listed, with an empty channel
  // and a warning, and no default is filled in.
  Receipt(Global("codex", "legacy"), R"({"kit":"legacy","provenance":{"origin":"registry"}})");
  auto recs = CollectInstallInventory(svc_, "");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(Find(recs, "beta-kit")->Channel, "beta");
  EXPECT_EQ(Find(recs, "beta-kit")->ChannelSource, "receipt");
  EXPECT_EQ(Find(recs, "legacy")->Channel, "");
  EXPECT_EQ(Find(recs, "legacy")->ChannelSource, "");
  EXPECT_EQ(Find(recs, "legacy")->Warning,
            "receipt channel missing or invalid; not rewriting legacy data");
}

TEST_F(InventoryTest, ReceiptNamingAnotherKitIsLeftOut) {
  // The folder says alpha and the receipt says beta. This is stricter than a wrong scope, which
  // still yields a record with a warning.
  Receipt(Global("codex", "alpha"), R"({"kit":"beta"})");
  EXPECT_TRUE(CollectInstallInventory(svc_, "").empty());
}

TEST_F(InventoryTest, AbsentReceiptCountsOnlyWithAValidMarker) {
  struct Case {
    std::string runtime, kit, file, content;
    bool listed;
  };
  // The rows vary content as well as place. A paths file must be a JSON list without numbers in
  // it, though blanks around it are fine, and an ownership file must be a JSON object. The same
  // nested record counts for opencode and not for codex.
  const std::vector<Case> cases = {
      {"codex", "paths-list", ".zolvane/native-skill-paths.json", " [] ", true},
      {"codex", "paths-object", ".zolvane/native-skill-paths.json", "{}", false},
      {"codex", "paths-numbers", ".zolvane/native-skill-paths.json", "[1]", false},
      {"codex", "own-top", "codex-ownership.json", "{\"a\":1}", true},
      {"codex", "own-array", "codex-ownership.json", "[]", false},
      {"codex", "own-blank", "codex-ownership.json", "  \n", false},
      {"opencode", "own-nested", ".zolvane/opencode-ownership.json", "{}", true},
      {"codex", "own-nested", ".zolvane/codex-ownership.json", "{}", false},
      {"codex", "no-marker", "notes.txt", "x", false},
  };
  // Only marker files are written here, so each folder takes the absent receipt branch.
  for (const auto& c : cases) WriteFile(Global(c.runtime, c.kit) + "/" + c.file, c.content);
  auto recs = CollectInstallInventory(svc_, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime + "/" + c.kit);
    // Both fields are compared because "own-nested" appears under two runtimes with opposite
    // expectations.
    auto it = std::find_if(recs.begin(), recs.end(), [&](const InstallRecord& r) {
      return r.Kit == c.kit && r.Runtime == c.runtime;
    });
    // This has to be fatal: on a missing record the iterator would be the end and must not be read
    // below.
    ASSERT_EQ(it != recs.end(), c.listed);
    if (c.listed) {
      EXPECT_EQ(it->Health, "incomplete");
      EXPECT_FALSE(it->ReceiptRecorded);
      EXPECT_FALSE(it->IdentityTrusted);
    }
  }
}

// An ownership record in the kit folder's .zolvane folder counts only for
// the runtimes that keep it there; one beside the files counts for all.
// A plugin's manifest is looked for in its runtime's own manifest folder.
TEST(InstallMarkers, OwnershipRecordPlacesAndPluginManifestFolders) {
  struct Case {
    std::string runtime;
    bool meta_record_counts;
  };
  // The "unknown" row shows what happens to a runtime with no special handling: the nested place
  // does not count, but the one beside the files does.
  const Case cases[] = {
      {"claude-code", false}, {"codex", false}, {"cursor", true}, {"dsh", false},
      {"grok", false},        {"omp", true},    {"opencode", true}, {"pi", false},
      {"unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    testing::TempDir t;
    const std::string own = c.runtime + "-ownership.json";
    WriteFile(t.Join("meta/.zolvane/" + own), "{}");
    EXPECT_EQ(HasTrustedInstallMarker(t.Join("meta"), c.runtime), c.meta_record_counts);
    WriteFile(t.Join("beside/" + own), "{}");
    EXPECT_TRUE(HasTrustedInstallMarker(t.Join("beside"), c.runtime));
  }
  struct Plugin {
    std::string runtime, folder;
  };
  const Plugin plugins[] = {{"claude-code", ".claude-plugin"},
                            {"codex", ".codex-plugin"},
                            {"cursor", ".claude-plugin"}};
  for (const Plugin& p : plugins) {
    SCOPED_TRACE(p.runtime);
    testing::TempDir t;
    // The manifest name is the kit name with "zv-" in front, so kit "k" needs "zv-k".
    WriteFile(t.Join("k/" + p.folder + "/plugin.json"), R"({"name":"zv-k"})");
    EXPECT_TRUE(PluginJSONMatches(t.Join("k"), "k", p.runtime));
    // Picks the folder that this runtime does not use. For cursor, which reads .claude-plugin,
    // that is .codex-plugin, and a manifest with the right name there must still be ignored.
    const std::string other = p.folder == ".codex-plugin" ? ".claude-plugin" : ".codex-plugin";
    WriteFile(t.Join("o/" + other + "/plugin.json"), R"({"name":"zv-o"})");
    EXPECT_FALSE(PluginJSONMatches(t.Join("o"), "o", p.runtime));
  }
}

TEST_F(InventoryTest, LinkedMarkerDoesNotCount) {
  // An empty list would count as a marker if it were a regular file in the kit folder, as the
  // table test above shows, so the link is the one reason for leaving this kit out.
  WriteFile(project_.Join("real.json"), "[]");
  fs::create_directories(Global("codex", "linked") + "/.zolvane");
  ASSERT_EQ(::symlink(project_.Join("real.json").c_str(),
                      (Global("codex", "linked") + "/.zolvane/native-skill-paths.json").c_str()),
            0);
  EXPECT_TRUE(CollectInstallInventory(svc_, "").empty());
}

TEST_F(InventoryTest, PluginFoldersNeedTheirOwnPluginManifest) {
  const std::string plugins = home_.home() + "/.claude/plugins/";
  auto plugin = [&](const std::string& folder, const std::string& name) {
    // The name is written with a blank on each side, so " zv-mine " matches its folder only after
    // trimming.
    WriteFile(plugins + folder + "/.claude-plugin/plugin.json", R"({"name":" )" + name + R"( "})");
    Receipt(plugins + folder, "{}");
  };
  plugin("zv-mine", "zv-mine");
  // The manifest names a different plugin from the folder, so this one is left out.
  plugin("zv-theirs", "zv-other");
  // Folder and manifest agree here, but nothing follows the prefix, which would leave an empty kit
  // name.
  plugin("zv-", "zv-");
  fs::create_directories(plugins + "zv-nomanifest");
  // A receipt by itself is not enough in the plugins folder; without plugin.json the folder is
  // passed over.
  Receipt(plugins + "zv-nomanifest", "{}");
  auto recs = CollectInstallInventory(svc_, "");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Kit, "mine");
  EXPECT_EQ(recs[0].Runtime, "claude-code");
  EXPECT_EQ(recs[0].DeliveryMode, "plugin");
  auto found = DiscoverGlobalKitInstalls(svc_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Kind, "plugin");
}

TEST_F(InventoryTest, ProjectScanCoversEveryProjectRoot) {
  const std::string p = project_.path();
  Receipt(p + "/.zolvane/adapters/claude-code/alpha", "{}");
  // Hidden folders are skipped even when they hold a receipt.
  Receipt(p + "/.zolvane/adapters/claude-code/.hidden", "{}");
  Receipt(p + "/.pi/extensions/zolvane-hooks-hooky", "{}");
  // In the pi extensions folder the kit name is what follows "zolvane-hooks-", so a folder without
  // that prefix is not a kit.
  Receipt(p + "/.pi/extensions/other-thing", "{}");
  WriteFile(p + "/zv-plug/.claude-plugin/plugin.json", R"({"name":"zv-plug"})");
  Receipt(p + "/zv-plug", "{}");
  // The folder is "cx" and the manifest says "zv-cx", so the kit is recognised from the manifest's
  // name. It is reported as codex with native delivery, unlike the claude-code plugin above.
  WriteFile(p + "/cx/.codex-plugin/plugin.json", R"({"name":"zv-cx"})");
  Receipt(p + "/cx", "{}");
  // Same layout, but the folder "src" would need the name "zv-src", so its receipt is not used.
  WriteFile(p + "/src/.codex-plugin/plugin.json", R"({"name":"zv-other"})");
  Receipt(p + "/src", "{}");

  auto recs = CollectInstallInventory(svc_, p);
  std::vector<std::string> got;
  for (const auto& r : recs) {
    EXPECT_EQ(r.Scope, "project");
    got.push_back(r.Kit + " " + r.Runtime + " " + r.DeliveryMode);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"alpha claude-code native", "cx codex native",
                                           "hooky pi native", "plug claude-code plugin"}));
  // A project of blanks is no project: only the global locations are read.
  EXPECT_TRUE(CollectInstallInventory(svc_, "  \t").empty());
}

TEST_F(InventoryTest, RecordsAreSortedWhateverTheScanOrder) {
  // Receipts are written out of order and across three kinds of location. The result must be
  // ordered by kit, then runtime, then scope, which puts "b codex global" before "b codex
  // project".
  Receipt(Global("opencode", "b"), "{}");
  Receipt(Global("codex", "b"), "{}");
  Receipt(Global("opencode", "a"), "{}");
  Receipt(home_.home() + "/.pi/agent/extensions/zolvane-hooks-a", "{}");
  Receipt(project_.path() + "/.zolvane/adapters/codex/b", "{}");
  auto recs = CollectInstallInventory(svc_, project_.path());
  std::vector<std::string> got;
  for (const auto& r : recs) got.push_back(r.Kit + " " + r.Runtime + " " + r.Scope);
  EXPECT_EQ(got, (std::vector<std::string>{"a opencode global", "a pi global", "b codex global",
                                           "b codex project", "b opencode global"}));
}

TEST_F(InventoryTest, OneRecordPerRoute) {
  // A project at the home folder reaches the global lifecycle folders by the
  // project route too; the same route listed twice is recorded once.
  svc_.installable_targets = {"codex", "codex"};
  Receipt(Global("codex", "alpha"), "{}");
  auto recs = CollectInstallInventory(svc_, home_.home());
  // Both records point at one folder. They stay apart because the scope is part of what identifies
  // a route, so the destination alone must not be used to drop duplicates.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Scope, "global");
  EXPECT_EQ(recs[1].Scope, "project");
  EXPECT_EQ(recs[0].Destination, recs[1].Destination);
}

TEST_F(InventoryTest, LinkedRootIsSkippedWithOneWarningAndLinkedKitsSilently) {
  const std::string real = project_.Join("elsewhere");
  Receipt(real + "/alpha", "{}");
  // The parent has to exist first, since creating the link does not make missing folders.
  fs::create_directories(home_.home() + "/.zolvane/adapters");
  ASSERT_EQ(::symlink(real.c_str(), (home_.home() + "/.zolvane/adapters/codex").c_str()), 0);
  // A kit folder that is itself a link is no kit folder.
  fs::create_directories(Global("opencode", ""));
  ASSERT_EQ(::symlink((real + "/alpha").c_str(), Global("opencode", "alpha").c_str()), 0);

  auto res = CollectInstallInventoryResult(svc_, "");
  EXPECT_TRUE(res.records.empty());
  ASSERT_EQ(res.warnings.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix. The
  // path after "at " is left open.
  EXPECT_EQ(res.warnings[0].rfind("skip install root " + home_.home() +
                                      "/.zolvane/adapters/codex: symlink or reparse point at ",
                                  0),
            0u)
      << res.warnings[0];
}

TEST_F(InventoryTest, ResolverFailuresBecomeWarnings) {
  // All three global resolvers fail in this test. The project one stays as it is, because an empty
  // project path means it is not needed.
  svc_.global_adapter_path = [](const std::string&, const std::string&) -> Result<std::string> {
    return Error::New("no home");
  };
  svc_.global_own_install_path = [](const std::string&, const std::string&) -> Result<std::string> {
    return Error::New("no profile");
  };
  svc_.global_plugin_path = [](const std::string&) -> Result<std::string> {
    return Error::New("no plugins");
  };
  auto res = CollectInstallInventoryResult(svc_, "");
  // One warning is given per runtime, in the order of global_lifecycle_targets, and the plugin
  // folder comes last. A failing resolver does not stop the ones after it.
  EXPECT_EQ(res.warnings,
            (std::vector<std::string>{"global codex inventory: no home",
                                      "global pi inventory: no profile",
                                      "global opencode inventory: no home",
                                      "global plugin inventory: no plugins"}));
}

TEST(InventoryPathTest, PathIsInside) {
  struct Case {
    std::string base, target;
    bool inside;
  };
  // Containment goes by whole path components after dots are resolved: "/a/b/c/../d" becomes
  // "/a/b/d" and is inside, while "/a/bc" merely shares its first letters with "/a/b". The name
  // "..c" is an ordinary folder and not a step upwards.
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", true},       {"/a/b", "/a/b/c", true}, {"/a/b/", "/a/b/c/../d", true},
      {"/a/b", "/a", false},        {"/a/b", "/a/bc", false}, {"/a/b", "/x/y", false},
      {"/a/b", "/a/b/..c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPathInside(c.base, c.target), c.inside) << c.base << " " << c.target;
  }
}

TEST(InventoryPathTest, RefusesLinksUpToTheBoundaryOnly) {
  testing::TempDir t;
  fs::create_directories(t.Join("real/inner"));
  fs::create_directories(t.Join("home"));
  // Two links lead to the same real folder, one below the boundary used first and one beside it,
  // so the checks below differ just in where the link lies.
  ASSERT_EQ(::symlink(t.Join("real").c_str(), t.Join("home/link").c_str()), 0);
  ASSERT_EQ(::symlink(t.Join("real").c_str(), t.Join("outer").c_str()), 0);

  // A link between the path and the boundary is refused, even below a
  // missing tail.
  Status err = RefuseSymlinkOrReparseAncestors(t.Join("home/link/inner/missing"), t.Join("home"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "symlink or reparse point at " + t.Join("home/link"));
  // The boundary is where the walk stops: a linked boundary parent is not seen.
  fs::create_directories(t.Join("real/inner/k"));
  // The link "outer" is above the boundary "outer/inner", so the walk ends before reaching it and
  // no error is given.
  EXPECT_FALSE(RefuseSymlinkOrReparseAncestors(t.Join("outer/inner/k"), t.Join("outer/inner")));
  // Outside the boundary every level is examined.
  EXPECT_TRUE(RefuseSymlinkOrReparseAncestors(t.Join("outer/inner/k"), t.Join("home")));
  // Being outside the boundary is no error by itself: the path with real folders passes.
  EXPECT_FALSE(RefuseSymlinkOrReparseAncestors(t.Join("real/inner"), t.Join("home")));
}

}  // namespace
}  // namespace zv::installtxn
