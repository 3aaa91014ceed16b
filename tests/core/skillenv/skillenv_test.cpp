/*
 * Drives the skill environment calls end to end against shell scripts that stand in for uv and
 * pnpm. The fixture gives each test its own home, puts the scripts first on PATH and points them
 * at a log, so a test can tell which tools ran and with what arguments. Install builds in a
 * staging folder under the cache and renames it to the hash of the declared runtime; a manifest
 * per skill then points at that shared folder. Verify, Upgrade, Repair, Activate and Remove are
 * checked against those two places on disk.
 */
#include "core/skillenv/skillenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/lockhome/lockhome.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skillenv {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Stand-ins for uv and pnpm: they log their argv (one line per run, the
// arguments separated by '|') and environment, build what the real tool
// would leave behind, and fail a step when a marker file names it.
constexpr const char* kFakeUv = R"(#!/bin/sh
printf 'uv' >> "$FAKE_LOG"; for a in "$@"; do printf '|%s' "$a" >> "$FAKE_LOG"; done; echo >> "$FAKE_LOG"
env > "$FAKE_LOG.uv.env"
if [ "$1" = venv ]; then
  [ -e "$FAKE_DIR/fail-venv" ] && exit 3
  for last in "$@"; do :; done
  mkdir -p "$last" && touch "$last/pyvenv.cfg"
fi
if [ "$1" = pip ]; then [ -e "$FAKE_DIR/fail-pip" ] && exit 1; fi
exit 0
)";
// node_modules is made relative to the working directory, and the arguments name no folder, so it
// lands in the right place only if Install starts pnpm inside the staging folder.
constexpr const char* kFakePnpm = R"(#!/bin/sh
printf 'pnpm' >> "$FAKE_LOG"; for a in "$@"; do printf '|%s' "$a" >> "$FAKE_LOG"; done; echo >> "$FAKE_LOG"
[ -e "$FAKE_DIR/fail-pnpm" ] && exit 2
mkdir -p node_modules/.bin
exit 0
)";

// Shortens the declarations below; an empty version with no packages still makes a declared block,
// unlike std::nullopt.
skillloader::LanguageRuntime Lang(std::string version, std::vector<std::string> pkgs) {
  return {std::move(version), std::move(pkgs)};
}

// Each test starts with an empty cache, no records and no log. Markers written by Mark stay until
// the test removes them, and the log grows through the whole test.
class SkillEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tools_.Join("bin");
    fs::create_directories(bin_);
    // The system folders stay on PATH because the scripts need env, mkdir and touch; bin_ comes
    // first so that the fakes win over installed tools.
    env_.Set("PATH", bin_ + ":/usr/bin:/bin");
    env_.Set("FAKE_LOG", tools_.Join("log"));
    env_.Set("FAKE_DIR", tools_.path());
    // A value inherited from the caller's shell could switch the runtime off and turn the calls
    // under test into no-ops.
    env_.Unset("ZOLVANE_SKILL_RUNTIME");
    AddTool("uv", kFakeUv);
    AddTool("pnpm", kFakePnpm);
  }
  void AddTool(const std::string& name, const std::string& script) {
    // The file needs its execute bits set after writing, or it could not be started as a program.
    WriteFile(bin_ + "/" + name, script);
    ::chmod((bin_ + "/" + name).c_str(), 0755);
  }
  void Mark(const std::string& name) { WriteFile(tools_.Join(name), ""); }
  // One entry per tool run since the log was last removed. No log means that no tool ran, which
  // several tests rely on.
  std::vector<std::string> Runs() {
    if (!fs::exists(tools_.Join("log"))) return {};
    return zv::testing::OutputLines(ReadFile(tools_.Join("log")));
  }
  std::string Cache() const { return home_.zolvane_home() + "/cache"; }
  // Lists staging folders left in the cache; an empty result after a call, failed or not, means it
  // cleaned up behind itself.
  std::vector<std::string> Staging() const {
    std::vector<std::string> out;
    // The throwing directory_iterator would fail on a cache folder that was never created.
    if (!fs::exists(Cache())) return out;
    for (const auto& e : fs::directory_iterator(Cache()))
      if (e.path().filename().string().starts_with(".staging-")) out.push_back(e.path());
    return out;
  }
  // Creates the skill's folder but not the skill.yaml that Path names. The folder has to exist
  // because resolving an entrypoint fails without it.
  Skill Make(std::string name, std::optional<skillloader::LanguageRuntime> py,
             std::optional<skillloader::LanguageRuntime> node = std::nullopt,
             std::string kit = "kit") {
    skillloader::Skill s;
    s.Name = name;
    s.Path = skills_.Join(name + "/skill.yaml");
    fs::create_directories(skills_.Join(name));
    s.Runtime.Python = std::move(py);
    s.Runtime.Node = std::move(node);
    return Skill{std::move(kit), std::move(s)};
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  // tools_ holds the bin folder, the log and the fail markers side by side, so FAKE_DIR is simply
  // its root; skills_ holds the skill folders.
  zv::testing::TempDir tools_, skills_;
  std::string bin_;
  ctx::Context ctx_ = ctx::Context::Background();
};

