// The plugin package zv-<kit> as the Claude Code emitter writes it: every
// export in its place, the manifest with the version that carries the digest
// of the package's content, the local marketplace document naming it, and
// the same bytes and modes whenever the same kit is emitted again.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "adapters/claude_code/emitter.h"
#include "adapters/claude_code/plugin_marketplace.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/framework/manifest.h"
#include "base/json/json.h"
#include "install/installtxn/exact.h"
#include "plugin_kit_fixture.h"
#include "support/claude_fake_node.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using runtimeinfo::Destination;
using testfixture::SnapshotTree;
using testfixture::TreeSnapshot;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// The destination as the folder name the cases install into.
std::string Name(Destination d) { return std::string(runtimeinfo::DestinationName(d)); }

// The package digest computed here from what is on disk: every entry but
// the manifest and the install's receipt (recorded after the emission), by
// "/" path in byte order, a file as its content's SHA-256, a link as its
// target.
std::string DigestOf(const TreeSnapshot& package) {
  std::string fed;
  for (const auto& [path, e] : package) {
    if (path == kPluginManifestRel || path == framework::kInstallManifestRelPath || e.kind == 'd')
      continue;
    const bool link = e.kind == 'l';
    fed += std::string(link ? "L" : "F") + '\0' + path + '\0' +
           (link ? e.data : installtxn::Sha256Hex(e.data)) + "\n";
  }
  return installtxn::Sha256Hex(fed);
}

std::string ManifestFor(const std::string& digest) {
  return "{\n"
         "  \"name\": \"zv-demo\",\n"
         "  \"version\": \"1.4.0+" +
         digest.substr(0, 12) +
         "\",\n"
         "  \"description\": \"Demo kit \\u003cfor\\u003e tests \\u0026 checks\",\n"
         "  \"author\": {\n"
         "    \"name\": \"Zolvane\"\n"
         "  }\n"
         "}";
}

// The paths whose entries differ between two snapshots, for a readable
// failure.
std::set<std::string> Differences(const TreeSnapshot& got, const TreeSnapshot& want) {
  std::set<std::string> out;
  for (const auto& [path, e] : got)
    if (!want.count(path) || !(want.at(path) == e)) out.insert(path);
  for (const auto& [path, e] : want)
    if (!got.count(path)) out.insert(path);
  return out;
}

class PluginEmission : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    env_.Set("ZOLVANE_QUIET_EMITTER", "1");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    kits_ = home_.home() + "/kits";
  }

  // The request for the project (also the marketplace root) at out.
  framework::EmitRequest Request(Destination destination, const std::string& out) {
    auto req = testfixture::PluginKitRequest(kits_, out, destination);
    req.ProjectDir = out;
    return req;
  }

  Result<framework::EmitReport> Emit(const framework::EmitRequest& req) {
    Emitter e;
    return e.Emit(ctx::Context::Background(), req);
  }

  // An emission as the install command runs it: the receipt of the
  // package's files is recorded afterwards, which is what lets a later
  // emission prove the files its own.
  void Install(Destination destination, const std::string& out) {
    auto rep = Emit(Request(destination, out));
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    ASSERT_FALSE(framework::RecordInstallManifestWithOptions(out + "/zv-demo", "demo", {}));
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  testfixture::FakeNode node_{true};
  std::string kits_;
};

struct LayoutCase {
  Destination destination;
  // Files of the package: "/" path, mode, and either the kit path whose
  // bytes the file holds or "=" followed by the bytes themselves.
  std::vector<std::tuple<std::string, unsigned, std::string>> files;
};

const char* kMarker = "{\"schemaVersion\":1,\"runtime\":\"claude-code\"}\n";

const char* kStub =
    "#!/usr/bin/env node\n"
    "// Zolvane sidecar stub: forwards to the runnable script beside hooks.\n"
    "require(\"../../scripts/tool.cjs\");\n";

