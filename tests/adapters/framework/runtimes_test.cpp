#include "adapters/framework/runtimes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/registry.h"

namespace zv::framework {
namespace {

// The table's rows are what the layers below read and what fills the
// registry: one row per id, sorted (the lists made from it keep that
// order), aliases owned by one runtime each, and exactly the rows with a
// registration function registered as emitters.
TEST(RuntimeTable, RowsAreUniqueSortedAndFillTheRegistry) {
  std::string last;
  std::set<std::string> aliases;
  std::set<std::string> installable;
  for (const Runtime& r : Runtimes()) {
    EXPECT_LT(last, std::string(r.info.id));
    last = std::string(r.info.id);
    EXPECT_EQ(FindRuntime(r.info.id), &r);
    EXPECT_EQ(runtimeinfo::Find(r.info.id)->id, r.info.id);
    for (std::string_view a : r.info.aliases) {
      EXPECT_TRUE(aliases.insert(std::string(a)).second) << a;
      EXPECT_EQ(CanonicalTargetID(std::string(a)), r.info.id);
    }
    if (r.install != nullptr) installable.insert(std::string(r.info.id));
    // A runtime folder in a project needs its name, and is one of the
    // project paths that hold the runtime's files.
    if (r.info.project == runtimeinfo::ProjectLayout::kRuntimeFolder) {
      EXPECT_FALSE(r.info.project_folder.empty()) << r.info.id;
      EXPECT_NE(std::find(r.info.project_surfaces.begin(), r.info.project_surfaces.end(),
                          r.info.project_folder),
                r.info.project_surfaces.end())
          << r.info.id;
    }
  }
  EXPECT_EQ(runtimeinfo::Table().size(), Runtimes().size());
  EXPECT_EQ(FindRuntime("nope"), nullptr);
  // Emitters other tests file in the default registry under names no row
  // has are not the table's.
  std::set<std::string> registered;
  for (const std::string& e : DefaultRegistry().ListEmitters())
    if (FindRuntime(e) != nullptr) registered.insert(e);
  EXPECT_EQ(registered, installable);
}

// Exactly the rows whose project layout the destination chooses carry the
// destination on their route; an unknown id is none of them.
TEST(RuntimeTable, ChosenByDestinationFollowsTheProjectLayout) {
  for (const Runtime& r : Runtimes()) {
    EXPECT_EQ(runtimeinfo::ChosenByDestination(r.info.id),
              r.info.project == runtimeinfo::ProjectLayout::kDestination)
        << r.info.id;
  }
  EXPECT_TRUE(runtimeinfo::ChosenByDestination("claude-code"));
  EXPECT_FALSE(runtimeinfo::ChosenByDestination("codex"));
  EXPECT_FALSE(runtimeinfo::ChosenByDestination("nope"));
  EXPECT_FALSE(runtimeinfo::ChosenByDestination(""));
}

// A row whose layout the destination chooses offers native delivery in both
// scopes, and plugin delivery where it offers that, and names them all; no
// row is offered a build or no destination by the route's destination.
TEST(RuntimeTable, DestinationsAreTheRowsDeliveriesInEachScope) {
  using runtimeinfo::Delivery;
  using runtimeinfo::Destination;
  using runtimeinfo::Scope;
  for (const Runtime& r : Runtimes()) {
    const bool chosen = r.info.project == runtimeinfo::ProjectLayout::kDestination;
    for (Scope scope : {Scope::kUser, Scope::kProject}) {
      EXPECT_EQ(runtimeinfo::OffersDestination(r.info, {Delivery::kNative, scope}), chosen)
          << r.info.id;
      EXPECT_EQ(runtimeinfo::OffersDestination(r.info, {Delivery::kPlugin, scope}),
                chosen && r.info.plugin_delivery)
          << r.info.id;
      EXPECT_FALSE(runtimeinfo::OffersDestination(r.info, {Delivery::kBuild, scope})) << r.info.id;
      EXPECT_FALSE(runtimeinfo::OffersDestination(r.info, {Delivery::kNone, scope})) << r.info.id;
    }
    EXPECT_EQ(!r.info.destination_prefix.empty(), chosen) << r.info.id;
  }
}

// The names messages, reports and stored records carry, from the row that
// offers the destination; a scope means nothing to a build or to none.
TEST(RuntimeTable, DestinationNamesAndEqualityFollowDeliveryAndScope) {
  using runtimeinfo::Delivery;
  using runtimeinfo::Destination;
  using runtimeinfo::Scope;
  const struct {
    Destination d;
    const char* name;
    bool user_wide, project;
  } cases[] = {
      {Destination::kNone, "", false, false},
      {{Delivery::kNone, Scope::kProject}, "", false, false},
      {Destination::kBuild, "build", false, false},
      {{Delivery::kBuild, Scope::kProject}, "build", false, false},
      {{Delivery::kNative, Scope::kUser}, "claude-native-global", true, false},
      {{Delivery::kNative, Scope::kProject}, "claude-native-project", false, true},
      {{Delivery::kPlugin, Scope::kUser}, "claude-plugin-global", true, false},
      {{Delivery::kPlugin, Scope::kProject}, "claude-plugin-project", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtimeinfo::DestinationName(c.d), c.name);
    EXPECT_EQ(c.d.IsUserWide(), c.user_wide) << c.name;
    EXPECT_EQ(c.d.IsProject(), c.project) << c.name;
    for (const auto& o : cases) {
      EXPECT_EQ(c.d == o.d, std::string(c.name) == o.name) << c.name << " and " << o.name;
    }
  }
}

// An install without a target goes to the one default row, a runtime this
// build installs into.
TEST(RuntimeTable, OneInstallableRowIsTheDefaultTarget) {
  int defaults = 0;
  for (const Runtime& r : Runtimes()) {
    if (!r.info.default_target) continue;
    ++defaults;
    EXPECT_EQ(runtimeinfo::DefaultTarget(), r.info.id);
    EXPECT_NE(r.install, nullptr) << r.info.id;
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(runtimeinfo::DefaultTarget(), "claude-code");
  // The name the layers below the adapters spell Claude Code with is its
  // row's id, and the Claude Code adapter's own.
  ASSERT_NE(runtimeinfo::Find(runtimeinfo::kClaudeCode), nullptr);
  EXPECT_EQ(runtimeinfo::DefaultTarget(), runtimeinfo::kClaudeCode);
  EXPECT_EQ(claude_code::kTarget, runtimeinfo::kClaudeCode);
}

// A runtime whose agent models zv sets must name the file it keeps them in:
// without one, setting a model there fails as if the runtime had no models.
TEST(RuntimeTable, EveryRuntimeWhoseModelsZvSetsNamesItsAgentFile) {
  for (const Runtime& r : Runtimes()) {
    const bool sets = r.info.agent_models == runtimeinfo::AgentModels::kOverride;
    EXPECT_EQ(sets, r.info.agent_file != runtimeinfo::AgentFile::kNone) << r.info.id;
  }
  EXPECT_EQ(runtimeinfo::Find("codex")->agent_file, runtimeinfo::AgentFile::kCodexToml);
}

// A gated runtime's refusal and warning quote its row's reason, so every
// gated row gives one; a runtime with no agent model surface has neither a
// reason nor a way of writing "inherit".
TEST(RuntimeTable, AgentModelLimitsFollowTheSurface) {
  for (const Runtime& r : Runtimes()) {
    switch (r.info.agent_models) {
      case runtimeinfo::AgentModels::kGated:
        EXPECT_FALSE(r.info.agent_model_limitation.empty()) << r.info.id;
        EXPECT_FALSE(r.info.inherit_by_omission) << r.info.id;
        break;
      case runtimeinfo::AgentModels::kNone:
        EXPECT_TRUE(r.info.agent_model_limitation.empty()) << r.info.id;
        EXPECT_FALSE(r.info.inherit_by_omission) << r.info.id;
        break;
      case runtimeinfo::AgentModels::kOverride:
        break;
    }
  }
}

// Plugin mode writes a plugin whose manifest goes in the row's plugin
// manifest folder, so a row that offers plugin delivery must name one; a
// list of targets may take plugin mode when one of them offers it.
TEST(RuntimeTable, PluginDeliveryNeedsAPluginManifestFolder) {
  std::vector<std::string> offering;
  for (const Runtime& r : Runtimes()) {
    EXPECT_EQ(runtimeinfo::OffersPluginDelivery(r.info.id), r.info.plugin_delivery) << r.info.id;
    if (!r.info.plugin_delivery) continue;
    offering.emplace_back(r.info.id);
    EXPECT_FALSE(r.info.plugin_manifest_folder.empty()) << r.info.id;
  }
  ASSERT_FALSE(offering.empty());
  std::vector<std::string> targets = {"no-such-runtime"};
  EXPECT_FALSE(runtimeinfo::AnyOffersPluginDelivery(targets));
  targets.push_back(offering.front());
  EXPECT_TRUE(runtimeinfo::AnyOffersPluginDelivery(targets));
  EXPECT_FALSE(runtimeinfo::AnyOffersPluginDelivery({}));
}

// The table's plugin manifest folder is the one the Claude Code adapter
// writes its plugin manifest into.
TEST(RuntimeTable, ClaudeCodesPluginManifestFolderIsTheAdapters) {
  const runtimeinfo::Descriptor* claude = runtimeinfo::Find(claude_code::kTarget);
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(std::string(claude->plugin_manifest_folder) + "/plugin.json",
            claude_code::kPluginManifestRel);
}

// The export projections (the targets update does not refresh) are the rows
// whose emitter declares itself export-only, and none has a release of its
// own: `--remote` installs them from the Claude Code release.
TEST(RuntimeTable, ExportProjectionsAreTheExportOnlyEmitters) {
  for (const Runtime& r : Runtimes()) {
    std::shared_ptr<Emitter> e = DefaultRegistry().GetEmitter(std::string(r.info.id));
    ASSERT_NE(e, nullptr) << r.info.id;
    const auto* eo = dynamic_cast<const ExportOnlyEmitter*>(e.get());
    EXPECT_EQ(r.info.export_projection, eo != nullptr && eo->ExportOnly()) << r.info.id;
    if (r.info.export_projection) {
      EXPECT_EQ(r.info.remote, runtimeinfo::RemoteInstall::kClaudeCodeRelease) << r.info.id;
    }
  }
}

// The choices that fall to a single row fall to one that fits: the remote
// default is an installable runtime with a release of its own, --zip packs
// an export projection, and the name the global-export hint gives belongs
// to a runtime whose emitter exports globally only.
TEST(RuntimeTable, SingleRowChoicesFallToOneFittingRowEach) {
  int remote_defaults = 0, zip_exports = 0;
  for (const Runtime& r : Runtimes()) {
    std::shared_ptr<Emitter> e = DefaultRegistry().GetEmitter(std::string(r.info.id));
    ASSERT_NE(e, nullptr) << r.info.id;
    if (r.info.remote_default_target) {
      ++remote_defaults;
      EXPECT_EQ(runtimeinfo::RemoteDefaultTarget(), r.info.id);
      EXPECT_EQ(r.info.remote, runtimeinfo::RemoteInstall::kOwnRelease) << r.info.id;
      EXPECT_FALSE(r.info.export_projection) << r.info.id;
    }
    if (r.info.zip_export) {
      ++zip_exports;
      EXPECT_EQ(runtimeinfo::ZipExportTarget(), r.info.id);
      EXPECT_TRUE(r.info.export_projection) << r.info.id;
    }
    const auto* ge = dynamic_cast<const GlobalExportEmitter*>(e.get());
    EXPECT_EQ(!r.info.global_export_name.empty(), ge != nullptr && ge->GlobalExport())
        << r.info.id;
  }
  EXPECT_EQ(remote_defaults, 1);
  EXPECT_EQ(zip_exports, 1);
}

// A runtime the support grid rates has one cell per reference platform,
// and only assumed cells give a reason.
TEST(RuntimeTable, SupportCellsCoverEachPlatformOnce) {
  const std::set<std::string> platforms = {"macos-arm64", "windows-11", "linux-wsl"};
  for (const Runtime& r : Runtimes()) {
    if (r.info.support.empty()) continue;
    std::set<std::string> seen;
    for (const runtimeinfo::SupportCell& c : r.info.support) {
      EXPECT_TRUE(platforms.count(std::string(c.platform))) << r.info.id << " " << c.platform;
      EXPECT_TRUE(seen.insert(std::string(c.platform)).second) << r.info.id << " " << c.platform;
      EXPECT_EQ(c.reason.empty(), c.tier == "certified") << r.info.id << " " << c.platform;
    }
    EXPECT_EQ(seen, platforms) << r.info.id;
  }
}

}  // namespace
}  // namespace zv::framework
