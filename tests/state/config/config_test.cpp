/*
 * Checks how config.yaml is loaded, saved, edited and created, mostly by comparing whole documents
 * byte for byte so that a moved comment or blank line fails. Typed saves go from a file into a
 * Config record and back, while leaf edits take document text and return new text, so the caller
 * has to write the result. An Error tests true when it holds a failure, which is why ASSERT_FALSE
 * around a call means it succeeded. Tests that read the user's own file run under a ScopedHome.
 * The adapter id source outlives a single call, so the test that sets it must clear it again.
 */
#include "state/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <vector>

#include "state/config/steps.h"
#include "state/configschema/configschema.h"
#include "support/testenv.h"

namespace zv::config {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Taken from the schema code rather than typed out here, so the expected texts follow any change
// to the directive. It must already end in a newline, since the tests append the first key
// straight after it.
const std::string kDirective = configschema::DirectiveLine();

uint32_t ModeOf(const std::string& path) {
  // EXPECT_EQ does not stop the function, so the zeroed struct matters: when stat fails, the
  // result is mode 0 rather than whatever was on the stack.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so a regular file and a directory can both be compared with
  // plain values such as 0600 and 0700.
  return st.st_mode & 0777;
}

struct timespec MtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// getline yields no extra empty entry for a final newline: "a\nb\n" gives two lines, not three.
// The line count of the .gitignore test depends on this.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// A hand-written user file: comments above keys, end-of-line comments,
// blank lines, keys the typed model does not own, flow mappings.
const char kUserFile[] =
    "# yaml-language-server: $schema=https://releases.zolvane.dev/schemas/config/v1.json\n"
    "# My zv settings.\n"
    "\n"
    "# Hook switches, by script name.\n"
    "hooks:\n"
    "    simplify-gate: false # too noisy\n"
    "    privacy-block: true\n"
    "\n"
    "# Provider choice.\n"
    "provider:\n"
    "    default: anthropic\n"
    "\n"
    "# About updates.\n"
    "updates: # the self-update\n"
    "    # inside updates\n"
    "    enabled: true\n"
    "    channel: stable\n"
    "extensions:\n"
    "    my_tool: {url: \"https://x.invalid\", n: 1}\n"
    "statusline_layout: {\"lines\": [[\"a\", \"b\"]]}\n"
    "api:\n"
    "    token: secret-token\n"
    "# the end\n";

TEST(ConfigSave, MissingFileGetsDirectiveKitAndTelemetry) {
  TempDir dir;
  const std::string path = dir.Join("home/config.yaml");
  ASSERT_FALSE(SaveConfig(path, Config{}));
  // An empty record still writes kit and telemetry, while the other typed sections are left out
  // when they hold nothing. A new section that appears here by default would change every fresh
  // file.
  EXPECT_EQ(ReadFile(path), kDirective + "kit: {}\ntelemetry:\n    enabled: false\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  // The parent folder did not exist, so the save had to create it, and it must be closed to other
  // users just as the file is.
  EXPECT_EQ(ModeOf(dir.Join("home")), 0700u);
  auto back = LoadConfig(path);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->Telemetry.Enabled);
}

// Changes one value and empties one section, then compares the whole file. Hooks, extensions and
// statusline_layout must come back exactly as typed, including their flow style and quotes.
TEST(ConfigSave, TypedSaveKeepsEverythingOutsideItsSections) {
  TempDir dir;
  const std::string path = dir.Join("config.yaml");
  WriteFile(path, kUserFile);
  auto cfg = LoadConfig(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Provider.Default, "anthropic");
  EXPECT_TRUE(cfg->Updates.Enabled);
  EXPECT_EQ(cfg->API.Token, "secret-token");
  cfg->Updates.Channel = "beta";
  // The token was the only value under api, so clearing it must remove the whole section instead
  // of leaving an empty key behind.
  cfg->API.Token.clear();
  ASSERT_FALSE(SaveConfig(path, *cfg));
  // Besides the channel line, three things differ from the input: api is gone, and kit and
  // telemetry, which the file lacked, are added after the last remaining key. They go above "# the
  // end", so the closing comment stays last.
  EXPECT_EQ(ReadFile(path),
            "# yaml-language-server: $schema=https://releases.zolvane.dev/schemas/config/v1.json\n"
            "# My zv settings.\n"
            "\n"
            "# Hook switches, by script name.\n"
            "hooks:\n"
            "    simplify-gate: false # too noisy\n"
            "    privacy-block: true\n"
            "\n"
            "# Provider choice.\n"
            "provider:\n"
            "    default: anthropic\n"
            "\n"
            "# About updates.\n"
            "updates: # the self-update\n"
            "    # inside updates\n"
            "    enabled: true\n"
            "    channel: beta\n"
            "extensions:\n"
            "    my_tool: {url: \"https://x.invalid\", n: 1}\n"
            "statusline_layout: {\"lines\": [[\"a\", \"b\"]]}\n"
            "kit: {}\n"
            "telemetry:\n"
            "    enabled: false\n"
            "# the end\n");
}

TEST(ConfigSave, SavingTheSameRecordWritesNothing) {
  TempDir dir;
  const std::string path = dir.Join("config.yaml");
  ASSERT_FALSE(SaveConfig(path, Config{}));
  Config c;
  c.Kit.Channel = "beta";
  // Zero and false are real settings here, not "unset". If the save dropped them as empty values,
  // the reload would fall back to defaults and the checks at the end of this test would fail.
  c.Backups.KeepLast = 0;
  c.Secrets.Hints = false;
  c.UsageLimits.Advanced.Providers = {{"openai", true}, {"anthropic", false}};
  c.AutoUpdate.Projects = {"/a", "/b"};
  ASSERT_FALSE(SaveConfig(path, c));
  const std::string before = ReadFile(path);
  // Equal text alone would not show that the write was skipped, as a rewrite can produce the same
  // bytes. The pause of 20 ms after this gives any rewrite a different modification time.
  const auto mtime = MtimeOf(path);
  ::usleep(20000);
  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.ok());
  ASSERT_FALSE(SaveConfig(path, *loaded));
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(MtimeOf(path).tv_nsec, mtime.tv_nsec);
  EXPECT_EQ(MtimeOf(path).tv_sec, mtime.tv_sec);
  EXPECT_EQ(loaded->Backups.KeepLast, 0);
  EXPECT_TRUE(loaded->Secrets.HintsDisabled());
  // The record never set this switch, so it also shows that kit recovery counts as enabled when
  // the file says nothing about it.
  EXPECT_TRUE(loaded->Updates.KitRecoveryEnabled());
}