TEST(SanitizeIdentTest, KeepsSafeCharactersOnly) {
  struct Case {
    std::string in, want;
  };
  // Letters are lowered and each unsafe character becomes one underscore: in "My Skill!" the space
  // and the "!" give "my_skill_". Dots are kept, yet ".." yields an empty string, so it can never
  // become a path component. The byte literals are split because a hex escape would otherwise take
  // the following "be" as more digits.
  for (const auto& c : std::vector<Case>{
           {"My Skill!", "my_skill_"},
           {"a.b-c_9", "a.b-c_9"},
           {"..", ""},
           {"", ""},
           {"a/b", "a_b"},
           {"\xc3\x9c" "ber", "_ber"},  // one code point, one underscore
           {"\xff" "x", "_x"},        // an invalid byte counts as one character
       }) {
    EXPECT_EQ(SanitizeIdent(c.in), c.want) << c.in;
  }
}

TEST(RuntimeHashTest, CanonicalFormIsSortedAndOrderFree) {
  skillloader::Runtime a, b;
  a.Python = Lang("3.12", {"b==1", "a<b==2"});
  b.Python = Lang("3.12", {"a<b==2", "b==1"});
  EXPECT_EQ(CanonicalRuntime(a),
            "{\"node_packages\":null,\"node_version\":\"\",\"python_packages\":[\"a\\u003cb==2\","
            "\"b==1\"],\"python_version\":\"3.12\",\"schema_version\":1}");
  EXPECT_EQ(HashRuntime(a), HashRuntime(b));
  EXPECT_EQ(HashRuntime(a).size(), 64u);
  // Declaring an empty Node block turns node_packages from null into [], which is enough to change
  // the hash.
  b.Node = Lang("", {});
  EXPECT_NE(HashRuntime(a), HashRuntime(b));  // an empty block is still a block
  skillloader::Runtime py, node;
  py.Python = Lang("", {});
  node.Node = Lang("", {});
  // Two runtimes that each hold one empty block must differ by language, or a Python skill and a
  // Node skill would share a folder.
  EXPECT_NE(HashRuntime(py), HashRuntime(node));
  EXPECT_EQ(CanonicalRuntime(node),
            "{\"node_packages\":[],\"node_version\":\"\",\"python_packages\":null,"
            "\"python_version\":\"\",\"schema_version\":1}");
}

