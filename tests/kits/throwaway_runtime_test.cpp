// A runtime zv is not built with, added the way the built-in runtimes join
// the table: its row (runtimeinfo::AddRow, before anything reads the table),
// then its hooks and Behaviour given with the built-in runtimes' through
// framework::InstallRuntimeHooks, the one call that joins hooks to rows. Its writer is as small as one can be:
// it copies the kit's skills into its home and reports what it wrote. A kit
// installs into it and uninstalls from it through the kit engine, so the
// test fails wherever the engine still keeps a list of runtimes of its own
// that a new runtime would have to be added to. A second such row offers
// plugin delivery of its own beside Claude Code's, so the test fails where
// the engine still takes a plugin's names or modes from one fixed row.
//
// It is a program of its own: the row it adds is in the table of every test
// of the process, and must be added before the first of them reads it; it
// installs the hooks itself, in place of the test programs' shared install.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/builtin/builtin.h"
#include "adapters/framework/behaviour.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/nativeownership.h"
#include "adapters/framework/registry.h"
#include "adapters/framework/runtimes.h"
#include "adapters/writefamily/exports.h"
#include "base/json/json.h"
#include "insight/analyticsindex/readers.h"
#include "insight/pricing/pricing.h"
#include "insight/sessions/projection.h"
#include "insight/sessionstats/sessionstats.h"
#include "insight/usagelimits/summary.h"
#include "install/configwriter/configwriter.h"
#include "install/guidedsettings/guidedsettings.h"
#include "install/installtxn/modetxn.h"
#include "install/mcplink/mcplink.h"
#include "install/installtxn/routepaths.h"
#include "base/ctx/context.h"
#include "base/pathx/pathx.h"
#include "core/kitloader/kitloader.h"
#include "kits/kitengine/paths.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/uninstall.h"
#include "kits/kituninstall/kituninstall.h"
#include "kits/setup/setup.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/backups/checkpoint_restore.h"
#include "support/dirlist.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TreeContents;
using zv::testing::WriteFile;

constexpr std::string_view kId = "scratchrt";
constexpr const char* kHomeEnv = "SCRATCHRT_HOME";

// The writer: every file of every skill export, at <home>/skills/<name>/.
// Then it records them in the native path index of the lifecycle folder,
// which is how an uninstall knows them for the kit's.
class Prepared : public framework::PreparedEmission {
 public:
  Prepared(std::string lifecycle, std::map<std::string, std::string> files)
      : lifecycle_(std::move(lifecycle)), files_(std::move(files)) {}
  Result<framework::EmitReport> Apply(const ctx::Context&, const framework::ApplyOptions&) override {
    framework::EmitReport report;
    for (const auto& [path, data] : files_) {
      if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0755); e) return e;
      if (Error e = fsutil::WriteFileAtomic(path, data, 0644); e) return e;
      report.WrittenPaths.push_back(path);
      report.NativePaths.push_back(path);
      ++report.FilesWritten;
    }
    if (Error e = framework::WriteNativePathIndex(lifecycle_, report.NativePaths, false, {}); e)
      return e;
    report.WrittenPaths = framework::CleanReportPaths(report.WrittenPaths);
    report.NativePaths = framework::CleanReportPaths(report.NativePaths);
    return report;
  }

 private:
  std::string lifecycle_;
  std::map<std::string, std::string> files_;
};

// The second row's plugin: its folder name (its row's prefix before the
// kit), manifest and build folder.
constexpr std::string_view kPlugId = "scratchplug";
std::string PlugFolderName(const std::string& kit) {
  return runtimeinfo::PluginFolderName(kPlugId, kit);
}
constexpr std::string_view kPlugManifestRel = "plugin.json";