// A save merges into the document on disk, so it needs a mapping it can parse. Each of these texts
// would lose content if it were simply replaced: a commented template, a list, and a flow list
// that is never closed.
TEST(ConfigSave, RefusesToReplaceWhatItCannotMerge) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"# a commented template\n# kit:\n#   default: torvik\n",
       "the file holds only comments and no settings"},
      {"- a\n- b\n", "config document is not a mapping"},
      {"kit: [1\n", "setup: parse existing config for merge: yaml: line 2"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Join("config.yaml");
    WriteFile(path, c.text);
    Error e = SaveConfig(path, Config{});
    ASSERT_TRUE(e) << c.text;
    EXPECT_NE(e.Message().find(c.want), std::string::npos) << e.Message();
    // The error alone is not enough; the user's text must survive the refused save unchanged.
    EXPECT_EQ(ReadFile(path), c.text) << "nothing may be written";
  }
}

TEST(ConfigLoad, WrongShapesAndReaders) {
  TempDir dir;
  const std::string path = dir.Join("config.yaml");
  // A missing file is not an error: loading gives a usable record, so callers need no separate
  // check for existence.
  auto missing = LoadConfig(path);
  ASSERT_TRUE(missing.ok());
  WriteFile(path, "kit: [1]\n");
  auto bad = LoadConfig(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "setup: parse config " + path +
                ": yaml: line 1: cannot unmarshal !!seq into kit (a mapping)");
  WriteFile(path, "telemetry:\n    enabled: yes\n");
  EXPECT_FALSE(LoadConfig(path).ok()) << "yes is a string, not a boolean";
  // One document covers three rules: an alias is followed to its anchor (kit takes channel beta
  // from base), an unknown top-level key does not fail the load, and an odd backup scope is
  // reported later by the resolver instead of by the load.
  WriteFile(path, "base: &k {channel: beta}\nkit: *k\nbackups: {scope: \" Full \"}\nunknown: 1\n");
  auto aliased = LoadConfig(path);
  ASSERT_TRUE(aliased.ok()) << aliased.error().Message();
  EXPECT_EQ(aliased->Kit.Channel, "beta");
  BackupScope s = ResolveBackupScope(*aliased);
  // This is the fallback, not a case-insensitive match. " Full " is trimmed to "Full", which is
  // not a known scope, so the resolver warns and picks full. An unset scope gives lean instead, so
  // a mistyped value keeps the larger backup.
  EXPECT_EQ(s.scope, "full");
  EXPECT_EQ(s.warning, "setup: unknown backups.scope \"Full\", defaulting to full");
  EXPECT_EQ(ResolveBackupScope(Config{}).scope, "lean");
  // Trimming and lowercasing come first, then the name is checked; a name that is not a release
  // channel, such as "dev", comes back as an empty string rather than an error.
  EXPECT_EQ(NormalizeReleaseChannel(" Beta "), "beta");
  EXPECT_EQ(NormalizeReleaseChannel("dev"), "");
}

