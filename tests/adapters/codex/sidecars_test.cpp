/*
 * Runs the Codex emitter over a small kit written to disk and checks the files that go beside the
 * hooks: the AGENTS.md rules block, copies below .zolvane and runnable scripts below
 * .codex/scripts. The fixture builds the kit anew for each of its tests; a test may plant files in
 * the output folder first, then calls Emit and compares the tree, warnings and notices. Planted
 * files that cannot be read, and a scripts tree with a link in it, show where the emitter stops or
 * skips instead of writing. The script selection and mode rules are also checked directly.
 */
#include "adapters/codex/sidecars.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adapters/codex/emitter.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// Looks at the link itself, not its target. A failed lstat fails the check and leaves st zeroed,
// so the mode is 0.
uint32_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class CodexSidecarTest : public ::testing::Test {
 protected:
  CodexSidecarTest() {
    out_ = dir_.Join("out");
    // rules/gone.md is exported but never written, which gives the emit an unreadable rule between
    // two good ones. tools/far.md and tools/y.sh lie outside the folders of their kinds.
    Put("kit.yaml",
        "name: guard\nversion: \"1.0.0\"\ndescription: g\nexports:\n"
        "  rules:\n    - {name: a, path: rules/a.md}\n    - {name: gone, path: rules/gone.md}\n"
        "    - {name: b, path: rules/b.md}\n"
        "  commands:\n    - {name: all, path: commands/}\n    - {name: far, path: tools/far.md}\n"
        "  output-styles:\n    - {name: terse, path: output-styles/terse.md}\n"
        "  schemas:\n    - {name: plan, path: schemas/plan.json}\n"
        "  hooks:\n    - {name: pre, path: hooks/pre.sh}\n"
        "  scripts:\n    - {name: lib, path: scripts/}\n    - {name: tool, path: tools/y.sh}\n");
    Put("rules/a.md", "Rule A.\n");
    // No newline at the end, unlike rules/a.md. The block expects three newlines after "Rule A.",
    // the rule's own and two between rules, but just one after "Rule B.", before the end mark.
    Put("rules/b.md", "Rule B.");
    Put("commands/review.md", "review\n");
    Put("commands/deep/fix.md", "fix\n");
    Put("tools/far.md", "far\n");
    Put("output-styles/terse.md", "terse\n");
    Put("schemas/plan.json", "{}\n");
    Put("hooks/hooks.json",
        R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh"}]}]}})");
    Put("hooks/pre.sh", "#!/bin/sh\n");
    Put("scripts/lib/gc.cjs", "#!/usr/bin/env node\n");
    Put("scripts/lib/util.js", "module.exports = 1;\n");
    Put("scripts/lib/__TESTS__/a.js", "test\n");
    Put("scripts/lib/a.test.js", "test\n");
    Put("scripts/lib/A.Spec.ts", "test\n");
    // The name starts with spec but is no test file, and the text starts with # but not with #!,
    // so it is copied at mode 0640.
    Put("scripts/lib/spec-utils.js", "#\n");
    Put("tools/y.sh", "#!/bin/sh\necho y\n");
  }

  void Put(const std::string& rel, const std::string& data) {
    WriteFile(dir_.Join("kits/guard/" + rel), data);
  }

  Result<framework::EmitReport> Emit() {
    auto source = kitsource::NewLocalFS(dir_.Join("kits"));
    EXPECT_TRUE(source.ok()) << source.error().Message();
    auto kit = kitloader::Load(Bg(), **source, kitsource::KitID("guard"),
                               {kitloader::WithUserOverridesDir("")});
    EXPECT_TRUE(kit.ok()) << kit.error().Message();
    if (!kit.ok()) return kit.error();
    framework::EmitRequest req;
    req.Kit = std::make_shared<const kitloader::Kit>(std::move(kit).value());
    req.Source = *source;
    // The parent folder: the kit's tree goes to out_/guard, while marketplace.json lies in
    // out_/.agents beside it.
    req.OutDir = out_;
    req.Merge = true;
    req.SkipActivation = true;
    Emitter e;
    return e.Emit(Bg(), req);
  }

  zv::testing::ScopedHome home_;
  TempDir dir_;
  std::string out_;
};