TEST(ScrubIndexEnvTest, DropsEveryPackageSourceAndConfigurationVariable) {
  // Each of these, from the caller, would add a source uv or pnpm fetch
  // from, choose the interpreter they build with, load code into it, make
  // them read other configuration or believe another certificate.
  const std::vector<std::string> dropped = {
      "PIP_INDEX_URL=http://evil",        "PIP_EXTRA_INDEX_URL=http://evil", "PIP_FIND_LINKS=/tmp/wheels",
      "PIP_Find_Links=/tmp/wheels",       "PIP_CONFIG_FILE=/tmp/pip.conf",   "PIP_NO_INDEX=1",
      "PIP_TRUSTED_HOST=evil",            "PIP_CONSTRAINT=/tmp/c.txt",       "UV_INDEX=x",
      "UV_INDEX_URL=x",                   "UV_DEFAULT_INDEX=x",              "UV_EXTRA_INDEX_URL=x",
      "UV_FIND_LINKS=/tmp/wheels",        "UV_CONFIG_FILE=/tmp/uv.toml",     "UV_NO_INDEX=1",
      "UV_INDEX_STRATEGY=unsafe-best-match", "UV_INSECURE_HOST=evil",        "UV_OVERRIDE=/tmp/o.txt",
      "UV_CONSTRAINT=/tmp/c.txt",         "UV_PYTHON_INSTALL_MIRROR=http://evil",
      "UV_INDEX_EVIL_USERNAME=u",         "npm_config_registry=x",           "NPM_CONFIG_REGISTRY=x",
      "npm_config_@acme:registry=http://evil", "NPM_CONFIG_USERCONFIG=/tmp/npmrc",
      "npm_config_globalconfig=/tmp/npmrc", "npm_config_prefix=/tmp",        "npm_config_strict_ssl=false",
      "pnpm_config_registry=x",           "npm_config_pnpmfile=/tmp/hook.cjs",
      "UV_PYTHON=/tmp/evil/python",       "UV_PYTHON_INSTALL_DIR=/tmp/py",   "UV_SYSTEM_PYTHON=1",
      "UV_PYTHON_PREFERENCE=only-system", "NODE_TLS_REJECT_UNAUTHORIZED=0",  "NODE_OPTIONS=--require /tmp/x.js",
      "NODE_PATH=/tmp/mods",              "NODE_EXTRA_CA_CERTS=/tmp/ca.pem", "SSL_CERT_FILE=/tmp/ca.pem",
      "SSL_CERT_DIR=/tmp/certs",          "REQUESTS_CA_BUNDLE=/tmp/ca.pem",  "CURL_CA_BUNDLE=/tmp/ca.pem",
      "PIP_CERT=/tmp/ca.pem",             "npm_config_cafile=/tmp/ca.pem",   "npm_config_ca=PEM",
      "PYTHONPATH=/tmp/mods",             "PYTHONHOME=/tmp/py",              "npm_config_node_options=--require x",
      "npm_config_use_node_version=1.0.0"};
  // Names the tools do not read as a source, and malformed entries.
  const std::vector<std::string> kept = {
      "pip_index_url=kept", "uv_find_links=kept", "UV_CACHE_DIR=/c", "UV_NO_CONFIG=1", "UV_HTTP_TIMEOUT=60",
      "PIP_TIMEOUT=60",     "npm_config_cache=/c", "npm_config_registry_x=1", "=PIP_INDEX_URL", "NOEQUALS",
      "PATH=/bin",          "HTTPS_PROXY=http://proxy", "npm_config_https_proxy=http://proxy",
      "npm_config_fetch_timeout=60000", "UV_CONCURRENT_DOWNLOADS=4", "XDG_CACHE_HOME=/c", "NODE_ENV=production"};
  // Entries are passed one at a time so that a failure names the variable. "PIP_Find_Links" is
  // dropped but "pip_index_url" is kept: the PIP_ prefix is matched with its case, the rest
  // without.
  for (const std::string& entry : dropped)
    EXPECT_TRUE(ScrubIndexEnv({entry}).empty()) << entry;
  for (const std::string& entry : kept)
    EXPECT_EQ(ScrubIndexEnv({entry}), std::vector<std::string>{entry}) << entry;
  std::vector<std::string> mixed = {"UV_FIND_LINKS=/w", "PATH=/bin", "PIP_FIND_LINKS=/w", "NOEQUALS"};
  // What remains keeps its order, and an entry without "=" passes through untouched.
  EXPECT_EQ(ScrubIndexEnv(mixed), (std::vector<std::string>{"PATH=/bin", "NOEQUALS"}));
}

