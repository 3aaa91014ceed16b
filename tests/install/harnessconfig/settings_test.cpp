/*
 * Exercises edits of a single setting in Claude settings.json and Codex config.toml, from the
 * preview to the bytes on disk. The fixture reads the file, then applies the edit with the
 * fingerprint from that read, as a careful caller would. A preview computes the new text and
 * writes nothing, and an apply must then write that text and back up the old file. JSON is
 * rewritten in canonical form, while TOML is edited line by line so that comments survive. Edits
 * that change nothing, are refused or meet a changed file must leave it alone.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/harnessconfig.h"
#include "install/harnessconfig/internal.h"
#include "support/testenv.h"

namespace zv::harnessconfig {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Any failure of stat counts as absent, not just a missing entry.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Bad text is
// recorded as a failure and the test goes on with a default value.
json::Value J(std::string_view text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// --- Claude settings.json ---

// One settings file in a private home; edits are applied with the
// fingerprint just read.
struct SettingsFile : ::testing::Test {
  // Inside the initialisers the parameter names hide the members, so std::move(kind) moves the
  // argument and not the member.
  SettingsFile(Format format, const std::string& rel, std::string kind)
      : format(format), path(dir.Join(rel)), kind(std::move(kind)) {}
  Source src() const {
    Source s;
    s.Path = path;
    s.Format = format;
    // Backups go below this folder, so a test run stays within its private home.
    s.Home = home.zolvane_home();
    s.BackupKind = kind;
    return s;
  }
  // Reads anew on each call, so the fingerprint fits the file as it is now. Tests of a stale
  // fingerprint call ApplySetting directly instead. A failed read is returned as it is and no
  // apply is tried.
  Result<SettingOutcome> apply(std::string_view field, const json::Value& value, bool clear,
                               SettingApplyOptions opts = {}) {
    auto read = Read(src());
    if (!read.ok()) return read.error();
    return ApplySetting(src(), read->Fingerprint, field, value, clear, opts);
  }

  // Members are initialised in this order, whatever the constructor lists; path is built from dir
  // and must come after it.
  ScopedHome home;
  TempDir dir;
  Format format;
  std::string path;
  std::string kind;
};

// The kind is also the name of the backup subfolder, which the tests look for in BackupPath.
struct ClaudeSettings : SettingsFile {
  ClaudeSettings() : SettingsFile(FormatClaudeJSON, "claude/settings.json", "hooks-json") {}
};

struct CodexSettings : SettingsFile {
  CodexSettings() : SettingsFile(FormatCodexTOML, "codex/config.toml", "codex-settings") {}
};

TEST_F(ClaudeSettings, EditsRewriteTheFileCanonicallyAndKeepUntouchedMembers) {
  // Unsorted members, odd spacing, inner order and number spellings that
  // the canonical writer must keep.
  WriteFile(path,
            "{\"zeta\": {\"b\":1, \"a\":1.50},   \"env\":{\"K\":\"a&&b<c>\"},\n"
            " \"model\":\"opus\"}");
  struct Case {
    const char* name;
    const char* field;
    json::Value value;
    bool clear;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"top-level set", "  model ", json::Value("sonnet"), false,
       "{\n  \"env\": {\n    \"K\": \"a\\u0026\\u0026b\\u003cc\\u003e\"\n  },\n"
       "  \"model\": \"sonnet\",\n  \"zeta\": {\n    \"b\": 1,\n    \"a\": 1.50\n  }\n}\n"},
      {"nested set creates the parent", "permissions.defaultMode", json::Value("plan"), false,
       "{\n  \"env\": {\n    \"K\": \"a\\u0026\\u0026b\\u003cc\\u003e\"\n  },\n"
       "  \"model\": \"opus\",\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  },\n"
       "  \"zeta\": {\n    \"b\": 1,\n    \"a\": 1.50\n  }\n}\n"},
      {"nested set sorts the changed object only", "zeta.c", json::Value(true), false,
       "{\n  \"env\": {\n    \"K\": \"a\\u0026\\u0026b\\u003cc\\u003e\"\n  },\n"
       "  \"model\": \"opus\",\n  \"zeta\": {\n    \"a\": 1.50,\n    \"b\": 1,\n"
       "    \"c\": true\n  }\n}\n"},
      {"top-level clear", "model", json::Value(), true,
       "{\n  \"env\": {\n    \"K\": \"a\\u0026\\u0026b\\u003cc\\u003e\"\n  },\n"
       "  \"zeta\": {\n    \"b\": 1,\n    \"a\": 1.50\n  }\n}\n"},
      {"clearing the last field removes the object", "env.K", json::Value(), true,
       "{\n  \"model\": \"opus\",\n  \"zeta\": {\n    \"b\": 1,\n    \"a\": 1.50\n  }\n}\n"},
  };
  // Each case starts again from these bytes, because the apply of the case before has rewritten
  // the file.
  const std::string original = ReadFile(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, original);
    auto preview = PreviewSetting(src(), c.field, c.value, c.clear);
    ASSERT_TRUE(preview.ok()) << preview.error().Message();
    EXPECT_TRUE(preview->Changed);
    EXPECT_EQ(preview->After, c.want);
    EXPECT_TRUE(preview->Warnings.empty());
    EXPECT_EQ(ReadFile(path), original) << "a preview writes nothing";

    auto out = apply(c.field, c.value, c.clear);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_TRUE(out->Changed);
    EXPECT_EQ(ReadFile(path), c.want);
    // An ASSERT, since the backup is opened by this path just below.
    ASSERT_FALSE(out->BackupPath.empty());
    EXPECT_NE(out->BackupPath.find("/backups/hooks-json/"), std::string::npos);
    // The backup holds the odd spacing and order of the old file, not a canonical copy of it.
    EXPECT_EQ(ReadFile(out->BackupPath), original);
  }
}

TEST_F(ClaudeSettings, EditsThatChangeNothingLeaveANonCanonicalFileAlone) {
  // The compact spelling matters: a canonical rewrite would differ in bytes, so Changed must be
  // judged by the members and not by comparing texts.
  const std::string original =
      "{\"model\":\"opus\",\"telemetry\":{\"enabled\":true},\"a\":{\"x\":1}}";
  WriteFile(path, original);
  struct Case {
    const char* field;
    json::Value value;
    bool clear;
  };
  // Setting an equal value and clearing an absent one are both no changes, at the top and one
  // level down. For nope.deeper even the parent is absent, and a clear must not create it.
  for (const Case& c : std::vector<Case>{{"model", json::Value("opus"), false},
                                         {"telemetry.enabled", json::Value(true), false},
                                         {"missing", json::Value(), true},
                                         {"a.missing", json::Value(), true},
                                         {"nope.deeper", json::Value(), true}}) {
    SCOPED_TRACE(c.field);
    auto preview = PreviewSetting(src(), c.field, c.value, c.clear);
    ASSERT_TRUE(preview.ok()) << preview.error().Message();
    EXPECT_FALSE(preview->Changed);
    auto out = apply(c.field, c.value, c.clear);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_FALSE(out->Changed);
    // No write means no backup either, so repeated no-op edits do not pile up copies.
    EXPECT_EQ(out->BackupPath, "");
    EXPECT_EQ(ReadFile(path), original);
  }
}

TEST_F(ClaudeSettings, MissingFileIsCreatedWithItsFolder) {
  // The read of a missing file succeeds, or the fixture would return its error here. The value is
  // a whole object, so a setting need not be a scalar.
  auto out = apply("statusLine", J(R"({"command":"x","type":"command"})"), false);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->Changed);
  // There was no earlier file to copy, so the path stays empty although the edit changed
  // something.
  EXPECT_EQ(out->BackupPath, "");
  EXPECT_EQ(ReadFile(path),
            "{\n  \"statusLine\": {\n    \"command\": \"x\",\n    \"type\": \"command\"\n  }\n}\n");
}

TEST_F(ClaudeSettings, RefusalsWriteNothing) {
  const std::string original = R"({"s":"text","arr":[1],"o":{"inner":"v"}})";
  WriteFile(path, original);
  struct Case {
    const char* field;
    json::Value value;
    bool clear;
    const char* want;
  };
  // A null value is refused unless the edit is a clear. A parent that is not an object is refused
  // for set and clear alike, rather than replaced, and the message names the segment where the
  // walk stopped: "s" at the top, nested "inner" below o.
  const std::vector<Case> cases = {
      {"  ", json::Value("x"), false, "harnessconfig: field is required"},
      {"model", json::Value(), false, "harnessconfig: value is required"},
      {"s.x", json::Value(1), false,
       "harnessconfig: parse \"s\": json: cannot unmarshal string into an object"},
      {"arr.x", json::Value(), true,
       "harnessconfig: parse \"arr\": json: cannot unmarshal array into an object"},
      {"o.inner.deep", json::Value(1), false,
       "harnessconfig: parse nested \"inner\": json: cannot unmarshal string into an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto preview = PreviewSetting(src(), c.field, c.value, c.clear);
    ASSERT_FALSE(preview.ok());
    EXPECT_EQ(preview.error().Message(), c.want);
    EXPECT_TRUE(errors::As<ValidationError>(preview.error()));
    auto out = apply(c.field, c.value, c.clear);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.want);
  }
  // One check after the loop is enough, since the file is not written again between the cases.
  EXPECT_EQ(ReadFile(path), original);

  // An array as the root has no members to edit, so it is refused and not replaced by an object.
  WriteFile(path, "[1]");
  auto bad = PreviewSetting(src(), "model", json::Value("x"), false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "harnessconfig: parse JSON: json: cannot unmarshal array into an object");
  EXPECT_EQ(ReadFile(path), "[1]");
}

TEST_F(ClaudeSettings, StaleFingerprintIsAConflictAndWritesNothing) {
  WriteFile(path, R"({"model":"opus"})");
  auto read = Read(src());
  ASSERT_TRUE(read.ok());
  // Another writer changes the file after the fingerprint was taken. The same field is involved,
  // so applying the edit anyway would silently discard that change.
  WriteFile(path, R"({"model":"haiku"})");
  auto out = ApplySetting(src(), read->Fingerprint, "model", json::Value("sonnet"), false);
  ASSERT_FALSE(out.ok());
  const ConflictError* conflict = errors::As<ConflictError>(out.error());
  ASSERT_NE(conflict, nullptr);
  // The conflict reports the fingerprint that the caller passed in.
  EXPECT_EQ(conflict->Expected, read->Fingerprint);
  EXPECT_EQ(ReadFile(path), R"({"model":"haiku"})");
}

TEST_F(ClaudeSettings, PreviewRefusesAReadOfAnotherKind) {
  ReadResult read;
  read.Source = src();
  // The format fits and a ClaudeDoc is set, yet neither makes this a settings read. The preview
  // answers with an error instead of treating the gap as an empty file.
  read.Claude = ClaudeDoc{};
  auto out = PreviewSettingsClaude("model", json::Value("x"), false, read);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "harnessconfig: document is not Claude settings JSON");
}

// --- Codex config.toml ---

constexpr const char* kCodexFile = R"(# my settings
model = "o3"   # default

# --- zv-managed-mcp-runtime-start ---
[mcp_servers.zv]
command = "zv"
# --- zv-managed-mcp-runtime-end ---
)";

// Runs the fields through preview and apply on a file that has comments and a fenced block, and
// expects everything but the edited line to stay.
TEST_F(CodexSettings, EachFieldIsSetAndClearedLineByLine) {
  struct Case {
    const char* name;
    const char* field;
    json::Value value;
    bool clear;
    const char* want;
  };
  // A replaced value keeps the comment behind it, while a cleared key takes its whole line along.
  // New top-level keys go right after model, because a bare key below [mcp_servers.zv] would
  // belong to that table. For the same reason features.hooks needs a header of its own, placed
  // after the end fence. The field name is trimmed, but the value " o4 " is stored with its
  // spaces.
  const std::vector<Case> cases = {
      {"model replaced in place", "model", json::Value("gpt-5"), false,
       "# my settings\nmodel = \"gpt-5\"   # default\n\n"
       "# --- zv-managed-mcp-runtime-start ---\n[mcp_servers.zv]\ncommand = \"zv\"\n"
       "# --- zv-managed-mcp-runtime-end ---\n"},
      {"model stored untrimmed", " model ", json::Value(" o4 "), false,
       "# my settings\nmodel = \" o4 \"   # default\n\n"
       "# --- zv-managed-mcp-runtime-start ---\n[mcp_servers.zv]\ncommand = \"zv\"\n"
       "# --- zv-managed-mcp-runtime-end ---\n"},
      {"model cleared", "model", json::Value(), true,
       "# my settings\n\n"
       "# --- zv-managed-mcp-runtime-start ---\n[mcp_servers.zv]\ncommand = \"zv\"\n"
       "# --- zv-managed-mcp-runtime-end ---\n"},
      {"sandbox_mode added", "sandbox_mode", json::Value("read-only"), false,
       "# my settings\nmodel = \"o3\"   # default\nsandbox_mode = \"read-only\"\n\n"
       "# --- zv-managed-mcp-runtime-start ---\n[mcp_servers.zv]\ncommand = \"zv\"\n"
       "# --- zv-managed-mcp-runtime-end ---\n"},
      {"approval_policy added", "approval_policy", json::Value("never"), false,
       "# my settings\nmodel = \"o3\"   # default\napproval_policy = \"never\"\n\n"
       "# --- zv-managed-mcp-runtime-start ---\n[mcp_servers.zv]\ncommand = \"zv\"\n"
       "# --- zv-managed-mcp-runtime-end ---\n"},
      {"features.hooks appended as a table", "features.hooks", json::Value(true), false,
       "# my settings\nmodel = \"o3\"   # default\n\n"
       "# --- zv-managed-mcp-runtime-start ---\n[mcp_servers.zv]\ncommand = \"zv\"\n"
       "# --- zv-managed-mcp-runtime-end ---\n\n[features]\nhooks = true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the start text, so that no case builds on the edit before it.
    WriteFile(path, kCodexFile);
    auto preview = PreviewSetting(src(), c.field, c.value, c.clear);
    ASSERT_TRUE(preview.ok()) << preview.error().Message();
    EXPECT_TRUE(preview->Changed);
    // Before carries the text of the file as read, to be shown next to After.
    EXPECT_EQ(preview->Before, kCodexFile);
    EXPECT_EQ(preview->After, c.want);
    // An edit that the line editor can make loses no comments, so there is nothing to warn about.
    EXPECT_TRUE(preview->Warnings.empty());
    EXPECT_EQ(ReadFile(path), kCodexFile);

    auto out = apply(c.field, c.value, c.clear);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_TRUE(out->Changed);
    EXPECT_TRUE(out->Warnings.empty());
    EXPECT_EQ(ReadFile(path), c.want);
    EXPECT_NE(out->BackupPath.find("/backups/codex-settings/"), std::string::npos);
  }
}

TEST_F(CodexSettings, NoOpEditsWriteNothing) {
  // The features table exists but has no hooks key, which the last two cases need.
  const std::string original = "model = \"o3\"\n[features]\nother = 1\n";
  struct Case {
    const char* field;
    json::Value value;
    bool clear;
  };
  // An absent features.hooks counts as false, so setting it to false changes nothing and adds no
  // line.
  for (const Case& c : std::vector<Case>{{"model", json::Value("o3"), false},
                                         {"sandbox_mode", json::Value(), true},
                                         {"features.hooks", json::Value(false), false},
                                         {"features.hooks", json::Value(), true}}) {
    SCOPED_TRACE(c.field);
    WriteFile(path, original);
    auto out = apply(c.field, c.value, c.clear);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_FALSE(out->Changed);
    EXPECT_EQ(out->BackupPath, "");
    EXPECT_EQ(ReadFile(path), original);
  }
}

TEST_F(CodexSettings, ClearingTheOnlyFeatureLeavesTheEmptyHeader) {
  // The two ways of editing differ here: the line editor removes just the hooks line, while the
  // edit of the decoded document below drops the emptied table.
  WriteFile(path, "model = \"o3\"\n\n[features]\nhooks = true\n");
  auto out = apply("features.hooks", json::Value(), true);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->Changed);
  EXPECT_EQ(ReadFile(path), "model = \"o3\"\n\n[features]\n");
  // The header that stays reads as an empty table, as if it were absent.
  TOMLTable want;
  // The expected document has no features at all, so equality holds only if an empty table is
  // treated like an absent one. Without that, the line edit would not match the intended document.
  want["model"] = TOMLValue("o3");
  EXPECT_TRUE(CodexTextSemanticallyEqual(ReadFile(path), want));
  TOMLTable doc;
  doc["features"] = TOMLValue(TOMLTable{{"hooks", TOMLValue(true)}});
  // The inner star reads the changed flag from the result; the edit itself is made in place on
  // doc.
  ASSERT_TRUE(*ApplyCodexFeaturesHooks(doc, json::Value(), true));
  EXPECT_EQ(doc.count("features"), 0u);
}

TEST_F(CodexSettings, ClearingOneOfTwoFeaturesKeepsTheTable) {
  TOMLTable doc;
  // The second key keeps the table from becoming empty, so only hooks may go.
  doc["features"] = TOMLValue(TOMLTable{{"hooks", TOMLValue(true)}, {"web", TOMLValue(true)}});
  auto changed = ApplyCodexFeaturesHooks(doc, json::Value(), true);
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  ASSERT_EQ(doc.count("features"), 1u);
  EXPECT_EQ(doc["features"].AsTable()->count("hooks"), 0u);
  EXPECT_EQ(doc["features"].AsTable()->count("web"), 1u);
}

TEST_F(CodexSettings, ValuesOfAnotherKindAreReplaced) {
  TOMLTable doc;
  // Both entries have the wrong kind on purpose. Unlike the JSON editor, which refuses a parent
  // that is not an object, this one overwrites them.
  doc["model"] = TOMLValue(int64_t{3});
  doc["features"] = TOMLValue("on");
  ASSERT_TRUE(*ApplyCodexTopLevel(doc, "model", json::Value("o3"), false));
  EXPECT_EQ(*doc["model"].AsString(), "o3");
  // The string "on" gives way to a new table, since hooks can only live in one.
  ASSERT_TRUE(*ApplyCodexFeaturesHooks(doc, json::Value(true), false));
  ASSERT_TRUE(doc["features"].IsTable());
  EXPECT_EQ(*doc["features"].AsTable()->at("hooks").AsBool(), true);
}

TEST_F(CodexSettings, RefusalsWriteNothing) {
  WriteFile(path, kCodexFile);
  struct Case {
    const char* field;
    json::Value value;
    bool clear;
    const char* want;
  };
  // Field names are matched with their case and as a whole, so "Model" and the bare "features" are
  // unknown. A string of spaces counts as empty, although spaces around real text are kept. Values
  // are not converted: true is no string and "yes" is no boolean.
  const std::vector<Case> cases = {
      {"", json::Value("x"), false, "harnessconfig: field is required"},
      {"Model", json::Value("x"), false, "harnessconfig: unsupported codex field \"Model\""},
      {"features", json::Value(true), false, "harnessconfig: unsupported codex field \"features\""},
      {"model", json::Value("   "), false, "harnessconfig: model must be a non-empty string"},
      {"approval_policy", json::Value(true), false,
       "harnessconfig: approval_policy must be a non-empty string"},
      {"features.hooks", json::Value("yes"), false,
       "harnessconfig: features.hooks must be a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto preview = PreviewSetting(src(), c.field, c.value, c.clear);
    ASSERT_FALSE(preview.ok());
    EXPECT_EQ(preview.error().Message(), c.want);
    auto out = apply(c.field, c.value, c.clear);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.want);
  }
  EXPECT_EQ(ReadFile(path), kCodexFile);

  // The source says Codex, but the read carries no parsed document, and the preview must notice
  // that rather than go by the format.
  ReadResult claude_read;
  claude_read.Source = src();
  auto wrong = PreviewSettingsCodex("model", json::Value("x"), false, claude_read);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "harnessconfig: document is not Codex TOML");
}

// The line editor cannot place a key under a parent written inline, so the
// edit needs the canonical rewrite, which would drop the comments and
// fences. The preview says so, and the apply waits for consent.
TEST_F(CodexSettings, ACanonicalRewriteIsWarnedAboutAndAppliedOnlyWhenAccepted) {
  // A TOML inline table is closed where it is written, so no later line or header can add hooks to
  // it. The rest of the file supplies the comments and fences that a rewrite would lose.
  const std::string text = "features = { web = true }\n" + std::string(kCodexFile);
  WriteFile(path, text);
  auto preview = PreviewSetting(src(), "features.hooks", json::Value(true), false);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  EXPECT_TRUE(preview->Changed);
  ASSERT_EQ(preview->Warnings.size(), 1u);
  EXPECT_EQ(preview->Warnings[0], CodexRewriteWarning(path));

  // The default options do not accept a rewrite, so the apply stops with the same text that the
  // preview gave as its warning.
  auto refused = apply("features.hooks", json::Value(true), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ErrRewriteNotAccepted()));
  EXPECT_EQ(refused.error().Message(),
            "harnessconfig: canonical rewrite not accepted: " + CodexRewriteWarning(path));
  EXPECT_EQ(ReadFile(path), text);
  // The refusal comes before the backup step, so not even the folder is made.
  EXPECT_FALSE(exists(home.zolvane_home() + "/backups"));

  SettingApplyOptions accept;
  accept.AcceptRewrite = true;
  auto out = apply("features.hooks", json::Value(true), false, accept);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->Changed);
  // Consent does not silence the warning; the outcome still carries it.
  ASSERT_EQ(out->Warnings.size(), 1u);
  // After a rewrite, the backup is where the comments and fences can still be found.
  EXPECT_EQ(ReadFile(out->BackupPath), text);
  // The result is checked by value, not by text: hooks was added and web, which shared the inline
  // table, is still there.
  auto after = Read(src());
  ASSERT_TRUE(after.ok());
  const TOMLValue* hooks = LookupTOML(after->Codex->Doc, {"features", "hooks"});
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(*hooks->AsBool(), true);
  EXPECT_EQ(*LookupTOML(after->Codex->Doc, {"features", "web"})->AsBool(), true);
}

TEST_F(CodexSettings, StaleFingerprintIsAConflict) {
  WriteFile(path, kCodexFile);
  auto read = Read(src());
  ASSERT_TRUE(read.ok());
  // The file is replaced between the read and the apply, so the fingerprint no longer fits, and
  // the edit must not be made on the new text.
  WriteFile(path, "model = \"other\"\n");
  auto out = ApplySetting(src(), read->Fingerprint, "model", json::Value("o4"), false);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(errors::As<ConflictError>(out.error()));
  EXPECT_EQ(ReadFile(path), "model = \"other\"\n");
}

TEST_F(CodexSettings, InvalidTomlFailsTheReadAndIsNotTouched) {
  WriteFile(path, "model = \n");
  // The fixture fails at its own read and never gets to ApplySetting. PreviewSetting below reads
  // the file itself and reports the same kind of error.
  auto out = apply("model", json::Value("o3"), false);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(errors::Is(out.error(), ErrReadOrWrite()));
  auto preview = PreviewSetting(src(), "model", json::Value("o3"), false);
  ASSERT_FALSE(preview.ok());
  EXPECT_TRUE(errors::Is(preview.error(), ErrReadOrWrite()));
  // The broken text stays as it was, so whoever wrote it can still repair it by hand.
  EXPECT_EQ(ReadFile(path), "model = \n");
}

}  // namespace
}  // namespace zv::harnessconfig
