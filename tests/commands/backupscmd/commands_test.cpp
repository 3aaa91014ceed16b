// The backups and recover commands run as the built zv over snapshots taken
// in a private home.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "state/backups/capture.h"
#include "state/backups/store.h"
#include "state/operationalstore/store.h"
#include "support/backups_fixture.h"
#include "support/testenv.h"

namespace zv::backupscmd {
namespace {

using namespace zv::backups::testing;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;

// Decodes a command's output. Bad JSON is recorded as a failure together with the raw text, and an
// empty Value is returned so that the failed result is not dereferenced.
json::Value Doc(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Gives each test its own home. Run starts the built zv as a separate process, while Take calls
// the backup library inside the test process; the tests rely on both working on the same store.
struct Fixture {
  Home home;
  RunResult Run(const std::vector<std::string>& args, const RunOptions& opts = {}) {
    return RunZv(home.path(), args, opts);
  }
  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
  // The error text is built only when the check fails.
  backups::BackupID Take(const std::string& label = "") {
    auto id = backups::SnapshotDir(Bg(), home.claude(), {.Label = label});
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return *id;
  }
};

TEST(BackupsCommands, ListEmptyAndWithSnapshots) {
  Fixture f;
  RunResult empty = f.Run({"backups", "list", "--json"});
  EXPECT_EQ(empty.exit_code, 0);
  // The empty list is compared byte for byte. It is [] rather than null, and there is no
  // "checkpoints" key when no checkpoint exists.
  EXPECT_EQ(empty.out,
            "{\n  \"schema_version\": 1,\n  \"kind\": \"backups.list\",\n  \"data\": {\n"
            "    \"backups\": []\n  }\n}\n");
  RunResult text = f.Run({"backups", "list"});
  EXPECT_EQ(text.out,
            "No backups found.\n\n  Create one with a mutating command first.\n    zv update "
            "--dry-run\n");

  // This content is 16 bytes long, which is where the "16 B" in the table below comes from.
  WriteFile(f.home.claude() + "/settings.json", "{\"theme\":\"dark\"}");
  // The label is longer than the kind column on purpose: the JSON must carry it whole while the
  // table cuts it.
  std::string a = f.Take("pre-install kit");
  std::string b = f.Take("x");
  RunResult json = f.Run({"backups", "list", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  json::Value d = Doc(json.out);
  const json::Value* list = d.Get("data")->Get("backups");
  ASSERT_EQ(list->as_array().size(), 2u);
  // The newest snapshot comes first, so b, taken second, is at index 0 and a is at index 1.
  EXPECT_EQ(list->At(0)->GetString("id"), b);
  EXPECT_EQ(list->At(1)->GetString("label"), "pre-install kit");
  EXPECT_EQ(list->At(1)->Get("files")->number_text(), "1");
  EXPECT_EQ(d.Get("data")->Get("checkpoints"), nullptr);

  RunResult plain = f.Run({"backups", "list"});
  std::vector<std::string> lines = strutil::Split(plain.out, "\n");
  // Index 6 is read below, so at least seven lines are needed: title, rule, header, the rows for b
  // and a, one more line and the summary.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Backups (2)");
  EXPECT_EQ(lines[1], std::string(72, '-'));
  EXPECT_EQ(lines[2], "ID                  WHEN                 KIND             SIZE  STATUS");
  EXPECT_EQ(lines[4].substr(0, a.size()), a);
  EXPECT_NE(lines[4].find("pre-install "), std::string::npos);
  EXPECT_EQ(lines[4].find("pre-install kit"), std::string::npos);  // cut to 12 bytes
  EXPECT_NE(lines[4].find("   16 B  - not checked"), std::string::npos);
  // Listing does not check contents, so both snapshots count as "not checked" rather than as
  // unverified.
  EXPECT_EQ(lines[6],
            "2 backups - 0 verified - 0 unverified - 2 not checked (zv backups verify <id>)");
}

TEST(BackupsCommands, ShowAndVerify) {
  Fixture f;
  WriteFile(f.home.claude() + "/a.txt", "abcd");
  std::string id = f.Take("label");

  RunResult show = f.Run({"backups", "show", id});
  EXPECT_EQ(show.exit_code, 0);
  EXPECT_NE(
      show.out.find("Backup Details\n" + std::string(72, '-') + "\n  ID:        " + id + "\n"),
      std::string::npos);
  // Unlike list, show does check the stored files, so it can print a verdict.
  EXPECT_NE(show.out.find("  Files:     1\n  Size:      4 B\n  Verified:  [OK] verified\n"),
            std::string::npos);
  RunResult show_json = f.Run({"backups", "show", id, "--json"});
  json::Value snap = *Doc(show_json.out).Get("data")->Get("snapshot");
  EXPECT_EQ(snap.GetString("id"), id);
  // Files captured from the snapshotted folder are recorded under "root/", and this path is also
  // the one used in mismatch reports and restore plans.
  EXPECT_EQ(snap.Get("files")->At(0)->GetString("rel_path"), "root/a.txt");

  RunResult ok = f.Run({"backups", "verify", id});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "[OK] backup intact (1 files, 4 B)\n");

  // Damages the stored copy, not the live file. "abcX" is as long as "abcd", so the size still
  // reads 4 B and only a check of the content can find the mismatch.
  WriteFile(f.home.backups() + "/" + id + "/data/root/a.txt", "abcX");
  RunResult bad = f.Run({"backups", "verify", id});
  EXPECT_EQ(bad.exit_code, 1);
  // In text mode the failure report is the command's result and goes to stdout, although the exit
  // code is 1.
  EXPECT_EQ(bad.out, "[X] backup verification failed\n  Backup: " + id +
                         "\n  Files: 1\n  Size: 4 B\n  Mismatches:\n    - root/a.txt\n");
  RunResult bad_json = f.Run({"backups", "verify", id, "--json"});
  EXPECT_EQ(bad_json.exit_code, 1);
  EXPECT_EQ(bad_json.err, "");  // the verify envelope is the only document
  json::Value d = Doc(bad_json.out);
  EXPECT_EQ(d.GetString("kind"), "backups.verify");
  EXPECT_EQ(d.Get("data")->GetString("status"), "corrupt");
  // The same damage must turn show's verdict too, without making it report the snapshot as
  // missing.
  RunResult show_bad = f.Run({"backups", "show", id});
  EXPECT_NE(show_bad.out.find("Verified:  [!] unverified"), std::string::npos);
}

TEST(BackupsCommands, InvalidAndUnknownIds) {
  Fixture f;
  // The message is matched as a prefix, so a case such as "show: " fixes the failing step but not
  // the rest of the text. The table separates a malformed id, which is a usage error with exit
  // code 2, from a well-formed id that names nothing, which is not_found with exit code 5.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error_code;
    std::string message;
  } cases[] = {
      {{"backups", "show", "2026", "--json"},
       2,
       "validation_failed",
       "backups: invalid backup id: \"2026\""},
      {{"backups", "verify", "2026", "--json"},
       2,
       "validation_failed",
       "backups: invalid backup id: \"2026\""},
      {{"backups", "show", "20260426T123005Z-deadbeef", "--json"}, 5, "not_found", "show: "},
      {{"backups", "verify", "20260426T123005Z-deadbeef", "--json"}, 5, "not_found", "verify: "},
      {{"backups", "restore", "--json"},
       2,
       "validation_failed",
       "restore: provide a snapshot <id> or use --latest"},
      {{"backups", "restore", "--latest", "20260426T123005Z-deadbeef", "--json"},
       2,
       "validation_failed",
       "restore: --latest and a positional <id> are mutually exclusive"},
      {{"recover", "--latest", "--json"}, 5, "not_found", "restore: backups: snapshot not found"},
      {{"recover", "bad-id", "--json"},
       2,
       "validation_failed",
       "backups: invalid backup id: \"bad-id\""},
  };
  for (const Case& c : cases) {
    RunResult r = f.Run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << strutil::Join(c.args, " ") << "\n" << r.err;
    // Errors go to stderr alone. A script that reads stdout must never receive half a document,
    // and the line count below makes sure the error is not printed twice.
    EXPECT_EQ(r.out, "");
    json::Value e = Doc(r.err);
    EXPECT_EQ(e.GetString("error_code"), c.error_code) << r.err;
    EXPECT_TRUE(strutil::HasPrefix(e.GetString("error"), c.message)) << r.err;
    EXPECT_EQ(strutil::Split(strutil::TrimSpace(r.err), "\n").size(), 1u) << "one envelope";
  }
  RunResult two = f.Run({"backups", "show", "a", "b"});
  // A wrong number of arguments is refused before the ids are looked at: "a" is no valid id
  // either, yet the exit code is 1 and not the 2 of the table above.
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_NE(two.err.find("accepts 1 arg(s), received 2"), std::string::npos);
  RunResult more = f.Run({"recover", "a", "b"});
  EXPECT_NE(more.err.find("accepts at most 1 arg(s), received 2"), std::string::npos);
}

TEST(BackupsCommands, PruneFlagsAndPlans) {
  Fixture f;
  // A keep_last of 0 in the configuration means that prune without flags removes nothing, as the
  // run without flags below shows.
  WriteFile(f.home.zolvane() + "/config.yaml", "backups:\n  keep_last: 0\n");
  WriteFile(f.home.claude() + "/a.txt", "a");
  // Braced initializers are evaluated from left to right, so ids[0] is the oldest snapshot and
  // ids[2] the newest.
  std::vector<std::string> ids = {f.Take(), f.Take(), f.Take()};
  struct Bad {
    std::vector<std::string> args;
    std::string message;
  } bad[] = {
      {{"--release-rollback-source"}, "--release-rollback-source requires --checkpoints"},
      {{"--checkpoints", "--older-than", "30d"},
       "--older-than does not apply to --checkpoints; use --keep-last"},
      {{"--older-than", "30x"}, "invalid --older-than: "},
      {{"--keep-last", "-1"}, "--keep-last must not be negative"},
  };
  // These combinations and values must be rejected as usage errors before anything is deleted; the
  // count of three further down would reveal a removal.
  for (const Bad& b : bad) {
    std::vector<std::string> args = {"backups", "prune", "--json"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    RunResult r = f.Run(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(strutil::HasPrefix(Doc(r.err).GetString("error"), b.message)) << r.err;
  }
  RunResult none = f.Run({"backups", "prune"});
  EXPECT_EQ(none.exit_code, 0);
  // This is a real prune, not a dry run. All three ids are listed under Keep, newest first, and
  // the Remove heading is still printed.
  EXPECT_NE(none.out.find("  Keep:\n    [i] " + ids[2] + "\n    [i] " + ids[1] + "\n    [i] " +
                          ids[0] + "\n  Remove:\n"),
            std::string::npos)
      << none.out;

  RunResult dry = f.Run({"backups", "prune", "--keep-last", "1", "--dry-run", "--json"});
  EXPECT_EQ(dry.exit_code, 0);
  json::Value d = *Doc(dry.out).Get("data");
  // Removals are listed oldest first, the reverse of the Keep list. With --keep-last 1 only ids[2]
  // survives.
  EXPECT_EQ(d.Get("deleted")->At(0)->as_string(), ids[0]);
  EXPECT_EQ(d.Get("deleted")->At(1)->as_string(), ids[1]);
  EXPECT_TRUE(d.Get("dry_run")->as_bool());
  RunResult dry_text = f.Run({"backups", "prune", "--keep-last", "1", "--dry-run"});
  EXPECT_TRUE(strutil::HasSuffix(dry_text.out, "\ndry-run only; no backups removed\n"));
  // None of the runs so far, whether refused, dry or without flags, may have removed a snapshot.
  EXPECT_EQ(backups::List(Bg())->size(), 3u);

  {
    // Holds the prune lock in the test process so that the zv process finds it taken. The
    // enclosing braces end the hold before the real prune, which needs the same lock.
    auto held = backups::AcquireNamedLock(backups::kPruneLockName);
    ASSERT_TRUE(held.ok());
    RunResult busy = f.Run({"backups", "prune", "--keep-last", "1", "--json"});
    EXPECT_EQ(busy.exit_code, 4);
    json::Value e = Doc(busy.err);
    EXPECT_EQ(e.GetString("error_code"), "lock_held");
    EXPECT_EQ(e.GetString("error"),
              "prune: backups: lock busy (another zv backups operation in progress)");
  }
  RunResult real = f.Run({"backups", "prune", "--keep-last", "1", "--json"});
  EXPECT_EQ(real.exit_code, 0);
  EXPECT_FALSE(Doc(real.out).Get("data")->Get("dry_run")->as_bool());
  // Stops the test if the list has the wrong size, since front() on an empty list is undefined.
  ASSERT_EQ(backups::List(Bg())->size(), 1u);
  EXPECT_EQ(backups::List(Bg())->front().ID, ids[2]);
}

TEST(BackupsCommands, RestorePlanAndApply) {
  Fixture f;
  WriteFile(f.home.claude() + "/settings.json", "captured");
  // Stays unchanged after the capture, so the plan has one file to keep beside the one to restore.
  WriteFile(f.home.claude() + "/same.txt", "same");
  std::string id = f.Take();
  WriteFile(f.home.claude() + "/settings.json", "edited");

  RunResult plan = f.Run({"backups", "restore", id, "--dry-run", "--json"});
  EXPECT_EQ(plan.exit_code, 0) << plan.err;
  json::Value d = Doc(plan.out);
  EXPECT_EQ(d.GetString("kind"), "backups.restore_plan");
  const json::Value* p = d.Get("data")->Get("plan");
  EXPECT_EQ(p->GetString("BackupID"), id);
  EXPECT_EQ(p->Get("Restore")->At(0)->as_string(), "root/settings.json");
  EXPECT_EQ(p->Get("Keep")->At(0)->as_string(), "root/same.txt");
  // Lists without entries are null in the plan, not []. A reader of this JSON has to accept both
  // null and an array for these keys.
  for (const char* k : {"Skip", "Remove", "RemoveTrees", "AuthorizedRoots"})
    EXPECT_TRUE(p->Get(k)->is_null()) << k;
  // A dry run must leave the edited file as it is.
  EXPECT_EQ(ReadFile(f.home.claude() + "/settings.json"), "edited");

  RunResult text_plan = f.Run({"backups", "restore", id, "--dry-run"});
  EXPECT_NE(text_plan.out.find("  Restore:\n    [OK] root/settings.json\n  Remove exact paths:\n"),
            std::string::npos);
  EXPECT_NE(text_plan.out.find("1 restore - 0 exact-path remove - 0 recursive-directory remove - "
                               "1 keep - 0 skip"),
            std::string::npos);

  // Without a person to ask, only --yes approves a restore.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"backups", "restore", id, "--json"},
        std::vector<std::string>{"recover", id, "--no-interactive"}}) {
    // Both spellings of the command are tried: --json alone must not count as approval, and
    // neither must --no-interactive.
    RunResult refused = f.Run(args);
    EXPECT_EQ(refused.exit_code, 3) << refused.err;
    EXPECT_NE(refused.err.find("restore: not confirmed; nothing was restored"), std::string::npos);
    EXPECT_EQ(ReadFile(f.home.claude() + "/settings.json"), "edited");
  }

  RunResult applied = f.Run({"backups", "restore", id, "--yes", "--json"});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  json::Value a = Doc(applied.out);
  EXPECT_EQ(a.GetString("kind"), "backups.restore");
  EXPECT_EQ(a.Get("data")->GetString("id"), id);
  EXPECT_TRUE(a.Get("data")->Get("restored")->as_bool());
  EXPECT_EQ(ReadFile(f.home.claude() + "/settings.json"), "captured");

  // Edits the file again so that the second restore has something to put back. That --latest
  // resolves to the same id also shows that the first restore left no newer snapshot for it to
  // pick.
  WriteFile(f.home.claude() + "/settings.json", "edited again");
  RunResult latest = f.Run({"recover", "--latest", "--yes"});
  EXPECT_EQ(latest.exit_code, 0) << latest.err;
  // Without --json the confirmation goes to stderr and stdout stays empty.
  EXPECT_EQ(latest.err, "[OK] restored " + id + "\n");
  EXPECT_EQ(latest.out, "");
  EXPECT_EQ(ReadFile(f.home.claude() + "/settings.json"), "captured");

  // Even with --yes, a flag that has no meaning for snapshots is refused with exit code 2 instead
  // of being ignored.
  RunResult secrets = f.Run({"backups", "restore", id, "--skip-secrets", "--yes"});
  EXPECT_EQ(secrets.exit_code, 2);
  EXPECT_NE(secrets.err.find("restore: --skip-secrets applies only to checkpoints"),
            std::string::npos);
}

TEST(BackupsCommands, InteractiveRestoreAsksFirst) {
  Fixture f;
  WriteFile(f.home.claude() + "/a.txt", "captured");
  std::string id = f.Take();
  // The answer is trimmed and compared without regard to case, so " YES " counts. It must be the
  // whole word: "yep" is a refusal. A bare newline takes the default of no, and the empty string
  // stands for input that ends without an answer.
  struct Case {
    std::string answer;
    bool applies;
  } cases[] = {{"y\n", true}, {" YES \n", true}, {"yep\n", false},
               {"\n", false}, {"", false},       {"n\n", false}};
  for (const Case& c : cases) {
    // Reset in each round, because an accepted answer in the round before has put the captured
    // content back.
    WriteFile(f.home.claude() + "/a.txt", "edited");
    RunOptions opts;
    opts.stdin_data = c.answer;
    RunResult r = f.Run({"backups", "restore", id}, opts);
    std::string prompt = "Restore snapshot " + id +
                         "? This will restore or overwrite 1 captured file, remove 0 exact paths, "
                         "and recursively remove 0 plugin directories in standard Zolvane restore "
                         "scope. [y/N]: ";
    // The question goes to stderr and the plan to stdout, so redirecting stdout does not hide the
    // question.
    EXPECT_NE(r.err.find(prompt), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Restore Plan"), std::string::npos);
    if (c.applies) {
      EXPECT_EQ(r.exit_code, 0) << c.answer;
      EXPECT_TRUE(strutil::HasSuffix(r.err, "[OK] restored " + id + "\n"));
      EXPECT_EQ(ReadFile(f.home.claude() + "/a.txt"), "captured");
    } else {
      // A refusal has its own exit code, 3, and must leave the edited content in place.
      EXPECT_EQ(r.exit_code, 3) << c.answer;
      EXPECT_TRUE(strutil::HasSuffix(r.err, "[i] cancelled\n")) << r.err;
      EXPECT_EQ(ReadFile(f.home.claude() + "/a.txt"), "edited");
    }
  }
  // Quiet prints no plan but still asks.
  WriteFile(f.home.claude() + "/a.txt", "edited");
  RunOptions yes;
  yes.stdin_data = "y\n";
  RunResult quiet = f.Run({"backups", "restore", id, "--quiet"}, yes);
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
  // With --quiet stdout is empty, but the question and the final confirmation still reach stderr.
  EXPECT_NE(quiet.err.find("[y/N]: "), std::string::npos);
  EXPECT_TRUE(strutil::HasSuffix(quiet.err, "[OK] restored " + id + "\n"));
}

// Checks that approval covers just the state the plan was made from. Opening a named pipe blocks
// until its other end is opened, so the script's "exec 3>" waits for the background restore to
// start. The polling loop gives up after 400 rounds of 0.05 seconds, about 20 seconds, with exit
// code 9. "set +e" comes before the wait because the restore is expected to fail and its status
// still has to be printed.
TEST(BackupsCommands, AFileEditedWhileTheRestoreWaitsIsNotOverwritten) {
  Fixture f;
  WriteFile(f.home.claude() + "/a.txt", "captured");
  std::string id = f.Take();
  WriteFile(f.home.claude() + "/a.txt", "edited");
  // The shell starts the restore with a pipe for its answer, waits for the
  // prompt, changes the file and only then answers yes.
  std::string script =
      "set -e\n"
      "mkfifo \"$T/answer\"\n"
      "\"$ZV\" backups restore \"$ID\" <\"$T/answer\" >\"$T/out\" 2>\"$T/err\" &\n"
      "pid=$!\n"
      "exec 3>\"$T/answer\"\n"
      "i=0; while ! grep -q 'y/N' \"$T/err\"; do i=$((i+1)); [ $i -lt 400 ] || exit 9; sleep 0.05; "
      "done\n"
      "printf 'changed while waiting' > \"$F\"\n"
      "echo y >&3\n"
      "set +e; wait $pid; echo \"exit=$?\"; cat \"$T/err\"\n";
  // Runs the shell in place of zv and hands over the binary, id and paths through the environment,
  // which spares the script from quoting them.
  RunOptions opts;
  opts.program = "/bin/sh";
  opts.env = {{"ZV", zv::testing::ZvBinary()},
              {"ID", id},
              {"T", f.home.path()},
              {"F", f.home.claude() + "/a.txt"}};
  RunResult r = RunZv(f.home.path(), {"-c", script}, opts);
  // The status and the restore's stderr are both looked for in r.out, because the script prints
  // them to its own stdout.
  EXPECT_NE(r.out.find("exit=1"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("restore: backups: snapshot corrupt: prepared restore effects changed "
                       "before execution"),
            std::string::npos)
      << r.out;
  // Neither the captured content nor the earlier "edited" may be there: the write made during the
  // wait has to survive a "yes" that came after it.
  EXPECT_EQ(ReadFile(f.home.claude() + "/a.txt"), "changed while waiting");
}

TEST(BackupsCommands, RestoreWhileTheStoreIsBusy) {
  Fixture f;
  WriteFile(f.home.claude() + "/a.txt", "captured");
  std::string id = f.Take();
  WriteFile(f.home.claude() + "/a.txt", "edited");
  // The lock stays held until the end of the test, so the child process cannot get it. --yes
  // answers the question but does not override the lock, and the file must stay as edited.
  auto held = backups::AcquireNamedLock(backups::kRegistryLockName);
  ASSERT_TRUE(held.ok());
  RunResult r = f.Run({"backups", "restore", id, "--yes", "--json"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(Doc(r.err).GetString("error_code"), "lock_held");
  EXPECT_EQ(ReadFile(f.home.claude() + "/a.txt"), "edited");
}

TEST(BackupsCommands, CreateExportsAVerifiedCopyOfTheStore) {
  Fixture f;
  std::string tmp = f.home.Join("tmp");
  // MkdirAll returns an error value, so false means that the folder was made.
  ASSERT_FALSE(fsutil::MkdirAll(tmp, 0700));
  RunOptions opts;
  // Points temporary files at an otherwise empty folder, so that anything the export leaves behind
  // shows up in the check at the end.
  opts.env = {{"TMPDIR", tmp}};
  RunResult r = f.Run({"backups", "create", "--json"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value doc = Doc(r.out);
  const json::Value* data = doc.Get("data");
  // Printed with the raw output because the lines below dereference this pointer.
  ASSERT_NE(data, nullptr) << r.out;
  EXPECT_TRUE(data->Get("verified")->as_bool());
  EXPECT_EQ(data->GetString("applicationId"), "0x5a564f31");
  EXPECT_EQ(json::Compact(*data->Get("schemaVersion")), "7");
  EXPECT_EQ(data->GetString("checksum").size(), 64u);
  EXPECT_EQ(data->GetString("provider"), "operationalstore");
  // The store exists now; the export's private staging folder is gone.
  EXPECT_TRUE(Exists(f.home.zolvane() + "/operational/operational.db"));
  EXPECT_TRUE(Names(tmp).empty());
}

TEST(BackupsCommands, CreateWaitsForTheStoreLeaseAndLeavesNothing) {
  Fixture f;
  std::string tmp = f.home.Join("tmp");
  ASSERT_FALSE(fsutil::MkdirAll(tmp, 0700));
  // Takes the store's lease in the test process and keeps it while the command runs, so the
  // command meets a store in use.
  auto held = operationalstore::HoldLease(Bg(), f.home.zolvane(), std::chrono::seconds(1), true);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  RunOptions opts;
  opts.env = {{"TMPDIR", tmp}};
  RunResult r = f.Run({"backups", "create", "--json"}, opts);
  // A busy store ends in exit code 1 here, unlike the backup locks above, which give 4. Nothing
  // may reach stdout, so no partial export can be taken for a result.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(Doc(r.err).GetString("error").find("operationalstore: store health \"busy\""),
            std::string::npos)
      << r.err;
  // The failed run has to clean up its temporary files just as the successful one does.
  EXPECT_TRUE(Names(tmp).empty());
  EXPECT_FALSE((*held)());
}

TEST(BackupsCommands, CheckpointFlags) {
  Fixture f;
  // An unknown layout is a usage error with exit code 2. The next run gets past the flag check and
  // fails later, with exit code 1.
  RunResult bad = f.Run({"backups", "checkpoint", "--state-layout", "v3", "--json"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(Doc(bad.err).GetString("error"), "checkpoint: --state-layout must be legacy or ssot");
  RunResult none = f.Run({"backups", "checkpoint", "--state-layout", "SSOT", "--json"});
  EXPECT_EQ(none.exit_code, 1);
  // The layout is accepted in any case; a home with nothing in it gives
  // nothing to capture.
  EXPECT_EQ(Doc(none.err).GetString("error"),
            "checkpoint: backups: the checkpoint would capture no files");
  // Pruning a home without checkpoints succeeds with an empty list, and 0 is an accepted value for
  // --keep-last; only negative ones are refused.
  RunResult prune = f.Run({"backups", "prune", "--checkpoints", "--keep-last", "0", "--json"});
  EXPECT_EQ(prune.exit_code, 0) << prune.err;
  EXPECT_EQ(Doc(prune.out).Get("data")->Get("deleted")->as_array().size(), 0u);
}

TEST(BackupsCommands, HelpCarriesTheContracts) {
  Fixture f;
  // Checks fragments rather than the whole page, so other help text can change freely while the
  // summary, the --allow-root flag and the example stay.
  RunResult r = f.Run({"recover", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Recover Zolvane state from a snapshot"), std::string::npos);
  EXPECT_NE(r.out.find("--allow-root"), std::string::npos);
  EXPECT_NE(r.out.find("zv recover --latest --yes"), std::string::npos);
}

}  // namespace
}  // namespace zv::backupscmd