// id: the row the writer serves; home: its home's variable. A plugin-mode
// install of the row that offers plugin delivery puts the kit's skills in
// its plugin folder beside the plugin's manifest; any other install, in
// its skills folder.
class Writer : public framework::Emitter, public framework::GlobalMutationPathsEmitter {
 public:
  Writer(std::string_view id = kId, const char* home = kHomeEnv) : id_(id), homeEnv_(home) {}
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const framework::EmitRequest& req) override {
    const bool plugin = req.PluginMode && framework::BehaviourOf(id_).plugin_delivery != nullptr;
    if (!req.Global && !plugin) return Error::New("scratchrt: installs into its home only");
    if (req.LifecycleDir.empty()) return Error::New("scratchrt: no lifecycle folder");
    const char* h = std::getenv(homeEnv_);
    const std::string home = h == nullptr ? std::string() : std::string(h);
    // A project's plugin is its lifecycle folder, which its route names.
    const std::string base = !plugin ? home
                             : req.Global
                                 ? pathx::Join({home, "plugins", PlugFolderName(req.Kit->Name)})
                                 : req.LifecycleDir;
    std::map<std::string, std::string> files;
    if (plugin)
      files[pathx::Join({base, std::string(kPlugManifestRel)})] =
          "{\"name\": \"" + PlugFolderName(req.Kit->Name) + "\"}\n";
    auto skills = req.Kit->Exports.find("skills");
    if (skills != req.Kit->Exports.end() && skills->second.is_list()) {
      for (const kitloader::Value& entry : skills->second.as_list()) {
        const kitloader::Value* name = entry.Get("name");
        const kitloader::Value* path = entry.Get("path");
        if (name == nullptr || path == nullptr) return Error::New("scratchrt: a skill needs a name and a path");
        auto planned =
            writefamily::PlanEntryFiles(ctx, name->as_string(), path->as_string(), req);
        if (!planned.ok()) return planned.error();
        for (writefamily::PlannedFile& f : *planned)
          files[pathx::Join({base, "skills", name->as_string(), f.relPath})] = std::move(f.data);
      }
    }
    return std::unique_ptr<framework::PreparedEmission>(
        std::make_unique<Prepared>(req.LifecycleDir, std::move(files)));
  }
  std::string Target() const override { return std::string(id_); }
  Result<std::vector<std::string>> GlobalMutationAnchors() const override {
    return std::vector<std::string>{Home()};
  }
  Result<std::vector<std::string>> GlobalMutationPaths() const override {
    return std::vector<std::string>{Home(), pathx::Join({Home(), "skills"}),
                                    pathx::Join({Home(), "plugins"})};
  }

 private:
  std::string Home() const {
    const char* h = std::getenv(homeEnv_);
    return h == nullptr ? std::string() : std::string(h);
  }
  std::string_view id_;
  const char* homeEnv_;
};

void Register(framework::Registry& registry) {
  framework::MustRegisterEmitter(registry, std::make_shared<Writer>());
}

// Every hook left empty but one: its uninstall is the generic plan of the
// files the native path index records. It keeps no settings file, so that
// plan has nothing to strip.
Error NoSettingsToStrip(framework::UninstallPlan&, const std::string&, const std::string&,
                        const std::vector<std::string>&, bool) {
  return {};
}

framework::Behaviour ScratchBehaviour() {
  static const framework::GenericUninstallCapability kGeneric{.SettingsStrip = NoSettingsToStrip};
  framework::Behaviour b;
  b.generic_uninstall = &kGeneric;
  return b;
}

// Its session records are read as Codex's are (the working folder in the
// session head), billed by a provider of its own and priced by Codex's
// table, so every reader of session records answers it from its row.
// Besides, it answers what the shared adapter and setup code asks of a
// row: its marker's folder and its need of the Anthropic key.
constexpr runtimeinfo::Descriptor kRow = {
    .id = kId,
    .display_name = "Scratch runtime",
    .session_stats = true,
    .session_project_match = runtimeinfo::SessionProjectMatch::kSessionHead,
    .session_provider = "scratchai",
    .subagent_spawn_quality = "estimated",
    .pricing_table = "codex",
    .home_env = kHomeEnv,
    .global = runtimeinfo::GlobalLayout::kRegisteredHome,
    .model_ids = {.role_aliases = true},
    .marker_folder = ".scratch",
    .needs_anthropic_key = true,
    // The install and state questions the row answers yes to, each of which
    // one built-in row answers too (ItsRowGivesItsOwnInstallAndStateAnswers).
    .checkpoint = {.plugin_caches = true},
    .mcp_link_target = true,
    .guided_settings = {.Form = runtimeinfo::SettingsForm::kCodexTOML,
                        .File = "scratch.toml",
                        .ProjectFolder = ".scratch",
                        .BackupKind = "scratch-settings"},
};
constexpr framework::RuntimeHooks kHooks = {
    .id = kId, .install = Register, .setup_probe = framework::kNoHook, .behaviour = ScratchBehaviour};

// Adding the row is the program's first act, as a package's own start-up
// would do it.
const Error added = runtimeinfo::AddRow(kRow);

// A second row offering plugin delivery of its own beside Claude Code's: a
// kit goes to its home or a project as a plugin, named and laid out by its
// own hooks: a plugin.json naming the plugin at its folder's top, taken
// out by a step of its own. It keeps no plugin registry or install mode of
// the kit, so those hooks find nothing; a project plugin's ownership record
// lies in the project's .sp folder.
constexpr const char* kPlugHomeEnv = "SCRATCHPLUG_HOME";

Result<std::string> PlugHome() {
  const char* h = std::getenv(kPlugHomeEnv);
  if (h == nullptr) return Error::New("scratchplug: no home");
  return std::string(h);
}

