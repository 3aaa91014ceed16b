/*
 * Tests adding the zv-agent-runtime server to Codex's config.toml, removing it, and asking whether
 * it is there. Register calls RegisterMCPServer with default settings and the real file lock;
 * other tests pass their own lock function or write hooks to reach the failure paths. A
 * registration takes the lock, loads the file, and calls the prepare hook before anything is
 * written. Most tests compare the file byte for byte, because the user's own lines must survive;
 * where the layout cannot be kept, the text is decoded and only its meaning is checked.
 */
#include "adapters/codex/mcpregister.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "install/harnessconfig/codex_toml.h"
#include "platform/lockhome/lockhome.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

const ctx::Context kBg = ctx::Context::Background();

// Passes path and limit straight to the lockhome lock. The lock is a parameter of the calls under
// test, so other tests can put a function here that fails or waits less.
LockAcquirer RealLock() {
  return [](const ctx::Context& c, const std::string& p, std::chrono::nanoseconds l) {
    return lockhome::AcquirePath(c, p, l);
  };
}

// An empty command and a missing argument list ask for the defaults, "zv" with
// "codex-agent-runtime serve". A missing list is not the same as an empty one, which means no
// arguments.
Result<RegisterMCPResult> Register(const std::string& home) {
  return RegisterMCPServer(kBg, home, "", std::nullopt, nullptr, nullptr, RealLock());
}

// The return type needs the word struct because a function named stat exists as well. The result
// starts zeroed, so a failed call marks the test and returns zeros rather than garbage.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The exact text of a default entry, key order included. It carries no fences, so tests can also
// use it as a bare table.
const char* kEntry =
    "[mcp_servers.zv-agent-runtime]\ncommand = \"zv\"\nargs = [\"codex-agent-runtime\", "
    "\"serve\"]\nenabled = true\nstartup_timeout_sec = 10\ntool_timeout_sec = 600\n";

// Comment lines that enclose the entry this program wrote; they decide whether a later
// registration may update the table.
const char* kStart = "# --- zv-managed-mcp-runtime-start ---\n";
const char* kEnd = "# --- zv-managed-mcp-runtime-end ---\n";

// Neither nested nor codex exists yet, so registering has to create the missing folders as well as
// the file.
TEST(CodexMCPRegister, CreatesTheFileWithTheFencedEntry) {
  zv::testing::TempDir dir;
  const std::string home = dir.Join("nested/codex");
  auto res = Register(home);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_TRUE(res->Changed);
  EXPECT_EQ(res->ConfigPath, home + "/config.toml");
  EXPECT_EQ(res->ServerName, "zv-agent-runtime");
  EXPECT_EQ(res->Command, "zv");
  EXPECT_EQ(res->Args, (std::vector<std::string>{"codex-agent-runtime", "serve"}));
  EXPECT_TRUE(res->Warnings.empty());
  // The agent runtime needs no hooks: features stays the user's.
  EXPECT_EQ(ReadFile(home + "/config.toml"), std::string(kStart) + kEntry + kEnd);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(StatOf(home + "/config.toml").st_mode & 0777, 0600u);
}