TEST(ConfigReaders, UserFileReaders) {
  ScopedHome home;
  const std::string path = home.zolvane_home() + "/config.yaml";
  EXPECT_FALSE(RoutineBackupsEnabled()) << "a missing file answers false";
  // With no file to consult, the channel follows the running version: a beta build stays on beta,
  // and a version such as "dev" falls to stable. Further down, updates.channel in the file wins
  // over the plain version 1.2.0.
  EXPECT_EQ(CLIUpdateChannel("1.2.0-beta.1"), "beta");
  EXPECT_EQ(CLIUpdateChannel("dev"), "stable");
  WriteFile(path,
            "backups: {enabled: true}\nkit: {channel: ' beta '}\nupdates: {channel: BETA}\n"
            "secrets: {backend: file, hints: false}\n");
  EXPECT_TRUE(RoutineBackupsEnabled());
  EXPECT_EQ(PersistedKitChannel(), "beta");
  EXPECT_EQ(CLIUpdateChannel("1.2.0"), "beta");
  auto secrets = HostSecretsSection("");
  ASSERT_TRUE(secrets.ok());
  EXPECT_EQ(secrets->backend, "file");
  EXPECT_EQ(secrets->hints, false);
  // Only the secrets section matters to its reader.
  WriteFile(path, "kit: [broken]\nsecrets: {vault_path: /v}\n");
  // The text is valid YAML, but kit has the wrong shape, so the typed load fails. A failed load
  // must not switch backups off, unlike a file that is absent. The secrets reader still works on
  // the same text because it does not decode kit.
  EXPECT_TRUE(RoutineBackupsEnabled()) << "an unreadable file answers true";
  auto only = HostSecretsSection(home.zolvane_home());
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->vault_path, "/v");
  WriteFile(path, "secrets: [1]\n");
  auto bad = HostSecretsSection("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().substr(0, 15), "secrets: parse ");
}

// --- Leaf edits ---------------------------------------------------------------

TEST(ConfigLeaf, UpsertChangesOnlyItsLine) {
  auto out = UpsertConfigLeaf(kUserFile, {"hooks", "privacy-block"}, yamlx::Node::Bool(false));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  auto a = Lines(kUserFile), b = Lines(*out);
  // This must be an ASSERT: the loop below indexes both vectors with the same i, so unequal
  // lengths would read past the end of the shorter one.
  ASSERT_EQ(a.size(), b.size());
  int changed = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) {
      ++changed;
      EXPECT_EQ(b[i], "    privacy-block: false");
    }
  EXPECT_EQ(changed, 1);
}

// A missing section is created after the last key but above the trailing comment, so "# tail"
// stays at the end. Empty text is accepted as a document without keys, in contrast to a list at
// the root.
TEST(ConfigLeaf, UpsertAppendsMissingParents) {
  auto out =
      UpsertConfigLeaf("kit: {}\n# tail\n", {"hooks", "simplify-gate"}, yamlx::Node::Bool(false));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "kit: {}\nhooks:\n    simplify-gate: false\n# tail\n");
  auto empty = UpsertConfigLeaf("", {"hooks", "simplify-gate"}, yamlx::Node::Bool(false));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "hooks:\n    simplify-gate: false\n");
}