// How often the engine asked the row for the kit's install modes.
int plug_mode_asks = 0;

// What an uninstall asked of the row: the plugins whose manifest it had
// checked, whose deactivation it planned and which it took out, and the
// plugins whose project ownership record it looked for.
struct PlugAsks {
  std::vector<std::string> verified, planned, deactivated, records;
};
PlugAsks plug_asks;

Error VerifyPlugManifest(const std::string& plugin, const std::string& dir) {
  plug_asks.verified.push_back(plugin);
  auto data = fsutil::ReadFile(pathx::Join({dir, std::string(kPlugManifestRel)}));
  if (!data.ok()) return data.error();
  auto doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object() || doc->GetString("name") != plugin)
    return Error::New("scratchplug: not the plugin " + plugin);
  return {};
}

framework::Behaviour PlugBehaviour() {
  static const framework::GenericUninstallCapability kGeneric{.SettingsStrip = NoSettingsToStrip};
  static const framework::PluginDeliveryCapability kPlugin{
      .UserPluginRecoveryPaths = [](const std::string&, const std::string&)
          -> Result<framework::PluginRecoveryPaths> { return framework::PluginRecoveryPaths{}; },
      .UserPluginEnabled = [](const std::string&, const std::string&) -> Result<bool> {
        return false;
      },
      .ProjectPluginRecord = [](const std::string& project,
                                const std::string& plugin) -> Result<std::string> {
        plug_asks.records.push_back(plugin);
        return pathx::Join({project, ".sp", "owners", plugin, "record.json"});
      },
      .DeactivatePlugin =
          [](const ctx::Context&, const std::string& plugin, const framework::PluginActivation&,
             std::vector<std::string>&) {
            plug_asks.deactivated.push_back(plugin);
            return Error();
          },
      .PlanDeactivation =
          [](const std::string& kit, const std::string&,
             const framework::PluginActivation& activation, const std::string&) {
            plug_asks.planned.push_back(PlugFolderName(kit));
            framework::PluginDeactivationPlan d;
            d.Steps.push_back("sp disable " + PlugFolderName(kit));
            if (activation.Scope == "project")
              d.ConfigPaths.push_back(pathx::Join({activation.ProjectDir, ".sp", "plugins.json"}));
            return d;
          },
      .ProjectRuntimeOwnershipDir = [](const std::string&, const std::string&)
          -> Result<std::string> { return Error::New("scratchplug: no project plugins"); },
      .PluginFolderName = PlugFolderName,
      .PluginManifestRel = kPlugManifestRel,
      .PluginBuildFolder = "sp-build",
      .DetectInstallModes = [](const std::string&, const std::string&,
                               const std::string& kit) -> Result<framework::InstallModes> {
        ++plug_mode_asks;
        return framework::InstallModes{.KitName = kit};
      },
      .DetectProjectInstallModes = [](const std::string&, const std::string&, const std::string&,
                                      const std::string& kit) -> Result<framework::InstallModes> {
        return framework::InstallModes{.KitName = kit};
      },
      .ProjectInstallModeKits = [](const std::string&, const std::string&, const std::string&)
          -> Result<std::vector<std::string>> { return std::vector<std::string>{}; },
      .RemovePluginModeResidue =
          [](const std::string&, const std::string&) {
            return framework::PluginModeResidueRemoval{};
          },
      .NativeRemovalWarnings = [](const std::string&, const std::string&, const std::string&,
                                  const std::string&, bool) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{};
      },
      .UserPluginMutationPaths = [](const std::string&, const std::string&, const std::string&)
          -> Result<installtxn::UserPluginMutationPaths> {
        return installtxn::UserPluginMutationPaths{};
      },
  };
  static const framework::PluginManifestCapability kManifest{.Rel = kPlugManifestRel,
                                                             .Verify = VerifyPlugManifest};
  framework::Behaviour b;
  b.generic_uninstall = &kGeneric;
  b.plugin_delivery = &kPlugin;
  b.plugin_manifest = &kManifest;
  b.runtime_home = PlugHome;
  return b;
}

void RegisterPlug(framework::Registry& registry) {
  framework::MustRegisterEmitter(registry, std::make_shared<Writer>(kPlugId, kPlugHomeEnv));
}

constexpr runtimeinfo::Descriptor kPlugRow = {
    .id = kPlugId,
    .display_name = "Scratch plugin runtime",
    .home_env = kPlugHomeEnv,
    .global = runtimeinfo::GlobalLayout::kRegisteredHome,
    .plugin_delivery = true,
    .plugin_folder_prefix = "sp-",
};
const Error added_plug = runtimeinfo::AddRow(kPlugRow);
constexpr framework::RuntimeHooks kPlugHooks = {.id = kPlugId,
                                                .install = RegisterPlug,
                                                .setup_probe = framework::kNoHook,
                                                .behaviour = PlugBehaviour};

