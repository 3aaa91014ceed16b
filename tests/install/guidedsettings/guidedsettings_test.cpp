/*
 * Checks how a short allow-list of settings is read and changed for two harnesses, claude-code
 * with JSON files and codex with TOML files, each at global and project scope. The tests work on
 * real files below a temporary home and a temporary project, whose paths the fixture works out.
 * Reading goes through ReadSnapshot, while a change is a MutationRequest given to PreviewMutation
 * or ApplyMutation. The fingerprint from a preview can be passed on to the apply, which then
 * refuses if the file has changed in between. Most expectations look at the bytes left on disk, so
 * they cover what was kept as well as what was written.
 */
#include "install/guidedsettings/guidedsettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/harnessconfig.h"
#include "support/testenv.h"

namespace zv::guidedsettings {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Expected for a settings file that does not exist. A project file that exists but cannot be
// parsed gives "" instead, so the two states stay distinguishable.
const std::string kEmptyFingerprint =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Members are initialised in declaration order, so home and work have to stay above the path
// strings that are built from them.
struct Guided : ::testing::Test {
  ScopedHome home;
  TempDir work;
  std::string project = work.Join("proj");
  std::string claude_global = home.home() + "/.claude/settings.json";
  std::string codex_global = home.home() + "/.codex/config.toml";
  std::string claude_project = project + "/.claude/settings.json";
  std::string codex_project = project + "/.codex/config.toml";

  // Makes the bare project folder only. No settings file exists in it at the start, and an edit at
  // project scope has to create .claude or .codex itself.
  void SetUp() override { ::mkdir(project.c_str(), 0750); }