TEST_F(SkillEnvTest, InstallBuildsOnceAndSkillsWithOneDeclarationShare) {
  Skill one = Make("one", Lang("3.12", {"requests==2.31.0", "idna==3.6"}));
  // Same packages in another order, hence the same hash: this install finds the folder ready and
  // runs no tool.
  Skill two = Make("two", Lang("3.12", {"idna==3.6", "requests==2.31.0"}));
  ASSERT_FALSE(Install(ctx_, one));
  ASSERT_FALSE(Install(ctx_, two));
  auto runs = Runs();
  // Two runs in total for two skills: one uv venv and one uv pip install, both from the first
  // Install.
  ASSERT_EQ(runs.size(), 2u);
  std::string hash = HashRuntime(one.Loaded->Runtime);
  std::vector<std::string> venv = strutil::Split(runs[0], "|");
  ASSERT_EQ(venv.size(), 5u);
  EXPECT_EQ(venv[1], "venv");
  EXPECT_EQ(venv[2], "--python");
  EXPECT_EQ(venv[3], "3.12");
  // The last argument ends in "/venv", so its parent is the staging folder; building there keeps a
  // half-made environment out of the shared path.
  EXPECT_TRUE(pathx::Base(pathx::Dir(venv[4])).starts_with(".staging-")) << venv[4];
  // The index is given on the command line and --no-build refuses source packages, whose build
  // would run their code.
  EXPECT_TRUE(runs[1].starts_with("uv|pip|install|--no-build|--index-url|https://pypi.org/simple|"
                                  "--python|"))
      << runs[1];
  // uv gets the packages in declared order, while the manifest below lists them sorted.
  EXPECT_TRUE(runs[1].ends_with("/venv/bin/python|requests==2.31.0|idna==3.6")) << runs[1];
  EXPECT_TRUE(Staging().empty());
  EXPECT_TRUE(fs::exists(Cache() + "/" + hash + "/venv/pyvenv.cfg"));
  for (const Skill* s : {&one, &two}) {
    auto m = ReadManifest(home_.zolvane_home() + "/skills/kit/" + s->Loaded->Name);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->CacheDir, Cache() + "/" + hash);
    EXPECT_EQ(m->PythonPkgs, (std::vector<std::string>{"idna==3.6", "requests==2.31.0"}));
    auto st = Verify(ctx_, *s);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(*st, Status::Ok);
  }
  // The record is compared byte for byte, including indentation, key order and the final newline.
  // Node keys are left out because the skill declares no Node block.
  std::string text = ReadFile(home_.zolvane_home() + "/skills/kit/one/.manifest.json");
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"kit\": \"kit\",\n  \"skill\": \"one\",\n"
                  "  \"env_kind\": \"python\",\n  \"runtime_hash\": \"" + hash + "\",\n"
                  "  \"cache_dir\": \"" + Cache() + "/" + hash + "\",\n"
                  "  \"python_version\": \"3.12\",\n  \"python_packages\": [\n"
                  "    \"idna==3.6\",\n    \"requests==2.31.0\"\n  ]\n}\n");
}

TEST_F(SkillEnvTest, EmptyBlocksRunTheLeastTools) {
  ASSERT_FALSE(Install(ctx_, Make("py", Lang("", {}))));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].starts_with("uv|venv|/")) << runs[0];  // no --python without a version
  // This runtime has a hash of its own, so the Python folder built above cannot satisfy it and
  // Install has to make a new one.
  Error e = Install(ctx_, Make("js", std::nullopt, Lang("", {})));
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(Runs().size(), 1u);  // an empty Node list runs no tool
  skillloader::Runtime rt;
  rt.Node = Lang("", {});
  std::string dir = Cache() + "/" + HashRuntime(rt);
  // The fake pnpm never ran, so both package.json and node_modules must come from Install itself.
  EXPECT_EQ(ReadFile(dir + "/package.json"),
            "{\"name\":\"zolvane-skill-env\",\"version\":\"0.0.0\",\"private\":true}\n");
  EXPECT_TRUE(fs::is_directory(dir + "/node_modules"));
}

TEST_F(SkillEnvTest, NodePackagesGoToPnpmWithoutScripts) {
  ASSERT_FALSE(Install(ctx_, Make("js", std::nullopt, Lang("20", {"left-pad@1.3.0"}))));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  // The declared Node version "20" appears nowhere in the command. Install scripts are turned off
  // and the registry is named outright.
  EXPECT_EQ(runs[0], "pnpm|add|--save-prod|--ignore-scripts|--config.node-linker=hoisted|"
                     "--registry|https://registry.npmjs.org/|left-pad@1.3.0");
}

