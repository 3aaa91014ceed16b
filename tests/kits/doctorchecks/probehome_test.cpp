#include "kits/doctorchecks/probehome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "adapters/framework/runtimes.h"
#include "platform/runtimeinfo/ids.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::doctorchecks {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// Every file below root with its bytes.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) {
      out[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      std::string data;
      auto f = fs::path(e.path());
      FILE* fp = fopen(f.c_str(), "rb");
      char buf[4096];
      size_t n;
      while (fp != nullptr && (n = fread(buf, 1, sizeof buf, fp)) > 0) data.append(buf, n);
      if (fp != nullptr) fclose(fp);
      out[e.path().string()] = data;
    }
  }
  return out;
}

// A stand-in status command that does what the real ones do on a first
// run: writes its config file, a backup and a temporary file, and reads
// the sign-in file.
std::string FakeStatusProgram(const TempDir& tmp) {
  const std::string path = tmp.Join("bin/status");
  WriteFile(path,
            "#!/bin/sh\n"
            "echo '{\"first\":1}' > \"$CLAUDE_CONFIG_DIR/.claude.json.new\"\n"
            "mkdir -p \"$CLAUDE_CONFIG_DIR/backups\" && echo b > \"$CLAUDE_CONFIG_DIR/backups/b1\"\n"
            "echo t > \"$TMPDIR/t1\"\n"
            "echo cfg=$XDG_CONFIG_HOME > \"$HOME/seen\"\n"
            "printf 'creds:'; cat \"$CLAUDE_CONFIG_DIR/.credentials.json\" 2>/dev/null || printf none\n"
            "case \"$HOME\" in \"$REAL_HOME\"*) echo ' real-home' ;; esac\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(RunInThrowawayHome, TheProgramWritesOnlyItsThrowawayHome) {
  TempDir tmp;
  zv::testing::ScopedEnv env;
  const std::string home = tmp.Join("home");
  env.Set("HOME", home);
  env.Set("REAL_HOME", home);
  env.Set("CLAUDE_CONFIG_DIR", home + "/.claude");
  env.Set("XDG_CONFIG_HOME", home + "/.config");
  env.Set("TMPDIR", tmp.Join("systmp"));
  fs::create_directories(tmp.Join("systmp"));
  WriteFile(home + "/.claude/.credentials.json", "TOKEN");
  WriteFile(home + "/.claude/settings.json", "{}");
  const std::string program = FakeStatusProgram(tmp);
  const framework::Runtime* rt = framework::FindRuntime(runtimeinfo::kClaudeCode);
  ASSERT_NE(rt, nullptr);
  ASSERT_NE(rt->setup_probe.sign_in, nullptr);

  const auto before = Tree(home);
  setup::ProbeRun r = RunInThrowawayHome(ctx::Context::Background(), rt->info,
                                            *rt->setup_probe.sign_in, program, {});
  EXPECT_FALSE(r.Err) << r.Err.Message();
  // The sign-in file was there to be read, and nothing ran in the real home.
  EXPECT_EQ(r.Output, "creds:TOKEN");
  EXPECT_EQ(Tree(home), before);
  // The throw-away home went with the run.
  EXPECT_TRUE(fs::is_empty(tmp.Join("systmp")));
}

TEST(RunInThrowawayHome, CopiesNoLinkAndNoOversizedFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& claude)> plant;
  };
  const Case cases[] = {
      {"link", [](const std::string& claude) {
         WriteFile(claude + "/../secret", "OTHER");
         fs::create_symlink(claude + "/../secret", claude + "/.credentials.json");
       }},
      {"fifo", [](const std::string& claude) {
         ::mkfifo((claude + "/.credentials.json").c_str(), 0600);
       }},
      {"oversized", [](const std::string& claude) {
         WriteFile(claude + "/.credentials.json", std::string((1 << 20) + 1, 'x'));
       }},
  };
  for (const Case& k : cases) {
    TempDir tmp;
    zv::testing::ScopedEnv env;
    const std::string claude = tmp.Join("home/.claude");
    fs::create_directories(claude);
    env.Set("HOME", tmp.Join("home"));
    env.Set("REAL_HOME", tmp.Join("home"));
    env.Set("CLAUDE_CONFIG_DIR", claude);
    env.Set("TMPDIR", tmp.Join("systmp"));
    fs::create_directories(tmp.Join("systmp"));
    k.plant(claude);
    const std::string program = FakeStatusProgram(tmp);
    const framework::Runtime* rt = framework::FindRuntime(runtimeinfo::kClaudeCode);
    ASSERT_NE(rt, nullptr);
    setup::ProbeRun r = RunInThrowawayHome(ctx::Context::Background(), rt->info,
                                              *rt->setup_probe.sign_in, program, {});
    EXPECT_FALSE(r.Err) << k.name << ": " << r.Err.Message();
    EXPECT_EQ(r.Output, "creds:none") << k.name;
    EXPECT_TRUE(fs::is_empty(tmp.Join("systmp"))) << k.name;
  }
}

TEST(ThrowawayHomeEnv, MovesEveryHomeVariableAndKeepsTheRest) {
  zv::testing::ScopedEnv env;
  env.Set("HOME", "/real");
  env.Set("CODEX_HOME", "/real/.codex");
  env.Set("ZV_PROBE_KEEP", "kept");
  const framework::Runtime* rt = framework::FindRuntime(runtimeinfo::kCodex);
  ASSERT_NE(rt, nullptr);
  std::map<std::string, std::string> got;
  for (const std::string& kv : ThrowawayHomeEnv(rt->info, "/t")) {
    const size_t eq = kv.find('=');
    EXPECT_EQ(got.count(kv.substr(0, eq)), 0u) << "twice: " << kv;
    got[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  EXPECT_EQ(got["HOME"], "/t");
  EXPECT_EQ(got["CODEX_HOME"], "/t/.codex");
  EXPECT_EQ(got["TMPDIR"], "/t/tmp");
  EXPECT_EQ(got["XDG_CONFIG_HOME"], "/t/.config");
  EXPECT_EQ(got["ZV_PROBE_KEEP"], "kept");
}

}  // namespace
}  // namespace zv::doctorchecks
