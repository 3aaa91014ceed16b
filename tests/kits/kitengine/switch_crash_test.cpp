// A kit's switch between native and plugin delivery, run through the real
// install run and killed at every fault point it passes, in both directions
// and both scopes: once the next run has taken the kit lifecycle lock (and
// recovered what the killed run left), the kit is wholly in its old mode or
// wholly in its new one, its ownership and agent model records matching the
// files, and the user's own settings and skills are untouched. The Claude home is pinned into the
// test's home, so no claude program is used (a plugin is enabled in the
// settings only).
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "adapters/agentmodelstate/store.h"
#include "adapters/claude_code/projectruntime_record.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/nativeownership.h"
#include "base/json/json.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/transition.h"
#include "install/installtxn/emittxn.h"
#include "install/installtxn/lifecycle.h"
#include "install/installtxn/modetxn.h"
#include "platform/fsutil/atomic.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/killpoint.h"
#include "support/lifecycle_recovery.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

using Files = std::map<std::string, std::string>;

// The files and links under root, keyed by path. Folders are left out: an
// empty folder a killed run created holds nothing of either mode.
void Collect(const std::string& root, Files* out) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    // A killed replace leaves its temporary sibling, which the next write
    // into that folder sweeps once stale; it holds nothing of either mode.
    if (fsutil::IsAtomicTempName(it->path().filename().string())) continue;
    if (it->is_symlink())
      (*out)[path] = "<link>";
    else if (it->is_regular_file())
      (*out)[path] = zv::testing::ReadFile(path);
  }
}

// The entries that differ between two states, for a failure message.
std::string Diff(const Files& got, const Files& want) {
  std::string out;
  for (const auto& [k, v] : got) {
    auto w = want.find(k);
    if (w == want.end())
      out += "  extra: " + k + "\n";
    else if (w->second != v)
      out += "  changed: " + k + "\n";
  }
  for (const auto& [k, v] : want)
    if (got.count(k) == 0) out += "  missing: " + k + "\n";
  return out;
}

// Each hook command registered in a settings file.
std::vector<std::string> HookCommands(const std::string& settings) {
  std::vector<std::string> out;
  if (!fs::exists(settings)) return out;
  auto doc = json::Decode(zv::testing::ReadFile(settings));
  const json::Value* hooks = doc.ok() ? doc->Get("hooks") : nullptr;
  if (hooks == nullptr || !hooks->is_object()) return out;
  for (const auto& [event, groups] : hooks->as_object()) {
    if (!groups.is_array()) continue;
    for (const auto& g : groups.as_array()) {
      const json::Value* entries = g.Get("hooks");
      if (entries == nullptr || !entries->is_array()) continue;
      for (const auto& e : entries->as_array()) out.push_back(event + " " + e.GetString("command"));
    }
  }
  return out;
}

