/*
 * Pins the exact plain-theme text of the backup listings, restore and prune plans, verification
 * results and details, down to column padding and blank lines. The first half builds rows or plans
 * by hand and passes them to one renderer per test, with no store on disk. The formatting helpers
 * are checked on their own first, because their output reappears inside the rendered tables. The
 * last tests cover duration parsing, path extraction from mismatch messages and the wording of the
 * restore prompt, which work on plain values.
 */
#include "commands/backupscmd/renderer.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/timefmt/timefmt.h"
#include "commands/backupscmd/backupscmd.h"
#include "state/backups/checkpoint.h"
#include "state/backups/store.h"

namespace zv::backupscmd {
namespace {

// Dereferences the parse result without checking it, so callers must pass a well-formed RFC 3339
// literal.
backups::Time At(const char* rfc3339) { return *timefmt::ParseRFC3339(rfc3339); }

// The two size formatters differ above a mebibyte: FormatBytes stays in KB, so 10 * 1024 * 1024
// gives "10240.0 KB", while HumanBytes moves on and prints 1048576 as "1.0 MiB". Both divide by
// 1024 and leave smaller counts as whole bytes.
TEST(BackupsRenderer, Formats) {
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1024), "1.0 KB");
  EXPECT_EQ(FormatBytes(1536), "1.5 KB");
  EXPECT_EQ(FormatBytes(10 * 1024 * 1024), "10240.0 KB");
  EXPECT_EQ(FormatBackupTime(backups::Time{}), "unknown");
  // The time is converted to UTC, 16:05:09 less two hours being 14:05:09, and the .7 second is cut
  // off, not rounded up.
  EXPECT_EQ(FormatBackupTime(At("2026-01-31T16:05:09.7+02:00")), "2026-01-31 14:05:09");
  // The fingerprint is the first 12 hex digits of a SHA-256 over the names joined with "|", so it
  // depends on their order.
  EXPECT_EQ(ManifestFingerprint({}), backups::Sha256Hex("").substr(0, 12));
  EXPECT_EQ(ManifestFingerprint({"a", "b"}), backups::Sha256Hex("a|b").substr(0, 12));
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1024), "1.0 KiB");
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
  EXPECT_EQ(HumanBytes(1048576), "1.0 MiB");
}

TEST(BackupsRenderer, ListCountsStatusesAndCutsKinds) {
  BackupsRenderer r(PlainTheme());
  // The last two flags choose the status: true/false is verified, false/false is unverified and
  // false/true is not checked. The third row also has a zero time, which must print as unknown.
  std::vector<BackupRow> rows = {
      {"20260101T000000Z-00000001", At("2026-01-01T00:00:00Z"), "verified-one", 10, true, false},
      {"20260101T000000Z-00000002", At("2026-01-01T00:00:00Z"), "checkpoint:pre-upgrade", 2048,
       false, false},
      {"20260101T000000Z-00000003", backups::Time{}, "u", 0, false, true},
  };
  std::string out = r.RenderList(rows);
  EXPECT_NE(out.find("Backups (3)\n" + std::string(72, '-') + "\n"), std::string::npos);
  // Sizes are right-aligned, so the gap after the 12-character kind shrinks as the size text
  // grows: five spaces before "10 B", three before "2.0 KB".
  EXPECT_NE(out.find("20260101T000000Z-00000001  2026-01-01 00:00:00  verified-one     10 B  [OK] "
                     "verified\n"),
            std::string::npos)
      << out;
  // The kind column holds 12 characters, so "checkpoint:pre-upgrade" is cut to "checkpoint:p" with
  // no ellipsis.
  EXPECT_NE(out.find("  checkpoint:p   2.0 KB  [!] unverified\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  unknown              u                 0 B  - not checked\n"),
            std::string::npos)
      << out;
  // Isolates the last line: the search for a newline starts at size - 2, which steps over the
  // closing newline and finds the one before the summary.
  EXPECT_TRUE(out.size() > 0 && out.substr(out.rfind('\n', out.size() - 2) + 1) ==
                                    "3 backups - 1 verified - 1 unverified - 1 not checked (zv "
                                    "backups verify <id>)\n")
      << out;
  EXPECT_EQ(r.RenderList({}),
            "No backups found.\n\n  Create one with a mutating command first.\n    zv update "
            "--dry-run\n");
}