// Equality is judged by decoded values: single quotes and another key order still count as the
// same entry, so there is nothing to write.
TEST(CodexMCPRegister, AnEqualFileIsLeftByteForByte) {
  zv::testing::TempDir dir;
  // The same meaning in another order and style.
  const std::string text =
      "# mine\n[mcp_servers.zv-agent-runtime]\ntool_timeout_sec = 600\nstartup_timeout_sec = 10\n"
      "enabled = true\nargs = ['codex-agent-runtime', 'serve']\ncommand = 'zv'\n\n"
      "[features]\nhooks = true\n";
  WriteFile(dir.Join("config.toml"), text);
  struct stat before = StatOf(dir.Join("config.toml"));
  auto res = Register(dir.path());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_FALSE(res->Changed);
  EXPECT_EQ(ReadFile(dir.Join("config.toml")), text);
  struct stat after = StatOf(dir.Join("config.toml"));
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // Unchanged text alone would not rule out a rewrite with the same bytes. A file renamed into
  // place would have another inode, and a write in place would move the modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// A table of that name the user wrote outside the fences is never replaced;
// the fenced one this system wrote is updated in place; a new one is added
// after the user's lines, which keep every byte.
TEST(CodexMCPRegister, TheUsersOwnEntryIsKeptAndTheFencedOneUpdated) {
  zv::testing::TempDir dir;
  const std::string path = dir.Join("config.toml");
  // This table has the server's name but no fences, so it belongs to the user even though its
  // command differs from the default.
  const std::string users =
      "# top\nmodel = \"o3\"\n\n[features]\nhooks = false # was off\n\n"
      "[mcp_servers.zv-agent-runtime]\ncommand = \"/old/zv\"\nargs = [\"x\"]\n"
      "env = { A = \"1\" }\n\n[mcp_servers.other]\ncommand = \"o\"\n";
  WriteFile(path, users);
  auto res = Register(dir.path());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_FALSE(res->Changed);
  EXPECT_EQ(ReadFile(path), users);
  // Leaving the table alone is not silent: the caller learns that Codex will start another command
  // than the registered one.
  ASSERT_EQ(res->Warnings.size(), 1u);
  EXPECT_EQ(res->Warnings[0],
            "Codex config " + path + " already has its own [mcp_servers.zv-agent-runtime] table; "
            "it was left as written, so Codex starts that entry instead of `zv "
            "codex-agent-runtime serve`");

  const std::string mine = "# top\nmodel = \"o3\"\n[features]\nhooks = false # was off\n";
  // The fenced table holds only an old command. The update swaps in the complete entry and leaves
  // the blank lines and the table after it as they were.
  const std::string fenced_old = std::string(kStart) +
                                 "[mcp_servers.zv-agent-runtime]\ncommand = \"/old/zv\"\n" + kEnd;
  WriteFile(path, mine + "\n" + fenced_old + "\n[mcp_servers.other]\ncommand = \"o\"\n");
  auto updated = Register(dir.path());
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_TRUE(updated->Changed);
  EXPECT_EQ(ReadFile(path), mine + "\n" + kStart + kEntry + kEnd +
                                "\n[mcp_servers.other]\ncommand = \"o\"\n");

  WriteFile(path, mine);
  auto added = Register(dir.path());
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_TRUE(added->Changed);
  // The registration puts one blank line between the user's last line and the start fence.
  EXPECT_EQ(ReadFile(path), mine + "\n" + kStart + kEntry + kEnd);
  auto again = Register(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->Changed);
  // Unregistering takes the fenced entry out with its fences.
  auto gone = UnregisterMCPServer(kBg, dir.path(), RealLock());
  ASSERT_TRUE(gone.ok()) << gone.error().Message();
  EXPECT_TRUE(gone->Changed);
  // The blank line added by the registration goes too, so registering and unregistering gives back
  // the user's exact bytes.
  EXPECT_EQ(ReadFile(path), mine);
}

// Reads the entry back through the decoder, since the point is which keys it has and not how it is
// laid out.
TEST(CodexMCPRegister, GivenCommandAndArgs) {
  zv::testing::TempDir dir;
  auto res = RegisterMCPServer(kBg, dir.path(), "/usr/local/bin/zv", std::vector<std::string>{},
                               nullptr, nullptr, RealLock());
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->Args.empty());
  auto doc = harnessconfig::DecodeCodexTOML(ReadFile(dir.Join("config.toml")));
  ASSERT_TRUE(doc.ok());
  const auto* entry = harnessconfig::LookupTOML(*doc, {"mcp_servers", "zv-agent-runtime"});
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->AsTable()->at("command"), harnessconfig::TOMLValue("/usr/local/bin/zv"));
  // An empty list means no arguments, so the key is left out.
  EXPECT_EQ(entry->AsTable()->count("args"), 0u);
}

// Checks the contract of the two write hooks: prepare sees the path and bytes while the file does
// not exist yet, record follows with the mode as well, and an empty Error lets the work go on.
TEST(CodexMCPRegister, HooksSeeTheExactWrite) {
  zv::testing::TempDir dir;
  std::vector<std::string> seen;
  std::string recorded, announced;
  auto res = RegisterMCPServer(
      kBg, dir.path(), "", std::nullopt,
      [&](const std::string& p, const std::string& bytes) {
        seen.push_back("prepare " + p);
        announced = bytes;
        EXPECT_FALSE(std::filesystem::exists(p));
        return Error();
      },
      [&](const std::string& p, const std::string& bytes, uint32_t mode) {
        seen.push_back("record " + p + " " + std::to_string(mode));
        recorded = bytes;
        return Error();
      },
      RealLock());
  ASSERT_TRUE(res.ok());
  const std::string path = dir.Join("config.toml");
  // The mode is printed in decimal: octal 0600 is 6 * 64 = 384. Comparing the whole list also
  // shows that each hook ran once and in this order.
  EXPECT_EQ(seen, (std::vector<std::string>{"prepare " + path, "record " + path + " 384"}));
  EXPECT_EQ(recorded, ReadFile(path));
  // The bytes announced before the write are the ones written.
  EXPECT_EQ(announced, recorded);

  // A failing prepare hook stops before anything is written.
  zv::testing::TempDir other;
  auto refused = RegisterMCPServer(
      kBg, other.path(), "", std::nullopt, [](const std::string&, const std::string&) { return Error::New("no"); },
      nullptr, RealLock());
  ASSERT_FALSE(refused.ok());
  // The hook's own text comes last, after a prefix that names the step that failed.
  EXPECT_EQ(refused.error().Message(), "codex register: prepare write: no");
  EXPECT_FALSE(std::filesystem::exists(other.Join("config.toml")));
}