std::vector<LayoutCase> LayoutCases() {
  // Shared by both classes: content folders at the root (skills under their
  // export name), the hook plan's files, the hook runtime marker, the
  // schema sidecar and the status line script.
  std::vector<std::tuple<std::string, unsigned, std::string>> common = {
      {"skills/zv-review/SKILL.md", 0600, "skills/review/SKILL.md"},
      {"skills/zv-review/refs/checklist.md", 0600, "skills/review/refs/checklist.md"},
      {"agents/helper.md", 0600, "agents/helper.md"},
      {"commands/ship.md", 0600, "commands/ship.md"},
      {"hooks/hooks.json", 0600, "hooks/hooks.json"},
      {"hooks/stop.cjs", 0750, "hooks/stop.cjs"},
      {"hooks/.zolvane-runtime.json", 0600, std::string("=") + kMarker},
      {".zolvane/schemas/kit.json", 0600, "schemas/kit.json"},
      {"zv-demo-statusline.cjs", 0755, "statusline/line.cjs"},
  };
  LayoutCase installed{Destination::kPluginProject, common};
  // An installed plugin loads output styles and runs scripts from the
  // package; each script keeps a sidecar (a stub for Node scripts).
  installed.files.insert(installed.files.end(),
                         {
                             {"output-styles/terse.md", 0600, "output-styles/terse.md"},
                             {"scripts/tool.cjs", 0750, "scripts/tool.cjs"},
                             {"scripts/sub/run.sh", 0750, "scripts/sub/run.sh"},
                             {".zolvane/scripts/tool.cjs", 0600, std::string("=") + kStub},
                             {".zolvane/scripts/sub/run.sh", 0600, "scripts/sub/run.sh"},
                         });
  // A build keeps output styles and scripts as sidecars only, and the
  // rules an installed plugin leaves out (Claude Code never reads them
  // from a plugin).
  LayoutCase build{Destination::kBuild, common};
  build.files.insert(build.files.end(),
                     {
                         {"rules/style.md", 0600, "rules/style.md"},
                         {".zolvane/output-styles/terse.md", 0600, "output-styles/terse.md"},
                         {".zolvane/scripts/tool.cjs", 0600, "scripts/tool.cjs"},
                         {".zolvane/scripts/sub/run.sh", 0600, "scripts/sub/run.sh"},
                     });
  return {installed, build};
}

TEST_F(PluginEmission, EveryExportLandsInItsPlaceAndTheManifestCarriesTheDigest) {
  for (const LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(Name(c.destination));
    const std::string out = home_.home() + "/" + Name(c.destination);
    auto rep = Emit(Request(c.destination, out));
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    const TreeSnapshot package = SnapshotTree(out + "/zv-demo");

    std::set<std::string> want_files{".claude-plugin/plugin.json"};
    for (const auto& [path, mode, from] : c.files) {
      want_files.insert(path);
      auto it = package.find(path);
      ASSERT_NE(it, package.end()) << path;
      EXPECT_EQ(it->second.kind, 'f') << path;
      EXPECT_EQ(it->second.mode, mode) << path << " mode " << std::oct << it->second.mode;
      const std::string want =
          from.rfind("=", 0) == 0 ? from.substr(1) : ReadFile(kits_ + "/demo/" + from);
      EXPECT_EQ(it->second.data, want) << path;
    }
    std::set<std::string> got_files;
    for (const auto& [path, e] : package) {
      if (e.kind == 'd') {
        EXPECT_EQ(e.mode, 0750u) << path;
      } else {
        got_files.insert(path);
      }
    }
    EXPECT_EQ(got_files, want_files);

    // Every file of the package is one the emission reports as its own.
    std::set<std::string> reported(rep->WrittenPaths.begin(), rep->WrittenPaths.end());
    for (const auto& path : want_files)
      EXPECT_TRUE(reported.count(out + "/zv-demo/" + path)) << path;

    const bool says_rules_dropped =
        std::any_of(rep->Warnings.begin(), rep->Warnings.end(), [](const std::string& w) {
          return w.find("does not read rules from a plugin, so this install leaves out "
                        "rules/style.md") != std::string::npos;
        });
    EXPECT_EQ(says_rules_dropped, c.destination != Destination::kBuild);

    const testfixture::TreeEntry& manifest = package.at(".claude-plugin/plugin.json");
    EXPECT_EQ(manifest.mode, 0600u);
    EXPECT_EQ(manifest.data, ManifestFor(DigestOf(package)));
  }
}

