/*
 * Exercises the inspection that finds leftover Quillmere hooks and a leftover status line in a
 * Claude home's settings.json. Tests write settings and kit expectation files into a temporary
 * home, then pass the home and a list of kit folders to the inspection. Registrations that a kit
 * expects are set off one for one, and the rest is reported, along with kits that cannot be
 * identified. The list of shipped script names lives outside the fixture, so it is set before each
 * test and cleared after it.
 */
#include "adapters/claude_code/residue.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "support/claude_home_fixture.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::PolicyHome;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Every entry under root with its kind, mode, modification time and bytes.
std::map<std::string, std::tuple<unsigned, long long, std::string>> TreeState(
    const std::string& root) {
  // The map is keyed by full path, so comparing two of them finds added and removed entries as
  // well as changed ones. The root folder itself is not listed.
  std::map<std::string, std::tuple<unsigned, long long, std::string>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    const std::string p = e.path().string();
    if (::lstat(p.c_str(), &st) != 0) continue;
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005. A rewrite
    // with the same bytes still shows up through its new time.
    long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    // Only regular files have their bytes read; for a folder or a link, the mode and time must do.
    out[p] = {static_cast<unsigned>(st.st_mode), mtime, S_ISREG(st.st_mode) ? ReadFile(p) : ""};
  }
  return out;
}

class ResidueTest : public ::testing::Test {
 protected:
  void SetUp() override { SetShippedHookScriptNamesForTesting({"qm-session.cjs", "qm-guard.sh"}); }
  void TearDown() override { SetShippedHookScriptNamesForTesting({}); }
  PolicyHome h;
};

TEST_F(ResidueTest, DetectionRules) {
  // Matching ignores case and accepts backslashes, so a Windows path in mixed case is recognized.
  EXPECT_TRUE(IsQuillmereHookCommand("node C:\\Users\\Me\\.Claude\\Hooks\\QM-Session.cjs --x"));
  EXPECT_TRUE(IsQuillmereHookCommand("bash /h/.claude/hooks/qm-guard.sh"));
  // The script name alone is not enough: it must sit in a hooks folder directly below .claude. The
  // next line shows the reverse, the right folder with a name that is not shipped.
  EXPECT_FALSE(IsQuillmereHookCommand("node /h/hooks/qm-session.cjs"));
  EXPECT_FALSE(IsQuillmereHookCommand("node /h/.claude/hooks/other.cjs"));
  auto sl = [](const std::string& cmd) {
    return json::Value(json::Object{{"type", "command"}, {"command", cmd}});
  };
  // A status line is judged by its file name alone; any folder will do, or none. The .js ending
  // further down is therefore a different script.
  json::Value v = sl("node /any/where/statusline.cjs");
  EXPECT_TRUE(IsQuillmereStatusLine(&v));
  v = sl("node ~/.claude/statusline.cjs --x");
  EXPECT_TRUE(IsQuillmereStatusLine(&v));
  v = sl("statusline.cjs");
  EXPECT_TRUE(IsQuillmereStatusLine(&v));
  v = sl("node /x/statusline.js");
  EXPECT_FALSE(IsQuillmereStatusLine(&v));
  // The same command as a bare string, not an object with a command member, is not taken for a
  // status line.
  json::Value s("node statusline.cjs");
  EXPECT_FALSE(IsQuillmereStatusLine(&s));
}

TEST_F(ResidueTest, NoSettingsNoResidue) {
  // A missing settings.json yields an empty result and no error.
  auto r = InspectQuillmereSettingsResidue(h.runtime, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Hooks.empty());
  EXPECT_FALSE(r->StatusLine);
}

TEST_F(ResidueTest, KitsVouchForTheirOwnRegistrationsOnce) {
  const std::string script = h.runtime + "/hooks/qm-session.cjs";
  const std::string lc = h.product() + "/adapters/claude-code/demo";
  WriteFile(
      lc + "/.zolvane/native-hook-expectations.json",
      R"({"version":1,"kit":"demo","manifest":{"hooks":{"Stop":[{"hooks":[{"type":"command","command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/qm-session.cjs"]}]}]}}})");
  const std::string cmd = "node " + script;
  // Stop holds the same command twice in one group. PreToolUse holds it once directly on the
  // entry, without an inner hooks list, and once with a script from another folder.
  WriteFile(h.R("settings.json"),
            R"({"statusLine":{"type":"command","command":"node ~/.claude/statusline.cjs"},"hooks":{
      "Stop":[{"hooks":[{"type":"command","command":")" +
                cmd + R"("},{"type":"command","command":")" + cmd + R"("}]}],
      "PreToolUse":[{"type":"command","command":")" +
                cmd + R"("},
                    {"hooks":[{"type":"command","command":"node /proj/.claude/hooks/qm-session.cjs"}]}]}})");
  auto r = InspectQuillmereSettingsResidue(h.runtime, {lc});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // No kit vouches for the status line, so it is reported even though a kit is listed.
  EXPECT_TRUE(r->StatusLine);
  EXPECT_TRUE(r->UnidentifiedKits.empty());
  // The direct registration is never claimed; the second copy in the group is residue;
  // the project's own script is not the Claude home's residue.
  EXPECT_EQ(r->Hooks, (std::vector<QuillmereHookResidue>{{"PreToolUse", cmd}, {"Stop", cmd}}));
}