TEST(ConfigLeaf, RefusalsWriteNothing) {
  // The existing value 1 at "a" is not turned into a mapping to make room for "b"; the error names
  // the part of the path that stands in the way.
  auto scalar = UpsertConfigLeaf("a: 1\n", {"a", "b"}, yamlx::Node::Int(2));
  ASSERT_FALSE(scalar.ok());
  EXPECT_EQ(scalar.error().Message(), "setup: config path \"a\" is not a mapping");
  // All three edits share one rule for the root and must give the same message. Each pass runs a
  // single operation, chosen by name, on the same list document.
  for (auto* op : {"upsert", "delete", "merge"}) {
    Error e;
    std::string op_name = op;
    if (op_name == "upsert") e = UpsertConfigLeaf("- x\n", {"a"}, yamlx::Node::Int(1)).error();
    if (op_name == "delete") e = DeleteConfigLeaf("- x\n", {"a"}).error();
    if (op_name == "merge") e = MergeDocumentSections("- x\n", {{"a", json::Value(1)}}).error();
    EXPECT_EQ(e.Message(), "setup: config document is not a mapping") << op;
  }
  EXPECT_EQ(UpsertConfigLeaf("a: 1\n", {}, yamlx::Node::Int(1)).error().Message(),
            "setup: empty config path");
}

TEST(ConfigLeaf, DeleteRemovesEmptyParentsAndNothingElse) {
  const std::string text =
      "# header\n\n# about agent models\nagent_models:\n    codex:\n        opus: gpt-5\nkit: {}\n";
  auto absent = DeleteConfigLeaf(text, {"agent_models", "codex", "sonnet"});
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->removed);
  EXPECT_EQ(absent->document, text);
  // Removing opus leaves codex empty, and removing codex leaves agent_models empty, so both
  // parents go too. "# header" survives because a blank line separates it from the section's own
  // comment.
  auto gone = DeleteConfigLeaf(text, {"agent_models", "codex", "opus"});
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->removed);
  EXPECT_EQ(gone->document, "# header\n\nkit: {}\n") << "a key's own comment goes with it";
  auto sibling = DeleteConfigLeaf("a:\n    b: 1\n    c: 2\n", {"a", "b"});
  ASSERT_TRUE(sibling.ok());
  EXPECT_EQ(sibling->document, "a:\n    c: 2\n");
  auto only = DeleteConfigLeaf("a: 1\n", {"a"});
  ASSERT_TRUE(only.ok());
  // The root is not an empty parent to be removed: deleting the last key leaves an empty mapping,
  // so the document is still one that can be merged into.
  EXPECT_EQ(only->document, "{}\n");
}

// The file wins over the incoming sections: simplify-gate stays false although the merge offers
// true, and only new-hook is added beside it. Whole sections that are missing follow in the map's
// sorted order, so assertions comes before coding_level.
TEST(ConfigLeaf, MergeKeepsExistingValues) {
  std::map<std::string, json::Value> sections;
  sections["hooks"] = *json::Decode(R"({"simplify-gate": true, "new-hook": false})");
  sections["coding_level"] = json::Value(3);
  sections["assertions"] = *json::Decode(R"([{"pattern": "*.go"}])");
  auto out = MergeDocumentSections("# mine\nhooks:\n    simplify-gate: false # no\n", sections);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "# mine\nhooks:\n    simplify-gate: false # no\n    new-hook: false\n"
            "assertions:\n    - pattern: \"*.go\"\ncoding_level: 3\n");
  auto fresh = MergeDocumentSections("", sections);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->substr(0, 12), "assertions:\n") << "sorted key order";
}

TEST(ConfigLeaf, JSONValueKeepsItsFlowForm) {
  auto node = JSONValueNode(R"({"lines": [["a", "b"]]})");
  ASSERT_TRUE(node.ok());
  auto out = UpsertConfigLeaf("kit: {}\n", {"statusline_layout"}, *node);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "kit: {}\nstatusline_layout: {\"lines\": [[\"a\", \"b\"]]}\n");
  // The text is a valid YAML flow mapping, but its key has no quotes. The value must be strict
  // JSON, so being readable as YAML is not enough.
  EXPECT_EQ(JSONValueNode("{a: 1}").error().Message(), "setup: value is not valid JSON");
}

// --- Locked mutation ------------------------------------------------------------