TEST(BackupsRenderer, PlansAndVerification) {
  BackupsRenderer r(PlainTheme());
  // With just an ID set, the section headings still print with nothing beneath them. Authorized
  // roots is the exception: its heading appears in the full plan below and not here.
  RestorePlan empty;
  empty.BackupID = "id";
  EXPECT_EQ(r.RenderRestorePlan(empty),
            "Restore Plan\n" + std::string(72, '-') +
                "\n  Backup:    id\n  Restore:\n  Remove exact paths:\n  Remove plugin directories "
                "recursively:\n  Keep:\n  Skip:\n\n0 restore - 0 exact-path remove - 0 "
                "recursive-directory remove - 0 keep - 0 skip\n");
  // The positional values fill ID, Restore, Keep, Skip, Remove, RemoveTrees and AuthorizedRoots in
  // that order, while the text prints removals before Keep. Reordering the struct's fields would
  // silently change what this plan means.
  RestorePlan full{"id", {"root/a"}, {"root/b"}, {"x"}, {"/p/c"}, {"/p/plugins/zv-k"}, {"/p"}};
  std::string text = r.RenderRestorePlan(full);
  EXPECT_NE(text.find("  Authorized roots:\n    - /p\n  Restore:\n    [OK] root/a\n  Remove exact "
                      "paths:\n    [!] /p/c\n  Remove plugin directories recursively:\n    [!] "
                      "/p/plugins/zv-k\n  Keep:\n    [i] root/b\n  Skip:\n    [!] x\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(r.RenderPrunePlan(true, {}, {{"a"}}),
            "Prune Plan\n" + std::string(72, '-') +
                "\n  Keep:\n  Remove:\n    [!] a\n\ndry-run only; no backups removed\n");
  // An intact backup collapses to one line without its ID; a failed one gets the full block,
  // including a Mismatches heading even when the list is empty.
  EXPECT_EQ(r.RenderVerifyResult("id", 2, 1536, true, {}),
            "[OK] backup intact (2 files, 1.5 KB)\n");
  EXPECT_EQ(r.RenderVerifyResult("id", 2, 5, false, {}),
            "[X] backup verification failed\n  Backup: id\n  Files: 2\n  Size: 5 B\n  "
            "Mismatches:\n");
  EXPECT_EQ(r.RenderShow("id", "/b/id", backups::Time{}, "kind", 0, 0, false, "abc", {"/r"}),
            "Backup Details\n" + std::string(72, '-') +
                "\n  ID:        id\n  Path:      /b/id\n  When:      unknown\n  Kind:      kind\n"
                "  Files:     0\n  Size:      0 B\n  Verified:  [!] unverified\n  Hash:      abc\n"
                "  Authorized bundle roots:\n    - /r\n");
}

// Empty lists must serialize as null rather than [], and the keys must keep this order, since the
// compact text is compared as a whole.
TEST(BackupsRenderer, PlanJSONWritesEmptyListsAsNull) {
  RestorePlan p;
  p.BackupID = "id";
  p.Restore = {"a"};
  EXPECT_EQ(json::Compact(p.ToJSON()),
            "{\"BackupID\":\"id\",\"Restore\":[\"a\"],\"Keep\":null,\"Skip\":null,\"Remove\":null,"
            "\"RemoveTrees\":null,\"AuthorizedRoots\":null}");
}

TEST(BackupsCommandParts, DurationsAndMismatchPaths) {
  struct Case {
    const char* text;
    // Tenths of an hour keep fractional cases integral: 90m is 1.5 hours, so 15, and 1.5d is 36
    // hours, so 360.
    int64_t hours_times_10;  // -1: error
  } cases[] = {{"30d", 7200}, {"1.5d", 360}, {"168h", 1680}, {"90m", 15},
               {"2D", 480},   {"30x", -1},   {"", -1},       {"d", -1}};
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    if (c.hours_times_10 < 0) {
      EXPECT_FALSE(d.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.text;
    // A tenth of an hour is 6 minutes, so the 1.5d case expects 360 * 6 = 2160 minutes.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::minutes>(*d).count(), c.hours_times_10 * 6)
        << c.text;
  }
  EXPECT_EQ(ParseDuration("").error().Message(), "empty duration");
  // The result is the text after the last space, so "root/a b.txt" yields just "b.txt". When there
  // is no space, or nothing follows it, the whole message comes back.
  EXPECT_EQ(MismatchPath("backups: snapshot corrupt: missing file root/a b.txt"), "b.txt");
  EXPECT_EQ(MismatchPath("nospace"), "nospace");
  EXPECT_EQ(MismatchPath("ends with "), "ends with ");
}

TEST(BackupsCommandParts, ConfirmationText) {
  // With no authorized roots the prompt names the standard scope. Each noun follows its own count:
  // 1 file, 0 paths, 1 plugin directory.
  RestorePlan one{"ID", {"a"}, {}, {}, {}, {"/p/x"}, {}};
  EXPECT_EQ(RestoreConfirmation(one),
            "Restore snapshot ID? This will restore or overwrite 1 captured file, remove 0 exact "
            "paths, and recursively remove 1 plugin directory in standard Zolvane restore scope. "
            "[y/N]: ");
  // Listing roots replaces the standard-scope wording with the roots themselves, joined by commas.
  // The kept entry "k" isn't mentioned, as the prompt covers just what would change.
  RestorePlan many{"ID", {"a", "b"}, {"k"}, {}, {"r"}, {}, {"/r1", "/r2"}};
  EXPECT_EQ(RestoreConfirmation(many),
            "Restore snapshot ID? This will restore or overwrite 2 captured files, remove 1 exact "
            "path, and recursively remove 0 plugin directories in authorized project roots: /r1, "
            "/r2. [y/N]: ");
}

}  // namespace
}  // namespace zv::backupscmd