  // Sets nothing but CWD. With ClaudeHome empty the Claude folder comes from the environment, and
  // with ZolvaneHome empty this context alone knows no registered projects.
  PathContext paths() const {
    PathContext p;
    p.CWD = project;
    return p;
  }
  // An empty dir stands for the current project, which paths() sets through CWD.
  Result<SettingsSnapshot> snapshot(const std::string& harness, std::string_view dir = "") {
    return ReadSnapshot(harness, dir, home.zolvane_home(), paths());
  }
  // Fingerprint, Clear, AcceptRewrite and ProjectDir keep their defaults, and a test sets them
  // where it needs them. Without a fingerprint an apply goes ahead on whatever the file holds.
  MutationRequest request(std::string harness, std::string scope, std::string field,
                          std::string value) const {
    MutationRequest r;
    r.Harness = std::move(harness);
    r.Scope = std::move(scope);
    r.Field = std::move(field);
    r.Value = std::move(value);
    r.ZolvaneHome = home.zolvane_home();
    r.Paths = paths();
    return r;
  }
  // The result refers into the snapshot, so the snapshot must outlive it. An unknown id records a
  // failure and returns a shared blank value, which lets the test run on without a dangling
  // reference.
  static const FieldValue& field(const SettingsSnapshot& s, std::string_view id) {
    for (const FieldValue& f : s.Fields)
      if (f.ID == id) return f;
    static FieldValue none;
    ADD_FAILURE() << "no field " << id;
    return none;
  }
};

TEST_F(Guided, TheAllowListHasFourFieldsPerHarnessInOrder) {
  std::vector<std::string> claude, codex;
  // Fields() is one flat list. Everything that is not "codex" lands in claude, so a field for a
  // third harness would make the first comparison fail.
  for (const FieldSchema& f : Fields()) (f.Harness == "codex" ? codex : claude).push_back(f.ID);
  EXPECT_EQ(claude, (std::vector<std::string>{"model", "permissions.defaultMode",
                                              "statusLine.command", "telemetry.enabled"}));
  EXPECT_EQ(codex, (std::vector<std::string>{"model", "approval_policy", "sandbox_mode",
                                             "features.hooks"}));
}

TEST_F(Guided, NoFilesGiveEmptyFieldsAndTheEmptyFingerprint) {
  for (const char* harness : {"claude-code", "codex"}) {
    SCOPED_TRACE(harness);
    auto snap = snapshot(harness);
    ASSERT_TRUE(snap.ok()) << snap.error().Message();
    EXPECT_FALSE(snap->GlobalExists);
    EXPECT_FALSE(snap->ProjectExists);
    EXPECT_EQ(snap->GlobalFingerprint, kEmptyFingerprint);
    EXPECT_EQ(snap->ProjectFingerprint, kEmptyFingerprint);
    ASSERT_EQ(snap->Fields.size(), 4u);
    for (const FieldValue& f : snap->Fields) {
      // The values are optionals: unset is different from a value such as "false", which would
      // count as present here.
      EXPECT_FALSE(f.GlobalValue || f.ProjectValue || f.EffectiveValue) << f.ID;
      // With no value in either scope the effective scope still reads "global" rather than being
      // blank.
      EXPECT_EQ(f.EffectiveScope, "global");
    }
  }
}

TEST_F(Guided, ClaudeValuesAreReadPerScope) {
  // Besides two plain values, the global file holds a null boolean and a command of blanks, and
  // the project file holds text where a boolean belongs.
  WriteFile(claude_global,
            R"({"model":"opus","telemetry":{"enabled":null},"permissions":{"defaultMode":"plan"},)"
            R"("statusLine":{"type":"command","command":"  "}})");
  WriteFile(claude_project,
            R"({"model":"sonnet","telemetry":{"enabled":"yes"},"statusLine":{"command":"bar"}})");
  auto snap = snapshot("claude-code");
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_TRUE(snap->GlobalExists);
  EXPECT_TRUE(snap->ProjectExists);
  EXPECT_EQ(snap->ProjectPath, claude_project);
  EXPECT_NE(snap->GlobalFingerprint, snap->ProjectFingerprint);

  // Both scopes have a model, and the project one wins: "sonnet" over "opus".
  const FieldValue& model = field(*snap, "model");
  EXPECT_EQ(model.GlobalValue, "opus");
  EXPECT_EQ(model.ProjectValue, "sonnet");
  EXPECT_EQ(model.EffectiveValue, "sonnet");
  EXPECT_EQ(model.EffectiveScope, "project");

  const FieldValue& telemetry = field(*snap, "telemetry.enabled");
  EXPECT_EQ(telemetry.GlobalValue, "false");  // null reads as false
  EXPECT_FALSE(telemetry.ProjectValue);       // a text is not a boolean
  // Since "yes" was dropped, the project scope counts as unset and the global "false" stays in
  // effect.
  EXPECT_EQ(telemetry.EffectiveScope, "global");

  // A global-only field still shows a project value that is there.
  const FieldValue& status = field(*snap, "statusLine.command");
  // A command made only of spaces reads as unset, not as a value of two spaces.
  EXPECT_FALSE(status.GlobalValue);
  EXPECT_EQ(status.ProjectValue, "bar");
  EXPECT_EQ(status.EffectiveScope, "project");

  const FieldValue& mode = field(*snap, "permissions.defaultMode");
  // The project file has no permissions member, so the global "plan" carries through.
  EXPECT_EQ(mode.EffectiveValue, "plan");
  EXPECT_EQ(mode.Choices.size(), 5u);

  // Compares the whole text, which pins member order too. The unset project value is left out
  // altogether instead of appearing as null.
  EXPECT_EQ(json::Compact(FieldValueJSON(mode)),
            R"({"id":"permissions.defaultMode","globalValue":"plan","effectiveValue":"plan",)"
            R"("effectiveScope":"global","globalPath":")" +
                claude_global + R"(","projectPath":")" + claude_project +
                R"(","scopes":["global","project"],"type":"enum","label":"Permission mode",)"
                R"("description":"Default permission behavior when no allow/deny rule matches.",)"
                R"("choices":[{"value":"default","label":"Ask before actions"},)"
                R"({"value":"acceptEdits","label":"Auto-accept file edits"},)"
                R"({"value":"plan","label":"Plan only"},)"
                R"({"value":"dontAsk","label":"Auto-approve operations"},)"
                R"({"value":"bypassPermissions","label":"Bypass permission checks"}]})");
}