TEST_F(ResidueTest, UnidentifiedKitsAndTheManifestStandIn) {
  WriteFile(h.R("settings.json"), "{}");
  const std::string a = h.product() + "/adapters/claude-code/a",
                    b = h.product() + "/adapters/claude-code/b";
  auto r = InspectQuillmereSettingsResidue(h.runtime, {a});
  ASSERT_TRUE(r.ok());
  // Kit a has no expectations file, so what it registered is unknown. It is reported by the last
  // part of its path.
  EXPECT_EQ(r->UnidentifiedKits, std::vector<std::string>{"a"});
  WriteFile(h.R("hooks/hooks.json"), R"({"hooks":{}})");
  r = InspectQuillmereSettingsResidue(h.runtime, {a});
  ASSERT_TRUE(r.ok());
  // With a single kit, the home's own hooks.json can stand in for the missing expectations. With
  // two kits it could belong to either, so the next call reports both.
  EXPECT_TRUE(r->UnidentifiedKits.empty());
  r = InspectQuillmereSettingsResidue(h.runtime, {a, b});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->UnidentifiedKits, (std::vector<std::string>{"a", "b"}));
  // This is valid JSON but not an object. Treating it as empty settings would hide that the file
  // could not be used.
  WriteFile(h.R("settings.json"), "[]");
  auto bad = InspectQuillmereSettingsResidue(h.runtime, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("plugin activation: load settings.json: ", 0), 0u);
}

TEST_F(ResidueTest, InspectionChangesNothing) {
  // Residue, a kit's own registration, a foreign member and a missing
  // expectations file: every path of the inspection that reads something.
  const std::string lc = h.product() + "/adapters/claude-code/demo";
  WriteFile(
      lc + "/.zolvane/native-hook-expectations.json",
      R"({"version":1,"kit":"demo","manifest":{"hooks":{"Stop":[{"hooks":[{"type":"command","command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/qm-session.cjs"]}]}]}}})");
  WriteFile(h.R("hooks/hooks.json"), R"({"hooks":{}})");
  const std::string cmd = "node " + h.runtime + "/hooks/qm-session.cjs";
  // Not in the encoder's layout or member order, so a rewrite would show.
  const std::string settings =
      "{\"theme\":\"dark\",  \"statusLine\":{\"command\":\"node "
      "~/.claude/statusline.cjs\",\"type\":\"command\"},\"hooks\":{\"Stop\":["
      "{\"hooks\":[{\"type\":\"command\",\"command\":\"" +
      cmd + "\"},{\"type\":\"command\",\"command\":\"" + cmd + "\"}]}],\"Odd\":7}}";
  WriteFile(h.R("settings.json"), settings);
  ::chmod(h.R("settings.json").c_str(), 0640);
  // Both trees are recorded after the last write and chmod of the setup, so any later difference
  // comes from the inspection.
  const auto runtime_before = TreeState(h.runtime);
  const auto product_before = TreeState(h.product());
  // Two empty maps would compare equal, so this makes sure there is something to compare.
  ASSERT_FALSE(runtime_before.empty());

  auto r =
      InspectQuillmereSettingsResidue(h.runtime, {lc, h.product() + "/adapters/claude-code/gone"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->StatusLine);
  // The kit vouches for one of the two equal Stop commands and one remains. The member Odd, which
  // holds a number instead of a list, is passed over without an error.
  EXPECT_EQ(r->Hooks, (std::vector<QuillmereHookResidue>{{"Stop", cmd}}));
  // The folder gone was never created, and hooks.json cannot stand in for it because two kits are
  // listed.
  EXPECT_EQ(r->UnidentifiedKits, std::vector<std::string>{"gone"});

  EXPECT_EQ(ReadFile(h.R("settings.json")), settings);
  EXPECT_EQ(TreeState(h.runtime), runtime_before);
  EXPECT_EQ(TreeState(h.product()), product_before);
}

TEST_F(ResidueTest, SettingsThatCannotBeLookedAtIsAnError) {
  // The Claude home is a file: settings.json below it can be neither found
  // nor ruled out, which is not the same as no settings.
  WriteFile(h.R("not-a-folder"), "x");
  // A lookup below a plain file fails with ENOTDIR, not ENOENT. Only the latter means that there
  // are no settings, so this one must surface as an error that names the full path.
  auto r = InspectQuillmereSettingsResidue(h.R("not-a-folder"), {});
  ASSERT_FALSE(r.ok());
  const std::string msg = r.error().Message();
  EXPECT_EQ(msg.rfind("plugin activation: stat settings.json: ", 0), 0u) << msg;
  EXPECT_NE(msg.find(h.R("not-a-folder/settings.json")), std::string::npos) << msg;
}

}  // namespace
}  // namespace zv::claude_code