constexpr std::string_view kTakenAlias[] = {"claude code"};
constexpr std::string_view kOwnIdAlias[] = {"scratchrt"};
constexpr runtimeinfo::Descriptor kTakenRows[] = {
    {.id = kId},                                  // the added row's id again
    {.id = "codex"},                              // a built-in id
    {.id = "otherrt", .aliases = kTakenAlias},    // a built-in alias
    {.id = "otherrt", .aliases = kOwnIdAlias},    // the added row's id as an alias
    {.id = "claude code"},                        // a built-in alias as an id
    {.id = ""},                                   // no id
};

// Each taken row tried right after the added ones, while nothing has read
// the table yet, so what refuses them is the name check, not the lateness.
std::vector<Error> TryTakenRows() {
  std::vector<Error> out;
  for (const runtimeinfo::Descriptor& row : kTakenRows) out.push_back(runtimeinfo::AddRow(row));
  return out;
}
const std::vector<Error> taken_refusals = TryTakenRows();

// The built-in runtimes' hooks followed by own.
std::vector<framework::RuntimeHooks> WithBuiltins(const std::vector<framework::RuntimeHooks>& own) {
  std::vector<framework::RuntimeHooks> out(builtin::Hooks().begin(), builtin::Hooks().end());
  out.insert(out.end(), own.begin(), own.end());
  return out;
}
// Given once the rows are in, as zv's main gives the built-in ones alone.
const std::vector<framework::RuntimeHooks> program_hooks = WithBuiltins({kHooks, kPlugHooks});
[[maybe_unused]] const bool installed = (framework::InstallRuntimeHooks(program_hooks), true);

TEST(ThrowawayRuntime, ItsRowHooksAndBehaviourAreAdded) {
  ASSERT_FALSE(added) << added.Message();
  const framework::Runtime* r = framework::FindRuntime(kId);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->info.home_env, kHomeEnv);
  EXPECT_EQ(r->install, &Register);
  EXPECT_NE(framework::FindBehaviour(kId), nullptr);
  EXPECT_NE(framework::GetEmitter(kId), nullptr);
  // The built-in runtimes are all still there, ahead of the added rows,
  // each there once, in the order they were added.
  ASSERT_FALSE(added_plug) << added_plug.Message();
  const auto rows = runtimeinfo::Table();
  ASSERT_GT(rows.size(), 2u);
  EXPECT_EQ(rows[rows.size() - 2].id, kId);
  EXPECT_EQ(rows.back().id, kPlugId);
  size_t entries = 0;
  for (const framework::BehaviourEntry& e : framework::BehaviourEntries())
    entries += e.id == kId ? 1 : 0;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(framework::BehaviourEntries().size(), rows.size());
  EXPECT_EQ(framework::Runtimes().size(), rows.size());
  EXPECT_NE(runtimeinfo::Find(runtimeinfo::kClaudeCode), nullptr);
  EXPECT_EQ(runtimeinfo::Find("otherrt"), nullptr);
}

TEST(ThrowawayRuntime, TheSessionReadersAnswerItFromItsRow) {
  ASSERT_FALSE(added) << added.Message();
  EXPECT_EQ(sessionstats::IndexedRuntimeLabel(kId), "Scratch runtime");
  EXPECT_EQ(sessionstats::IndexedQuality("subagent_spawns", "runtime", kId), "estimated");
  const sessionstats::Provenance provenance = sessionstats::IndexedProvenance();
  auto spawns = provenance.find("subagent_spawns");
  ASSERT_NE(spawns, provenance.end());
  auto own = spawns->second.find(std::string(kId));
  EXPECT_TRUE(own != spawns->second.end() && own->second == "estimated");
  for (std::string_view name : {kId, std::string_view("scratchai")}) {
    auto bucket = analyticsindex::ProviderBucket(name);
    EXPECT_EQ(bucket.ok() ? *bucket : bucket.error().Message(), "scratchai");
  }

  analyticsindex::UsageGroup g;
  g.Key = "gpt-5";
  g.Runtime = std::string(kId);
  g.Sessions = 1;
  g.Lanes.Input = g.Lanes.Total = 1000000;
  const pricing::Catalog* catalog = pricing::Default().value();
  const usagelimits::SummaryCost cost = usagelimits::EstimateCost({g}, catalog);
  EXPECT_EQ(cost.Quality, "estimated") << cost.Reason;
  EXPECT_GT(cost.AmountUSD, 0);
  EXPECT_EQ(cost.AsOf, (std::vector<std::string>{"codex@" + catalog->Find("codex")->AsOf}));
  const std::string summary = json::Encode(usagelimits::SummaryResult{}.ToJSON());
  EXPECT_NE(summary.find(R"({"runtime":"scratchrt","quality":"unavailable")"), std::string::npos)
      << summary;

  // The project is named only inside the session head's payload: a reader
  // that took the lines' own "cwd" would find none.
  zv::testing::TempDir dir;
  const std::string path = dir.Join("s.jsonl");
  WriteFile(path,
            R"({"type":"session_meta","timestamp":"2026-03-01T00:00:00Z","payload":{"id":"x","cwd":"/w/app"}})"
            "\n");
  auto session = sessions::ProjectAnalyticsSession(ctx::Context::Background(), path, kId,
                                                   fsutil::Stat(path).value(), {"/w/other", "/w/app"});
  ASSERT_TRUE(session.ok()) << session.error().Message();
  EXPECT_EQ(session->ProjectIndexes, (std::vector<int>{1}));
}

