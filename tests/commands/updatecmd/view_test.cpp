// The update result's renderings: the JSON document carries the rows as the
// producers left them, the text layouts add guidance to failed rows, and
// the global and project layouts are chosen by the scope.
#include "commands/updatecmd/view.h"
#include "kits/kitupdate/kitupdate.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "cli/term/theme.h"

namespace zv::updatecmd {
namespace {

bool Has(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

// Renders the plain layout to a string. ToPlain returns an Error that is true on failure, hence
// EXPECT_FALSE.
std::string Plain(const kitupdate::UpdateResult& r, bool verbose = false) {
  UpdateVM vm;
  vm.Result = r;
  vm.Verbose = verbose;
  io::StringWriter out;
  EXPECT_FALSE(vm.ToPlain(out));
  return out.str();
}

TEST(UpdateView, TheJSONDocumentKeepsTheRowsAndItsAlwaysPresentMembers) {
  UpdateVM vm;
  auto doc = vm.ToJSON();
  ASSERT_TRUE(doc.ok());
  const json::Value* data = doc->Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(doc->Get("kind")->as_string(), "update");
  for (const char* k : {"project_dir", "files_updated", "files_skipped", "files_new",
                        "files_pruned", "dry_run"})
    EXPECT_NE(data->Get(k), nullptr) << k;
  // An empty kit list is left out of the document instead of being written as [].
  EXPECT_EQ(data->Get("kits"), nullptr);
  EXPECT_EQ(data->Get("snapshot_restore_in_scope"), nullptr);

  // Left unset, this member is absent from the document; set to false, it is written as false.
  // Readers can thus tell "not in scope" from "not stated".
  vm.Result.SnapshotRestoreInScope = false;
  vm.Result.Kits = {{.Kit = "torvik", .Status = "failed", .Error = "boom"}};
  doc = vm.ToJSON();
  // data pointed into the previous document, which the assignment above replaced, so it has to be
  // fetched again.
  data = doc->Get("data");
  EXPECT_FALSE(data->Get("snapshot_restore_in_scope")->as_bool());
  const json::Value& row = data->Get("kits")->as_array()[0];
  // The text renderings' guidance never reaches the document.
  EXPECT_EQ(row.Get("why"), nullptr);
  EXPECT_EQ(row.Get("runtime"), nullptr);
  EXPECT_EQ(row.Get("error")->as_string(), "boom");
}

TEST(UpdateView, TheGlobalLayoutAndItsRows) {
  kitupdate::UpdateResult r;
  r.Scope = "global";
  // The four rows cover one update, one skip and two failures, which gives the "2 failure(s), 1
  // updated: 4 kit(s)" of the headline. The skipped row counts only in the total.
  r.Kits = {
      {.Kit = "torvik", .Runtime = "claude-code", .Status = "updated", .Channel = "beta"},
      {.Kit = "velcana", .Runtime = "codex", .Status = "failed", .Error = "boom",
       .SnapshotID = "s1"},
      {.Kit = "mira", .Runtime = "codex", .Status = "skipped", .Reason = "release_unavailable",
       .Next = "Use --beta to update it when a beta build is available."},
      {.Kit = "ok", .Status = "failed", .Why = "", .Next = "kept"},
  };
  r.Kits[0].HookGroupsDropped = 1;
  r.Kits[0].HookMatchersNarrowed = 2;
  r.SkippedTargets = {"pi"};
  const std::string text = Plain(r);
  EXPECT_TRUE(Has(text, "[X] global update finished with 2 failure(s), 1 updated: 4 kit(s)\n"))
      << text;
  // No source is given for the channel, so it is labelled "(default)". Its line starts at the
  // margin, not indented under the row.
  EXPECT_TRUE(Has(text, "  - torvik [claude-code]: updated\n[i] channel beta (default)\n")) << text;
  EXPECT_TRUE(Has(text, "      [!] Hook groups not projected: 1 group\n")) << text;
  EXPECT_TRUE(Has(text, "      Hook matchers narrowed (some tool matches unsupported on this "
                        "target): 2 matchers\n"))
      << text;
  // The row sets neither Why nor Next. The first is filled from Error, the second from the
  // snapshot id, which tells the user that a partial write can be undone from s1.
  EXPECT_TRUE(Has(text, "  - velcana [codex]: failed\n      Why: boom\n      Next: partial write "
                        "\u2014 snapshot id s1 was captured before failure\n      Snapshot: s1\n"))
      << text;
  // A release_unavailable skip is worded as a sentence about the runtime, with the row's Next
  // joined to its end, and does not use the "- kit: status" form.
  EXPECT_TRUE(Has(text, "  [i] Skipping codex: no stable release is available yet. Use --beta to "
                        "update it when a beta build is available.\n"))
      << text;
  // A row whose next step was set keeps it; its empty why shows the fallback.
  EXPECT_TRUE(Has(text, "  - ok: failed\n      Why: The global update did not complete.\n      "
                        "Next: kept\n"))
      << text;
  EXPECT_TRUE(Has(text, "[i] skipped (no global install): pi -- run `zv kit init <kit> --global`"))
      << text;

  // As a dry run the same rows give a preview headline with the kit count alone; the failures are
  // no longer counted there.
  r.DryRun = true;
  EXPECT_TRUE(Has(Plain(r), "[i] global update preview: 4 kit(s)\n")) << Plain(r);
  EXPECT_TRUE(Has(Plain(r), "[i] no files written; re-run with --yes to apply\n"));
}

TEST(UpdateView, TheProjectLayoutIsTheDefault) {
  kitupdate::UpdateResult r;
  r.Scope = "Global";  // another case is not the global scope
  r.FilesUpdated = 2;
  r.FilesSkipped = 1;
  r.SnapshotDataDir = "/d";  // without an id no snapshot line is written
  // With nothing pruned the count is left out; setting it to 4 below appends ", 4 pruned" to the
  // same line.
  EXPECT_EQ(Plain(r), "[OK] update complete: 2 updated, 0 new, 1 skipped\n");
  r.FilesPruned = 4;
  EXPECT_EQ(UpdateCountsLine(r), "2 updated, 0 new, 1 skipped, 4 pruned");
  // An empty source again yields "(default)", the same label as in the global rows.
  io::StringWriter w;
  ASSERT_FALSE(WriteUpdateChannelPlain(w, "beta", ""));
  EXPECT_EQ(w.str(), "[i] channel beta (default)\n");
  EXPECT_EQ(Pluralize(1, "group"), "1 group");
  EXPECT_TRUE(AttentionLines({}, false).empty());
}

TEST(UpdateView, ThePrettyLayoutWritesTheSameLines) {
  UpdateVM vm;
  vm.Result.Scope = "global";
  vm.Result.Kits = {{.Kit = "torvik", .Runtime = "codex", .Status = "preview"}};
  io::StringWriter out;
  // The theme without colours keeps escape codes out of the text, so a plain substring search
  // works on the pretty layout.
  ASSERT_FALSE(vm.ToPretty(out, term::NoColorTheme()));
  EXPECT_TRUE(Has(out.str(), "torvik [codex]: preview")) << out.str();
}

}  // namespace
}  // namespace zv::updatecmd