TEST(ConfigMutate, ChangeErrorsWriteNothing) {
  TempDir dir;
  const std::string path = dir.Join("config.yaml");
  const Error mine = Error::Sentinel("mine");
  auto r = MutateConfig(path, [&](Config&) { return mine; });
  ASSERT_FALSE(r.ok());
  // The callback's own error must still be recognisable to the caller after passing through the
  // mutation, so identity is tested here and not just the message.
  EXPECT_TRUE(errors::Is(r.error(), mine));
  EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "no file written";
  auto ok = MutateConfig(path, [](Config& c) {
    c.Provider.Default = "openai";
    return Error();
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Provider.Default, "openai");
  // The lock is a separate file beside the config and remains after the change.
  EXPECT_EQ(ModeOf(path + ".lock"), 0600u);
}

// Two processes change one file at once, one through the typed mutation and
// one through leaf edits under the same lock: no change may be lost.
TEST(ConfigMutate, TwoProcessesBothLand) {
  TempDir dir;
  const std::string path = dir.Join("config.yaml");
  ASSERT_FALSE(SaveConfig(path, Config{}));
  constexpr int kRounds = 40;
  // The parent gets the child's pid back. The child never returns from here: it ends in _exit,
  // which skips exit handlers and the flushing of buffers inherited from the parent, and so keeps
  // the test runner from carrying on in two processes.
  auto run_child = [&](int which) -> pid_t {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    bool ok = true;
    for (int i = 0; i < kRounds && ok; ++i) {
      if (which == 0) {
        auto r = MutateConfig(path, [](Config& c) {
          c.UsageLimits.RefreshIntervalSeconds += 1;
          return Error();
        });
        ok = r.ok();
      } else {
        // Reading, editing and writing all have to happen inside one hold of the lock. With the
        // read outside it, the other process could save a new counter in between, and this write
        // would put the old one back.
        Error e = WithConfigLock(path, [&]() -> Error {
          std::string text = ReadFile(path);
          auto out =
              UpsertConfigLeaf(text, {"extensions", "n" + std::to_string(i)}, yamlx::Node::Int(i));
          if (!out.ok()) return out.error();
          return WriteConfigDocument(path, *out);
        });
        ok = !e;
      }
    }
    ::_exit(ok ? 0 : 1);
  };
  pid_t a = run_child(0);
  pid_t b = run_child(1);
  int status = 0;
  ASSERT_EQ(::waitpid(a, &status, 0), a);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(::waitpid(b, &status, 0), b);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto cfg = LoadConfig(path);
  ASSERT_TRUE(cfg.ok());
  // Each process leaves a full count of its own work: 40 increments give 40, and keys n0 to n39
  // give 40 entries. A single lost update makes one of the two numbers fall short.
  EXPECT_EQ(cfg->UsageLimits.RefreshIntervalSeconds, kRounds);
  auto doc = yamlx::Parse(ReadFile(path));
  ASSERT_TRUE(doc.ok());
  const yamlx::Node* ext = doc->root->Get("extensions");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->size(), static_cast<size_t>(kRounds));
}