struct SwitchCase {
  const char* name;
  bool global;     // user scope; otherwise a project
  bool to_plugin;  // native to plugin; otherwise plugin back to native
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class SwitchCrash : public ::testing::TestWithParam<SwitchCase> {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::realpath(tmp_.path().c_str(), buf), nullptr);
    proj_ = std::string(buf) + "/proj";
    kits_ = std::string(buf) + "/kits";
    fs::create_directories(proj_);
    claude_ = home_.home() + "/.claude";
    env_.Set("ZOLVANE_CLAUDE_HOME", claude_);
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    WriteFile(kits_ + "/demo/kit.yaml",
              "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
              "  skills:\n    - {path: skills/hello/, name: hello}\n"
              "  rules:\n    - {path: rules/style.md}\n"
              "  agents:\n    - {path: agents/reviewer.md}\n"
              "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/session.cjs}\n");
    WriteFile(kits_ + "/demo/skills/hello/SKILL.md",
              "---\nname: hello\ndescription: hi\n---\nHello.\n");
    WriteFile(kits_ + "/demo/rules/style.md", "Be terse.\n");
    WriteFile(kits_ + "/demo/agents/reviewer.md",
              "---\nname: reviewer\nmodel: sonnet\ndescription: reviews\n---\nReview code.\n");
    WriteFile(kits_ + "/demo/hooks/hooks.json",
              "{\"hooks\":{\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":"
              "\"node\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/session.cjs\"]}]}]}}");
    WriteFile(kits_ + "/demo/hooks/session.cjs", "console.log('start')\n");
    // The user's own setting and skill, in the folder the kit installs into.
    WriteFile(ClaudeDir() + "/settings.json", "{\"model\": \"opus\"}\n");
    WriteFile(ClaudeDir() + "/skills/mine/SKILL.md", "the user's own\n");
  }

  bool Global() const { return GetParam().global; }

  InstallRequest Params(bool plugin) const {
    InstallRequest p;
    p.kitName = "demo";
    p.kitsDir = kits_;
    p.targets = {"claude-code"};
    p.global = Global();
    if (!Global()) p.baseDir = proj_;
    p.capabilityOptions.PluginDelivery.SwitchToPlugin = plugin;
    p.modeTransitionApproved = true;
    return p;
  }

  // Where each mode keeps the kit in the scope under test.
  std::string ClaudeDir() const { return Global() ? claude_ : proj_ + "/.claude"; }
  std::string NativeRecords() const {
    return (Global() ? home_.zolvane_home() : proj_ + "/.zolvane") + "/adapters/claude-code/demo";
  }
  std::string PluginDir() const { return (Global() ? claude_ + "/plugins" : proj_) + "/zv-demo"; }
  std::string Marketplace() const {
    return (Global() ? claude_ + "/plugins" : proj_) + "/.claude-plugin/marketplace.json";
  }

  // A fresh home and project holding the kit in the mode the switch starts
  // from, made by real install runs once and copied back for every kill.
  void Prepare(bool plugin) {
    const std::string saved = tmp_.path() + "/saved";
    if (!fs::exists(saved)) {
      Install(false);
      if (plugin) Install(true);
      fs::create_directories(saved);
      fs::copy(home_.home(), saved + "/home", kCopy);
      fs::copy(proj_, saved + "/proj", kCopy);
      return;
    }
    for (const std::string& dir : {home_.home(), proj_}) {
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
    fs::copy(saved + "/home", home_.home(), kCopy);
    fs::copy(saved + "/proj", proj_, kCopy);
  }
  static constexpr fs::copy_options kCopy =
      fs::copy_options::recursive | fs::copy_options::copy_symlinks;

  void Install(bool plugin) {
    auto r = RunInstall(ctx::Context::Background(), Params(plugin));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  // The project, the Claude home and the product home's kit state; not the
  // snapshots, locks, journals and recovery copies the runs keep for
  // themselves.
  Files State() const {
    Files all;
    Collect(proj_, &all);
    Collect(claude_, &all);
    Files product;
    Collect(home_.zolvane_home(), &product);
    const std::string z = home_.zolvane_home() + "/";
    for (auto& [k, v] : product) {
      const std::string rel = k.substr(z.size());
      if (rel.rfind("backups/", 0) == 0 || rel.rfind("locks/", 0) == 0 ||
          rel.rfind("recovery/", 0) == 0 || rel.find("journals") != std::string::npos)
        continue;
      // When a record was written is not what it says.
      if (rel.rfind("state/agent-models/", 0) == 0)
        v = std::regex_replace(v, std::regex("\"updated_at\": \"[^\"]*\""), "\"updated_at\": \"\"");
      all[k] = v;
    }
    return all;
  }

  // Which mode the kit is in, judged from the files, the registrations and
  // the records: "native" or "plugin" when one mode is whole and the other
  // wholly absent, else what is out of place.
  std::string ModeOf() const {
    std::vector<std::string> native, plugin, lost;
    const std::string claude = ClaudeDir();
    for (const char* rel :
         {"/rules/style.md", "/skills/hello/SKILL.md", "/hooks/session.cjs", "/agents/reviewer.md"})
      if (fs::exists(claude + rel)) native.push_back(std::string("native ") + (rel + 1));
    for (const std::string& cmd : HookCommands(claude + "/settings.json"))
      if (cmd.find("/.claude/hooks/session.cjs") != std::string::npos)
        native.push_back("native hook registration");
    if (fs::exists(NativeRecords())) native.push_back("native records");
    // The records name the kit, and every file they list is on disk with the
    // bytes they recorded.
    bool records_match = HasZolvaneInstallManifestForKit(NativeRecords(), "demo");
    if (records_match) {
      bool parse_error = false;
      auto hashes = framework::ReadNativeHashesFile(NativeRecords(), &parse_error);
      auto paths = framework::ReadNativePathsFile(NativeRecords());
      records_match = hashes.ok() && !parse_error && !paths.empty();
      for (const std::string& path : paths) {
        if (!records_match) break;
        auto it = hashes->find(path);
        records_match = it != hashes->end() && fs::exists(path) &&
                        framework::HashBytes(zv::testing::ReadFile(path)) == it->second;
      }
    }

    if (fs::exists(PluginDir())) plugin.push_back("plugin tree");
    const bool tree_whole = HasZolvaneInstallManifestForKit(PluginDir(), "demo") &&
                            fs::exists(PluginDir() + "/skills/hello/SKILL.md") &&
                            fs::exists(PluginDir() + "/hooks/session.cjs") &&
                            fs::exists(PluginDir() + "/agents/reviewer.md") &&
                            fs::exists(PluginDir() + "/.claude-plugin/plugin.json");
    bool enabled = false;
    const std::string settings = claude + "/settings.json";
    auto doc = json::Decode(fs::exists(settings) ? zv::testing::ReadFile(settings) : "{}");
    if (!doc.ok()) lost.push_back("settings unreadable");
    if (doc.ok() && doc->GetString("model") != "opus") lost.push_back("the user's model setting");
    const json::Value* plugins = doc.ok() ? doc->Get("enabledPlugins") : nullptr;
    // A project's plugin has its own marketplace name.
    const char* ref = Global() ? "zv-demo@zolvane-local" : "zv-demo@zolvane-project";
    const json::Value* on = plugins != nullptr ? plugins->Get(ref) : nullptr;
    if (on != nullptr) {
      enabled = on->is_bool() && on->as_bool();
      plugin.push_back("plugin enabled in the settings");
    }
    if (fs::exists(Marketplace())) plugin.push_back("plugin marketplace");
    // The agent model record of the kit names the agent file of one mode.
    auto models = agentmodelstate::Store{home_.zolvane_home()}.Load(
        "claude-code", Global() ? std::string() : proj_);
    if (!models.ok() || !models->warning.empty()) lost.push_back("agent model state unreadable");
    for (const auto& rec : models.ok() ? models->state.Sorted()
                                       : std::vector<agentmodelstate::Record>{}) {
      if (rec.Kit != "demo") continue;
      if (rec.Path == claude + "/agents/reviewer.md")
        native.push_back("agent model record");
      else if (rec.Path == PluginDir() + "/agents/reviewer.md")
        plugin.push_back("agent model record");
      else
        lost.push_back("agent model record of " + rec.Path);
    }
    size_t plugin_whole = 4;
    if (!Global()) {
      auto record = claude_code::ProjectRuntimeOwnershipPath(proj_, "zv-demo");
      if (record.ok() && fs::exists(*record)) plugin.push_back("plugin ownership record");
      plugin_whole = 5;
    }
    if (!fs::exists(claude + "/skills/mine/SKILL.md")) lost.push_back("the user's own skill");

    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& x : v) out += (out.empty() ? "" : ", ") + x;
      return out;
    };
    if (!lost.empty()) return "lost: " + join(lost);
    if (plugin.empty() && native.size() == 7 && records_match) return "native";
    if (native.empty() && tree_whole && enabled && plugin.size() == plugin_whole)
      return "plugin";
    if (native.empty() && plugin.empty()) return "neither mode";
    return "mixed: native {" + join(native) + (records_match ? "" : "; records off") +
           "} plugin {" + join(plugin) + (tree_whole ? "" : "; tree incomplete") + "}";
  }

  std::string TakeLock() const { return zv::testing::TakeKitLifecycleLock(home_.zolvane_home()); }

  bool NoJournalLeft() const {
    for (const std::string& dir : {installtxn::InstallModeJournalsDir(home_.zolvane_home()),
                                   installtxn::EmitJournalsDir(home_.zolvane_home())}) {
      std::error_code ec;
      if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) return false;
    }
    return true;
  }

  ScopedHome home_;
  ScopedEnv env_;
  TempDir tmp_;
  std::string proj_, kits_, claude_;
};

