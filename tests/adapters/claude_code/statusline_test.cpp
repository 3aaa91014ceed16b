/*
 * Covers the status line from the kit's source to the user's settings file. PrepareStatusline
 * picks the script and checks it with Node, PreflightStatuslineOwnership decides whether an
 * existing script may be replaced, ProjectStatusline writes it, ValidateProjectedStatusline runs
 * it once, and RegisterProjectedStatusline enters it in the settings. The prepared value passes
 * through all of these steps, and the policy collects what Rollback has to undo. Node is a shell
 * script the tests rewrite to force a failure at a chosen step. The other tests cover the command
 * syntax: splitting, quoting and recognising an existing registration.
 */
#include "adapters/claude_code/statusline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "adapters/claude_code/policy.h"
#include "adapters/claude_code/statuslinecmd.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/marker.h"
#include "core/kitsource/kitsource.h"
#include "support/claude_fake_node.h"
#include "support/claude_home_fixture.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::FakeNode;
using testfixture::PolicyHome;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// An in-memory source. Kit and path are joined with a slash to form the key, so demo and
// statusline/main.cjs are looked up as demo/statusline/main.cjs.
class FileSource : public kitsource::Source {
 public:
  std::map<std::string, std::string> files;  // "<kit>/<path>"
  Result<bool> Exists(const ctx::Context&, const kitsource::KitID& kit,
                      std::string_view p) const override {
    return files.count(kit.str() + "/" + std::string(p)) > 0;
  }
  // Not derived from files: the list is empty even when files has entries.
  Result<std::vector<kitsource::KitID>> List(const ctx::Context&) const override {
    return std::vector<kitsource::KitID>{};
  }
  Result<std::string> Read(const ctx::Context&, const kitsource::KitID& kit,
                           std::string_view p) const override {
    auto it = files.find(kit.str() + "/" + std::string(p));
    // A missing file is an error and not an empty string, which would pass for an empty script.
    if (it == files.end()) return Error::New("no such file");
    return it->second;
  }
};