// A writer killed between its temporary file and the rename leaves the
// file beside the config; it is young, so the age-based sweep keeps it. The
// config lock proves its writer gone: the next locked change (or the
// reclaim alone) clears it, and only the temporary files of that config.
TEST(ConfigMutate, KilledWritersTemporaryFilesAreClearedUnderTheLock) {
  struct Case {
    const char* name;
    std::function<Error(const std::string&)> act;
  };
  const std::vector<Case> cases = {
      {"reclaim", [](const std::string& path) { return ReclaimConfigTemps(path); }},
      {"mutate", [](const std::string& path) {
         return MutateConfig(path, [](Config&) { return Error(); }).error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("config.yaml");
    // The names cleared are ".zv-tmp.", the config's file name, ".tmp-" and then digits. The names
    // in the next list each break one part of that pattern.
    const std::vector<std::string> dead = {".zv-tmp.config.yaml.tmp-12345",
                                           ".zv-tmp.config.yaml.tmp-7"};
    const std::vector<std::string> kept = {
        ".zv-tmp.other.yaml.tmp-1",            // another file's writer
        ".zv-tmp.config.yaml.tmp-1.tmp-2",     // a temporary of "config.yaml.tmp-1"
        ".zv-tmp.config.yaml.tmp-x",           // not a unique temporary name
        "config.yaml.tmp-3",                   // the user's own file
    };
    for (const std::string& n : dead) WriteFile(dir.Join(n), "torn");
    for (const std::string& n : kept) WriteFile(dir.Join(n), "keep");
    ASSERT_FALSE(c.act(path));
    for (const std::string& n : dead) EXPECT_EQ(::access(dir.Join(n).c_str(), F_OK), -1) << n;
    for (const std::string& n : kept) EXPECT_EQ(ReadFile(dir.Join(n)), "keep") << n;
  }
  // With nothing to clear, the reclaim takes no lock and writes nothing.
  TempDir empty;
  ASSERT_FALSE(ReclaimConfigTemps(empty.Join("config.yaml")));
  EXPECT_EQ(::access(empty.Join("config.yaml.lock").c_str(), F_OK), -1);
}

TEST(ConfigMutate, OnboardChannels) {
  ScopedHome home;
  const std::string path = home.zolvane_home() + "/config.yaml";
  EXPECT_FALSE(FillOnboardChannels("Beta ", true, "1.0.0"));
  EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "a valid flag writes nothing";
  Error bad = FillOnboardChannels("nightly", true, "1.0.0");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(),
            "unsupported release channel: --channel \"nightly\" is not supported; use stable or "
            "beta");
  // Without a flag, the channel is filled from the version, so 1.0.0-beta.2 writes beta. With
  // updates.channel already set to stable, the same call leaves the user's choice alone, and
  // kit.channel is not filled in either case.
  ASSERT_FALSE(FillOnboardChannels("", false, "1.0.0-beta.2"));
  EXPECT_EQ(LoadConfig(path)->Updates.Channel, "beta");
  WriteFile(path, "updates:\n    channel: stable\n");
  ASSERT_FALSE(FillOnboardChannels("", false, "1.0.0-beta.2"));
  EXPECT_EQ(LoadConfig(path)->Updates.Channel, "stable");
  EXPECT_EQ(LoadConfig(path)->Kit.Channel, "");
}

// --- Project scaffold -------------------------------------------------------------

TEST(ConfigScaffold, WritesThePrivateStarterFiles) {
  TempDir project;
  auto r = ScaffoldProjectConfig(project.path());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->path, project.Join(".zolvane/config.yaml"));
  const std::string text = ReadFile(r->path);
  EXPECT_EQ(text, ProjectScaffoldText());
  EXPECT_EQ(text.substr(0, kDirective.size()), kDirective);
  auto doc = yamlx::Parse(text);
  ASSERT_TRUE(doc.ok());
  EXPECT_FALSE(doc->root.has_value()) << "every stub is a comment";
  EXPECT_NE(text.find("#     motion: none        # none | reveal | step | loop\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(project.Join(".zolvane/.gitignore")), ProjectGitignoreText());
  auto gi = Lines(ReadFile(project.Join(".zolvane/.gitignore")));
  ASSERT_EQ(gi.size(), 12u);
  // Order matters here, since the last matching pattern decides in a .gitignore: "*" ignores
  // everything first, then the two exceptions bring back the ignore file and config.yaml. With "*"
  // last, both would be ignored again.
  EXPECT_EQ(gi[9], "*");
  EXPECT_EQ(gi[10], "!.gitignore");
  EXPECT_EQ(gi[11], "!config.yaml");
  EXPECT_EQ(ModeOf(project.Join(".zolvane")), 0700u);
  EXPECT_EQ(ModeOf(r->path), 0600u);
  EXPECT_EQ(ModeOf(project.Join(".zolvane/.gitignore")), 0600u);
}

// The two starter files are handled separately: an existing config.yaml is kept as it is, and a
// missing .gitignore is still added. A linked .zolvane folder is an error, as writing into it
// would create files somewhere else.
TEST(ConfigScaffold, ExistingFilesStayAndALinkedFolderIsRefused) {
  TempDir project;
  WriteFile(project.Join(".zolvane/config.yaml"), "coding_level: 2\n");
  auto r = ScaffoldProjectConfig(project.path());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->created);
  EXPECT_EQ(ReadFile(project.Join(".zolvane/config.yaml")), "coding_level: 2\n");
  EXPECT_EQ(ReadFile(project.Join(".zolvane/.gitignore")), ProjectGitignoreText())
      << "a missing .gitignore is added";

  TempDir other, elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), other.Join(".zolvane").c_str()), 0);
  auto linked = ScaffoldProjectConfig(other.path());
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().Message().find("is a link"), std::string::npos);
  EXPECT_EQ(::access(elsewhere.Join("config.yaml").c_str(), F_OK), -1);

  // A config.yaml that is itself a link is left alone, and never written
  // through.
  TempDir third;
  WriteFile(third.Join("target.yaml"), "kit: {}\n");
  ::mkdir(third.Join(".zolvane").c_str(), 0700);
  ASSERT_EQ(
      ::symlink(third.Join("target.yaml").c_str(), third.Join(".zolvane/config.yaml").c_str()), 0);
  // A linked config.yaml counts as an existing file, so the scaffold succeeds with created false.
  // It is the later no-follow write that refuses, and the target's text proves that nothing went
  // through the link.
  auto kept = ScaffoldProjectConfig(third.path());
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept->created);
  Error refused = WriteConfigDocumentNoFollow(kept->path, "coding_level: 1\n");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("is a link"), std::string::npos);
  EXPECT_EQ(ReadFile(third.Join("target.yaml")), "kit: {}\n");
}