// An emission that activates its package lists it in the project's local
// marketplace by its manifest name, with a source relative to the
// marketplace root. Where the claude program cannot be run, activation
// enables it in the project's settings and says which commands finish the
// job. Emitting again leaves the marketplace, the settings and the package
// exactly as they were.
TEST_F(PluginEmission, TheMarketplaceDocumentNamesTheEmittedPackage) {
  env_.Unset("ZOLVANE_ALLOW_PROJECT_CLAUDE_CLI");
  env_.Set("ZOLVANE_CLAUDE_BIN", home_.home() + "/no-claude-here");
  const std::string project = home_.home() + "/project";
  auto req = Request(Destination::kPluginProject, project);
  req.SkipActivation = false;
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  ASSERT_FALSE(rep->Warnings.empty());
  EXPECT_NE(
      rep->Warnings.back().find("claude plugin install zv-demo@zolvane-project --scope project"),
      std::string::npos)
      << rep->Warnings.back();
  ASSERT_FALSE(framework::RecordInstallManifestWithOptions(project + "/zv-demo", "demo", {}));

  const std::string path = project + "/.claude-plugin/marketplace.json";
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"name\": \"zolvane-project\",\n"
            "  \"owner\": {\n"
            "    \"name\": \"Zolvane\"\n"
            "  },\n"
            "  \"plugins\": [\n"
            "    {\n"
            "      \"name\": \"zv-demo\",\n"
            "      \"source\": \"./zv-demo\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto doc = LoadMarketplaceJSONAt(path, nullptr);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_EQ(doc->Plugins.size(), 1u);
  auto manifest = json::Decode(
      ReadFile(project + "/" + doc->Plugins[0].Source + "/" + std::string(kPluginManifestRel)));
  ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
  EXPECT_EQ(manifest->GetString("name"), doc->Plugins[0].Name);

  auto settings = json::Decode(ReadFile(project + "/.claude/settings.json"));
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  const json::Value* enabled = settings->Get("enabledPlugins");
  ASSERT_NE(enabled, nullptr);
  ASSERT_NE(enabled->Get("zv-demo@zolvane-project"), nullptr);
  EXPECT_TRUE(enabled->Get("zv-demo@zolvane-project")->as_bool());
  const json::Value* market = settings->Get("extraKnownMarketplaces");
  ASSERT_NE(market, nullptr);
  ASSERT_NE(market->Get("zolvane-project"), nullptr);
  const json::Value* source = market->Get("zolvane-project")->Get("source");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetString("source"), "directory");
  EXPECT_EQ(source->GetString("path"), ".");

  const TreeSnapshot before = SnapshotTree(project);
  req.Merge = true;
  auto again = Emit(req);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  const TreeSnapshot after = SnapshotTree(project);
  EXPECT_EQ(Differences(after, before), std::set<std::string>{});
}