TEST_F(Guided, CodexValuesAreReadPerScope) {
  // A blank sandbox_mode and a numeric approval_policy are both present in the file yet unusable
  // as text, so both must read as unset without failing the snapshot.
  WriteFile(codex_global,
            "model = \"o3\"\nsandbox_mode = \" \"\napproval_policy = 3\n[features]\nhooks = "
            "false\n");
  WriteFile(codex_project, "approval_policy = \"never\"\n");
  auto snap = snapshot("codex");
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(field(*snap, "model").EffectiveValue, "o3");
  EXPECT_FALSE(field(*snap, "sandbox_mode").GlobalValue);
  EXPECT_FALSE(field(*snap, "approval_policy").GlobalValue);
  // The global 3 was dropped, which leaves the project's "never" as the only value.
  EXPECT_EQ(field(*snap, "approval_policy").EffectiveValue, "never");
  EXPECT_EQ(field(*snap, "features.hooks").GlobalValue, "false");
}

// The harnesses differ here: a broken Claude project file is reported inside a successful
// snapshot, while a broken Codex project file fails the whole read.
TEST_F(Guided, AnUnreadableProjectLayerIsReportedOrFailsBySort) {
  WriteFile(claude_global, R"({"model":"opus"})");
  WriteFile(claude_project, "{not json");
  auto claude = snapshot("claude-code");
  ASSERT_TRUE(claude.ok()) << claude.error().Message();
  EXPECT_NE(claude->ProjectError.find("parse JSON"), std::string::npos) << claude->ProjectError;
  EXPECT_EQ(claude->ProjectFingerprint, "");
  // The broken project layer adds nothing, so the global value remains in effect.
  EXPECT_EQ(field(*claude, "model").EffectiveValue, "opus");

  WriteFile(codex_project, "model = \n");
  auto codex = snapshot("codex");
  ASSERT_FALSE(codex.ok());
  EXPECT_TRUE(errors::Is(codex.error(), harnessconfig::ErrReadOrWrite()));

  auto other = snapshot("cursor");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "unsupported harness \"cursor\"");
}

TEST_F(Guided, PreviewIsMaskedAndApplyWritesFromInput) {
  WriteFile(claude_global, R"({"env":{"API_TOKEN":"sk-live-abcdefgh1234"},"model":"opus"})");
  // "True" is accepted in this spelling and becomes the JSON boolean true, not a string.
  MutationRequest req = request("claude-code", "global", "telemetry.enabled", "True");
  auto preview = PreviewMutation(req);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  EXPECT_TRUE(preview->Changed);
  EXPECT_EQ(preview->Path, claude_global);
  EXPECT_EQ(preview->After.find("sk-live-abcdefgh1234"), std::string::npos) << preview->After;
  EXPECT_EQ(preview->Before.find("sk-live-abcdefgh1234"), std::string::npos);
  EXPECT_NE(preview->After.find("\"enabled\": true"), std::string::npos) << preview->After;

  // Ties the write to the bytes that were previewed.
  req.Fingerprint = preview->Fingerprint;
  auto out = ApplyMutation(req);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->Changed);
  EXPECT_NE(out->BackupPath.find("/backups/hooks-json/"), std::string::npos);
  auto doc = json::Decode(ReadFile(claude_global));
  ASSERT_TRUE(doc.ok());
  // The secret must be whole again here. Had the apply written the masked preview text, the file
  // would have lost the token for good.
  EXPECT_EQ(json::Compact(*doc), R"({"env":{"API_TOKEN":"sk-live-abcdefgh1234"},"model":"opus",)"
                                 R"("telemetry":{"enabled":true}})");
}

