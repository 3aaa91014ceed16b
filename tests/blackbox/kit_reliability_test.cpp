// Black-box tests of the install road's reliability: the real zv killed
// with SIGKILL at random moments of a 200-skill project install, then the
// user working in .claude/ and installing again; forced reinstalls over
// existing skill folders and over a user's edit; and a product home whose
// journals someone else could have written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

constexpr int kSkills = 200;

std::string SkillName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "s%03d", i);
  return buf;
}

// The kit bench/skillkit.py writes: 200 skills of about 3 KiB each.
void WriteBigKit(const std::string& kits) {
  std::mt19937 rnd(23);
  std::string yaml = "name: big\nversion: \"1.0.0\"\ndescription: 200 skills\nexports:\n  skills:\n";
  for (int i = 0; i < kSkills; ++i) {
    const std::string name = SkillName(i);
    std::string text = "---\nname: " + name + "\ndescription: Bench skill " + std::to_string(i) +
                       ".\n---\n\n# " + name + "\n\n";
    while (text.size() < 3000) text += "word" + std::to_string(rnd() % 1000) + " ";
    WriteFile(kits + "/big/skills/" + name + "/SKILL.md", text + "\n");
    yaml += "    - {path: skills/" + name + "/, name: " + name + "}\n";
  }
  WriteFile(kits + "/big/kit.yaml", yaml);
}

void WriteOtherKit(const std::string& kits) {
  WriteFile(kits + "/other/kit.yaml",
            "name: other\nversion: \"1.0.0\"\ndescription: another kit\nexports:\n"
            "  skills:\n    - {path: skills/tidy/, name: tidy}\n");
  WriteFile(kits + "/other/skills/tidy/SKILL.md",
            "---\nname: tidy\ndescription: tidy up\n---\nTidy.\n");
}

// Every path below root whose name starts with one of the prefixes.
std::vector<std::string> Leftovers(const std::string& root,
                                   const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string& p : prefixes)
      if (name.rfind(p, 0) == 0) out.push_back(it->path().string());
  }
  return out;
}

int Iterations() {
  if (const char* n = std::getenv("ZV_CRASH_ITERATIONS"); n && *n) return std::atoi(n);
#ifdef ZV_SANITIZE
  return 6;
#else
  return 30;
#endif
}

// The moments to kill a run at, one per iteration, drawn at random from the
// length of one whole run so that they fall wherever the run is then.
std::vector<int> KillMoments(int whole_ms) {
  std::mt19937 rnd(std::random_device{}());
  std::vector<int> out(static_cast<size_t>(std::max(Iterations(), 0)));
  for (int& ms : out)
    ms = 1 + static_cast<int>(rnd() % static_cast<unsigned>(std::max(whole_ms, 2)));
  return out;
}

int MillisSince(std::chrono::steady_clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
}

struct Install {
  std::string kits;
  std::string proj;
  std::string tmp;
  std::vector<std::string> Args(const std::string& kit) const {
    return {"kit", "install", kit, "--target", "claude-code", "--local", "--kits-dir", kits};
  }
  RunOptions Opts(int kill_after_ms = 0) const {
    RunOptions o;
    o.cwd = proj;
    o.env["TMPDIR"] = tmp;
    o.kill_after_ms = kill_after_ms;
    o.timeout_seconds = 120;
    return o;
  }
};

// Each of the 200 kit files is either absent or exactly what a whole
// install writes; returns how many are there.
int CheckKitFiles(const std::string& proj, const std::map<std::string, std::string>& whole) {
  int present = 0;
  for (const auto& [rel, bytes] : whole) {
    const std::string path = proj + "/" + rel;
    if (!fs::exists(path)) continue;
    ++present;
    EXPECT_EQ(ReadFile(path), bytes) << path;
  }
  return present;
}