// What the install and state layers ask a row, each answered by the scratch
// row's own fields and not by a fixed runtime: the MCP link writes into it,
// its plugin caches of zv count as kit projections in a checkpoint, and its
// agents' model roles are written to the config. The plug row answers no.
TEST(ThrowawayRuntime, ItsRowGivesItsOwnInstallAndStateAnswers) {
  ASSERT_FALSE(added) << added.Message();
  ASSERT_FALSE(added_plug) << added_plug.Message();
  struct Case {
    std::string_view id;
    bool yes;
  };
  for (const Case& c : {Case{kId, true}, Case{kPlugId, false}}) {
    SCOPED_TRACE(std::string(c.id));
    EXPECT_EQ(mcplink::IsLinkTarget(c.id), c.yes);
    EXPECT_EQ(backups::IsKitProjectionRel("runtime-home", c.id, "plugins/cache/zolvane-kit/a.md"),
              c.yes);
    EXPECT_FALSE(backups::IsKitProjectionRel("runtime-home", c.id, "plugins/cache/other/a.md"));
    auto leaf = configwriter::AgentModelRoleLeafPath(c.id, "default", "model");
    ASSERT_EQ(leaf.ok(), c.yes);
    if (c.yes) {
      EXPECT_EQ(*leaf, (configwriter::LeafPath{"agent_models", std::string(c.id), "roles",
                                               "default", "model"}));
    } else {
      EXPECT_EQ(leaf.error().Message(),
                "configwriter: model roles exist only for omp, scratchrt, not \"scratchplug\"");
    }
  }
}