TEST(StatuslineCommand, Tokenizer) {
  struct Case {
    std::string cmd;
    // No value means a malformed command; an empty list means a command without any tokens.
    std::optional<std::vector<std::string>> want;
  };
  // Inside double quotes a backslash escapes a quote, a dollar sign or a backtick, so \e keeps its
  // backslash. A quote in the middle of a bare word is an ordinary character. Quoted pieces may
  // touch each other, but bare text right after a closing quote makes the command malformed, as
  // does a quote left open.
  const Case cases[] = {
      {"\"C:/Program Files/nodejs/node.exe\" C:/x/zv-demo-statusline.cjs",
       std::vector<std::string>{"C:/Program Files/nodejs/node.exe", "C:/x/zv-demo-statusline.cjs"}},
      {"  node\t\"a\\\"b\\$c\\`d\\e\"  ", std::vector<std::string>{"node", "a\"b$c`d\\e"}},
      {"node \"\"", std::vector<std::string>{"node", ""}},
      {"", std::vector<std::string>{}},
      {"node \"open", std::nullopt},
      {"node \"a\"b", std::nullopt},
      {"a\"b c", std::vector<std::string>{"a\"b", "c"}},
      // The POSIX form: single quotes, pieces side by side, an escaped quote.
      {"'/h/a b/node' '/h/it'\\''s;x/s.cjs'",
       std::vector<std::string>{"/h/a b/node", "/h/it's;x/s.cjs"}},
      {"node \"${CLAUDE_PROJECT_DIR}\"'/.claude/zv-demo-statusline.cjs'",
       std::vector<std::string>{"node", "${CLAUDE_PROJECT_DIR}/.claude/zv-demo-statusline.cjs"}},
      {"node '\"$x'", std::vector<std::string>{"node", "\"$x"}},
      {"node 'open", std::nullopt},
      {"node 'a'b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseQuotedCommandTokens(c.cmd), c.want) << c.cmd;
  // The program is recognised by its last path component, without regard to case and with .exe
  // allowed.
  EXPECT_EQ(SplitNodeStatuslineCommand(" /x/NODE.EXE /a/s.cjs "), "/a/s.cjs");
  // Only node plus a single script is accepted. A flag makes it a command the user shaped, which
  // must not be taken for the plugin's own.
  EXPECT_FALSE(SplitNodeStatuslineCommand("node --inspect /a/s.cjs").has_value());
  EXPECT_FALSE(SplitNodeStatuslineCommand("bash /a/s.cjs").has_value());
}

TEST(StatuslineCommand, ExactPluginRegistration) {
  // The blank candidate is there to show that it matches nothing.
  const std::vector<std::string> cands = {"${CLAUDE_PROJECT_DIR}/zv-demo/zv-demo-statusline.cjs",
                                          " "};
  EXPECT_TRUE(IsExactProjectPluginStatuslineCommand(
      "node \"${CLAUDE_PROJECT_DIR}/zv-demo/zv-demo-statusline.cjs\"", cands));
  // The token in double quotes and the rest in single quotes form one word, so this equals the
  // command above.
  EXPECT_TRUE(IsExactProjectPluginStatuslineCommand(
      "node \"${CLAUDE_PROJECT_DIR}\"'/zv-demo/zv-demo-statusline.cjs'", cands));
  // The token is not expanded here, so an absolute path does not match a candidate that contains
  // it.
  EXPECT_FALSE(
      IsExactProjectPluginStatuslineCommand("node /p/zv-demo/zv-demo-statusline.cjs", cands));
  SettingsObject s;
  s.Set("statusLine",
        json::Object{{"type", "command"},
                     {"command", "node \"${CLAUDE_PROJECT_DIR}/zv-demo/zv-demo-statusline.cjs\""}});
  EXPECT_TRUE(HasProjectPluginStatuslineRegistration(s, cands));
  EXPECT_FALSE(HasProjectPluginStatuslineRegistration(s, {}));
  // One more member and the object is no longer exactly what the plugin would have written.
  s.Find("statusLine")->as_object().Set("padding", 1);
  EXPECT_FALSE(HasProjectPluginStatuslineRegistration(s, cands));
  TempDir d;
  WriteFile(d.Join("a.cjs"), "x");
  // A hard link gives one file two names, so only a comparison of file identity can find them
  // equal.
  ASSERT_EQ(::link(d.Join("a.cjs").c_str(), d.Join("b.cjs").c_str()), 0);
  EXPECT_TRUE(SameStatuslineCommandPath(d.Join("a.cjs"), d.Join("b.cjs")));
  // There is no folder x, so this match has to come from folding the text.
  EXPECT_TRUE(SameStatuslineCommandPath(d.Join("x/../a.cjs"), d.Join("a.cjs")));
  // Relative paths are not folded, because their meaning depends on a working folder unknown here.
  EXPECT_FALSE(SameStatuslineCommandPath("rel/a.cjs", "rel/./a.cjs"));
}

class StatuslineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = std::make_shared<FileSource>();
    source->files["demo/statusline/main.cjs"] = "console.log('ok')\n";
    h.req.Source = source;
    h.SetExports(
        {{"statusline", kitloader::Value::MakeList({kitloader::Value::MakeMap(
                            {{"path", kitloader::Value::String("statusline/main.cjs")}})})}});
    script = h.R("zv-demo-statusline.cjs");
  }
  // No value stands for a kit without a status line. A failed preparation gives the same result
  // but has already been recorded as a test failure.
  std::optional<PreparedStatusline> Prepare() {
    auto p = PrepareStatusline(ctx::Context::Background(), h.req);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? *p : std::nullopt;
  }
  PolicyHome h;
  std::shared_ptr<FileSource> source;
  std::string script;
};