// Must run at random moments: before the journal, among the writes, at the
// commit and after it. The moments are drawn from the length of one whole
// install on this machine, so they cover the install wherever it runs.
TEST(ZvKitInstallCrash, KilledInstallsLoseNoUserWorkAndRerunCleanly) {
  TempDir work;
  Install in{work.Join("kits"), "", work.Join("tmp")};
  WriteBigKit(in.kits);
  WriteOtherKit(in.kits);
  fs::create_directories(in.tmp);

  // One whole install: the bytes every kit file must have, and its length.
  std::map<std::string, std::string> whole;
  int full_ms = 0;
  {
    ScopedHome home;
    in.proj = work.Join("baseline");
    fs::create_directories(in.proj);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = RunZv(home.home(), in.Args("big"), in.Opts());
    full_ms = MillisSince(start);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (int i = 0; i < kSkills; ++i) {
      const std::string rel = ".claude/skills/" + SkillName(i) + "/SKILL.md";
      whole[rel] = ReadFile(in.proj + "/" + rel);
    }
  }

  const std::vector<int> moments = KillMoments(full_ms);
  for (size_t iter = 0; iter < moments.size(); ++iter) {
    const int delay = moments[iter];
    SCOPED_TRACE("iteration " + std::to_string(iter) + ", killed after " + std::to_string(delay) +
                 " ms");
    ScopedHome home;
    in.proj = work.Join("p" + std::to_string(iter));
    WriteFile(in.proj + "/.claude/settings.json", "{\"theme\": \"dark\"}\n");
    WriteFile(in.proj + "/.claude/mine.md", "mine\n");
    RunResult killed = RunZv(home.home(), in.Args("big"), in.Opts(delay));
    CheckKitFiles(in.proj, whole);

    // The user goes on working in .claude/ ...
    WriteFile(in.proj + "/.claude/mine.md", "mine, edited after the crash\n");
    WriteFile(in.proj + "/.claude/notes.md", "made after the crash\n");
    WriteFile(in.proj + "/.claude/skills/own/SKILL.md",
              "---\nname: own\ndescription: the user's own\n---\nOwn.\n");
    const bool other_first = iter % 2 == 0;
    if (other_first) {
      // ... and installs another kit.
      RunResult other = RunZv(home.home(), in.Args("other"), in.Opts());
      ASSERT_EQ(other.exit_code, 0) << other.err;
      EXPECT_TRUE(fs::exists(in.proj + "/.claude/skills/tidy/SKILL.md"));
      CheckKitFiles(in.proj, whole);
    }
    // The same install again, plain: it recovers what the kill left first.
    const bool committed =
        killed.exit_code == 0 ||
        fs::exists(in.proj + "/.zolvane/adapters/claude-code/big/.zolvane/install-manifest.json");
    RunResult again = RunZv(home.home(), in.Args("big"), in.Opts());
    if (killed.exit_code == 0 || (committed && other_first)) {
      // The first run had finished, or had committed before the kill:
      // the kit stands whole and a plain rerun is refused as occupied.
      EXPECT_EQ(again.exit_code, 6) << again.err;
      EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    } else if (again.exit_code == 6) {
      // Only a kill after the commit point leaves an occupied folder.
      EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
      EXPECT_TRUE(fs::exists(in.proj +
                             "/.zolvane/adapters/claude-code/big/.zolvane/install-manifest.json"));
    } else {
      EXPECT_EQ(again.exit_code, 0) << again.err;
    }
    EXPECT_EQ(CheckKitFiles(in.proj, whole), kSkills);

    // Every change of the user is as the user left it.
    EXPECT_EQ(ReadFile(in.proj + "/.claude/mine.md"), "mine, edited after the crash\n");
    EXPECT_EQ(ReadFile(in.proj + "/.claude/notes.md"), "made after the crash\n");
    EXPECT_TRUE(fs::exists(in.proj + "/.claude/skills/own/SKILL.md"));
    EXPECT_NE(ReadFile(in.proj + "/.claude/settings.json").find("\"theme\""), std::string::npos);
    // No temporary file, staging folder or journal is left.
    EXPECT_EQ(Leftovers(in.proj, {".zv-tmp."}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(in.tmp, {"zv-"}), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(home.zolvane_home() + "/state/emit-journals"));
    if (::testing::Test::HasFailure()) break;
  }
}

constexpr int kHookScripts = 80;

// A kit of hook scripts, each run by one Stop hook (the Codex hook bench's
// kit, smaller).
void WriteHookKit(const std::string& kits) {
  std::string yaml =
      "name: hooks\nversion: \"1.0.0\"\ndescription: hook scripts\nexports:\n  hooks:\n"
      "    - {path: hooks/hooks.json}\n";
  std::string groups;
  for (int i = 0; i < kHookScripts; ++i) {
    const std::string name = "h" + SkillName(i).substr(1) + ".cjs";
    WriteFile(kits + "/hooks/hooks/" + name, "#!/usr/bin/env node\n// " + std::to_string(i) +
                                                 "\n// " + std::string(1500, 'x') +
                                                 "\nprocess.exit(0);\n");
    yaml += "    - {path: hooks/" + name + "}\n";
    groups += std::string(i ? "," : "") +
              "{\"type\": \"command\", \"command\": \"node\", \"args\": "
              "[\"${CLAUDE_PLUGIN_ROOT}/hooks/" +
              name + "\"]}";
  }
  WriteFile(kits + "/hooks/hooks/hooks.json",
            "{\"hooks\": {\"Stop\": [{\"hooks\": [" + groups + "]}]}}\n");
  WriteFile(kits + "/hooks/kit.yaml", yaml);
}

// What a Codex home holds of the hook kit and of the user, with the home's
// own path taken out: the same for every home the whole install went into.
struct CodexHookState {
  std::map<std::string, std::string> scripts;  // name -> bytes
  std::string hooks_json;
  std::set<std::string> claimed;              // the record's paths
  std::map<std::string, std::string> hashes;  // the record's path hashes
  size_t hook_ids = 0;
  size_t pending = 0;
  bool operator==(const CodexHookState&) const = default;
};

std::string WithoutHome(std::string s, const std::string& home) {
  for (size_t at = s.find(home); at != std::string::npos; at = s.find(home, at))
    s.replace(at, home.size(), "~");
  return s;
}

CodexHookState ReadCodexHookState(const ScopedHome& home) {
  CodexHookState st;
  const std::string hooks = home.home() + "/.codex/hooks";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(hooks, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() == 8 && name[0] == 'h' && name.substr(4) == ".cjs")
      st.scripts[name] = ReadFile(e.path().string());
  }
  st.hooks_json = WithoutHome(ReadFile(home.home() + "/.codex/hooks.json"), home.home());
  auto index = zv::json::Decode(
      ReadFile(home.zolvane_home() + "/adapters/codex/hooks/codex-ownership.json"));
  if (!index.ok() || !index->is_object()) return st;
  if (const auto* paths = index->Get("paths"); paths && paths->is_array())
    for (const auto& p : paths->as_array())
      st.claimed.insert(WithoutHome(p.as_string(), home.home()));
  if (const auto* h = index->Get("path_hashes"); h && h->is_object())
    for (const auto& [k, v] : h->as_object())
      st.hashes[WithoutHome(k, home.home())] = v.as_string();
  if (const auto* ids = index->Get("hook_ids"); ids && ids->is_array())
    st.hook_ids = ids->as_array().size();
  if (const auto* p = index->Get("pending_hashes"); p && p->is_object())
    st.pending = p->as_object().size();
  return st;
}