TEST_F(Guided, CodexPreviewIsMaskedToo) {
  WriteFile(codex_global,
            "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n\n"
            "[mcp_servers.docs.env]\nAPI_KEY = \"sk-live-abcdefgh1234\"\n");
  // Only the model changes, yet the secret in the untouched env table must be masked in both
  // texts.
  auto preview = PreviewMutation(request("codex", "global", "model", "gpt-5"));
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  EXPECT_TRUE(preview->Changed);
  EXPECT_TRUE(preview->Warnings.empty());
  EXPECT_EQ(preview->Before.find("sk-live-abcdefgh1234"), std::string::npos) << preview->Before;
  EXPECT_EQ(preview->After.find("sk-live-abcdefgh1234"), std::string::npos) << preview->After;
  EXPECT_NE(preview->After.find("model = \"gpt-5\""), std::string::npos) << preview->After;
  // A preview reports a change without making it, so the old model is still on disk.
  EXPECT_NE(ReadFile(codex_global).find("model = \"o3\""), std::string::npos);
}

TEST_F(Guided, StatusLineCommandWritesOrRemovesTheWholeMember) {
  // The padding member is there to show that a new command replaces the whole statusLine object
  // and does not merge into it.
  WriteFile(claude_global, R"({"statusLine":{"type":"command","command":"old","padding":2}})");
  ASSERT_TRUE(
      ApplyMutation(request("claude-code", "global", "statusLine.command", " ccline ")).ok());
  // The spaces around " ccline " are trimmed, "type" is supplied by the edit, and padding is gone.
  EXPECT_EQ(json::Compact(*json::Decode(ReadFile(claude_global))),
            R"({"statusLine":{"command":"ccline","type":"command"}})");
  // A blank value removes this field, unlike model, where a blank value is refused unless Clear is
  // set.
  ASSERT_TRUE(ApplyMutation(request("claude-code", "global", "statusLine.command", "  ")).ok());
  EXPECT_EQ(ReadFile(claude_global), "{}\n");
}

TEST_F(Guided, ProjectScopeWritesTheProjectFile) {
  // Neither config.toml nor its folder exists yet. The apply creates both, and BackupPath stays
  // empty because there was nothing to save.
  auto out = ApplyMutation(request("codex", "project", "sandbox_mode", "read-only"));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->Path, codex_project);
  EXPECT_EQ(ReadFile(codex_project), "sandbox_mode = \"read-only\"\n");
  EXPECT_EQ(out->BackupPath, "");

  WriteFile(codex_global, "# keep me\nmodel = \"o3\"\n");
  auto cleared = [&] {
    MutationRequest r = request("codex", "global", "model", "");
    // Tells a wanted removal from a forgotten value. Without it the empty text would be refused
    // with "Default model must not be empty".
    r.Clear = true;
    return ApplyMutation(r);
  }();
  ASSERT_TRUE(cleared.ok()) << cleared.error().Message();
  // Only the model line goes; the comment above it survives the edit.
  EXPECT_EQ(ReadFile(codex_global), "# keep me\n");
  EXPECT_NE(cleared->BackupPath.find("/backups/codex-settings/"), std::string::npos);
}