TEST_F(StatuslineTest, PrepareChecksTheExportAndTheScript) {
  FakeNode node(true);
  auto p = Prepare();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->nodePath, node.path());
  EXPECT_EQ(p->data, "console.log('ok')\n");
  EXPECT_TRUE(p->warning.empty());

  // Node is replaced after the first preparation. The new script fails a --check of a file that
  // contains BROKEN and passes the rest, so the error can come only from the changed source.
  WriteFile(node.path(),
            "#!/bin/sh\n[ \"$1\" = --check ] && grep -q BROKEN \"$2\" && { echo SyntaxError; exit "
            "1; }\nexit 0\n");
  source->files["demo/statusline/main.cjs"] = "BROKEN(\n";
  auto bad = PrepareStatusline(ctx::Context::Background(), h.req);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "claude-code emitter: invalid statusline source \"statusline/main.cjs\": "
            "node --check: exit status 1: SyntaxError");

  // An empty list, a value that is no list and a path that names a folder all get the same
  // refusal.
  for (auto exports : {kitloader::Value::MakeList({}), kitloader::Value::String("x"),
                       kitloader::Value::MakeList({kitloader::Value::MakeMap(
                           {{"path", kitloader::Value::String("dir/")}})})}) {
    h.SetExports({{"statusline", exports}});
    auto r = PrepareStatusline(ctx::Context::Background(), h.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "claude-code emitter: statusline export must contain exactly one file");
  }
  h.SetExports({});
  // No export at all is fine, in contrast to an export with nothing in it.
  EXPECT_FALSE(Prepare().has_value());
}

// A missing Node is not an error. The prepared value carries a warning in place of a usable path,
// and later steps have to pass it on without writing.
TEST_F(StatuslineTest, WithoutNodeTheStatuslineIsSkippedWithAWarning) {
  FakeNode none(false);
  auto p = Prepare();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->warning.rfind(
                "claude-code: statusline registration skipped: Node.js could not be resolved", 0),
            0u);
  auto policy = h.Policy();
  auto projected = ProjectStatusline(h.runtime, *policy, p, h.req);
  ASSERT_TRUE(projected.ok());
  EXPECT_EQ(projected->warning, p->warning);
  EXPECT_TRUE(projected->path.empty());
  EXPECT_EQ(::access(script.c_str(), F_OK), -1);
}

TEST_F(StatuslineTest, ProjectProbeAndRegisterGlobally) {
  FakeNode node(true);
  auto p = Prepare();
  ASSERT_TRUE(p.has_value());
  WriteFile(h.R("settings.json"), R"({"theme":"dark"})");
  auto policy = h.Policy();
  // Nothing is on disk yet, so the preflight has nothing to object to; it runs first because a
  // refusal must come before the write.
  ASSERT_FALSE(PreflightStatuslineOwnership(h.runtime, policy.get(), p, h.req));
  auto projected = ProjectStatusline(h.runtime, *policy, p, h.req);
  ASSERT_TRUE(projected.ok()) << projected.error().Message();
  EXPECT_TRUE(projected->written);
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The script is written with execute permission for everyone.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_FALSE(ValidateProjectedStatusline(ctx::Context::Background(), p, projected->path));
  auto reg = RegisterProjectedStatusline(policy.get(), {}, p, projected->path, h.req);
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  // Reported as replace although there was no status line before; the action says that the entry
  // gets written.
  EXPECT_EQ(reg->action, "replace");
  // Members sorted at every level, as the hook merge writes them, so that
  // rewriting the file later leaves it byte for byte as it is.
  EXPECT_EQ(ReadFile(h.R("settings.json")),
            "{\n  \"statusLine\": {\n    \"command\": \"" + node.path() + " " + script +
                "\",\n    \"type\": \"command\"\n  },\n  \"theme\": \"dark\"\n}\n");
  // Once more: already current, nothing written.
  auto again = RegisterProjectedStatusline(policy.get(), {}, p, projected->path, h.req);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->action, "current");
  // A failing emission puts the settings file and the script back.
  ASSERT_FALSE(policy->Rollback());
  // The file returns to its original compact form, so the rollback works from saved bytes and not
  // from the parsed settings.
  EXPECT_EQ(ReadFile(h.R("settings.json")), R"({"theme":"dark"})");
  EXPECT_EQ(::access(script.c_str(), F_OK), -1);
}