TEST(ThrowawayRuntime, ATakenNameOrAnIncompleteRuntimeIsRefused) {
  ASSERT_EQ(taken_refusals.size(), std::size(kTakenRows));
  for (size_t i = 0; i < taken_refusals.size(); ++i)
    EXPECT_TRUE(taken_refusals[i]) << "row " << i << " was added";
  EXPECT_EQ(runtimeinfo::Find("otherrt"), nullptr);
  EXPECT_EQ(framework::FindBehaviour("otherrt"), nullptr);
  // The program's hooks cover its rows; the built-in hooks alone, or an
  // added row's hooks without its behaviour or given for a row the table
  // lacks, do not.
  EXPECT_FALSE(framework::CheckRuntimeHooks(runtimeinfo::Table(), program_hooks));
  framework::RuntimeHooks no_behaviour = kHooks;
  no_behaviour.behaviour = nullptr;
  framework::RuntimeHooks no_row = kHooks;
  no_row.id = "otherrt";
  struct Case {
    std::vector<framework::RuntimeHooks> hooks;
    std::string want;
  };
  const std::vector<Case> cases = {
      {WithBuiltins({}), "runtime \"scratchrt\" has no hooks"},
      {WithBuiltins({no_behaviour, kPlugHooks}), "runtime \"scratchrt\" has no behaviour"},
      {WithBuiltins({no_row, kHooks, kPlugHooks}),
       "runtime hooks \"otherrt\" have no row in the runtime table"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(framework::CheckRuntimeHooks(runtimeinfo::Table(), c.hooks).Message(), c.want);
}

// Once the runtimes were read a row comes too late, even a free one.
TEST(ThrowawayRuntime, ARowAfterTheTableWasReadIsRefused) {
  framework::Runtimes();
  const size_t rows = runtimeinfo::Table().size();
  const Error late = runtimeinfo::AddRow({.id = "laterrt"});
  ASSERT_TRUE(late);
  EXPECT_NE(late.Message().find("read before"), std::string::npos) << late.Message();
  EXPECT_EQ(runtimeinfo::Table().size(), rows);
  EXPECT_EQ(framework::FindRuntime("laterrt"), nullptr);
}

// The shared code gives the added row the answers its row holds, as it
// does the built-in rows theirs: nothing outside the table names it.
TEST(ThrowawayRuntime, SharedCodeAsksTheRowItHas) {
  ASSERT_FALSE(added) << added.Message();
  ASSERT_FALSE(added_plug) << added_plug.Message();
  // The line-ending advice names the row's marker folder; a row with none
  // (nor a project folder) is told of a rule for every file.
  struct Marker {
    std::string_view target;
    std::string want;
  };
  const std::vector<Marker> markers = {
      {kId, "`.scratch/** text=auto eol=lf`"},
      {kPlugId, "`* text=auto eol=lf`"},
      {runtimeinfo::kCodex, "`.codex/** text=auto eol=lf`"},
  };
  for (const Marker& m : markers) {
    framework::RuntimeMarkerOwnershipError e{.Target = std::string(m.target), .CRLF = true};
    EXPECT_NE(e.Problem().find(m.want), std::string::npos) << m.target << ": " << e.Problem();
  }
  // Setup's key step serves every row that needs the key, and only those.
  const std::vector<std::string> keyed = setup::SetupAdapterIDs("anthropic_api_key", {});
  EXPECT_NE(std::find(keyed.begin(), keyed.end(), kId), keyed.end());
  EXPECT_NE(std::find(keyed.begin(), keyed.end(), runtimeinfo::kClaudeCode), keyed.end());
  EXPECT_EQ(std::find(keyed.begin(), keyed.end(), kPlugId), keyed.end());
  EXPECT_EQ(std::find(keyed.begin(), keyed.end(), runtimeinfo::kCodex), keyed.end());
}

// The tree without what lies in dir.
std::map<std::string, std::string> Outside(const std::string& dir,
                                           std::map<std::string, std::string> tree) {
  std::erase_if(tree, [&](const auto& e) { return e.first == dir || e.first.starts_with(dir + "/"); });
  return tree;
}

class ThrowawayInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(added) << added.Message();
    env_.Set(kHomeEnv, (home_.home() + "/scratch"));
    fs::create_directories((home_.home() + "/scratch"));
    fs::create_directories(home_.zolvane_home());
    WriteFile(Kits() + "/tiny/kit.yaml",
              "name: tiny\nversion: \"1.0.0\"\ndescription: a tiny kit\nexports:\n"
              "  skills:\n    - {path: skills/greet/, name: greet}\n"
              "    - {path: skills/check/, name: check}\n");
    WriteFile(Kits() + "/tiny/skills/greet/SKILL.md",
              "---\nname: greet\ndescription: Greets\n---\nSay hello.\n");
    WriteFile(Kits() + "/tiny/skills/check/SKILL.md",
              "---\nname: check\ndescription: Checks\n---\nRun refs/list.md.\n");
    WriteFile(Kits() + "/tiny/skills/check/refs/list.md", "- one\n- two\n");
    // The user's own skill in the runtime's home, which must stay.
    WriteFile((home_.home() + "/scratch/skills/mine/SKILL.md"), "---\nname: mine\n---\nMine.\n");
  }
  std::string Kits() const { return (home_.home() + "/kits"); }
  // The install of the tiny kit into target, from base.
  kitengine::InstallRequest TinyInto(std::string_view target, const std::string& base) const {
    kitengine::InstallRequest p;
    p.kitName = "tiny";
    p.kitsDir = Kits();
    p.targets = {std::string(target)};
    p.yes = true;
    p.baseDir = base;
    return p;
  }
  std::string Scratch() const { return (home_.home() + "/scratch"); }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
};