// Killed at random moments of a global Codex install of 80 hook scripts
// (before its journal, among the script writes, in the hooks merge, at the
// commit and after it), then the user's own changes, then the install
// again: every script is whole or absent after the kill, the next run
// recovers what the kill left, and the end is the whole install beside
// every change of the user.
TEST(ZvKitInstallCrash, KilledCodexHookInstallsRerunToTheWholeInstall) {
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string tmp = work.Join("tmp");
  WriteHookKit(kits);
  fs::create_directories(tmp);
  const std::vector<std::string> args = {"kit",      "install", "hooks",      "--target", "codex",
                                         "--global", "--local", "--kits-dir", kits,       "--yes"};
  auto opts = [&](int kill_after_ms) {
    RunOptions o;
    o.cwd = work.path();
    o.env["TMPDIR"] = tmp;
    o.kill_after_ms = kill_after_ms;
    o.timeout_seconds = 120;
    return o;
  };
  const std::string user_hooks =
      "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"type\": \"command\",\n            \"command\": \"echo mine\"\n          }\n"
      "        ]\n      }\n    ]\n  }\n}\n";
  auto seed_user = [&](const ScopedHome& home) {
    WriteFile(home.home() + "/.codex/hooks.json", user_hooks);
    WriteFile(home.home() + "/.codex/config.toml", "model = \"o3\"\n");
    WriteFile(home.home() + "/.codex/hooks/mine.cjs", "mine\n");
  };

  CodexHookState whole;
  int full_ms = 0;
  {
    ScopedHome home;
    seed_user(home);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = RunZv(home.home(), args, opts(0));
    full_ms = MillisSince(start);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    whole = ReadCodexHookState(home);
    ASSERT_EQ(whole.scripts.size(), static_cast<size_t>(kHookScripts));
    ASSERT_EQ(whole.claimed.size(), static_cast<size_t>(kHookScripts));
    ASSERT_EQ(whole.hook_ids, static_cast<size_t>(kHookScripts));
    ASSERT_EQ(whole.pending, 0u);
    ASSERT_NE(whole.hooks_json.find("echo mine"), std::string::npos) << whole.hooks_json;
  }
  {
    // The first run pays for a cold cache: the kills are drawn from a warm
    // one, so that most land inside the install.
    ScopedHome home;
    seed_user(home);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunZv(home.home(), args, opts(0)).exit_code, 0);
    full_ms = std::min(full_ms, MillisSince(start));
  }

  const std::vector<int> moments = KillMoments(full_ms);
  for (size_t iter = 0; iter < moments.size(); ++iter) {
    const int delay = moments[iter];
    SCOPED_TRACE("iteration " + std::to_string(iter) + ", killed after " + std::to_string(delay) +
                 " ms");
    ScopedHome home;
    seed_user(home);
    RunResult killed = RunZv(home.home(), args, opts(delay));
    for (const auto& [name, bytes] : ReadCodexHookState(home).scripts)
      EXPECT_EQ(bytes, whole.scripts[name]) << name;
    EXPECT_EQ(ReadFile(home.home() + "/.codex/hooks/mine.cjs"), "mine\n");

    // The user goes on working in the Codex home ...
    WriteFile(home.home() + "/.codex/hooks/mine.cjs", "mine, edited after the crash\n");
    WriteFile(home.home() + "/.codex/notes.md", "made after the crash\n");
    // ... and installs again: the run recovers what the kill left first.
    RunResult again = RunZv(home.home(), args, opts(0));
    if (killed.exit_code == 0 || again.exit_code == 6) {
      // The first run had committed: the kit stands whole and a plain
      // rerun is refused as occupied.
      EXPECT_EQ(again.exit_code, 6) << again.err;
      EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    } else {
      EXPECT_EQ(again.exit_code, 0) << again.err;
    }
    EXPECT_EQ(ReadCodexHookState(home), whole);
    EXPECT_EQ(ReadFile(home.home() + "/.codex/hooks/mine.cjs"), "mine, edited after the crash\n");
    EXPECT_EQ(ReadFile(home.home() + "/.codex/notes.md"), "made after the crash\n");
    EXPECT_NE(ReadFile(home.home() + "/.codex/config.toml").find("model = \"o3\""),
              std::string::npos);
    // No temporary file is left in the Codex home (the product's own state
    // files, written after the commit, leave theirs to the hour-old sweep),
    // nor a staging folder or journal.
    EXPECT_EQ(Leftovers(home.home() + "/.codex", {".zv-tmp."}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(tmp, {"zv-"}), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(home.zolvane_home() + "/state/emit-journals"));
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace

namespace {

// A project kit of n skills.
void WriteSkillsKit(const std::string& kits, const std::string& name, int n) {
  std::string yaml = "name: " + name + "\nversion: \"1.0.0\"\ndescription: skills\nexports:\n  skills:\n";
  for (int i = 0; i < n; ++i) {
    const std::string s = SkillName(i);
    yaml += "    - {path: skills/" + s + "/, name: " + s + "}\n";
    WriteFile(kits + "/" + name + "/skills/" + s + "/SKILL.md",
              "---\nname: " + s + "\ndescription: skill " + s + "\n---\nBody of " + s + ".\n");
  }
  WriteFile(kits + "/" + name + "/kit.yaml", yaml);
}

// A forced reinstall over the same skills writes into folders that exist:
// the folder writer that works beside the install from 8 folders on must
// take them as they are, as the in-line writer does below 8.
// The project configuration is written after the commit, outside the
// install's journal. A kill there leaves a young temporary file beside it;
// the next install clears it under the lifecycle lock even when it then
// refuses the occupied folder, and a second one made by a user stays.
TEST(ZvKitInstallCrash, AKilledConfigWritersTemporaryFileIsClearedByTheNextInstall) {
  TempDir work;
  Install in{work.Join("kits"), work.Join("proj"), work.Join("tmp")};
  WriteOtherKit(in.kits);
  fs::create_directories(in.tmp);
  fs::create_directories(in.proj);
  ScopedHome home;
  RunResult first = RunZv(home.home(), in.Args("other"), in.Opts());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string dead = in.proj + "/.zolvane/.zv-tmp.config.yaml.tmp-4242";
  const std::string mine = in.proj + "/.zolvane/config.yaml.tmp-1";
  WriteFile(dead, "# torn\n");
  WriteFile(mine, "mine\n");
  RunResult again = RunZv(home.home(), in.Args("other"), in.Opts());
  EXPECT_EQ(again.exit_code, 6) << again.err;
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_EQ(ReadFile(mine), "mine\n");
}

TEST(ZvKitInstallForce, OverExistingSkillFoldersSucceedsAtEverySize) {
  for (int n : {3, 8, 50, 200}) {
    SCOPED_TRACE(std::to_string(n) + " skills");
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    const std::string proj = work.Join("proj");
    WriteSkillsKit(kits, "many", n);
    fs::create_directories(proj);
    RunOptions opts;
    opts.cwd = proj;
    const std::vector<std::string> args = {"kit",   "install", "many",       "--target",
                                           "claude-code", "--local", "--kits-dir", kits};
    RunResult first = RunZv(home.home(), args, opts);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    std::vector<std::string> forced = args;
    forced.push_back("--force");
    RunResult again = RunZv(home.home(), forced, opts);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    for (int i = 0; i < n; ++i) {
      const std::string s = SkillName(i);
      EXPECT_EQ(ReadFile(proj + "/.claude/skills/" + s + "/SKILL.md"),
                "---\nname: " + s + "\ndescription: skill " + s + "\n---\nBody of " + s + ".\n");
    }
  }
}

// A forced reinstall over a skill the user edited names the file it
// replaced, and the snapshot it took first gives the edit back.
TEST(ZvKitInstallForce, AReplacedUserEditIsNamedAndComesBackFromTheSnapshot) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteSkillsKit(kits, "many", 8);
  fs::create_directories(proj);
  RunOptions opts;
  opts.cwd = proj;
  const std::vector<std::string> args = {"kit",   "install", "many",       "--target",
                                         "claude-code", "--local", "--kits-dir", kits};
  ASSERT_EQ(RunZv(home.home(), args, opts).exit_code, 0);
  const std::string edited = proj + "/.claude/skills/s003/SKILL.md";
  const std::string kit_bytes = ReadFile(edited);
  WriteFile(edited, "my own edit\n");
  const std::string untouched = ReadFile(proj + "/.claude/skills/s004/SKILL.md");

  std::vector<std::string> forced = args;
  forced.insert(forced.end(), {"--force", "--json"});
  RunResult r = RunZv(home.home(), forced, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(edited), kit_bytes);
  auto doc = zv::json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  const zv::json::Value* data = doc->Get("data");
  ASSERT_NE(data, nullptr);
  const zv::json::Value* replaced = data->Get("forcedOverwrites");
  ASSERT_NE(replaced, nullptr) << r.out;
  ASSERT_EQ(replaced->as_array().size(), 1u) << r.out;
  EXPECT_EQ(replaced->as_array()[0].as_string(), edited);
  const std::string id = data->GetString("forceSnapshot");
  ASSERT_FALSE(id.empty()) << r.out;
  EXPECT_NE(r.out.find("--force replaced 1 file(s)"), std::string::npos) << r.out;

  // The snapshot lies in the project the install ran in: it restores there
  // without --allow-root, and is never called corrupt.
  RunResult back = RunZv(home.home(), {"backups", "restore", id, "--yes"}, opts);
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.err.find("corrupt"), std::string::npos) << back.err;
  EXPECT_EQ(ReadFile(edited), "my own edit\n");
  EXPECT_EQ(ReadFile(proj + "/.claude/skills/s004/SKILL.md"), untouched);
}

// Recovery acts on what a journal names, so a journal someone else could
// have written is never read: a world-writable product home holding a
// planted open journal is refused by name, and nothing changes.
TEST(ZvKitInstallJournals, AHomeOthersCanWriteIsRefusedBeforeAnyJournalIsRead) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteOtherKit(kits);
  WriteFile(proj + "/.claude/precious/keep.md", "keep me\n");
  // An "open" journal naming the user's folder as a target to restore from
  // an empty copy.
  const std::string journal = home.zolvane_home() + "/state/emit-journals/zv-kit-emit-rollback-1";
  WriteFile(journal + "/journal.json",
            "{\"schema\":\"zolvane.emit-transaction/v1\",\"state\":\"open\",\"targets\":[{\"target\":\"" +
                proj + "/.claude\",\"backup\":\"target-0\",\"exists\":false,\"anchor\":{},"
                "\"links\":[]}]}");
  WriteFile(journal + "/owner.lock", "");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((journal + "/journal.json").c_str(), 4242, 4242), 0);
  }
  fs::permissions(home.zolvane_home(), fs::perms::all);
  RunOptions opts;
  opts.cwd = proj;
  const std::map<std::string, std::string> before = {
      {"journal", ReadFile(journal + "/journal.json")}, {"keep", ReadFile(proj + "/.claude/precious/keep.md")}};
  RunResult r = RunZv(home.home(),
                      {"kit", "install", "other", "--target", "claude-code", "--local", "--kits-dir",
                       kits, "--json"},
                      opts);
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_NE(r.err.find("security_violation"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(home.zolvane_home() + "\\\" is writable by other users"), std::string::npos)
      << r.err;
  if (root) {
    EXPECT_NE(r.err.find("journal.json\\\" is owned by uid 4242"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFile(journal + "/journal.json"), before.at("journal"));
  EXPECT_EQ(ReadFile(proj + "/.claude/precious/keep.md"), before.at("keep"));
  EXPECT_FALSE(fs::exists(proj + "/.claude/skills"));
  EXPECT_FALSE(fs::exists(home.zolvane_home() + "/locks"));

  // Put right, the planted journal is only a malformed one: left alone.
  fs::permissions(home.zolvane_home(), fs::perms::owner_all);
  if (root) {
    ASSERT_EQ(::chown((journal + "/journal.json").c_str(), ::geteuid(), ::getegid()), 0);
  }
  RunResult ok = RunZv(home.home(),
                       {"kit", "install", "other", "--target", "claude-code", "--local",
                        "--kits-dir", kits},
                       opts);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ReadFile(proj + "/.claude/precious/keep.md"), "keep me\n");
}

}  // namespace