TEST_F(CodexSidecarTest, RulesSidecarsAndRunnableScripts) {
  const std::string k = out_ + "/guard/";
  // The old block stands in the middle of the user's text, with loose spaces and blank lines
  // around. The emit has to take it out, join the two user parts and put the new block last.
  WriteFile(k + ".codex/AGENTS.md",
            "  # Mine\n\n<!-- zv-managed-rules-guard-start -->\nold\n"
            "<!-- zv-managed-rules-guard-end -->\n\nMore of mine.\n\n");
  auto rep = Emit();
  ASSERT_TRUE(rep.ok()) << rep.error().Message();

  // Rules: the user's text trimmed, then the kit's block at the end.
  EXPECT_EQ(ReadFile(k + ".codex/AGENTS.md"),
            "# Mine\n\nMore of mine.\n\n<!-- zv-managed-rules-guard-start -->\nRule A.\n\n\n"
            "Rule B.\n<!-- zv-managed-rules-guard-end -->\n");
  EXPECT_EQ(ModeOf(k + ".codex/AGENTS.md"), 0600u);
  bool unread = false;
  for (const std::string& w : rep->Warnings)
    unread = unread || w.rfind("codex emitter: could not read rule \"rules/gone.md\": ", 0) == 0;
  EXPECT_TRUE(unread);
  EXPECT_TRUE(Has(rep->WrittenPaths, k + ".codex/AGENTS.md"));

  // Side-car copies below the kit's records folder.
  EXPECT_EQ(ReadFile(k + ".zolvane/commands/review.md"), "review\n");
  EXPECT_EQ(ReadFile(k + ".zolvane/commands/deep/fix.md"), "fix\n");
  // A file below commands/ loses that prefix; one from elsewhere keeps its whole path, so
  // tools/far.md lands under commands/tools/.
  EXPECT_EQ(ReadFile(k + ".zolvane/commands/tools/far.md"), "far\n");
  EXPECT_EQ(ReadFile(k + ".zolvane/output-styles/terse.md"), "terse\n");
  EXPECT_EQ(ReadFile(k + ".zolvane/schemas/plan.json"), "{}\n");
  EXPECT_EQ(ReadFile(k + ".zolvane/scripts/lib/gc.cjs"), "#!/usr/bin/env node\n");
  EXPECT_EQ(ModeOf(k + ".zolvane/commands/review.md"), 0600u);
  // Counts the exports, all and far, not the three files copied for them.
  EXPECT_TRUE(Has(rep->Notices,
                  "codex: 2 command(s) sidecar-preserved under .zolvane/commands/ "
                  "(preserved-not-active: Codex has no native command surface)"));

  // Runnable scripts beside the hooks folder, without test files.
  const std::string scripts = k + ".codex/scripts/";
  EXPECT_EQ(ReadFile(scripts + "lib/gc.cjs"), "#!/usr/bin/env node\n");
  EXPECT_EQ(ModeOf(scripts + "lib/gc.cjs"), 0750u);
  EXPECT_EQ(ModeOf(scripts + "lib/util.js"), 0640u);
  EXPECT_EQ(ModeOf(scripts + "lib/spec-utils.js"), 0640u);
  EXPECT_EQ(ReadFile(scripts + "tools/y.sh"), "#!/bin/sh\necho y\n");
  for (const char* rel : {"lib/__TESTS__/a.js", "lib/a.test.js", "lib/A.Spec.ts"})
    EXPECT_FALSE(Exists(scripts + rel)) << rel;
}