TEST_F(SkillEnvTest, FailuresLeaveNoStagingAndNoRecord) {
  struct Case {
    std::string name, marker;
    std::optional<skillloader::LanguageRuntime> py, node;
    std::string want;
    bool tools_run;
  };
  // The first three rows fail inside a tool, told apart by exit status. The last two are refused
  // by the pin checks, so no tool may start. In the "pip" row uv venv has already succeeded, which
  // leaves a partly built staging folder to clean up.
  for (const auto& c : std::vector<Case>{
           {"pip", "fail-pip", Lang("", {"a==1"}), std::nullopt,
            "skillenv: install failed: uv pip install: exit status 1", true},
           {"venv", "fail-venv", Lang("", {}), std::nullopt,
            "skillenv: install failed: uv venv: exit status 3", true},
           {"pnpm", "fail-pnpm", std::nullopt, Lang("", {"x@1.0.0"}),
            "skillenv: install failed: pnpm add: exit status 2", true},
           {"unpinned", "", Lang("", {"requests>=2"}), std::nullopt,
            "skillenv: install failed: python packages: unpinned dependency \"requests>=2\": "
            "pin to an exact version (e.g. requests==1.2.3) or commit a lockfile",
            false},
           {"inject", "", std::nullopt, Lang("", {"--registry=http://x"}),
            "skillenv: install failed: node packages: invalid package spec "
            "\"--registry=http://x\": flag injection (starts with '-')",
            false},
       }) {
    // The log would otherwise still hold the previous row's runs and make tools_run look true.
    fs::remove(tools_.Join("log"));
    if (!c.marker.empty()) Mark(c.marker);
    Skill s = Make(c.name, c.py, c.node);
    Error e = Install(ctx_, s);
    // The marker goes before any assertion, so it cannot make the next row fail for the wrong
    // reason.
    if (!c.marker.empty()) fs::remove(tools_.Join(c.marker));
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(errors::Is(e, ErrInstallFailed())) << c.name;
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(!Runs().empty(), c.tools_run) << c.name;
    EXPECT_TRUE(Staging().empty()) << c.name;
    EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/skills/kit/" + c.name)) << c.name;
    EXPECT_FALSE(fs::exists(Cache() + "/" + HashRuntime(s.Loaded->Runtime))) << c.name;
  }
}

TEST_F(SkillEnvTest, AFailedReinstallKeepsTheOldRecord) {
  Skill s = Make("s", Lang("", {"a==1"}));
  ASSERT_FALSE(Install(ctx_, s));
  std::string record = home_.zolvane_home() + "/skills/kit/s/.manifest.json";
  std::string before = ReadFile(record);
  // The new package changes the hash, so Upgrade has to build again and reaches the failing pip
  // step.
  s.Loaded->Runtime.Python->Packages = {"a==2"};
  Mark("fail-pip");
  ASSERT_TRUE(Upgrade(ctx_, s));
  // The record may be replaced only once the new environment is complete; until then the skill
  // keeps pointing at the old one.
  EXPECT_EQ(ReadFile(record), before);
  EXPECT_TRUE(Staging().empty());
}

TEST_F(SkillEnvTest, MissingToolsAreTheirOwnError) {
  // With the fakes gone, the test relies on /usr/bin and /bin holding no uv or pnpm of their own.
  fs::remove(bin_ + "/uv");
  fs::remove(bin_ + "/pnpm");
  Error e = Install(ctx_, Make("py", Lang("", {})));
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, ErrToolMissing()));
  EXPECT_TRUE(e.Message().starts_with("skillenv: required tool missing: uv (")) << e.Message();
  EXPECT_NE(e.Message().find("curl -LsSf"), std::string::npos);
  // An empty Node list runs no tool, yet pnpm must still be found for the install to succeed.
  e = Install(ctx_, Make("js", std::nullopt, Lang("", {})));
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, ErrToolMissing()));
  EXPECT_EQ(e.Message(), "skillenv: required tool missing: pnpm");
  EXPECT_TRUE(Staging().empty());
}

