/*
 * Runs UninstallKitDetailed against real files in temporary folders and checks what is removed,
 * what is reported and what is left alone. Fake adapters say which paths they own, a hand-written
 * JSON manifest says what an install recorded, and the uninstall may remove only what both agree
 * on. An optional guard is asked before each change and can stop the run. The last test calls
 * StripAgentsMDSection directly, the step that cuts the kit's block out of a shared AGENTS.md. An
 * Error converts to true when it holds a failure, so ASSERT_FALSE on a call means it succeeded.
 */
#include "install/kitinstall/uninstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "support/testenv.h"

namespace zv::kitinstall {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Stands in for a real adapter with a fixed id and a fixed list of owned paths. The tests pass its
// address, so it has to outlive the uninstall call.
class FakeAdapter : public Installable {
 public:
  FakeAdapter(std::string id, std::vector<ContentPath> targets)
      : id_(std::move(id)), targets_(std::move(targets)) {}
  std::string ID() const override { return id_; }
  std::vector<ContentPath> KitContentTargets() const override { return targets_; }

 private:
  std::string id_;
  std::vector<ContentPath> targets_;
};

// Uses lstat so that a symlink counts as present by itself, even when what it points to is gone.
bool Exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Writes a JSON array of strings without escaping, so the paths must hold no quotes or
// backslashes.
std::string List(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + std::string("\"") + paths[i] + "\"";
  return out + "]";
}

// A manifest the uninstall accepts by default, including an unknown member `extra` that must not
// make it unreadable. The kit name in it is fixed to `review`, matching the name most tests ask to
// remove.
std::string Manifest(const std::vector<std::string>& paths, const std::vector<std::string>& appends,
                     const std::string& installedAt = "2026-01-02T03:04:05Z") {
  return "{\"version\":1,\"kit_name\":\"review\",\"kit_hash\":\"h\",\"installed_at\":\"" +
         installedAt + "\",\"install_id\":\"i\",\"paths\":" + List(paths) +
         ",\"append_paths\":" + List(appends) + ",\"extra\":true}";
}

// The leading newline is part of the block: the cut needs a newline before the begin marker and
// takes it away together with the marker lines.
const std::string kBlock = std::string("\n") + kBeginMarker + "\nkit text\n" + kEndMarker + "\n";

// One adapter's layout in its own temporary folder. Members are initialised in the order they are
// declared and each path is built from an earlier one, so `t` must stay first and `dir` before the
// rest. The manifest sits beside the skills folder, in the directory that holds it.
struct Claude {
  TempDir t;
  std::string dir = t.Join(".claude");
  std::string skills = dir + "/skills";
  std::string agents = dir + "/AGENTS.md";
  FakeAdapter adapter{"claude-code",
                      {{"claude-code", "skill", skills}, {"claude-code", "agents_md", agents}}};
  std::string manifest = dir + "/.zolvane-kit-review.json";
};

TEST(UninstallByManifestTest, RemovesRecordedPathsAndCutsTheBlock) {
  Claude c;
  WriteFile(c.skills + "/zv-review/SKILL.md", "skill");
  WriteFile(c.dir + "/agents/other.md", "keep");
  WriteFile(c.agents, "mine before\n" + kBlock + "mine after\n" + kBlock);
  // Two of the recorded paths belong to the adapter: the skill file and AGENTS.md. The file under
  // agents/ is inside .claude but under no target, and the last path is not absolute, so both must
  // be skipped and reported.
  WriteFile(c.manifest, Manifest({c.skills + "/zv-review/SKILL.md", c.dir + "/agents/other.md",
                                  c.agents, "relative/path"},
                                 {c.agents}));
  UninstallResult dry;
  std::vector<std::string> guarded;
  Guard guard = [&](const std::string& p) {
    guarded.push_back(p);
    return Error();
  };
  // A dry run neither asks the guard nor touches a file, but the loop below holds its report to
  // the same paths as the real run.
  ASSERT_FALSE(UninstallKitDetailed({&c.adapter}, true, guard, {"review"}, &dry));
  EXPECT_TRUE(guarded.empty());
  EXPECT_TRUE(Exists(c.skills + "/zv-review/SKILL.md"));
  EXPECT_TRUE(Exists(c.manifest));

  UninstallResult real;
  ASSERT_FALSE(UninstallKitDetailed({&c.adapter}, false, guard, {"review"}, &real));
  for (const UninstallResult* r : {&dry, &real}) {
    const UninstallAdapterResult& e = r->PerAdapter.at("claude-code");
    EXPECT_FALSE(e.Skipped);
    EXPECT_EQ(e.ManifestPath, c.manifest);
    EXPECT_EQ(e.RemovedPaths, (std::vector<std::string>{c.skills + "/zv-review/SKILL.md", c.agents}));
    EXPECT_EQ(e.AppendPaths, std::vector<std::string>{c.agents});
    EXPECT_EQ(e.SkippedPaths,
              (std::vector<std::string>{c.dir + "/agents/other.md", "relative/path"}));
  }
  EXPECT_TRUE(real.PerAdapter.at("claude-code").RemovedPaths.size() == 2 && !real.DryRun && dry.DryRun);
  EXPECT_FALSE(Exists(c.skills));  // emptied, up to the manifest directory
  EXPECT_TRUE(Exists(c.dir));
  EXPECT_EQ(ReadFile(c.dir + "/agents/other.md"), "keep");
  // Only the first block goes, with the newline before it and the one after its end marker, so the
  // user's lines close up to "mine before\nmine after\n" and the second block stays.
  EXPECT_EQ(ReadFile(c.agents), "mine before\nmine after\n" + kBlock);
  EXPECT_FALSE(Exists(c.manifest));
  // The guard sees each removal in order: the file, then the folders it leaves empty from the
  // inside out, then AGENTS.md, and the manifest last.
  EXPECT_EQ(guarded, (std::vector<std::string>{c.skills + "/zv-review/SKILL.md", c.skills + "/zv-review",
                                               c.skills, c.agents, c.manifest}));
}

TEST(UninstallByManifestTest, SkipsAdaptersWithoutAReadableManifest) {
  Claude c;
  FakeAdapter none("dsh", {});
  // The target starts with a tilde and is not an absolute path, so no manifest location can be
  // derived from it and ManifestPath stays empty.
  FakeAdapter relative("grok", {{"grok", "skill", "~/.grok/skills"}});
  UninstallResult r;
  ASSERT_FALSE(UninstallKitDetailed({&c.adapter, &none, &relative}, false, nullptr, {"review"}, &r));
  EXPECT_TRUE(r.PerAdapter.at("claude-code").Skipped);
  EXPECT_EQ(r.PerAdapter.at("claude-code").ManifestPath, c.manifest);
  EXPECT_TRUE(r.PerAdapter.at("dsh").Skipped);
  EXPECT_TRUE(r.PerAdapter.at("grok").Skipped);
  EXPECT_EQ(r.PerAdapter.at("grok").ManifestPath, "");

  // Each of these fails for another reason: a time that is not a timestamp, a version given as a
  // string, and text that is not JSON. An unreadable manifest is a skip and not an error, and the
  // file is kept.
  for (const std::string& bad : {Manifest({c.skills}, {}, "yesterday"), std::string("{\"version\":\"1\"}"),
                                 std::string("not json")}) {
    WriteFile(c.manifest, bad);
    ASSERT_FALSE(UninstallKitDetailed({&c.adapter}, false, nullptr, {"review"}, &r));
    EXPECT_TRUE(r.PerAdapter.at("claude-code").Skipped) << bad;
    EXPECT_TRUE(Exists(c.manifest));
  }
}

TEST(UninstallByManifestTest, ManifestOutsideTheManifestDirectoryIsIgnored) {
  Claude c;
  TempDir elsewhere;
  WriteFile(c.skills + "/zv-review/SKILL.md", "skill");
  WriteFile(elsewhere.Join("m.json"), Manifest({c.skills + "/zv-review/SKILL.md"}, {}));
  // The link has the right name and leads to a well-formed manifest naming an owned file, so only
  // the place it resolves to can make it be ignored.
  ASSERT_EQ(symlink(elsewhere.Join("m.json").c_str(), c.manifest.c_str()), 0);
  UninstallResult r;
  ASSERT_FALSE(UninstallKitDetailed({&c.adapter}, false, nullptr, {"review"}, &r));
  EXPECT_TRUE(r.PerAdapter.at("claude-code").Skipped);
  EXPECT_TRUE(Exists(c.skills + "/zv-review/SKILL.md"));
  // A kit name that climbs does not address a file elsewhere either.
  WriteFile(c.t.Join("x.json"), Manifest({c.skills + "/zv-review/SKILL.md"}, {}));
  ASSERT_FALSE(UninstallKitDetailed({&c.adapter}, false, nullptr, {"../../x"}, &r));
  EXPECT_TRUE(Exists(c.skills + "/zv-review/SKILL.md"));
}

TEST(UninstallByManifestTest, ClimbStopsAtTheOwnedRootOutsideTheManifestDirectory) {
  TempDir t;
  std::string skills = t.Join("elsewhere/skills");
  // The manifest is found beside the first target, in home/, while the recorded file lies under
  // the second. Removing it empties zv-a and then skills, but here skills is itself an owned root
  // outside the manifest's directory, so it stays. In the first test the same folder lies inside
  // that directory and is removed.
  FakeAdapter codex("codex", {{"codex", "skill", t.Join("home/skills")},
                              {"codex", "skill", skills}});
  WriteFile(skills + "/zv-a/SKILL.md", "x");
  WriteFile(t.Join("home/.zolvane-kit-review.json"), Manifest({skills + "/zv-a/SKILL.md"}, {}));
  UninstallResult r;
  ASSERT_FALSE(UninstallKitDetailed({&codex}, false, nullptr, {"review"}, &r));
  EXPECT_FALSE(Exists(skills + "/zv-a"));
  EXPECT_TRUE(Exists(skills));
  EXPECT_TRUE(Exists(t.Join("elsewhere")));
}

TEST(UninstallByManifestTest, LinkedComponentDoesNotRedirectRemoval) {
  Claude c;
  TempDir outside;
  WriteFile(outside.Join("victim/SKILL.md"), "precious");
  ASSERT_EQ(mkdir(c.dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(c.skills.c_str(), 0755), 0);
  // By its text the recorded path is under the owned skills folder, but zv-evil is a link to a
  // folder outside. Removal must fail instead of following it.
  ASSERT_EQ(symlink(outside.Join("victim").c_str(), (c.skills + "/zv-evil").c_str()), 0);
  WriteFile(c.manifest, Manifest({c.skills + "/zv-evil/SKILL.md"}, {}));
  UninstallResult r;
  Error err = UninstallKitDetailed({&c.adapter}, false, nullptr, {"review"}, &r);
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(err.Message().rfind("kitinstall: uninstall adapter=claude-code: remove ", 0), 0u)
      << err.Message();
  EXPECT_EQ(ReadFile(outside.Join("victim/SKILL.md")), "precious");
}

TEST(UninstallByManifestTest, ErrorsAndGuard) {
  Claude c;
  WriteFile(c.skills + "/other/file", "x");
  // Records the skills folder itself while it still holds a file, so the removal fails and the
  // error names the path.
  WriteFile(c.manifest, Manifest({c.skills}, {}));
  UninstallResult r;
  Error err = UninstallKitDetailed({&c.adapter}, false, nullptr, {"review"}, &r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("kitinstall: uninstall adapter=claude-code: remove " + c.skills + ": ", 0), 0u)
      << err.Message();
  // The adapter's entry is in the result even though the run failed.
  EXPECT_EQ(r.PerAdapter.count("claude-code"), 1u);

  WriteFile(c.skills + "/zv-review/SKILL.md", "s");
  WriteFile(c.manifest, Manifest({c.skills + "/zv-review/SKILL.md"}, {}));
  // Refuses the manifest alone. The skill is already gone when the guard is asked about it, so the
  // run ends half done, with the manifest kept and the guard's message passed on without a prefix.
  Guard refuseManifest = [&](const std::string& p) {
    return p == c.manifest ? Error::New("guard: no") : Error();
  };
  err = UninstallKitDetailed({&c.adapter}, false, refuseManifest, {"review"}, &r);
  EXPECT_EQ(err.Message(), "guard: no");
  EXPECT_FALSE(Exists(c.skills + "/zv-review"));
  EXPECT_TRUE(Exists(c.manifest));

  Guard refuseAll = [](const std::string&) { return Error::New("guard: locked"); };
  // The manifest kept by the refused run still records this path, so only the file has to be
  // written again. The refusal now comes at the first removal, where the message gets the adapter
  // prefix and the file stays.
  WriteFile(c.skills + "/zv-review/SKILL.md", "s");
  err = UninstallKitDetailed({&c.adapter}, false, refuseAll, {"review"}, &r);
  EXPECT_EQ(err.Message(), "kitinstall: uninstall adapter=claude-code: guard: locked");
  EXPECT_TRUE(Exists(c.skills + "/zv-review/SKILL.md"));
}

TEST(StripAgentsMDSectionTest, Forms) {
  // Marker lines without the leading newline that kBlock has, for building incomplete forms.
  std::string b = std::string(kBeginMarker) + "\n";
  std::string e = std::string(kEndMarker) + "\n";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"top\n" + kBlock + "bottom\n", "top\nbottom\n"},
      {kBlock, ""},
      {b + "x\n" + e, b + "x\n" + e},                        // no newline before BEGIN
      {"top\n\n" + b + "x\n", "top\n\n" + b + "x\n"},        // no END
      {"a" + kBlock + "b" + kBlock, "ab" + kBlock},           // only the first
      {"nothing here\n", "nothing here\n"},
  };
  for (const Case& c : cases) {
    TempDir t;
    WriteFile(t.Join("AGENTS.md"), c.in);
    ASSERT_FALSE(StripAgentsMDSection(t.Join("AGENTS.md")));
    EXPECT_EQ(ReadFile(t.Join("AGENTS.md")), c.out);
  }
  TempDir t;
  // A file that does not exist has nothing to strip and counts as success.
  EXPECT_FALSE(StripAgentsMDSection(t.Join("missing.md")));
}

}  // namespace
}  // namespace zv::kitinstall