TEST_F(ThrowawayInstall, InstallsAndUninstallsAKitThroughTheEngine) {
  const auto before = Outside(home_.zolvane_home(), TreeContents(home_.home()));

  kitengine::InstallRequest p = TinyInto(kId, home_.home());
  p.global = true;
  auto installed = kitengine::RunInstall(ctx::Context::Background(), p);
  ASSERT_TRUE(installed.ok()) << installed.error().Message();

  EXPECT_EQ(ReadFile(Scratch() + "/skills/greet/SKILL.md"),
            "---\nname: greet\ndescription: Greets\n---\nSay hello.\n");
  EXPECT_EQ(ReadFile(Scratch() + "/skills/check/refs/list.md"), "- one\n- two\n");
  EXPECT_EQ(ReadFile(Scratch() + "/skills/mine/SKILL.md"), "---\nname: mine\n---\nMine.\n");
  // The install is recorded under zv's home, in the runtime's own lifecycle
  // folder.
  const std::string lifecycle = home_.zolvane_home() + "/adapters/" + std::string(kId) + "/tiny";
  auto receipt = framework::ReadInstallManifest(lifecycle);
  ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
  ASSERT_TRUE(receipt->has_value()) << lifecycle;
  EXPECT_EQ((*receipt)->Kit, "tiny");
  EXPECT_EQ((*receipt)->KitVersion, "1.0.0");
  const std::vector<std::string> recorded = {Scratch() + "/skills/check/SKILL.md",
                                             Scratch() + "/skills/check/refs/list.md",
                                             Scratch() + "/skills/greet/SKILL.md"};
  EXPECT_EQ(framework::ReadNativePathsFile(lifecycle), recorded);

  kituninstall::Params u;
  u.kitName = "tiny";
  u.confirmed = true;
  u.global = true;
  auto removed = kituninstall::RunKitUninstall(ctx::Context::Background(), u,
                                               kitengine::UninstallServices(), nullptr);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();

  EXPECT_FALSE(fs::exists(Scratch() + "/skills/greet"));
  EXPECT_FALSE(fs::exists(Scratch() + "/skills/check"));
  EXPECT_FALSE(fs::exists(lifecycle));
  EXPECT_TRUE(removed->Warnings.empty()) << removed->Warnings.front();
  // Everything outside what zv keeps for itself is as it was: the user's
  // skill, the kit, the rest of the home.
  EXPECT_EQ(Outside(home_.zolvane_home(), TreeContents(home_.home())), before);
}

// The guided settings of the scratch row edit the file its row names, in
// the home its own variable moves; the plug row has none.
TEST_F(ThrowawayInstall, ItsGuidedSettingsAreTheFileItsRowNames) {
  WriteFile(Scratch() + "/scratch.toml", "model = \"m1\"\n");
  auto snap = guidedsettings::ReadSnapshot(std::string(kId), "", home_.zolvane_home(), {});
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(snap->GlobalPath, Scratch() + "/scratch.toml");
  EXPECT_TRUE(snap->GlobalExists);
  EXPECT_TRUE(snap->Fields.empty());  // the schema has no fields of its own
  auto none = guidedsettings::ReadSnapshot(std::string(kPlugId), "", home_.zolvane_home(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "unsupported harness \"scratchplug\"");
}

// A second row offering plugin delivery beside Claude Code's: a kit goes
// into it as its plugin, in the folder its own hooks name, and leaves again,
// through the engine alone. The engine takes the plugin's name and the
// mode's detection from the row among the targets, not from Claude Code's.
TEST_F(ThrowawayInstall, ASecondRowTakesAKitAsItsOwnPlugin) {
  ASSERT_FALSE(added_plug) << added_plug.Message();
  const std::string plug = home_.home() + "/plug";
  env_.Set(kPlugHomeEnv, plug);
  fs::create_directories(plug);
  WriteFile(plug + "/notes.txt", "the user's own\n");
  const auto before = Outside(home_.zolvane_home(), TreeContents(home_.home()));

  // Both rows answer that they take plugins; the run's target decides.
  std::vector<std::string> offering;
  for (const auto& row : framework::RowsOffering(&framework::Behaviour::plugin_delivery))
    offering.emplace_back(row.Id);
  EXPECT_EQ(offering, (std::vector<std::string>{std::string(runtimeinfo::kClaudeCode),
                                                std::string(kPlugId)}));

  kitengine::InstallRequest p = TinyInto(kPlugId, home_.home());
  p.global = true;
  p.capabilityOptions.PluginDelivery.SwitchToPlugin = true;
  plug_mode_asks = 0;
  auto installed = kitengine::RunInstall(ctx::Context::Background(), p);
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  EXPECT_GT(plug_mode_asks, 0) << "the modes were asked of another row";

  const std::string folder = plug + "/plugins/sp-tiny";
  EXPECT_EQ(ReadFile(folder + "/plugin.json"), "{\"name\": \"sp-tiny\"}\n");
  EXPECT_EQ(ReadFile(folder + "/skills/greet/SKILL.md"),
            "---\nname: greet\ndescription: Greets\n---\nSay hello.\n");
  EXPECT_EQ(ReadFile(folder + "/skills/check/refs/list.md"), "- one\n- two\n");
  // Nothing went to Claude Code's home.
  EXPECT_FALSE(fs::exists(home_.home() + "/.claude/plugins"));
  const std::string lifecycle =
      home_.zolvane_home() + "/adapters/" + std::string(kPlugId) + "/tiny";
  auto receipt = framework::ReadInstallManifest(lifecycle);
  ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
  ASSERT_TRUE(receipt->has_value()) << lifecycle;

  kituninstall::Params u;
  u.kitName = "tiny";
  u.confirmed = true;
  u.global = true;
  auto removed = kituninstall::RunKitUninstall(ctx::Context::Background(), u,
                                               kitengine::UninstallServices(), nullptr);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_FALSE(fs::exists(folder + "/skills"));
  EXPECT_FALSE(fs::exists(lifecycle));
  EXPECT_EQ(ReadFile(plug + "/notes.txt"), "the user's own\n");
  EXPECT_TRUE(removed->Warnings.empty()) << removed->Warnings.front();
  EXPECT_EQ(Outside(home_.zolvane_home(), TreeContents(home_.home())), before);
}

// A project plugin of the second row leaves through that row's own hooks:
// the uninstall finds its folder by the row's name, checks the row's
// manifest, plans and runs the row's deactivation and looks for the row's
// ownership record, and asks none of it of Claude Code. Code that takes the
// manifest's place, the folder or the plugin's name from Claude Code's row
// never reaches the row's hooks, and the kit's files stay.
TEST_F(ThrowawayInstall, ASecondRowsProjectPluginLeavesThroughItsOwnHooks) {
  ASSERT_FALSE(added_plug) << added_plug.Message();
  env_.Set(kPlugHomeEnv, home_.home() + "/plug");
  fs::create_directories(home_.home() + "/plug");
  const std::string project = home_.home() + "/proj";
  WriteFile(project + "/README.md", "the user's own\n");
  const auto before = TreeContents(project);

  kitengine::InstallRequest p = TinyInto(kPlugId, project);
  p.capabilityOptions.PluginDelivery.SwitchToPlugin = true;
  auto installed = kitengine::RunInstall(ctx::Context::Background(), p);
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  const std::string folder = project + "/sp-tiny";
  EXPECT_EQ(ReadFile(folder + "/plugin.json"), "{\"name\": \"sp-tiny\"}\n");
  EXPECT_EQ(ReadFile(folder + "/skills/greet/SKILL.md"),
            "---\nname: greet\ndescription: Greets\n---\nSay hello.\n");

  plug_asks = {};
  kituninstall::Params u;
  u.kitName = "tiny";
  u.confirmed = true;
  u.pluginMode = true;
  u.projectDir = project;
  auto removed = kituninstall::RunKitUninstall(ctx::Context::Background(), u,
                                               kitengine::UninstallServices(), nullptr);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  const std::vector<std::string> own = {"sp-tiny"};
  EXPECT_EQ(plug_asks.verified, own) << "the row's manifest was not checked";
  EXPECT_EQ(plug_asks.records, own) << "the ownership record was asked by another name";
  EXPECT_FALSE(plug_asks.planned.empty()) << "the row's deactivation was not planned";
  EXPECT_EQ(plug_asks.deactivated, own) << "the row did not take its plugin out";
  EXPECT_NE(std::find(removed->DeactivationSteps.begin(), removed->DeactivationSteps.end(),
                      "sp disable sp-tiny"),
            removed->DeactivationSteps.end());
  EXPECT_TRUE(removed->Warnings.empty()) << removed->Warnings.front();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(project + "/.claude"));
  // The project is as it was but for the product's own project settings,
  // which the install set up and the uninstall of one kit keeps.
  EXPECT_EQ(Outside(project + "/.zolvane", TreeContents(project)), before);
}