TEST_P(SwitchCrash, KilledAtAnyPointTheNextRunFindsOneModeWhole) {
  const bool to_plugin = GetParam().to_plugin;
  const std::string old_mode = to_plugin ? "native" : "plugin";
  const std::string new_mode = to_plugin ? "plugin" : "native";

  Prepare(!to_plugin);
  const Files before = State();
  ASSERT_EQ(ModeOf(), old_mode);

  // The switch run to its end, recording the points it passes.
  std::vector<std::string> points;
  zv::testing::KillAtFaultPoint(0, {.record = &points});
  auto done = RunInstall(ctx::Context::Background(), Params(to_plugin));
  zv::testing::DisarmKillPoint();
  ASSERT_TRUE(done.ok()) << done.error().Message();
  ASSERT_FALSE(done->Result.ModeTransitions.empty());
  const Files after = State();
  ASSERT_EQ(ModeOf(), new_mode);
  ASSERT_TRUE(NoJournalLeft());
  ASSERT_FALSE(points.empty());

  // Killed at each point in turn; past the last one, killed once the run
  // has returned, before anything else happens in the process.
  size_t kept_old = 0, reached_new = 0;
  for (size_t n = 1; n <= points.size() + 1; ++n) {
    const bool returned = n > points.size();
    SCOPED_TRACE(returned ? std::string("killed after the run returned")
                          : "killed at " + points[n - 1] + " (point " + std::to_string(n) +
                                " of " + std::to_string(points.size()) + ")");
    Prepare(!to_plugin);
    ASSERT_TRUE(State() == before);
    auto st = zv::testing::RunInChild([&] {
      zv::testing::KillAtFaultPoint(n);
      auto r = RunInstall(ctx::Context::Background(), Params(to_plugin));
      if (r.ok() && zv::testing::FaultPointsPassed() == points.size()) ::kill(::getpid(), SIGKILL);
      return r.ok() ? 10 : 11;
    });
    ASSERT_TRUE(st.signaled) << "the run did not pass the same points (exit " << st.exit_code
                             << ")";

    const std::string lines = TakeLock();
    const std::string mode = ModeOf();
    const Files now = State();
    if (mode == old_mode) {
      ++kept_old;
      EXPECT_EQ(reached_new, 0u)
          << "the old mode came back after an earlier kill kept the new one";
      EXPECT_TRUE(now == before) << Diff(now, before) << lines;
    } else if (mode == new_mode) {
      ++reached_new;
      EXPECT_TRUE(now == after) << Diff(now, after) << lines;
    } else {
      ADD_FAILURE() << mode << "\n" << Diff(now, before) << lines;
    }
    EXPECT_TRUE(NoJournalLeft()) << lines;
    if (HasFailure()) break;
  }
  // Until the switch commits a kill leaves the old mode; from its commit on,
  // including a kill once the run returned, the new one.
  EXPECT_GT(kept_old, 0u);
  EXPECT_GT(reached_new, 0u);
  EXPECT_EQ(kept_old + reached_new, points.size() + 1);
}