// A user plugin's status line is registered in the user's settings, which
// is where Claude Code reads one, naming the script in the plugin folder; a
// second run finds it current.
TEST_F(StatuslineTest, AUserPluginRegistersItsStatuslineInTheUserSettings) {
  FakeNode node(true);
  // Destination and output folder change together: the script belongs in the plugin folder below
  // OutDir, while the settings file stays at the root.
  h.req.Destination = runtimeinfo::Destination::kPluginGlobal;
  h.req.OutDir = h.R("plugins");
  auto p = Prepare();
  ASSERT_TRUE(p.has_value());
  WriteFile(h.R("settings.json"), R"({"enabledPlugins":{"zv-demo@zolvane-local":true}})");
  const std::string projected = h.R("plugins/zv-demo/zv-demo-statusline.cjs");
  // The script is placed by hand, since this test covers only the registration.
  WriteFile(projected, "console.log('ok')\n");
  // Works without a policy, in which case there is no rollback to record.
  auto reg = RegisterProjectedStatusline(nullptr, {}, p, projected, h.req);
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_EQ(reg->action, "replace");
  EXPECT_EQ(ReadFile(h.R("settings.json")),
            "{\n  \"enabledPlugins\": {\n    \"zv-demo@zolvane-local\": true\n  },\n"
            "  \"statusLine\": {\n    \"command\": \"" + node.path() + " " + projected +
                "\",\n    \"type\": \"command\"\n  }\n}\n");
  auto again = RegisterProjectedStatusline(nullptr, {}, p, projected, h.req);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->action, "current");
}

TEST_F(StatuslineTest, ProbeFailureStopsBeforeSettings) {
  FakeNode node(true);
  auto p = Prepare();
  // Answers --check with success and fails on a real run, so the error has to come from the probe.
  // The cat empties standard input first, so whoever writes to it does not meet a closed pipe.
  WriteFile(node.path(),
            "#!/bin/sh\ncat >/dev/null\n[ \"$1\" = --check ] && exit 0\necho boom; exit 3\n");
  auto policy = h.Policy();
  auto projected = ProjectStatusline(h.runtime, *policy, p, h.req);
  ASSERT_TRUE(projected.ok());
  Error err = ValidateProjectedStatusline(ctx::Context::Background(), p, projected->path);
  EXPECT_EQ(err.Message(),
            "claude-code emitter: execute projected statusline: exit status 3: boom");
}

TEST_F(StatuslineTest, ChecksAreBoundedInTimeAndOutput) {
  FakeNode node(true);
  auto p = Prepare();
  ASSERT_TRUE(p.has_value());
  // A check that floods its output keeps at most 64 KiB of it in the error.
  WriteFile(node.path(),
            "#!/bin/sh\ncat >/dev/null\nhead -c 1048576 /dev/zero | tr '\\0' x\nexit 1\n");
  Error flood = ValidateStatuslineSyntax(ctx::Context::Background(), node.path(), "x\n");
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood.Message().rfind("node --check: exit status 1: xxx", 0), 0u);
  // The fake prints 1 MiB, sixteen times the limit. The bound is 65536 bytes of output plus 64 for
  // the text in front.
  EXPECT_LE(flood.Message().size(), 64u * 1024 + 64);
  auto policy = h.Policy();
  auto projected = ProjectStatusline(h.runtime, *policy, p, h.req);
  ASSERT_TRUE(projected.ok()) << projected.error().Message();
  Error probe = ValidateProjectedStatusline(ctx::Context::Background(), p, projected->path);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe.Message().rfind(
                "claude-code emitter: execute projected statusline: exit status 1: xxx", 0),
            0u);
  // The prefix is longer here, so the allowance grows to 128 bytes.
  EXPECT_LE(probe.Message().size(), 64u * 1024 + 128);

  // A check that hangs is stopped after five seconds.
  WriteFile(node.path(), "#!/bin/sh\nexec sleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  // The fake uses exec, so sleep takes the place of the shell and stopping that one process ends
  // the check.
  Error hang = ValidateStatuslineSyntax(ctx::Context::Background(), node.path(), "x\n");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(hang);
  EXPECT_EQ(hang.Message(), "node --check: timed out after 5s: ");
  // Wide enough for a slow machine, yet far below the 60 seconds the fake would sleep, so passing
  // proves that it was stopped.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(StatuslineTest, OwnershipPreflight) {
  FakeNode node(true);
  auto p = Prepare();
  // Each row sets the bytes on disk, the recorded bytes if there are any, and whether the marker
  // is owned.
  struct Case {
    const char* name;
    std::string on_disk;
    std::optional<std::string> recorded;
    bool marker_owned;
    std::string outcome;  // "ok", "adopt", "not owned", "modified"
  };
  const std::string kit = "console.log('ok')\n";
  // A recorded script may be replaced while it still has its recorded bytes, even if the kit's
  // bytes have moved on, and CRLF line ends do not count as a change. An unrecorded script needs
  // both the kit's own bytes and an owned marker to be adopted.
  const Case cases[] = {
      {"recorded and unchanged", "old\n", "old\n", false, "ok"},
      {"kit bytes in CRLF, recorded", "console.log('ok')\r\n", kit, false, "ok"},
      {"unrecorded with the kit's bytes and an owned marker", kit, {}, true, "adopt"},
      {"unrecorded other content", "mine\n", {}, false, "not owned"},
      {"recorded but changed", "mine\n", "old\n", false, "modified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyHome hh;
    // Source and exports come from the shared request, while the home and its index are new for
    // each row.
    hh.req = h.req;
    hh.req.Kit = h.req.Kit;
    std::string target = hh.R("zv-demo-statusline.cjs");
    WriteFile(target, c.on_disk);
    if (c.recorded) hh.Own(target, *c.recorded);
    auto policy = hh.Policy();
    // Set by hand, because the marker preflight that would decide it does not run here.
    policy->runtimeMarkerOwned = c.marker_owned;
    Error err = PreflightStatuslineOwnership(hh.runtime, policy.get(), p, hh.req);
    const auto* e = errors::As<framework::StatuslineOwnershipError>(err);
    if (c.outcome == "ok" || c.outcome == "adopt") {
      EXPECT_FALSE(err) << err.Message();
      // The adoption field names the script when it is to be taken over and must not do so for one
      // that is merely owned.
      EXPECT_EQ(policy->statuslineAdoption == target, c.outcome == "adopt");
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Modified, c.outcome == "modified");
      EXPECT_NE(err.Message().find("no runtime files were changed"), std::string::npos);
    }
  }
}