// The same kit gives the same package, byte for byte and mode for mode:
// into a fresh folder, and over the first emission however it is
// repeated. A repeat that is refused leaves the first package as it was.
// An installed plugin is repeated over its recorded install; a build is
// only ever rebuilt, under --force.
TEST_F(PluginEmission, EmittingAgainGivesIdenticalBytes) {
  struct Again {
    const char* name;
    bool force, merge, refused;
  };
  struct Case {
    Destination destination;
    bool installed;
    std::vector<Again> agains;
  };
  const Case cases[] = {
      {Destination::kPluginProject,
       true,
       {{"plain", false, false, true},
        {"force", true, false, false},
        {"merge", false, true, false},
        {"merge and force", true, true, false}}},
      {Destination::kBuild, false, {{"plain", false, false, true}, {"force", true, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.destination));
    const std::string first = home_.home() + "/first-" + Name(c.destination);
    const std::string fresh = home_.home() + "/fresh-" + Name(c.destination);
    for (const std::string& out : {first, fresh}) {
      if (c.installed) {
        Install(c.destination, out);
      } else {
        auto rep = Emit(Request(c.destination, out));
        ASSERT_TRUE(rep.ok()) << rep.error().Message();
      }
    }
    const TreeSnapshot want = SnapshotTree(first);
    ASSERT_TRUE(want.count("zv-demo/.claude-plugin/plugin.json"));
    EXPECT_EQ(Differences(SnapshotTree(fresh), want), std::set<std::string>{});

    for (const Again& a : c.agains) {
      SCOPED_TRACE(a.name);
      auto req = Request(c.destination, first);
      req.Force = a.force;
      req.Merge = a.merge;
      auto rep = Emit(req);
      EXPECT_EQ(rep.ok(), !a.refused) << (rep.ok() ? "" : rep.error().Message());
      EXPECT_EQ(Differences(SnapshotTree(first), want), std::set<std::string>{});
    }
  }
}

// A change to one kit file changes that file and the manifest's version and
// nothing else of the package.
TEST_F(PluginEmission, AChangedFileChangesOnlyItselfAndTheVersion) {
  const std::string project = home_.home() + "/project";
  Install(Destination::kPluginProject, project);
  const TreeSnapshot before = SnapshotTree(project + "/zv-demo");

  auto req = Request(Destination::kPluginProject, project);
  WriteFile(kits_ + "/demo/commands/ship.md", "Ship it carefully.\n");
  req.Merge = true;
  req.Force = true;
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const TreeSnapshot after = SnapshotTree(project + "/zv-demo");

  EXPECT_EQ(Differences(after, before),
            (std::set<std::string>{".claude-plugin/plugin.json", "commands/ship.md"}));
  EXPECT_EQ(after.at("commands/ship.md").data, "Ship it carefully.\n");
  EXPECT_EQ(after.at(".claude-plugin/plugin.json").data, ManifestFor(DigestOf(after)));
  EXPECT_NE(after.at(".claude-plugin/plugin.json").data,
            before.at(".claude-plugin/plugin.json").data);
}

// A package file the user changed since the install stays theirs on a
// merge; the version then describes the package as it is, their file
// included.
TEST_F(PluginEmission, AFileTheUserChangedIsKeptAndCountsInTheVersion) {
  const std::string project = home_.home() + "/project";
  Install(Destination::kPluginProject, project);
  const TreeSnapshot before = SnapshotTree(project + "/zv-demo");
  WriteFile(project + "/zv-demo/commands/ship.md", "My own command.\n");

  auto req = Request(Destination::kPluginProject, project);
  req.Merge = true;
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(rep->PreservedPaths, std::vector<std::string>{project + "/zv-demo/commands/ship.md"});
  const TreeSnapshot after = SnapshotTree(project + "/zv-demo");
  EXPECT_EQ(after.at("commands/ship.md").data, "My own command.\n");
  EXPECT_EQ(Differences(after, before),
            (std::set<std::string>{".claude-plugin/plugin.json", "commands/ship.md"}));
  EXPECT_EQ(after.at(".claude-plugin/plugin.json").data, ManifestFor(DigestOf(after)));
}

// A plugin's hooks.json carries its shell commands with the plugin folder
// quoted, as a native install quotes its own registrations. An install an
// earlier version made, with the commands as the kit wrote them and its
// receipt proving those bytes its own, takes the quoted form on a refresh:
// nothing is kept as if the user had changed it, and the version and the
// receipt then describe the package on disk, so nothing reads as drift.
TEST_F(PluginEmission, HookCommandsAreQuotedAndAnEarlierInstallTakesThemOnARefresh) {
  const std::string kit_hooks =
      "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":"
      "\"${CLAUDE_PLUGIN_ROOT}/hooks/stop.cjs --fast\"},{\"type\":\"command\",\"command\":"
      "\"node\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/stop.cjs\"]}]}]}}";
  const std::string quoted =
      "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"type\": \"command\",\n"
      "            \"command\": \"\\\"${CLAUDE_PLUGIN_ROOT}\\\"/hooks/stop.cjs --fast\"\n"
      "          },\n          {\n            \"type\": \"command\",\n"
      "            \"command\": \"node\",\n            \"args\": [\n"
      "              \"${CLAUDE_PLUGIN_ROOT}/hooks/stop.cjs\"\n            ]\n          }\n"
      "        ]\n      }\n    ]\n  }\n}\n";
  const std::string project = home_.home() + "/project";
  const std::string root = project + "/zv-demo";
  auto request = [&] {
    auto req = Request(Destination::kPluginProject, project);
    WriteFile(kits_ + "/demo/hooks/hooks.json", kit_hooks);
    return req;
  };
  auto record = [&](const std::vector<std::string>* written) {
    framework::RecordOptions opts;
    opts.WrittenPaths = written;
    ASSERT_FALSE(framework::RecordInstallManifestWithOptions(root, "demo", opts));
  };
  auto expect_receipt_matches_disk = [&] {
    auto m = framework::ReadInstallManifest(root);
    ASSERT_TRUE(m.ok() && m->has_value());
    const TreeSnapshot now = SnapshotTree(root);
    for (const framework::InstallManifestEntry& f : (*m)->Files) {
      ASSERT_TRUE(now.count(f.RelPath)) << f.RelPath;
      EXPECT_EQ(installtxn::Sha256Hex(now.at(f.RelPath).data), f.SHA256) << f.RelPath;
    }
  };

  auto rep = Emit(request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  record(&rep->WrittenPaths);
  const TreeSnapshot installed = SnapshotTree(root);
  EXPECT_EQ(installed.at("hooks/hooks.json").data, quoted);
  EXPECT_EQ(installed.at("hooks/hooks.json").mode, 0600u);
  EXPECT_EQ(installed.at(".claude-plugin/plugin.json").data, ManifestFor(DigestOf(installed)));

  // The same package as an earlier version left it: the manifest as the kit
  // wrote it, the version over those bytes, the receipt taken from disk.
  WriteFile(root + "/hooks/hooks.json", kit_hooks);
  ASSERT_EQ(::chmod((root + "/hooks/hooks.json").c_str(), 0600), 0);
  WriteFile(root + "/.claude-plugin/plugin.json", ManifestFor(DigestOf(SnapshotTree(root))));
  ASSERT_EQ(::chmod((root + "/.claude-plugin/plugin.json").c_str(), 0600), 0);
  std::filesystem::remove(root + "/" + std::string(framework::kInstallManifestRelPath));
  record(nullptr);
  const TreeSnapshot earlier = SnapshotTree(root);
  expect_receipt_matches_disk();

  auto req = request();
  req.Merge = true;
  auto refreshed = Emit(req);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Message();
  EXPECT_TRUE(refreshed->PreservedPaths.empty());
  for (const std::string& w : refreshed->Warnings)
    EXPECT_EQ(w.find("preserving"), std::string::npos) << w;
  record(&refreshed->WrittenPaths);
  const TreeSnapshot after = SnapshotTree(root);
  EXPECT_EQ(after.at("hooks/hooks.json").data, quoted);
  EXPECT_EQ(after.at(".claude-plugin/plugin.json").data, ManifestFor(DigestOf(after)));
  EXPECT_NE(after.at(".claude-plugin/plugin.json").data,
            earlier.at(".claude-plugin/plugin.json").data);
  expect_receipt_matches_disk();
  // The refreshed package is the one a fresh install writes.
  TreeSnapshot a = after, b = installed;
  a.erase(std::string(framework::kInstallManifestRelPath));
  b.erase(std::string(framework::kInstallManifestRelPath));
  EXPECT_EQ(Differences(a, b), std::set<std::string>{});
}

}  // namespace
}  // namespace zv::claude_code