// The same refusal comes in two forms: the preview returns the bare message, while the apply puts
// a prefix before it and marks it as ErrMutationRejected, which tells the caller that the file was
// not touched.
TEST_F(Guided, RefusalsMatchMutationRejectedAndWriteNothing) {
  WriteFile(claude_global, R"({"model":"opus"})");
  struct Case {
    const char* name;
    MutationRequest req;
    std::string want;
  };
  MutationRequest outsider = request("claude-code", "project", "model", "x");
  // This folder is created just below, so the refusal is about it being neither current nor
  // registered, not about it being absent.
  outsider.ProjectDir = work.Join("elsewhere");
  ::mkdir(outsider.ProjectDir.c_str(), 0750);
  MutationRequest no_project = request("codex", "project", "model", "x");
  // With no ProjectDir either, there is nothing left to resolve the project scope to.
  no_project.Paths.CWD = "";
  // Enum values are compared exactly, so "Plan" fails although "plan" is a choice, while an enum
  // of blanks gets the "required" message instead of "invalid value".
  const std::vector<Case> cases = {
      {"not allow-listed", request("claude-code", "global", "apiKeyHelper", "x"),
       "field \"apiKeyHelper\" is not allowlisted for claude-code"},
      {"codex field under claude", request("claude-code", "global", "sandbox_mode", "read-only"),
       "field \"sandbox_mode\" is not allowlisted for claude-code"},
      {"global-only at project", request("claude-code", "project", "statusLine.command", "x"),
       "field \"statusLine.command\" cannot be edited at project scope"},
      {"enum in other case", request("claude-code", "global", "permissions.defaultMode", "Plan"),
       "invalid value \"Plan\" for Permission mode"},
      {"enum empty", request("codex", "global", "approval_policy", " "),
       "Approval policy is required"},
      {"policy Codex no longer loads", request("codex", "global", "approval_policy", "untrusted"),
       "invalid value \"untrusted\" for Approval policy"},
      {"boolean", request("claude-code", "global", "telemetry.enabled", "yes"),
       "Telemetry enabled must be true or false"},
      {"empty string", request("codex", "global", "model", "  "),
       "Default model must not be empty"},
      {"project not allowed", outsider,
       "project directory is not allowed: \"" + outsider.ProjectDir + "\""},
      {"no project", no_project, "project scope requires a project directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview = PreviewMutation(c.req);
    ASSERT_FALSE(preview.ok());
    EXPECT_EQ(preview.error().Message(), c.want);
    EXPECT_FALSE(errors::Is(preview.error(), ErrMutationRejected()));
    auto out = ApplyMutation(c.req);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(errors::Is(out.error(), ErrMutationRejected()));
    EXPECT_EQ(out.error().Message(),
              "guidedsettings: mutation rejected before any write was attempted: " + c.want);
  }
  // The wrapping keeps the cause reachable, so a caller can still single out a disallowed folder.
  EXPECT_TRUE(errors::Is(ApplyMutation(outsider).error(), ErrProjectDirNotAllowed()));
  EXPECT_EQ(ReadFile(claude_global), R"({"model":"opus"})");
  struct stat st;
  // Some cases aim at project scope, so it is also checked that no project file came into being.
  EXPECT_NE(::stat(claude_project.c_str(), &st), 0);
}

TEST_F(Guided, ProjectFoldersAreTheCurrentOneALinkToItOrARegisteredOne) {
  const std::string link = work.Join("proj-link");
  ASSERT_EQ(::symlink(project.c_str(), link.c_str()), 0);
  PathContext p = paths();
  auto viaLink = p.ResolveProjectDir(ctx::Context::Background(), link);
  ASSERT_TRUE(viaLink.ok()) << viaLink.error().Message();
  // The link resolves to the folder it points at, and that resolved path is what the caller gets
  // back.
  EXPECT_EQ(*viaLink, project);
  auto current = p.ResolveProjectDir(ctx::Context::Background(), "");
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(*current, project);
  PathContext none;
  // Having no project at all is not an error at this level. It gives an empty path, and the
  // project-scope edit is what refuses it.
  EXPECT_EQ(*none.ResolveProjectDir(ctx::Context::Background(), " "), "");

  const std::string registered = work.Join("registered");
  ::mkdir(registered.c_str(), 0750);
  // The folder is refused now and accepted below, with only ZolvaneHome and projects.json added in
  // between.
  auto refused = p.ResolveProjectDir(ctx::Context::Background(), registered);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ErrProjectDirNotAllowed()));
  p.ZolvaneHome = home.zolvane_home();
  WriteFile(home.zolvane_home() + "/projects.json",
            R"({"version":1,"projects":[{"name":"registered","dir":")" + registered + R"("}]})");
  auto allowed = p.ResolveProjectDir(ctx::Context::Background(), registered);
  ASSERT_TRUE(allowed.ok()) << allowed.error().Message();
  EXPECT_EQ(*allowed, registered);

  // request() builds a fresh PathContext without ZolvaneHome, so the registration has to be found
  // through the request's own ZolvaneHome.
  MutationRequest r = request("claude-code", "project", "model", "haiku");
  r.ProjectDir = registered;
  ASSERT_TRUE(ApplyMutation(r).ok());
  EXPECT_EQ(ReadFile(registered + "/.claude/settings.json"), "{\n  \"model\": \"haiku\"\n}\n");
}