// A socket: there, but no user can open it for reading.
bool PlantSocket(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs its closing NUL inside the fixed sun_path, so one of exactly that size is
  // already too long.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // bind creates the socket file, and closing the descriptor does not remove it, so it still
  // stands when the emit runs.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A merged file holds text from outside the kit, so a failed read must end the emit: taking it for
// a missing file would replace that text. The same inode and mode afterwards show that neither a
// rename over it nor a chmod took place.
TEST_F(CodexSidecarTest, MergedFilesThatCannotBeReadAreNotReplaced) {
  const std::string agents = out_ + "/guard/.codex/AGENTS.md";
  const std::string catalog = out_ + "/.agents/plugins/marketplace.json";
  struct Case {
    const char* label;
    std::string path;
    std::function<bool()> make;  // false: the case could not be set up
    bool needsNonRoot;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"AGENTS.md as a socket", agents, [&] { return PlantSocket(agents); }, false,
       "codex emitter: read AGENTS.md: "},
      // The user's own text without read permission; root reads it anyway.
      {"AGENTS.md unreadable", agents,
       [&] {
         if (::geteuid() == 0) return false;
         WriteFile(agents, "# Mine\n");
         // Mode 0200 lets the owner write but not read, so the file could be overwritten even
         // though its text is unknown.
         return ::chmod(agents.c_str(), 0200) == 0;
       },
       true, "codex emitter: read AGENTS.md: "},
      {"marketplace.json as a socket", catalog, [&] { return PlantSocket(catalog); }, false,
       "codex emitter: read marketplace.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out_);
    if (!c.make()) {
      // Only the row that needs a user other than root may be skipped; a socket that cannot be
      // planted fails the test.
      ASSERT_TRUE(c.needsNonRoot) << "could not set up " << c.path;
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
    auto rep = Emit();
    ASSERT_FALSE(rep.ok());
    EXPECT_NE(rep.error().Message().find(c.message), std::string::npos) << rep.error().Message();
    struct stat after {};
    ASSERT_EQ(::lstat(c.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    ::chmod(c.path.c_str(), 0600);
  }
}

// The emit still succeeds here, with a warning; only the runnable copies are left out, while the
// side-car copies below .zolvane are written as usual.
TEST_F(CodexSidecarTest, ScriptsFolderThatIsNoPlainTreeIsSkipped) {
  const std::string k = out_ + "/guard/";
  const std::string outside = dir_.Join("outside");
  fs::create_directories(outside);
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string problem;  // the path the notice names
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a file", [&] { WriteFile(k + ".codex/scripts", "x"); }, k + ".codex/scripts",
       "not a directory"},
      {"a link inside",
       [&] {
         fs::create_directories(k + ".codex/scripts/lib");
         fs::create_symlink(outside, k + ".codex/scripts/lib/out");
       },
       k + ".codex/scripts/lib/out", "a link or reparse point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out_);
    c.make();
    auto rep = Emit();
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_TRUE(Has(rep->Warnings,
                    "codex emitter: skipped runnable kit scripts: \"" + c.problem + "\" is " +
                        c.reason + ", so Zolvane does not write into \"" + k +
                        ".codex/scripts\"; hooks that look for scripts/lib/storage-gc.cjs there "
                        "will not find it until the tree holds only real directories and files"));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(Exists(k + ".zolvane/scripts/lib/gc.cjs"));
  }
}

TEST(CodexRunnableScripts, SelectionAndMode) {
  EXPECT_FALSE(CodexRunnableScriptFile("lib/__TESTS__/a.js"));
  EXPECT_FALSE(CodexRunnableScriptFile("lib\\a.test.js"));
  EXPECT_FALSE(CodexRunnableScriptFile("lib/A.Spec.ts"));
  // The test mark needs a dot before it: lib/a.test.js is refused, while lib/test.js has only the
  // slash there.
  EXPECT_TRUE(CodexRunnableScriptFile("lib/test.js"));
  EXPECT_TRUE(CodexRunnableScriptFile("lib/spec-utils.js"));
  EXPECT_EQ(CodexRunnableScriptMode("#!/bin/sh"), 0750u);
  // One byte, shorter than the #! that earns the execute bits.
  EXPECT_EQ(CodexRunnableScriptMode("#"), 0640u);
  EXPECT_EQ(CodexRunnableScriptMode("echo"), 0640u);
  // The trailing slash is ignored; scripts takes the place of the last part, hooks.
  EXPECT_EQ(CodexRunnableScriptsRoot("/k/.codex/hooks/"), "/k/.codex/scripts");
}

}  // namespace
}  // namespace zv::codex