// --- Setup steps -------------------------------------------------------------------

TEST(ConfigSteps, AnswersMapOntoFields) {
  Config c;
  ASSERT_FALSE(ApplyStepValue(c, "default_kit", " velcana"));
  EXPECT_EQ(c.Kit.Default, " velcana") << "stored unchanged";
  // "True" is accepted without an error but does not turn telemetry on, while "yes" does. Answers
  // are therefore not matched regardless of case.
  ASSERT_FALSE(ApplyStepValue(c, "telemetry", "True"));
  EXPECT_FALSE(c.Telemetry.Enabled);
  ASSERT_FALSE(ApplyStepValue(c, "telemetry", "yes"));
  EXPECT_TRUE(c.Telemetry.Enabled);
  EXPECT_EQ(ApplyStepValue(c, "nope", "x").Message(), "setup: unknown step ID \"nope\"");
  auto steps = AllSteps({"claude-code", "codex"});
  ASSERT_EQ(steps.size(), 11u);
  EXPECT_EQ(steps[0].DefaultValue, "claude-code,codex");
  EXPECT_EQ(ItemChoices(steps[0]).size(), 2u);
  // The record has no kit, so the step's own default is shown. For telemetry, the stored boolean
  // is printed as "true", not as the "yes" that was typed.
  EXPECT_EQ(GetStepValue(Config{}, steps[6]), "torvik");
  EXPECT_EQ(GetStepValue(c, steps[7]), "true");
  EXPECT_EQ(AllSteps({})[0].DefaultValue, "none");
}

TEST(ConfigSteps, AdapterChoicesFollowTheRegisteredAdapters) {
  struct Case {
    std::vector<std::string> ids;
    std::string default_value;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {{}, "none", {"none"}},
      {{"codex"}, "codex", {"codex", "none"}},
      {{"claude-code", "codex"}, "claude-code,codex",
       {"claude-code,codex", "claude-code", "codex", "none"}},
  };
  for (const Case& c : cases) {
    // Copied by value because AllSteps returns a temporary vector; a reference to its element
    // would dangle after this line.
    Step s = AllSteps(c.ids)[0];
    EXPECT_EQ(s.DefaultValue, c.default_value);
    std::vector<std::string> values;
    for (const StepChoice& ch : s.Choices) values.push_back(ch.Value);
    EXPECT_EQ(values, c.values);
    // Item choices are the single ids a user can tick, so the combined "claude-code,codex" entry
    // and "none" must be filtered out. With two adapters, four choices shrink to two items.
    for (const StepChoice& ch : ItemChoices(s)) {
      EXPECT_NE(ch.Value, "none");
      EXPECT_EQ(ch.Value.find(','), std::string::npos);
    }
  }
  Step two = AllSteps({"claude-code", "codex"})[0];
  EXPECT_EQ(two.Choices.front().Label, "claude-code,codex (all available - recommended)");
  EXPECT_EQ(two.Choices.back().Label, "none (configure runtimes later)");
}