TEST_F(StatuslineTest, ExistingEntries) {
  WriteFile(script, "// projected\n");  // present: a registration of it is not stale
  // The registration this run would write. Rows equal to it apart from outer blanks count as
  // current.
  const std::string desired = "/n/node " + script;
  struct Case {
    std::string statusline;  // JSON of the member, "" for none
    std::string action, reason;
    bool stale = false;
  };
  TempDir other;
  // Entries that are not recognised are preserved, including a plain string and a blank command.
  // The kit's own script under another Node or another quoting is re-pointed. Stale is reserved
  // for the missing script directly in a .claude folder; the one in a zv-demo folder is missing
  // too but counts as an ordinary re-point. The script of another kit is left alone.
  const Case cases[] = {
      {"", "replace", "no statusline is registered"},
      {R"("echo hi")", "preserve", "preserve custom statusline value"},
      {R"({"type":"command","command":"  "})", "preserve", "preserve custom statusline object"},
      {R"({"type":"command","command":" )" + desired + R"( "})", "current",
       "Zolvane statusline is already registered"},
      {R"({"type":"command","command":"node ~/.claude/statusline.cjs"})", "replace",
       "replace confirmed Quillmere statusline"},
      {R"({"type":"command","command":"node /gone/.claude/zv-demo-statusline.cjs"})", "replace",
       "re-point this kit's stale statusline registration", true},
      {R"({"type":"command","command":"/other/node )" + script + R"("})", "replace",
       "re-point this kit's own statusline registration"},
      // The same registration written by the older double-quoted and the POSIX forms.
      {R"({"type":"command","command":"\"/other/node\" \")" + script + R"(\""})", "replace",
       "re-point this kit's own statusline registration"},
      {R"({"type":"command","command":"'/other/node' ')" + script + R"('"})", "replace",
       "re-point this kit's own statusline registration"},
      {R"({"type":"command","command":"node /x/zv-demo/zv-demo-statusline.cjs"})", "replace",
       "re-point this kit's own statusline registration"},
      {R"({"type":"command","command":"node )" + h.R("zv-other-statusline.cjs") + R"("})",
       "preserve", "preserve custom or other Zolvane statusline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statusline);
    WriteFile(h.R("settings.json"),
              c.statusline.empty() ? "{}" : "{\"statusLine\":" + c.statusline + "}");
    auto r = InspectStatuslineRegistration(h.R("settings.json"), desired, "demo", "");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->first.action, c.action);
    EXPECT_EQ(r->first.reason, c.reason);
    EXPECT_EQ(r->first.stale, c.stale);
  }
  // With no existing command the part in brackets is left out; in the next check the command is
  // shown without its outer blanks.
  EXPECT_EQ(StatuslinePreserveWarning({"preserve", "", "preserve custom statusline value", false}),
            "claude-code statusline: preserve custom statusline value; to use Zolvane's statusline "
            "instead, remove the statusLine entry from your Claude Code settings.json and re-run "
            "the update");
  EXPECT_EQ(
      StatuslinePreserveWarning({"preserve", " node /o.cjs ", "r", false}),
      "claude-code statusline: r (existing command: node /o.cjs); to use Zolvane's statusline "
      "instead, remove the statusLine entry from your Claude Code settings.json and re-run the "
      "update");
}