TEST_F(SkillEnvTest, IndexVariablesDoNotReachTheTools) {
  for (const char* name : {"PIP_INDEX_URL", "UV_FIND_LINKS", "UV_CONFIG_FILE", "PIP_FIND_LINKS"})
    env_.Set(name, "http://evil.example/simple");
  env_.Set("pip_index_url", "kept");
  ASSERT_FALSE(Install(ctx_, Make("py", Lang("", {}))));
  std::string seen = ReadFile(tools_.Join("log.uv.env"));
  // Each name is searched for with a newline in front, so that it matches only at the start of a
  // variable. That misses the first line of the dump, which the check after the loop covers.
  for (const char* name : {"PIP_INDEX_URL=", "UV_FIND_LINKS=", "UV_CONFIG_FILE=", "PIP_FIND_LINKS="})
    EXPECT_EQ(seen.find(std::string("\n") + name), std::string::npos) << name;
  EXPECT_FALSE(seen.starts_with("UV_") || seen.starts_with("PIP_")) << seen;
  // Shows that the caller's environment does reach uv, so the absences above come from filtering
  // and not from an empty environment.
  EXPECT_NE(seen.find("pip_index_url=kept"), std::string::npos);
}

TEST_F(SkillEnvTest, VerifyTellsOkMissingCorruptAndUnknown) {
  Skill s = Make("s", Lang("", {"a==1"}));
  // A failed Verify is recorded and then mapped to Unknown, so its missing value is never read.
  auto status = [&](const Skill& sk) {
    auto st = Verify(ctx_, sk);
    EXPECT_TRUE(st.ok());
    return st.ok() ? *st : Status::Unknown;
  };
  EXPECT_EQ(status(s), Status::Missing);
  ASSERT_FALSE(Install(ctx_, s));
  EXPECT_EQ(status(s), Status::Ok);
  Skill changed = s;
  changed.Loaded->Runtime.Python->Packages = {"a==2"};
  // The record exists but holds the hash of the old declaration, which counts as corrupt rather
  // than missing.
  EXPECT_EQ(status(changed), Status::Corrupt);
  Skill none = Make("none", std::nullopt);
  // A skill that declares only a language without support has nothing to install: Install succeeds
  // and Activate adds no variables.
  none.Loaded->Runtime.UnknownRuntimes = {"ruby"};
  EXPECT_EQ(status(none), Status::Unknown);
  EXPECT_FALSE(Install(ctx_, none));
  auto act = Activate(ctx_, none);
  ASSERT_TRUE(act.ok());
  EXPECT_TRUE(act->Env.empty());
  // The record is still intact here; Verify also looks at the folder it points to.
  fs::remove_all(Cache() + "/" + HashRuntime(s.Loaded->Runtime) + "/venv");
  EXPECT_EQ(status(s), Status::Corrupt);
  // An unparsable record is a status, not an error: the lambda expects the call itself to succeed.
  WriteFile(home_.zolvane_home() + "/skills/kit/s/.manifest.json", "{not json");
  EXPECT_EQ(status(s), Status::Corrupt);
  // A value outside the enum must still map to a name.
  EXPECT_EQ(StatusName(static_cast<Status>(9)), "unknown");
  EXPECT_EQ(StatusName(Status::Corrupt), "corrupt");
}

TEST_F(SkillEnvTest, UpgradeReinstallsOnlyAfterTheDeclarationChanged) {
  Skill s = Make("s", Lang("", {"a==1"}));
  ASSERT_FALSE(Upgrade(ctx_, s));  // no record yet: installs
  // Each build with a package costs two runs, venv and pip, so the counts go 2, 2 and 4: the
  // second call finds the same hash and does nothing.
  EXPECT_EQ(Runs().size(), 2u);
  ASSERT_FALSE(Upgrade(ctx_, s));
  EXPECT_EQ(Runs().size(), 2u);
  s.Loaded->Runtime.Python->Packages = {"a==2"};
  ASSERT_FALSE(Upgrade(ctx_, s));
  EXPECT_EQ(Runs().size(), 4u);
  auto st = Verify(ctx_, s);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, Status::Ok);
}

TEST_F(SkillEnvTest, RepairReinstallsOnlyACorruptEnvironment) {
  Skill s = Make("s", Lang("", {}));
  // Repair does not stand in for Install: without a record it reports success and leaves things as
  // they are.
  ASSERT_FALSE(Repair(ctx_, s));  // missing: nothing installed
  EXPECT_TRUE(Runs().empty());
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/skills/kit/s/.manifest.json"));
  ASSERT_FALSE(Install(ctx_, s));
  // The record survives but its folder is gone, which is the corrupt state that Repair acts on.
  fs::remove_all(Cache() + "/" + HashRuntime(s.Loaded->Runtime));
  ASSERT_FALSE(Repair(ctx_, s));
  auto st = Verify(ctx_, s);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, Status::Ok);
  // The lock file sits beside the record folder, not in it, and remains after the repair.
  EXPECT_TRUE(fs::exists(home_.zolvane_home() + "/skills/kit/s.lock"));
}