TEST(ConfigSteps, RegisteredIDsAreReadAtEveryCallTrimmedSortedOnce) {
  std::vector<std::string> source = {" codex", "claude-code", "", "codex"};
  // The lambda refers to the local vector, which lets the test change the ids between calls. That
  // is also why the source is reset to nullptr at the end: a later call would otherwise read a
  // destroyed vector.
  SetRegisteredAdapterIDsSource([&source] { return source; });
  EXPECT_EQ(RegisteredAdapterIDs(), (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_EQ(SetupAdapterSelection(), "claude-code,codex");
  source = {};
  EXPECT_EQ(SetupAdapterSelection(), "none") << "never cached";
  EXPECT_EQ(AllSteps()[0].DefaultValue, "none");
  SetRegisteredAdapterIDsSource(nullptr);
}

TEST(ConfigSteps, TableShape) {
  std::vector<Step> steps = AllSteps({"codex"});
  // This order is also the index order other checks rely on, such as steps[6] for default_kit and
  // steps[7] for telemetry. Inserting a step in the middle means updating those indexes.
  EXPECT_EQ(AllStepIDs(),
            "enabled_adapters, anthropic_api_key, openai_api_key, default_provider, "
            "default_model, image_provider, default_kit, telemetry, codex_api_key_env_var, "
            "codex_default_model, codex_provider");
  for (const Step& s : steps) {
    EXPECT_EQ(s.Multiple, s.ID == "enabled_adapters") << s.ID;
    EXPECT_EQ(s.Required, s.ID == "default_provider") << s.ID;
    EXPECT_FALSE(s.Title.empty()) << s.ID;
    EXPECT_FALSE(s.Rationale.empty()) << s.ID;
  }
  EXPECT_EQ(steps[8].ConfigKey, "codex.api_key_env_var");
  EXPECT_EQ(StepKindName(steps[7].Kind), "bool");
  std::vector<std::string> basic;
  for (const Step& s : BasicSteps()) basic.push_back(s.ID);
  EXPECT_EQ(basic, (std::vector<std::string>{"enabled_adapters", "default_kit"}));
  EXPECT_FALSE(StepByID("Telemetry")) << "ids compare exactly";
  EXPECT_EQ(ProductKitIDs(), (std::vector<std::string>{"torvik", "velcana"}));
  EXPECT_EQ(ItemChoices(*StepByID("default_kit")).size(), 3u);
}

TEST(ConfigSteps, Validators) {
  struct Case {
    // A validator returns the message to show, and an empty string means the answer is accepted.
    std::string (*fn)(const std::string&);
    std::string answer;
    std::string message;
  };
  // The limit for keys is 20 bytes after trimming: 19 fails and 20 passes. The padded case is 23
  // bytes as typed but is reported as 19, so trimming happens before measuring, and a blank answer
  // is accepted. Variable names, by contrast, report a bad character whole, as with "É".
  const Case cases[] = {
      {ValidateAPIKey, std::string(19, 'k'),
       "API key looks too short (19 chars); typical keys are 40+ chars"},
      {ValidateAPIKey, "  " + std::string(19, 'k') + "  ",
       "API key looks too short (19 chars); typical keys are 40+ chars"},
      {ValidateAPIKey, std::string(20, 'k'), ""},
      {ValidateAPIKey, "    ", ""},
      // Bytes, not characters: nine two-byte letters are 18 bytes.
      {ValidateAPIKey, "ééééééééé", "API key looks too short (18 chars); typical keys are 40+ chars"},
      {ValidateAPIKeyOrEmpty, "", ""},
      {ValidateAPIKeyOrEmpty, "short", "API key looks too short (5 chars); typical keys are 40+ chars"},
      {ValidateAPIKeyEnvVar, "1KEY", "env var name \"1KEY\" must start with a letter or underscore"},
      {ValidateAPIKeyEnvVar, "MY-KEY", "env var name \"MY-KEY\" contains invalid character \"-\""},
      {ValidateAPIKeyEnvVar, "KÉY", "env var name \"KÉY\" contains invalid character \"É\""},
      {ValidateAPIKeyEnvVar, "_KEY9", ""},
      {ValidateAPIKeyEnvVar, "  OPENAI_API_KEY  ", ""},
      {ValidateAPIKeyEnvVar, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.answer), c.message) << c.answer;
}

}  // namespace
}  // namespace zv::config