TEST(StatuslineForms, QuotingAndPortableCommands) {
  struct QuoteCase {
    std::string path, posix, windows;
  };
  // The POSIX form puts anything unusual in single quotes and writes a quote inside as '\'', which
  // closes, adds an escaped quote and reopens. The Windows form uses double quotes and needs them
  // for blanks, but leaves a semicolon or an apostrophe bare.
  const QuoteCase quotes[] = {
      {"/usr/bin/node", "/usr/bin/node", "/usr/bin/node"},
      {"C:/Program Files/node.exe", "'C:/Program Files/node.exe'", "\"C:/Program Files/node.exe\""},
      {"/a/$x`\"\\", "'/a/$x`\"\\'", "\"/a/\\$x\\`\\\"\\\""},
      // A `;` or a quote cannot end or extend the command on POSIX.
      {"/h/a;b/node", "'/h/a;b/node'", "/h/a;b/node"},
      {"/h/it's/node", "'/h/it'\\''s/node'", "/h/it's/node"},
  };
  for (const QuoteCase& c : quotes) {
    EXPECT_EQ(QuoteCommandPath(c.path, false), c.posix) << c.path;
    EXPECT_EQ(QuoteCommandPath(c.path, true), c.windows) << c.path;
    // The tokenizer reads either form back to the path.
    if (c.path.find('\\') != std::string::npos) continue;
    for (const std::string& q : {c.posix, c.windows})
      EXPECT_EQ(SplitNodeStatuslineCommand("node " + q), c.path) << q;
  }
  TempDir project;
  // The token stands in double quotes so that the shell expands it, and the fixed rest in single
  // quotes so that nothing in it is expanded.
  EXPECT_EQ(PortableProjectStatuslineCommand(
                project.path(), project.Join(".claude/zv-demo-statusline.cjs"), ".claude"),
            "node \"${CLAUDE_PROJECT_DIR}\"'/.claude/zv-demo-statusline.cjs'");
  // A script outside the named folder has no portable form, and neither has one without a project.
  EXPECT_FALSE(PortableProjectStatuslineCommand(
      project.path(), project.Join("elsewhere/zv-demo-statusline.cjs"), ".claude"));
  EXPECT_FALSE(PortableProjectStatuslineCommand("", "/x", ".claude"));
  // The trailing slash of the project is dropped before joining, so the result has no double
  // slash.
  EXPECT_EQ(ExpandProjectDirStatuslineToken("${CLAUDE_PROJECT_DIR}/a", "/p/"), "/p/a");
  // The token counts only as a whole first component; followed directly by x it stays as it is.
  EXPECT_EQ(ExpandProjectDirStatuslineToken("${CLAUDE_PROJECT_DIR}x", "/p"),
            "${CLAUDE_PROJECT_DIR}x");
  for (const char* yes : {"/a", "C:/a"}) EXPECT_TRUE(IsLiteralAbsoluteCommandPath(yes)) << yes;
  // A tilde or a dollar sign would be expanded by a shell, C:a is relative to the current folder
  // of its drive, and a drive has to be a letter.
  for (const char* no : {"", "~/a", "/a/$b", "C:a", "1:/a", "rel"})
    EXPECT_FALSE(IsLiteralAbsoluteCommandPath(no)) << no;
}

}  // namespace
}  // namespace zv::claude_code