// The table header is never closed. Both calls have to load the file before they can edit it, so
// both fail, each with its own prefix.
TEST(CodexMCPRegister, InvalidTomlIsRefusedUntouched) {
  zv::testing::TempDir dir;
  WriteFile(dir.Join("config.toml"), "[mcp_servers\n");
  auto res = Register(dir.path());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message().rfind("codex register: load existing: parse " +
                                            dir.Join("config.toml"),
                                        0),
            0u)
      << res.error().Message();
  EXPECT_EQ(ReadFile(dir.Join("config.toml")), "[mcp_servers\n");
  auto un = UnregisterMCPServer(kBg, dir.path(), RealLock());
  ASSERT_FALSE(un.ok());
  EXPECT_EQ(un.error().Message().rfind("codex unregister: load existing: ", 0), 0u);
}

// Two lock failures with opposite outcomes: a lock held by someone else ends the registration,
// while a system that cannot lock only adds a warning and the write goes ahead.
TEST(CodexMCPRegister, LockBusyFailsAndNoLockingWarns) {
  zv::testing::TempDir dir;
  auto busy = RegisterMCPServer(
      kBg, dir.path(), "", std::nullopt, nullptr, nullptr,
      [](const ctx::Context&, const std::string& p, std::chrono::nanoseconds limit) {
        EXPECT_EQ(limit, std::chrono::seconds(5));
        // The length is checked first because size() is unsigned: for a shorter path, size() - 5
        // would wrap around to a huge position and substr would throw.
        EXPECT_TRUE(p.size() > 5 && p.substr(p.size() - 5) == ".lock");
        return Result<lockhome::Lock>(lockhome::ErrLocked());
      });
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(),
            "codex register: lock config: lockhome: home directory is locked by another Zolvane "
            "process");
  // The lock comes before any write, so a refused lock leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("config.toml")));

  auto unsupported = RegisterMCPServer(
      kBg, dir.path(), "", std::nullopt, nullptr, nullptr,
      [](const ctx::Context&, const std::string&, std::chrono::nanoseconds) {
        return Result<lockhome::Lock>(lockhome::ErrUnsupported());
      });
  ASSERT_TRUE(unsupported.ok());
  // The refused attempt left the folder empty, so this one creates the file and reports a change.
  EXPECT_TRUE(unsupported->Changed);
  EXPECT_EQ(unsupported->Warnings,
            (std::vector<std::string>{"Codex config lock unavailable at " +
                                      dir.Join("config.toml.lock") +
                                      "; continuing without protection from concurrent updates"}));
}

// Holder and waiter are in the same process, so the lock has to conflict there too and not only
// between processes.
TEST(CodexMCPRegister, AHeldLockIsWaitedForThenRefused) {
  zv::testing::TempDir dir;
  auto held = lockhome::AcquirePath(kBg, dir.Join("config.toml.lock"), std::chrono::seconds(0));
  ASSERT_TRUE(held.ok());
  // The real acquirer with a shortened wait: the same refusal as after 5 s.
  auto res = RegisterMCPServer(
      kBg, dir.path(), "", std::nullopt, nullptr, nullptr,
      [](const ctx::Context& c, const std::string& p, std::chrono::nanoseconds) {
        // Ignores the limit it is handed and waits 50 ms, which keeps the test short.
        return lockhome::AcquirePath(c, p, std::chrono::milliseconds(50));
      });
  ASSERT_FALSE(res.ok());
  // Looks for the sentinel inside the wrapped error, so callers can recognise a busy lock without
  // comparing text.
  EXPECT_TRUE(errors::Is(res.error(), lockhome::ErrLocked())) << res.error().Message();
}