// The same switch failing at each named point instead (at every pass of
// it): the run reports the failure and has already put the old mode back
// whole, or the failure was one the run carries on past and the new mode is
// whole.
TEST_P(SwitchCrash, FailingAtAnyPointLeavesOneModeWhole) {
  const bool to_plugin = GetParam().to_plugin;
  const std::string old_mode = to_plugin ? "native" : "plugin";
  const std::string new_mode = to_plugin ? "plugin" : "native";

  Prepare(!to_plugin);
  const Files before = State();
  std::vector<std::string> points;
  zv::testing::KillAtFaultPoint(0, {.record = &points});
  auto done = RunInstall(ctx::Context::Background(), Params(to_plugin));
  zv::testing::DisarmKillPoint();
  ASSERT_TRUE(done.ok()) << done.error().Message();
  const Files after = State();
  const std::set<std::string> names(points.begin(), points.end());

  size_t failed = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE("failing at " + name);
    Prepare(!to_plugin);
    Result<InstallOutcome> r = Error::New("not run");
    {
      zv::testing::ScopedFault f(name + "=fail");
      r = RunInstall(ctx::Context::Background(), Params(to_plugin));
    }
    const std::string mode = ModeOf();
    const Files now = State();
    if (!r.ok()) {
      ++failed;
      EXPECT_EQ(mode, old_mode) << r.error().Message();
      EXPECT_TRUE(now == before) << Diff(now, before) << r.error().Message();
    } else {
      EXPECT_EQ(mode, new_mode);
      EXPECT_TRUE(now == after) << Diff(now, after);
    }
    EXPECT_TRUE(NoJournalLeft());
    if (HasFailure()) break;
  }
  EXPECT_GT(failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    BothWaysBothScopes, SwitchCrash,
    ::testing::Values(SwitchCase{"ProjectNativeToPlugin", false, true},
                      SwitchCase{"ProjectPluginToNative", false, false},
                      SwitchCase{"UserNativeToPlugin", true, true},
                      SwitchCase{"UserPluginToNative", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zv::kitengine