TEST_F(Guided, ALinkedProjectSettingsFileCannotRedirectTheWrite) {
  WriteFile(claude_global, R"({"model":"opus"})");
  ::mkdir((project + "/.claude").c_str(), 0750);
  // If the write followed this link, a project edit would put "haiku" into the global settings.
  ASSERT_EQ(::symlink(claude_global.c_str(), claude_project.c_str()), 0);
  auto out = ApplyMutation(request("claude-code", "project", "model", "haiku"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(ReadFile(claude_global), R"({"model":"opus"})");
}

TEST_F(Guided, AStaleOrChangedFileIsAConflict) {
  WriteFile(codex_global, "model = \"o3\"\n");
  MutationRequest req = request("codex", "global", "model", "o4");
  auto preview = PreviewMutation(req);
  ASSERT_TRUE(preview.ok());
  // Plays another writer between preview and apply, so the fingerprint taken over the "o3" text no
  // longer matches.
  WriteFile(codex_global, "model = \"gpt-5\"\n");
  req.Fingerprint = preview->Fingerprint;
  auto out = ApplyMutation(req);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(errors::As<harnessconfig::ConflictError>(out.error()));
  // A conflict is kept apart from a rejection: the request itself was valid and can be previewed
  // again.
  EXPECT_FALSE(errors::Is(out.error(), ErrMutationRejected()));
  EXPECT_EQ(ReadFile(codex_global), "model = \"gpt-5\"\n");
}

TEST_F(Guided, ACodexRewriteIsPreviewedWithItsWarningAndNeedsConsent) {
  // features is an inline table here, and adding hooks to it takes a rewrite of the file, which is
  // more than the line edits in the other Codex tests.
  const std::string text = "features = { web = true }\n# managed below\nmodel = \"o3\"\n";
  WriteFile(codex_global, text);
  MutationRequest req = request("codex", "global", "features.hooks", "true");
  auto preview = PreviewMutation(req);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  ASSERT_EQ(preview->Warnings.size(), 1u);
  EXPECT_EQ(preview->Warnings[0], harnessconfig::CodexRewriteWarning(codex_global));
  // The preview only warns; the apply refuses until the request says the rewrite is accepted.
  auto refused = ApplyMutation(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), harnessconfig::ErrRewriteNotAccepted()));
  EXPECT_EQ(ReadFile(codex_global), text);
  req.AcceptRewrite = true;
  auto out = ApplyMutation(req);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->Changed);
  // The backup holds the original text byte for byte, including the layout and comment that a
  // rewrite may lose.
  EXPECT_EQ(ReadFile(out->BackupPath), text);
}

TEST_F(Guided, ClaudeHomeComesFromTheOverrideThenTheEnvironment) {
  const std::string custom = work.Join("custom-claude");
  ::setenv("ZOLVANE_CLAUDE_HOME", custom.c_str(), 1);
  // The variable is set for this one call and removed before any assertion, so a failing check
  // cannot leave it behind for later tests. The folder is never created, which the snapshot
  // tolerates.
  auto snap = snapshot("claude-code");
  ::unsetenv("ZOLVANE_CLAUDE_HOME");
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->GlobalPath, custom + "/settings.json");
  PathContext p = paths();
  // With the variable gone, the folder named in the context decides.
  p.ClaudeHome = work.Join("given");
  auto given = ReadSnapshot("claude-code", "", home.zolvane_home(), p);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->GlobalPath, work.Join("given") + "/settings.json");
}

}  // namespace
}  // namespace zv::guidedsettings