// An empty before text stands for an absent file, which is no error and must not be created by the
// call.
TEST(CodexMCPUnregister, RemovesTheEntryOnly) {
  zv::testing::TempDir dir;
  struct Case {
    const char* label;
    std::string before;
    bool changed;
    std::string after;
  };
  // These entries have no fences and are still removed, by name. The blank line in front of a
  // removed entry goes with it when nothing follows; between another server and the tail comment
  // exactly one blank line remains.
  const std::vector<Case> cases = {
      {"absent file", "", false, ""},
      {"no entry", "# x\nmodel = \"o3\"\n", false, "# x\nmodel = \"o3\"\n"},
      {"the only server", std::string("# x\n[features]\nhooks = true\n\n") + kEntry, true,
       "# x\n[features]\nhooks = true\n"},
      {"beside another server",
       std::string("[mcp_servers.a]\ncommand = \"a\"\n\n") + kEntry + "\n# tail\n", true,
       "[mcp_servers.a]\ncommand = \"a\"\n\n# tail\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(dir.Join("config.toml"));
    if (!c.before.empty()) WriteFile(dir.Join("config.toml"), c.before);
    auto res = UnregisterMCPServer(kBg, dir.path(), RealLock());
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->Changed, c.changed);
    // Command and Args describe a registration, so they stay empty here even when an entry was
    // removed.
    EXPECT_TRUE(res->Command.empty());
    EXPECT_TRUE(res->Args.empty());
    if (c.before.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir.Join("config.toml")));
      // With no file there is nothing to read or decode, so the remaining checks are skipped.
      continue;
    }
    EXPECT_EQ(ReadFile(dir.Join("config.toml")), c.after);
    auto doc = harnessconfig::DecodeCodexTOML(c.after);
    ASSERT_TRUE(doc.ok());
    // Building a std::string makes this compare characters; two char pointers would compare
    // addresses. Once the last server is gone, no empty mcp_servers table may remain.
    if (c.label == std::string("the only server")) {
      EXPECT_EQ(doc->count("mcp_servers"), 0u);
    }
  }
}

// Works on text alone, with no file or lock. The preserved flag tells whether the remaining text
// kept its own layout, and it is also true when there was nothing to strip.
TEST(CodexMCPStrip, StripsFromTextAndReportsWhatSurvived) {
  auto stripped = StripMCPServerFromConfigContentReport(std::string("# keep\n") + kEntry);
  ASSERT_TRUE(stripped.ok());
  EXPECT_TRUE(stripped->changed);
  EXPECT_TRUE(stripped->preserved);
  EXPECT_EQ(stripped->text, "# keep\n");

  auto none = StripMCPServerFromConfigContentReport("model = \"o3\"\n");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->changed);
  EXPECT_TRUE(none->preserved);
  EXPECT_EQ(none->text, "model = \"o3\"\n");

  // An inline form the line editor cannot cut out: the canonical text.
  auto inline_form = StripMCPServerFromConfigContentReport(
      "# c\nmcp_servers = { zv-agent-runtime = { command = \"zv\" }, b = { command = \"b\" } }\n");
  ASSERT_TRUE(inline_form.ok());
  EXPECT_TRUE(inline_form->changed);
  // Both servers sit on one line in an inline table, so the text is written anew. Decoding it
  // shows that only the named server is gone and b is still there.
  EXPECT_FALSE(inline_form->preserved);
  auto doc = harnessconfig::DecodeCodexTOML(inline_form->text);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(harnessconfig::LookupTOML(*doc, {"mcp_servers", "zv-agent-runtime"}), nullptr);
  EXPECT_NE(harnessconfig::LookupTOML(*doc, {"mcp_servers", "b"}), nullptr);

  auto bad = StripMCPServerFromConfigContentReport("x = [");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("codex strip: parse config: ", 0), 0u);
}

// A missing file is a plain "no" with the path filled in, not an error.
TEST(CodexMCPProbe, AnswersFromTheFile) {
  zv::testing::TempDir dir;
  auto missing = IsMCPServerRegistered(dir.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->registered);
  EXPECT_EQ(missing->config_path, dir.Join("config.toml"));
  ASSERT_TRUE(Register(dir.path()).ok());
  auto present = IsMCPServerRegistered(dir.path());
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(present->registered);
  WriteFile(dir.Join("config.toml"), "mcp_servers = 1 = 2\n");
  auto bad = IsMCPServerRegistered(dir.path());
  // A file that does not parse must not pass for "not registered", so the probe fails and names
  // the file.
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find(dir.Join("config.toml")), std::string::npos);
}

// An empty home argument means the folder is taken from CODEX_HOME. The scoped home keeps the
// written file out of the real one.
TEST(CodexMCPRegister, DefaultsToCodexHome) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Set("CODEX_HOME", home.home() + "/ch");
  auto res = Register("");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->ConfigPath, home.home() + "/ch/config.toml");
}

}  // namespace
}  // namespace zv::codex