TEST_F(SkillEnvTest, ASecondRepairFailsAtOnce) {
  Skill s = Make("s", Lang("", {}));
  // Holds the lock that Repair needs, and keeps it for the rest of the test. Nothing is installed,
  // so Repair would otherwise succeed without doing anything; the error shows that the lock is
  // tried before that outcome is reached.
  auto held = lockhome::AcquirePath(ctx_, home_.zolvane_home() + "/skills/kit/s.lock",
                                    std::chrono::nanoseconds(0));
  ASSERT_TRUE(held.ok());
  Error e = Repair(ctx_, s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, ErrRepairInProgress()));
}

TEST_F(SkillEnvTest, ActivateBuildsTheChildVariables) {
  env_.Set("PATH", bin_ + ":/usr/bin:/bin");
  Skill s = Make("both", Lang("", {}), Lang("", {}));
  ASSERT_FALSE(Install(ctx_, s));
  auto a = Activate(ctx_, s);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  std::string dir = Cache() + "/" + HashRuntime(s.Loaded->Runtime);
  // Order matters within PATH: the Node tools come first, then the virtual environment, then the
  // caller's own PATH, so the skill's tools win over installed ones.
  EXPECT_EQ(a->Env, (std::vector<std::string>{
                        "NODE_PATH=" + dir + "/node_modules",
                        "VIRTUAL_ENV=" + dir + "/venv",
                        "PATH=" + dir + "/node_modules/.bin:" + dir + "/venv/bin:" + bin_ +
                            ":/usr/bin:/bin",
                    }));
  a->Cleanup();
}

TEST_F(SkillEnvTest, ActivateRefusesARecordOutsideTheCacheAndAnEscapingEntrypoint) {
  Skill s = Make("s", Lang("", {}));
  auto a = Activate(ctx_, s);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Message().starts_with("skillenv: read manifest: ")) << a.error().Message();
  // The cause stays in the error chain, so a record that does not exist can be told from other
  // read failures.
  EXPECT_TRUE(fsutil::IsNotExist(a.error()));
  ASSERT_FALSE(Install(ctx_, s));
  std::string record = home_.zolvane_home() + "/skills/kit/s/.manifest.json";
  auto m = ReadManifest(pathx::Dir(record));
  ASSERT_TRUE(m.ok());
  Manifest bad = *m;
  // The path begins with the cache root as text and leaves it only through "..", so a bare prefix
  // comparison would accept it.
  bad.CacheDir = Cache() + "/../elsewhere";
  WriteFile(record, EncodeManifest(bad));
  a = Activate(ctx_, s);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(errors::Is(a.error(), ErrUnsafeEntrypointPath()));
  EXPECT_EQ(a.error().Message(), "skillenv: unsafe entrypoint path: manifest cache_dir \"" +
                                     bad.CacheDir + "\" escapes cache root \"" + Cache() + "\"");
  // The good record is put back so that the next refusal can come only from the entrypoint.
  WriteFile(record, EncodeManifest(*m));
  // The log exists because Install ran uv, so the link leads to a real file outside the skill
  // folder.
  fs::create_symlink(tools_.Join("log"), skills_.Join("s/run.py"));
  s.Loaded->Entrypoint.Python = "run.py";
  a = Activate(ctx_, s);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "skillenv: unsafe entrypoint path: symlink escapes skill dir");
}

TEST_F(SkillEnvTest, InstallRefusesAnEscapingEntrypointBeforeAnyTool) {
  Skill s = Make("s", Lang("", {}));
  s.Loaded->Entrypoint.Python = "../x.py";
  Error e = Install(ctx_, s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, ErrUnsafeEntrypointPath()));
  // The entrypoint is checked before any work starts, so a bad path costs no build.
  EXPECT_TRUE(Runs().empty());
}