// Where a run whose targets include the second plugin row puts the kit:
// the row's own plugin folder, named by its row, wherever the engine or the
// install transaction names a plugin folder. A name taken from Claude
// Code's row ("zv-tiny") fails each case.
TEST_F(ThrowawayInstall, ASecondPluginRowNamesItsOwnFolders) {
  ASSERT_FALSE(added_plug) << added_plug.Message();
  const std::string base = home_.home() + "/proj";
  auto project = kitengine::ResolveInstallPathWithBase(
      "tiny", {std::string(kId), std::string(kPlugId)}, false, base);
  ASSERT_TRUE(project.ok()) << project.error().Message();
  auto global = kitengine::ResolveInstallPathWithBase(
      "tiny", {std::string(kId), std::string(kPlugId)}, true, base);
  ASSERT_TRUE(global.ok()) << global.error().Message();
  installtxn::InstallModeParams switching;
  switching.kitName = "tiny";
  switching.targets = {std::string(kPlugId)};
  switching.switchToPlugin = true;
  struct Case {
    const char* what;
    std::vector<std::string> got, want;
  } cases[] = {
      {"the row's plugin folder", {PlugFolderName("tiny")}, {"sp-tiny"}},
      {"a project install for several targets", {*project}, {base + "/sp-tiny"}},
      {"a user-level install for several targets",
       {*global},
       {home_.zolvane_home() + "/adapters/" + std::string(kPlugId) + "/tiny"}},
      {"a switch to plugin mode's output folder",
       installtxn::TransactionOutputDirs("/out", switching, {}),
       {"/out/sp-tiny"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace zv