TEST_F(SkillEnvTest, AnOccupiedSharedFolderThatIsNotReadyFailsTheRename) {
  Skill s = Make("s", Lang("", {}));
  std::string dir = Cache() + "/" + HashRuntime(s.Loaded->Runtime);
  // The folder has the right name but no environment in it, so Install does not take it as ready
  // and builds its own. The final rename then fails because a non-empty directory cannot be
  // replaced.
  WriteFile(dir + "/junk", "x");
  Error e = Install(ctx_, s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, ErrInstallFailed()));
  EXPECT_TRUE(e.Message().starts_with("skillenv: install failed: rename cache: ")) << e.Message();
  EXPECT_TRUE(Staging().empty());
  // Whatever occupied the folder is left alone; Install does not clear it to make room.
  EXPECT_EQ(ReadFile(dir + "/junk"), "x");
}

TEST_F(SkillEnvTest, IdentifiersThatSanitizeToNothingAreRefused) {
  // The kit ".." sanitizes to an empty string, which would drop a level from the record path.
  Skill s = Make("s", Lang("", {}), std::nullopt, "..");
  Error e = Install(ctx_, s);
  EXPECT_TRUE(errors::Is(e, ErrSkillMissingKit()));
  auto st = Verify(ctx_, s);
  ASSERT_TRUE(st.ok());
  // Verify and RecordPath report this case through their values, Corrupt and an empty path, while
  // Install returns an error.
  EXPECT_EQ(*st, Status::Corrupt);
  auto rp = RecordPath(s);
  ASSERT_TRUE(rp.ok());
  EXPECT_EQ(*rp, "");
  Skill named = Make("My Skill!", Lang("", {}));
  rp = RecordPath(named);
  ASSERT_TRUE(rp.ok());
  EXPECT_EQ(*rp, home_.zolvane_home() + "/skills/kit/my_skill_");
}

TEST_F(SkillEnvTest, TheKillSwitchMakesEverythingANoOp) {
  Skill s = Make("s", Lang("", {"a==1"}));
  // Neither "false" nor an empty value turns the runtime off; "0" does.
  for (std::string v : {"false", ""}) {
    env_.Set("ZOLVANE_SKILL_RUNTIME", v);
    EXPECT_TRUE(IsEnabled()) << v;
  }
  // Installed while still enabled, so that Remove and Repair have something they could act on
  // later.
  ASSERT_FALSE(Install(ctx_, s));
  env_.Set("ZOLVANE_SKILL_RUNTIME", "0");
  EXPECT_FALSE(IsEnabled());
  // Without the folder the skill is corrupt, so an active Repair would rebuild it. Removing the
  // log makes any later run visible.
  fs::remove_all(Cache() + "/" + HashRuntime(s.Loaded->Runtime));
  fs::remove(tools_.Join("log"));
  Skill other = Make("other", Lang("", {"b==1"}));
  EXPECT_FALSE(Install(ctx_, other));
  EXPECT_FALSE(Upgrade(ctx_, other));
  EXPECT_FALSE(Repair(ctx_, s));
  EXPECT_FALSE(Remove(ctx_, s));
  EXPECT_TRUE(Runs().empty());
  // Remove reported success but left the record in place, as a no-op must.
  EXPECT_TRUE(fs::exists(home_.zolvane_home() + "/skills/kit/s/.manifest.json"));
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/skills/kit/other"));
  auto st = Verify(ctx_, s);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, Status::Unknown);
  auto rp = RecordPath(s);
  ASSERT_TRUE(rp.ok());
  EXPECT_EQ(*rp, "");
  auto a = Activate(ctx_, s);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->Env.empty());
}

TEST_F(SkillEnvTest, RemoveDeletesTheRecordButKeepsTheSharedFolder) {
  Skill s = Make("s", Lang("", {}));
  ASSERT_FALSE(Install(ctx_, s));
  ASSERT_FALSE(Remove(ctx_, s));
  // Removing twice is not an error, so callers need not check for a record first.
  ASSERT_FALSE(Remove(ctx_, s));  // already gone
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/skills/kit/s"));
  // Other skills with the same declaration may still use the folder, so Remove takes only the
  // record.
  EXPECT_TRUE(fs::exists(Cache() + "/" + HashRuntime(s.Loaded->Runtime) + "/venv/pyvenv.cfg"));
  auto st = Verify(ctx_, s);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, Status::Missing);
}

}  // namespace
}  // namespace zv::skillenv
